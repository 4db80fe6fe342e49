// The calls a request manager makes into its owner's callbacks, from its
// read loop and from the short-lived workers that report failed sends. They
// all pass through here so that the manager's shutdown can wait for them:
// once the owner has closed the transport and called WaitToStop, no worker
// is left, and once the manager is gone, no callback starts any more.
//
// Every wait here is bounded by the shutdown limit. A call still running
// then (the owner's handling held up, for example in a host's handler) is
// left to finish on its own: this object lives in the manager's shared
// state, which the thread making the call holds (the read loop's run, or
// the worker's function), so the call's own ending is safe; what the
// owner's callback touches after that point must outlive the owner too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "utils/worker_group.h"

namespace communication {

class OwnerCalls {
 public:
  explicit OwnerCalls(std::chrono::nanoseconds shutdownLimit = utils::WorkerGroup::kShutdownLimit)
      : shutdownLimit_(shutdownLimit), workers_(shutdownLimit) {}
  OwnerCalls(const OwnerCalls&) = delete;
  OwnerCalls& operator=(const OwnerCalls&) = delete;

  // Runs fn on this thread, unless the owner has let go (then nothing).
  void Call(const std::function<void()>& fn);

  // Runs fn through Call on a new short-lived worker, so the caller does not
  // wait for the owner's handling (which may close the connection). fn must
  // keep this object alive (it normally holds the manager's shared state);
  // it runs here when no thread can be started. False, and fn not run, once
  // the owner has let go.
  bool CallOnWorker(std::function<void()> fn);

  // Waits until every worker started so far has finished, for at most the
  // workers' shutdown limit (a worker stuck in the owner's handling is then
  // left to finish; it holds what it uses): false then. Returns true at
  // once when called from inside one of this object's calls: that call
  // would otherwise wait for itself, or for a worker that waits for it.
  bool WaitForWorkers();

  // The owner lets go: no call starts any more. Waits for the calls in
  // progress on other threads (not for one that this thread is inside), for
  // at most the shutdown limit; returns the number still in progress then,
  // which finish on their own.
  size_t Release();

 private:
  bool InsideCall() const;

  const std::chrono::nanoseconds shutdownLimit_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
  int active_ = 0;  // calls in progress, on any thread
  // Last, so that it goes first: the workers make their calls through the
  // members above.
  utils::WorkerGroup workers_;
};

}  // namespace communication
