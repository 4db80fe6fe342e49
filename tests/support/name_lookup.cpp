/*
 * Defines a getaddrinfo for the whole program that sorts names by their ending and answers through
 * the real function or with a delayed failure. A slow lookup waits on a condition variable and
 * ends at its timeout or when a test raises the release count under the same lock. The settings
 * and counters are atomics, since lookups and the test may run on different threads.
 */
#include "support/name_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>

namespace testsupport {
namespace {

std::atomic<int> slowRunning{0};
std::atomic<int> slowStarted{0};
std::atomic<bool> lookupsSlow{true};
std::atomic<const char*> testAddress{"127.0.0.1"};
// Never destroyed: a lookup that a library left to finish on its own may
// still wait on them while the program exits.
std::mutex& releaseLock = *new std::mutex;
std::condition_variable& released = *new std::condition_variable;
uint64_t releases = 0;  // guarded by releaseLock

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

using LookupFunction = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

}  // namespace
}  // namespace testsupport

// A sanitizer's own getaddrinfo, where its runtime is part of the program
// (it tells the sanitizer what the C library's does); else none.
extern "C" int __interceptor_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**)
    __attribute__((weak));

namespace testsupport {
namespace {

// RTLD_NEXT skips the definition in this program, which would otherwise call itself without end.
// The weak symbol has a null address when no sanitizer runtime is linked.
LookupFunction RealLookup() {
  static const LookupFunction real = __interceptor_getaddrinfo
                                         ? &__interceptor_getaddrinfo
                                         : reinterpret_cast<LookupFunction>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

}  // namespace

int SlowLookupsRunning() { return slowRunning.load(); }

int SlowLookupsStarted() { return slowStarted.load(); }

void SetLookupsSlow(bool slow) { lookupsSlow = slow; }

void ReleaseSlowLookups() {
  std::lock_guard guard(releaseLock);
  releases++;
  released.notify_all();
}

// Only the pointer is stored, so the text must stay alive as long as lookups may read it.
void SetTestAddress(const char* address) { testAddress = address; }

static void WaitOutASlowLookup() {
  std::unique_lock wait(releaseLock);
  // Comparing with the count seen on entry ignores spurious wakeups and earlier releases: a lookup
  // that enters at 3 ends early only once the count has moved on, say to 4.
  const uint64_t seen = releases;
  released.wait_for(wait, SlowLookupDelay(), [&] { return releases != seen; });
}

bool WaitForSlowLookups(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (slowRunning.load() > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  const testsupport::LookupFunction real = testsupport::RealLookup();
  if (!real) return EAI_SYSTEM;
  // A null node is legal when a service is given. It becomes an empty name, matches no ending and
  // is passed on as null below.
  std::string name = node ? node : "";
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool found = testsupport::EndsWith(name, ".slow-found.test");
  // With slow lookups off, both kinds of slow name fall through to the ".test" branch, so even a
  // ".slow-lookup.test" name is found then.
  if ((found || testsupport::EndsWith(name, ".slow-lookup.test")) && testsupport::lookupsSlow.load()) {
    testsupport::slowRunning++;
    testsupport::slowStarted++;
    testsupport::WaitOutASlowLookup();
    testsupport::slowRunning--;
    if (!found) return EAI_NONAME;
  }
  if (testsupport::EndsWith(name, ".test")) {
    // The caller's other hints are kept. The host is given as a numeric address, so no resolver is
    // asked, and the family is forced to IPv4 to match it.
    addrinfo numeric{};
    if (hints) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    numeric.ai_family = AF_INET;
    return real(testsupport::testAddress.load(), service, &numeric, res);
  }
  return real(node, service, hints, res);
}
