// The matcher of binary requests and replies of one connection. A binary
// packet may carry no message id, so replies are matched by device and
// command number: error replies by their error code, and a reply to a
// movement (or stop) pre-empts the older requests of its device that it
// interrupted. The manager's read loop is the connection's only reader;
// what no request claims goes to the owner's callbacks.
//
// With message ids a message is taken only by the request pending on its id
// that went to its device (any device for a request to device 0; for a
// renumber to one device, also the new number, which answers it). Any other
// message on that id is late or stray and goes to UnknownResponse. An id
// whose request ended before its answer came (a time-out, a pre-emption, a
// send that may have gone out, a request to device 0 that some device heard
// on the connection did not answer) is owed that answer, and is not given
// to a request the owed message could be taken for until the message came
// or RequestManager::kLateReplyWindow (or the request's time limit, when
// longer) passed. Without ids the device and command decide, and a late
// reply can complete the next request of its device for the same command:
// the packets cannot tell them apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "communication/binary_protocol.h"
#include "communication/request_manager.h"
#include "errors/errors.h"
#include "utils/read_loop.h"

namespace communication {

// Each callback is optional. UnknownResponse, Alert and InvalidPacket run on
// the read loop and must return quickly. Error runs on the read loop or,
// after a failed send, on a short-lived worker (see FailedSendReports);
// Ended runs when the read loop ends.
// WaitToStop waits for such workers and the manager's destructor for every
// callback in progress, so a callback must not wait for a lock that its
// owner holds while it calls either.
struct BinaryRequestManagerEvents {
  std::function<void(const BinaryMessage&)> UnknownResponse;
  // Packets of the reply-only command numbers 8 to 13.
  std::function<void(const BinaryMessage&)> Alert;
  std::function<void(const errors::Err&)> InvalidPacket;
  TransportErrorFunc Error;
  std::function<void(const errors::Err&)> Ended;
};

class BinaryRequestManager {
 public:
  static constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::milliseconds(500);
  // A collection (a broadcast) keeps at most this many replies: a chain has
  // at most 255 addresses, each answering once. More fail the request with
  // InvalidData. A collection also ends by the overall deadline of
  // RequestManager::kOverallTimeouts time limits, with Timeout.
  static constexpr size_t kMostRepliesPerRequest = 256;

  // Starts the read loop at once. The owner closes the transport (which
  // ends the loop) and calls WaitToStop before it drops the manager, since
  // the callbacks may refer to it. The shutdown's waits are bounded by
  // shutdownLimit, as RequestManager's are (see there).
  BinaryRequestManager(std::shared_ptr<BinaryProtocolCommunication> protocol,
                       BinaryRequestManagerEvents events,
                       std::chrono::nanoseconds shutdownLimit = utils::ReadLoop::kStopLimit);
  // No callback starts after this; waits for those in progress on other
  // threads, for at most the shutdown limit.
  ~BinaryRequestManager();

  BinaryRequestManager(const BinaryRequestManager&) = delete;
  BinaryRequestManager& operator=(const BinaryRequestManager&) = delete;

  // Sends the command (its ID is replaced) and waits for the messages that
  // match it. A matched error reply (command 255) comes back as an ordinary
  // message. No options: one message within half a second. The time limit
  // covers the send: a write that cannot go out in time fails with
  // RequestTimeout; one that went out in part closes the connection and
  // fails with ConnectionFailed and the reason.
  // Once the read loop has ended, no reply can come: the requests waiting
  // then (collections too) and every later one end at once with the
  // failure that ended it.
  // With message ids and no id that can be given, the request waits for
  // one within its time limit, then fails with OutOfRequestIds: "Maximum
  // number of simultaneous requests was reached" when 255 requests are
  // pending, else the text of ids held for replies still owed.
  std::pair<std::vector<BinaryMessage>, errors::Err> Request(
      const BinaryMessage& command, const std::optional<RequestOptions>& options = std::nullopt);
  // Sends the command with message id 0 and does not wait for an answer;
  // the write gets the default time-out.
  errors::Err RequestNoResponse(const BinaryMessage& command);

  // The next request takes id 1 (or the first after it that can be
  // given: owed ids stay owed).
  void ResetIDs();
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

  const std::shared_ptr<BinaryProtocolCommunication>& Protocol() const { return protocol_; }

  struct State;

 private:
  std::shared_ptr<BinaryProtocolCommunication> protocol_;
  std::shared_ptr<State> state_;
  std::unique_ptr<utils::ReadLoop> loop_;
  errors::Err startErr_;
};

inline std::unique_ptr<BinaryRequestManager> NewBinaryRequestManager(
    std::shared_ptr<BinaryProtocolCommunication> protocol, BinaryRequestManagerEvents events,
    std::chrono::nanoseconds shutdownLimit = utils::ReadLoop::kStopLimit) {
  return std::make_unique<BinaryRequestManager>(std::move(protocol), std::move(events), shutdownLimit);
}

}  // namespace communication
