#include "communication/binary_request_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "communication/transports.h"
#include "support/absent_device_holds.h"
#include "support/binary_peer.h"
#include "support/case_table.h"
#include "support/gate.h"
#include "support/silent_peer.h"
#include "support/stall_watch.h"

namespace {

using namespace std::chrono_literals;
using communication::BinaryMessage;
using communication::BinaryRequestManager;
using communication::RequestOptions;
using testsupport::BinaryAnswers;
using testsupport::BinaryPeer;
using testsupport::PacketBytes;
using testsupport::PeerAnswer;
using testsupport::PeerPacket;
using testsupport::StallWatch;
using BinClock = std::chrono::steady_clock;

// How late a deadline may pass on a loaded machine and still count as on time.
constexpr auto kBinSlack = 400ms;

BinaryMessage Cmd(int32_t device, int32_t command, int32_t data = 0, int32_t id = 0) {
  return BinaryMessage{device, static_cast<dto::BinaryCommandCode>(command), id, data};
}

RequestOptions Within(std::chrono::milliseconds timeout, bool collect = false) {
  RequestOptions o;
  o.CollectMultiple = collect;
  o.Timeout = timeout;
  return o;
}

// What the manager handed to its owner.
struct BinEventLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<BinaryMessage> unknown;
  std::vector<BinaryMessage> alerts;
  std::vector<errors::Err> errors;
  std::vector<errors::Err> ended;

  template <class T>
  void Add(std::vector<T>& list, T value) {
    {
      std::lock_guard guard(lock);
      list.push_back(std::move(value));
    }
    changed.notify_all();
  }
  template <class T>
  std::vector<T> Get(std::vector<T>& list) {
    std::lock_guard guard(lock);
    return list;
  }
  template <class T>
  bool WaitFor(std::vector<T>& list, size_t n) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, testsupport::kEventually, [&] { return list.size() >= n; });
  }
};

// A manager over loopback TCP to a scripted binary peer.
struct BinLink {
  std::unique_ptr<BinaryPeer> peer = BinaryPeer::Tcp();
  std::shared_ptr<communication::TCPConnection> port;
  std::shared_ptr<BinEventLog> log = std::make_shared<BinEventLog>();
  std::unique_ptr<BinaryRequestManager> manager;

  explicit BinLink(bool ids) {
    auto [p, err] = communication::OpenTCP("127.0.0.1", peer->Port());
    if (err) throw std::runtime_error(err->Error());
    port = p;
    communication::BinaryRequestManagerEvents events;
    // The owner's log itself, not something that keeps it alive: the
    // manager, dropped first, waits for its callbacks.
    BinEventLog* l = log.get();
    events.UnknownResponse = [l](const BinaryMessage& m) { l->Add(l->unknown, m); };
    events.Alert = [l](const BinaryMessage& m) { l->Add(l->alerts, m); };
    events.Error = [l](const errors::Err& e, const std::shared_ptr<communication::IO>&) {
      l->Add(l->errors, e);
    };
    events.Ended = [l](const errors::Err& e) { l->Add(l->ended, e); };
    manager = communication::NewBinaryRequestManager(
        std::make_shared<communication::BinaryProtocolCommunication>(port,
                                                                     communication::BinaryProtocolOptions{ids}),
        std::move(events));
  }
  ~BinLink() {
    port->Close();
    manager->WaitToStop();
  }
  // Every packet replies to itself with data = device * 100 + command.
  void EchoAll() {
    peer->OnPacket([](const PeerPacket& p) {
      return BinaryAnswers{PeerAnswer(
          PacketBytes(p.device(), p.command(), p.device() * 100 + p.command(), p.id()))};
    });
  }
};

using BinResult = std::pair<std::vector<BinaryMessage>, errors::Err>;

// --- Matching --------------------------------------------------------------

// Outcome letters: O the request got exactly the injected packet, P pre-empted,
// T timed out.
struct MatchCase {
  const char* name;
  bool ids;
  std::vector<BinaryMessage> pending;  // sent in this order
  std::array<uint8_t, 6> reply;        // what the device sends next
  std::string outcomes;
  size_t unknown = 0;
  size_t alerts = 0;
};

char Outcome(const BinResult& r, const BinaryMessage& expected) {
  if (!r.second) return r.first.size() == 1 && r.first[0] == expected ? 'O' : '?';
  if (r.second->Type() == dto::Errors::CommandPreempted) return 'P';
  if (r.second->Type() == dto::Errors::RequestTimeout) return 'T';
  return '!';
}

// "<outcomes> unknown=<n> alerts=<n>" of one case.
std::string RunMatchCase(const MatchCase& c) {
  BinLink link(c.ids);
  std::vector<std::future<BinResult>> futures;
  for (size_t i = 0; i < c.pending.size(); i++) {
    const BinaryMessage command = c.pending[i];
    futures.push_back(std::async(std::launch::async, [&link, command] {
      return link.manager->Request(command, Within(1000ms));
    }));
    // Fixes the sending order.
    if (!link.peer->WaitForPackets(i + 1)) return "request " + std::to_string(i) + " never sent";
  }
  link.peer->Send(c.reply);
  const BinaryMessage expected = communication::DecodeBinaryMessage(c.reply, c.ids).first;
  std::string outcomes;
  for (auto& f : futures) outcomes += Outcome(f.get(), expected);
  return outcomes + " unknown=" + std::to_string(link.log->Get(link.log->unknown).size()) +
         " alerts=" + std::to_string(link.log->Get(link.log->alerts).size());
}

TEST(BinaryRequestMatching, RepliesCompleteTheRightRequests) {
  const std::vector<MatchCase> cases = {
      {"reply by device and command", false, {Cmd(1, 50), Cmd(2, 50), Cmd(1, 51)},
       PacketBytes(2, 50, 9), "TOT"},
      {"newest of equal commands", false, {Cmd(1, 50), Cmd(1, 50)}, PacketBytes(1, 50, 9), "TO"},
      {"device 0 request takes any device", false, {Cmd(0, 50)}, PacketBytes(3, 50, 9), "O"},
      {"setting read by its number", false, {Cmd(1, 53, 37)}, PacketBytes(1, 37, 9), "O"},
      {"error code = command / 100", false, {Cmd(1, 20), Cmd(1, 21), Cmd(2, 20)},
       PacketBytes(1, 255, 2003), "OTT"},
      {"error code = command", false, {Cmd(1, 40), Cmd(1, 41)}, PacketBytes(1, 255, 40), "OT"},
      {"error 71 for command 73", false, {Cmd(1, 73)}, PacketBytes(1, 255, 71), "O"},
      {"error 64 takes the newest", false, {Cmd(1, 40), Cmd(1, 50), Cmd(2, 55)},
       PacketBytes(1, 255, 64), "TOT"},
      {"error 14 matches nothing", false, {Cmd(1, 14), Cmd(1, 20)}, PacketBytes(1, 255, 14), "TT",
       1},
      {"error of another device", false, {Cmd(1, 20)}, PacketBytes(2, 255, 2003), "T", 1},
      {"move reply pre-empts older requests of its device", false,
       {Cmd(1, 21), Cmd(0, 55), Cmd(2, 21), Cmd(1, 53, 5), Cmd(1, 20)}, PacketBytes(1, 20, 9),
       "PPTPO"},
      {"newer requests stay", false, {Cmd(1, 20), Cmd(1, 21)}, PacketBytes(1, 20, 9), "OT"},
      {"stray move reply spares settings", false,
       {Cmd(1, 21), Cmd(1, 53, 5), Cmd(1, 54), Cmd(1, 60), Cmd(2, 22)}, PacketBytes(1, 20, 9),
       "PTTTT", 1},
      {"non-move reply pre-empts nothing", false, {Cmd(1, 21), Cmd(1, 50)}, PacketBytes(1, 50, 9),
       "TO"},
      {"reply-only packet is an alert", false, {Cmd(1, 10)}, PacketBytes(1, 10, 9), "T", 0, 1},
      {"unclaimed reply is unknown", false, {Cmd(1, 50)}, PacketBytes(1, 51, 9), "T", 1},
      {"id picks the older request", true, {Cmd(1, 50), Cmd(1, 50)}, PacketBytes(1, 50, 9, 1),
       "OT"},
      {"error by id", true, {Cmd(1, 20), Cmd(1, 21)}, PacketBytes(1, 255, 2003, 2), "TO"},
      {"error with unknown id", true, {Cmd(1, 20)}, PacketBytes(1, 255, 64, 9), "T", 1},
      {"reply with unknown id", true, {Cmd(1, 20)}, PacketBytes(1, 50, 0, 9), "T", 1},
      // With ids a message is taken only by the request on its id that went
      // to its device; another device's is a stray, which pre-empts as a
      // reply matching no request does.
      {"reply of another device on the id", true, {Cmd(2, 21), Cmd(1, 20)}, PacketBytes(2, 20, 9, 2), "PT", 1},
      {"error of another device on the id", true, {Cmd(1, 20)}, PacketBytes(2, 255, 64, 1), "T", 1},
      {"any device on the id of a device 0 request", true, {Cmd(0, 50)}, PacketBytes(3, 50, 9, 1), "O"},
      {"renumber answered from the new number", true, {Cmd(3, 2, 5)}, PacketBytes(5, 2, 5, 1), "O"},
      {"renumber refused by the old number", true, {Cmd(3, 2, 5)}, PacketBytes(3, 255, 2, 1), "O"},
  };
  // The cases run side by side, each on its own link, so their time limits overlap.
  std::vector<std::future<std::string>> results;
  for (const auto& c : cases) results.push_back(std::async(std::launch::async, RunMatchCase, c));
  for (size_t i = 0; i < cases.size(); i++) {
    const MatchCase& c = cases[i];
    EXPECT_EQ(results[i].get(), c.outcomes + " unknown=" + std::to_string(c.unknown) +
                                    " alerts=" + std::to_string(c.alerts))
        << c.name;
  }
}

TEST(BinaryRequestMatching, PreEmptedRequestFailsWithItsCommandNumber) {
  BinLink link(false);
  auto older = std::async(std::launch::async,
                          [&] { return link.manager->Request(Cmd(1, 21, 500), Within(5s)); });
  ASSERT_TRUE(link.peer->WaitForPackets(1));
  const auto started = BinClock::now();
  link.peer->Send(PacketBytes(1, 20, 7));
  auto [messages, err] = older.get();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::CommandPreempted);
  EXPECT_EQ(err->Message(),
            "Command 21 was pre-empted by a subsequent command or interrupted by the device.");
  EXPECT_LT(BinClock::now() - started, kBinSlack);
  // The reply went to the owner, on the read loop after it woke the request.
  ASSERT_TRUE(link.log->WaitFor(link.log->unknown, 1));
  EXPECT_EQ(link.log->Get(link.log->unknown).size(), 1u);
}

// A reply that arrives after a request was pre-empted but before its waiter
// has woken is no answer to it: the pre-emption stands, the reply is unknown.
TEST(BinaryRequestMatching, ReplyRightAfterThePreEmptionDoesNotUndoIt) {
  BinLink link(false);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; round++) {
    auto older = std::async(std::launch::async,
                            [&] { return link.manager->Request(Cmd(1, 21, 500), Within(5s)); });
    ASSERT_TRUE(link.peer->WaitForPackets(round + 1));
    // In one write, so the read loop handles the second packet while the
    // waiter is still waking.
    std::vector<uint8_t> both;
    for (const auto& packet : {PacketBytes(1, 20, 7), PacketBytes(1, 21, 8)}) {
      both.insert(both.end(), packet.begin(), packet.end());
    }
    link.peer->Send(both);
    auto [messages, err] = older.get();
    ASSERT_NE(err, nullptr) << "round " << round << ": " << messages.size() << " messages";
    EXPECT_EQ(err->Type(), dto::Errors::CommandPreempted);
    // Both packets went to no one; the next round starts only then, so its
    // request cannot meet this round's second packet.
    ASSERT_TRUE(link.log->WaitFor(link.log->unknown, 2 * (round + 1)));
  }
}

// --- Requests ----------------------------------------------------------------

TEST(BinaryRequests, RequestReturnsItsReplyAndErrorRepliesAsMessages) {
  BinLink link(false);
  link.peer->OnPacket([](const PeerPacket& p) {
    if (p.command() == 20) return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), 255, 2003))};
    return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), p.command(), p.data32() * 2))};
  });
  auto [replies, err] = link.manager->Request(Cmd(4, 60, 1000000000, 77));
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(replies, std::vector<BinaryMessage>{Cmd(4, 60, 2000000000)});
  // The caller's id does not travel without ids.
  EXPECT_EQ(link.peer->Received().at(0).bytes, PacketBytes(4, 60, 1000000000));

  auto [errorReply, err2] = link.manager->Request(Cmd(4, 20, 5));
  ASSERT_EQ(err2, nullptr) << err2->String();
  EXPECT_EQ(errorReply, std::vector<BinaryMessage>{Cmd(4, 255, 2003)});
  EXPECT_TRUE(link.log->Get(link.log->unknown).empty());
}

TEST(BinaryRequests, TimeLimitsEndOnTime) {
  BinLink link(false);  // the peer stays silent
  struct TimeCase {
    std::optional<RequestOptions> options;
    std::chrono::milliseconds expected;
  };
  const std::vector<TimeCase> cases = {
      {std::nullopt, 500ms}, {Within(150ms), 150ms}, {Within(0ms), 500ms}, {Within(-1ms), 500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.count());
    const auto start = BinClock::now();
    auto [messages, err] = link.manager->Request(Cmd(1, 50), c.options);
    const auto elapsed = BinClock::now() - start;
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::RequestTimeout);
    EXPECT_EQ(err->Message(), "Device has not responded in given timeout");
    EXPECT_TRUE(messages.empty());
    EXPECT_GE(elapsed, c.expected);
    EXPECT_LT(elapsed, c.expected + kBinSlack);
  }
}

TEST(BinaryRequests, CollectingKeepsEveryReplyUntilSilence) {
  // Each message restarts the full limit, so the gaps of 75 ms (175 ms to
  // spare on a loaded machine) never end it, though the last reply comes
  // later than one limit after the request: the collection ends one limit
  // after the last reply, at 550 ms. A collection that the limit ended
  // before that was stalled past the spare time on the way (peer, reader or
  // caller), and the attempt is made again; one that never restarted the
  // limit ends so in every attempt.
  const std::vector<BinaryMessage> all = {Cmd(1, 50, 1), Cmd(2, 50, 2), Cmd(3, 50, 3), Cmd(4, 50, 4),
                                          Cmd(5, 50, 5)};
  constexpr int kAttempts = 3;
  for (int attempt = 1;; attempt++) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    BinLink link(false);  // each attempt its own, without the late replies of the last
    link.peer->OnPacket([](const PeerPacket&) {
      BinaryAnswers out;
      for (int32_t i = 0; i < 5; i++) out.push_back(PeerAnswer(PacketBytes(i + 1, 50, i + 1), 75ms * i));
      return out;
    });
    const auto start = BinClock::now();
    auto [messages, err] = link.manager->Request(Cmd(0, 50), Within(250ms, true));
    const auto elapsed = BinClock::now() - start;
    const bool endedEarly = (!err || err->Type() == dto::Errors::RequestTimeout) && elapsed < 550ms;
    if (endedEarly && attempt < kAttempts) continue;
    ASSERT_EQ(err, nullptr) << err->String();
    EXPECT_EQ(messages, all);
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 550ms + kBinSlack);
    break;
  }
}

// A device that goes on answering a broadcast once made the request store
// every reply and wait for ever.
TEST(BinaryRequests, ACollectionKeepsABoundedNumberOfReplies) {
  BinLink link(false);
  link.peer->OnPacket([](const PeerPacket&) {
    BinaryAnswers out;
    for (int32_t i = 0; i < 300; i++) out.push_back(PeerAnswer(PacketBytes(1, 50, i), 0ms));
    return out;
  });
  auto [messages, err] = link.manager->Request(Cmd(0, 50), Within(250ms, true));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidData);
  EXPECT_EQ(err->Message(), "The answer to command 50 has more than 256 replies; the request was abandoned.");
  EXPECT_TRUE(messages.empty());
}

// Timed to the millisecond, so kept out of the thread sanitizer's run.
TEST(CollectionDeadline, ATricklingBroadcastEndsByTheOverallDeadline) {
  // A reply every 25 ms for 10 s, with a time limit of 100 ms: the overall
  // deadline is 60 limits, 6 s (240 replies, below the bound of 256, which
  // the replies pass at 6.4 s where the deadline does not end them). Only a
  // stall of 75 ms (of the peer, the reader or the caller) ends the
  // collection before its overall deadline. Such an attempt, ended by the
  // time limit before the overall deadline, proves nothing here and is made
  // again (a stall of one thread need not show in the watch, which only
  // says why).
  static constexpr auto kLimit = 100ms, kGap = 25ms;
  constexpr int kAttempts = 3;
  for (int attempt = 1;; attempt++) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    BinLink link(false);
    link.peer->OnPacket([](const PeerPacket&) {
      BinaryAnswers out;
      for (int32_t i = 0; i < 400; i++) out.push_back(PeerAnswer(PacketBytes(1, 50, i), kGap * i));
      return out;
    });
    StallWatch watch;
    const auto start = BinClock::now();
    auto [messages, err] = link.manager->Request(Cmd(0, 50), Within(kLimit, true));
    const auto elapsed = BinClock::now() - start;
    const bool overdue = err && err->Type() == dto::Errors::Timeout;
    const bool endedByTheLimit = !err || err->Type() == dto::Errors::RequestTimeout;
    if (endedByTheLimit && elapsed < kLimit * 60 && attempt < kAttempts) continue;
    ASSERT_TRUE(overdue) << (err ? err->String() : "no error") << " with " << messages.size() << " replies after "
                         << elapsed.count() << " ns; the longest stall: " << watch.Longest().count() << " us";
    EXPECT_EQ(err->Message(),
              "The answer to command 50 did not end within 60 times the request's time limit; the request was "
              "abandoned.");
    EXPECT_GE(elapsed, 6000ms);
    EXPECT_LT(elapsed, 6000ms + kBinSlack);
    break;
  }
}

TEST(BinaryRequests, InvalidRequestsFailWithoutReachingTheDevice) {
  BinLink link(true);
  for (int32_t device : {256, -1}) {
    auto [m, err] = link.manager->Request(Cmd(device, 50));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(),
              "Device number is out of range. Legal device addresses are from 0 to 255.");
    ASSERT_NE(link.manager->RequestNoResponse(Cmd(device, 50)), nullptr);
  }

  // Data the packet cannot carry is refused before anything is sent, and is
  // no failure of the connection: nothing goes to Error, which would close
  // it, and the next request is served (on the first id).
  for (const int32_t data : {8388608, -8388609}) {
    auto [m, err] = link.manager->Request(Cmd(1, 20, data));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
    EXPECT_EQ(err->Message(), "Data value is too large for the Binary Protocol with IDs enabled.");
    auto noWait = link.manager->RequestNoResponse(Cmd(1, 20, data));
    ASSERT_NE(noWait, nullptr);
    EXPECT_EQ(noWait->Type(), dto::Errors::InvalidArgument);
  }

  // The first packet on the wire is the valid one, sent with id 0.
  ASSERT_EQ(link.manager->RequestNoResponse(Cmd(7, 1, -3, 44)), nullptr);
  ASSERT_TRUE(link.peer->WaitForPackets(1));
  std::this_thread::sleep_for(testsupport::kNotYet);
  ASSERT_EQ(link.peer->Received().size(), 1u);
  EXPECT_EQ(link.peer->Received()[0].bytes, PacketBytes(7, 1, -3, 0));
  link.EchoAll();
  auto [served, err] = link.manager->Request(Cmd(1, 20, 8388607));
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(served, std::vector<BinaryMessage>{Cmd(1, 20, 120, 1)});
  EXPECT_TRUE(link.log->Get(link.log->errors).empty());
}

TEST(BinaryRequests, MessageIdsRunFromOneAndRestartAfterReset) {
  BinLink link(true);
  link.EchoAll();
  std::vector<int32_t> replyIds;
  auto send = [&] {
    auto [replies, err] = link.manager->Request(Cmd(2, 50, -4, 200));
    ASSERT_EQ(err, nullptr) << err->String();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Data, 250);
    replyIds.push_back(replies[0].ID);
  };
  send();
  send();
  send();
  link.manager->ResetIDs();
  send();
  EXPECT_EQ(replyIds, (std::vector<int32_t>{1, 2, 3, 1}));
  std::vector<int32_t> sentIds;
  for (const auto& p : link.peer->Received()) {
    sentIds.push_back(p.id());
    EXPECT_EQ(p.data24(), -4);
  }
  EXPECT_EQ(sentIds, replyIds);
}

TEST(BinaryRequests, IdsRunOutAtTwoHundredFiftyFivePendingRequests) {
  BinLink link(true);  // silent peer: every request stays pending
  std::vector<std::future<BinResult>> pending;
  for (int i = 0; i < 255; i++) {
    pending.push_back(std::async(std::launch::async,
                                 [&] { return link.manager->Request(Cmd(1, 50), Within(20s)); }));
  }
  ASSERT_TRUE(link.peer->WaitForPackets(255));
  // One more waits its time limit for an id, then is refused.
  const auto refused = BinClock::now();
  auto [m, err] = link.manager->Request(Cmd(1, 50));
  const auto waited = BinClock::now() - refused;
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::OutOfRequestIds);
  EXPECT_EQ(err->Message(), "Maximum number of simultaneous requests was reached");
  EXPECT_GE(waited, BinaryRequestManager::kDefaultTimeout);
  EXPECT_LT(waited, BinaryRequestManager::kDefaultTimeout + kBinSlack);
  std::vector<bool> seen(256, false);
  for (const auto& p : link.peer->Received()) {
    EXPECT_GE(p.id(), 1);
    EXPECT_FALSE(seen[p.id()]) << "id " << p.id() << " given twice";
    seen[p.id()] = true;
  }

  // A pending request that is answered frees its id for one that waits.
  auto waiting = std::async(std::launch::async, [&] { return link.manager->Request(Cmd(1, 51), Within(20s)); });
  std::this_thread::sleep_for(testsupport::kNotYet);
  const auto answered = BinClock::now();
  link.peer->Send(PacketBytes(1, 50, 0, 100));
  ASSERT_TRUE(link.peer->WaitForPackets(256));
  EXPECT_LT(BinClock::now() - answered, kBinSlack);
  EXPECT_EQ(link.peer->Received()[255].bytes, PacketBytes(1, 51, 0, 100));

  // Closing wakes all of them at once.
  const auto start = BinClock::now();
  link.port->Close();
  pending.push_back(std::move(waiting));
  int served = 0;
  for (auto& f : pending) {
    auto r = f.get();
    if (!r.second) {
      served++;
      EXPECT_EQ(r.first, std::vector<BinaryMessage>{Cmd(1, 50, 0, 100)});
      continue;
    }
    EXPECT_EQ(r.second->Type(), dto::Errors::ConnectionClosed);
  }
  EXPECT_EQ(served, 1);
  EXPECT_LT(BinClock::now() - start, 2s);
}

// --- Message ids owed a reply ----------------------------------------------

// A message on a pending request's id from a device the request did not go
// to (a late reply to an earlier request on that id) goes to the owner, and
// the request still takes its own reply.
TEST(BinaryMessageIds, AnotherDevicesMessageOnTheIdLeavesTheRequestToItsOwnReply) {
  for (const auto& stray : {PacketBytes(2, 20, 7, 1), PacketBytes(2, 255, 64, 1)}) {
    SCOPED_TRACE(stray[1]);
    BinLink link(true);
    auto pending = std::async(std::launch::async, [&] { return link.manager->Request(Cmd(1, 20, 5), Within(5s)); });
    ASSERT_TRUE(link.peer->WaitForPackets(1));
    ASSERT_EQ(link.peer->Received()[0].id(), 1);
    link.peer->Send(stray);
    ASSERT_TRUE(link.log->WaitFor(link.log->unknown, 1));
    EXPECT_EQ(link.log->Get(link.log->unknown)[0], communication::DecodeBinaryMessage(stray, true).first);
    EXPECT_EQ(pending.wait_for(testsupport::kNotYet), std::future_status::timeout);
    link.peer->Send(PacketBytes(1, 20, 5, 1));
    auto [replies, err] = pending.get();
    ASSERT_EQ(err, nullptr) << err->String();
    EXPECT_EQ(replies, std::vector<BinaryMessage>{Cmd(1, 20, 5, 1)});
  }
}

// A device that stops answering for a while and then answers everything it
// got, in order, under 16 callers with short time limits: each late reply
// comes on an id that a request timed out on. No request may be answered
// with another request's reply (each call's data is its own). The ids held
// for the late replies make requests to that device wait or be refused
// while it is silent, and its replies free them as they come.
TEST(BinaryMessageIds, AStalledDeviceCatchingUpAnswersNoRequestWithAnotherOnesReply) {
  BinLink link(true);
  const auto stallEnd = BinClock::now() + 3s;
  link.peer->OnPacket([stallEnd](const PeerPacket& p) {
    const auto wait = std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(stallEnd - BinClock::now()));
    return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), p.command(), p.data24(), p.id()), wait)};
  });
  // Requests made this long after the stall find every late reply in.
  const auto settled = stallEnd + 300ms;
  const auto stop = stallEnd + 700ms;
  constexpr int kCallers = 16;
  struct Tally {
    int wrong = 0, held = 0, calledLate = 0, servedLate = 0;
    std::string unexpected;
  };
  std::vector<Tally> tallies(kCallers);
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; caller++) {
    callers.emplace_back([&, caller] {
      Tally& t = tallies[caller];
      // Three of four callers to device 1: more requests in the stall than it has ids.
      const int32_t device = caller % 4 == 3 ? 2 : 1;
      for (int32_t n = 0; BinClock::now() < stop; n++) {
        const int32_t data = caller * 100000 + n;
        const bool late = BinClock::now() >= settled;
        auto [replies, err] = link.manager->Request(Cmd(device, 50, data), Within(100ms));
        if (late) t.calledLate++;
        if (!err) {
          const bool own = replies.size() == 1 && replies[0].Device == device && replies[0].Data == data;
          if (!own) t.wrong++;
          if (own && late) t.servedLate++;
        } else if (err->Type() == dto::Errors::OutOfRequestIds) {
          t.held++;
          EXPECT_EQ(err->Message(), errors::ErrOutOfRequestIDsHeld()->Message());
        } else if (err->Type() != dto::Errors::RequestTimeout) {
          t.unexpected = err->String();
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  Tally all;
  for (const Tally& t : tallies) {
    all.wrong += t.wrong;
    all.held += t.held;
    all.calledLate += t.calledLate;
    all.servedLate += t.servedLate;
    EXPECT_EQ(t.unexpected, "");
  }
  EXPECT_EQ(all.wrong, 0) << all.held << " refused for held ids";
  ASSERT_GT(all.calledLate, 0);
  EXPECT_GE(all.servedLate * 10, all.calledLate * 9)
      << all.servedLate << " of " << all.calledLate << " served once the device had caught up";
}

// Ids whose requests to device 1 timed out are owed device 1's late
// replies: none is given to another request to device 1 until its reply
// comes or its window ends, while device 2, which owes nothing, is served.
TEST(BinaryMessageIds, IdsOwedByADeviceWaitForItsReplyOrTheWindowsEnd) {
  BinLink link(true);
  // Device 1 never answers command 50; everything else is echoed at once.
  link.peer->OnPacket([](const PeerPacket& p) {
    if (p.device() == 1 && p.command() == 50) return BinaryAnswers{};
    return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), p.command(), p.data24(), p.id()))};
  });
  auto timeOut = [&](int n) {
    std::vector<std::future<BinResult>> requests;
    for (int i = 0; i < n; i++) {
      requests.push_back(std::async(std::launch::async,
                                    [&link, i] { return link.manager->Request(Cmd(1, 50, i), Within(200ms)); }));
    }
    for (auto& f : requests) {
      auto r = f.get();
      ASSERT_NE(r.second, nullptr);
      EXPECT_EQ(r.second->Type(), dto::Errors::RequestTimeout);
    }
  };
  const auto firstOwed = BinClock::now();
  timeOut(254);
  const auto allOwed = BinClock::now();

  // At the limit: the one id left serves device 1, also after the ids
  // restart from 1.
  link.manager->ResetIDs();
  auto [atLimit, err1] = link.manager->Request(Cmd(1, 51, 1));
  ASSERT_EQ(err1, nullptr) << err1->String();
  EXPECT_EQ(atLimit, std::vector<BinaryMessage>{Cmd(1, 51, 1, 255)});

  // Just past it: with that id owed too, device 1 waits its time limit and
  // is refused; device 2 is served.
  timeOut(1);
  const auto refused = BinClock::now();
  auto [none, err2] = link.manager->Request(Cmd(1, 51, 2), Within(300ms));
  const auto waited = BinClock::now() - refused;
  ASSERT_NE(err2, nullptr);
  EXPECT_EQ(err2->Type(), dto::Errors::OutOfRequestIds);
  EXPECT_EQ(err2->Message(), errors::ErrOutOfRequestIDsHeld()->Message());
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 300ms + kBinSlack);
  auto [other, err3] = link.manager->Request(Cmd(2, 51, 3));
  ASSERT_EQ(err3, nullptr) << err3->String();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].Data, 3);

  // A late reply frees its id at once, for the request that waits for one;
  // the reply itself goes to the owner.
  auto waiting = std::async(std::launch::async, [&] { return link.manager->Request(Cmd(1, 51, 4), Within(5s)); });
  std::this_thread::sleep_for(testsupport::kNotYet);
  const auto late = BinClock::now();
  link.peer->Send(PacketBytes(1, 50, 77, 77));
  auto [freed, err4] = waiting.get();
  ASSERT_EQ(err4, nullptr) << err4->String();
  EXPECT_EQ(freed, std::vector<BinaryMessage>{Cmd(1, 51, 4, 77)});
  EXPECT_LT(BinClock::now() - late, kBinSlack);
  ASSERT_TRUE(link.log->WaitFor(link.log->unknown, 1));
  EXPECT_EQ(link.log->Get(link.log->unknown)[0], Cmd(1, 50, 77, 77));

  // With that id owed again, a request to device 1 is served once the
  // first window ends, and not before.
  timeOut(1);
  auto [afterWindow, err5] = link.manager->Request(Cmd(1, 51, 5), Within(15s));
  const auto served = BinClock::now();
  ASSERT_EQ(err5, nullptr) << err5->String();
  EXPECT_EQ(afterWindow.size(), 1u);
  EXPECT_GE(served, firstOwed + 200ms + communication::RequestManager::kLateReplyWindow);
  EXPECT_LT(served, allOwed + communication::RequestManager::kLateReplyWindow + kBinSlack);
}

// Device 1 answers every request to all devices at once, on its id, with
// data 301; device 2 speaks only when the test sends for it.
void OnlyDevice1AnswersAll(BinLink& link) {
  link.peer->OnPacket([](const PeerPacket& p) {
    if (p.device() != 0) return BinaryAnswers{};
    return BinaryAnswers{PeerAnswer(PacketBytes(1, p.command(), 301, p.id()))};
  });
}

// 255 requests to every device, each answered by device 1 alone: every id
// then holds a window that any other device may still answer.
void MissedByAllButDevice1OnEveryId(BinLink& link) {
  std::vector<bool> seen(256, false);
  for (int i = 0; i < 255; i++) {
    auto [replies, err] = link.manager->Request(Cmd(0, 50), Within(2s));
    ASSERT_EQ(err, nullptr) << err->String();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_FALSE(seen[replies[0].ID]) << "id " << replies[0].ID << " twice";
    seen[replies[0].ID] = true;
  }
}

struct ServedPastLate {
  BinResult result;
  int32_t id = -1;  // the request's id
};

// Makes the request; once its packet is out, device 2's late answer `late`
// (if any) comes, then the answers of the devices `answering` on the
// request's id, device d with data 300 + d. The replies come back ordered
// by device.
ServedPastLate RequestPastALateAnswer(BinLink& link, const BinaryMessage& command, const RequestOptions& options,
                                      const std::vector<int32_t>& answering,
                                      const std::optional<std::array<uint8_t, 6>>& late) {
  const size_t before = link.peer->Received().size();
  auto request = std::async(std::launch::async, [&] { return link.manager->Request(command, options); });
  ServedPastLate out;
  if (!link.peer->WaitForPackets(before + 1)) {
    ADD_FAILURE() << "the request was never sent";
    out.result = request.get();
    return out;
  }
  out.id = link.peer->Received()[before].id();
  if (late) link.peer->Send(*late);
  for (const int32_t device : answering) {
    link.peer->Send(PacketBytes(device, command.CommandNumber(), 300 + device, out.id));
  }
  out.result = request.get();
  std::stable_sort(out.result.first.begin(), out.result.first.end(),
                   [](const BinaryMessage& a, const BinaryMessage& b) { return a.Device < b.Device; });
  return out;
}

struct LateAnswerCase {
  const char* name;
  BinaryMessage command;
  bool collect;
  std::vector<int32_t> answering;  // besides device 1 to a request to every device
  bool onTheOwedId;
};

void RunLateAnswerCase(const LateAnswerCase& c) {
  SCOPED_TRACE(c.name);
  BinLink link(true);
  OnlyDevice1AnswersAll(link);
  auto [first, err] = link.manager->Request(Cmd(0, 50), Within(150ms, true));
  ASSERT_EQ(err, nullptr) << err->String();
  ASSERT_EQ(first, std::vector<BinaryMessage>{Cmd(1, 50, 301, 1)});
  link.manager->ResetIDs();  // the next request tries id 1 first

  const auto [result, id] =
      RequestPastALateAnswer(link, c.command, Within(300ms, c.collect), c.answering, PacketBytes(2, 50, 222, 1));
  EXPECT_EQ(id == 1, c.onTheOwedId) << "sent on id " << id;
  std::vector<BinaryMessage> own;
  if (c.command.Device == 0) own.push_back(Cmd(1, 50, 301, id));
  for (const int32_t device : c.answering) own.push_back(Cmd(device, c.command.CommandNumber(), 300 + device, id));
  ASSERT_EQ(result.second, nullptr) << result.second->String();
  EXPECT_EQ(result.first, own);
  EXPECT_TRUE(link.log->WaitFor(link.log->unknown, 1));
  EXPECT_EQ(link.log->Get(link.log->unknown), std::vector<BinaryMessage>{Cmd(2, 50, 222, 1)});
}

// Device 2 has sent nothing on the connection when a request to every
// device ends with device 1's answer alone. Device 2 may still answer it
// late on its id, so the id is kept from every request that would take
// that answer: a request to device 2 and the next request to every device
// go on another id, and the late answer goes to the owner. A request to
// device 1, which answered, may have the id.
TEST(BinaryMessageIds, AnIdIsKeptForTheLateAnswerOfADeviceNotYetHeard) {
  const std::vector<LateAnswerCase> cases = {
      {"request to the device not yet heard", Cmd(2, 51, 7), false, {2}, false},
      {"next request to every device", Cmd(0, 50, 7), true, {2}, false},
      {"request to the device that answered", Cmd(1, 51, 7), false, {1}, true},
  };
  for (const LateAnswerCase& c : cases) RunLateAnswerCase(c);
}

// Device 2, not yet heard, misses a request to every device on each of the
// 255 ids; every device heard answered them all, so the next such request
// may have id 1 again, and device 2 misses that one too: it owes id 1 two
// answers. One late answer there pays one, and a request to device 2 still
// goes on another id rather than take the second for its reply; after both
// it may have id 1.
TEST(BinaryMessageIds, EachMissedRequestToEveryDeviceOwesItsOwnAnswer) {
  BinLink link(true);
  OnlyDevice1AnswersAll(link);
  MissedByAllButDevice1OnEveryId(link);
  if (HasFatalFailure()) return;
  auto [again, err] = link.manager->Request(Cmd(0, 50), Within(2s));
  ASSERT_EQ(err, nullptr) << err->String();
  ASSERT_EQ(again, std::vector<BinaryMessage>{Cmd(1, 50, 301, 1)}) << "two windows on id 1 are the premise";
  // Device 2 answers late on ids 1 and 2: id 2 owes it nothing more.
  link.peer->Send(PacketBytes(2, 50, 201, 1));
  link.peer->Send(PacketBytes(2, 50, 202, 2));
  ASSERT_TRUE(link.log->WaitFor(link.log->unknown, 2));

  link.manager->ResetIDs();
  const auto [once, onceId] =
      RequestPastALateAnswer(link, Cmd(2, 51, 7), Within(300ms), {2}, PacketBytes(2, 50, 211, 1));
  ASSERT_EQ(once.second, nullptr) << once.second->String();
  EXPECT_EQ(onceId, 2);
  EXPECT_EQ(once.first, std::vector<BinaryMessage>{Cmd(2, 51, 302, onceId)});
  ASSERT_TRUE(link.log->WaitFor(link.log->unknown, 3));
  EXPECT_EQ(link.log->Get(link.log->unknown),
            (std::vector<BinaryMessage>{Cmd(2, 50, 201, 1), Cmd(2, 50, 202, 2), Cmd(2, 50, 211, 1)}));

  link.manager->ResetIDs();
  const auto [paid, paidId] = RequestPastALateAnswer(link, Cmd(2, 51, 8), Within(300ms), {2}, std::nullopt);
  ASSERT_EQ(paid.second, nullptr) << paid.second->String();
  EXPECT_EQ(paid.first, std::vector<BinaryMessage>{Cmd(2, 51, 302, 1)});
}

// Device 2 has been heard only in the replies to its own requests (or the
// error replies) when it misses the requests to every device on all 255
// ids. Each id is owed its answer, so the next such request waits for an id
// until device 2 pays one off, and goes there.
void ADeviceHeardOnlyInItsRepliesHoldsTheIdsItOwes(bool errorReply) {
  SCOPED_TRACE(errorReply ? "an error reply" : "a reply");
  BinLink link(true);
  const int32_t command = errorReply ? 255 : 51;
  link.peer->OnPacket([command](const PeerPacket& p) {
    if (p.device() == 2) return BinaryAnswers{PeerAnswer(PacketBytes(2, command, 302, p.id()))};
    if (p.device() == 0) return BinaryAnswers{PeerAnswer(PacketBytes(1, p.command(), 301, p.id()))};
    return BinaryAnswers{};
  });
  auto [own, err] = link.manager->Request(Cmd(2, 51));
  ASSERT_EQ(err, nullptr) << err->String();
  ASSERT_EQ(own, std::vector<BinaryMessage>{Cmd(2, command, 302, 1)});
  MissedByAllButDevice1OnEveryId(link);
  if (::testing::Test::HasFatalFailure()) return;

  auto waiting = std::async(std::launch::async, [&] { return link.manager->Request(Cmd(0, 50), Within(5s)); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "served while every id was owed";
  const auto late = BinClock::now();
  link.peer->Send(PacketBytes(2, 50, 209, 9));
  auto [served, err2] = waiting.get();
  ASSERT_EQ(err2, nullptr) << err2->String();
  EXPECT_EQ(served, std::vector<BinaryMessage>{Cmd(1, 50, 301, 9)});
  EXPECT_LT(BinClock::now() - late, kBinSlack);
  ASSERT_TRUE(link.log->WaitFor(link.log->unknown, 1));
  EXPECT_EQ(link.log->Get(link.log->unknown), std::vector<BinaryMessage>{Cmd(2, 50, 209, 9)});
}

TEST(BinaryMessageIds, ADeviceHeardOnlyInItsRepliesHoldsTheIdsItOwes) {
  ADeviceHeardOnlyInItsRepliesHoldsTheIdsItOwes(false);
  ADeviceHeardOnlyInItsRepliesHoldsTheIdsItOwes(true);
}

// Requests to every device (command 50) answered by the devices of the
// chain `devices` in turn, each from its number, with data 100 * the
// request's data + the device.
void ChainAnswersAll(BinLink& link, std::shared_ptr<std::vector<int32_t>> devices) {
  link.peer->OnPacket([devices](const PeerPacket& p) {
    BinaryAnswers answers;
    if (p.device() == 0 && p.command() == 50) {
      for (const int32_t d : *devices) answers.push_back(PeerAnswer(PacketBytes(d, 50, p.data24() * 100 + d, p.id())));
    }
    return answers;
  });
}

// 255 requests to every device, whatever answers them, so that every id
// holds a window; the peer then answers only renumberings, each from its
// new number.
void PollEveryIdThenAnswerRenumberings(BinLink& link) {
  for (int i = 0; i < 255; i++) {
    auto [replies, err] = link.manager->Request(Cmd(0, 50, 1), Within(30ms, true));
    if (err) {
      ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout) << i << ": " << err->String();
    }
  }
  link.peer->OnPacket([](const PeerPacket& p) {
    if (p.command() != 2) return BinaryAnswers{};
    return BinaryAnswers{PeerAnswer(PacketBytes(p.data24(), 2, p.data24(), p.id()))};
  });
}

// What a request's answer carried: each reply's device and data.
std::vector<std::pair<int32_t, int32_t>> Carried(const std::vector<BinaryMessage>& replies) {
  std::vector<std::pair<int32_t, int32_t>> carried;
  for (const BinaryMessage& r : replies) carried.emplace_back(r.Device, r.Data);
  return carried;
}

// Requests to device 9, absent from the chain, each holding the id it took.
struct BinaryAbsentDeviceHolds : testsupport::AbsentDeviceHolds<BinResult> {
  explicit BinaryAbsentDeviceHolds(BinLink& link)
      : testsupport::AbsentDeviceHolds<BinResult>(
            {[&link] { link.port->Close(); }, [&link] { return link.manager->Request(Cmd(9, 52), Within(20s)); },
             [&link] { return link.peer->Received().size(); },
             [&link](size_t n) { return link.peer->WaitForPackets(n); },
             [&link] { return link.peer->Received().back().id(); }}) {}
};

// Late answers on owed ids never answer a later request, and ids are owed
// no longer than what may still come on them: each case checks the
// answers the later requests got, or that they were served at all.
// Devices 1 and 2 answer command 51 (so both are heard), and the ids start
// again from the first.
void HearBothThenResetIds(BinLink& link) {
  for (const int32_t device : {1, 2}) {
    auto [heard, herr] = link.manager->Request(Cmd(device, 51));
    ASSERT_EQ(herr, nullptr) << herr->String();
  }
  link.manager->ResetIDs();
}

TEST(BinaryMessageIds, LateAnswersOnOwedIdsNeverAnswerALaterRequest) {
  struct Case {
    const char* name;
    std::function<void(BinLink&)> run;
    bool long_ = false;  // waits out a late-reply window: run beside the others
  };
  using namespace std::chrono;
  // Device 2 loses its answer to the request to every device with data 1
  // (L), answers the one with data 2 (A) late, and any later one in order
  // behind that. Asked meanwhile: device 2 answers command 51 within L's
  // window, and A, written 1 s before L's window ends, 2.5 s late. Else it
  // is asked nothing from L until A, written 250 ms before L's window ends
  // and answered 600 ms late: it has left at L's window's end, but A was
  // written before that. The request with data 3, written while A's answer
  // is on its way, is answered by its own answers alone.
  auto lostOneAnswer = [](BinLink& link, bool askedMeanwhile) {
    const auto late = askedMeanwhile ? 2500ms : 600ms;
    auto lateDue = std::make_shared<std::atomic<steady_clock::rep>>(0);
    link.peer->OnPacket([lateDue, late](const PeerPacket& p) {
      if (p.device() == 2 && p.command() == 51) return BinaryAnswers{PeerAnswer(PacketBytes(2, 51, 2, p.id()))};
      if (p.device() != 0) return BinaryAnswers{};
      const int32_t data = p.data24();
      BinaryAnswers answers{PeerAnswer(PacketBytes(1, 50, data * 100 + 1, p.id()))};
      if (data == 2) {
        lateDue->store((steady_clock::now() + late).time_since_epoch().count());
        answers.push_back(PeerAnswer(PacketBytes(2, 50, 202, p.id()), late));
      } else if (data == 3) {
        const auto behind =
            steady_clock::time_point(steady_clock::duration(lateDue->load())) + 100ms - steady_clock::now();
        answers.push_back(
            PeerAnswer(PacketBytes(2, 50, 302, p.id()), std::max<milliseconds>(100ms, ceil<milliseconds>(behind))));
      }
      return answers;
    });
    auto [heard, herr] = link.manager->Request(Cmd(2, 51));
    ASSERT_EQ(herr, nullptr) << herr->String();
    link.manager->ResetIDs();
    const auto lost = BinClock::now();
    auto [l, lerr] = link.manager->Request(Cmd(0, 50, 1), Within(50ms, true));
    ASSERT_EQ(lerr, nullptr) << lerr->String();
    ASSERT_EQ(l, std::vector<BinaryMessage>{Cmd(1, 50, 101, 1)});
    int firstHung = 2;
    if (askedMeanwhile) {
      // Device 2 answers within the window of the answer it lost.
      auto [alive, aerr] = link.manager->Request(Cmd(2, 51));
      ASSERT_EQ(aerr, nullptr) << aerr->String();
      ASSERT_EQ(alive, std::vector<BinaryMessage>{Cmd(2, 51, 2, 2)});
      firstHung = 3;
    }
    // Every id but the last pending; the last then owed device 2's answer
    // with data 2, on its way when the lost answer's window ends.
    std::vector<std::future<BinResult>> hanging;
    auto hang = [&](size_t packets) {
      hanging.push_back(
          std::async(std::launch::async, [&link] { return link.manager->Request(Cmd(1, 52), Within(20s)); }));
      return link.peer->WaitForPackets(packets);
    };
    size_t packets = link.peer->Received().size();
    for (int id = firstHung; id < 255; id++) ASSERT_TRUE(hang(++packets));
    const auto window = communication::RequestManager::kLateReplyWindow;
    std::this_thread::sleep_until(lost + window - (askedMeanwhile ? 1000ms : 250ms));
    auto [a, aerr2] = link.manager->Request(Cmd(0, 50, 2), Within(50ms, true));
    ASSERT_EQ(aerr2, nullptr) << aerr2->String();
    ASSERT_EQ(a, std::vector<BinaryMessage>{Cmd(1, 50, 201, 255)});
    packets = link.peer->Received().size();
    // The ids L and the request to device 2 left.
    for (int id = 1; id < firstHung; id++) ASSERT_TRUE(hang(++packets));
    EXPECT_EQ(link.peer->Received().back().id(), firstHung - 1);
    std::this_thread::sleep_until(lost + window + (askedMeanwhile ? 800ms : 150ms));
    auto [b, berr] = link.manager->Request(Cmd(0, 50, 3), Within(1500ms, true));
    ASSERT_EQ(berr, nullptr) << berr->String();
    EXPECT_EQ(b, (std::vector<BinaryMessage>{Cmd(1, 50, 301, 255), Cmd(2, 50, 302, 255)}));
    EXPECT_TRUE(link.log->WaitFor(link.log->unknown, 1));
    EXPECT_EQ(link.log->Get(link.log->unknown), std::vector<BinaryMessage>{Cmd(2, 50, 202, 255)});
    link.port->Close();
    for (auto& f : hanging) f.get();
  };
  using Carries = std::vector<std::pair<int32_t, int32_t>>;
  static constexpr auto kWindow = communication::RequestManager::kLateReplyWindow;
  // How long from now a device answering in order takes to answer what
  // came after an answer it sends at `due`: 100 ms past it, 100 ms at least.
  auto behind = [](const std::atomic<steady_clock::rep>& due) {
    const auto left = steady_clock::time_point(steady_clock::duration(due.load())) + 100ms - steady_clock::now();
    return std::max<milliseconds>(100ms, ceil<milliseconds>(left));
  };
  // Devices 1 and 2, heard, answer data d of command 50 to every device
  // with 111 * d. Device 2 loses its answer to what opens a window on id 1,
  // ended at E: data 1 (L), or, renumbered, a renumbering of every device,
  // after which device 1 is 5 and device 2 is 6. Requests to an absent
  // device hold ids 2 to 254. At E + 9.8 s data 2 (W) goes out to every
  // device on id 255 with a 400 ms limit: the first device answers at once,
  // the second 600 ms late, after W ended. At E + 10.1 s, while W is
  // pending, the window on id 1 has ended, and the request to the absent
  // device that takes that id finds the second device gone (L) or its
  // number not known (renumbered). Data 3 (B), at E + 10.25 s, is answered
  // by its own answers alone, the second device's behind its late answer
  // to W, which goes to the owner.
  auto pendingAtAWindowsEnd = [&behind](BinLink& link, bool renumbered) {
    const int32_t first = renumbered ? 5 : 1;
    const int32_t second = first + 1;
    auto lateDue = std::make_shared<std::atomic<steady_clock::rep>>(0);
    link.peer->OnPacket([first, second, lateDue, behind](const PeerPacket& p) {
      if (p.command() == 51 && p.device() != 0) {
        return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), 51, 0, p.id()))};
      }
      if (p.device() != 0) return BinaryAnswers{};
      if (p.command() == 2) return BinaryAnswers{PeerAnswer(PacketBytes(5, 2, 5, p.id()))};
      const int32_t data = p.data24();
      BinaryAnswers answers{PeerAnswer(PacketBytes(first, 50, data * 111, p.id()))};
      if (data == 2) {
        lateDue->store((steady_clock::now() + 600ms).time_since_epoch().count());
        answers.push_back(PeerAnswer(PacketBytes(second, 50, 222, p.id()), 600ms));
      } else if (data == 3) {
        answers.push_back(PeerAnswer(PacketBytes(second, 50, 333, p.id()), behind(*lateDue)));
      }
      return answers;
    });
    ASSERT_NO_FATAL_FAILURE(HearBothThenResetIds(link));
    auto [l, lerr] =
        link.manager->Request(renumbered ? Cmd(0, 2) : Cmd(0, 50, 1), Within(renumbered ? 100ms : 50ms, true));
    ASSERT_EQ(lerr, nullptr) << lerr->String();
    ASSERT_EQ(l, std::vector<BinaryMessage>{renumbered ? Cmd(5, 2, 5, 1) : Cmd(1, 50, 111, 1)});
    const auto ended = BinClock::now();
    BinaryAbsentDeviceHolds held(link);
    for (int id = 2; id < 255; id++) ASSERT_TRUE(held.Take());
    std::this_thread::sleep_until(ended + kWindow - 200ms);
    auto pending = std::async(std::launch::async,
                              [&link] { return link.manager->Request(Cmd(0, 50, 2), Within(400ms, true)); });
    std::this_thread::sleep_until(ended + kWindow + 100ms);
    ASSERT_TRUE(held.Take());
    EXPECT_EQ(held.LastId(), 1);
    auto [w, werr] = pending.get();
    ASSERT_EQ(werr, nullptr) << werr->String();
    ASSERT_EQ(w, std::vector<BinaryMessage>{Cmd(first, 50, 222, 255)});
    std::this_thread::sleep_until(ended + kWindow + 250ms);
    auto [b, berr] = link.manager->Request(Cmd(0, 50, 3), Within(1500ms, true));
    ASSERT_EQ(berr, nullptr) << berr->String();
    EXPECT_EQ(Carried(b), (Carries{{first, 333}, {second, 333}}));
    EXPECT_TRUE(link.log->WaitFor(link.log->unknown, 1));
    EXPECT_EQ(Carried(link.log->Get(link.log->unknown)), (Carries{{second, 222}}));
  };
  // Device 1 answers a renumbering of every device from 5; device 2's
  // answer is lost, and it is 6 from then on. Requests to an absent device
  // hold ids 2 to 254. Data 2 (W) to every device, at E + 9.8 s with a
  // 50 ms limit, goes out on id 255 while 6 is not known: it is owed an
  // answer by count, which 6 sends 600 ms late, past the renumbering's
  // window. Meanwhile a request to the absent device takes id 1, and
  // command 51 to `to` (0: every device) waits for an id: the late answer
  // pays W off, and the request goes out on its id. Each device answers
  // command 51 with its number.
  auto paidByANumberNotKnown = [](BinLink& link, int32_t to) {
    link.peer->OnPacket([](const PeerPacket& p) {
      BinaryAnswers answers;
      if (p.command() == 51) {
        for (const int32_t d : p.device() == 0 ? std::vector<int32_t>{5, 6} : std::vector<int32_t>{p.device()}) {
          answers.push_back(PeerAnswer(PacketBytes(d, 51, d, p.id())));
        }
      } else if (p.device() == 0 && p.command() == 2) {
        answers.push_back(PeerAnswer(PacketBytes(5, 2, 5, p.id())));
      } else if (p.device() == 0 && p.command() == 50) {
        answers.push_back(PeerAnswer(PacketBytes(5, 50, 222, p.id())));
        answers.push_back(PeerAnswer(PacketBytes(6, 50, 222, p.id()), 600ms));
      }
      return answers;
    });
    ASSERT_NO_FATAL_FAILURE(HearBothThenResetIds(link));
    auto [r, rerr] = link.manager->Request(Cmd(0, 2), Within(100ms, true));
    ASSERT_EQ(rerr, nullptr) << rerr->String();
    ASSERT_EQ(r, std::vector<BinaryMessage>{Cmd(5, 2, 5, 1)});
    const auto renumbered = BinClock::now();
    BinaryAbsentDeviceHolds held(link);
    for (int id = 2; id < 255; id++) ASSERT_TRUE(held.Take());
    std::this_thread::sleep_until(renumbered + kWindow - 200ms);
    const auto paying = BinClock::now() + 600ms;
    auto [w, werr] = link.manager->Request(Cmd(0, 50, 2), Within(50ms, true));
    ASSERT_EQ(werr, nullptr) << werr->String();
    ASSERT_EQ(w, std::vector<BinaryMessage>{Cmd(5, 50, 222, 255)});
    std::this_thread::sleep_until(renumbered + kWindow + 100ms);
    ASSERT_TRUE(held.Take());
    EXPECT_EQ(held.LastId(), 1);
    auto [p, perr] = link.manager->Request(Cmd(to, 51), Within(3s));
    const auto served = BinClock::now();
    ASSERT_EQ(perr, nullptr) << perr->String();
    // A request to every device ends at its first answer, 5's.
    const int32_t first = to == 0 ? 5 : to;
    EXPECT_EQ(Carried(p).front(), (std::pair<int32_t, int32_t>{first, first}));
    EXPECT_EQ(p[0].ID, 255);
    EXPECT_LT(served, paying + 1s);
    // The late answer pays first. To every device, 6's own answer comes
    // right after 5's: the request takes it if it has not ended yet, and if
    // it has, it goes to the unknown-response event.
    EXPECT_TRUE(link.log->WaitFor(link.log->unknown, 1));
    Carries unknown = Carried(link.log->Get(link.log->unknown));
    if (to == 0 && unknown.size() == 2 && unknown.back() == std::pair<int32_t, int32_t>{6, 6}) unknown.pop_back();
    EXPECT_EQ(unknown, (Carries{{6, 222}}));
  };
  // Both devices answer a renumbering of every device at once, from first
  // and first + 1. Requests to an absent device hold every other id:
  // command 51 to first then needs the renumbering's id, owed nothing.
  auto renumberedInTime = [](BinLink& link, int32_t first) {
    link.peer->OnPacket([first](const PeerPacket& p) {
      if (p.command() == 51 && p.device() != 0) {
        return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), 51, p.device(), p.id()))};
      }
      if (p.command() != 2 || p.device() != 0) return BinaryAnswers{};
      return BinaryAnswers{PeerAnswer(PacketBytes(first, 2, first, p.id())),
                           PeerAnswer(PacketBytes(first + 1, 2, first + 1, p.id()))};
    });
    ASSERT_NO_FATAL_FAILURE(HearBothThenResetIds(link));
    auto [r, rerr] = link.manager->Request(Cmd(0, 2), Within(100ms, true));
    ASSERT_EQ(rerr, nullptr) << rerr->String();
    ASSERT_EQ(Carried(r), (Carries{{first, first}, {first + 1, first + 1}}));
    ASSERT_EQ(r[0].ID, 1);
    BinaryAbsentDeviceHolds held(link);
    for (int id = 2; id <= 255; id++) ASSERT_TRUE(held.Take());
    const auto began = BinClock::now();
    auto [p, perr] = link.manager->Request(Cmd(first, 51), Within(2s));
    const auto waited = BinClock::now() - began;
    ASSERT_EQ(perr, nullptr) << perr->String();
    EXPECT_EQ(p, std::vector<BinaryMessage>{Cmd(first, 51, first, 1)});
    EXPECT_LT(waited, kBinSlack);
  };
  // How a request to every device meets a device learned while two are not
  // known (see countedOnce).
  struct Learned {
    milliseconds wAt;     // W goes out at E + wAt
    milliseconds wLimit;  // with this limit
    bool sevenAtOnce;     // 7 answers W at once
    std::optional<milliseconds> sixRenumbered;  // 6's late answer to the renumbering, at E + it
    std::vector<std::pair<int32_t, milliseconds>> late;  // late answers to W, at E + each
  };
  // Devices 1, 2 and 3, heard, are renumbered by a renumbering of every
  // device (on id 1, ended at E): device 1 answers from 5, device 3's answer
  // (from 7) is lost, and device 2's (from 6) is lost or comes late. 6 and
  // 7 are then two devices not known. Requests to an absent device hold ids
  // 2 to 254. Data 2 (W) goes out to every device on id 255 near the
  // renumbering's window's end; 5 answers it at once, and the late answers
  // are sent when due. At E + 10.1 s a request to the absent device takes
  // id 1. Data 3 (B), at E + 10.25 s, needs W's id: it is answered by its
  // own answers alone, and the late ones go to the owner.
  auto countedOnce = [](BinLink& link, const Learned& l) {
    const bool sevenAtOnce = l.sevenAtOnce;
    link.peer->OnPacket([sevenAtOnce](const PeerPacket& p) {
      BinaryAnswers answers;
      if (p.command() == 51 && p.device() != 0) {
        answers.push_back(PeerAnswer(PacketBytes(p.device(), 51, p.device(), p.id())));
      } else if (p.device() == 0 && p.command() == 2) {
        answers.push_back(PeerAnswer(PacketBytes(5, 2, 5, p.id())));
      } else if (p.device() == 0 && p.command() == 50) {
        const int32_t data = p.data24() * 111;
        answers.push_back(PeerAnswer(PacketBytes(5, 50, data, p.id())));
        if (p.data24() == 3) {
          answers.push_back(PeerAnswer(PacketBytes(6, 50, data, p.id())));
          answers.push_back(PeerAnswer(PacketBytes(7, 50, data, p.id())));
        } else if (sevenAtOnce) {
          answers.push_back(PeerAnswer(PacketBytes(7, 50, data, p.id())));
        }
      }
      return answers;
    });
    for (const int32_t device : {1, 2, 3}) {
      auto [heard, herr] = link.manager->Request(Cmd(device, 51));
      ASSERT_EQ(herr, nullptr) << herr->String();
    }
    link.manager->ResetIDs();
    auto [r, rerr] = link.manager->Request(Cmd(0, 2), Within(100ms, true));
    ASSERT_EQ(rerr, nullptr) << rerr->String();
    ASSERT_EQ(r, std::vector<BinaryMessage>{Cmd(5, 2, 5, 1)});
    const auto e = BinClock::now();
    BinaryAbsentDeviceHolds held(link);
    for (int id = 2; id < 255; id++) ASSERT_TRUE(held.Take());
    std::this_thread::sleep_until(e + l.wAt);
    auto w = std::async(std::launch::async,
                        [&link, &l] { return link.manager->Request(Cmd(0, 50, 2), Within(l.wLimit, true)); });
    // The late answers, in order, each at its time.
    std::vector<std::pair<milliseconds, std::array<uint8_t, 6>>> sends;
    if (l.sixRenumbered) sends.emplace_back(*l.sixRenumbered, PacketBytes(6, 2, 6, 1));
    for (const auto& [device, at] : l.late) sends.emplace_back(at, PacketBytes(device, 50, 222, 255));
    std::sort(sends.begin(), sends.end());
    auto late = std::async(std::launch::async, [&] {
      for (const auto& [at, packet] : sends) {
        std::this_thread::sleep_until(e + at);
        link.peer->Send(packet);
      }
    });
    std::this_thread::sleep_until(e + kWindow + 100ms);
    ASSERT_TRUE(held.Take());
    EXPECT_EQ(held.LastId(), 1);
    auto [wr, werr] = w.get();
    ASSERT_EQ(werr, nullptr) << werr->String();
    ASSERT_EQ(wr[0].ID, 255);
    EXPECT_EQ(Carried(wr), (l.sevenAtOnce ? Carries{{5, 222}, {7, 222}} : Carries{{5, 222}}));
    std::this_thread::sleep_until(e + kWindow + 250ms);
    auto [b, berr] = link.manager->Request(Cmd(0, 50, 3), Within(1500ms, true));
    late.get();
    ASSERT_EQ(berr, nullptr) << berr->String();
    Carries got = Carried(b);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Carries{{5, 333}, {6, 333}, {7, 333}}));
    Carries unknown;
    if (l.sixRenumbered) unknown.emplace_back(6, 6);
    for (const auto& [device, at] : l.late) unknown.emplace_back(device, 222);
    std::sort(unknown.begin(), unknown.end());
    EXPECT_TRUE(link.log->WaitFor(link.log->unknown, unknown.size()));
    Carries came = Carried(link.log->Get(link.log->unknown));
    std::sort(came.begin(), came.end());
    EXPECT_EQ(came, unknown);
  };
  const Case cases[] = {
      {"a live device that lost one answer keeps the ids it still owes once that answer's window ended",
       [&](BinLink& link) { lostOneAnswer(link, true); }, true},
      {"a device judged gone keeps the ids of windows opened before it was",
       [&](BinLink& link) { lostOneAnswer(link, false); }, true},
      {"a window opened before a renumbering's window ended keeps its count of numbers not known",
       [](BinLink& link) {
         // Both devices answer command 51. At the renumbering device 1
         // answers, and device 2's answer is lost (it is 2 still). Device 1
         // answers data 2 at once and device 2 600 ms late; data 3 behind
         // that. Device 1 never answers command 52.
         auto lateDue = std::make_shared<std::atomic<steady_clock::rep>>(0);
         link.peer->OnPacket([lateDue](const PeerPacket& p) {
           if (p.command() == 51) return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), 51, 0, p.id()))};
           if (p.device() != 0) return BinaryAnswers{};
           if (p.command() == 2) return BinaryAnswers{PeerAnswer(PacketBytes(1, 2, 1, p.id()))};
           const int32_t data = p.data24();
           BinaryAnswers answers{PeerAnswer(PacketBytes(1, 50, data * 100 + 1, p.id()))};
           if (data == 2) {
             lateDue->store((steady_clock::now() + 600ms).time_since_epoch().count());
             answers.push_back(PeerAnswer(PacketBytes(2, 50, 202, p.id()), 600ms));
           } else if (data == 3) {
             const auto behind = steady_clock::time_point(steady_clock::duration(lateDue->load())) + 100ms -
                                 steady_clock::now();
             answers.push_back(
                 PeerAnswer(PacketBytes(2, 50, 302, p.id()), std::max<milliseconds>(100ms, ceil<milliseconds>(behind))));
           }
           return answers;
         });
         ASSERT_NO_FATAL_FAILURE(HearBothThenResetIds(link));
         auto [r, rerr] = link.manager->Request(Cmd(0, 2), Within(100ms, true));
         ASSERT_EQ(rerr, nullptr) << rerr->String();
         ASSERT_EQ(r, std::vector<BinaryMessage>{Cmd(1, 2, 1, 1)});
         const auto renumbered = BinClock::now();
         std::vector<std::future<BinResult>> hanging;
         auto hang = [&] {
           hanging.push_back(
               std::async(std::launch::async, [&link] { return link.manager->Request(Cmd(1, 52), Within(20s)); }));
         };
         size_t packets = link.peer->Received().size();
         for (int id = 2; id < 255; id++) {
           hang();
           ASSERT_TRUE(link.peer->WaitForPackets(++packets));
         }
         std::this_thread::sleep_until(renumbered + communication::RequestManager::kLateReplyWindow - 300ms);
         auto [w, werr] = link.manager->Request(Cmd(0, 50, 2), Within(50ms, true));
         ASSERT_EQ(werr, nullptr) << werr->String();
         ASSERT_EQ(w, std::vector<BinaryMessage>{Cmd(1, 50, 201, 255)});
         // Takes the renumbering's id once its window ends.
         packets = link.peer->Received().size();
         hang();
         ASSERT_TRUE(link.peer->WaitForPackets(++packets));
         EXPECT_EQ(link.peer->Received().back().id(), 1);
         std::this_thread::sleep_until(renumbered + communication::RequestManager::kLateReplyWindow + 100ms);
         auto [b, berr] = link.manager->Request(Cmd(0, 50, 3), Within(1500ms, true));
         // Device 2's answer to data 2 is on its way: refused, or answered
         // by its own answers alone.
         if (berr) {
           EXPECT_EQ(berr->Type(), dto::Errors::OutOfRequestIds) << berr->String();
         } else {
           EXPECT_EQ(b, (std::vector<BinaryMessage>{Cmd(1, 50, 301, 255), Cmd(2, 50, 302, 255)}));
         }
         EXPECT_TRUE(link.log->WaitFor(link.log->unknown, 1));
         EXPECT_EQ(link.log->Get(link.log->unknown), std::vector<BinaryMessage>{Cmd(2, 50, 202, 255)});
         link.port->Close();
         for (auto& f : hanging) f.get();
       },
       true},
      {"a collection cut short by its bound holds its id for the devices still answering",
       [](BinLink& link) {
         // Device 1 answers a request to every device 400 times, 2 ms apart;
         // command 51 after 100 ms.
         link.peer->OnPacket([](const PeerPacket& p) {
           BinaryAnswers answers;
           if (p.device() == 1 && p.command() == 51) {
             answers.push_back(PeerAnswer(PacketBytes(1, 51, 151, p.id()), 100ms));
           } else if (p.device() == 0) {
             for (int i = 0; i < 400; i++) {
               answers.push_back(PeerAnswer(PacketBytes(1, 50, i, p.id()), std::chrono::milliseconds(2 * i)));
             }
           }
           return answers;
         });
         auto [all, err] = link.manager->Request(Cmd(0, 50), Within(200ms, true));
         ASSERT_NE(err, nullptr);
         ASSERT_EQ(err->Type(), dto::Errors::InvalidData) << err->String();
         link.manager->ResetIDs();
         auto [own, oerr] = link.manager->Request(Cmd(1, 51), Within(1s));
         ASSERT_EQ(oerr, nullptr) << oerr->String();
         EXPECT_EQ(own, std::vector<BinaryMessage>{Cmd(1, 51, 151, 2)});
         // Free again once device 1 has been silent there for the limit.
         std::this_thread::sleep_for(800ms);
         link.manager->ResetIDs();
         auto [again, aerr] = link.manager->Request(Cmd(1, 51), Within(1s));
         ASSERT_EQ(aerr, nullptr) << aerr->String();
         EXPECT_EQ(again, std::vector<BinaryMessage>{Cmd(1, 51, 151, 1)});
       }},
      {"a renumbering to a number no device answered from is served while every id is owed",
       [](BinLink& link) {
         ChainAnswersAll(link, std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{1, 2}));
         PollEveryIdThenAnswerRenumberings(link);
         auto [r, err] = link.manager->Request(Cmd(2, 2, 7), Within(1s));
         ASSERT_EQ(err, nullptr) << err->String();
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].Device, 7);
       }},
      {"a renumbering of every device forgets the numbers heard before",
       [](BinLink& link) {
         auto chain = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{5, 9});
         ChainAnswersAll(link, chain);
         auto [all, err] = link.manager->Request(Cmd(0, 50, 1), Within(100ms, true));
         ASSERT_EQ(err, nullptr) << err->String();
         ASSERT_EQ(all.size(), 2u);
         link.peer->OnPacket([](const PeerPacket& p) {
           if (p.device() != 0 || p.command() != 2) return BinaryAnswers{};
           return BinaryAnswers{PeerAnswer(PacketBytes(1, 2, 1, p.id())), PeerAnswer(PacketBytes(2, 2, 2, p.id()))};
         });
         auto [renumbered, rerr] = link.manager->Request(Cmd(0, 2), Within(100ms, true));
         ASSERT_EQ(rerr, nullptr) << rerr->String();
         ASSERT_EQ(renumbered.size(), 2u);
         *chain = {1, 2};
         ChainAnswersAll(link, chain);
         const size_t before = link.peer->Received().size();
         for (int i = 0; i < 270; i++) {
           auto [replies, err2] = link.manager->Request(Cmd(0, 50, 1), Within(30ms, true));
           if (err2) {
             ASSERT_EQ(err2->Type(), dto::Errors::RequestTimeout) << i << ": " << err2->String();
           }
         }
         EXPECT_EQ(link.peer->Received().size(), before + 270);
       }},
      {"a renumbering of one device forgets its old number",
       [](BinLink& link) {
         auto chain = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{1, 2});
         ChainAnswersAll(link, chain);
         // Every id has a window both devices answered.
         PollEveryIdThenAnswerRenumberings(link);
         auto [renumbered, rerr] = link.manager->Request(Cmd(2, 2, 5), Within(1s));
         ASSERT_EQ(rerr, nullptr) << rerr->String();
         *chain = {1, 5};
         ChainAnswersAll(link, chain);
         const size_t before = link.peer->Received().size();
         for (int i = 0; i < 20; i++) {
           auto [replies, err2] = link.manager->Request(Cmd(0, 50, 1), Within(30ms, true));
           if (err2) {
             ASSERT_EQ(err2->Type(), dto::Errors::RequestTimeout) << i << ": " << err2->String();
           }
         }
         EXPECT_EQ(link.peer->Received().size(), before + 20);
       }},
      {"a request to every device pending when a device is judged gone is still owed that device's answer",
       [&](BinLink& link) { pendingAtAWindowsEnd(link, false); }, true},
      {"a request to every device pending when a renumbering's window ends is still owed the number not known",
       [&](BinLink& link) { pendingAtAWindowsEnd(link, true); }, true},
      {"a late answer from a number not known pays a window's count: a request to all waiting for its id is served",
       [&](BinLink& link) { paidByANumberNotKnown(link, 0); }, true},
      {"a late answer from a number not known pays a window's count: a request to that number is served",
       [&](BinLink& link) { paidByANumberNotKnown(link, 6); }, true},
      {"a renumbering of every device that all answered in time owes nothing once their numbers moved",
       [&](BinLink& link) { renumberedInTime(link, 5); }},
      {"a renumbering of every device that all answered in time owes nothing when their numbers stayed",
       [&](BinLink& link) { renumberedInTime(link, 1); }},
      {"a device learned from a request to all still waiting at a renumbering's window's end is counted out once",
       [&](BinLink& link) { countedOnce(link, {9800ms, 400ms, true, std::nullopt, {{6, 10400ms}}}); }, true},
      {"a device learned from a request to all that ended before a renumbering's window did is counted out once",
       [&](BinLink& link) { countedOnce(link, {9500ms, 400ms, true, std::nullopt, {{6, 10400ms}}}); }, true},
      {"a device that answered a renumbering late pays a request's count once, its late answer after the end",
       [&](BinLink& link) { countedOnce(link, {9600ms, 50ms, false, 9800ms, {{6, 10350ms}, {7, 10450ms}}}); },
       true},
      {"a device that answered a renumbering late pays a request's count once, its late answer before the end",
       [&](BinLink& link) { countedOnce(link, {9600ms, 50ms, false, 9750ms, {{6, 9900ms}, {7, 10450ms}}}); },
       true},
      {"a request to every device that ends at its first answer owes the other devices' answers",
       [](BinLink& link) {
         // Device 1 answers data d at once with 111 * d, device 2 data 1
         // 600 ms late and any later data at once.
         link.peer->OnPacket([](const PeerPacket& p) {
           if (p.command() == 51) return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), 51, 0, p.id()))};
           if (p.device() != 0) return BinaryAnswers{};
           const int32_t data = p.data24();
           return BinaryAnswers{PeerAnswer(PacketBytes(1, 50, data * 111, p.id())),
                                PeerAnswer(PacketBytes(2, 50, data * 111, p.id()), data == 1 ? 600ms : 0ms)};
         });
         ASSERT_NO_FATAL_FAILURE(HearBothThenResetIds(link));
         auto [a, aerr] = link.manager->Request(Cmd(0, 50, 1), Within(1000ms));
         ASSERT_EQ(aerr, nullptr) << aerr->String();
         ASSERT_EQ(a, std::vector<BinaryMessage>{Cmd(1, 50, 111, 1)});
         BinaryAbsentDeviceHolds held(link);
         for (int id = 2; id <= 255; id++) ASSERT_TRUE(held.Take());
         // Only its id is left: B waits for device 2's late answer to it.
         auto [b, berr] = link.manager->Request(Cmd(0, 50, 2), Within(1500ms, true));
         ASSERT_EQ(berr, nullptr) << berr->String();
         EXPECT_EQ(Carried(b), (Carries{{1, 222}, {2, 222}}));
         EXPECT_EQ(b[0].ID, 1);
         EXPECT_TRUE(link.log->WaitFor(link.log->unknown, 1));
         EXPECT_EQ(Carried(link.log->Get(link.log->unknown)), (Carries{{2, 111}}));
       }},
  };
  auto run = [](const Case& c) {
    SCOPED_TRACE(c.name);
    BinLink link(true);
    c.run(link);
  };
  testsupport::RunCaseTable(cases, run);
}

// Every id held, by pending requests or by replies owed, when the connection
// closes: a request waiting for an id fails at once with the closing.
void WaitForAnIdAtClose(bool heldByPending) {
  SCOPED_TRACE(heldByPending ? "ids pending" : "ids owed");
  BinLink link(true);  // silent peer
  std::vector<std::future<BinResult>> holders;
  for (int i = 0; i < 255; i++) {
    holders.push_back(std::async(std::launch::async, [&] {
      return link.manager->Request(Cmd(1, 50), Within(heldByPending ? 20s : 100ms));
    }));
  }
  ASSERT_TRUE(link.peer->WaitForPackets(255));
  if (!heldByPending) {
    for (auto& f : holders) {
      const errors::Err err = f.get().second;
      ASSERT_NE(err, nullptr);
      ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout);
    }
  }
  auto waiting = std::async(std::launch::async, [&] { return link.manager->Request(Cmd(1, 51), Within(20s)); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  const auto closed = BinClock::now();
  link.port->Close();
  auto [none, err] = waiting.get();
  EXPECT_LT(BinClock::now() - closed, kBinSlack);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::ConnectionClosed);
  EXPECT_EQ(link.peer->Received().size(), 255u);
}

TEST(BinaryMessageIds, AWaitForAnIdEndsWhenTheConnectionCloses) {
  WaitForAnIdAtClose(true);
  WaitForAnIdAtClose(false);
}

// Device 2, heard once, stays silent while requests to every device fill
// all 255 ids with windows it does not answer: the next such request waits
// (device 2 may yet answer) until the first of them ends. Device 2 has then
// left the chain: requests to every device are served at once on ids whose
// windows are still open, until it sends anything again.
void ADeviceThatLetAWindowEndHasLeftTheChain() {
  BinLink link(true);
  OnlyDevice1AnswersAll(link);
  link.peer->Send(PacketBytes(2, 8, 0, 0));  // device 2's move tracking
  ASSERT_TRUE(link.log->WaitFor(link.log->alerts, 1));
  auto toAll = [&](std::chrono::milliseconds limit) { return link.manager->Request(Cmd(0, 50), Within(limit)); };

  const auto firstSent = BinClock::now();
  auto [first, err] = toAll(2s);
  const auto firstEnded = BinClock::now();
  ASSERT_EQ(err, nullptr) << err->String();
  ASSERT_EQ(first, std::vector<BinaryMessage>{Cmd(1, 50, 301, 1)});
  // The windows of the other ids end this much later.
  constexpr auto kLater = 1500ms;
  std::this_thread::sleep_for(kLater);
  for (int i = 0; i < 254; i++) {
    auto [replies, err2] = toAll(2s);
    ASSERT_EQ(err2, nullptr) << err2->String();
  }

  auto [served, err3] = toAll(12s);
  const auto servedAt = BinClock::now();
  ASSERT_EQ(err3, nullptr) << err3->String();
  EXPECT_EQ(served, std::vector<BinaryMessage>{Cmd(1, 50, 301, 1)});
  EXPECT_GE(servedAt, firstSent + communication::RequestManager::kLateReplyWindow);
  EXPECT_LT(servedAt, firstEnded + communication::RequestManager::kLateReplyWindow + kBinSlack);
  for (int i = 0; i < 3; i++) {
    auto [replies, err4] = toAll(300ms);
    ASSERT_EQ(err4, nullptr) << "request " << i << " after the first window ended: " << err4->String();
    EXPECT_EQ(replies.size(), 1u);
  }

  link.peer->Send(PacketBytes(2, 8, 0, 0));
  ASSERT_TRUE(link.log->WaitFor(link.log->alerts, 2));
  auto [none, refused] = toAll(200ms);
  ASSERT_NE(refused, nullptr) << "served " << (BinClock::now() - firstEnded - kLater).count() / 1000000
                              << " ms after the first window ended, with the other windows still open";
  EXPECT_EQ(refused->Type(), dto::Errors::OutOfRequestIds);
  EXPECT_EQ(refused->Message(), errors::ErrOutOfRequestIDsHeld()->Message());
}

double BinThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Every id is pending, one of them id 1, which a reply of device 1 was
// owed on until its window ended meanwhile: a request waiting for an id
// sleeps through that end all the same, using next to no processor time.
void AWaitForAnIdSleepsPastTheEndOfAWindow() {
  BinLink link(true);  // silent peer
  auto [none, err] = link.manager->Request(Cmd(1, 50), Within(100ms));
  const auto windowEnd = BinClock::now() + communication::RequestManager::kLateReplyWindow;
  ASSERT_NE(err, nullptr);
  ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout);
  link.manager->ResetIDs();
  std::vector<std::future<BinResult>> pending;
  for (int i = 0; i < 255; i++) {
    pending.push_back(
        std::async(std::launch::async, [&] { return link.manager->Request(Cmd(3, 50), Within(15s)); }));
  }
  ASSERT_TRUE(link.peer->WaitForPackets(256));

  BinResult waited;
  double cpu = -1;
  std::thread waiter([&] {
    const double before = BinThreadCpuSeconds();
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(windowEnd + 800ms - BinClock::now());
    waited = link.manager->Request(Cmd(4, 50), Within(limit));
    cpu = BinThreadCpuSeconds() - before;
  });
  waiter.join();
  ASSERT_NE(waited.second, nullptr);
  // Refused with every id pending: id 1 too.
  EXPECT_EQ(waited.second->Message(), "Maximum number of simultaneous requests was reached");
  EXPECT_LT(cpu, 0.2) << "seconds of processor time spent waiting for an id";

  link.port->Close();
  for (auto& f : pending) {
    const errors::Err ended = f.get().second;
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->Type(), dto::Errors::ConnectionClosed);
  }
}

// Both wait for a late-reply window to end, so they run side by side.
TEST(BinaryMessageIds, AfterALateReplyWindowEnds) {
  auto left = std::async(std::launch::async, ADeviceThatLetAWindowEndHasLeftTheChain);
  auto waiter = std::async(std::launch::async, AWaitForAnIdSleepsPastTheEndOfAWindow);
  left.get();
  waiter.get();
}

class BinaryConcurrency : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(WithAndWithoutIds, BinaryConcurrency, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ids" : "NoIds"; });

TEST_P(BinaryConcurrency, RequestsToDifferentDevicesEachGetTheirOwnReply) {
  BinLink link(GetParam());
  // Later devices answer sooner, so replies arrive out of sending order.
  link.peer->OnPacket([](const PeerPacket& p) {
    const auto delay = std::chrono::milliseconds((17 - p.device()) * 10);
    return BinaryAnswers{
        PeerAnswer(PacketBytes(p.device(), p.command(), p.device() * 1000, p.id()), delay)};
  });
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(16);
  for (int device = 1; device <= 16; device++) {
    threads.emplace_back([&, device] {
      for (int round = 0; round < kRounds; round++) {
        auto [replies, err] = link.manager->Request(Cmd(device, 50, round), Within(2s));
        if (err) {
          failures[device - 1] = err->String();
          return;
        }
        if (replies.size() != 1 || replies[0].Device != device ||
            replies[0].Data != device * 1000) {
          failures[device - 1] = "wrong reply";
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; i++) EXPECT_EQ(failures[i], "") << "device " << i + 1;
  EXPECT_EQ(link.peer->Received().size(), 16u * kRounds);
  EXPECT_TRUE(link.log->Get(link.log->unknown).empty());
}

// --- Read loop ---------------------------------------------------------------

TEST(BinaryReadLoop, CloseWakesAWaitingRequestAndEndsTheLoop) {
  BinLink link(false);
  EXPECT_TRUE(link.manager->IsRunning());
  auto waiting = std::async(std::launch::async,
                            [&] { return link.manager->Request(Cmd(1, 1), Within(30s)); });
  ASSERT_TRUE(link.peer->WaitForPackets(1));
  const auto start = BinClock::now();
  link.port->Close();
  auto [m, err] = waiting.get();
  EXPECT_LT(BinClock::now() - start, 2s);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::ConnectionClosed);

  link.manager->WaitToStop();
  EXPECT_FALSE(link.manager->IsRunning());
  ASSERT_EQ(link.log->Get(link.log->ended).size(), 1u);
  EXPECT_EQ(link.log->Get(link.log->ended)[0]->Type(), dto::Errors::ConnectionClosed);
  ASSERT_EQ(link.log->Get(link.log->errors).size(), 1u);

  // A request after the end fails at once.
  const auto later = BinClock::now();
  auto [m2, err2] = link.manager->Request(Cmd(1, 1), Within(30s));
  ASSERT_NE(err2, nullptr);
  EXPECT_LT(BinClock::now() - later, 2s);
}

// The device side goes away under requests of both kinds: each ends at once
// with the connection's failure, a collection too although it already holds
// replies (they may be only part of the answer), and later requests fail at
// once as well.
TEST(BinaryReadLoop, PeerClosingEndsPendingRequestsAndCollectionsAtOnce) {
  for (bool ids : {false, true}) {
    SCOPED_TRACE(ids ? "ids" : "no ids");
    BinLink link(ids);
    link.peer->OnPacket([](const PeerPacket& p) {
      if (p.command() != 50) return BinaryAnswers{};  // single requests stay pending
      return BinaryAnswers{PeerAnswer(PacketBytes(1, 50, 1, p.id())),
                           PeerAnswer(PacketBytes(2, 50, 2, p.id()))};
    });
    auto single = std::async(std::launch::async,
                             [&] { return link.manager->Request(Cmd(1, 51), Within(30s)); });
    ASSERT_TRUE(link.peer->WaitForPackets(1));
    auto collecting = std::async(
        std::launch::async, [&] { return link.manager->Request(Cmd(0, 50), Within(30s, true)); });
    ASSERT_TRUE(link.peer->WaitForPackets(2));
    std::this_thread::sleep_for(200ms);  // both replies are in by now
    const auto start = BinClock::now();
    link.peer->DropConnection();
    ASSERT_TRUE(link.log->WaitFor(link.log->ended, 1));
    const errors::Err ended = link.log->Get(link.log->ended)[0];
    for (auto* pending : {&single, &collecting}) {
      ASSERT_EQ(pending->wait_for(2s), std::future_status::ready);
      auto [messages, err] = pending->get();
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->String(), ended->String());
      EXPECT_TRUE(messages.empty());
    }
    EXPECT_LT(BinClock::now() - start, kBinSlack);

    const auto later = BinClock::now();
    auto [none, err] = link.manager->Request(Cmd(1, 50), Within(30s));
    ASSERT_NE(err, nullptr);
    EXPECT_LT(BinClock::now() - later, kBinSlack);
  }
}

TEST(BinaryReadLoop, DeviceDisconnectEndsTheLoopWithTheFailure) {
  BinLink link(false);
  link.peer->Send(PacketBytes(1, 8, 100));  // move tracking
  ASSERT_TRUE(link.log->WaitFor(link.log->alerts, 1));
  EXPECT_EQ(link.log->Get(link.log->alerts)[0], Cmd(1, 8, 100));
  link.peer->DropConnection();
  ASSERT_TRUE(link.log->WaitFor(link.log->ended, 1));
  ASSERT_TRUE(link.log->WaitFor(link.log->errors, 1));
  EXPECT_EQ(link.log->Get(link.log->errors)[0], link.log->Get(link.log->ended)[0]);
  link.manager->WaitToStop();
  EXPECT_FALSE(link.manager->IsRunning());
}

// --- Writes within the time-out ----------------------------------------------

// Towards a peer that never reads: a request waits for its turn to write
// only within its own limit, and a write cut off part way closes the
// connection with a reason that the waiting requests receive.
TEST(BinaryRequests, NoRequestWaitsPastItsTimeLimitToWrite) {
  auto peer = testsupport::SilentPeer::Tcp();
  const int fd = peer->Connect();
  ASSERT_GE(fd, 0);
  auto port = std::make_shared<communication::TCPConnection>(fd);
  BinEventLog log;
  communication::BinaryRequestManagerEvents events;
  events.Ended = [&log](const errors::Err& e) { log.Add(log.ended, e); };
  auto manager = communication::NewBinaryRequestManager(
      std::make_shared<communication::BinaryProtocolCommunication>(port), std::move(events));

  auto waiting = std::async(std::launch::async,
                            [&] { return manager->Request(Cmd(1, 50), Within(10s)); });
  const std::vector<uint8_t> flood(testsupport::kMoreThanTheBuffersHold, 'x');
  // The flood holds the turn for three seconds from when its thread runs,
  // which leaves the probe below and the second request time on a loaded
  // machine (on two busy cores a second has passed before the second
  // request was made).
  auto blocked = std::async(std::launch::async,
                            [&] { return port->WriteUntil(flood, BinClock::now() + 3s); });
  ASSERT_TRUE(testsupport::WaitUntilTheTurnIsTaken(*port));

  const auto second = BinClock::now();
  auto [none, err] = manager->Request(Cmd(1, 51), Within(100ms));
  const auto secondTook = BinClock::now() - second;
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::RequestTimeout);
  EXPECT_GE(secondTook, 100ms);
  EXPECT_LT(secondTook, 100ms + kBinSlack);

  communication::CommErr cutOff = blocked.get();
  ASSERT_NE(cutOff, nullptr);
  EXPECT_EQ(cutOff->Kind(), communication::CommErrKind::Timeout);
  ASSERT_EQ(waiting.wait_for(kBinSlack), std::future_status::ready);
  auto [messages, broken] = waiting.get();
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->Type(), dto::Errors::ConnectionFailed);
  EXPECT_EQ(broken->Message(), cutOff->Error());
  ASSERT_TRUE(log.WaitFor(log.ended, 1));
  EXPECT_EQ(log.Get(log.ended)[0]->Message(), cutOff->Error());
  manager->WaitToStop();
}

// --- Shutdown ----------------------------------------------------------------

// An owner that goes away the documented way (close, WaitToStop, drop the
// manager) right after a failed send: the report of that failure, made on a
// worker, must not reach it afterwards.
class BinaryOwnerOverAFailingConnection {
 public:
  explicit BinaryOwnerOverAFailingConnection(std::shared_ptr<std::atomic<int>> lateCalls)
      : lateCalls_(std::move(lateCalls)) {
    communication::BinaryRequestManagerEvents events;
    // The owner itself, not something that keeps it alive.
    events.Error = [this, over = over_](const errors::Err& err, const std::shared_ptr<communication::IO>&) {
      if (over->load()) lateCalls_->fetch_add(1);
      std::lock_guard guard(lock_);
      errors_.push_back(err);
    };
    manager_ = communication::NewBinaryRequestManager(
        std::make_shared<communication::BinaryProtocolCommunication>(io_), std::move(events));
  }

  void SendThenLeave() {
    manager_->Request(Cmd(1, 50));  // the mock transport refuses every write
    io_->Close();
    manager_->WaitToStop();
    over_->store(true);
    delete this;
  }

 private:
  std::shared_ptr<std::atomic<int>> lateCalls_;
  std::shared_ptr<std::atomic<bool>> over_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex lock_;
  std::vector<errors::Err> errors_;
  std::shared_ptr<communication::MockConnection> io_ =
      std::make_shared<communication::MockConnection>();
  std::unique_ptr<BinaryRequestManager> manager_;
};

TEST(BinaryRequestManagerShutdown, NoCallbackReachesAnOwnerAfterWaitToStop) {
  auto lateCalls = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 300; round++) {
    (new BinaryOwnerOverAFailingConnection(lateCalls))->SendThenLeave();
  }
  std::this_thread::sleep_for(100ms);  // room for a straggler to show itself
  EXPECT_EQ(lateCalls->load(), 0);
}

// The end callback held up past the shutdown limit (a host's disconnected
// handler that does not return, after the owner closed the connection): WaitToStop and the destructor each give up
// at the limit, and the callback finishes later with the manager gone.
TEST(BinaryRequestManagerShutdown, AnEndCallbackHeldPastTheLimitIsLeftToFinishOnItsOwn) {
  constexpr auto kLimit = 200ms;
  // Well below the held call's own give-up time, so that an unbounded wait shows.
  constexpr auto kLate = kLimit + 1500ms;
  auto peer = BinaryPeer::Tcp();
  auto [port, err] = communication::OpenTCP("127.0.0.1", peer->Port());
  ASSERT_EQ(err, nullptr);
  auto held = std::make_shared<testsupport::HeldCall>();
  communication::BinaryRequestManagerEvents events;
  events.Ended = [held](const errors::Err&) { held->Hold(); };
  auto manager = communication::NewBinaryRequestManager(
      std::make_shared<communication::BinaryProtocolCommunication>(port), std::move(events), kLimit);
  port->Close();
  ASSERT_TRUE(held->entered.WaitFor());
  EXPECT_FALSE(manager->IsRunning());  // the loop has ended; its end callback has not

  bool stopped = true;
  ASSERT_TRUE(testsupport::ReturnsWithin(kLate, held->release,
                                         [&] { stopped = manager->WaitToStop(); }))
      << "WaitToStop waited past its limit";
  EXPECT_FALSE(stopped);
  ASSERT_TRUE(testsupport::ReturnsWithin(kLate, held->release, [&] { manager.reset(); }))
      << "the destructor waited past its limit";

  held->release.Open();
  EXPECT_TRUE(testsupport::WaitUntilSoleOwner(held));  // the read loop has let go
  EXPECT_EQ(held->finished.load(), 1);
}

}  // namespace
