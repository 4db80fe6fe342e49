#include "utils/message_ordering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Ordering = utils::MessageOrdering<std::string>;

std::vector<std::string> Drain(Ordering& o) {
  std::vector<std::string> out;
  while (auto item = o.OrderedData().TryPop()) out.push_back(*item);
  return out;
}

struct OrderCase {
  const char* name;
  std::vector<uint32_t> ids;
  std::vector<std::string> expected;
};

// Each id is written with its own number as data; what comes out must be the
// released run in order, without waiting for any timer.
TEST(MessageOrdering, ReleasesInNumberOrder) {
  const OrderCase cases[] = {
      {"in order", {0, 1, 2}, {"0", "1", "2"}},
      {"late first", {1, 2, 0}, {"0", "1", "2"}},
      {"duplicate after release", {0, 0, 1}, {"0", "1"}},
      {"duplicate while stored", {2, 2, 1, 0}, {"0", "1", "2"}},
      {"gap left open", {0, 2, 3}, {"0"}},
      {"interleaved", {3, 0, 2, 1, 4}, {"0", "1", "2", "3", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> timeouts{0};
    Ordering o(10, 10s, [&] { ++timeouts; });
    o.Reset();
    for (uint32_t id : c.ids) ASSERT_EQ(o.Write(std::to_string(id), id), nullptr);
    // Write returns when the worker took the item; give it time to release.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Drain(o), c.expected);
    o.Stop();
    EXPECT_EQ(timeouts.load(), 0);
  }
}

// Ids compare by signed 32-bit difference: after 4294967295 comes 0, and an
// id just below the expected one is late, not far ahead.
TEST(MessageOrdering, NumberingWraps) {
  struct {
    uint32_t id, next;
    int32_t distance;
  } const cases[] = {
      {0, 0xFFFFFFFFu, 1},
      {0xFFFFFFFFu, 0, -1},
      {5, 3, 2},
      {3, 5, -2},
      {0x80000000u, 0, INT32_MIN},
      {0x7FFFFFFFu, 0, INT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::IdDistance(c.id, c.next), c.distance) << c.id << " " << c.next;

  // The worker applies it: 0xFFFFFFFF is behind 0, so it is late and dropped.
  Ordering o(10, 10s, [] {});
  o.Reset();
  ASSERT_EQ(o.Write("late", 0xFFFFFFFFu), nullptr);
  ASSERT_EQ(o.Write("0", 0), nullptr);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Drain(o), (std::vector<std::string>{"0"}));
  o.Stop();
}

TEST(MessageOrdering, GapTimeoutEndsTheWorkerOnce) {
  std::atomic<int> timeouts{0};
  Ordering o(10, 100ms, [&] { ++timeouts; });
  o.Reset();
  ASSERT_EQ(o.Write("1", 1), nullptr);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(o.Write("2", 2), nullptr);  // does not restart the timer
  std::this_thread::sleep_for(90ms);
  EXPECT_EQ(timeouts.load(), 1);
  auto err = o.Write("0", 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Stopped");
  EXPECT_TRUE(Drain(o).empty());
  o.Stop();
  EXPECT_EQ(timeouts.load(), 1);
}

// A closed gap stops its timer: nothing fires after the time-out.
TEST(MessageOrdering, ClosedGapStopsTheTimer) {
  std::atomic<int> timeouts{0};
  Ordering o(10, 60ms, [&] { ++timeouts; });
  o.Reset();
  ASSERT_EQ(o.Write("1", 1), nullptr);
  ASSERT_EQ(o.Write("0", 0), nullptr);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(o.Write("2", 2), nullptr);
  o.Stop();
}

// A second copy of a stored item is dropped: once the gap closes nothing is
// left behind to run the gap timer out.
TEST(MessageOrdering, DuplicateOfAStoredItemLeavesNothingBehind) {
  std::atomic<int> timeouts{0};
  Ordering o(10, 60ms, [&] { ++timeouts; });
  o.Reset();
  for (uint32_t id : {1u, 1u, 0u}) ASSERT_EQ(o.Write(std::to_string(id), id), nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(Drain(o), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(o.Write("2", 2), nullptr);
  o.Stop();
}

// With a cost bound (here the length of the text) items stored behind a gap
// give up at once past it, and released items wait while the queue holds it.
TEST(MessageOrdering, CostBound) {
  auto length = [](const std::string& s) { return s.size(); };
  {
    std::atomic<int> timeouts{0};
    Ordering o(10, 10s, [&] { ++timeouts; }, {100, length});
    o.Reset();
    ASSERT_EQ(o.Write(std::string(60, 'a'), 1), nullptr);
    ASSERT_EQ(o.Write(std::string(40, 'b'), 2), nullptr);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(timeouts.load(), 0);  // exactly at the bound: still waiting
    ASSERT_EQ(o.Write("c", 3), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (timeouts.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(timeouts.load(), 1);
    o.Stop();
  }
  {
    Ordering o(10, 10s, [] {}, {100, length});
    o.Reset();
    ASSERT_EQ(o.Write(std::string(500, 'a'), 0), nullptr);  // alone it always fits
    ASSERT_EQ(o.Write(std::string(10, 'b'), 1), nullptr);   // taken; waits for room
    std::atomic<bool> returned{false};
    std::thread writer([&] {
      (void)o.Write("c", 2);
      returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(o.OrderedData().Size(), 1u);
    EXPECT_EQ(o.OrderedData().TryPop()->size(), 500u);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned.load());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Drain(o), (std::vector<std::string>{std::string(10, 'b'), "c"}));
    EXPECT_EQ(o.OrderedData().Cost(), 0u);
    o.Stop();
    writer.join();
  }
}

TEST(MessageOrdering, OverflowBehindAGapGivesUpAtOnce) {
  std::atomic<int> timeouts{0};
  Ordering o(10, 10s, [&] { ++timeouts; });
  o.Reset();
  for (uint32_t id = 1; id < 100; ++id) ASSERT_EQ(o.Write("x", id), nullptr);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(timeouts.load(), 0);  // 99 stored: still waiting
  ASSERT_EQ(o.Write("x", 100), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (timeouts.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(timeouts.load(), 1);
  ASSERT_NE(o.Write("0", 0), nullptr);
  o.Stop();
}

TEST(MessageOrdering, WriteStates) {
  Ordering o(10, 10s, [] {});
  auto err = o.Write("0", 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Unexpected write");
  o.Reset();
  ASSERT_EQ(o.Write("0", 0), nullptr);
  ASSERT_EQ(o.Write("1", 1), nullptr);
  o.Reset();  // numbering restarts at 0
  ASSERT_EQ(o.Write("again", 0), nullptr);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Drain(o), (std::vector<std::string>{"0", "1", "again"}));
  o.Stop();
  err = o.Write("1", 1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Unexpected write");
}

// A full queue blocks the worker and so the writer; Stop wakes both.
TEST(MessageOrdering, FullQueuePushesBackAndStopReleasesWriter) {
  Ordering o(2, 10s, [] {});
  o.Reset();
  ASSERT_EQ(o.Write("0", 0), nullptr);
  ASSERT_EQ(o.Write("1", 1), nullptr);
  ASSERT_EQ(o.Write("2", 2), nullptr);  // taken; the worker now waits for room
  std::atomic<bool> returned{false};
  utils::PlainErr blocked;
  std::thread writer([&] {
    blocked = o.Write("3", 3);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(o.OrderedData().TryPop(), std::optional<std::string>("0"));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(blocked, nullptr);
  std::thread late([&] { (void)o.Write("9", 9); });
  o.Stop();
  writer.join();
  late.join();
}

// What a closed gap released no longer counts against the cost bound: items
// near the bound stored behind one gap, the gap closed, and as much again
// stored behind a new gap is no reason to give up.
TEST(MessageOrdering, CostOfReleasedItemsIsGivenBack) {
  auto length = [](const std::string& s) { return s.size(); };
  std::atomic<int> timeouts{0};
  Ordering o(10, 10s, [&] { ++timeouts; }, {100, length});
  o.Reset();
  ASSERT_EQ(o.Write(std::string(45, 'a'), 1), nullptr);
  ASSERT_EQ(o.Write(std::string(45, 'b'), 2), nullptr);  // 90 of 100 behind the gap at 0
  // The released items, as many as expected or what came within 2 s.
  auto take = [&o](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    std::vector<std::string> out;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (auto item = o.OrderedData().TryPop()) {
        out.push_back(*item);
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return out;
  };
  ASSERT_EQ(o.Write("0", 0), nullptr);
  EXPECT_EQ(take(3), (std::vector<std::string>{"0", std::string(45, 'a'), std::string(45, 'b')}));
  // The gap at 3: 90 again behind it.
  ASSERT_EQ(o.Write(std::string(45, 'c'), 4), nullptr);
  ASSERT_EQ(o.Write(std::string(45, 'd'), 5), nullptr);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(timeouts.load(), 0);
  ASSERT_EQ(o.Write("3", 3), nullptr);
  EXPECT_EQ(take(3), (std::vector<std::string>{"3", std::string(45, 'c'), std::string(45, 'd')}));
  EXPECT_EQ(timeouts.load(), 0);
  o.Stop();
}

}  // namespace
