#include "utils/read_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/gate.h"

namespace {

using testsupport::Gate;
using testsupport::HeldCall;
using testsupport::kEventually;
using testsupport::kNotYet;
using utils::ReadLoop;

// Records what happened, in order, from any thread.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(ReadLoop, WaitToStopReturnsAtOnceWhenNotRunning) {
  std::atomic<int> runs{0};
  ReadLoop loop([&]() -> errors::Err {
    ++runs;
    return nullptr;
  });
  EXPECT_FALSE(loop.IsRunning());
  EXPECT_TRUE(loop.WaitToStopFor(std::chrono::milliseconds(0)));  // never started

  ASSERT_EQ(loop.Restart(), nullptr);
  ASSERT_TRUE(loop.WaitToStopFor(kEventually));
  EXPECT_FALSE(loop.IsRunning());
  EXPECT_TRUE(loop.WaitToStopFor(std::chrono::milliseconds(0)));  // already ended
  loop.WaitToStop();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ReadLoop, RestartWhileRunningIsIgnored) {
  Gate release;
  std::atomic<int> runs{0}, ends{0};
  ReadLoop loop(
      [&]() -> errors::Err {
        ++runs;
        release.WaitFor();
        return nullptr;
      },
      [&](errors::Err) { ++ends; });

  ASSERT_EQ(loop.Restart(), nullptr);
  EXPECT_TRUE(loop.IsRunning());
  EXPECT_EQ(loop.Restart(), nullptr);
  EXPECT_EQ(loop.Restart(), nullptr);
  EXPECT_FALSE(loop.WaitToStopFor(kNotYet));
  release.Open();
  ASSERT_TRUE(loop.WaitToStopFor(kEventually));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ends.load(), 1);

  // Once ended it starts again.
  ASSERT_EQ(loop.Restart(), nullptr);
  ASSERT_TRUE(loop.WaitToStopFor(kEventually));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(ends.load(), 2);
}

// The loop reports not running during the end callback, the callback gets the
// loop's error, and a wait that began before the end returns only after the
// callback has returned.
TEST(ReadLoop, EndCallbackRunsBeforeTheEndSignal) {
  Journal journal;
  Gate loopRelease, inCallback, callbackRelease;
  ReadLoop* self = nullptr;
  ReadLoop loop(
      [&]() -> errors::Err {
        loopRelease.WaitFor();
        journal.Add("loop");
        return errors::ErrConnectionFailed("gone");
      },
      [&](errors::Err err) {
        journal.Add(std::string("end running=") + (self->IsRunning() ? "yes" : "no") +
                    " err=" + (err ? err->Message() : "null"));
        inCallback.Open();
        callbackRelease.WaitFor();
      });
  self = &loop;

  ASSERT_EQ(loop.Restart(), nullptr);
  auto waiter = std::async(std::launch::async, [&] {
    bool stopped = loop.WaitToStopFor(kEventually);
    journal.Add("waited");
    return stopped;
  });
  loopRelease.Open();
  ASSERT_TRUE(inCallback.WaitFor());
  EXPECT_FALSE(loop.IsRunning());
  EXPECT_EQ(waiter.wait_for(kNotYet), std::future_status::timeout);
  callbackRelease.Open();
  ASSERT_EQ(waiter.wait_for(kEventually), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"loop", "end running=no err=gone", "waited"}));
}

// A host handler reached from the end callback may close and reopen the
// connection: that waits for the reader loop and restarts it from the loop's
// own thread. The wait must not wait for itself, and the restart starts a new
// run with a new end signal.
TEST(ReadLoop, EndCallbackMayWaitForAndRestartItsOwnLoop) {
  std::atomic<int> runs{0};
  Gate secondRunEnded;
  std::atomic<bool> waitedInCallback{false};
  ReadLoop* self = nullptr;
  ReadLoop loop(
      [&]() -> errors::Err {
        ++runs;
        self->WaitToStop();  // from the loop function too
        return nullptr;
      },
      [&](errors::Err) {
        if (runs.load() == 1) {
          self->WaitToStop();
          waitedInCallback = true;
          EXPECT_EQ(self->Restart(), nullptr);
        } else {
          secondRunEnded.Open();
        }
      });
  self = &loop;

  ASSERT_EQ(loop.Restart(), nullptr);
  ASSERT_TRUE(secondRunEnded.WaitFor()) << "the loop's own wait deadlocked";
  ASSERT_TRUE(loop.WaitToStopFor(kEventually));
  EXPECT_TRUE(waitedInCallback.load());
  EXPECT_EQ(runs.load(), 2);
}

TEST(ReadLoop, ExceptionInLoopEndsTheRunWithInternalError) {
  std::promise<errors::Err> ended;
  ReadLoop loop([]() -> errors::Err { throw std::runtime_error("boom"); },
                [&](errors::Err err) { ended.set_value(err); });
  ASSERT_EQ(loop.Restart(), nullptr);
  auto got = ended.get_future();
  ASSERT_EQ(got.wait_for(kEventually), std::future_status::ready);
  errors::Err err = got.get();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InternalError);
  EXPECT_EQ(err->Message(), "Reader loop failed: boom");
  EXPECT_TRUE(loop.WaitToStopFor(kEventually));
}

// WaitToStop waits at most the loop's stop limit. A run held up past it, in
// the loop function or in the end callback, is left to finish on its own:
// the loop object may be destroyed meanwhile, and the run still completes,
// touching only what it shares with the loop (under ASan, a touch of the
// destroyed loop fails the test).
TEST(ReadLoop, WaitToStopGivesUpAtTheLimitAndALateRunFinishesWithoutTheLoop) {
  using namespace std::chrono_literals;
  constexpr auto kLimit = 200ms;
  constexpr auto kSlack = 1500ms;
  for (const bool inEndCallback : {false, true}) {
    SCOPED_TRACE(inEndCallback ? "held in the end callback" : "held in the loop function");
    auto held = std::make_shared<HeldCall>();
    auto ends = std::make_shared<std::atomic<int>>(0);
    auto loop = std::make_unique<ReadLoop>(
        [held, inEndCallback]() -> errors::Err {
          if (!inEndCallback) held->Hold();
          return nullptr;
        },
        [held, ends, inEndCallback](errors::Err) {
          if (inEndCallback) held->Hold();
          ++*ends;
        },
        kLimit);
    ASSERT_EQ(loop->Restart(), nullptr);
    ASSERT_TRUE(held->entered.WaitFor());

    const auto start = std::chrono::steady_clock::now();
    auto waited = std::async(std::launch::async, [&] { return loop->WaitToStop(); });
    const bool returned = waited.wait_for(kLimit + kSlack) == std::future_status::ready;
    if (!returned) held->release.Open();  // an unbounded wait: let it end, then fail
    ASSERT_TRUE(returned) << "WaitToStop waited past its limit";
    EXPECT_FALSE(waited.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
    EXPECT_EQ(loop->IsRunning(), !inEndCallback);

    loop.reset();  // the run goes on without its loop
    EXPECT_EQ(ends->load(), 0);
    held->release.Open();
    // The run completes and lets go of everything it held.
    EXPECT_TRUE(testsupport::WaitUntilSoleOwner(held));
    EXPECT_EQ(ends->load(), 1);
    EXPECT_EQ(held->finished.load(), 1);
  }
}

// Within the limit the wait is the same as ever: it returns once the run
// has ended.
TEST(ReadLoop, WaitToStopWaitsForARunThatEndsWithinTheLimit) {
  auto held = std::make_shared<HeldCall>();
  ReadLoop loop([held]() -> errors::Err {
    held->Hold();
    return nullptr;
  });
  ASSERT_EQ(loop.Restart(), nullptr);
  ASSERT_TRUE(held->entered.WaitFor());
  auto waited = std::async(std::launch::async, [&] { return loop.WaitToStop(); });
  EXPECT_EQ(waited.wait_for(kNotYet), std::future_status::timeout);
  held->release.Open();
  ASSERT_EQ(waited.wait_for(kEventually), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(held->finished.load(), 1);
  EXPECT_FALSE(loop.IsRunning());
}

}  // namespace
