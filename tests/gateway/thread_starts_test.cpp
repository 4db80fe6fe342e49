// The C boundary of a host at its thread limit: the library starts, answers
// synchronous calls, and answers every asynchronous call exactly once (on
// a worker already running, or with an error when none can start: at once,
// on the library's own thread, never inside the call).
// Each case runs in a child process whose thread starts fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dto/test_records.h"
#include "support/child_process.h"
#include "support/gate.h"
#include "support/qrn_library.h"
#include "support/thread_starts.h"

namespace gatewaythreadstest {
using namespace testsupport;

constexpr int kMode = 0;

struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<long long, std::vector<Bytes>> byTag;  // every answer of a tag
  std::map<long long, std::chrono::steady_clock::time_point> firstAt;  // when each tag was first answered
  size_t count = 0;
  std::thread::id caller;
  size_t onCaller = 0;  // answered on the thread that made the call
  size_t insideCall = 0;  // answered inside CallAsync's qrn_call, on its thread
};
thread_local bool t_inCall = false;
Answers g_answers;

void Collect(void* buf, long long tag) {
  Parts p = Split(buf);
  std::lock_guard lock(g_answers.mu);
  g_answers.byTag[tag].push_back(MakeBuffer(p.parts));
  g_answers.firstAt.emplace(tag, std::chrono::steady_clock::now());
  g_answers.count++;
  if (std::this_thread::get_id() == g_answers.caller) g_answers.onCaller++;
  if (t_inCall) g_answers.insideCall++;
  g_answers.cv.notify_all();
}

bool WaitForAnswers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::unique_lock lock(g_answers.mu);
  return g_answers.cv.wait_for(lock, limit, [&] { return g_answers.count >= n; });
}

// The time just before qrn_call.
std::chrono::steady_clock::time_point CallAsync(long long tag, HostFn callback = Collect) {
  dto::TestRequest ping;
  ping.dataPing = "p" + std::to_string(tag);
  Bytes req = Request("test/request", &ping, kMode);
  t_inCall = true;
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(Qrn().call(req.data(), tag, callback, 1), 0);
  t_inCall = false;
  return sent;
}

size_t AnswerCount() {
  std::lock_guard lock(g_answers.mu);
  return g_answers.count;
}

void NoteCaller() {
  std::lock_guard lock(g_answers.mu);
  g_answers.caller = std::this_thread::get_id();
}

// How long after `sent` the tag was first answered.
std::chrono::milliseconds AnsweredAfter(long long tag, std::chrono::steady_clock::time_point sent) {
  std::lock_guard lock(g_answers.mu);
  return std::chrono::duration_cast<std::chrono::milliseconds>(g_answers.firstAt.at(tag) - sent);
}

void ExpectRefusal(const Answer& a) {
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InternalError);
  EXPECT_EQ(a.envelope.errorMessage, "Cannot start a worker thread");
}

// A refusal comes at once: within this even on a slow, busy machine.
constexpr std::chrono::milliseconds kPrompt{1000};
// How long a host waits for an answer before it gives up.
constexpr std::chrono::milliseconds kGiveUp{5000};

// The answer of each tag, exactly one; true when it is the pong of a
// successful call.
std::map<long long, Answer> OnePerTag() {
  std::map<long long, Answer> out;
  std::lock_guard lock(g_answers.mu);
  for (auto& [tag, answers] : g_answers.byTag) {
    EXPECT_EQ(answers.size(), 1u) << "tag " << tag;
    out[tag] = Decode(answers.front().data(), kMode);
  }
  return out;
}

void ExpectPong(const Answer& a, long long tag) {
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  dto::TestResponse pong;
  a.Record(pong, kMode);
  EXPECT_EQ(pong.dataPong, "p" + std::to_string(tag) + "...");
}

// The library starts under the limit: its start-up needs no thread of its own.
// A process that never could start a thread leaves the library none to
// answer asynchronous calls on: they are refused, and the refusals, never
// answered inside qrn_call (where a host may hold a lock its callback
// takes), wait for the library's refusal thread, which cannot start here
// either: they come when the process exits at the latest. A host exit
// handler that runs after the library's checks that each came once.
constexpr int kLimitCalls = 5;

void CheckRefusalsAnsweredAtExit() {
  bool ok = true;
  {
    std::lock_guard lock(g_answers.mu);
    ok = g_answers.count == static_cast<size_t>(kLimitCalls) && g_answers.byTag.size() == static_cast<size_t>(kLimitCalls) &&
         g_answers.insideCall == 0;
    const std::string text = "Cannot start a worker thread";
    for (auto& [tag, answers] : g_answers.byTag)
      ok = ok && answers.size() == 1 && memmem(answers[0].data(), answers[0].size(), text.data(), text.size());
  }
  const std::string line = ok ? "refusals answered at exit\n" : "refusals not answered once each at exit\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
  if (!ok) _exit(3);
}

TEST(GatewayThreadStartsChild, DISABLED_StartAndCallAtTheLimit) {
  // Before the library is even loaded.
  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NE(Qrn().handle, nullptr);
  dto::TestRequest ping;
  ping.dataPing = "sync";
  Answer sync = CallPath("test/request", &ping, kMode);
  ASSERT_TRUE(sync.ok()) << sync.envelope.errorMessage;

  // Before the first asynchronous call, which registers the library's own
  // exit handler: it runs after that one.
  ASSERT_EQ(std::atexit(CheckRefusalsAnsweredAtExit), 0);
  NoteCaller();
  for (int i = 0; i < kLimitCalls; i++) CallAsync(i);
  {
    std::lock_guard lock(g_answers.mu);
    EXPECT_EQ(g_answers.insideCall, 0u);
  }

  // A path that hands work to a thread of its own says why it cannot.
  Answer emit = CallPath("test/emit_event", nullptr, kMode);
  EXPECT_EQ(emit.envelope.errorType, dto::Errors::InternalError);
  EXPECT_EQ(emit.envelope.errorMessage, "Cannot start a worker thread: Resource temporarily unavailable");
}

// A host that made asynchronous calls before, and whose workers have all
// ended after their idle time (2 s), reaches its thread limit. Its calls
// are refused, and each refusal reaches it at once, on the thread the
// library keeps for refusals, not inside the call.
TEST(GatewayThreadStartsChild, DISABLED_RefusalsComeAtOnceWithNoWorkerLeft) {
  ASSERT_NE(Qrn().handle, nullptr);
  CallAsync(100);
  ASSERT_TRUE(WaitForAnswers(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the worker ends after 2 s
  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  NoteCaller();
  std::map<long long, std::chrono::steady_clock::time_point> sent;
  for (int i = 0; i < kLimitCalls; i++) sent[i] = CallAsync(i);
  ASSERT_TRUE(WaitForAnswers(1 + kLimitCalls, kGiveUp))
      << AnswerCount() - 1 << " of " << kLimitCalls << " refusals came within " << kGiveUp.count() << " ms";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes
  auto answers = OnePerTag();
  ASSERT_EQ(answers.size(), static_cast<size_t>(1 + kLimitCalls));
  ExpectPong(answers.at(100), 100);
  EXPECT_EQ(g_answers.insideCall, 0u);
  EXPECT_EQ(g_answers.onCaller, 0u);
  for (int i = 0; i < kLimitCalls; i++) {
    SCOPED_TRACE(i);
    ExpectRefusal(answers.at(i));
    const auto after = AnsweredAfter(i, sent[i]);
    EXPECT_LT(after, kPrompt) << "answered after " << after.count() << " ms";
  }
}

// A callback on the only worker makes an asynchronous call at the thread
// limit and waits for its answer, as a host that runs its calls one after
// another does. The refusal reaches it while it waits, not once it has
// given up and returned.
struct WaitingCallback {
  std::string why;  // why thread starts could not be made to fail
  bool answered = false;
  std::chrono::steady_clock::time_point sent;
  testsupport::Gate done;
};
WaitingCallback g_waiting;

void CallAndWaitForTheAnswer(void*, long long) {
  // This thread's starts fail from here on, as do those of threads it starts.
  g_waiting.why = FailThreadStarts();
  if (g_waiting.why.empty()) {
    g_waiting.sent = CallAsync(2);
    g_waiting.answered = WaitForAnswers(1, kGiveUp);
  }
  g_waiting.done.Open();
}

TEST(GatewayThreadStartsChild, DISABLED_ACallbackWaitingForItsRefusedCallGetsTheRefusal) {
  ASSERT_NE(Qrn().handle, nullptr);
  Bytes req = Request("test/request_no_response", nullptr, kMode);
  ASSERT_EQ(Qrn().call(req.data(), 1, CallAndWaitForTheAnswer, 1), 0);
  ASSERT_TRUE(g_waiting.done.WaitFor(std::chrono::seconds(20)));
  if (!g_waiting.why.empty()) GTEST_SKIP() << g_waiting.why;
  ASSERT_TRUE(g_waiting.answered) << "no answer within " << kGiveUp.count() << " ms while the callback waited";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes
  auto answers = OnePerTag();
  ASSERT_EQ(answers.size(), 1u);
  ExpectRefusal(answers.at(2));
  EXPECT_EQ(g_answers.insideCall, 0u);
  const auto after = AnsweredAfter(2, g_waiting.sent);
  EXPECT_LT(after, kPrompt) << "answered after " << after.count() << " ms";
}

// A host that holds a lock while it calls, and takes that lock in its
// callback. The one worker is busy (in its callback) and no other can
// start: the refusal is answered on the library's refusal thread, which
// waits for the host's lock like any thread of the host, not inside the call
// on the thread that holds the lock.
struct HostLock {
  std::mutex lock;  // the host's, not recursive
  std::atomic<std::thread::id> holder{};
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;     // the worker is in its callback
  bool release = false;  // and may return
  bool wouldDeadlock = false;
};
HostLock g_hostLock;

void HoldTheWorker(void*, long long) {
  std::unique_lock lock(g_hostLock.mu);
  g_hostLock.busy = true;
  g_hostLock.cv.notify_all();
  g_hostLock.cv.wait_for(lock, std::chrono::seconds(20), [] { return g_hostLock.release; });
}

void TakeTheHostLock(void* buf, long long tag) {
  if (g_hostLock.holder.load() == std::this_thread::get_id()) {
    // Locking here would wait for this very thread for ever.
    std::lock_guard lock(g_hostLock.mu);
    g_hostLock.wouldDeadlock = true;
    return;
  }
  std::lock_guard host(g_hostLock.lock);
  Collect(buf, tag);
}

TEST(GatewayThreadStartsChild, DISABLED_ARefusalIsNotAnsweredWhereTheHostHoldsItsLock) {
  ASSERT_NE(Qrn().handle, nullptr);
  Bytes req = Request("test/request_no_response", nullptr, kMode);
  ASSERT_EQ(Qrn().call(req.data(), 1, HoldTheWorker, 1), 0);
  {
    std::unique_lock lock(g_hostLock.mu);
    ASSERT_TRUE(g_hostLock.cv.wait_for(lock, std::chrono::seconds(20), [] { return g_hostLock.busy; }));
  }
  auto releaseTheWorker = [] {
    std::lock_guard lock(g_hostLock.mu);
    g_hostLock.release = true;
    g_hostLock.cv.notify_all();
  };
  if (auto why = FailThreadStarts(); !why.empty()) {
    releaseTheWorker();
    GTEST_SKIP() << why;
  }
  NoteCaller();
  {
    std::lock_guard host(g_hostLock.lock);
    g_hostLock.holder = std::this_thread::get_id();
    EXPECT_EQ(Qrn().call(req.data(), 2, TakeTheHostLock, 1), 0);
    g_hostLock.holder = std::thread::id();
  }
  releaseTheWorker();
  {
    std::lock_guard lock(g_hostLock.mu);
    ASSERT_FALSE(g_hostLock.wouldDeadlock) << "the refusal was answered inside the call, under the host's lock";
  }
  ASSERT_TRUE(WaitForAnswers(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes
  auto answers = OnePerTag();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(g_answers.onCaller, 0u);
  ExpectRefusal(answers.at(2));
}

// The first calls' callbacks return only once all of them were made, so
// that no worker is free for the next: each call starts a worker of its own.
testsupport::Gate g_firstRoundMade;

void CollectOnceAllWereMade(void* buf, long long tag) {
  g_firstRoundMade.WaitFor(std::chrono::seconds(20));
  Collect(buf, tag);
}

// Workers that started before the limit was met still take calls.
TEST(GatewayThreadStartsChild, DISABLED_WaitingWorkersStillAnswer) {
  ASSERT_NE(Qrn().handle, nullptr);
  constexpr int kCalls = 3;
  for (int i = 0; i < kCalls; i++) CallAsync(i, CollectOnceAllWereMade);
  g_firstRoundMade.Open();
  ASSERT_TRUE(WaitForAnswers(kCalls));
  // The workers wait two seconds for more before they end. A worker goes
  // back to waiting only after its callback has returned: a call coming
  // before that would need a thread of its own, so they are given time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  NoteCaller();
  for (int i = kCalls; i < 2 * kCalls; i++) CallAsync(i);
  ASSERT_TRUE(WaitForAnswers(2 * kCalls));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto answers = OnePerTag();
  ASSERT_EQ(answers.size(), static_cast<size_t>(2 * kCalls));
  EXPECT_EQ(g_answers.onCaller, 0u);
  for (auto& [tag, a] : answers) ExpectPong(a, tag);
}

// ---- refusals answered when the process exits ----------------------------------

// A process whose thread starts always failed has no refusal thread: the
// library's exit handler answers the refusals itself, also those of calls
// made from the callbacks of the refusals it answers, and still lets the
// process end. A host exit handler registered before the first
// asynchronous call runs after the library's and reports what came.
constexpr char kExitingText[] = "The process is exiting: no asynchronous call is started any more";

bool Holds(const Bytes& answer, const std::string& text) {
  return memmem(answer.data(), answer.size(), text.data(), text.size()) != nullptr;
}

// Call 1 is refused; when that refusal comes, its callback takes a while and
// then makes call 2, as a host that retries does.
void RetryAfterAWhile(void* buf, long long tag) {
  Collect(buf, tag);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  CallAsync(tag + 1);
}

void CheckTheRetryWasAnsweredAtExit() {
  const bool came = WaitForAnswers(2, std::chrono::seconds(3));  // as a host waits for it
  bool ok = came;
  std::string line;
  {
    std::lock_guard lock(g_answers.mu);
    auto once = [](const std::vector<Bytes>* answers, const char* text) {
      return answers && answers->size() == 1 && Holds(answers->front(), text);
    };
    auto of = [](long long tag) {
      auto it = g_answers.byTag.find(tag);
      return it == g_answers.byTag.end() ? nullptr : &it->second;
    };
    ok = ok && g_answers.count == 2 && once(of(1), "Cannot start a worker thread") && once(of(2), kExitingText) &&
         g_answers.insideCall == 0;
    line = "call 1 answered " + std::to_string(of(1) ? of(1)->size() : 0) + " time(s), its retry " +
           std::to_string(of(2) ? of(2)->size() : 0) + " time(s), inside a call " +
           std::to_string(g_answers.insideCall) + "\n";
  }
  (void)!write(STDOUT_FILENO, line.data(), line.size());
  if (!ok) _exit(3);
}

TEST(GatewayThreadStartsChild, DISABLED_ACallMadeFromARefusalAtExitIsAnswered) {
  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NE(Qrn().handle, nullptr);
  ASSERT_EQ(std::atexit(CheckTheRetryWasAnsweredAtExit), 0);
  CallAsync(1, RetryAfterAWhile);
  // The process exits while the refusal waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Two chains whose callbacks renew the call on every answer. Each callback
// notes how deep it runs on its thread; only write() and atomics are used
// during exit.
struct RenewingChains {
  std::atomic<int> answers[2] = {0, 0};
  std::atomic<int> exitNotices[2] = {0, 0};
  std::atomic<int> deepest{0};
};
RenewingChains& g_chains = *new RenewingChains();  // never freed: used during exit
thread_local int t_depth = 0;

void RenewOnEveryAnswer(void* buf, long long tag) {
  const int depth = ++t_depth;
  int seen = g_chains.deepest.load();
  while (depth > seen && !g_chains.deepest.compare_exchange_weak(seen, depth)) {
  }
  uint32_t total = 0;  // little-endian, as the host is
  std::memcpy(&total, buf, sizeof total);
  g_chains.answers[tag]++;
  if (memmem(buf, total, kExitingText, sizeof kExitingText - 1)) g_chains.exitNotices[tag]++;
  CallAsync(tag, RenewOnEveryAnswer);
  --t_depth;
}

void ReportChains() {
  std::string line;
  for (int chain : {0, 1})
    line += "chain " + std::to_string(chain) + ": " + std::to_string(g_chains.answers[chain].load()) +
            " answers, " + std::to_string(g_chains.exitNotices[chain].load()) + " told the process is exiting\n";
  line += "deepest callback " + std::to_string(g_chains.deepest.load()) + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

TEST(GatewayThreadStartsChild, DISABLED_CallbacksRenewingTheirRefusedCallsAtExit) {
  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NE(Qrn().handle, nullptr);
  ASSERT_EQ(std::atexit(ReportChains), 0);
  for (long long chain : {0, 1}) CallAsync(chain, RenewOnEveryAnswer);
}

// The call a refused call's callback makes while the process exits is
// answered, at once, with the exit refusal, before the host's own exit
// handler runs.
TEST(GatewayThreadStarts, ACallMadeFromARefusalAtExitIsAnswered) {
  RunChildTest("GatewayThreadStartsChild.DISABLED_ACallMadeFromARefusalAtExitIsAnswered");
}

// Chains renewed on every answer learn that the process is exiting, never
// inside a callback of their own, and the process ends soon and normally.
TEST(GatewayThreadStarts, CallbacksRenewingTheirRefusedCallsLetTheProcessExit) {
  const auto started = std::chrono::steady_clock::now();
  const ChildResult r =
      RunSelfTest("GatewayThreadStartsChild.DISABLED_CallbacksRenewingTheirRefusedCallsAtExit", {}, 20000);
  if (r.output.find("[  SKIPPED ]") != std::string::npos && r.exitCode == 0) GTEST_SKIP() << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << r.output.substr(0, 4000);
  // The thread-limit refusal, then the exit refusals.
  for (const char* chain : {"chain 0: 4 answers, 3 told the process is exiting\n",
                            "chain 1: 4 answers, 3 told the process is exiting\n", "deepest callback 1\n"})
    EXPECT_NE(r.output.find(chain), std::string::npos) << chain << r.output.substr(0, 4000);
}

TEST(GatewayThreadStarts, TheLibraryStartsAndAnswersEachCallOnce) {
  for (const char* child : {"GatewayThreadStartsChild.DISABLED_StartAndCallAtTheLimit",
                            "GatewayThreadStartsChild.DISABLED_RefusalsComeAtOnceWithNoWorkerLeft",
                            "GatewayThreadStartsChild.DISABLED_ACallbackWaitingForItsRefusedCallGetsTheRefusal",
                            "GatewayThreadStartsChild.DISABLED_WaitingWorkersStillAnswer",
                            "GatewayThreadStartsChild.DISABLED_ARefusalIsNotAnsweredWhereTheHostHoldsItsLock"}) {
    SCOPED_TRACE(child);
    RunChildTest(child);
  }
}

}  // namespace gatewaythreadstest
