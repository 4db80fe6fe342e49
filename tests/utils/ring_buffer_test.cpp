// The fixed-capacity queue that overwrites its oldest entry.
#include "utils/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace ringbuffertest {

// Drives a fixed-capacity queue through wrap-around, release of held entries, move-only entries
// and concurrent draining. The single-threaded cases check exact contents after each overwrite;
// the threaded one pools what every drain returned and checks the total and uniqueness.
TEST(RingBuffer, WrapsAroundAndOverwritesTheOldest) {
  utils::RingBuffer<int> q(3);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_FALSE(q.Dequeue().has_value());
  EXPECT_FALSE(q.Peek().has_value());
  // With capacity 3, 1 to 3 fill the queue and return false; 4 displaces 1 and 5 displaces 2.
  for (int i = 1; i <= 5; i++) EXPECT_EQ(q.Enqueue(i), i > 3) << i;  // true: the oldest went
  EXPECT_EQ(q.Length(), 3u);
  EXPECT_EQ(q.Capacity(), 3u);
  EXPECT_EQ(q.Snapshot(), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(q.Peek(), 3);
  EXPECT_EQ(q.Dequeue(), 3);
  EXPECT_FALSE(q.Enqueue(6));
  EXPECT_TRUE(q.Enqueue(7));  // overwrites 4
  EXPECT_EQ(q.SnapshotAndClear(), (std::vector<int>{5, 6, 7}));
  EXPECT_TRUE(q.IsEmpty());
  q.Enqueue(8);
  EXPECT_EQ(q.Snapshot(), (std::vector<int>{8}));
  q.Clear();
  EXPECT_EQ(q.Length(), 0u);
  EXPECT_TRUE(q.Snapshot().empty());
}

TEST(RingBuffer, ReleasesEntriesItNoLongerHolds) {
  auto tracked = std::make_shared<int>(1);
  utils::RingBuffer<std::shared_ptr<int>> q(2);
  q.Enqueue(tracked);
  q.Enqueue(std::make_shared<int>(2));
  q.Enqueue(std::make_shared<int>(3));  // drops `tracked`
  EXPECT_EQ(tracked.use_count(), 1);
  // The queue holds 2 and 3 here, so this displaces 2 and the Dequeue removes 3, leaving `tracked`
  // as the sole entry for Clear to release.
  q.Enqueue(tracked);
  (void)q.Dequeue();
  q.Clear();
  EXPECT_EQ(tracked.use_count(), 1);
}

TEST(RingBuffer, HoldsMoveOnlyEntries) {
  utils::RingBuffer<std::unique_ptr<int>> q(2);
  for (int i = 0; i < 3; i++) q.Enqueue(std::make_unique<int>(i));
  auto all = q.SnapshotAndClear();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(*all[0], 1);
  EXPECT_EQ(*all[1], 2);
}

TEST(RingBufferConcurrency, TakesNothingTwiceAndLosesNothingBelowCapacity) {
  // The 4 * 200 = 800 entries fit even if the reader drains nothing until the end, so no overwrite
  // can explain a loss.
  utils::RingBuffer<int> q(1000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++)
    writers.emplace_back([&q, t] {
      // Since i stays below 200, the ranges of the writers never overlap and a repeated value
      // means an entry was taken twice.
      for (int i = 0; i < 200; i++) q.Enqueue(t * 1000 + i);
    });
  std::vector<int> taken;
  std::thread reader([&] {
    for (int i = 0; i < 50; i++) {
      auto part = q.SnapshotAndClear();
      taken.insert(taken.end(), part.begin(), part.end());
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  // The reader may finish its 50 rounds before the writers do; this collects the remainder once
  // both sides are joined.
  auto rest = q.SnapshotAndClear();
  taken.insert(taken.end(), rest.begin(), rest.end());
  ASSERT_EQ(taken.size(), 800u);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
}

}  // namespace ringbuffertest
