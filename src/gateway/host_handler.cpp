/*
 * Implements a sequence lock over the handler and its tag: a writer makes the count odd, stores
 * both values and makes it even again, while a reader retries until the count is even and
 * unchanged around its two loads.
 */
#include "gateway/host_handler.h"

#include <thread>

namespace gateway {

void HostHandler::Set(long long tag, HostFn fn) {
  uint32_t s = seq_.load(std::memory_order_relaxed);
  for (;;) {
    if (s & 1u) {
      std::this_thread::yield();
      s = seq_.load(std::memory_order_relaxed);
      continue;
    }
    if (seq_.compare_exchange_weak(s, s + 1, std::memory_order_relaxed)) break;
  }
  // Orders the odd count before both stores, so a reader that sees a new value also sees the count
  // change.
  std::atomic_thread_fence(std::memory_order_release);
  __atomic_store_n(fn_, fn, __ATOMIC_RELAXED);
  __atomic_store_n(tag_, tag, __ATOMIC_RELAXED);
  seq_.store(s + 2, std::memory_order_release);
}

HostHandler::Pair HostHandler::Get() const {
  for (;;) {
    uint32_t before = seq_.load(std::memory_order_acquire);
    if (before & 1u) {
      std::this_thread::yield();
      continue;
    }
    Pair p{__atomic_load_n(fn_, __ATOMIC_RELAXED), __atomic_load_n(tag_, __ATOMIC_RELAXED)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == before) return p;
  }
}

}  // namespace gateway
