// The library's workers when no thread can start: each says so or does the
// work on the caller, at once, and is left in a state that neither waits
// nor ends the process. Runs in a child process whose thread starts fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/thread_starts.h"
#include "utils/message_ordering.h"
#include "utils/read_loop.h"
#include "utils/worker_group.h"

namespace utilsthreadstest {
using namespace std::chrono_literals;

TEST(UtilsThreadStartsChild, DISABLED_WorkersWithoutThreads) {
  if (auto why = testsupport::FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  const auto started = std::chrono::steady_clock::now();

  // The read loop stays stopped and says why; nothing of it runs.
  std::atomic<int> loops{0}, ends{0};
  utils::ReadLoop loop([&]() -> errors::Err { ++loops; return nullptr; },
                       [&](errors::Err) { ++ends; });
  errors::Err err = loop.Restart();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InternalError);
  EXPECT_EQ(err->Message(), "Cannot start the reader loop: Resource temporarily unavailable");
  EXPECT_FALSE(loop.IsRunning());
  EXPECT_TRUE(loop.WaitToStop());
  EXPECT_EQ(loops.load() + ends.load(), 0);

  // The ordering stays stopped and refuses writes instead of waiting for a
  // worker that is not there.
  std::atomic<int> gaps{0};
  utils::MessageOrdering<std::string> ordering(4, 10s, [&] { ++gaps; });
  utils::PlainErr refused = ordering.Reset();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Message(), "Cannot start the ordering worker: Resource temporarily unavailable");
  utils::PlainErr write = ordering.Write("0", 0);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->Message(), "Unexpected write");
  ordering.Stop();

  // A worker group: Start refuses and leaves the function unrun;
  // StartOrRunHere runs it on the caller.
  utils::WorkerGroup group;
  std::atomic<int> ran{0};
  EXPECT_FALSE(group.Start([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 0);
  std::thread::id where;
  EXPECT_TRUE(group.StartOrRunHere([&] {
    ++ran;
    where = std::this_thread::get_id();
  }));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_TRUE(group.WaitFor(0s));
  EXPECT_EQ(group.Shutdown(), 0u);

  // None of it waited out a limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(gaps.load(), 0);
}

TEST(UtilsThreadStarts, WorkersWithoutThreadsRefuseOrRunOnTheCaller) {
  testsupport::RunChildTest("UtilsThreadStartsChild.DISABLED_WorkersWithoutThreads");
}

}  // namespace utilsthreadstest
