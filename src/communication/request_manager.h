// The matcher of ASCII requests and replies of one connection. Every command
// to a device goes through Request: it gets a message id (0 to 99), is sent
// through the protocol layer, and the caller waits for the messages that
// carry its id. The connection is read by the manager's read loop or, on a
// transport that can give up a read at a deadline, by a waiting caller for
// as long as requests keep coming; what no request claims (alerts, replies
// with unknown ids, unparsable lines, transport failures) goes to the
// owner's callbacks, always on the read loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "communication/ascii.h"
#include "errors/errors.h"
#include "utils/read_loop.h"

namespace communication {

struct RequestOptions {
  // Keep collecting messages after the first: a request to one device ends
  // at the reply to a bare header sent after the command (and fails with
  // RequestTimeout when the time limit passes before that second reply), a
  // request to device 0 when the time limit passes without a new message.
  bool CollectMultiple = false;
  // Zero or less means the manager's default.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(1);
};

class OwnerCalls;

// The Error callback of a request manager: a transport failure and the
// transport it happened on (the one the read loop read, or the one a failed
// send wrote to). A report can come after the transport has been replaced
// (the owner reopened the connection meanwhile); the transport tells the
// owner which connection it is about.
using TransportErrorFunc =
    std::function<void(const errors::Err& err, const std::shared_ptr<IO>& transport)>;

// Hands a transport failure to an owner's Error callback through calls and
// logs it (a closed connection is no news worth a line). Shared by the
// request managers.
void ReportCommunicationError(OwnerCalls& calls, const TransportErrorFunc& onError,
                              const errors::Err& err, const std::shared_ptr<IO>& transport);

// The failures of sends, reported to the owner's Error callback off the
// sender's thread (the owner's handling may close the connection, which
// waits for the senders). One worker at a time hands them over, and each
// failure of a transport is reported once: a later failure of the same kind
// on the same transport, still queued or reported already, is dropped. A
// flood of requests on a broken connection so costs one report and one
// worker, not a thread each. Shared by the request managers, which own it
// in their shared state.
class FailedSendReports {
 public:
  // Queues the failure for the owner unless it repeats one, and starts the
  // worker that reports the queue on calls unless one runs. keep holds this
  // object, calls and onError for that worker (the manager's shared state).
  void Add(OwnerCalls& calls, std::shared_ptr<const void> keep, const TransportErrorFunc& onError,
           const errors::Err& err, std::shared_ptr<IO> transport);

 private:
  struct Failure {
    errors::Err err;
    std::shared_ptr<IO> transport;
  };
  // Reports the queue until it is empty; the worker's function.
  void Drain(OwnerCalls& calls, const TransportErrorFunc& onError);

  std::mutex lock_;
  std::deque<Failure> queue_;
  bool draining_ = false;  // a worker reports the queue
  // The transport of the latest report (held weakly: its storage stays, so
  // a new transport is never taken for it) and the kinds reported for it.
  std::weak_ptr<IO> reported_;
  std::vector<dto::Errors> reportedKinds_;
};

// The bounded steps of a request manager's shutdown, shared by both kinds,
// each logging what it left running. StopWaiting waits for the read loop
// and then for the workers; false when either was still running at the
// limit. LetGo stops every later callback and waits for those in progress.
bool StopWaiting(utils::ReadLoop& loop, OwnerCalls& calls);
void LetGo(OwnerCalls& calls);

// Each callback is optional. Alert, UnknownResponse and InvalidPacket run on
// the read loop and must return quickly. Error runs on the read loop or,
// after a failed send, on a short-lived worker (see FailedSendReports);
// Ended runs when the read loop ends.
// WaitToStop waits for such workers and the manager's destructor for every
// callback in progress, so a callback must not wait for a lock that its
// owner holds while it calls either.
struct RequestManagerEvents {
  std::function<void(const Response&)> UnknownResponse;
  std::function<void(const Response&)> Alert;
  std::function<void(const errors::Err&)> InvalidPacket;
  TransportErrorFunc Error;
  std::function<void(const errors::Err&)> Ended;
};

class RequestManager {
 public:
  static constexpr int32_t kIdCount = 100;
  static constexpr std::chrono::nanoseconds kBuiltInTimeout = std::chrono::seconds(1);
  // A message is taken only by the request it answers: the one pending on
  // its id, when it comes from the device the request went to (any device
  // for a request to device 0; for "renumber N", also N). An id whose
  // request ended before its whole answer came (time-out, close, a
  // collection ended by its limit, first message not a reply) is owed the
  // rest, and is never given to a request that the owed messages could be
  // taken for: a request to a device that owes on it, or to every device
  // (see OwedReplies). What came late on it goes to the unknown-reply
  // callback. When no id can be taken, a request waits for one within its
  // time limit and then fails with OutOfRequestIds: the text of 100
  // pending requests only when 100 are pending. An id is owed at the
  // latest until this long after its request ended (or the request's time
  // limit, when longer): an answer to all devices has no known number of
  // replies, and a reply may never come.
  static constexpr std::chrono::seconds kLateReplyWindow{10};
  // What one request keeps of its answer is bounded, so a device that goes
  // on talking cannot make the library store without end. A chain holds at
  // most 99 addressed devices, each answering a broadcast once, so 256
  // replies is far above any real answer; the message and byte bounds leave
  // room for the longest info listings a device prints. A request whose
  // answer goes past a bound fails with InvalidData and the rest of its
  // answer goes to the unknown-reply callback.
  static constexpr size_t kMostRepliesPerRequest = 256;
  static constexpr size_t kMostMessagesPerRequest = 1 << 16;
  static constexpr size_t kMostBytesPerRequest = 16 << 20;
  // A request that collects several messages restarts its time limit with
  // every message, but the whole request ends by an overall deadline of
  // this many time limits from its start, so a device that trickles lines
  // cannot hold it for hours: a collection still going then fails with
  // Timeout. Features that resend a command while the device answers AGAIN
  // or poll for a state hold themselves to the same multiple.
  static constexpr int kOverallTimeouts = 60;

  // Starts the read loop at once. The owner closes the transport (which
  // ends the loop) and calls WaitToStop before it drops the manager, since
  // the callbacks may refer to it. Every wait of the shutdown (WaitToStop,
  // the destructor) is bounded by shutdownLimit: a read loop or a callback
  // still running then is logged and left to finish on its own. It holds
  // the manager's shared state; a callback that may be held up that long
  // (a host's handler) must reach its owner through something that
  // outlives the owner or that the owner's departure turns off.
  RequestManager(std::shared_ptr<ProtocolCommunication> protocol, RequestManagerEvents events,
                 std::chrono::nanoseconds shutdownLimit = utils::ReadLoop::kStopLimit);
  // No callback starts after this; waits for those in progress on other
  // threads, for at most the shutdown limit.
  ~RequestManager();

  RequestManager(const RequestManager&) = delete;
  RequestManager& operator=(const RequestManager&) = delete;

  // Sends the command (its ID is replaced) and waits for its messages: the
  // reply first, then infos and further replies with the same id (in a
  // collection, a device's infos after its own reply: one that has not
  // replied yet is still finishing an earlier answer on the id, and its
  // infos go to the unknown-reply callback). The time
  // limit covers the send as well: a write that cannot go out in time fails
  // with RequestTimeout; one that went out in part closes the connection,
  // and fails with ConnectionFailed and the reason, as the other pending
  // requests then do. A message carrying the request's id that the
  // protocol layer dropped as broken (a continuation without its start, an
  // unfinished message replaced or grown too long), or that is still
  // unfinished when a collection ends, fails the request with
  // InvalidPacket: part of the device's answer was lost.
  std::pair<std::vector<Response>, errors::Err> Request(
      const Command& command, const std::optional<RequestOptions>& options = std::nullopt);
  // Sends the command without a message id and without waiting for an
  // answer; the write gets the default time-out.
  errors::Err RequestNoResponse(const Command& command);

  // The next request takes id 0 (or the next free one after it).
  void ResetIDs();
  // Zero or less restores the built-in second.
  void SetDefaultTimeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds GetDefaultTimeout() const;

  // Waits until the read loop has ended and every worker that reports a
  // failed send has finished (the latter not when called from one of the
  // manager's own callbacks), each for at most the shutdown limit: false
  // when the loop or a worker was still running then.
  bool WaitToStop();
  bool IsRunning() const;
  // Why the read loop did not start with the manager (no thread could be
  // started), else null. Without it no answer arrives: the owner gives the
  // connection up.
  const errors::Err& StartError() const { return startErr_; }
  // Starts the read loop again when it is not running (after the transport
  // has been replaced).
  errors::Err Restart();

  const std::shared_ptr<ProtocolCommunication>& Protocol() const { return protocol_; }

  struct State;

 private:
  std::shared_ptr<ProtocolCommunication> protocol_;
  std::shared_ptr<State> state_;
  std::unique_ptr<utils::ReadLoop> loop_;
  errors::Err startErr_;
};

// The checks every command text passes before an id is taken: none of the
// reserved characters "/:@!#" and no control characters. InvalidArgument.
errors::Err CheckCommandText(std::string_view text);

}  // namespace communication
