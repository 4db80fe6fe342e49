// A restartable background worker: the reader loop of a connection. Each run
// executes the loop function on a new thread; when it returns, the loop marks
// itself not running, hands the function's error to the end callback and then
// raises the end signal of that run. At most one run is active at a time.
//
// A run keeps everything of the loop that it uses alive on its own (the
// functions and the bookkeeping are shared with it), so the waits for a run
// are bounded: a run still going at the stop limit (its function or its end
// callback held up, for example in a host's handler) is left to finish on
// its own, and the loop may be destroyed meanwhile. Whatever the functions
// refer to must then outlive that run as well: they hold it (shared), or
// reach it through a check that the owner's departure turns off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "errors/errors.h"

namespace utils {

class ReadLoop {
 public:
  // The work of one run; returns the error that ended it (null on a clean end).
  using LoopFunc = std::function<errors::Err()>;
  // Called on the worker after the run ended, with the loop function's error.
  using EndFunc = std::function<void(errors::Err)>;

  // How long WaitToStop waits for a run unless the owner says.
  static constexpr std::chrono::seconds kStopLimit{10};

  // A loop that is not running and was never started. endFunc may be empty.
  explicit ReadLoop(LoopFunc loopFunc, EndFunc endFunc = nullptr,
                    std::chrono::nanoseconds stopLimit = kStopLimit);
  // Does not wait for an active run: a run keeps what it needs alive on its
  // own, but whatever its functions refer to must outlive it (call WaitToStop
  // first).
  ~ReadLoop();

  ReadLoop(const ReadLoop&) = delete;
  ReadLoop& operator=(const ReadLoop&) = delete;

  // Starts a new run unless one is active; a start while running is ignored.
  // Returns an InternalError only when no thread could be started; the loop
  // then stays stopped and the end callback is not called.
  errors::Err Restart();

  // True from a start until the loop function of that run has returned; the
  // end callback already sees false.
  bool IsRunning() const;

  // Blocks until the most recent run has completely finished (end callback
  // returned), for at most the stop limit: false when the run was still
  // going then (it goes on, on its own). Returns true at once when the loop
  // was never started, when that run has finished, and when called on that
  // run's own thread: a wait from the loop function or the end callback (for
  // example a host handler that closes or reopens the connection) would
  // otherwise wait for itself.
  bool WaitToStop();

  // WaitToStop with a time limit of its own.
  bool WaitToStopFor(std::chrono::nanoseconds timeout);

 private:
  struct Run;
  struct State;
  static void Work(const std::shared_ptr<State>& state, const std::shared_ptr<Run>& run);

  const std::chrono::nanoseconds stopLimit_;
  std::shared_ptr<State> state_;
};

// Starts a read loop over a connection's shared state, whose Loop() reads
// until the connection ends. The loop holds the state rather than its owner,
// so the owner may be dropped while the loop winds down. *startErr gets
// Restart's error: a loop that could not start stays stopped.
template <class State>
std::unique_ptr<ReadLoop> StartStateLoop(std::shared_ptr<State> state, ReadLoop::EndFunc ended,
                                         std::chrono::nanoseconds stopLimit, errors::Err* startErr) {
  auto loop = std::make_unique<ReadLoop>([state] { return state->Loop(); }, std::move(ended), stopLimit);
  *startErr = loop->Restart();
  return loop;
}

}  // namespace utils
