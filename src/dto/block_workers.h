// The threads that help with the blocks of a long list of records, kept
// between lists: a thread started per list costs more than the blocks it
// takes on a busy machine, where it may first wait a whole time slice for
// a CPU, and the list then waits for it to end even when it took no block.
#pragma once

#include <cstddef>

namespace dto::detail {

// Work shared between the caller and up to `helpers` workers: each worker
// that comes runs run(ctx, t) once, with its own t from 1 up. The caller
// runs its own share and then ends the offer: workers that have not come by
// then take no share, and the caller waits only for those that did.
struct BlockShare {
  void (*run)(const void* ctx, size_t t);
  const void* ctx;
  size_t helpers;
  // Kept by the workers under their lock.
  size_t taken = 0;
  size_t running = 0;
};

// Offers share's work to the workers (starting some, when too few wait);
// false when the offer is refused (the process is exiting, or no more
// offers are held), and then no worker runs any of it.
bool OfferBlocks(BlockShare& share);
// Ends the offer and waits for the shares that workers took to end.
void EndOffer(BlockShare& share);

}  // namespace dto::detail
