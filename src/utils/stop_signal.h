// How a close on one thread ends an opening that runs on another. The
// opening puts a hook in place for each stage that can wait (a transfer to
// wake, a link to close) and takes it away when the stage is over; Stop
// marks the opening as stopped and runs the hooks in place. A hook put in
// place after the stop runs at once, so that no stage starts unseen.
//
//   StopSignal::Hook hook(stop, [&] { link->Close(); });   // stop may be null
//   ... the stage ...
//
// The hooks run under the signal's lock, on the stopping thread: a hook's
// end waits for its run, so what it refers to may go as soon as the hook
// has gone. Keep them short (a wake, a close), and never take the signal
// from inside one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace utils {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Marks the opening as stopped and runs every hook in place; later calls
  // do nothing.
  void Stop();
  bool Stopped() const;

  class Hook {
   public:
    // Without a signal, nothing: an opening no close can meet.
    Hook(StopSignal* signal, std::function<void()> fn);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    StopSignal* signal_;
    uint64_t id_ = 0;
  };

 private:
  mutable std::mutex lock_;
  bool stopped_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> hooks_;
};

}  // namespace utils
