// A host's view of connections: calls of request paths that decode their
// answer, and the events the library hands to the host's event handler.
//
//   HostEvents& events = HostEvents::Install(mode);
//   auto open = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode);
//   ASSERT_TRUE(open.ok()) << open.message();
//   ASSERT_TRUE(events.WaitForCount("interface/alert", 1));
//   auto alert = events.Last<dto::AlertEventWrapper>("interface/alert");
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/gate.h"
#include "support/qrn_library.h"

namespace testsupport {

// The answer of a path and its record (empty when the call failed).
template <class R>
struct CallResult {
  Answer answer;
  R record;
  bool ok() const { return answer.ok(); }
  dto::Errors error() const { return answer.envelope.errorType; }
  const std::string& message() const { return answer.envelope.errorMessage; }
};

template <class R>
CallResult<R> CallFor(const std::string& path, dto::Message* request, int mode) {
  CallResult<R> r;
  r.answer = CallPath(path, request, mode);
  if (r.ok()) r.answer.Record(r.record, mode);
  return r;
}

// The event handler the library calls (installed by HostEvents::Install).
void HostEventHandler(void* buffer, long long tag);

// The events delivered through the host's handler, in arrival order. One
// instance per process; Install clears it and points the library at it.
class HostEvents {
 public:
  struct Event {
    std::string name;
    Bytes data;  // the record, in the encoding it arrived in
    int mode = 0;
  };

  // Immediate delivery to this recorder, emptied; a negative mode only
  // returns it. Each event is decoded in the encoding it arrived in.
  static HostEvents& Install(int mode);

  // Runs on the delivering thread for every event, before it is recorded
  // (may call into the library). Cleared by Install.
  void SetHook(std::function<void(const Event&)> hook);

  std::vector<Event> All() const;
  std::vector<Event> Named(const std::string& name) const;
  size_t Count(const std::string& name) const;
  bool WaitForCount(const std::string& name, size_t n,
                    std::chrono::milliseconds timeout = kEventually) const;

  // The record of the n-th event of that name (0 the first).
  template <class R>
  R Get(const std::string& name, size_t n = 0) const {
    R out;
    auto list = Named(name);
    if (n >= list.size()) {
      ADD_FAILURE() << "no event " << name << " #" << n;
      return out;
    }
    const Event& e = list[n];
    dto::Status s = e.mode == 0 ? out.FromBytes(e.data) : out.FromBytesJson(e.data.data(), e.data.size());
    EXPECT_TRUE(s.ok()) << s.text();
    return out;
  }

  // Called by the library's handler.
  void Add(Event e);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
  friend void HostEventHandler(void*, long long);
};

// The library's log sent to the file `path` through the boundary; true when
// the library took the setting.
bool LogToFile(const std::string& path, int mode);
// Turns the library's log off through the boundary and answers what the
// file at `path` holds, removing the file.
std::string EndLogToFile(const std::string& path, int mode);

}  // namespace testsupport
