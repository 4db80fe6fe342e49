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

// Held by a worker's function: tells when the function has been released,
// which the worker does after its function returned and just before it
// reports its end to the group's bookkeeping.
struct ReleaseSignal {
  std::promise<void> released;
  ~ReleaseSignal() { released.set_value(); }
};

// Every wait of the group has a deadline: a worker that blocks past the
// shutdown limit is left running, and later finishes with the group gone
// (under the address sanitizer, a touch of the freed group shows here).
TEST(WorkerGroup, DestructionGivesUpAtTheShutdownLimitAndTheLateWorkerFinishesAfterIt) {
  constexpr auto kLimit = std::chrono::milliseconds(300);
  auto group = std::make_unique<WorkerGroup>(kLimit);
  Gate release;
  std::atomic<bool> ranToTheEnd{false};
  auto signal = std::make_shared<ReleaseSignal>();
  auto released = signal->released.get_future();
  ASSERT_TRUE(group->Start([&release, &ranToTheEnd, signal] {
    ranToTheEnd = release.WaitFor();
  }));
  signal.reset();

  const auto start = std::chrono::steady_clock::now();
  group.reset();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kLimit);
  EXPECT_LT(waited, kEventually);
  EXPECT_EQ(released.wait_for(kNotYet), std::future_status::timeout);  // still running

  release.Open();
  ASSERT_EQ(released.wait_for(kEventually), std::future_status::ready);
  EXPECT_TRUE(ranToTheEnd.load());
}

// Shutdown tells how many workers it left; the workers that finished in
// time are not among them, and the destructor that follows does not wait
// again. A plain Wait is bounded by the same limit.
TEST(WorkerGroup, ShutdownCountsTheWorkersItLeftAndWaitIsBoundedByTheLimit) {
  constexpr auto kLimit = std::chrono::milliseconds(300);
  auto group = std::make_unique<WorkerGroup>(kLimit);
  Gate blocked, quick;
  auto signal = std::make_shared<ReleaseSignal>();
  auto released = signal->released.get_future();
  ASSERT_TRUE(group->Start([&blocked, signal] { blocked.WaitFor(); }));
  signal.reset();
  ASSERT_TRUE(group->Start([&quick] { quick.WaitFor(); }));

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(group->Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);

  quick.Open();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(group->Shutdown(), size_t{1});
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
  EXPECT_FALSE(group->Start([] {}));

  start = std::chrono::steady_clock::now();
  group.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);

  blocked.Open();
  EXPECT_EQ(released.wait_for(kEventually), std::future_status::ready);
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
