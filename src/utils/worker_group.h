// Short-lived workers counted by the object that owns them. A worker needs
// nobody to join it, so a caller may stop waiting for its answer; the
// owner's destructor (or Wait) waits until every worker has finished, so no
// worker outlives what it touches. A worker must therefore own, or reach
// only through its owner, everything it uses.
//
// Once closed (the destructor closes), the group starts no worker any more.
// What a worker's function holds is released while the worker still counts,
// so it may hold the last reference to the group's own owner: the group is
// then destroyed on that worker's thread, and waits for the other workers
// only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace utils {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  // Closes the group and waits for every worker.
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

  // Waits until every worker started before the call has finished. Called
  // on one of this group's workers, it does not wait for that worker.
  void Wait();
  // Wait, for at most limit: false when such a worker is still running then.
  bool WaitFor(std::chrono::nanoseconds limit);

  // Refuses every later start; the workers running go on.
  void Close();
  // The workers running now.
  size_t Running();

 private:
  struct Worker;
  enum class Launch { kStarted, kClosed, kNoThread };

  // Starts fn on a new thread; fn is left to the caller unless started.
  Launch launch(std::function<void()>& fn);
  static void run(Worker* worker);
  void done(uint64_t id);
  // Whether every worker up to id last has finished, leaving out the
  // worker this thread is (if it is one of this group's).
  bool finishedUpTo(uint64_t last) const;

  // The worker that this thread runs, if it is one.
  static thread_local Worker* current_;

  std::mutex mutex_;
  std::condition_variable finished_;
  bool closed_ = false;
  uint64_t nextId_ = 1;
  std::set<uint64_t> running_;  // started and not yet finished
};

}  // namespace utils
