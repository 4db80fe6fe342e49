#include "utils/token_map.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using utils::TokenMap;

TEST(TokenMap, HandlesCountUpAndFreedOnesAreNotReused) {
  TokenMap<std::string> map;
  EXPECT_EQ(map.Store("a"), 1);
  EXPECT_EQ(map.Store("b"), 2);
  EXPECT_EQ(map.Store("c"), 3);

  EXPECT_EQ(map.Delete(2), std::optional<std::string>("b"));
  EXPECT_EQ(map.Store("d"), 4);

  EXPECT_EQ(map.Load(1), std::optional<std::string>("a"));
  EXPECT_EQ(map.Load(4), std::optional<std::string>("d"));
  EXPECT_EQ(map.Load(2), std::nullopt);
}

TEST(TokenMap, MissingHandlesAreNotFound) {
  TokenMap<int> map;
  int32_t h = map.Store(7);
  for (int32_t never : {0, -1, h + 1, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(map.Load(never), std::nullopt) << never;
    EXPECT_EQ(map.Delete(never), std::nullopt) << never;
  }
  EXPECT_EQ(map.Delete(h), std::optional<int>(7));
  EXPECT_EQ(map.Delete(h), std::nullopt);
  EXPECT_EQ(map.Load(h), std::nullopt);
}

TEST(TokenMap, SeparateTablesCountSeparately) {
  TokenMap<int> a;
  TokenMap<std::string> b;
  EXPECT_EQ(a.Store(1), 1);
  EXPECT_EQ(b.Store("x"), 1);
  EXPECT_EQ(a.Store(2), 2);
}

// The counter wraps after INT32_MAX back to 1 and skips handles in use.
TEST(TokenMap, WrapsAroundAndSkipsLiveHandles) {
  struct Case {
    const char* name;
    std::vector<int32_t> live;  // handles stored before the counter is moved
    int32_t latest;             // the counter afterwards
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {"wrap to 1", {}, INT32_MAX, {1, 2}},
      {"last handle then wrap", {}, INT32_MAX - 1, {INT32_MAX, 1}},
      {"skip 1 and 2", {1, 2}, INT32_MAX, {3, 4}},
      {"skip a gap", {1, 2, 3}, INT32_MAX, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenMap<int> map;
    std::vector<int32_t> drawn;
    for (size_t i = 0; i < c.live.size(); ++i) drawn.push_back(map.Store(-1));
    ASSERT_EQ(drawn, c.live);
    map.SetLatestIDForTesting(c.latest);
    std::vector<int32_t> got;
    for (size_t i = 0; i < c.expected.size(); ++i) got.push_back(map.Store(static_cast<int>(i)));
    EXPECT_EQ(got, c.expected);
    // The live entries kept their values.
    for (int32_t h : c.live) EXPECT_EQ(map.Load(h), std::optional<int>(-1));
  }

  // A hole left among live handles is reused after the wrap.
  TokenMap<int> map;
  map.Store(1);
  map.Store(2);
  map.Store(3);
  map.Delete(2);
  map.SetLatestIDForTesting(INT32_MAX);
  EXPECT_EQ(map.Store(4), 2);
  EXPECT_EQ(map.Store(5), 4);
}

TEST(TokenMap, ConstructorSetsTheLastHandleDrawn) {
  TokenMap<int> map(INT32_MAX - 1);
  EXPECT_EQ(map.Store(0), INT32_MAX);
  EXPECT_EQ(map.Store(0), 1);
}

// Many threads draw at once, across the wrap-around, while some handles
// below the wrap are still in use: every handle is positive, distinct, not
// one of the live ones, and names the value stored with it.
TEST(TokenMap, ConcurrentDrawsAreDistinctAcrossTheWrap) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  TokenMap<int> map;
  std::set<int32_t> live;
  for (int i = 0; i < 10; ++i) live.insert(map.Store(-1));
  map.SetLatestIDForTesting(INT32_MAX - kThreads * kPerThread / 2);

  std::vector<std::vector<int32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int value = t * kPerThread + i;
        int32_t h = map.Store(value);
        drawn[t].push_back(h);
        // Readers and deleters of other handles run meanwhile.
        if (i % 3 == 0) map.Delete(h);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<int32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      int32_t h = drawn[t][i];
      EXPECT_GT(h, 0);
      EXPECT_EQ(live.count(h), 0u) << h;
      EXPECT_TRUE(all.insert(h).second) << "handle drawn twice: " << h;
      if (i % 3 != 0) {
        EXPECT_EQ(map.Load(h), std::optional<int>(t * kPerThread + i));
      }
    }
  }
  // The draws did cross the wrap.
  EXPECT_TRUE(all.count(INT32_MAX));
  EXPECT_TRUE(all.count(11));
}

}  // namespace
