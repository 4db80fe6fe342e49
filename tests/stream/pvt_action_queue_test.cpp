// The action queue of a live PVT sequence: where a flush starts, the points
// around an entry, and history dropped from the front without moving the
// entries that stay, however many wait behind a point.
#include <gtest/gtest.h>

#include <vector>

#include "stream/pvt_live.h"

namespace pvtqueuetest {
namespace {

using stream::pvtActionQueue;
using stream::pvtBufferedAction;

pvtBufferedAction PointEntry(double position, bool sent = false) {
  pvtBufferedAction a;
  a.sent = sent;
  a.point.emplace();
  a.point->position.emplace_back(position, "", 0, "pos");
  return a;
}

pvtBufferedAction Command(std::string body) {
  pvtBufferedAction a;
  a.command = std::move(body);
  return a;
}

double PositionAt(const pvtActionQueue& q, size_t i) { return q[i].point->position[0].Value; }

// A point waits with many actions behind it: each new action and each
// flush that cannot complete the point leaves every waiting entry where it
// is, and the cursors answer without looking through them.
TEST(PvtActionQueue, EntriesBehindAWaitingPointStayInPlace) {
  constexpr size_t kBehind = 20000;
  pvtActionQueue q;
  q.Push(PointEntry(0, true));  // the position at setup
  q.Push(PointEntry(1));
  const pvtBufferedAction* waiting = &q[1];
  std::vector<const pvtBufferedAction*> behind;
  for (size_t k = 0; k < kBehind; k++) {
    q.Push(Command("wait " + std::to_string(k)));
    behind.push_back(&q[q.Size() - 1]);
    // What a flush does that stops at the waiting point.
    ASSERT_EQ(q.FirstUnsent(), 1u);
    ASSERT_EQ(q.NextPoint(1), pvtActionQueue::npos);
    ASSERT_EQ(q.PreviousPoint(1), 0u);
    q.Trim();
    ASSERT_EQ(q.Size(), k + 3);
  }
  EXPECT_EQ(&q[1], waiting);
  for (size_t k = 0; k < kBehind; k += 997) EXPECT_EQ(&q[k + 2], behind[k]);

  // The next point completes the waiting one; once everything is sent only
  // the last point is kept, as the previous point of the next one.
  q.Push(PointEntry(2));
  EXPECT_EQ(q.NextPoint(1), kBehind + 2);
  EXPECT_EQ(q.PreviousPoint(kBehind + 2), 1u);
  for (size_t i = q.FirstUnsent(); i < q.Size(); i++) q.MarkSent(i);
  EXPECT_FALSE(q.HasUnsent());
  q.Trim();
  ASSERT_EQ(q.Size(), 1u);
  EXPECT_EQ(PositionAt(q, 0), 2);
  EXPECT_EQ(q.PreviousPoint(1), 0u);
}

// Sent commands after the last sent point are done too: the point moves
// up to the first unsent entry, and the index of points follows it and
// the drops at either end.
TEST(PvtActionQueue, TrimKeepsTheLastSentPointAndEveryUnsentEntry) {
  pvtActionQueue q;
  q.Push(PointEntry(0, true));
  q.Push(PointEntry(1));
  q.Push(Command("a"));
  q.Push(Command("b"));
  q.Push(PointEntry(2));
  q.Push(Command("c"));
  for (size_t i = 1; i < 4; i++) q.MarkSent(i);  // the point 1 and both commands
  q.Trim();
  ASSERT_EQ(q.Size(), 3u);
  EXPECT_EQ(PositionAt(q, 0), 1);
  EXPECT_TRUE(q[0].sent);
  EXPECT_EQ(q.FirstUnsent(), 1u);
  EXPECT_EQ(PositionAt(q, 1), 2);
  EXPECT_EQ(q[2].command, "c");
  EXPECT_EQ(q.PreviousPoint(1), 0u);
  EXPECT_EQ(q.NextPoint(0), 1u);
  EXPECT_EQ(q.NextPoint(1), pvtActionQueue::npos);

  // Cutting at the unsent point leaves the sent one; a new point is found.
  q.Truncate(1);
  EXPECT_FALSE(q.HasUnsent());
  EXPECT_EQ(q.NextPoint(0), pvtActionQueue::npos);
  q.Push(Command("d"));
  q.Push(PointEntry(3));
  EXPECT_EQ(q.NextPoint(0), 2u);
  EXPECT_EQ(q.PreviousPoint(2), 0u);
  // Without a sent point, trimming drops every sent entry.
  q.MarkSent(1);
  q.DropFront(1);
  q.Trim();
  ASSERT_EQ(q.Size(), 1u);
  EXPECT_EQ(PositionAt(q, 0), 3);
  EXPECT_EQ(q.FirstUnsent(), 0u);
  EXPECT_EQ(q.PreviousPoint(0), pvtActionQueue::npos);
}

}  // namespace
}  // namespace pvtqueuetest
