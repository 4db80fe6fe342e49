/*
 * Exercises a close signal that threads can wait on or subscribe to. The first close fixes the
 * outcome: if it carries an error, one receive takes that error, and later receives give null.
 * Receivers share the state of their channel, so what one takes is gone for the others. A timed or
 * non-blocking receive gives nullopt while the channel is open, which is not the same as a
 * contained null. Callbacks run on the closing thread, so the threaded tests use gates and futures
 * to fix the order of events.
 */
#include "utils/close_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "support/gate.h"

namespace {

using testsupport::Gate;
using testsupport::kEventually;
using testsupport::kNotYet;
using utils::CloseChannel;
using utils::PlainErr;

TEST(CloseChannel, ErrorGoesToTheFirstReceiverThenClosedStateToAll) {
  CloseChannel ch;
  auto rx = ch.Channel();
  EXPECT_FALSE(ch.IsClosed());
  EXPECT_EQ(rx.TryReceive(), std::nullopt);
  EXPECT_EQ(rx.ReceiveFor(kNotYet), std::nullopt);

  EXPECT_EQ(ch.Reason(), nullptr);
  PlainErr e = utils::NewPlainError("router gone");
  ch.CloseWithErr(e);
  ch.CloseWithErr(utils::NewPlainError("later"));  // changes nothing
  ch.Close();
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_EQ(ch.Reason(), e);  // telling why takes nothing from the receiver
  EXPECT_EQ(rx.Receive(), e);
  EXPECT_EQ(rx.Receive(), nullptr);
  EXPECT_EQ(ch.Reason(), e);
  // The error is held once for the whole channel, not per receiver, so a receiver made now finds
  // only the closed state. The explicit optional holds a null pointer; a bare nullopt would mean
  // still open.
  EXPECT_EQ(ch.Channel().TryReceive(), std::optional<PlainErr>(nullptr));
  EXPECT_EQ(rx.ReceiveFor(kNotYet), std::optional<PlainErr>(nullptr));
}

TEST(CloseChannel, CloseWithoutErrorGivesClosedStateOnly) {
  CloseChannel ch;
  ch.Close();
  ch.CloseWithErr(utils::NewPlainError("too late"));
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_EQ(ch.Channel().Receive(), nullptr);
  EXPECT_EQ(ch.Channel().Receive(), nullptr);
}

// Waiting receivers all wake; exactly one of them gets the error, which is the
// error of exactly one of the racing closes.
TEST(CloseChannel, ConcurrentClosesDeliverOneErrorToOneReceiver) {
  CloseChannel ch;
  constexpr int kReceivers = 4, kClosers = 4;
  std::vector<std::future<std::optional<PlainErr>>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    // The timed wait turns a missed wake-up into nullopt, which the assert below reports, instead
    // of a test that hangs.
    receivers.push_back(std::async(std::launch::async, [rx = ch.Channel()] { return rx.ReceiveFor(kEventually); }));
  }
  std::vector<PlainErr> errs;
  // All errors exist before a closer starts, so the threads only read this vector and it cannot
  // reallocate under them.
  for (int i = 0; i < kClosers; ++i) errs.push_back(utils::NewPlainError("closer " + std::to_string(i)));
  std::vector<std::thread> closers;
  for (int i = 0; i < kClosers; ++i) closers.emplace_back([&, i] { ch.CloseWithErr(errs[i]); });
  for (auto& t : closers) t.join();

  std::vector<PlainErr> got;
  for (auto& r : receivers) {
    std::optional<PlainErr> v = r.get();
    ASSERT_TRUE(v.has_value()) << "a receiver was not woken";
    if (*v) got.push_back(*v);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(std::find(errs.begin(), errs.end(), got[0]), errs.end());
}

TEST(CloseChannel, SubscribersRunOnceOnClose) {
  CloseChannel ch;
  auto rx = ch.Channel();
  std::atomic<int> first{0}, cancelled{0}, late{0};
  uint64_t a = rx.Subscribe([&] { ++first; });
  uint64_t b = rx.Subscribe([&] { ++cancelled; });
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  rx.Unsubscribe(b);

  ch.Close();
  ch.Close();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);
  // Subscribing after the close runs the callback at once.
  EXPECT_EQ(rx.Subscribe([&] { ++late; }), 0u);
  EXPECT_EQ(late.load(), 1);
  // Both calls must do no harm: the callback of a has already run, and 0 is the id given when
  // nothing stays registered.
  rx.Unsubscribe(a);
  rx.Unsubscribe(0);
}

// Unsubscribe waits for a callback that is running on the closing thread, so
// its captures may be freed afterwards; a callback may unsubscribe itself.
TEST(CloseChannel, UnsubscribeWaitsForARunningCallback) {
  CloseChannel ch;
  auto rx = ch.Channel();
  Gate running, release;
  std::atomic<bool> finished{false};
  uint64_t id = 0;
  std::atomic<uint64_t> selfId{0};
  id = rx.Subscribe([&] {
    running.Open();
    release.WaitFor();
    finished = true;
  });
  // The id is known only after Subscribe returns, so the callback reads it through a variable when
  // it runs. The close starts after this assignment.
  selfId = rx.Subscribe([&] { rx.Unsubscribe(selfId.load()); });

  auto closer = std::async(std::launch::async, [&] { ch.Close(); });
  // The callback must have started before Unsubscribe is called; otherwise it could be removed
  // without running and there would be nothing to wait for.
  ASSERT_TRUE(running.WaitFor());
  auto unsubscriber = std::async(std::launch::async, [&] {
    rx.Unsubscribe(id);
    return finished.load();
  });
  EXPECT_EQ(unsubscriber.wait_for(kNotYet), std::future_status::timeout);
  release.Open();
  ASSERT_EQ(unsubscriber.wait_for(kEventually), std::future_status::ready);
  EXPECT_TRUE(unsubscriber.get());
  // Close returning also shows that the callback that unsubscribes itself did not wait for its own
  // end.
  ASSERT_EQ(closer.wait_for(kEventually), std::future_status::ready);
}

TEST(CloseChannel, ReceiverOutlivesTheChannel) {
  std::optional<utils::CloseReceiver> rx;
  {
    CloseChannel ch;
    rx = ch.Channel();
    ch.Close();
  }
  // The channel object is gone here, so the receiver itself has to keep the shared state alive.
  EXPECT_EQ(rx->Receive(), nullptr);
}

}  // namespace
