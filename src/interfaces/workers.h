// The event worker of the interface manager: the thread that hands alerts,
// unknown replies and reply-only packets to the gateway in the order the
// connections' readers produced them. The manager owns it, and its
// destruction waits for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace interfaces {

// Runs queued jobs one after the other on one thread, started with the
// first job. A reader never waits for it: Post only queues, and when
// kMaxQueued jobs are still waiting (a host handler that does not return)
// the newest is dropped with a log line rather than stored without bound.
class EventWorker {
 public:
  static constexpr size_t kMaxQueued = 4096;

  EventWorker() = default;
  // Runs what is queued, then joins the thread.
  ~EventWorker();
  EventWorker(const EventWorker&) = delete;
  EventWorker& operator=(const EventWorker&) = delete;

  // False when the job was dropped (queue full, or no thread could start).
  bool Post(std::function<void()> job);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace interfaces
