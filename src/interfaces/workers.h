// The event worker of the interface manager: the thread that hands alerts,
// unknown replies and reply-only packets to the gateway in the order the
// connections' readers produced them. The manager owns it, and its
// destruction waits for it, for at most the stop limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace interfaces {

// Runs queued jobs one after the other on one thread, started with the
// first job. A reader never waits for it: Post only queues, and when
// kMaxQueued jobs are still waiting (a host handler that is slow or does not
// return) the oldest waiting job makes room for the new one, rather than
// being stored without bound: the newest events carry the present state.
// How many were dropped is logged (gateway::DropReport).
//
// The queue and the bookkeeping are shared with the thread, so a thread
// still running when the worker is destroyed (a job held up in a host's
// handler past the stop limit) finishes that job on its own and then ends:
// it touches nothing of the object. What a job refers to must outlive it in
// the same way (it holds it, or it lives for the process).
class EventWorker {
 public:
  static constexpr size_t kMaxQueued = 4096;
  // How long the destruction waits for the jobs unless the owner says.
  static constexpr std::chrono::seconds kStopLimit{10};

  explicit EventWorker(std::chrono::nanoseconds stopLimit = kStopLimit);
  // Runs what is queued and joins the thread, for at most the stop limit.
  // At the limit the jobs not yet started are dropped, and the job in
  // progress is left to finish on its own (logged). On the worker's own
  // thread (a job that destroys the owner) it does not wait, and the jobs
  // behind that one are dropped.
  ~EventWorker();
  EventWorker(const EventWorker&) = delete;
  EventWorker& operator=(const EventWorker&) = delete;

  // False when the job was dropped (stopping, or no thread could start).
  bool Post(std::function<void()> job);

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);

  const std::chrono::nanoseconds stopLimit_;
  const std::shared_ptr<State> state_;
  std::thread thread_;  // guarded by the state's lock
};

}  // namespace interfaces
