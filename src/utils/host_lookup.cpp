/*
 * Resolves host names on detached threads, so that a caller can stop waiting at a deadline or a
 * stop request. Caller and thread share a Lookup, which lives until the last of them lets go. Its
 * lock settles who owns the result: if the thread finishes first, the caller takes the list; if
 * the caller gives up first, the thread frees it. leftRunning counts the threads given up on.
 */
#include "utils/host_lookup.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace utils {
namespace {

// Trivially destructible: a lookup thread still running at the process's
// exit may touch it after the static destructors.
std::atomic<int> leftRunning{0};

struct Lookup {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  bool givenUp = false;
  bool stopped = false;
  int rc = 0;
  int error = 0;
  addrinfo* list = nullptr;
};

}  // namespace

int LookupsLeftRunning() { return leftRunning.load(); }

std::pair<AddressList, std::string> LookUpHost(const std::string& host, int port, std::stop_token stop,
                                               std::chrono::steady_clock::time_point deadline) {
  if (port < 0 || port > 65535) return {AddressList(), "invalid port"};
  // An address needs no lookup: it is taken at once, on the caller's thread.
  unsigned char address[sizeof(in6_addr)];
  // Only the verdict is used; the buffer is sized for the larger family, and getaddrinfo builds
  // the actual list.
  if (::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) return {AddressList(), rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)};
    return {AddressList(list), std::string()};
  }
  if (leftRunning.load() >= kMaxLookupsLeftRunning) return {AddressList(), "too many name lookups still running"};
  auto lookup = std::make_shared<Lookup>();
  try {
    // Everything is captured by value because the thread may outlive the call.
    std::thread([lookup, host, service = std::to_string(port)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      // errno belongs to this thread and later calls may overwrite it, so it is saved at once for
      // the caller.
      const int error = errno;
      std::lock_guard guard(lookup->lock);
      lookup->finished = true;
      if (lookup->givenUp) {
        if (rc == 0) ::freeaddrinfo(list);
        // Matches the increment made under the same lock when givenUp was set, so the count cannot
        // drop below zero.
        leftRunning--;
        return;
      }
      lookup->rc = rc;
      lookup->error = error;
      lookup->list = rc == 0 ? list : nullptr;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {AddressList(), std::string("cannot start a name lookup: ") + e.what()};
  }
  // Placed after the stop, the callback runs at once: no separate check.
  std::stop_callback onStop(stop, [&] {
    std::lock_guard guard(lookup->lock);
    lookup->stopped = true;
    lookup->done.notify_all();
  });
  // Must come after onStop: the callback may run inside its constructor and takes this lock.
  // Destruction in reverse order also releases the lock before onStop's destructor waits for a
  // running callback.
  std::unique_lock wait(lookup->lock);
  const auto over = [&] { return lookup->finished || lookup->stopped; };
  if (deadline == std::chrono::steady_clock::time_point::max()) lookup->done.wait(wait, over);
  else lookup->done.wait_until(wait, deadline, over);
  // Tests the flag, not the outcome of the wait, so a result arriving right at the deadline is
  // still used.
  if (!lookup->finished) {
    lookup->givenUp = true;
    leftRunning++;
    return {AddressList(), lookup->stopped ? "connection is closed" : "i/o timeout"};
  }
  // A stop wins over a finished result, whose list no AddressList owns yet.
  if (lookup->stopped) {
    if (lookup->list) ::freeaddrinfo(lookup->list);
    return {AddressList(), "connection is closed"};
  }
  if (lookup->rc != 0)
    return {AddressList(), lookup->rc == EAI_SYSTEM ? std::strerror(lookup->error) : ::gai_strerror(lookup->rc)};
  return {AddressList(lookup->list), std::string()};
}

}  // namespace utils
