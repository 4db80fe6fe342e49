// Short-lived workers counted by the object that owns them. A worker needs
// nobody to join it, so a caller may stop waiting for its answer; the
// owner's destructor (or Shutdown) waits for the workers, for at most the
// group's shutdown limit.
//
// A worker that is still running at the limit is left to finish on its own:
// the shutdown reports how many were left and returns. The group's own
// bookkeeping is shared with its workers, so a late worker still finishes
// cleanly after the group has gone. Everything else a worker uses must
// outlive it as well: its function owns it (shared), or it lives for the
// process (the container's managers). A worker must never reach through
// its owner, which may be gone by the time it runs on.
//
// Once closed (the shutdown closes), the group starts no worker any more.
// What a worker's function holds is released while the worker still counts,
// so it may hold the last reference to the group's own owner: the group is
// then destroyed on that worker's thread, and waits for the other workers
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace utils {

class WorkerGroup {
 public:
  // How long the shutdown waits for the workers unless the owner says.
  static constexpr std::chrono::seconds kShutdownLimit{10};

  explicit WorkerGroup(std::chrono::nanoseconds shutdownLimit = kShutdownLimit);
  // Shutdown, unless the owner has called it already.
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Runs fn on a new thread. False, and fn not run, when the group is closed
  // or no thread can be started. An exception that leaves fn is dropped.
  bool Start(std::function<void()> fn);
  // Runs fn on a new thread, or here, before returning, when no thread can
  // be started (an exception from fn then reaches the caller). False, and
  // fn not run, when the group is closed.
  bool StartOrRunHere(std::function<void()> fn);

  // Waits until every worker started before the call has finished, for at
  // most the shutdown limit: false when such a worker is still running then.
  // Called on one of this group's workers, it does not wait for that worker.
  bool Wait();
  // Wait, for at most limit.
  bool WaitFor(std::chrono::nanoseconds limit);

  // Refuses every later start; the workers running go on.
  void Close();
  // Closes the group and waits for every worker (but the one this thread
  // is), for at most the shutdown limit. Returns the number of workers left
  // running; they finish on their own.
  size_t Shutdown();
  // The workers running now.
  size_t Running();

 private:
  struct Core;
  struct Worker;
  enum class Launch { kStarted, kClosed, kNoThread };

  // Starts fn on a new thread; fn is left to the caller unless started.
  Launch launch(std::function<void()>& fn);
  static void run(Worker* worker);
  // Waits, for at most limit, until every worker up to id last (0: up to
  // the last one started) has finished, closing the group first if asked;
  // the number of those still running then (not counting the worker this
  // thread is).
  size_t waitUpTo(uint64_t last, std::chrono::nanoseconds limit, bool close);

  // The worker that this thread runs, if it is one.
  static thread_local Worker* current_;

  const std::chrono::nanoseconds shutdownLimit_;
  bool shutDown_ = false;  // Shutdown has run (owner's thread only)
  // Shared with every worker, which reports its end here even when the
  // group has gone.
  const std::shared_ptr<Core> core_;
};

}  // namespace utils
