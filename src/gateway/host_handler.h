// The host's event handler and its tag. They live in two plain C globals
// that the host can see; this wrapper reads and writes them as one pair, so a
// delivery never combines a new handler with an old tag.
#pragma once

#include <atomic>
#include <cstdint>

namespace gateway {

using HostFn = void (*)(void*, long long);

class HostHandler {
 public:
  struct Pair {
    HostFn fn;
    long long tag;
  };

  // fn and tag point at the storage of the pair; nothing is written here, so
  // an object with static storage is ready before any other initialisation.
  constexpr HostHandler(HostFn* fn, long long* tag) : fn_(fn), tag_(tag) {}
  HostHandler(const HostHandler&) = delete;
  HostHandler& operator=(const HostHandler&) = delete;

  void Set(long long tag, HostFn fn);
  Pair Get() const;

 private:
  HostFn* fn_;
  long long* tag_;
  // Odd while a writer is between its two stores.
  mutable std::atomic<uint32_t> seq_{0};
};

}  // namespace gateway
