// Event delivery through the shared object: immediate through the host's
// handler, queued and polled, and the handler/tag pair under concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "dto/test_records.h"
#include "support/qrn_library.h"

namespace eventstest {
using namespace testsupport;

using Events = QrnTest;

void EmitSync(int mode) {
  Answer a = CallPath("test/emit_event_sync", nullptr, mode);
  EXPECT_TRUE(a.ok()) << a.envelope.errorMessage;
}

// Checks that the parts hold `count` test events in `mode`.
void ExpectTestEvents(const Parts& p, size_t count, int mode) {
  ASSERT_EQ(p.parts.size(), 2 * count);
  ASSERT_EQ(p.total, MakeBuffer(p.parts).size());
  for (size_t i = 0; i < p.parts.size(); i += 2) {
    dto::GatewayEvent env;
    dto::TestEvent data;
    const Bytes& e = p.parts[i];
    const Bytes& d = p.parts[i + 1];
    ASSERT_TRUE((mode == 0 ? env.FromBytes(e) : env.FromBytesJson(e.data(), e.size())).ok());
    ASSERT_TRUE((mode == 0 ? data.FromBytes(d) : data.FromBytesJson(d.data(), d.size())).ok());
    EXPECT_EQ(env.event, "test/event");
    EXPECT_EQ(data.data, "testing event data");
  }
}

// Takes everything queued at that moment. The buffer goes back through the library's own free_buf,
// and the parts stay usable after that.
Parts Poll() {
  void* buf = Qrn().poll_events();
  Parts p = Split(buf);
  Qrn().free_buf(buf);
  return p;
}

TEST_F(Events, EmptyPollIsTheFourByteBuffer) {
  void* buf = Qrn().poll_events();
  ASSERT_NE(buf, nullptr);
  Parts p = Split(buf);
  EXPECT_EQ(p.total, 4u);
  EXPECT_TRUE(p.parts.empty());
  Qrn().free_buf(buf);
}

TEST_F(Events, QueueKeepsTheNewest128AndEmptiesOnPoll) {
  Qrn().set_event_mode(2);  // any value but 0 queues
  // All events are alike, so this shows how many are kept but not which ones.
  for (int i = 0; i < 130; i++) EmitSync(0);
  ExpectTestEvents(Poll(), 128, 0);
  EXPECT_EQ(Poll().total, 4u);
}

TEST_F(Events, QueuedEventsAreEncodedInTheModeOfThePoll) {
  Qrn().set_event_mode(1);
  EmitSync(0);
  EmitSync(0);
  // Both events were emitted in mode 0. The switch comes before the poll, so JSON parts show that
  // the queue holds records and not encoded bytes.
  Qrn().set_serialization_mode(1);
  Parts p = Poll();
  ExpectTestEvents(p, 2, 1);
  ASSERT_FALSE(p.parts.empty());
  EXPECT_EQ(p.parts[0], Text(R"({"event":"test/event"})"));
}

std::atomic<int> g_immediate{0};
std::atomic<long long> g_lastTag{0};
std::atomic<bool> g_onCallerThread{false};
std::thread::id g_caller;

// Notes the tag and whether it runs on the thread stored in g_caller, which the test has to set
// before emitting. It decodes in mode 0 only.
void CountImmediate(void* buf, long long tag) {
  Parts p = Split(buf);
  ExpectTestEvents(p, 1, 0);
  g_lastTag = tag;
  g_onCallerThread = std::this_thread::get_id() == g_caller;
  g_immediate++;
}

// Holds the event count at the moment of the answer. The start value of -1 tells an answer that
// never came from one that came before the event, which would store 0.
std::atomic<int> g_eventsAtAnswer{-1};
void NoteAnswer(void*, long long) { g_eventsAtAnswer = g_immediate.load(); }

TEST_F(Events, ImmediateEventReachesTheHandlerBeforeTheAnswer) {
  g_immediate = 0;
  g_caller = std::this_thread::get_id();
  Qrn().set_event_handler(77, CountImmediate);
  EXPECT_EQ(*Qrn().event_handler, CountImmediate);
  EXPECT_EQ(*Qrn().event_handler_tag, 77);
  Bytes req = Request("test/emit_event_sync", nullptr, 0);
  // With flag 0 the answer arrives before call returns, so the values below can be read without
  // waiting.
  Qrn().call(req.data(), 0, NoteAnswer, 0);
  EXPECT_EQ(g_eventsAtAnswer.load(), 1);
  EXPECT_EQ(g_lastTag.load(), 77);
  EXPECT_TRUE(g_onCallerThread.load());
  EXPECT_EQ(Poll().total, 4u);
}

TEST_F(Events, SwitchingBackToImmediateLeavesQueuedEventsInPlace) {
  g_immediate = 0;
  Qrn().set_event_handler(1, CountImmediate);
  Qrn().set_event_mode(1);
  EmitSync(0);
  Qrn().set_event_mode(0);
  EmitSync(0);
  // The first event stays queued when the mode changes and is not passed to the handler. Only the
  // second is delivered, which leaves one for the poll.
  EXPECT_EQ(g_immediate.load(), 1);
  ExpectTestEvents(Poll(), 1, 0);
}

TEST_F(Events, ImmediateEventWithoutHandlerIsDropped) {
  EmitSync(0);  // no handler: must neither crash nor queue
  EXPECT_EQ(Poll().total, 4u);
  EXPECT_TRUE(CallPath("test/request_no_response", nullptr, 0).ok());
}

std::atomic<int> g_reentered{0};
// Makes a call and a poll from inside the delivery. If the library held a plain mutex around the
// callback and needed it for either of them, this would hang.
void HandlerCallingBack(void* event, long long) {
  ExpectTestEvents(Split(event), 1, 0);
  if (CallPath("test/request_no_response", nullptr, 0).ok()) g_reentered++;
  void* buf = Qrn().poll_events();
  Qrn().free_buf(buf);
}

TEST_F(Events, HandlerMayCallBackIntoTheLibrary) {
  g_reentered = 0;
  Qrn().set_event_handler(0, HandlerCallingBack);
  EmitSync(0);
  EXPECT_EQ(g_reentered.load(), 1);
}

// Two handlers, each set only with its own tag: a handler that ever sees the
// other's tag got a torn pair.
std::atomic<int> g_pairs{0};
std::atomic<int> g_torn{0};
void HandlerOne(void* buf, long long tag) {
  ExpectTestEvents(Split(buf), 1, 0);
  g_pairs++;
  if (tag != 1) g_torn++;
}
void HandlerTwo(void* buf, long long tag) {
  ExpectTestEvents(Split(buf), 1, 0);
  g_pairs++;
  if (tag != 2) g_torn++;
}

TEST_F(Events, HandlerAndTagAreReadAsAPairUnderConcurrency) {
  g_pairs = 0;
  g_torn = 0;
  // A handler is set before the threads start, because an event without one is dropped and the
  // total of 300 would not be reached.
  Qrn().set_event_handler(1, HandlerOne);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; i++) {
      if (i % 2) Qrn().set_event_handler(1, HandlerOne);
      else Qrn().set_event_handler(2, HandlerTwo);
    }
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; t++)
    emitters.emplace_back([] {
      for (int i = 0; i < 100; i++) EmitSync(0);
    });
  // The flipper stops only after the emitters are done, so the pair may change during any of the 3
  // times 100 deliveries.
  for (auto& t : emitters) t.join();
  stop = true;
  flipper.join();
  EXPECT_EQ(g_pairs.load(), 300);
  EXPECT_EQ(g_torn.load(), 0);
}

TEST_F(Events, ConcurrentEmittersAndPollersLoseNothingBelowCapacity) {
  Qrn().set_event_mode(1);
  std::atomic<bool> done{false};
  size_t polled = 0;
  std::thread poller([&] {
    while (!done) {
      Parts p = Poll();
      // The count is taken from the parts, so this checks content and pairing, not quantity. Three
      // parts would give a count of 1 and fail, since 2 are then expected.
      ExpectTestEvents(p, p.parts.size() / 2, 0);
      polled += p.parts.size() / 2;
    }
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; t++)
    emitters.emplace_back([] {
      // Four threads with 30 events each make 120, below the capacity of 128, so nothing is
      // dropped even if the poller never gets a turn.
      for (int i = 0; i < 30; i++) EmitSync(0);
    });
  for (auto& t : emitters) t.join();
  done = true;
  poller.join();
  // Picks up events queued after the poller's last round. The plain counter is safe to use here
  // because the poller has been joined.
  polled += Poll().parts.size() / 2;
  EXPECT_EQ(polled, 120u);
}

}  // namespace eventstest
