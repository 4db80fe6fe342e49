// Name lookups that a close can walk away from. getaddrinfo cannot be
// interrupted, and Asio's resolver does no better: it runs getaddrinfo on
// one background thread per io_context (so a slow name holds up every
// later lookup of that context), its cancel only drops the result once
// getaddrinfo has returned, and destroying the context joins that thread,
// so whoever owns it waits out the lookup all the same. Here each lookup
// runs on a thread of its own; the caller waits for it until the deadline
// or the stop, and a lookup given up on is left to finish on its own: it
// holds nothing of the caller, frees its result itself and ends when
// getaddrinfo returns. The library keeps itself loaded for the life of the
// process (gateway::OpenSelf), so such a thread never outlives its code.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace utils {

// The addresses a lookup found; freed with the object.
class AddressList {
 public:
  AddressList() = default;
  explicit AddressList(addrinfo* list) : list_(list, &::freeaddrinfo) {}
  const addrinfo* get() const { return list_.get(); }

 private:
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list_{nullptr, &::freeaddrinfo};
};

// Lookups given up on and still running may be at most this many; past it
// a new lookup fails at once rather than starting another thread.
inline constexpr int kMaxLookupsLeftRunning = 16;

// Looks host up for a stream socket to port (AF_UNSPEC, numeric service);
// an IPv4 or IPv6 address is taken at once, without a thread.
// On failure the list is empty and the text says why: the resolver's
// reason, "connection is closed" once stop is requested (at once, also
// when it was requested before the call), "i/o timeout" at the deadline.
std::pair<AddressList, std::string> LookUpHost(const std::string& host, int port, std::stop_token stop,
                                               std::chrono::steady_clock::time_point deadline =
                                                   std::chrono::steady_clock::time_point::max());

// Lookups given up on that still run (for tests and the bound above).
int LookupsLeftRunning();

}  // namespace utils
