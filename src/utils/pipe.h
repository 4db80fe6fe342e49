// An in-memory pipe that holds one item at a time, with a close error. Used
// in pairs as the two directions of a transport the host implements.
//
// Write waits until the slot is free. A write-blocking pipe additionally
// waits until the reader has taken the item and come back for the next one,
// so the writer learns that each item was consumed before it sends another.
// Closing wakes every blocked Read and Write with the closing error; an item
// still in the slot is dropped. The first close decides the error.
//
// One reader and one writer at a time (further ones queue up); Close may be
// called from any thread, any number of times. WriteUntil gives up at a
// deadline: on the writers' queue, on the slot, and on the reader's return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/error.h"
#include "utils/turn.h"

namespace utils {

// "Pipe closed": the closing error of a pipe closed without an error.
const PlainErr& ErrPipeClosed();
// "Data must not be nil": a Write without an item.
const PlainErr& ErrPipeDataNil();
// "Pipe write timed out": a WriteUntil that gave up at its deadline.
const PlainErr& ErrPipeTimeout();

template <typename T>
class Pipe {
 public:
  struct ReadResult {
    std::optional<T> item;  // absent on failure
    PlainErr err;           // the closing error, or null
  };

  explicit Pipe(bool blockWriteUntilReadAgain) : blockWriteUntilReadAgain_(blockWriteUntilReadAgain) {}

  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  using Deadline = std::chrono::steady_clock::time_point;

  // Queues one item. Null on success; ErrPipeDataNil() for an absent item
  // (even on a closed pipe); else the closing error.
  PlainErr Write(std::optional<T> item) { return WriteUntil(std::move(item), Turn::kNoDeadline); }

  // As Write, but no wait lasts past the deadline: ErrPipeTimeout() then,
  // and the item did not reach the reader (it is taken back from the slot).
  // An item the reader has taken counts as written, also when the reader
  // has not come back for the next one by the deadline: its return is then
  // not waited for by anyone.
  PlainErr WriteUntil(std::optional<T> item, Deadline deadline) {
    if (!item) return ErrPipeDataNil();
    const Turn::Held writing = writeTurn_.HoldUntil(deadline);
    if (!writing) return ErrPipeTimeout();
    std::unique_lock lock(lock_);
    if (closingErr_) return closingErr_;
    if (!WaitUntil(lock, deadline, [&] { return closingErr_ || !data_; })) return ErrPipeTimeout();
    if (closingErr_) return closingErr_;
    data_ = std::move(item);
    changed_.notify_all();
    if (!blockWriteUntilReadAgain_) return nullptr;

    const bool done = WaitUntil(lock, deadline, [&] { return closingErr_ || writeFinished_; });
    // A token means the item was consumed, which stays true even if the pipe
    // closed in the meantime.
    if (writeFinished_) {
      writeFinished_ = false;
      return nullptr;
    }
    if (done) return closingErr_;
    if (data_) {
      // Still in the slot (only this writer fills it now): it never went out.
      data_.reset();
      changed_.notify_all();
      return ErrPipeTimeout();
    }
    // Taken, and the reader not back yet: its return releases nobody.
    tokenAbandoned_ = true;
    return nullptr;
  }

  // Takes the next item, waiting for one. Fails with the closing error.
  ReadResult Read() {
    std::lock_guard reading(readLock_);
    std::unique_lock lock(lock_);
    if (closingErr_) return {std::nullopt, closingErr_};
    if (blockWriteUntilReadAgain_) {
      if (!notFirstRead_) {
        notFirstRead_ = true;
      } else if (tokenAbandoned_) {
        tokenAbandoned_ = false;  // its writer has gone at its deadline
      } else {
        // Coming back for the next item releases the writer of the previous
        // one. There is never more than one token outstanding.
        writeFinished_ = true;
        changed_.notify_all();
      }
    }
    changed_.wait(lock, [&] { return closingErr_ || data_; });
    if (closingErr_) return {std::nullopt, closingErr_};
    ReadResult result{std::move(data_), nullptr};
    data_.reset();
    changed_.notify_all();
    return result;
  }

  // Closes the pipe with err, or with ErrPipeClosed() when err is null. A
  // later close keeps the first error. Returns once any Read and Write in
  // progress have returned.
  void Close(PlainErr err = nullptr) {
    if (!err) err = ErrPipeClosed();
    bool closedNow = false;
    {
      std::lock_guard lock(lock_);
      if (!closingErr_) {
        closingErr_ = std::move(err);
        closedNow = true;
      }
    }
    if (closedNow) changed_.notify_all();

    // Wait for the operations in progress to see the close and leave.
    { const Turn::Held writing = writeTurn_.HoldUntil(Turn::kNoDeadline); }
    { std::lock_guard reading(readLock_); }

    if (closedNow) {
      std::optional<T> dropped;
      {
        std::lock_guard lock(lock_);
        dropped = std::move(data_);
        data_.reset();
        writeFinished_ = false;
        tokenAbandoned_ = false;
      }
    }
  }

  bool IsClosed() const {
    std::lock_guard lock(lock_);
    return closingErr_ != nullptr;
  }

 private:
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Deadline deadline, Pred pred) {
    if (deadline == Turn::kNoDeadline) {
      changed_.wait(lock, pred);
      return true;
    }
    return changed_.wait_until(lock, deadline, pred);
  }

  // lock_ guards everything below it; it is released while waiting.
  mutable std::mutex lock_;
  std::mutex readLock_;  // held for the whole of one Read
  Turn writeTurn_;       // held for the whole of one Write
  std::condition_variable changed_;
  std::optional<T> data_;       // the one slot
  PlainErr closingErr_;         // present exactly when the pipe is closed
  bool writeFinished_ = false;  // the token that releases a waiting writer
  bool tokenAbandoned_ = false;  // the next token's writer gave up at its deadline
  const bool blockWriteUntilReadAgain_;
  bool notFirstRead_ = false;
};

}  // namespace utils
