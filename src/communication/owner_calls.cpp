#include "communication/owner_calls.h"

#include <system_error>
#include <thread>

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

void OwnerCalls::CallOnWorker(std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard guard(lock_);
    if (released_) return;
    id = nextWorker_++;
    workers_.insert(id);
  }
  try {
    std::thread([this, id, fn] {
      // An exception must not leave a worker (that would end the process).
      try {
        Call(fn);
      } catch (...) {
      }
      WorkerDone(id);
      // fn, which keeps this object alive, goes only now.
    }).detach();
  } catch (const std::system_error&) {
    WorkerDone(id);
    Call(fn);
  }
}

void OwnerCalls::WorkerDone(uint64_t id) {
  {
    std::lock_guard guard(lock_);
    workers_.erase(id);
  }
  changed_.notify_all();
}

void OwnerCalls::WaitForWorkers() {
  if (InsideCall()) return;
  std::unique_lock guard(lock_);
  const uint64_t last = nextWorker_ - 1;
  changed_.wait(guard, [&] { return workers_.empty() || *workers_.begin() > last; });
}

void OwnerCalls::Release() {
  const int mine = CallsOnThisThread(this);
  std::unique_lock guard(lock_);
  released_ = true;
  changed_.wait(guard, [&] { return active_ <= mine; });
}

}  // namespace communication
