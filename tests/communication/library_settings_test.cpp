/*
 * Checks the communication settings, which are shared by the whole process: first their start
 * values, then reads on three threads while the main thread rewrites them. Both tests use the same
 * state, so the second restores the start values before it ends.
 */
#include "communication/library_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(LibrarySettings, StartValues) {
  EXPECT_EQ(communication::GetIdlePollingPeriod(), 50ms);
  EXPECT_TRUE(communication::GetFfCheckEnabled());
  EXPECT_FALSE(communication::IsInternalMode());
  EXPECT_EQ(communication::GetHostLanguage(), "Unknown");
  EXPECT_EQ(communication::GetHostApplication(), "");
  EXPECT_STREQ(communication::kLibraryVersion, "9.3.2");
}

// Readers on other threads see either the old or the new value, never a mix.
TEST(LibrarySettings, ConcurrentWritersAndReadersSeeWholeValues) {
  // Different letters and lengths make a mixed or cut-off copy equal neither string.
  const std::string a(200, 'a'), b(300, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string lang = communication::GetHostLanguage();
        // The start value also counts as whole, since a reader may run before the first write.
        if (lang != a && lang != b && lang != "Unknown") torn++;
        std::string app = communication::GetHostApplication();
        if (app != a && app != b && !app.empty()) torn++;
        auto period = communication::GetIdlePollingPeriod();
        if (period != 50ms && period != 10ms && period != 20ms) torn++;
        (void)communication::GetFfCheckEnabled();
      }
    });
  }
  for (int i = 0; i < 2000; i++) {
    communication::SetHostLanguage(i % 2 ? a : b);
    communication::SetHostApplication(i % 2 ? b : a);
    communication::SetIdlePollingPeriod(i % 2 ? 10ms : 20ms);
    communication::SetInternalMode(i % 2);
  }
  // Must come before the joins: the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The last pass has i = 1999, which is odd, so the language ends as a and internal mode as true.
  EXPECT_EQ(communication::GetHostLanguage(), a);
  EXPECT_TRUE(communication::IsInternalMode());

  // EXPECT failures do not leave the test, so this restore still runs after one.
  communication::SetHostLanguage("Unknown");
  communication::SetHostApplication("");
  communication::SetIdlePollingPeriod(50ms);
  communication::SetInternalMode(false);
}

}  // namespace
