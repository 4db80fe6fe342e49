#include "utils/worker_group.h"

#include <system_error>
#include <thread>
#include <utility>

namespace utils {

WorkerGroup::~WorkerGroup() { Wait(); }

bool WorkerGroup::Start(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    running_++;
  }
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        // A worker must not end the process.
      }
      fn = nullptr;  // what fn holds goes while the group still counts it
      Done();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    Done();
    return false;
  }
}

void WorkerGroup::Done() {
  // The last touch of this object: Wait may return, and the group go, as
  // soon as the lock is released.
  std::lock_guard lock(mutex_);
  running_--;
  finished_.notify_all();
}

void WorkerGroup::Wait() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return running_ == 0; });
}

size_t WorkerGroup::Running() {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace utils
