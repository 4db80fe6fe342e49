/*
 * Records the events the library delivers and lets tests wait for them, and routes the library's
 * log through a file. HostEventHandler() splits a delivered buffer, decodes its envelope and hands
 * the event to the single recorder, whose Add() runs the hook, stores the event and wakes waiters.
 * Delivery and test threads meet under mu_.
 */
#include "support/host_calls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dto/gateway.h"
#include "dto/requests_tools.h"

namespace testsupport {

// The first part of the buffer is the envelope with the event's name; the second, the record, is
// kept undecoded for Get(). An envelope that does not decode fails the test, but the event is
// still added.
void HostEventHandler(void* buffer, long long) {
  HostEvents& self = HostEvents::Install(-1);
  Parts p = Split(buffer);
  if (p.parts.size() != 2) {
    ADD_FAILURE() << "an event buffer has " << p.parts.size() << " parts";
    return;
  }
  // Normally the mode the test set; an event of an earlier test that arrives
  // late may still be in the other encoding (JSON always starts with "{").
  const int mode = !p.parts[0].empty() && p.parts[0][0] == '{' ? 1 : 0;
  dto::GatewayEvent env;
  const Bytes& e = p.parts[0];
  dto::Status s = mode == 0 ? env.FromBytes(e) : env.FromBytesJson(e.data(), e.size());
  EXPECT_TRUE(s.ok()) << s.text();
  self.Add({env.event, p.parts[1], mode});
}

HostEvents& HostEvents::Install(int mode) {
  static HostEvents* events = new HostEvents();  // lives as long as the library may call it
  if (mode >= 0) {
    {
      // Emptied before the handler is set, so nothing delivered because of this call is wiped.
      std::lock_guard lock(events->mu_);
      events->events_.clear();
      events->hook_ = nullptr;
    }
    Qrn().set_event_mode(0);
    Qrn().set_event_handler(0, &HostEventHandler);
  }
  return *events;
}

void HostEvents::SetHook(std::function<void(const Event&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void HostEvents::Add(Event e) {
  std::function<void(const Event&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  // Runs on a copy and without the lock, because a hook that calls All() or Count() would
  // otherwise deadlock. Waiters see the event only after the hook returns.
  if (hook) hook(e);
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

std::vector<HostEvents::Event> HostEvents::All() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<HostEvents::Event> HostEvents::Named(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

size_t HostEvents::Count(const std::string& name) const { return Named(name).size(); }

// Counts from the last Install, not from this call: to wait for one more alert when one is
// recorded, pass 2.
bool HostEvents::WaitForCount(const std::string& name, size_t n,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& e : events_)
      if (e.name == name) count++;
    return count >= n;
  });
}

bool LogToFile(const std::string& path, int mode) {
  dto::SetLogOutputRequest log;
  log.mode = dto::LogOutputMode::File;
  log.filePath = path;
  return CallPath("logging/set_output", &log, mode).ok();
}

// Logging is turned off before the file is read. A file that cannot be opened gives an empty
// string.
std::string EndLogToFile(const std::string& path, int mode) {
  dto::SetLogOutputRequest log;
  log.mode = dto::LogOutputMode::Off;
  EXPECT_TRUE(CallPath("logging/set_output", &log, mode).ok());
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path.c_str());
  return text.str();
}

}  // namespace testsupport
