#include "interfaces/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "communication/log.h"
#include "gateway/report.h"

namespace interfaces {

// Shared between the worker object and its thread.
struct EventWorker::State {
  std::mutex mutex;
  std::condition_variable wake;   // a job, or the stop
  std::condition_variable ended;  // the thread has finished its loop
  std::deque<std::function<void()>> jobs;
  gateway::DropReport dropped{"The host's event handler is not keeping up", "waiting"};
  bool stopping = false;
  bool finished = false;
  std::thread::id worker;
};

EventWorker::EventWorker(std::chrono::nanoseconds stopLimit)
    : stopLimit_(stopLimit), state_(std::make_shared<State>()) {}

EventWorker::~EventWorker() {
  std::deque<std::function<void()>> dropped;  // released outside the lock
  bool done = true;
  bool self = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    if (!thread_.joinable()) return;
    // A job that destroys the owner would wait for itself: the thread ends
    // after that job, on its own.
    self = state_->worker == std::this_thread::get_id();
    if (!self) done = state_->ended.wait_for(lock, stopLimit_, [&] { return state_->finished; });
    // The jobs not started by now would reach an owner that is going.
    if (self || !done) dropped.swap(state_->jobs);
  }
  state_->dropped.Flush();  // a count not told yet, the queue not emptied since
  if (done && !self) {
    thread_.join();  // only the thread's exit is left
    return;
  }
  thread_.detach();
  if (!self) {
    communication::LogLine("Event handler still running at the shutdown limit; " +
                           std::to_string(dropped.size()) + " later events dropped");
  }
}

bool EventWorker::Post(std::function<void()> job) {
  std::function<void()> oldest;  // released outside the lock
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([state = state_] { Run(state); });
      } catch (const std::system_error&) {
        communication::LogLine("Event dropped: cannot start the event worker");
        return false;
      }
      state_->worker = thread_.get_id();
    }
    if (state_->jobs.size() >= kMaxQueued) {
      oldest = std::move(state_->jobs.front());
      state_->jobs.pop_front();
    }
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
  if (oldest) state_->dropped.Dropped();
  return true;
}

void EventWorker::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    if (state->jobs.empty()) break;  // stopping, and everything delivered (or dropped)
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    const bool caughtUp = state->jobs.empty();
    lock.unlock();
    // Told before the last waiting event goes out, so a host that has it
    // finds the count of those lost before it in the log.
    if (caughtUp) state->dropped.Flush();
    try {
      job();
    } catch (...) {
      // An event that cannot be delivered must not end the worker.
    }
    job = nullptr;  // release what the job held outside the lock
    lock.lock();
  }
  state->finished = true;
  state->ended.notify_all();
}

}  // namespace interfaces
