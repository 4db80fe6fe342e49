/*
 * Runs callbacks and counts them under a lock, so that a release can refuse new ones and wait a
 * bounded time for the rest. A thread-local chain of stack records shows which calls the current
 * thread is itself inside, which the waits leave out.
 */
#include "communication/owner_calls.h"

#include <utility>

namespace communication {
namespace {

// The calls this thread is inside, innermost first: a callback may call into
// another manager, whose callbacks then nest.
struct CallScope {
  const OwnerCalls* calls;
  CallScope* outer;
};
thread_local CallScope* tlsInnermostCall = nullptr;

int CallsOnThisThread(const OwnerCalls* calls) {
  int n = 0;
  for (const CallScope* s = tlsInnermostCall; s; s = s->outer) n += s->calls == calls;
  return n;
}

}  // namespace

bool OwnerCalls::InsideCall() const { return CallsOnThisThread(this) > 0; }

void OwnerCalls::Call(const std::function<void()>& fn) {
  if (!fn) return;
  {
    std::lock_guard guard(lock_);
    // Tested and counted under one lock: either Release counts this call, or this call sees
    // released_.
    if (released_) return;
    active_++;
  }
  // Leaves the call even when fn throws.
  struct Leave {
    OwnerCalls* self;
    CallScope scope;
    ~Leave() {
      tlsInnermostCall = scope.outer;
      {
        std::lock_guard guard(self->lock_);
        self->active_--;
      }
      self->changed_.notify_all();
    }
  } leave{this, {this, tlsInnermostCall}};
  tlsInnermostCall = &leave.scope;
  fn();
}

bool OwnerCalls::CallOnWorker(std::function<void()> fn) {
  return workers_.StartOrRunHere([this, fn = std::move(fn)] { Call(fn); });
}

bool OwnerCalls::WaitForWorkers() {
  if (InsideCall()) return true;
  return workers_.Wait();
}

size_t OwnerCalls::Release() {
  const int mine = CallsOnThisThread(this);
  workers_.Close();
  std::unique_lock guard(lock_);
  released_ = true;
  // This thread's own calls cannot end while it waits here: with active_ 3 and mine 1 it waits for
  // active_ to reach 1, and returns 2 if none ends in time.
  changed_.wait_for(guard, shutdownLimit_, [&] { return active_ <= mine; });
  return active_ > mine ? static_cast<size_t>(active_ - mine) : 0;
}

}  // namespace communication
