#include "communication/request_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "communication/log.h"
#include "errors/errors_detail.h"
#include "utils/format.h"

namespace communication {
// Named rather than anonymous: RequestManager::State holds these types.
namespace request_manager_detail {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::hours kLongestTimeout{24 * 365};
constexpr std::chrono::microseconds kSpinBeforeSleep{50};

struct PendingRequest {
  int32_t id = 0;
  bool canTerminate = false;
  // Guarded by the manager's lock; the two counters are also read without
  // it by a requester that spins briefly before it sleeps.
  std::vector<Response> responses;
  std::atomic<uint64_t> arrivals{0};
  std::atomic<bool> terminate{false};
  std::condition_variable signal;
};

}  // namespace request_manager_detail

using namespace request_manager_detail;

struct RequestManager::State {
  std::shared_ptr<ProtocolCommunication> protocol;
  RequestManagerEvents events;

  std::mutex lock;
  std::array<std::shared_ptr<PendingRequest>, kIdCount> requests;
  std::array<Clock::time_point, kIdCount> staleUntil{};
  int32_t nextID = 0;
  std::chrono::nanoseconds defaultTimeout = kBuiltInTimeout;

  void CommunicationError(const errors::Err& err) { ReportCommunicationError(events.Error, err); }

  void Dispatch(Response message);
  errors::Err Loop();

  // A reply over a fast link arrives within tens of microseconds, sooner
  // than a sleeping thread can be woken: one requester at a time watches for
  // it for a short while before it sleeps on its condition variable.
  std::atomic<int> spinners{0};
  void SpinForFirstMessage(const PendingRequest& request);
};

void RequestManager::State::SpinForFirstMessage(const PendingRequest& request) {
  if (spinners.fetch_add(1, std::memory_order_acquire) != 0) {
    spinners.fetch_sub(1, std::memory_order_release);
    return;
  }
  const Clock::time_point until = Clock::now() + kSpinBeforeSleep;
  for (int i = 1;; i++) {
    if (request.arrivals.load(std::memory_order_acquire) != 0 ||
        request.terminate.load(std::memory_order_acquire))
      break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && Clock::now() >= until) break;
  }
  spinners.fetch_sub(1, std::memory_order_release);
}

void ReportCommunicationError(const std::function<void(const errors::Err&)>& onError,
                              const errors::Err& err) {
  if (onError) onError(err);
  if (err->Type() != dto::Errors::ConnectionClosed) {
    LogLineWith([&] { return "Connection error: " + err->String(); });
  }
}

void RunOnWorker(std::function<void()> fn) {
  try {
    std::thread(fn).detach();
  } catch (const std::system_error&) {
    fn();
  }
}

namespace {

void ReportOnWorker(const std::shared_ptr<RequestManager::State>& state, errors::Err err) {
  RunOnWorker([state, err] { state->CommunicationError(err); });
}

bool IsTransportFailure(const errors::Err& err) {
  return !errors::IsAnyOf(err, {dto::Errors::CommandTooLong, dto::Errors::InvalidArgument});
}

}  // namespace

errors::Err CheckCommandText(std::string_view text) {
  if (text.find_first_of("/:@!#") != std::string_view::npos) {
    return errors::ErrInvalidArgument(
        "Command argument contains ASCII protocol reserved characters /:@!#. Please note that "
        "the library constructs the ASCII command for you.");
  }
  return CheckNoControlCharacters(text);
}

void RequestManager::State::Dispatch(Response message) {
  if (message.Type == ResponseType::Alert) {
    if (events.Alert) events.Alert(message);
    return;
  }
  std::shared_ptr<PendingRequest> request;
  {
    std::lock_guard guard(lock);
    if (message.ID >= 0 && message.ID < kIdCount) request = requests[message.ID];
    if (request) {
      if (request->canTerminate && message.Type == ResponseType::Reply &&
          !request->responses.empty()) {
        // The reply to the bare header: the device has said everything.
        request->terminate.store(true, std::memory_order_release);
      } else {
        request->responses.push_back(std::move(message));
        request->arrivals.fetch_add(1, std::memory_order_release);
      }
    }
  }
  if (request) {
    // The request object, and so its condition variable, stays alive through
    // our reference even if the waiter returns right away.
    request->signal.notify_one();
    return;
  }
  LogLineWith([&] { return "Unknown response: " + message.RenderValues(); });
  if (events.UnknownResponse) events.UnknownResponse(message);
}

errors::Err RequestManager::State::Loop() {
  LogLine("Read loop started");
  for (;;) {
    auto read = protocol->ReadLine();
    std::optional<Response>& message = read.first;
    const errors::Err err = read.second;
    if (err) {
      if (err->Type() == dto::Errors::InvalidPacket) {
        LogLineWith([&] { return "Invalid packet: " + err->String(); });
        if (events.InvalidPacket) events.InvalidPacket(err);
        continue;
      }
      CommunicationError(err);
      LogLine("Read loop exited");
      return err;
    }
    if (message) Dispatch(std::move(*message));
  }
}

RequestManager::RequestManager(std::shared_ptr<ProtocolCommunication> protocol,
                               RequestManagerEvents events)
    : protocol_(protocol), state_(std::make_shared<State>()) {
  state_->protocol = std::move(protocol);
  state_->events = std::move(events);
  utils::ReadLoop::EndFunc ended;
  if (state_->events.Ended) ended = state_->events.Ended;
  loop_ = utils::StartStateLoop(state_, std::move(ended));
}

RequestManager::~RequestManager() = default;

std::pair<std::vector<Response>, errors::Err> RequestManager::Request(
    const Command& command, const std::optional<RequestOptions>& options) {
  if (command.Device < 0 || command.Axis < 0) {
    return {{}, errors::ErrInvalidArgument("Command must be designated to Device and Axis.")};
  }
  if (auto err = CheckCommandText(command.Command)) return {{}, err};

  State& s = *state_;
  auto request = std::make_shared<PendingRequest>();
  bool collect;
  std::chrono::nanoseconds limit;
  {
    std::lock_guard guard(s.lock);
    RequestOptions chosen = options.value_or(RequestOptions{false, s.defaultTimeout});
    collect = chosen.CollectMultiple;
    limit = chosen.Timeout > std::chrono::nanoseconds::zero() ? chosen.Timeout : s.defaultTimeout;
    // Keeps deadline arithmetic far from overflow.
    limit = std::min<std::chrono::nanoseconds>(limit, kLongestTimeout);
    request->canTerminate = collect && command.Device != 0;

    int32_t chosenId = -1;
    int32_t fallback = -1;
    Clock::time_point now{};
    bool haveNow = false;
    for (int tries = 0; tries < kIdCount; tries++) {
      const int32_t id = s.nextID;
      s.nextID = (id + 1) % kIdCount;
      if (s.requests[id]) continue;
      if (s.staleUntil[id] != Clock::time_point{}) {
        if (!haveNow) {
          now = Clock::now();
          haveNow = true;
        }
        if (s.staleUntil[id] > now) {
          if (fallback < 0 || s.staleUntil[id] < s.staleUntil[fallback]) fallback = id;
          continue;
        }
        s.staleUntil[id] = Clock::time_point{};
      }
      chosenId = id;
      break;
    }
    if (chosenId < 0) chosenId = fallback;
    if (chosenId < 0) return {{}, errors::ErrOutOfRequestIDs()};
    s.staleUntil[chosenId] = Clock::time_point{};
    request->id = chosenId;
    s.requests[chosenId] = request;
  }

  Command framed = command;
  framed.ID = request->id;
  errors::Err sendErr = protocol_->Send(framed);
  const bool commandSent = !sendErr;
  if (commandSent && request->canTerminate) {
    Command bare{command.Device, command.Axis, request->id, std::string()};
    sendErr = protocol_->Send(bare);
  }
  if (sendErr) {
    {
      std::lock_guard guard(s.lock);
      s.requests[request->id].reset();
      // The command itself went out; its answer may still come.
      if (commandSent) s.staleUntil[request->id] = Clock::now() + kLateReplyWindow;
    }
    if (IsTransportFailure(sendErr)) ReportOnWorker(state_, sendErr);
    return {{}, sendErr};
  }

  bool timedOut = false;
  bool complete = false;  // the answer is known to be whole
  std::vector<Response> responses;
  s.SpinForFirstMessage(*request);
  {
    std::unique_lock guard(s.lock);
    uint64_t seen = 0;
    bool received = false;
    for (;;) {
      const Clock::time_point deadline = Clock::now() + limit;
      const bool woken = request->signal.wait_until(
          guard, deadline, [&] { return request->terminate || request->arrivals != seen; });
      if (!woken) {
        timedOut = !(collect && received);
        break;
      }
      if (request->terminate) {
        complete = true;
        break;
      }
      seen = request->arrivals;
      received = true;
      if (!collect) {
        complete = true;
        break;
      }
    }
    responses = std::move(request->responses);
    s.requests[request->id].reset();
    const bool replyFirst = !responses.empty() && responses.front().Type == ResponseType::Reply;
    if (!complete || !replyFirst) {
      s.staleUntil[request->id] =
          Clock::now() + std::max<std::chrono::nanoseconds>(limit, kLateReplyWindow);
    }
  }

  if (timedOut) {
    LogLineWith([&] { return utils::Sprintf("Request timeout (id: %d).", request->id); });
    return {{}, errors::ErrRequestTimeout()};
  }
  if (responses.front().Type != ResponseType::Reply) {
    const Response& first = responses.front();
    return {{}, errors::ErrInvalidResponse(ToString(first.Type), first.Render())};
  }
  return {std::move(responses), nullptr};
}

errors::Err RequestManager::RequestNoResponse(const Command& command) {
  if (auto err = CheckCommandText(command.Command)) return err;
  Command framed = command;
  framed.ID = -1;
  errors::Err err = protocol_->Send(framed);
  if (err && IsTransportFailure(err)) ReportOnWorker(state_, err);
  return err;
}

void RequestManager::ResetIDs() {
  std::lock_guard guard(state_->lock);
  state_->nextID = 0;
}

void RequestManager::SetDefaultTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard guard(state_->lock);
  state_->defaultTimeout = timeout > std::chrono::nanoseconds::zero() ? timeout : kBuiltInTimeout;
}

std::chrono::nanoseconds RequestManager::GetDefaultTimeout() const {
  std::lock_guard guard(state_->lock);
  return state_->defaultTimeout;
}

void RequestManager::WaitToStop() { loop_->WaitToStop(); }

bool RequestManager::IsRunning() const { return loop_->IsRunning(); }

errors::Err RequestManager::Restart() { return loop_->Restart(); }

}  // namespace communication
