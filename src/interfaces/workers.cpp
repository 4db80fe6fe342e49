#include "interfaces/workers.h"

#include <system_error>
#include <utility>

#include "communication/log.h"

namespace interfaces {

EventWorker::~EventWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool EventWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (jobs_.size() >= kMaxQueued) {
      communication::LogLine("Event dropped: the host's event handler is not keeping up");
      return false;
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        communication::LogLine("Event dropped: cannot start the event worker");
        return false;
      }
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void EventWorker::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and everything delivered
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // An event that cannot be delivered must not end the worker.
    }
    job = nullptr;  // release what the job held outside the lock
    lock.lock();
  }
}

}  // namespace interfaces
