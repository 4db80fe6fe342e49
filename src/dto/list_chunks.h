// How the record engine splits long lists of records over threads. The
// engine picks the split itself; this is for tests and benchmarks that
// compare the split work with the work in order.
#pragma once

#include <cstddef>

namespace dto::detail {

struct ListChunking {
  // Lists of records with at least this many items (and 512 at least) are
  // split over threads.
  size_t min_items;
  // The threads that work on a split list, the caller included: at most 4;
  // 0 for as many as the CPUs this process may run on allow.
  size_t threads;
};

// Sets the chunking for the whole process and returns the one before.
ListChunking SetListChunking(ListChunking c);

}  // namespace dto::detail
