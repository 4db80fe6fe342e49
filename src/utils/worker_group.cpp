#include "utils/worker_group.h"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace utils {

struct WorkerGroup::Worker {
  WorkerGroup* group;
  uint64_t id;
  std::function<void()> fn;
  // Set when the group is destroyed on this worker's thread (fn held the
  // last reference to its owner): the worker must not touch it any more.
  bool groupGone = false;
};

thread_local WorkerGroup::Worker* WorkerGroup::current_ = nullptr;

WorkerGroup::~WorkerGroup() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  if (current_ && current_->group == this) current_->groupGone = true;
  finished_.wait(lock, [&] { return finishedUpTo(UINT64_MAX); });
}

WorkerGroup::Launch WorkerGroup::launch(std::function<void()>& fn) {
  // Made before the worker counts, so that a failure here leaves no count.
  // The function moves only once the allocation succeeded, so that a failed
  // one leaves it to the caller.
  auto worker = std::make_unique<Worker>(Worker{this, 0, nullptr});
  worker->fn = std::move(fn);
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      fn = std::move(worker->fn);
      return Launch::kClosed;
    }
    worker->id = nextId_++;
    running_.insert(worker->id);
  }
  try {
    std::thread(run, worker.get()).detach();
  } catch (const std::system_error&) {
    fn = std::move(worker->fn);
    done(worker->id);
    return Launch::kNoThread;
  }
  worker.release();  // the thread owns it now
  return Launch::kStarted;
}

void WorkerGroup::run(Worker* raw) {
  std::unique_ptr<Worker> worker(raw);
  current_ = raw;
  try {
    worker->fn();
  } catch (...) {
    // A worker must not end the process.
  }
  worker->fn = nullptr;  // what fn holds goes while the group still counts it
  current_ = nullptr;
  if (!worker->groupGone) worker->group->done(worker->id);
}

bool WorkerGroup::Start(std::function<void()> fn) { return launch(fn) == Launch::kStarted; }

bool WorkerGroup::StartOrRunHere(std::function<void()> fn) {
  const Launch launched = launch(fn);
  if (launched == Launch::kNoThread) fn();
  return launched != Launch::kClosed;
}

void WorkerGroup::done(uint64_t id) {
  // The last touch of this object: Wait may return, and the group go, as
  // soon as the lock is released.
  std::lock_guard lock(mutex_);
  running_.erase(id);
  finished_.notify_all();
}

bool WorkerGroup::finishedUpTo(uint64_t last) const {
  const uint64_t self = current_ && current_->group == this ? current_->id : 0;
  for (uint64_t id : running_) {
    if (id > last) return true;
    if (id != self) return false;
  }
  return true;
}

void WorkerGroup::Wait() {
  std::unique_lock lock(mutex_);
  const uint64_t last = nextId_ - 1;
  finished_.wait(lock, [&] { return finishedUpTo(last); });
}

bool WorkerGroup::WaitFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  const uint64_t last = nextId_ - 1;
  return finished_.wait_for(lock, limit, [&] { return finishedUpTo(last); });
}

void WorkerGroup::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

size_t WorkerGroup::Running() {
  std::lock_guard lock(mutex_);
  return running_.size();
}

}  // namespace utils
