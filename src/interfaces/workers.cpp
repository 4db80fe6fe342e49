#include "interfaces/workers.h"

#include <system_error>
#include <utility>
#include <vector>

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

Tasks::~Tasks() {
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t->thread.joinable()) t->thread.join();
  }
}

void Tasks::Start(std::function<void()> fn) {
  std::vector<std::thread> finished;
  auto task = std::make_shared<Task>();
  {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move((*it)->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    try {
      // The thread cannot mark itself done before it is stored: it needs
      // this lock for that.
      task->thread = std::thread([this, task, fn] {
        fn();
        std::lock_guard done(mutex_);
        task->done = true;
      });
      tasks_.push_back(task);
    } catch (const std::system_error&) {
      task = nullptr;
    }
  }
  for (auto& t : finished) t.join();
  if (!task) fn();
}

}  // namespace interfaces
