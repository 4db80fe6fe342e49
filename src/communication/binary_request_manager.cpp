#include "communication/binary_request_manager.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <variant>

#include "communication/log.h"
#include "communication/answer_driver.h"
#include "communication/owner_calls.h"
#include "utils/format.h"

namespace communication {
// Named rather than anonymous: BinaryRequestManager::State holds these types.
namespace binary_request_detail {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::hours kLongestBinaryTimeout{24 * 365};
constexpr int32_t kErrorReply = 255;
constexpr int32_t kSettingRequest = 53;
constexpr int32_t kRenumber = 2;
// Message ids run 1 to 255; 0 is left to commands sent without waiting.
constexpr int32_t kLastID = static_cast<int32_t>(BinaryAnswers::kLastId);
static_assert(BinaryAnswers::kFirstId == 1);

// What the devices still owe on each message id, and the id given last.
using BinaryAnswerDriver = AnswerDriver<BinaryAnswers>;

// Who answers a command: its device (every device for device 0); a device
// given a new number answers from that number (or, refusing it, from the
// old one).
MessageSources BinarySourcesOf(const BinaryMessage& command) {
  MessageSources sources{command.Device, -1};
  if (command.Device != 0 && command.CommandNumber() == kRenumber && command.Data >= 1 && command.Data <= 255) {
    sources.alt = command.Data;
  }
  return sources;
}

// With message ids, what decides its answer (AnswerFacts: its sources, when
// it was given its id, the replies that came for it, taken or not, and the
// devices they came from) is guarded by the manager's lock.
struct BinaryPending : AnswerFacts {
  BinaryMessage command;
  int32_t id = 0;
  // All guarded by the manager's lock. responded and preempted are one-slot
  // notifications: raising one that is already raised changes nothing. A
  // pre-empted request is over, though its waiter may not have woken yet:
  // it claims no more replies.
  std::vector<BinaryMessage> responses;
  bool responded = false;
  bool preempted = false;
  // Set when a reply came past the bound of what one request keeps.
  bool overflowed = false;
  std::condition_variable signal;

  // Hands the request one reply (under the manager's lock).
  void Deliver(const BinaryMessage& reply) {
    if (responses.size() >= BinaryRequestManager::kMostRepliesPerRequest) {
      overflowed = true;
    } else {
      responses.push_back(reply);
    }
    responded = true;
    signal.notify_all();
  }
};

bool DeviceMatches(const BinaryPending& request, int32_t device) {
  return request.command.Device == 0 || request.command.Device == device;
}

bool IsReplyOnly(int32_t command) {
  return command != kErrorReply && dto::EnumHas(static_cast<dto::BinaryReplyCode>(command));
}

// Replies to these commands interrupt the older commands of their device.
bool PreEmptsOthers(int32_t command) {
  return command == 0 || command == 1 || (command >= 18 && command <= 23);
}

// Commands that a reply matching no request does not pre-empt.
bool SurvivesStrayReply(int32_t command) {
  return command == 53 || command == 54 || command == 60;
}

}  // namespace binary_request_detail

using namespace binary_request_detail;

struct BinaryRequestManager::State {
  explicit State(std::chrono::nanoseconds shutdownLimit) : calls(shutdownLimit) {}

  std::shared_ptr<BinaryProtocolCommunication> protocol;
  BinaryRequestManagerEvents events;
  OwnerCalls calls;
  bool useIDs = false;

  std::mutex lock;
  std::vector<std::shared_ptr<BinaryPending>> requests;  // in sending order
  std::map<int32_t, std::shared_ptr<BinaryPending>> requestsByID;
  // With message ids: what the ids are owed, the id given last, and the
  // requests waiting for an id to be given (woken when one may have come
  // free).
  BinaryAnswerDriver answers;
  std::condition_variable idFreed;
  // Set when the read loop has ended: no reply can arrive any more.
  errors::Err loopEnded;

  FailedSendReports sendFailures;

  void CommunicationError(const errors::Err& err, const std::shared_ptr<IO>& transport) {
    ReportCommunicationError(calls, events.Error, err, transport);
  }
  template <class Arg>
  void Notify(const std::function<void(const Arg&)>& callback, const Arg& arg) {
    if (callback) calls.Call([&] { callback(arg); });
  }

  // With message ids: the pending request on the message's id that is
  // still waiting and takes messages from its device, or null (a message of
  // its sources that came after a pre-emption is still no longer owed; one
  // no pending request awaits counts towards what its id is still owed).
  std::shared_ptr<BinaryPending> OwnerByID(const BinaryMessage& message);
  // A write that began and failed at `now`, perhaps part way.
  struct WriteFailure {
    Clock::time_point sentAt, now;
    std::chrono::nanoseconds limit;
  };
  // How a request ended: nothing of it written (monostate), its write
  // failed, or its wait ended.
  using EndedHow = std::variant<std::monostate, WriteFailure, BinaryAnswerDriver::Ended>;
  // Ends the request (under the lock): with message ids, the driver learns
  // how, and its id is owed what may still come.
  void End(const std::shared_ptr<BinaryPending>& request, const EndedHow& how);
  std::shared_ptr<BinaryPending> MatchError(const BinaryMessage& reply);
  // Returns the request that claims the reply (after pre-empting the ones it
  // interrupted), or null.
  std::shared_ptr<BinaryPending> MatchReply(const BinaryMessage& reply);
  void Dispatch(const BinaryMessage& message);
  errors::Err Loop();
};

std::shared_ptr<BinaryPending> BinaryRequestManager::State::OwnerByID(const BinaryMessage& message) {
  auto it = requestsByID.find(message.ID);
  BinaryPending* pending = it != requestsByID.end() ? it->second.get() : nullptr;
  // An error reply is as much the answer as any reply.
  const OfferResult offered = answers.Message(pending, pending && pending->preempted,
                                              static_cast<size_t>(message.ID), message.Device, /*reply=*/true,
                                              Clock::now());
  if (offered.kind != Offered::kTaken) {
    if (offered.freed) idFreed.notify_all();
    return nullptr;
  }
  pending->Took(/*reply=*/true);
  return it->second;
}

void BinaryRequestManager::State::End(const std::shared_ptr<BinaryPending>& request, const EndedHow& how) {
  requests.erase(std::find(requests.begin(), requests.end(), request));
  if (!useIDs) return;
  requestsByID.erase(request->id);
  const auto id = static_cast<size_t>(request->id);
  if (const auto* written = std::get_if<BinaryAnswerDriver::Ended>(&how)) {
    answers.End(id, *request, *written);
  } else if (const auto* failed = std::get_if<WriteFailure>(&how)) {
    answers.WriteFailed(id, *request, failed->sentAt, failed->now, failed->limit, RequestManager::kLateReplyWindow);
  } else {
    answers.Unsent(id);
  }
  idFreed.notify_all();
}

std::shared_ptr<BinaryPending> BinaryRequestManager::State::MatchError(const BinaryMessage& reply) {
  if (useIDs) return OwnerByID(reply);
  const int32_t code = reply.Data;
  const bool matchesAny = code == 64 || code == 255 || code == 401;
  if (code == 14 || code == 15 || code == 67) return nullptr;
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const BinaryPending& request = **it;
    if (request.preempted || !DeviceMatches(request, reply.Device)) continue;
    if (matchesAny) return *it;
    const int32_t command = request.command.CommandNumber();
    if (code == command || (code >= 256 && command == code / 100) ||
        (code == 71 && (command == 71 || command == 73))) {
      return *it;
    }
  }
  return nullptr;
}

std::shared_ptr<BinaryPending> BinaryRequestManager::State::MatchReply(const BinaryMessage& reply) {
  const int32_t command = reply.CommandNumber();
  std::shared_ptr<BinaryPending> found;
  if (useIDs) {
    found = OwnerByID(reply);
  } else {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      const BinaryPending& request = **it;
      if (request.preempted || !DeviceMatches(request, reply.Device)) continue;
      const int32_t sent = request.command.CommandNumber();
      if (sent == command || (sent == kSettingRequest && request.command.Data == command)) {
        found = *it;
        break;
      }
    }
  }

  if (PreEmptsOthers(command)) {
    for (const auto& request : requests) {
      if (request == found) break;
      if (!DeviceMatches(*request, reply.Device)) continue;
      if (!found && SurvivesStrayReply(request->command.CommandNumber())) continue;
      if (request->preempted) continue;
      LogLineWith([&] { return "Pre-empting command " + request->command.Render(); });
      request->preempted = true;
      request->signal.notify_all();
    }
  }

  if (found) {
    LogLineWith(
        [&] { return "Response " + reply.Render() + " matches command: " + found->command.Render(); });
    found->Deliver(reply);
  }
  return found;
}

void BinaryRequestManager::State::Dispatch(const BinaryMessage& message) {
  const int32_t command = message.CommandNumber();
  if (command == kErrorReply) {
    bool matched;
    {
      std::lock_guard guard(lock);
      std::shared_ptr<BinaryPending> request = MatchError(message);
      matched = request != nullptr;
      if (request) {
        LogLineWith([&] {
          return "Error " + message.Render() + " matches command: " + request->command.Render();
        });
        request->Deliver(message);
      }
    }
    if (!matched) {
      LogLineWith([&] { return "Unmatched error: " + message.Render(); });
      Notify(events.UnknownResponse, message);
    }
    return;
  }
  if (IsReplyOnly(command)) {
    if (useIDs) {
      std::lock_guard guard(lock);
      answers.NoId(message.Device, Clock::now());
    }
    Notify(events.Alert, message);
    return;
  }
  bool claimed;
  {
    std::lock_guard guard(lock);
    claimed = MatchReply(message) != nullptr;
  }
  if (!claimed) {
    LogLineWith([&] { return "Unmatched response: " + message.Render(); });
    Notify(events.UnknownResponse, message);
  }
}

errors::Err BinaryRequestManager::State::Loop() {
  LogLine("Read loop started");
  const std::shared_ptr<IO> port = protocol->Port();
  for (;;) {
    auto [message, err] = protocol->Receive();
    if (err) {
      if (err->Type() == dto::Errors::InvalidPacket) {
        LogLineWith([&err = err] { return "Invalid packet: " + err->String(); });
        Notify(events.InvalidPacket, err);
        continue;
      }
      // Nothing will answer the pending requests any more: wake them now
      // rather than let each sit out its time limit.
      {
        std::lock_guard guard(lock);
        loopEnded = err;
        for (const auto& request : requests) request->signal.notify_all();
        idFreed.notify_all();
      }
      CommunicationError(err, port);
      LogLine("Read loop exited");
      return err;
    }
    Dispatch(message);
  }
}

namespace {

errors::Err CheckDevice(int32_t device) {
  if (device < 0 || device > 255) {
    return errors::ErrInvalidArgument(
        "Device number is out of range. Legal device addresses are from 0 to 255.");
  }
  return nullptr;
}

}  // namespace

BinaryRequestManager::BinaryRequestManager(std::shared_ptr<BinaryProtocolCommunication> protocol,
                                           BinaryRequestManagerEvents events,
                                           std::chrono::nanoseconds shutdownLimit)
    : protocol_(protocol), state_(std::make_shared<State>(shutdownLimit)) {
  state_->useIDs = protocol->Options().UseMessageIDs;
  state_->protocol = std::move(protocol);
  state_->events = std::move(events);
  utils::ReadLoop::EndFunc ended;
  if (state_->events.Ended) {
    ended = [state = state_](const errors::Err& err) { state->Notify(state->events.Ended, err); };
  }
  loop_ = utils::StartStateLoop(state_, std::move(ended), shutdownLimit, &startErr_);
}

BinaryRequestManager::~BinaryRequestManager() { LetGo(state_->calls); }

std::pair<std::vector<BinaryMessage>, errors::Err> BinaryRequestManager::Request(
    const BinaryMessage& command, const std::optional<RequestOptions>& options) {
  if (auto err = CheckDevice(command.Device)) return {{}, err};
  if (state_->useIDs) {
    // Data the packet cannot carry is refused before anything is taken or
    // sent; it is no failure of the connection.
    BinaryMessage probe = command;
    probe.ID = 0;
    if (errors::Err err = probe.Encode(true).second) return {{}, err};
  }
  // The time limit runs from here: the send counts against it.
  const Clock::time_point started = Clock::now();
  const bool collect = options ? options->CollectMultiple : false;
  std::chrono::nanoseconds limit = kDefaultTimeout;
  if (options && options->Timeout > std::chrono::nanoseconds::zero()) limit = options->Timeout;
  // Keeps deadline arithmetic far from overflow.
  limit = std::min<std::chrono::nanoseconds>(limit, kLongestBinaryTimeout);

  State& s = *state_;
  auto request = std::make_shared<BinaryPending>();
  request->command = command;
  request->command.ID = 0;
  BinaryAnswerDriver::Describe(*request, BinarySourcesOf(command), collect,
                               command.CommandNumber() == kRenumber, limit);
  Clock::time_point deadline = started + limit;
  {
    std::unique_lock guard(s.lock);
    if (s.useIDs) {
      // With none free, wait within the time limit for one: a pending
      // request that ends, a late reply or the end of a window frees one.
      for (;;) {
        const Clock::time_point now = Clock::now();
        const int32_t id = s.answers.Take(
            *request, BinarySourcesOf(command), collect, command.CommandNumber() == kRenumber, limit, now,
            [&](size_t i) { return s.requestsByID.count(static_cast<int32_t>(i)) != 0; }, [](size_t) { return false; });
        if (id >= 0) {
          request->id = id;
          s.requestsByID[id] = request;
          break;
        }
        if (s.loopEnded) return {{}, s.loopEnded};
        if (now >= deadline) {
          return {{}, s.requestsByID.size() >= static_cast<size_t>(kLastID) ? errors::ErrOutOfRequestIDs()
                                                                             : errors::ErrOutOfRequestIDsHeld()};
        }
        s.idFreed.wait_until(guard, std::min(deadline, s.answers.NextWindowEnd(now)));
      }
      request->command.ID = request->id;
    }
    s.requests.push_back(request);
  }

  // limit is at most a year, so the multiple cannot overflow.
  const Clock::time_point overall = started + limit * RequestManager::kOverallTimeouts;
  const std::shared_ptr<IO> port = protocol_->Port();
  Clock::time_point sentAt = Clock::now();
  if (request->id != 0) {
    // With a message id (under the lock, as its answer is read under it).
    std::lock_guard guard(s.lock);
    sentAt = Clock::now();
    s.answers.Writing(static_cast<size_t>(request->id), *request, sentAt);
  }
  if (errors::Err err = protocol_->SendUntil(port, request->command, deadline)) {
    // A packet that failed to encode, or whose turn to write did not come
    // in time, never left; any other failure may have sent part of it.
    const bool unsent = err->Type() == dto::Errors::InvalidArgument ||
                        (err->Type() == dto::Errors::RequestTimeout && !port->IsClosed());
    {
      std::lock_guard guard(s.lock);
      if (unsent) {
        s.End(request, std::monostate{});
      } else {
        s.End(request, State::WriteFailure{sentAt, Clock::now(), limit});
      }
    }
    if (err->Type() == dto::Errors::RequestTimeout) {
      LogLineWith([&] {
        return utils::Sprintf("Request timeout (command: %d).", command.CommandNumber());
      });
    } else {
      // A write cut off part way has closed the connection with the reason
      // it fails with; the read loop ends with it and hands it to the other
      // pending requests.
      s.sendFailures.Add(s.calls, state_, s.events.Error, err, port);
    }
    return {{}, err};
  }
  const Clock::time_point writtenAt = Clock::now();

  enum class Outcome { Done, Preempted, TimedOut, Closed, TooMany, Overdue } outcome;
  errors::Err closedErr;
  std::vector<BinaryMessage> responses;
  {
    std::unique_lock guard(s.lock);
    bool received = false;
    for (;;) {
      request->signal.wait_until(guard, deadline, [&] {
        return request->responded || request->preempted || s.loopEnded != nullptr;
      });
      if (request->overflowed) {
        outcome = Outcome::TooMany;
      } else if (request->responded) {
        request->responded = false;
        received = true;
        if (collect) {
          // Every reply restarts the full time limit, up to the overall
          // deadline, which replies arriving without pause cannot pass.
          const auto now = Clock::now();
          if (now >= overall) {
            outcome = Outcome::Overdue;
            break;
          }
          deadline = std::min(now + limit, overall);
          continue;
        }
        outcome = Outcome::Done;
      } else if (request->preempted) {
        outcome = Outcome::Preempted;
      } else if (s.loopEnded) {
        // Even a collection that has something ends with the failure: what
        // it holds may be only part of the answer.
        outcome = Outcome::Closed;
        closedErr = s.loopEnded;
      } else if (collect && received && deadline == overall) {
        outcome = Outcome::Overdue;
      } else {
        outcome = collect && received ? Outcome::Done : Outcome::TimedOut;
      }
      break;
    }
    // How its wait ended, for what its id is owed: a collection that ended
    // other than by silence may have devices still answering.
    using Ending = BinaryAnswerDriver::Ending;
    BinaryAnswerDriver::Ended end;
    switch (outcome) {
      case Outcome::Done: end.how = collect ? Ending::kSilence : Ending::kWhole; break;
      case Outcome::TooMany:
      case Outcome::Overdue: end.how = Ending::kCutShort; break;
      case Outcome::Preempted:
      case Outcome::Closed:
      case Outcome::TimedOut: end.how = Ending::kStopped; break;
    }
    end.replyFirst = !request->responses.empty();
    if (command.CommandNumber() == kRenumber) {
      end.renumbered = std::all_of(request->responses.begin(), request->responses.end(),
                                   [](const BinaryMessage& r) { return r.CommandNumber() == kRenumber; });
      if (request->sources.alt >= 0) end.newNumber = request->sources.alt;
      if (end.replyFirst) end.answeredFrom = request->responses.front().Device;
    }
    end.to = command.Device;
    end.sentAt = sentAt;
    end.writtenAt = writtenAt;
    end.now = Clock::now();
    end.limit = limit;
    end.window = RequestManager::kLateReplyWindow;
    s.End(request, end);
    responses = std::move(request->responses);
  }

  const int32_t number = command.CommandNumber();
  switch (outcome) {
    case Outcome::Done:
      return {std::move(responses), nullptr};
    case Outcome::Preempted:
      LogLineWith([&] { return utils::Sprintf("Command %d pre-empted.", number); });
      return {{}, errors::ErrCommandPreEmpted(number)};
    case Outcome::Closed:
      return {{}, closedErr};
    case Outcome::TooMany:
      return {{}, errors::ErrInvalidData(utils::Sprintf(
                      "The answer to command %d has more than %zu replies; the request was abandoned.", number,
                      kMostRepliesPerRequest))};
    case Outcome::Overdue:
      return {{}, errors::ErrTimeout(utils::Sprintf(
                      "The answer to command %d did not end within %d times the request's time limit; the request "
                      "was abandoned.",
                      number, RequestManager::kOverallTimeouts))};
    case Outcome::TimedOut:
      break;
  }
  LogLineWith([&] { return utils::Sprintf("Request timeout (command: %d).", number); });
  return {{}, errors::ErrRequestTimeout()};
}

errors::Err BinaryRequestManager::RequestNoResponse(const BinaryMessage& command) {
  if (auto err = CheckDevice(command.Device)) return err;
  BinaryMessage framed = command;
  framed.ID = 0;
  return protocol_->SendUntil(framed, Clock::now() + kDefaultTimeout);
}

void BinaryRequestManager::ResetIDs() {
  std::lock_guard guard(state_->lock);
  state_->answers.ResetIds();
}

bool BinaryRequestManager::WaitToStop() { return StopWaiting(*loop_, state_->calls); }

bool BinaryRequestManager::IsRunning() const { return loop_->IsRunning(); }

}  // namespace communication
