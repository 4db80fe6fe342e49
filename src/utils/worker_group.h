// Short-lived workers counted by the object that owns them. A worker needs
// nobody to join it, so a caller may stop waiting for its answer; the
// owner's destructor (or Wait) waits until every worker has finished, so no
// worker outlives what it touches. A worker must therefore own, or reach
// only through its owner, everything it uses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace utils {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  // Waits for every worker.
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Runs fn on a new thread. False, and fn not run, when no thread can be
  // started. An exception that leaves fn is dropped.
  bool Start(std::function<void()> fn);
  // Waits until no worker is running.
  void Wait();
  // The workers running now.
  size_t Running();

 private:
  void Done();

  std::mutex mutex_;
  std::condition_variable finished_;
  size_t running_ = 0;
};

}  // namespace utils
