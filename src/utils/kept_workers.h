// The state of a set of worker threads kept between uses for as long as the
// process runs (a worker with nothing to do ends on its own after a while).
// The state is made on first use and never freed: the workers may still be
// running while the library's statics go. An exit handler (run at exit, or
// when the library is unloaded) sets exiting_, wakes the waiting workers
// and waits, for at most T::kExitWait, for the ones at work. The child of a
// fork has only the thread that forked: the workers the state counts, and
// any lock one of them held, stayed with the parent, so the child starts
// with a state of its own and the parent's is left as it is (should even
// that fail, the child keeps the old one).
//
//   class MyWorkers : public utils::KeptWorkers<MyWorkers> { ... };
//   MyWorkers::Get() ...
// T's constructor may be private if T befriends KeptWorkers<T>; the workers
// wait on ready_ under mu_ and leave once exiting_ is set, and start
// through group_. T may declare AfterExitWait(), which the exit handler
// runs once its wait is over.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "utils/worker_group.h"

namespace utils {

template <class T>
class KeptWorkers {
 public:
  static T& Get() {
    static const bool started = [] {
      current_.store(new T(), std::memory_order_release);  // never freed: used during exit
      // Registered after whatever the workers use was built, so it runs
      // before that is torn down.
      std::atexit(StopAtExit);
      pthread_atfork(nullptr, nullptr, AfterForkInChild);
      return true;
    }();
    (void)started;
    return *current_.load(std::memory_order_acquire);
  }

 protected:
  KeptWorkers() = default;

  std::mutex mu_;
  std::condition_variable ready_;  // idle workers wait here for work or the exit
  bool exiting_ = false;
  WorkerGroup group_;

  void AfterExitWait() noexcept {}

 private:
  static void StopAtExit() {
    T& workers = Get();
    {
      std::lock_guard lock(workers.mu_);
      workers.exiting_ = true;
      workers.ready_.notify_all();
    }
    workers.group_.Close();
    workers.group_.WaitFor(T::kExitWait);
    workers.AfterExitWait();
  }

  static void AfterForkInChild() {
    try {
      current_.store(new T(), std::memory_order_release);
    } catch (...) {
    }
  }

  static inline std::atomic<T*> current_{nullptr};
};

}  // namespace utils
