/*
 * One lock guards both the stop flag and the hook map, so a hook is either registered before Stop
 * runs them or sees the flag and runs at once.
 */
#include "utils/stop_signal.h"

#include <utility>

namespace utils {

void StopSignal::Stop() {
  std::lock_guard guard(lock_);
  if (stopped_) return;
  stopped_ = true;
  // Entries stay in the map: each destructor relies on finding its own.
  for (auto& [id, fn] : hooks_) fn();
}

bool StopSignal::Stopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

StopSignal::Hook::Hook(StopSignal* signal, std::function<void()> fn) : signal_(signal) {
  if (!signal_) return;
  std::lock_guard guard(signal_->lock_);
  if (signal_->stopped_) {
    fn();
    return;
  }
  // Ids start at 1; 0 means never registered.
  id_ = signal_->nextId_++;
  signal_->hooks_.emplace(id_, std::move(fn));
}

StopSignal::Hook::~Hook() {
  if (!signal_ || !id_) return;
  std::function<void()> gone;
  {
    std::lock_guard guard(signal_->lock_);
    auto it = signal_->hooks_.find(id_);
    gone = std::move(it->second);
    signal_->hooks_.erase(it);
  }
  // What the hook held (a link it would close) goes outside the lock.
}

}  // namespace utils
