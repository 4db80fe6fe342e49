#include "utils/worker_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/gate.h"

namespace {

using testsupport::Gate;
using testsupport::kEventually;
using testsupport::kNotYet;
using utils::WorkerGroup;

TEST(WorkerGroup, WorkersRunOnTheirOwnThreadsAndWaitEndsWhenAllHaveFinished) {
  WorkerGroup group;
  Gate release;
  constexpr int kWorkers = 4;
  std::atomic<int> finished{0};
  std::atomic<int> onCaller{0};
  const std::thread::id caller = std::this_thread::get_id();
  for (int i = 0; i < kWorkers; i++) {
    ASSERT_TRUE(group.Start([&] {
      if (std::this_thread::get_id() == caller) onCaller++;
      release.WaitFor();
      finished++;
    }));
  }
  EXPECT_EQ(group.Running(), size_t{kWorkers});
  EXPECT_FALSE(group.WaitFor(kNotYet));
  EXPECT_EQ(finished.load(), 0);

  release.Open();
  ASSERT_TRUE(group.WaitFor(kEventually));
  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_EQ(onCaller.load(), 0);
  EXPECT_EQ(group.Running(), size_t{0});
  group.Wait();  // nothing left: returns at once
}

// A wait covers the workers started before it, not the ones that follow:
// otherwise a stream of new workers would keep a shutdown waiting.
TEST(WorkerGroup, WaitCoversOnlyTheWorkersStartedBeforeIt) {
  WorkerGroup group;
  Gate first, later;
  ASSERT_TRUE(group.Start([&] { first.WaitFor(); }));
  auto waited = std::async(std::launch::async, [&] { return group.WaitFor(kEventually); });
  // The wait has begun once it is still running after the window.
  ASSERT_EQ(waited.wait_for(kNotYet), std::future_status::timeout);
  ASSERT_TRUE(group.Start([&] { later.WaitFor(); }));
  first.Open();
  ASSERT_EQ(waited.wait_for(kEventually), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(group.Running(), size_t{1});
  later.Open();
  EXPECT_TRUE(group.WaitFor(kEventually));
}

TEST(WorkerGroup, ClosedGroupRefusesStartsAndLetsRunningWorkersFinish) {
  WorkerGroup group;
  Gate release;
  std::atomic<bool> earlyDone{false};
  ASSERT_TRUE(group.Start([&] {
    release.WaitFor();
    earlyDone = true;
  }));
  group.Close();

  std::atomic<int> ranAfterClose{0};
  EXPECT_FALSE(group.Start([&] { ranAfterClose++; }));
  EXPECT_FALSE(group.StartOrRunHere([&] { ranAfterClose++; }));
  EXPECT_EQ(group.Running(), size_t{1});

  release.Open();
  ASSERT_TRUE(group.WaitFor(kEventually));
  EXPECT_TRUE(earlyDone.load());
  EXPECT_EQ(ranAfterClose.load(), 0);
}

TEST(WorkerGroup, DestructionWaitsForRunningWorkers) {
  auto group = std::make_unique<WorkerGroup>();
  Gate release;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(group->StartOrRunHere([&release, finished] {
    release.WaitFor();
    std::this_thread::sleep_for(kNotYet);
    *finished = true;
  }));
  auto destroyed = std::async(std::launch::async, [&] {
    group.reset();
    return finished->load();
  });
  EXPECT_EQ(destroyed.wait_for(kNotYet), std::future_status::timeout);
  release.Open();
  ASSERT_EQ(destroyed.wait_for(kEventually), std::future_status::ready);
  EXPECT_TRUE(destroyed.get());
}

// What a worker's function holds is released while the worker still counts,
// so a wait that returns knows none of it is still being torn down.
TEST(WorkerGroup, WorkerCountsUntilWhatItsFunctionHeldIsReleased) {
  WorkerGroup group;
  Gate releaseHeld;
  std::atomic<bool> heldGone{false};
  struct Held {
    Held(Gate& g, std::atomic<bool>& flag) : gate(g), gone(flag) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Gate& gate;
    std::atomic<bool>& gone;
    ~Held() {
      gate.WaitFor();
      gone = true;
    }
  };
  // The function is the only holder.
  ASSERT_TRUE(group.Start([held = std::make_shared<Held>(releaseHeld, heldGone)] {}));
  EXPECT_FALSE(group.WaitFor(kNotYet));
  releaseHeld.Open();
  ASSERT_TRUE(group.WaitFor(kEventually));
  EXPECT_TRUE(heldGone.load());
}

TEST(WorkerGroup, ExceptionLeavingAWorkerIsDroppedAndTheGroupGoesOn) {
  WorkerGroup group;
  ASSERT_TRUE(group.Start([] { throw std::runtime_error("worker failed"); }));
  ASSERT_TRUE(group.WaitFor(kEventually));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Start([&] { ran = true; }));
  ASSERT_TRUE(group.WaitFor(kEventually));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(group.Running(), size_t{0});
}

// A worker may wait for its own group (a shutdown run from a worker): it
// waits for the other workers, never for itself.
TEST(WorkerGroup, WaitOnAWorkerWaitsForTheOthersOnly) {
  WorkerGroup group;
  Gate other;
  ASSERT_TRUE(group.Start([&] { other.WaitFor(); }));
  std::promise<bool> waitedOnWorker;
  auto result = waitedOnWorker.get_future();
  ASSERT_TRUE(group.Start([&] { waitedOnWorker.set_value(group.WaitFor(kEventually)); }));
  EXPECT_EQ(result.wait_for(kNotYet), std::future_status::timeout);
  other.Open();
  ASSERT_EQ(result.wait_for(kEventually), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(group.WaitFor(kEventually));
}

// The workers may hold the last reference to the group's owner: the last to
// let go destroys the group on its own thread, which then waits for the
// other workers but not for itself, and the worker touches the group no more.
TEST(WorkerGroup, GroupDestroyedByItsLastWorkerDoesNotWaitForThatWorker) {
  std::promise<std::thread::id> ownerGone;
  auto destroyedOn = ownerGone.get_future();
  struct Reporter {
    std::promise<std::thread::id>& gone;
    ~Reporter() { gone.set_value(std::this_thread::get_id()); }
  };
  struct Owner {
    explicit Owner(std::promise<std::thread::id>& gone) : reporter{gone} {}
    Reporter reporter;  // goes after the group has finished waiting
    WorkerGroup group;
  };
  auto owner = std::make_shared<Owner>(ownerGone);
  Gate release;
  std::mutex lock;
  std::vector<std::thread::id> workers;
  constexpr int kWorkers = 3;
  for (int i = 0; i < kWorkers; i++) {
    ASSERT_TRUE(owner->group.Start([owner, &release, &lock, &workers] {
      {
        std::lock_guard guard(lock);
        workers.push_back(std::this_thread::get_id());
      }
      release.WaitFor();
    }));
  }
  owner.reset();
  release.Open();
  ASSERT_EQ(destroyedOn.wait_for(kEventually), std::future_status::ready);
  const std::thread::id on = destroyedOn.get();
  std::lock_guard guard(lock);
  EXPECT_NE(std::find(workers.begin(), workers.end(), on), workers.end());
}

// Starts from several threads race a close and waits: exactly the starts
// that were accepted run, each once, and a wait after the close covers them.
TEST(WorkerGroup, ConcurrentStartsRacingACloseRunExactlyTheAcceptedWorkers) {
  WorkerGroup group;
  constexpr int kThreads = 4, kStartsEach = 50;
  std::atomic<int> accepted{0}, ran{0};
  Gate go;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      go.WaitFor();
      for (int i = 0; i < kStartsEach; i++) {
        const bool took = t % 2 == 0 ? group.Start([&] { ran++; }) : group.StartOrRunHere([&] { ran++; });
        if (took) accepted++;
      }
    });
  }
  threads.emplace_back([&] {
    go.WaitFor();
    for (int i = 0; i < 20; i++) EXPECT_TRUE(group.WaitFor(kEventually));
  });
  go.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  group.Close();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(group.WaitFor(kEventually));
  EXPECT_FALSE(group.Start([] {}));
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(group.Running(), size_t{0});
}

}  // namespace
