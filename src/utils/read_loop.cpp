#include "utils/read_loop.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace utils {

// One run: its end signal and the thread that performs it.
struct ReadLoop::Run {
  bool ended = false;
  std::thread::id worker;
};

// Shared between the loop object and its workers, so a worker that outlives
// the object still finds its state.
struct ReadLoop::State {
  State(LoopFunc loop, EndFunc end) : loopFunc(std::move(loop)), loopEndFunc(std::move(end)) {}

  const LoopFunc loopFunc;
  const EndFunc loopEndFunc;

  mutable std::mutex lock;
  std::condition_variable ended;  // notified whenever a run's end signal is raised
  bool loopRunning = false;
  std::shared_ptr<Run> loopEnded;  // the most recent run; null until the first start
};

// The body of one worker: the loop function, then the end steps. An
// exception must not leave a worker thread (that would end the host process):
// one from the loop function ends the run with an InternalError, one from the
// end callback is dropped.
void ReadLoop::Work(const std::shared_ptr<State>& state, const std::shared_ptr<Run>& run) {
  errors::Err err;
  try {
    err = state->loopFunc();
  } catch (const std::exception& e) {
    err = errors::ErrInternal(std::string("Reader loop failed: ") + e.what());
  } catch (...) {
    err = errors::ErrInternal("Reader loop failed");
  }
  {
    std::lock_guard guard(state->lock);
    state->loopRunning = false;
  }
  if (state->loopEndFunc) {
    try {
      state->loopEndFunc(std::move(err));
    } catch (...) {
    }
  }
  {
    std::lock_guard guard(state->lock);
    run->ended = true;
  }
  state->ended.notify_all();
}

ReadLoop::ReadLoop(LoopFunc loopFunc, EndFunc endFunc, std::chrono::nanoseconds stopLimit)
    : stopLimit_(stopLimit), state_(std::make_shared<State>(std::move(loopFunc), std::move(endFunc))) {}

ReadLoop::~ReadLoop() = default;

errors::Err ReadLoop::Restart() {
  std::unique_lock guard(state_->lock);
  if (state_->loopRunning) return nullptr;

  auto run = std::make_shared<Run>();
  state_->loopRunning = true;
  state_->loopEnded = run;
  try {
    // The worker cannot look at its run before this lock is released, and by
    // then the worker id is recorded.
    std::thread worker([state = state_, run] { Work(state, run); });
    run->worker = worker.get_id();
    worker.detach();
  } catch (const std::system_error& e) {
    state_->loopRunning = false;
    run->ended = true;
    guard.unlock();
    state_->ended.notify_all();
    return errors::ErrInternal(std::string("Cannot start the reader loop: ") + e.what());
  }
  return nullptr;
}

bool ReadLoop::IsRunning() const {
  std::lock_guard guard(state_->lock);
  return state_->loopRunning;
}

bool ReadLoop::WaitToStop() { return WaitToStopFor(stopLimit_); }

bool ReadLoop::WaitToStopFor(std::chrono::nanoseconds timeout) {
  std::unique_lock guard(state_->lock);
  std::shared_ptr<Run> run = state_->loopEnded;
  if (!run || run->worker == std::this_thread::get_id()) return true;
  return state_->ended.wait_for(guard, timeout, [&] { return run->ended; });
}

}  // namespace utils
