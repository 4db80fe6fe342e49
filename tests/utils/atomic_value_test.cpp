#include "utils/atomic_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Readers racing a writer always see one whole value (checked for races by
// the ThreadSanitizer build).
TEST(AtomicValue, ReadersSeeWholeValues) {
  const std::string a(64, 'a'), b(64, 'b');
  utils::AtomicValue<std::string> value(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string s = value.Get();
        if (s != a && s != b) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) value.Set(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(value.Get(), a);
}

}  // namespace
