#include "utils/close_channel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace utils {

struct CloseChannel::State {
  mutable std::mutex lock;
  std::condition_variable changed;
  bool closed = false;  // set by the first close
  PlainErr reason;      // its error
  // The receive side: the error waiting for its receiver, and whether the
  // channel itself is closed (after the error was put in).
  PlainErr pending;
  bool channelClosed = false;

  std::map<uint64_t, std::function<void()>> subscribers;
  uint64_t nextSubscriber = 1;
  uint64_t runningSubscriber = 0;  // the callback being run by the closer
  std::thread::id closer;

  // Takes the pending error, if any. Caller holds lock and channelClosed is set.
  PlainErr TakeLocked() { return std::exchange(pending, nullptr); }
};

CloseChannel::CloseChannel() : state_(std::make_shared<State>()) {}

void CloseChannel::CloseWithErr(PlainErr err) {
  State& s = *state_;
  std::unique_lock guard(s.lock);
  if (s.closed) return;
  s.closed = true;
  s.reason = err;
  s.pending = std::move(err);
  s.channelClosed = true;
  s.closer = std::this_thread::get_id();
  s.changed.notify_all();

  // Subscribers run one at a time without the lock, so that one may
  // unsubscribe others (or itself) and Unsubscribe can wait for a running one.
  while (!s.subscribers.empty()) {
    auto it = s.subscribers.begin();
    s.runningSubscriber = it->first;
    std::function<void()> fn = std::move(it->second);
    s.subscribers.erase(it);
    guard.unlock();
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;
    guard.lock();
    s.runningSubscriber = 0;
    s.changed.notify_all();
  }
}

PlainErr CloseChannel::Reason() const {
  std::lock_guard guard(state_->lock);
  return state_->reason;
}

bool CloseChannel::IsClosed() const {
  std::lock_guard guard(state_->lock);
  return state_->closed;
}

CloseReceiver CloseChannel::Channel() const { return CloseReceiver(state_); }

PlainErr CloseReceiver::Receive() const {
  std::unique_lock guard(state_->lock);
  state_->changed.wait(guard, [&] { return state_->channelClosed; });
  return state_->TakeLocked();
}

std::optional<PlainErr> CloseReceiver::ReceiveFor(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  if (!state_->changed.wait_for(guard, timeout, [&] { return state_->channelClosed; })) {
    return std::nullopt;
  }
  return state_->TakeLocked();
}

std::optional<PlainErr> CloseReceiver::TryReceive() const {
  std::lock_guard guard(state_->lock);
  if (!state_->channelClosed) return std::nullopt;
  return state_->TakeLocked();
}

uint64_t CloseReceiver::Subscribe(std::function<void()> fn) const {
  {
    std::lock_guard guard(state_->lock);
    if (!state_->channelClosed) {
      uint64_t id = state_->nextSubscriber++;
      state_->subscribers.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CloseReceiver::Unsubscribe(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock guard(state_->lock);
  if (state_->subscribers.erase(id) > 0) return;
  if (state_->closer == std::this_thread::get_id()) return;  // from inside a callback
  state_->changed.wait(guard, [&] { return state_->runningSubscriber != id; });
}

}  // namespace utils
