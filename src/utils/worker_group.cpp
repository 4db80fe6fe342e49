#include "utils/worker_group.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace utils {

struct WorkerGroup::Core {
  std::mutex mutex;
  std::condition_variable finished;
  bool closed = false;
  uint64_t nextId = 1;
  std::set<uint64_t> running;  // started and not yet finished

  // A worker has finished: the last touch of the core by that worker.
  void Done(uint64_t id) {
    std::lock_guard lock(mutex);
    running.erase(id);
    finished.notify_all();
  }
};

struct WorkerGroup::Worker {
  std::shared_ptr<Core> core;
  uint64_t id;
  std::function<void()> fn;
};

thread_local WorkerGroup::Worker* WorkerGroup::current_ = nullptr;

WorkerGroup::WorkerGroup(std::chrono::nanoseconds shutdownLimit)
    : shutdownLimit_(shutdownLimit), core_(std::make_shared<Core>()) {}

WorkerGroup::~WorkerGroup() {
  if (!shutDown_) Shutdown();
}

WorkerGroup::Launch WorkerGroup::launch(std::function<void()>& fn) {
  // Made before the worker counts, so that a failure here leaves no count.
  // The function moves only once the allocation succeeded, so that a failed
  // one leaves it to the caller.
  auto worker = std::make_unique<Worker>(Worker{core_, 0, nullptr});
  worker->fn = std::move(fn);
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) {
      fn = std::move(worker->fn);
      return Launch::kClosed;
    }
    worker->id = core_->nextId++;
    core_->running.insert(worker->id);
  }
  try {
    std::thread(run, worker.get()).detach();
  } catch (const std::system_error&) {
    fn = std::move(worker->fn);
    core_->Done(worker->id);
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
  // The group may be gone (destroyed by fn's release above, or given up on
  // at its shutdown limit); the core is the worker's own.
  worker->core->Done(worker->id);
}

bool WorkerGroup::Start(std::function<void()> fn) { return launch(fn) == Launch::kStarted; }

bool WorkerGroup::StartOrRunHere(std::function<void()> fn) {
  const Launch launched = launch(fn);
  if (launched == Launch::kNoThread) fn();
  return launched != Launch::kClosed;
}

size_t WorkerGroup::waitUpTo(uint64_t last, std::chrono::nanoseconds limit, bool close) {
  const uint64_t self = current_ && current_->core == core_ ? current_->id : 0;
  auto left = [&] {
    size_t n = 0;
    for (uint64_t id : core_->running) {
      if (id > last) break;
      n += id != self;
    }
    return n;
  };
  std::unique_lock lock(core_->mutex);
  if (close) core_->closed = true;
  if (last == 0) last = core_->nextId - 1;
  core_->finished.wait_for(lock, limit, [&] { return left() == 0; });
  return left();
}

bool WorkerGroup::Wait() { return WaitFor(shutdownLimit_); }

bool WorkerGroup::WaitFor(std::chrono::nanoseconds limit) { return waitUpTo(0, limit, false) == 0; }

void WorkerGroup::Close() {
  std::lock_guard lock(core_->mutex);
  core_->closed = true;
}

size_t WorkerGroup::Shutdown() {
  shutDown_ = true;
  return waitUpTo(UINT64_MAX, shutdownLimit_, true);
}

size_t WorkerGroup::Running() {
  std::lock_guard lock(core_->mutex);
  return core_->running.size();
}

}  // namespace utils
