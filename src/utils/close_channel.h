// A close-once signal that may carry one error: the end of a router or cloud
// link. The first close decides the error; later closes change nothing.
//
// The receive side (Channel()) behaves like a queue of room one that receives
// the closing error, when one was given, and is then closed: the first
// receiver after the close gets that error, every other receiver, present or
// later, gets null. Every receive waits until the close, or until its time
// limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "utils/error.h"

namespace utils {

class CloseReceiver;

class CloseChannel {
 public:
  CloseChannel();

  CloseChannel(const CloseChannel&) = delete;
  CloseChannel& operator=(const CloseChannel&) = delete;

  // Closes once; err may be null.
  void CloseWithErr(PlainErr err);
  void Close() { CloseWithErr(nullptr); }
  bool IsClosed() const;
  // The error of the first close (null while open or after a close without
  // one), for whoever wants to say why without receiving it.
  PlainErr Reason() const;

  // The receive side; it stays valid after this object is gone.
  CloseReceiver Channel() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class CloseReceiver {
 public:
  // Waits for the close; the closing error for the first receiver, else null.
  PlainErr Receive() const;
  // As Receive, but nullopt when still open at the deadline.
  std::optional<PlainErr> ReceiveFor(std::chrono::milliseconds timeout) const;
  // As Receive, but nullopt at once when still open.
  std::optional<PlainErr> TryReceive() const;

  // Lets a waiter that also waits for something else learn of the close: fn
  // runs once, on the closing thread with no lock held, or at once on this
  // thread when already closed (the result is then 0). Keep fn short; it
  // typically wakes the waiter's own condition variable.
  uint64_t Subscribe(std::function<void()> fn) const;
  // Cancels a subscription. When its callback is running on another thread,
  // waits until it has returned, so whatever it refers to may be freed
  // afterwards. Unknown or finished ids are ignored.
  void Unsubscribe(uint64_t id) const;

 private:
  friend class CloseChannel;
  explicit CloseReceiver(std::shared_ptr<CloseChannel::State> state) : state_(std::move(state)) {}

  std::shared_ptr<CloseChannel::State> state_;
};

}  // namespace utils
