#include "communication/request_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory_resource>
#include <mutex>

#include "communication/log.h"
#include "communication/answer_driver.h"
#include "communication/owner_calls.h"
#include "errors/errors_detail.h"
#include "utils/format.h"
#include "utils/wakeup.h"

namespace communication {
// Named rather than anonymous: RequestManager::State holds these types.
namespace request_manager_detail {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::hours kLongestTimeout{24 * 365};

// Callers read the transport for themselves while requests come; the read
// loop takes the reading back once no request has gone to wait for this
// long, so an alert that comes while nobody waits reaches its callback
// within it.
constexpr std::chrono::milliseconds kLinger{1};
// While the reading stays with callers (one reading for long, or each
// handing it to the next), the loop checks ever less often, up to this; a
// caller that gives up the reading with nobody to take it over wakes it.
// Once the reading was left free between checks, the loop lingers anew.
constexpr std::chrono::milliseconds kLongestLoopWait{128};

// Who reads the transport now: nobody, the read loop, or a waiting caller.
enum class Reader { kNone, kLoop, kCaller };

// What each id is owed by the devices (see OwedReplies), and the id given
// last.
using AsciiAnswerDriver = AnswerDriver<AsciiAnswers>;
static_assert(RequestManager::kIdCount == AsciiAnswers::kLastId + 1 && AsciiAnswers::kFirstId == 0);

// What decides its answer (AnswerFacts) is guarded by the manager's lock.
struct PendingRequest : AnswerFacts {
  int32_t id = 0;
  // Guarded by the manager's lock.
  bool waiting = false;  // its caller waits for the answer
  uint64_t order = 0;    // when its caller began to wait
  // Its caller is in its send, perhaps asleep on `wakeup` behind another
  // writer; the request's wakes up to now: `since`.
  bool sending = false;
  uint64_t sendOrder = 0;  // when its send began
  uint32_t since = 0;
  std::vector<Response> responses;
  size_t bytes = 0;
  std::atomic<uint64_t> arrivals{0};
  std::atomic<bool> terminate{false};
  // Set (with terminate) when the connection broke under the request.
  errors::Err failure;
  // Its caller sleeps on it, in its send (see IO::WriteLinesThenWait) as
  // after it; woken when the request is answered, ended or offered the
  // reading.
  utils::Wakeup wakeup;

  // Made ready for another request, under the manager's lock. Whoever
  // still holds the old request only wakes it (see State::spare); the
  // wakeup is kept, and such a late wake is one its new caller takes for
  // a spurious one.
  void Reuse() {
    id = 0;
    static_cast<AnswerFacts&>(*this) = AnswerFacts{};
    waiting = false;
    order = 0;
    sending = false;
    sendOrder = 0;
    since = 0;
    responses.clear();
    bytes = 0;
    arrivals.store(0, std::memory_order_relaxed);
    terminate.store(false, std::memory_order_relaxed);
    failure = nullptr;
  }
};

// Ended requests kept for the next ones, so that a request costs no
// allocation of its own.
constexpr size_t kMostSpareRequests = 16;

}  // namespace request_manager_detail

using namespace request_manager_detail;

struct RequestManager::State : std::enable_shared_from_this<RequestManager::State> {
  explicit State(std::chrono::nanoseconds shutdownLimit) : calls(shutdownLimit) {
    spare.reserve(kMostSpareRequests);
  }

  std::shared_ptr<ProtocolCommunication> protocol;
  RequestManagerEvents events;
  OwnerCalls calls;

  std::mutex lock;
  std::array<std::shared_ptr<PendingRequest>, kIdCount> requests;
  int pending = 0;  // requests in the table
  AsciiAnswerDriver answers;
  // Callers waiting for an id to take, woken when one may have become
  // free (a request ended, a late reply came) or none ever will (the read
  // loop ended).
  std::condition_variable idFreed;
  int idWaiters = 0;
  void IdMayBeFree() {
    if (idWaiters > 0) idFreed.notify_all();
  }
  // Under the lock, after a read: an unfinished message that held an id
  // may have ended with it.
  uint64_t unfinishedEnded = 0;
  void UnfinishedMayHaveEnded() {
    const uint64_t ended = protocol->UnfinishedEnded();
    if (ended == unfinishedEnded) return;
    unfinishedEnded = ended;
    IdMayBeFree();
  }
  // Under the lock: removes the request from the table.
  void Remove(int32_t id) {
    if (!requests[id]) return;
    requests[id].reset();
    pending--;
    IdMayBeFree();
  }
  std::chrono::nanoseconds defaultTimeout = kBuiltInTimeout;

  FailedSendReports sendFailures;

  // Ended requests for new ones to take (guarded by the lock). Only a
  // request's caller touches its fields outside the lock; anyone else that
  // still holds it after it ended (a reader that claimed a message for it,
  // a caller passing the reading on) only wakes it.
  std::vector<std::shared_ptr<PendingRequest>> spare;
  // A request for a caller, under the lock: a spare one or a new one.
  std::shared_ptr<PendingRequest> NewRequest() {
    if (spare.empty()) return std::make_shared<PendingRequest>();
    std::shared_ptr<PendingRequest> request = std::move(spare.back());
    spare.pop_back();
    request->Reuse();
    return request;
  }

  void CommunicationError(const errors::Err& err, const std::shared_ptr<IO>& transport) {
    ReportCommunicationError(calls, events.Error, err, transport);
  }
  template <class Arg>
  void Notify(const std::function<void(const Arg&)>& callback, const Arg& arg) {
    if (callback) calls.Call([&] { callback(arg); });
  }

  // Frames the commands and writes all their packets at once, giving up at
  // the deadline. A write time-out comes back as RequestTimeout. With the
  // request whose answer its caller waits for next, a write that goes out
  // in another caller's batch does not wake the caller for that alone: it
  // returns at the request's next wake (its answer, its end, the reading
  // offered) or at the deadline.
  // port is the protocol's transport, null when it has none. Every
  // command's text has passed CheckCommandText. *writing, when given, is
  // set once the write begins: what failed before it sent nothing.
  errors::Err Send(const std::shared_ptr<IO>& port, std::initializer_list<const Command*> commands,
                   Deadline deadline, PendingRequest* answer = nullptr, bool* writing = nullptr);
  // After a failed send to port: a transport failure goes to Error on a
  // worker; a write time-out that closed the connection fails every pending
  // request with the reason.
  void AfterFailedSend(const errors::Err& err, const std::shared_ptr<IO>& port);

  // Ends every pending request with the failure.
  void FailPending(const errors::Err& failure);
  // The same under the lock: the requests to wake go to *failed.
  void FailPendingLocked(const errors::Err& failure,
                         std::vector<std::shared_ptr<PendingRequest>>* failed);

  // Under the lock: gives the message to the request it answers (the one
  // pending on its id, when the message comes from a device it takes
  // messages from; for an info in a collection from every device, one whose
  // device has replied to it) and returns the request to wake, or null when the
  // message is for the owner's callbacks (alerts, late or stray messages),
  // left in message. A late reply counts towards what its id is owed.
  std::shared_ptr<PendingRequest> Claim(Response& message);
  // Under the lock, after a read that failed with `broken`, an
  // InvalidPacket: the message the protocol dropped as broken (its id,
  // device, beginning and kind) was a part of a request's answer, which
  // then fails. Returns the request to wake, or null when no request waits
  // on the id for that device's messages.
  std::shared_ptr<PendingRequest> LosePart(const errors::Err& broken);
  // The callbacks of a message nobody claimed.
  void Unclaimed(const Response& message);
  void Dispatch(Response message);
  errors::Err Loop();

  // Reading. A waiting caller reads the transport itself when the transport
  // can give up at the caller's deadline and nobody else reads, so the reply
  // that answers it costs no hand-over between threads; it gives what it
  // reads for other requests to them and hands everything else (alerts,
  // unclaimed replies, invalid packets, a failure) to the read loop together
  // with the reading, so callbacks run on the loop only and in the order the
  // messages came. The loop reads whenever no request has waited for a
  // while (kLinger), and steps aside after a read while callers wait.
  // All guarded by the lock.
  Reader reader = Reader::kLoop;
  bool loopWaitsLong = false;  // a caller giving up the reading wakes the loop
  uint64_t readingsLeft = 0;   // times the reading was given up with nobody to take it
  uint64_t waits = 0;      // requests that went to wait for an answer
  uint64_t sends = 0;      // requests whose send began
  int waitingCallers = 0;  // callers waiting now
  int sendingCallers = 0;  // callers in their send now (requests with `sending` set)
  std::condition_variable loopSignal;  // the loop may read, or has work handed over
  std::optional<Response> handedMessage;
  errors::Err handedInvalid;  // an invalid packet read by a caller
  errors::Err handedFailure;  // a read failure: the loop ends with it

  // Whether callers can read the transport (it gives up at a deadline and is
  // open). Called under the lock.
  bool CallersRead();
  // Under the lock: the caller that has waited longest, to take over the
  // reading when it is given up, or when none waits, the one longest in its
  // send (it takes the reading once its write is out); null when there is
  // none.
  std::shared_ptr<PendingRequest> NextReader();
  // Under the lock, when the reading is free and its holder or the caller
  // offered it needs it no more: offers it to the next reader, or wakes the
  // loop waiting long. May let go of the lock.
  void PassReading(std::unique_lock<std::mutex>& guard);
  // Hands a caller's reading to the loop with what it must deliver.
  void HandToLoop() {
    reader = Reader::kLoop;
    loopSignal.notify_one();
  }

  // Set under the lock when the read loop ended with a failure, cleared
  // when it starts again: no answer can come until then, so a request
  // fails at once (as its send does on a closed transport) instead of
  // waiting out its time limit.
  errors::Err readerEnded;

  // One call of Request, in its steps.
  struct Call {
    Call(State& s, const Command& command) : s(s), command(command) {}

    // Takes a pending request and a message id for it (OutOfRequestIds
    // when none is free), and the options.
    errors::Err ChooseId(const std::optional<RequestOptions>& options);
    // Sends the command. A failed send, or a read loop that has ended,
    // ends the request: the failure is the call's result.
    errors::Err Send();
    // Waits for the answer, reading the transport itself when it may, and
    // ends with Collect.
    void WaitOrRead();
    // Under the lock, at the end of the wait: takes the messages, ends the
    // request in the table and holds its id when its answer may still come.
    void Collect();
    // The call's result from what the wait collected.
    std::pair<std::vector<Response>, errors::Err> Result();

    State& s;
    const Command& command;
    // The time limit runs from here: the send counts against it.
    const Clock::time_point started = Clock::now();
    std::shared_ptr<PendingRequest> request;
    bool collect = false;
    std::chrono::nanoseconds limit{};
    errors::Err noReader;  // the failure that ended the read loop, if it has
    Clock::time_point deadline{};
    Clock::time_point overall{};
    Clock::time_point sentAt{};     // when its send began
    Clock::time_point writtenAt{};  // when its write ended
    std::shared_ptr<IO> port;
    int32_t id = 0;
    bool timedOut = false;
    bool overdue = false;   // still collecting at the overall deadline
    bool complete = false;  // the answer is known to be whole
    errors::Err failure;
    std::vector<Response> responses;

   private:
    // A caller in its send may have been offered the reading: one that
    // ends here passes it on.
    void EndSend(std::unique_lock<std::mutex>& guard);
  };
};

void ReportCommunicationError(OwnerCalls& calls, const TransportErrorFunc& onError,
                              const errors::Err& err, const std::shared_ptr<IO>& transport) {
  if (onError) calls.Call([&] { onError(err, transport); });
  if (err->Type() != dto::Errors::ConnectionClosed) {
    LogLineWith([&] { return "Connection error: " + err->String(); });
  }
}

void FailedSendReports::Add(OwnerCalls& calls, std::shared_ptr<const void> keep,
                            const TransportErrorFunc& onError, const errors::Err& err,
                            std::shared_ptr<IO> transport) {
  {
    std::lock_guard guard(lock_);
    const dto::Errors kind = err->Type();
    for (const Failure& queued : queue_) {
      if (queued.transport == transport && queued.err->Type() == kind) return;
    }
    const bool sameAsReported =
        !reported_.owner_before(transport) && !transport.owner_before(reported_);
    if (sameAsReported &&
        std::find(reportedKinds_.begin(), reportedKinds_.end(), kind) != reportedKinds_.end()) {
      return;
    }
    queue_.push_back({err, std::move(transport)});
    if (draining_) return;
    draining_ = true;
  }
  // Once the owner has let go no worker starts (nor would report anything):
  // the queue is dropped.
  const bool started = calls.CallOnWorker(
      [this, &calls, &onError, keep = std::move(keep)] { Drain(calls, onError); });
  if (!started) {
    std::lock_guard guard(lock_);
    queue_.clear();
    draining_ = false;
  }
}

void FailedSendReports::Drain(OwnerCalls& calls, const TransportErrorFunc& onError) {
  for (;;) {
    Failure next;
    {
      std::lock_guard guard(lock_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      // Counts as reported from here on: the same failure coming meanwhile
      // is dropped.
      if (reported_.owner_before(next.transport) || next.transport.owner_before(reported_)) {
        reported_ = next.transport;
        reportedKinds_.clear();
      }
      reportedKinds_.push_back(next.err->Type());
    }
    ReportCommunicationError(calls, onError, next.err, next.transport);
  }
}

bool StopWaiting(utils::ReadLoop& loop, OwnerCalls& calls) {
  if (!loop.WaitToStop()) {
    logging::Printf("Read loop still running at the shutdown limit; left to finish on its own.");
    return false;
  }
  if (!calls.WaitForWorkers()) {
    logging::Printf("Error workers still running at the shutdown limit; left to finish on their own.");
    return false;
  }
  return true;
}

void LetGo(OwnerCalls& calls) {
  if (const size_t left = calls.Release()) {
    logging::Printf("Owner callbacks still running at the shutdown limit: %zu; left to finish on their own.",
                    left);
  }
  if (!calls.WaitForWorkers()) {
    logging::Printf("Error workers still running at the shutdown limit; left to finish on their own.");
  }
}

namespace {

bool IsTransportFailure(const errors::Err& err) {
  return !errors::IsAnyOf(err, {dto::Errors::CommandTooLong, dto::Errors::InvalidArgument,
                                dto::Errors::RequestTimeout});
}

}  // namespace

errors::Err RequestManager::State::Send(const std::shared_ptr<IO>& port,
                                        std::initializer_list<const Command*> commands,
                                        Deadline deadline, PendingRequest* answer, bool* writing) {
  // The packets of all the commands, each with its line feed, in a room on
  // the stack unless they are long.
  alignas(std::max_align_t) std::byte room[256];
  std::pmr::monotonic_buffer_resource arena(room, sizeof room);
  std::pmr::string joined(&arena);
  // Taken from the room at once, rather than grown into it.
  joined.reserve(sizeof room / 2);
  // Every command text sent here has passed CheckCommandText.
  for (const Command* command : commands) {
    if (errors::Err err = protocol->FrameLines(*command, &joined, true)) return err;
  }
  if (LogEnabled()) {
    for (const std::string& line : IO::SplitJoinedLines(joined)) LogLine("TX Line: " + line);
  }
  if (!port) return errors::ErrConnectionClosed();
  if (writing) *writing = true;
  if (answer) {
    return ConvertCommErr(port->WriteJoinedThenWait(joined, deadline, {&answer->wakeup, answer->since}));
  }
  return ConvertCommErr(port->WriteJoinedUntil(joined, deadline));
}

void RequestManager::State::AfterFailedSend(const errors::Err& err,
                                            const std::shared_ptr<IO>& port) {
  if (IsTransportFailure(err)) sendFailures.Add(calls, shared_from_this(), events.Error, err, port);
  if (!errors::IsAnyOf(err, {dto::Errors::RequestTimeout, dto::Errors::ConnectionFailed})) return;
  // A write cut off part way closes the transport, whose operations all
  // fail with the reason from then on (the writer's own failure is that
  // reason); no pending request can be answered. (Unless the transport has
  // been replaced since: the requests pending now are the new one's.)
  if (!port || !port->IsClosed() || port != protocol->Port()) return;
  CommErr reason = port->WriteUntil({}, Clock::now());
  if (!reason || reason->Kind() == CommErrKind::Timeout) return;
  FailPending(ConvertCommErr(reason));
}

void RequestManager::State::FailPendingLocked(
    const errors::Err& failure, std::vector<std::shared_ptr<PendingRequest>>* failed) {
  for (const auto& request : requests) {
    if (!request) continue;
    request->failure = failure;
    request->terminate.store(true, std::memory_order_release);
    failed->push_back(request);
  }
}

void RequestManager::State::FailPending(const errors::Err& failure) {
  std::vector<std::shared_ptr<PendingRequest>> failed;
  {
    std::lock_guard guard(lock);
    FailPendingLocked(failure, &failed);
  }
  for (const auto& request : failed) request->wakeup.Wake();
}

bool RequestManager::State::CallersRead() {
  const std::shared_ptr<IO> port = protocol->Port();
  return port && port->ReadsUntil() && !port->IsClosed();
}

std::shared_ptr<PendingRequest> RequestManager::State::NextReader() {
  // A caller alone, giving up the reading as its request ends, finds nobody.
  if (waitingCallers == 0 && sendingCallers == 0) return nullptr;
  const std::shared_ptr<PendingRequest>* next = nullptr;
  const std::shared_ptr<PendingRequest>* sender = nullptr;
  for (const auto& request : requests) {
    if (!request || request->terminate.load(std::memory_order_relaxed)) continue;
    if (request->waiting && (!next || request->order < (*next)->order)) next = &request;
    if (request->sending && (!sender || request->sendOrder < (*sender)->sendOrder)) {
      sender = &request;
    }
  }
  if (next) return *next;
  if (sender) return *sender;
  return nullptr;
}

void RequestManager::State::PassReading(std::unique_lock<std::mutex>& guard) {
  if (std::shared_ptr<PendingRequest> next = NextReader()) {
    guard.unlock();
    next->wakeup.Wake();
    return;
  }
  readingsLeft++;
  if (loopWaitsLong) loopSignal.notify_one();
}

namespace {

// What CheckCommandText refuses in a character, by its byte.
constexpr uint8_t kReservedCharacter = 1;
constexpr uint8_t kControlCharacter = 2;
constexpr std::array<uint8_t, 256> kCommandCharacterKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (const char c : {'/', ':', '@', '!', '#'}) kinds[static_cast<unsigned char>(c)] = kReservedCharacter;
  for (size_t byte = 0; byte < 0x20; byte++) kinds[byte] = kControlCharacter;
  kinds[0x7F] = kControlCharacter;
  return kinds;
}();

}  // namespace

errors::Err CheckCommandText(std::string_view text) {
  // One look at each character for both kinds; the reserved ones are told
  // first.
  uint8_t kinds = 0;
  for (const char c : text) kinds |= kCommandCharacterKinds[static_cast<unsigned char>(c)];
  const bool reserved = (kinds & kReservedCharacter) != 0;
  const bool control = (kinds & kControlCharacter) != 0;
  if (reserved) {
    return errors::ErrInvalidArgument(
        "Command argument contains ASCII protocol reserved characters /:@!#. Please note that "
        "the library constructs the ASCII command for you.");
  }
  return control ? CheckNoControlCharacters(text) : nullptr;
}

namespace {

// The failure of a request whose answer would go past a bound with message.
errors::Err AnswerBound(const PendingRequest& request, const Response& message) {
  const char* what = nullptr;
  size_t bound = 0;
  if (message.Type == ResponseType::Reply && request.replies >= RequestManager::kMostRepliesPerRequest) {
    what = "replies";
    bound = RequestManager::kMostRepliesPerRequest;
  } else if (request.responses.size() >= RequestManager::kMostMessagesPerRequest) {
    what = "messages";
    bound = RequestManager::kMostMessagesPerRequest;
  } else if (message.Data.size() > RequestManager::kMostBytesPerRequest - request.bytes) {
    what = "bytes of data";
    bound = RequestManager::kMostBytesPerRequest;
  }
  if (!what) return nullptr;
  return errors::ErrInvalidData(utils::Sprintf(
      "The answer to request %d has more than %zu %s; the request was abandoned.", request.id,
      bound, what));
}

// The failure of a request part of whose answer was lost on the way: the
// message that was dropped (its rendering) and why it was.
errors::Err LostPart(const std::string& packet, const std::string& why) {
  return errors::ErrInvalidPacket(packet, "Part of the device's answer was lost: " + why);
}

errors::Err LostPart(const errors::Err& broken) {
  const auto data = std::dynamic_pointer_cast<const dto::ExceptionsInvalidPacketExceptionData>(broken->CustomData());
  if (!data) return LostPart(std::string(), broken->Message());
  return LostPart(data->packet, data->reason);
}

constexpr const char* kUnfinishedAtTheEnd = "The message was still unfinished when the answer ended.";

}  // namespace

std::shared_ptr<PendingRequest> RequestManager::State::Claim(Response& message) {
  const Clock::time_point now = Clock::now();
  UnfinishedMayHaveEnded();
  if (message.Type == ResponseType::Alert || message.ID < 0 || message.ID >= kIdCount) {
    answers.NoId(message.Device, now);
    return nullptr;
  }
  std::shared_ptr<PendingRequest> request = requests[message.ID];
  const bool reply = message.Type == ResponseType::Reply;
  const OfferResult offered =
      answers.Message(request.get(), request && request->terminate.load(std::memory_order_relaxed),
                      static_cast<size_t>(message.ID), message.Device, reply, now);
  switch (offered.kind) {
    case Offered::kNotIts:
      if (offered.freed) IdMayBeFree();
      return nullptr;
    case Offered::kAfterItsEnd:
      return nullptr;
    case Offered::kLastReply:
      // A message of the answer still unfinished now lost its end on the
      // way. (Looked for here, by the reader, before a later line of the
      // device can replace it.)
      if (std::optional<Response> part = protocol->TakeUnfinished(request->id, request->sources)) {
        request->responses.clear();
        request->Dropped();
        request->failure = LostPart(part->Render(), kUnfinishedAtTheEnd);
      }
      request->terminate.store(true, std::memory_order_release);
      return request;
    case Offered::kUnsure:
      // (Its device's answer and another device's cannot be told apart.)
      request->responses.clear();
      request->Dropped();
      request->failure = errors::ErrInvalidResponseWith(
          utils::Sprintf("An info from device %d on id %d may be the rest of an earlier answer of another device "
                         "that had its number before a renumbering; the answer cannot be told apart.",
                         message.Device, message.ID),
          message.Render());
      request->terminate.store(true, std::memory_order_release);
      return request;
    case Offered::kTaken:
      break;
  }
  if (errors::Err tooMuch = AnswerBound(*request, message)) {
    request->responses.clear();
    request->Dropped();
    request->failure = tooMuch;
    request->terminate.store(true, std::memory_order_release);
  } else {
    request->Took(reply);
    request->bytes += message.Data.size();
    request->responses.push_back(std::move(message));
    request->arrivals.fetch_add(1, std::memory_order_release);
    // A request that does not collect ends at its first message: what
    // comes on the id before its caller wakes (another device's reply, or
    // an info finishing an earlier answer) is no part of its answer.
    if (!request->collects) request->terminate.store(true, std::memory_order_release);
  }
  return request;
}

std::shared_ptr<PendingRequest> RequestManager::State::LosePart(const errors::Err& broken) {
  const int32_t id = protocol->DroppedId();
  if (id < 0 || id >= kIdCount) return nullptr;
  const int32_t device = protocol->DroppedDevice();
  const Clock::time_point began = protocol->DroppedBegan();
  const bool info = protocol->DroppedInfo();
  const std::shared_ptr<PendingRequest>& request = requests[id];
  if (!answers.Broken(request.get(), request && request->terminate.load(std::memory_order_relaxed),
                      static_cast<size_t>(id), device, info,
                      began, Clock::now())) {
    return nullptr;
  }
  request->responses.clear();
  request->Dropped();
  request->failure = LostPart(broken);
  request->terminate.store(true, std::memory_order_release);
  return request;
}

void RequestManager::State::Unclaimed(const Response& message) {
  if (message.Type == ResponseType::Alert) {
    Notify(events.Alert, message);
    return;
  }
  LogLineWith([&] { return "Unknown response: " + message.RenderValues(); });
  Notify(events.UnknownResponse, message);
}

void RequestManager::State::Dispatch(Response message) {
  std::shared_ptr<PendingRequest> request;
  {
    std::lock_guard guard(lock);
    request = Claim(message);
  }
  if (request) {
    // The request object, and so its wakeup, stays alive through our
    // reference even if the waiter returns right away.
    request->wakeup.Wake();
    return;
  }
  Unclaimed(message);
}

errors::Err RequestManager::State::Loop() {
  LogLine("Read loop started");
  // The transport of this run: it is replaced only while no run goes on.
  const std::shared_ptr<IO> port = protocol->Port();
  std::unique_lock guard(lock);
  for (;;) {
    // Wait for the reading: handed over by a caller, or free while no
    // request has gone to wait for kLinger (callers read for themselves
    // meanwhile). A free reading is taken at once when callers cannot read.
    uint64_t waitsBefore = waits;
    uint64_t leftBefore = readingsLeft;
    std::chrono::milliseconds wait = kLinger;
    Clock::time_point until = Clock::now() + wait;
    while (reader != Reader::kLoop) {
      if (reader == Reader::kNone && !CallersRead()) break;
      const bool waitsLong = wait > kLinger;
      loopWaitsLong = waitsLong;
      loopSignal.wait_until(guard, until, [&] {
        return reader == Reader::kLoop || (waitsLong && reader == Reader::kNone);
      });
      loopWaitsLong = false;
      if (reader == Reader::kLoop) break;
      if (reader == Reader::kNone && !waitsLong && waits == waitsBefore) break;
      // Callers still reading, and the reading never left free since the
      // last look: look again later. Otherwise linger anew from now.
      wait = reader == Reader::kCaller && readingsLeft == leftBefore
                 ? std::min(wait * 2, kLongestLoopWait)
                 : kLinger;
      waitsBefore = waits;
      leftBefore = readingsLeft;
      until = Clock::now() + wait;
    }
    reader = Reader::kLoop;
    const uint64_t waitsAtStart = waits;

    if (handedFailure) {
      const errors::Err err = std::move(handedFailure);
      handedFailure = nullptr;
      guard.unlock();
      CommunicationError(err, port);
      LogLine("Read loop exited");
      return err;
    }
    if (handedMessage) {
      const Response message = std::move(*handedMessage);
      handedMessage.reset();
      guard.unlock();
      Unclaimed(message);
    } else if (handedInvalid) {
      const errors::Err err = std::move(handedInvalid);
      handedInvalid = nullptr;
      guard.unlock();
      Notify(events.InvalidPacket, err);
    } else {
      guard.unlock();
      auto read = protocol->ReadLine();
      std::optional<Response>& message = read.first;
      const errors::Err err = read.second;
      if (err && err->Type() == dto::Errors::InvalidPacket) {
        LogLineWith([&] { return "Invalid packet: " + err->String(); });
        std::shared_ptr<PendingRequest> lost;
        {
          std::lock_guard relock(lock);
          UnfinishedMayHaveEnded();
          lost = LosePart(err);
        }
        if (lost) lost->wakeup.Wake();
        Notify(events.InvalidPacket, err);
      } else if (err) {
        std::vector<std::shared_ptr<PendingRequest>> failed;
        {
          std::lock_guard relock(lock);
          readerEnded = err;
          // Nothing can answer the requests still waiting: they end now,
          // with the connection's failure, as do those waiting for an id.
          FailPendingLocked(err, &failed);
          IdMayBeFree();
        }
        for (const auto& request : failed) request->wakeup.Wake();
        CommunicationError(err, port);
        LogLine("Read loop exited");
        return err;
      } else if (message) {
        Dispatch(std::move(*message));
      } else {
        // A line that only continued a message.
        std::lock_guard relock(lock);
        UnfinishedMayHaveEnded();
      }
    }
    guard.lock();
    // Callers are waiting, or came since this read began: they read for
    // themselves from now on.
    if ((waitingCallers > 0 || waits != waitsAtStart) && CallersRead()) {
      reader = Reader::kNone;
      if (std::shared_ptr<PendingRequest> next = NextReader()) {
        guard.unlock();
        next->wakeup.Wake();
        guard.lock();
      }
    }
  }
}

RequestManager::RequestManager(std::shared_ptr<ProtocolCommunication> protocol,
                               RequestManagerEvents events, std::chrono::nanoseconds shutdownLimit)
    : protocol_(protocol), state_(std::make_shared<State>(shutdownLimit)) {
  state_->protocol = std::move(protocol);
  state_->events = std::move(events);
  utils::ReadLoop::EndFunc ended;
  if (state_->events.Ended) {
    ended = [state = state_](const errors::Err& err) { state->Notify(state->events.Ended, err); };
  }
  loop_ = utils::StartStateLoop(state_, std::move(ended), shutdownLimit, &startErr_);
}

RequestManager::~RequestManager() { LetGo(state_->calls); }

std::pair<std::vector<Response>, errors::Err> RequestManager::Request(
    const Command& command, const std::optional<RequestOptions>& options) {
  if (command.Device < 0 || command.Axis < 0) {
    return {{}, errors::ErrInvalidArgument("Command must be designated to Device and Axis.")};
  }
  if (auto err = CheckCommandText(command.Command)) return {{}, err};

  State::Call call(*state_, command);
  if (errors::Err err = call.ChooseId(options)) return {{}, err};
  if (errors::Err err = call.Send()) return {{}, err};
  call.WaitOrRead();
  return call.Result();
}

errors::Err RequestManager::State::Call::ChooseId(const std::optional<RequestOptions>& options) {
  std::unique_lock guard(s.lock);
  RequestOptions chosen = options.value_or(RequestOptions{false, s.defaultTimeout});
  collect = chosen.CollectMultiple;
  limit = chosen.Timeout > std::chrono::nanoseconds::zero() ? chosen.Timeout : s.defaultTimeout;
  // Keeps deadline arithmetic far from overflow.
  limit = std::min<std::chrono::nanoseconds>(limit, kLongestTimeout);
  const MessageSources sources = SourcesOf(command);

  // The next id in turn that is neither pending nor owed a message this
  // request would take for its own; for a request to every device, one
  // with nothing owed on it at all while there is one. With none, the
  // request waits for one (a request ending, a late reply, a window's end)
  // within its time limit.
  int32_t chosenId = -1;
  request = s.NewRequest();
  const bool renumbersAll = sources.Every() && RenumberTarget(command.Command).has_value();
  for (;;) {
    const Clock::time_point now = Clock::now();
    // (A message still unfinished on the id is the rest of an earlier
    // answer, for a window at most: its end may never come.)
    chosenId = s.answers.Take(
        *request, sources, collect, renumbersAll, limit, now, [&](size_t id) { return s.requests[id] != nullptr; },
        [&](size_t id) { return s.protocol->HoldsUnfinished(static_cast<int32_t>(id), now - kLateReplyWindow); });
    if (chosenId >= 0) break;
    // Once the read loop has ended no reply frees an id; the request would
    // fail at its send with that failure.
    if (s.readerEnded) return s.readerEnded;
    const Clock::time_point idDeadline = started + limit;
    if (now >= idDeadline) {
      return s.pending >= kIdCount ? errors::ErrOutOfRequestIDs() : errors::ErrOutOfRequestIDsHeld();
    }
    // Woken as well when what holds an id ends: a window, a single or a
    // hold by time, an unfinished message at its age limit (or earlier,
    // by the reader, when it ends).
    Clock::time_point wake = std::min(idDeadline, s.answers.NextWindowEnd(now));
    if (const auto began = s.protocol->EarliestUnfinished(now - kLateReplyWindow)) {
      wake = std::min(wake, *began + kLateReplyWindow + std::chrono::nanoseconds(1));
    }
    s.idWaiters++;
    s.idFreed.wait_until(guard, wake);
    s.idWaiters--;
  }
  noReader = s.readerEnded;
  request->id = chosenId;
  request->sending = true;
  s.sendingCallers++;
  request->sendOrder = ++s.sends;
  request->since = request->wakeup.Wakes();
  s.requests[chosenId] = request;
  s.pending++;
  return nullptr;
}

errors::Err RequestManager::State::Call::Send() {
  // The command and, when the answer ends at the reply to a bare header,
  // that header go out in one write.
  Command framed = command;
  framed.ID = request->id;
  const Command bare{command.Device, command.Axis, request->id, std::string()};
  deadline = started + limit;
  // limit is at most a year, so the multiple cannot overflow.
  overall = started + limit * kOverallTimeouts;
  port = s.protocol->Port();
  if (noReader && port && !port->IsClosed()) {
    // Nothing has read the connection since its read loop ended, though a
    // new transport is in place (the owner restarts the loop next): no
    // answer could come, so nothing is sent, or the device would act on a
    // command whose caller is told it failed. (On the closed transport the
    // send fails as any send does.)
    std::unique_lock guard(s.lock);
    EndSend(guard);
    return noReader;
  }
  // A message left unfinished on this id by an earlier request to the same
  // devices (its end lost) is no part of this answer.
  s.protocol->TakeUnfinished(request->id, request->sources);
  {
    // (Under the lock, as its answer is read under it.)
    std::lock_guard guard(s.lock);
    sentAt = Clock::now();
    s.answers.Writing(static_cast<size_t>(request->id), *request, sentAt);
  }
  bool writing = false;
  const bool closedBefore = !port || port->IsClosed();
  errors::Err sendErr;
  try {
    sendErr = request->canTerminate ? s.Send(port, {&framed, &bare}, deadline, request.get(), &writing)
                                    : s.Send(port, {&framed}, deadline, request.get(), &writing);
  } catch (...) {
    // A send that failed inside the library ends its request all the same,
    // or its id and its place in the reading would be lost. Before its
    // write nothing went out and the id is free; a write that failed may
    // have gone out in part, so its answer may still come.
    std::unique_lock guard(s.lock);
    if (writing) {
      s.answers.WriteFailed(static_cast<size_t>(request->id), *request, sentAt, Clock::now(), limit,
                            kLateReplyWindow);
    }
    EndSend(guard);
    throw;
  }
  if (sendErr) {
    {
      std::unique_lock guard(s.lock);
      // A write that began may have gone out in part or whole, whatever
      // ended it (a close cutting it short among others), so its answer may
      // still come; one refused, or sent to a transport closed before it
      // began, went nowhere. (Held back before the reading is passed on,
      // which lets go of the lock.)
      if (writing && !closedBefore &&
          !errors::IsAnyOf(sendErr, {dto::Errors::CommandTooLong, dto::Errors::InvalidArgument})) {
        s.answers.WriteFailed(static_cast<size_t>(request->id), *request, sentAt, Clock::now(), limit,
                              kLateReplyWindow);
      }
      EndSend(guard);
    }
    if (sendErr->Type() == dto::Errors::RequestTimeout) {
      LogLineWith([&] { return utils::Sprintf("Request timeout (id: %d).", request->id); });
    }
    s.AfterFailedSend(sendErr, port);
    return sendErr;
  }
  writtenAt = Clock::now();
  return nullptr;
}

void RequestManager::State::Call::EndSend(std::unique_lock<std::mutex>& guard) {
  request->sending = false;
  s.sendingCallers--;
  // (Owed by now if its write began.)
  s.answers.Unsent(static_cast<size_t>(request->id));
  s.Remove(request->id);
  if (s.reader == Reader::kNone) s.PassReading(guard);
}

void RequestManager::State::Call::WaitOrRead() {
  id = request->id;
  const bool canRead = port && port->ReadsUntil();
  {
    std::unique_lock guard(s.lock);
    // This caller may read the transport itself (see State). What it reads
    // for other requests wakes their callers, without the lock, once it
    // has read the lines that came with it (none of them waits for more
    // data), or when it stops reading; whatever ends the wait, even an
    // exception, wakes them.
    bool reading = false;
    struct ToWake {
      std::array<std::shared_ptr<PendingRequest>, 8> requests;
      size_t count = 0;
      bool Full() const { return count == requests.size(); }
      void WakeAll() {
        for (size_t i = 0; i < count; i++) {
          requests[i]->wakeup.Wake();
          requests[i].reset();
        }
        count = 0;
      }
      ~ToWake() { WakeAll(); }
    } toWake;
    auto wakeOther = [&] {
      if (toWake.count == 0) return;
      guard.unlock();
      toWake.WakeAll();
      guard.lock();
    };
    auto mayRead = [&] { return canRead && s.reader == Reader::kNone && !s.readerEnded; };
    request->sending = false;
    s.sendingCallers--;
    request->waiting = true;
    request->order = ++s.waits;
    s.waitingCallers++;
    // Whatever ends the wait, even an exception, gives up the reading (or
    // passes on the offer of it): the caller that has waited longest takes
    // it over.
    struct Leave {
      State& s;
      PendingRequest& request;
      std::unique_lock<std::mutex>& guard;
      bool& reading;
      ~Leave() {
        if (!guard.owns_lock()) guard.lock();
        request.waiting = false;
        s.waitingCallers--;
        if (reading) {
          reading = false;
          s.reader = Reader::kNone;
        } else if (s.reader != Reader::kNone) {
          return;
        }
        // The reading is free: given up now, or offered to this caller,
        // which needs it no more. With nobody waiting, the loop takes it
        // back when its linger ends. Nothing needs the lock after this.
        s.PassReading(guard);
      }
    } leave{s, *request, guard, reading};

    uint64_t seen = 0;
    bool received = false;
    for (;;) {
      auto answered = [&] { return request->terminate || request->arrivals != seen; };
      bool woken = answered();
      if (!woken && (reading || mayRead())) {
        s.reader = Reader::kCaller;
        reading = true;
        guard.unlock();
        if (toWake.Full()) toWake.WakeAll();
        bool readTimedOut = false;
        // With callers to wake, first a line that is here already (a
        // deadline long past waits for nothing).
        auto read = s.protocol->ReadLineUntil(toWake.count > 0 ? Clock::time_point{} : deadline,
                                              &readTimedOut);
        if (readTimedOut && toWake.count > 0) {
          toWake.WakeAll();
          read = s.protocol->ReadLineUntil(deadline, &readTimedOut);
        }
        std::optional<Response>& message = read.first;
        const errors::Err& err = read.second;
        guard.lock();
        s.UnfinishedMayHaveEnded();
        if (readTimedOut) {
          woken = answered();
          if (!woken && Clock::now() < deadline) continue;
        } else if (err && err->Type() == dto::Errors::InvalidPacket) {
          LogLineWith([&] { return "Invalid packet: " + err->String(); });
          std::shared_ptr<PendingRequest> lost = s.LosePart(err);
          if (lost && lost != request) {
            guard.unlock();
            lost->wakeup.Wake();
            lost.reset();
            guard.lock();
          }
          s.handedInvalid = err;
          reading = false;
          s.HandToLoop();
          continue;
        } else if (err) {
          // The loop ends with the failure; the requests end now.
          std::vector<std::shared_ptr<PendingRequest>> failed;
          s.readerEnded = err;
          s.FailPendingLocked(err, &failed);
          s.IdMayBeFree();
          s.handedFailure = err;
          reading = false;
          s.HandToLoop();
          guard.unlock();
          for (const auto& other : failed) {
            if (other != request) other->wakeup.Wake();
          }
          guard.lock();
          continue;
        } else {
          if (message) {
            std::shared_ptr<PendingRequest> claimed = s.Claim(*message);
            if (!claimed) {
              s.handedMessage = std::move(*message);
              reading = false;
              s.HandToLoop();
            } else if (claimed != request) {
              toWake.requests[toWake.count++] = std::move(claimed);
            }
          }
          continue;
        }
      } else if (!woken) {
        wakeOther();
        for (;;) {
          woken = answered() || mayRead();
          if (woken || Clock::now() >= deadline) break;
          const uint32_t ticket = request->wakeup.Prepare();
          guard.unlock();
          request->wakeup.Sleep(ticket, deadline);
          guard.lock();
        }
        if (woken && !answered()) continue;  // the reading is free: take it
      }
      if (!woken) {
        // Cut short by the overall deadline while messages still came.
        overdue = collect && received && deadline == overall;
        // A collection from one device ends at the reply to its bare
        // header, its second reply: without it the device's answer is not
        // known to be whole (the reply to the command may have been lost,
        // and the one that came was the bare header's). Only an answer from
        // every device ends by silence.
        timedOut = !(collect && received) || request->canTerminate;
        break;
      }
      if (request->terminate) {
        failure = request->failure;
        complete = !failure;
        break;
      }
      seen = request->arrivals;
      received = true;
      if (!collect) {
        complete = true;
        break;
      }
      // Every message restarts the full time limit, up to the overall
      // deadline, which messages arriving without pause cannot pass.
      const auto now = Clock::now();
      if (now >= overall) {
        overdue = true;
        break;
      }
      deadline = std::min(now + limit, overall);
    }
    wakeOther();
    Collect();
  }
}

void RequestManager::State::Call::Collect() {
  if (!failure && !timedOut && !overdue) {
    if (request->failure) {
      // A part of the answer was lost after the wait had ended.
      failure = request->failure;
      complete = false;
    } else if (collect) {
      // A message of the answer still unfinished at its end (of a
      // collection ended by silence) lost its end on the way; an info
      // before its device's reply was no part of the answer.
      if (std::optional<Response> part = s.protocol->TakeUnfinished(id, request->sources, [&](const Response& m) {
            return m.Type == ResponseType::Reply || !request->NotItsInfo(m.Device);
          })) {
        failure = LostPart(part->Render(), kUnfinishedAtTheEnd);
        complete = false;
      }
    }
  }
  responses = std::move(request->responses);
  s.Remove(id);
  AsciiAnswerDriver::Ended end;
  using Ending = AsciiAnswerDriver::Ending;
  end.how = failure    ? Ending::kFailed
            : overdue  ? Ending::kCutShort
            : timedOut ? Ending::kStopped
            : complete ? Ending::kWhole
                       : Ending::kSilence;
  end.replyFirst = !responses.empty() && responses.front().Type == ResponseType::Reply;
  if (const std::optional<int32_t> target = RenumberTarget(command.Command)) {
    end.renumbered = std::all_of(responses.begin(), responses.end(), [](const Response& r) {
      return r.Type != ResponseType::Reply || r.ReplyFlag == "OK";
    });
    if (command.Device != 0) end.newNumber = target;
    if (!responses.empty()) end.answeredFrom = responses.front().Device;
  }
  end.to = command.Device;
  end.sentAt = sentAt;
  end.writtenAt = writtenAt;
  end.now = Clock::now();
  end.limit = limit;
  end.window = kLateReplyWindow;
  s.answers.End(static_cast<size_t>(id), *request, end);
  // Done with: kept for a later request (under the lock, which is held
  // until leave has written its last to it). Nothing below touches it.
  if (s.spare.size() < kMostSpareRequests) s.spare.push_back(std::move(request));
}

std::pair<std::vector<Response>, errors::Err> RequestManager::State::Call::Result() {
  if (failure) return {{}, failure};
  if (overdue) {
    LogLineWith([&] { return utils::Sprintf("Request overdue (id: %d).", id); });
    return {{}, errors::ErrTimeout(utils::Sprintf(
                    "The device's answer did not end within %d times the request's time limit; the request was "
                    "abandoned.",
                    kOverallTimeouts))};
  }
  if (timedOut) {
    LogLineWith([&] { return utils::Sprintf("Request timeout (id: %d).", id); });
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
  const Clock::time_point deadline = Clock::now() + GetDefaultTimeout();
  const std::shared_ptr<IO> port = state_->protocol->Port();
  errors::Err err = state_->Send(port, {&framed}, deadline);
  if (err) state_->AfterFailedSend(err, port);
  return err;
}

void RequestManager::ResetIDs() {
  std::lock_guard guard(state_->lock);
  state_->answers.ResetIds();
}

void RequestManager::SetDefaultTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard guard(state_->lock);
  state_->defaultTimeout = timeout > std::chrono::nanoseconds::zero() ? timeout : kBuiltInTimeout;
}

std::chrono::nanoseconds RequestManager::GetDefaultTimeout() const {
  std::lock_guard guard(state_->lock);
  return state_->defaultTimeout;
}

bool RequestManager::WaitToStop() { return StopWaiting(*loop_, state_->calls); }

bool RequestManager::IsRunning() const { return loop_->IsRunning(); }

errors::Err RequestManager::Restart() {
  if (loop_->IsRunning()) return nullptr;
  {
    std::lock_guard guard(state_->lock);
    state_->readerEnded = nullptr;
  }
  return loop_->Restart();
}

}  // namespace communication
