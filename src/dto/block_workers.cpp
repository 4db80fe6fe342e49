#include "dto/block_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "utils/kept_workers.h"

namespace dto::detail {
namespace {

// At most this many workers, whatever the lists: each list takes at most
// three besides its caller.
constexpr size_t kMostWorkers = 3;
// Offers held at once (callers on several threads); a caller whose offer
// finds no room does its list alone.
constexpr size_t kMostOffers = 16;
// A worker with nothing to do for this long ends.
constexpr std::chrono::seconds kIdleFor{5};

// The state the workers share (see utils::KeptWorkers: kept for the
// process, stopped at exit, made anew in the child of a fork).
class BlockWorkers : public utils::KeptWorkers<BlockWorkers> {
 public:
  bool Offer(BlockShare& share) {
    size_t start = 0;
    {
      std::lock_guard lock(mu_);
      if (exiting_ || offers_.size() >= kMostOffers) return false;
      offers_.push_back(&share);
      const size_t waiting = std::min(idle_, share.helpers);
      for (size_t i = 0; i < waiting; i++) ready_.notify_one();
      start = std::min(share.helpers - waiting, kMostWorkers - std::min(kMostWorkers, workers_));
      workers_ += start;
    }
    // A worker that cannot start leaves its share to the caller.
    for (size_t i = 0; i < start; i++) {
      if (group_.Start([this] { Work(); })) continue;
      std::lock_guard lock(mu_);
      workers_ -= start - i;
      break;
    }
    return true;
  }

  void End(BlockShare& share) {
    std::unique_lock lock(mu_);
    offers_.erase(std::find(offers_.begin(), offers_.end(), &share));
    // A share runs blocks of the list, which end; as joining a thread would.
    finished_.wait(lock, [&] { return share.running == 0; });
  }

 private:
  friend class utils::KeptWorkers<BlockWorkers>;
  // At exit, the workers still running a share are waited for this long.
  static constexpr std::chrono::seconds kExitWait{5};

  BlockWorkers() { offers_.reserve(kMostOffers); }

  // The first offer with a share left, its share taken; null if none.
  BlockShare* Take(size_t* t) {
    for (BlockShare* share : offers_) {
      if (share->taken < share->helpers) {
        *t = ++share->taken;
        share->running++;
        return share;
      }
    }
    return nullptr;
  }

  void Work() noexcept {
    std::unique_lock lock(mu_);
    for (;;) {
      size_t t = 0;
      if (BlockShare* share = Take(&t)) {
        lock.unlock();
        share->run(share->ctx, t);
        lock.lock();
        // The caller may return (and the share go) once the lock is free.
        if (--share->running == 0) finished_.notify_all();
        continue;
      }
      if (exiting_) break;
      idle_++;
      const bool woken = ready_.wait_for(lock, kIdleFor, [&] {
        return exiting_ || std::any_of(offers_.begin(), offers_.end(),
                                       [](const BlockShare* s) { return s->taken < s->helpers; });
      });
      idle_--;
      if (!woken) break;
    }
    workers_--;
  }

  std::condition_variable finished_;  // callers wait for the shares taken
  std::vector<BlockShare*> offers_;
  size_t idle_ = 0;
  size_t workers_ = 0;  // started and not yet ended
};

}  // namespace

bool OfferBlocks(BlockShare& share) {
  try {
    return BlockWorkers::Get().Offer(share);
  } catch (...) {
    return false;  // the state could not be made: the caller works alone
  }
}

void EndOffer(BlockShare& share) { BlockWorkers::Get().End(share); }

}  // namespace dto::detail
