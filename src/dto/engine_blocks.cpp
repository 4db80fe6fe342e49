// The record engine's long lists in blocks: how many threads a list gets.
#include <sched.h>

#include <algorithm>
#include <thread>

#include "dto/engine_internal.h"
#include "dto/list_chunks.h"

namespace dto::engine {
namespace {

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace

// The threads that work on a list of n records; 1 to do it in order.
size_t ThreadsFor(size_t n) {
  if (!MaySplit(n)) return 1;
  size_t threads = g_split_threads.load(std::memory_order_relaxed);
  if (threads == 0) threads = UsableCpus();
  return std::min({threads, kMaxThreads, BlockCount(n)});
}

}  // namespace dto::engine

namespace dto::detail {
ListChunking SetListChunking(ListChunking c) {
  ListChunking before{engine::g_split_items.load(), engine::g_split_threads.load()};
  engine::g_split_items.store(c.min_items);
  engine::g_split_threads.store(std::min(c.threads, engine::kMaxThreads));
  return before;
}
}  // namespace dto::detail
