#include "gateway/boundary.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/report.h"
#include "gateway/settings.h"
#include "utils/kept_workers.h"

namespace gateway {
namespace {

// The total length a request announces; what the host promises to be
// readable. A null request reads nothing.
uint32_t RequestSize(const void* request) {
  return request ? ReadU32(static_cast<const uint8_t*>(request)) : 0;
}

// Every call is answered exactly once. When no answer can be built (memory
// has run out, or something threw what nobody expected), the host receives
// this one instead: an InternalError envelope, encoded in both modes while
// the library loads, so that sending it needs no memory.
constexpr const char* kFallbackMessage = "Internal error: the answer to the request could not be built";

struct FallbackAnswers {
  void* byMode[2] = {nullptr, nullptr};
  FallbackAnswers() {
    for (int32_t mode : {kModeBson, kModeJson}) {
      try {
        byMode[mode] = EncodeReply(errors::ErrInternal(kFallbackMessage), mode);
      } catch (...) {
      }
    }
  }
};

const FallbackAnswers& Fallbacks() {
  static const FallbackAnswers* answers = new FallbackAnswers();
  return *answers;
}

// Built while the library loads, not when memory may already be short.
[[maybe_unused]] const FallbackAnswers& g_fallbacksAtLoad = Fallbacks();

void* Fallback() noexcept {
  const int32_t mode = GetSerializationMode();
  const FallbackAnswers& answers = Fallbacks();
  void* answer = (mode == kModeBson || mode == kModeJson) ? answers.byMode[mode] : nullptr;
  return answer ? answer : answers.byMode[kModeBson];
}

void ReportFallback(const char* what) noexcept {
  try {
    Report("A request is answered with an InternalError: %s", what);
  } catch (...) {
  }
}

// An InternalError answer with the text, or null when none can be built.
void* InternalAnswer(const std::string& text) noexcept {
  try {
    return EncodeReply(errors::ErrInternal(text), GetSerializationMode());
  } catch (...) {
    return nullptr;
  }
}

void* Answer(const CallManager* gw, const std::string& startupError, const uint8_t* request,
             uint32_t total) noexcept {
  try {
    if (!gw) return EncodeReply(errors::ErrInternal(startupError), GetSerializationMode());
    return gw->Process(request, total);
  } catch (const std::exception& e) {
    try {
      return InternalAnswer(std::string("Internal error: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    return InternalAnswer("Internal error: unknown exception");
  }
  return nullptr;
}

// Hands the answer to the callback, or the fallback answer when there is
// none, and releases it.
void Deliver(CallbackFn callback, void* response, long long tag) noexcept {
  if (!response) {
    ReportFallback("the answer could not be built");
    response = Fallback();
    if (callback && response) callback(response, tag);
    return;
  }
  if (callback) callback(response, tag);
  std::free(response);
}

constexpr const char* kExitingMessage = "The process is exiting: no asynchronous call is started any more";

// While the process exits, a chain of calls each made from the callback of
// the refusal of the one before is told this many times that the process
// is exiting; the call made from the last of these callbacks is not
// answered. A host that renews its call on every answer would otherwise
// keep the exit from ending.
constexpr int kExitNotices = 3;

// An asynchronous call that was not started, with the reason (empty when
// even that could not be built: the fallback answer goes instead).
struct Refusal {
  CallbackFn callback = nullptr;
  long long tag = 0;
  std::string why;
  bool exiting = false;  // refused because the process is exiting
  // How often the chain of calls this one was made in (from the callback of
  // a refusal, see kExitNotices) was told before that the process is exiting.
  int toldExiting = 0;
};

// The refusal whose callback this thread is in, if any.
thread_local const Refusal* t_answeringRefusal = nullptr;
// Set on the thread that answers refusals.
thread_local bool t_refusalThread = false;

void AnswerRefusal(Refusal& refusal) noexcept {
  const Refusal* outer = t_answeringRefusal;
  t_answeringRefusal = &refusal;
  Deliver(refusal.callback, refusal.why.empty() ? nullptr : InternalAnswer(refusal.why), refusal.tag);
  t_answeringRefusal = outer;
}

// One asynchronous call: answered on a worker from its own copy of the
// request.
struct AsyncCall {
  const CallManager* gw = nullptr;
  const std::string* startupError = nullptr;
  std::unique_ptr<uint8_t[]> copy;
  uint32_t total = 0;
  long long tag = 0;
  CallbackFn callback = nullptr;

  void Answer() noexcept {
    Deliver(callback, gateway::Answer(gw, *startupError, copy.get(), total), tag);
    copy.reset();
  }
};

// The threads that answer asynchronous calls. A call goes to a worker that
// waits for work when there is one and to a new thread otherwise, so no
// call ever waits behind another, however long that one takes; only the
// start of a thread per call is saved. A worker with nothing to do for
// kIdleFor ends, and at most kMostIdle wait at a time. The workers share
// this state, which lives as long as the process (like the gateway whose
// calls they answer), and count in its worker group: when the process
// exits (or the library is unloaded), an exit handler refuses new calls,
// sends the waiting workers away and waits, for at most kExitWait, for the
// calls still being answered.
//
// A call that cannot be started (the process is exiting, or no thread
// starts) is refused, and the refusal is never answered inside qrn_call:
// the host may hold a lock there that its callback takes, and a callback
// that renews its call on every answer would nest in itself without end.
// Nor may it wait for a worker: none may be left, none may start, and the
// only one may be the caller, waiting in its callback for this very answer.
// Refusals are answered, one after another, by a thread kept for them
// alone: started with the first asynchronous call, while threads still
// start, it lives as long as the process and is never counted in the
// worker group, so that it still answers the calls a host makes after the
// library's exit handler (from an exit handler of its own or a static
// destructor). It only ever waits for refusals, so it holds up no exit.
// Should it not start, every later call tries again, and the refusals wait
// in the meantime; the exit handler answers those still waiting then, and
// those of the calls their callbacks make, on its own thread. At exit the
// handler waits, for at most kExitWait, until the refusals made so far, and
// those of the calls made from their callbacks, are answered. A call made
// from a refusal's callback is refused like any other, also while the
// process exits; only a chain of such calls that has been told
// kExitNotices times that the process is exiting is answered no more: one
// that renews its call on every answer would otherwise never let the exit
// end.
class AsyncWorkers : public utils::KeptWorkers<AsyncWorkers> {
 public:
  enum class Handed { kTaken, kExiting, kNoThread };

  // Starts the refusal thread unless it runs (or is being started).
  void KeepRefusalThread() noexcept {
    // Once it runs, every asynchronous call gets here without the lock.
    if (refusalThread_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard lock(mu_);
      if (refusalThread_.load(std::memory_order_relaxed)) return;
      refusalThread_.store(true, std::memory_order_relaxed);
    }
    try {
      std::thread([this] { AnswerRefusals(); }).detach();
      return;
    } catch (...) {
      // No thread starts (or memory has run out); a later call tries again.
    }
    std::lock_guard lock(mu_);
    refusalThread_.store(false, std::memory_order_relaxed);
  }

  // Keeps the refusal for the refusal thread (see above). Throws only when
  // memory has run out; the refusal is then dropped, as is the exit refusal
  // of a chain told kExitNotices times already.
  void Refuse(Refusal&& refusal) {
    if (const Refusal* from = t_answeringRefusal)
      refusal.toldExiting = from->toldExiting + (from->exiting ? 1 : 0);
    if (refusal.exiting && refusal.toldExiting >= kExitNotices) return;
    {
      std::lock_guard lock(mu_);
      refused_.push_back(std::move(refusal));
      refusalReady_.notify_one();
      if (refusalThread_.load(std::memory_order_relaxed)) return;
    }
    KeepRefusalThread();
  }

  // Hands the call to a waiting worker or starts one. Unless kTaken, the
  // call is left to the caller, unanswered.
  Handed Run(AsyncCall& call) {
    {
      std::lock_guard lock(mu_);
      if (exiting_) return Handed::kExiting;
      if (idle_ > queue_.size()) {
        queue_.push_back(std::move(call));
        ready_.notify_one();
        return Handed::kTaken;
      }
    }
    // The group takes a copyable function; the call goes back to the
    // caller when no worker starts.
    auto shared = std::make_shared<AsyncCall>(std::move(call));
    if (group_.Start([this, shared] { Work(std::move(*shared)); })) return Handed::kTaken;
    call = std::move(*shared);
    std::lock_guard lock(mu_);
    return exiting_ ? Handed::kExiting : Handed::kNoThread;
  }

 private:
  friend class utils::KeptWorkers<AsyncWorkers>;
  static constexpr size_t kMostIdle = 16;
  static constexpr std::chrono::seconds kIdleFor{2};
  // At exit, the calls still being answered are waited for this long (a
  // call the host makes from a callback meanwhile is refused, and the
  // refusal answered at once), and then the refusals as long again.
  static constexpr std::chrono::seconds kExitWait{5};

  AsyncWorkers() = default;

  void Work(AsyncCall first) noexcept {
    first.Answer();
    std::unique_lock lock(mu_);
    for (;;) {
      if (exiting_ || idle_ >= kMostIdle) return;
      idle_++;
      const bool got = ready_.wait_for(lock, kIdleFor, [this] { return !queue_.empty() || exiting_; });
      idle_--;
      // A call handed over before exit began is still answered.
      if (!got || queue_.empty()) return;
      AsyncCall call = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      call.Answer();
      lock.lock();
    }
  }

  // The refusal thread. It waits for refusals for the life of the process:
  // it is the thread that must be there when no other can start.
  void AnswerRefusals() noexcept {
    t_refusalThread = true;
    std::unique_lock lock(mu_);
    for (;;) {
      refusalReady_.wait(lock, [this] { return !refused_.empty(); });
      Refusal refusal = std::move(refused_.front());
      refused_.pop_front();
      answering_ = true;
      lock.unlock();
      AnswerRefusal(refusal);
      lock.lock();
      answering_ = false;
      if (refused_.empty()) refusalsAnswered_.notify_all();
    }
  }

  // Run by the exit handler once its wait for the workers is over: waits,
  // for at most kExitWait, until the refusal thread has answered the
  // refusals made so far and those of the calls made from their callbacks.
  // When there is no refusal thread (none could start), or the exit runs on
  // it, they are answered here instead, until no more come; each chain of
  // calls made from refusals' callbacks ends (see kExitNotices).
  void AfterExitWait() noexcept {
    KeepRefusalThread();
    std::unique_lock lock(mu_);
    for (;;) {
      if (refusalThread_.load(std::memory_order_relaxed) && !t_refusalThread) {
        refusalsAnswered_.wait_for(lock, kExitWait, [this] { return refused_.empty() && !answering_; });
        return;
      }
      if (refused_.empty()) return;
      std::deque<Refusal> left;
      left.swap(refused_);
      lock.unlock();
      for (Refusal& refusal : left) AnswerRefusal(refusal);
      lock.lock();
    }
  }

  // Calls handed over, each to one of the idle workers (never more calls
  // than idle workers).
  std::deque<AsyncCall> queue_;
  size_t idle_ = 0;
  // Refusals waiting for the refusal thread, oldest first.
  std::deque<Refusal> refused_;
  std::condition_variable refusalReady_;      // the refusal thread waits here for refusals
  std::condition_variable refusalsAnswered_;  // the exit handler waits here for the refusal thread
  // The refusal thread runs (or is being started). Changed under mu_.
  std::atomic<bool> refusalThread_{false};
  bool answering_ = false;      // the refusal thread is in a callback
};

// Starts the worker that answers an asynchronous call. On failure returns
// false with the reason in *why; nothing has been answered then.
// *exiting tells that it failed because the process is exiting.
bool StartWorker(const CallManager* gw, const std::string& startupError, const void* request,
                 long long tag, CallbackFn callback, std::string* why, bool* exiting) noexcept {
  try {
    const uint32_t total = RequestSize(request);
    // A buffer too short to hold a part is answered the same on any thread;
    // only its four header bytes can be read.
    const size_t copyLen = request ? (total < 4 ? 4 : total) : 0;
    std::unique_ptr<uint8_t[]> copy;
    if (copyLen) {
      try {
        copy.reset(new uint8_t[copyLen]);
      } catch (const std::exception& e) {
        *why = std::string("Cannot copy the request: ") + e.what();
        return false;
      }
      std::memcpy(copy.get(), request, copyLen);
    }
    try {
      AsyncWorkers& workers = AsyncWorkers::Get();
      // Before it may be needed: while threads still start.
      workers.KeepRefusalThread();
      // The gateway lives as long as the process, so the worker may outlive
      // any host state except the callback, which the host keeps valid.
      AsyncCall call{gw, &startupError, std::move(copy), total, tag, callback};
      switch (workers.Run(call)) {
        case AsyncWorkers::Handed::kTaken:
          return true;
        case AsyncWorkers::Handed::kExiting:
          *exiting = true;
          *why = kExitingMessage;
          return false;
        case AsyncWorkers::Handed::kNoThread:
          Report("Cannot start a worker thread for a request");
          *why = "Cannot start a worker thread";
          return false;
      }
      return false;
    } catch (const std::exception& e) {
      // A thread that cannot start is kNoThread above, never an exception.
      *why = std::string("Internal error: ") + e.what();
    }
  } catch (...) {
    // Building the reason ran out of memory; the fallback answer tells enough.
  }
  return false;
}

}  // namespace

bool IsFallbackAnswer(const void* buffer) noexcept {
  if (!buffer) return false;
  const FallbackAnswers& answers = Fallbacks();
  return buffer == answers.byMode[kModeBson] || buffer == answers.byMode[kModeJson];
}

void* CallInternalSync(const CallManager* gw, const std::string& startupError,
                       const void* request) noexcept {
  // The request is only read while this call runs, so it is used in place.
  void* answer = Answer(gw, startupError, static_cast<const uint8_t*>(request), RequestSize(request));
  if (answer) return answer;
  ReportFallback("the answer could not be built");
  return Fallback();
}

void CallInternal(const CallManager* gw, const std::string& startupError, const void* request,
                  long long tag, CallbackFn callback, uint8_t async) noexcept {
  if (!async) {
    Deliver(callback, Answer(gw, startupError, static_cast<const uint8_t*>(request), RequestSize(request)),
            tag);
    return;
  }
  std::string why;
  bool exiting = false;
  if (StartWorker(gw, startupError, request, tag, callback, &why, &exiting)) return;
  if (!callback) return;
  try {
    AsyncWorkers::Get().Refuse(Refusal{callback, tag, std::move(why), exiting});
  } catch (...) {
    try {
      Report("A refused asynchronous call is not answered: memory has run out");
    } catch (...) {
    }
  }
}

void* PollEventsInternal(CallManager* gw) noexcept {
  if (!gw) return EmptyBuffer();
  return gw->PollEvents();
}

}  // namespace gateway
