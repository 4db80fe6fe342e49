// The event worker on its own: what its destruction waits for. A handler
// held past the stop limit is covered with the interface manager and a real
// device peer (interface_manager_test.cpp).
#include "interfaces/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "support/gate.h"

namespace eventworkertest {
using namespace testsupport;
using namespace std::chrono_literals;
using interfaces::EventWorker;

// The jobs queued when the worker goes are all run, in order, before the
// destruction returns, while they end within the limit.
TEST(EventWorker, RunsWhatIsQueuedBeforeItGoes) {
  std::mutex mutex;
  std::vector<int> ran;
  Gate release;  // outlives the worker, whose destruction the first job may still be leaving
  {
    EventWorker worker(5s);
    ASSERT_TRUE(worker.Post([&] { release.WaitFor(); }));  // the rest queue behind it
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(worker.Post([&, i] {
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mutex);
        ran.push_back(i);
      }));
    }
    release.Open();
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ran[i], i);
}

// A job that destroys the worker (a host's handler that drops the owner)
// does not wait for itself; the jobs behind it are dropped, and the thread
// ends on its own.
TEST(EventWorker, ADestructionFromItsOwnJobDoesNotWaitForItself) {
  auto owner = std::make_shared<std::unique_ptr<EventWorker>>(std::make_unique<EventWorker>(kEventually));
  auto witness = std::make_shared<int>(0);
  // The job holds the gates too: it may still be in Open when the test
  // goes on, so the last of the two to let go ends them.
  auto destroyed = std::make_shared<Gate>();
  auto hold = std::make_shared<Gate>();
  auto laterRan = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE((*owner)->Post([owner, witness, destroyed, hold] {
    hold->WaitFor();
    const auto start = std::chrono::steady_clock::now();
    owner->reset();
    if (std::chrono::steady_clock::now() - start < 1s) destroyed->Open();
  }));
  ASSERT_TRUE((*owner)->Post([laterRan] { *laterRan = true; }));
  owner.reset();  // the job holds the last reference to the worker's owner
  hold->Open();
  ASSERT_TRUE(destroyed->WaitFor()) << "the destruction on the worker's thread waited for itself";
  EXPECT_TRUE(WaitUntilSoleOwner(witness));  // the job, and so the thread, let go
  EXPECT_FALSE(laterRan->load());
}

}  // namespace eventworkertest
