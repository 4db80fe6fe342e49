#include "communication/transports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <future>
#include <memory_resource>
#include <new>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/ascii_peer.h"
#include "support/gate.h"
#include "support/refusing_resource.h"
#include "support/silent_peer.h"

namespace {

using namespace std::chrono_literals;
using communication::CommErr;
using communication::CommErrKind;
using communication::IO;
using testsupport::AsciiPeer;

// One real peer and the library's transport connected to it.
struct Link {
  std::unique_ptr<AsciiPeer> peer;
  std::shared_ptr<IO> io;
  const char* readPrefix;
};

Link OpenLink(bool tcp) {
  Link link;
  if (tcp) {
    link.peer = AsciiPeer::Tcp();
    auto [conn, err] = communication::OpenTCP("127.0.0.1", link.peer->Port());
    EXPECT_EQ(err, nullptr) << err->Error();
    link.io = conn;
    link.readPrefix = "Cannot read from connection: ";
  } else {
    link.peer = AsciiPeer::Pty();
    auto [port, err] = communication::OpenSerial(link.peer->Path(), 115200);
    EXPECT_EQ(err, nullptr) << err->Error();
    link.io = port;
    link.readPrefix = "Cannot read from serial port: ";
  }
  return link;
}

class StreamTransports : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(TcpAndSerial, StreamTransports, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Serial"; });

TEST_P(StreamTransports, LinesGoOutWithLineFeedsAndComeBackTrimmed) {
  Link link = OpenLink(GetParam());
  ASSERT_TRUE(link.io);
  // Lines that are no commands, so the scripted device records them silently.
  ASSERT_EQ(link.io->WriteLines({"first line", "second"}), nullptr);
  ASSERT_TRUE(link.peer->WaitForLines(2));
  EXPECT_EQ(link.peer->Lines(), (std::vector<std::string>{"first line", "second"}));

  link.peer->SendBytes("  @01 0 OK IDLE -- 0 \r\n#01 0 one\n\npartial");
  std::string line;
  ASSERT_EQ(link.io->ReadLine(&line), nullptr);
  EXPECT_EQ(line, "@01 0 OK IDLE -- 0");
  ASSERT_EQ(link.io->ReadLine(&line), nullptr);
  EXPECT_EQ(line, "#01 0 one");
  ASSERT_EQ(link.io->ReadLine(&line), nullptr);
  EXPECT_EQ(line, "");

  // Exact byte counts, across what is buffered and what arrives later.
  link.peer->SendBytes("XYZ\x01\x02");
  std::vector<uint8_t> bytes;
  ASSERT_EQ(link.io->Read(10, &bytes), nullptr);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "partialXYZ");
  ASSERT_EQ(link.io->Read(2, &bytes), nullptr);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));

  const uint8_t raw[] = {'a', 'b', '\n'};
  ASSERT_EQ(link.io->Write(raw), nullptr);
  ASSERT_TRUE(link.peer->WaitForLines(3));
  EXPECT_EQ(link.peer->Lines().back(), "ab");
}

TEST_P(StreamTransports, CloseWakesABlockedReaderAtOnce) {
  Link link = OpenLink(GetParam());
  ASSERT_TRUE(link.io);
  auto reader = std::async(std::launch::async, [&] {
    std::string line;
    return link.io->ReadLine(&line);
  });
  ASSERT_EQ(reader.wait_for(testsupport::kNotYet), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.io->Close(), nullptr);
  ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  CommErr err = reader.get();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Kind(), CommErrKind::ConnectionClosed);
  EXPECT_EQ(err->Error(), "Connection has been closed");
}

TEST_P(StreamTransports, EverythingFailsClosedAfterClose) {
  Link link = OpenLink(GetParam());
  ASSERT_TRUE(link.io);
  EXPECT_FALSE(link.io->IsClosed());
  EXPECT_EQ(link.io->Close(), nullptr);
  EXPECT_TRUE(link.io->IsClosed());
  EXPECT_EQ(link.io->Close(), nullptr);  // a second close does nothing

  std::string line;
  std::vector<uint8_t> bytes;
  const uint8_t raw[] = {'x'};
  for (CommErr err : {link.io->ReadLine(&line), link.io->Read(1, &bytes), link.io->Write(raw),
                      link.io->WriteLines({"x"})}) {
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err, communication::ErrConnectionClosed());
  }
}

// --- A peer that neither reads nor closes ----------------------------------------

using TransportClock = std::chrono::steady_clock;
// How late a deadline may pass on a loaded machine and still count as on time.
constexpr auto kTransportSlack = 400ms;

using testsupport::OpenSilentLink;
using testsupport::SilentLink;
using testsupport::WaitUntilTheTurnIsTaken;

class SilentPeers : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(TcpAndSerial, SilentPeers, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Serial"; });

TEST_P(SilentPeers, WritesGiveUpAtTheirDeadlineAndACutOffWriteClosesTheConnection) {
  SilentLink link = OpenSilentLink(GetParam());
  ASSERT_TRUE(link.io);
  const std::vector<uint8_t> flood(testsupport::kMoreThanTheBuffersHold, 'x');
  // The flood holds the writers' turn for a second from when its thread
  // runs, so that a loaded machine still starts the second writer within it.
  constexpr auto kFloodHolds = 1s;
  std::promise<TransportClock::time_point> floodStarted;
  auto first = std::async(std::launch::async, [&] {
    const auto now = TransportClock::now();
    floodStarted.set_value(now);
    return link.io->WriteUntil(flood, now + kFloodHolds);
  });
  const auto start = floodStarted.get_future().get();
  ASSERT_TRUE(WaitUntilTheTurnIsTaken(*link.io));

  // A second writer waits for its turn only until its own deadline, and
  // since nothing of it went out, the connection stays as it was.
  const auto second = TransportClock::now();
  CommErr waited = link.io->WriteLinesUntil({"/1 0 get pos"}, second + 100ms);
  const auto secondTook = TransportClock::now() - second;
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited->Kind(), CommErrKind::Timeout);
  EXPECT_GE(secondTook, 100ms);
  EXPECT_LT(secondTook, 100ms + kTransportSlack);
  EXPECT_EQ(communication::ConvertCommErr(waited)->Type(), dto::Errors::RequestTimeout);

  CommErr cutOff = first.get();
  const auto firstTook = TransportClock::now() - start;
  EXPECT_GE(firstTook, kFloodHolds);
  EXPECT_LT(firstTook, kFloodHolds + kTransportSlack);
  ASSERT_NE(cutOff, nullptr);
  EXPECT_EQ(cutOff->Kind(), CommErrKind::Timeout);
  EXPECT_NE(cutOff->Error().find("did not finish within its time-out"), std::string::npos)
      << cutOff->Error();

  // Part of a line went out: the transport closed itself, and everything
  // fails from now on with the reason.
  EXPECT_TRUE(link.io->IsClosed());
  std::string line;
  std::vector<uint8_t> bytes;
  const uint8_t raw[] = {'x'};
  for (CommErr err : {link.io->ReadLine(&line), link.io->Read(1, &bytes), link.io->Write(raw),
                      link.io->WriteLinesUntil({"x"}, TransportClock::now() + 1s)}) {
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Kind(), CommErrKind::ConnectionFailed);
    EXPECT_EQ(err->Error(), cutOff->Error());
  }
  EXPECT_EQ(link.io->Close(), nullptr);
}

// The peer ignores the end of file and keeps its end open: the close must
// not depend on it, for a blocked reader or a blocked writer.
TEST_P(SilentPeers, CloseWakesABlockedReaderAndWriter) {
  SilentLink link = OpenSilentLink(GetParam());
  ASSERT_TRUE(link.io);
  auto reader = std::async(std::launch::async, [&] {
    std::string line;
    return link.io->ReadLine(&line);
  });
  const std::vector<uint8_t> flood(testsupport::kMoreThanTheBuffersHold, 'x');
  auto writer = std::async(std::launch::async, [&] { return link.io->Write(flood); });
  ASSERT_TRUE(WaitUntilTheTurnIsTaken(*link.io));
  ASSERT_EQ(reader.wait_for(testsupport::kNotYet), std::future_status::timeout);

  const auto start = TransportClock::now();
  EXPECT_EQ(link.io->Close(), nullptr);
  EXPECT_LT(TransportClock::now() - start, kTransportSlack);
  ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(reader.get(), communication::ErrConnectionClosed());
  EXPECT_EQ(writer.get(), communication::ErrConnectionClosed());
}

// --- Writes queued behind another ---------------------------------------------

// A stream transport over a scripted wire: each raw write is recorded, and
// the script says, call by call, whether it waits for the test's gate, how
// many bytes it takes before the rest waits out its deadline, and whether it
// fails.
class ScriptedWire final : public communication::StreamTransport {
 public:
  struct Step {
    bool waitForGate = false;
    bool waitForSecondGate = false;
    size_t accept = SIZE_MAX;
    bool fail = false;
    bool raise = false;  // throws, as a failure inside the library would
  };

  explicit ScriptedWire(std::vector<Step> steps)
      : StreamTransport({"read: ", "write: ", "close: "}), steps_(std::move(steps)) {}
  ~ScriptedWire() override { Close(); }

  testsupport::Gate gate;
  testsupport::Gate secondGate;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string Wire() {
    std::lock_guard lock(mu_);
    return wire_;
  }
  // The thread of each raw write.
  std::vector<std::thread::id> CallThreads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  // Until n writes wait behind the one going out.
  bool WaitForQueued(size_t n) {
    const auto until = TransportClock::now() + testsupport::kEventually;
    while (QueuedWrites() < n) {
      if (TransportClock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, testsupport::kEventually, [&] { return calls_.size() >= n; });
  }

 protected:
  ssize_t RawRead(uint8_t*, size_t, std::string*) override {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, testsupport::kEventually, [&] { return woken_; });
    return 0;
  }
  WriteResult RawWrite(const uint8_t* data, size_t size, communication::Deadline deadline, size_t* written,
                       std::string* error) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      if (calls_.size() < steps_.size()) step = steps_[calls_.size()];
      calls_.emplace_back(reinterpret_cast<const char*>(data), size);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    }
    if (step.waitForGate) gate.WaitFor();
    if (step.waitForSecondGate) secondGate.WaitFor();
    if (step.raise) throw std::bad_alloc();
    if (step.fail) {
      *written = 0;
      *error = "broken";
      return WriteResult::Failed;
    }
    *written = std::min(size, step.accept);
    {
      std::lock_guard lock(mu_);
      wire_.append(reinterpret_cast<const char*>(data), *written);
    }
    if (*written == size) return WriteResult::Done;
    // No room for the rest before the deadline.
    std::this_thread::sleep_until(std::min(deadline, TransportClock::now() + testsupport::kEventually));
    return WriteResult::TimedOut;
  }
  void RawWake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    changed_.notify_all();
  }
  bool RawRelease(std::string*) override { return true; }

 private:
  const std::vector<Step> steps_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
  std::string wire_;
  bool woken_ = false;
};

// The step of a writer's try, once its own write is done, to send the writes
// queued behind it: no room for any of it.
constexpr ScriptedWire::Step kNoRoom{.accept = 0};

TEST(StreamTransportsQueuedWrites, WritesQueuedBehindAWriteGoOutTogetherEachWhole) {
  ScriptedWire wire(std::vector<ScriptedWire::Step>{{.waitForGate = true}});
  const auto deadline = TransportClock::now() + 20s;
  auto first = std::async(std::launch::async, [&] { return wire.WriteLinesUntil({"first"}, deadline); });
  ASSERT_TRUE(wire.WaitForCalls(1));
  constexpr int kWriters = 8;
  std::vector<std::future<CommErr>> writers;
  for (int i = 0; i < kWriters; i++) {
    writers.push_back(std::async(std::launch::async, [&, i] {
      const std::string n = std::to_string(i);
      return wire.WriteLinesUntil({"line " + n, "more " + n}, deadline);
    }));
  }
  ASSERT_TRUE(wire.WaitForQueued(kWriters));  // every writer queues behind the first
  wire.gate.Open();
  EXPECT_EQ(first.get(), nullptr);
  for (auto& writer : writers) EXPECT_EQ(writer.get(), nullptr);

  const std::vector<std::string> calls = wire.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "first\n");
  size_t total = 0;
  for (int i = 0; i < kWriters; i++) {
    // Each write's lines stay together, and go out once.
    const std::string lines = "line " + std::to_string(i) + "\nmore " + std::to_string(i) + "\n";
    const size_t at = calls[1].find(lines);
    EXPECT_NE(at, std::string::npos) << calls[1];
    EXPECT_EQ(calls[1].find(lines, at + 1), std::string::npos) << calls[1];
    total += lines.size();
  }
  EXPECT_EQ(calls[1].size(), total);
  EXPECT_EQ(wire.Wire(), calls[0] + calls[1]);
}

// The writer finishing sends the writes still queued behind it: one whose
// deadline passed while it waited has left the queue and never goes out,
// and after a close the writes queued fail without writing.
TEST(StreamTransportsQueuedWrites, TheTurnPassesToTheWritesStillQueued) {
  {
    ScriptedWire wire(std::vector<ScriptedWire::Step>{{.waitForGate = true}});
    const auto start = TransportClock::now();
    auto first = std::async(std::launch::async, [&] { return wire.WriteLinesUntil({"first"}, start + 20s); });
    ASSERT_TRUE(wire.WaitForCalls(1));
    auto bravo = std::async(std::launch::async, [&] { return wire.WriteLinesUntil({"bravo"}, start + 300ms); });
    ASSERT_TRUE(wire.WaitForQueued(1));
    auto charlie = std::async(std::launch::async, [&] { return wire.WriteLinesUntil({"charlie"}, start + 20s); });
    ASSERT_TRUE(wire.WaitForQueued(2));
    const CommErr bravoErr = bravo.get();
    ASSERT_NE(bravoErr, nullptr);
    EXPECT_EQ(bravoErr->Kind(), CommErrKind::Timeout);
    EXPECT_NE(bravoErr->Error().find("no turn to write"), std::string::npos) << bravoErr->Error();
    EXPECT_GE(TransportClock::now() - start, 300ms);
    EXPECT_EQ(wire.QueuedWrites(), 1u);
    wire.gate.Open();
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(charlie.get(), nullptr);
    EXPECT_EQ(wire.Calls(), (std::vector<std::string>{"first\n", "charlie\n"}));
  }
  {
    ScriptedWire wire(std::vector<ScriptedWire::Step>{{.waitForGate = true}});
    const auto start = TransportClock::now();
    auto first = std::async(std::launch::async, [&] { return wire.WriteLinesUntil({"first"}, start + 20s); });
    ASSERT_TRUE(wire.WaitForCalls(1));
    auto delta = std::async(std::launch::async, [&] { return wire.WriteLinesUntil({"delta"}, start + 20s); });
    ASSERT_TRUE(wire.WaitForQueued(1));
    // The close waits for the writer going out, and for what it does with
    // the write queued behind it.
    auto closing = std::async(std::launch::async, [&] { return wire.Close(); });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
    wire.gate.Open();
    EXPECT_EQ(first.get(), nullptr);
    const CommErr deltaErr = delta.get();
    ASSERT_NE(deltaErr, nullptr);
    EXPECT_EQ(deltaErr->Kind(), CommErrKind::ConnectionClosed);
    EXPECT_EQ(closing.get(), nullptr);
    EXPECT_EQ(wire.Calls(), (std::vector<std::string>{"first\n"}));
  }
}

// Two writes queue behind a blocked one and go out in one batch; the
// finishing writer's try finds no room, and the raw write of the batch by
// the first of them takes `accept` bytes and then has no room until a
// deadline passes.
struct BatchOutcome {
  CommErr bravo;
  CommErr charlie;
  std::string wire;
  bool closed = false;
};

BatchOutcome RunBatch(size_t accept, std::chrono::milliseconds bravoLimit,
                      std::chrono::milliseconds charlieLimit) {
  ScriptedWire wire(std::vector<ScriptedWire::Step>{{.waitForGate = true}, kNoRoom, {.accept = accept}});
  const auto start = TransportClock::now();
  auto first = std::async(std::launch::async, [&] { return wire.WriteLinesUntil({"first"}, start + 20s); });
  EXPECT_TRUE(wire.WaitForCalls(1));
  auto bravo = std::async(std::launch::async,
                          [&] { return wire.WriteLinesUntil({"bravo"}, start + bravoLimit); });
  EXPECT_TRUE(wire.WaitForQueued(1));  // bravo queues first
  auto charlie = std::async(std::launch::async,
                            [&] { return wire.WriteLinesUntil({"charlie"}, start + charlieLimit); });
  EXPECT_TRUE(wire.WaitForQueued(2));
  wire.gate.Open();
  EXPECT_EQ(first.get(), nullptr);
  BatchOutcome outcome{bravo.get(), charlie.get(), "", false};
  const std::vector<std::string> calls = wire.Calls();
  EXPECT_GE(calls.size(), 2u);
  if (calls.size() >= 2) {
    EXPECT_EQ(calls[1], "bravo\ncharlie\n");
  }
  outcome.wire = wire.Wire();
  outcome.closed = wire.IsClosed();
  return outcome;
}

TEST(StreamTransportsQueuedWrites, EachWriteOfABatchKeepsItsOwnDeadline) {
  {
    // Nothing went out when bravo's deadline passed: bravo alone gives up,
    // and charlie goes out after it on the open transport.
    BatchOutcome o = RunBatch(0, 1000ms, 20000ms);
    ASSERT_NE(o.bravo, nullptr);
    EXPECT_EQ(o.bravo->Kind(), CommErrKind::Timeout);
    EXPECT_NE(o.bravo->Error().find("no room on the line"), std::string::npos) << o.bravo->Error();
    EXPECT_EQ(o.charlie, nullptr);
    EXPECT_EQ(o.wire, "first\ncharlie\n");
    EXPECT_FALSE(o.closed);
  }
  {
    // Part of bravo went out: the stream is broken, the transport closes,
    // and charlie fails with the reason.
    BatchOutcome o = RunBatch(3, 1000ms, 20000ms);
    ASSERT_NE(o.bravo, nullptr);
    EXPECT_EQ(o.bravo->Kind(), CommErrKind::Timeout);
    EXPECT_NE(o.bravo->Error().find("(3 of 6 bytes sent)"), std::string::npos) << o.bravo->Error();
    ASSERT_NE(o.charlie, nullptr);
    EXPECT_EQ(o.charlie->Kind(), CommErrKind::ConnectionFailed);
    EXPECT_EQ(o.charlie->Error(), o.bravo->Error());
    EXPECT_EQ(o.wire, "first\nbra");
    EXPECT_TRUE(o.closed);
  }
  {
    // Charlie's deadline passes while bravo is part way out: charlie, of
    // which nothing went out, gives up alone and bravo goes on whole.
    BatchOutcome o = RunBatch(3, 20000ms, 1000ms);
    EXPECT_EQ(o.bravo, nullptr);
    ASSERT_NE(o.charlie, nullptr);
    EXPECT_EQ(o.charlie->Kind(), CommErrKind::Timeout);
    EXPECT_NE(o.charlie->Error().find("no room on the line"), std::string::npos) << o.charlie->Error();
    EXPECT_EQ(o.wire, "first\nbravo\n");
    EXPECT_FALSE(o.closed);
  }
  {
    // Bravo's deadline passes after bravo went out whole and charlie part
    // way: charlie, whose own deadline is far, goes on and out whole.
    BatchOutcome o = RunBatch(9, 1000ms, 20000ms);
    EXPECT_EQ(o.bravo, nullptr);
    EXPECT_EQ(o.charlie, nullptr);
    EXPECT_EQ(o.wire, "first\nbravo\ncharlie\n");
    EXPECT_FALSE(o.closed);
  }
}

// A writer whose own write is done goes, even when the batch it took holds
// writes that are not: each of them goes on with its own caller, the first
// from where it stopped. A caller never writes for another past its own
// deadline (a write without one could keep it forever).
TEST(StreamTransportsQueuedWrites, AWriterGoesOnceItsOwnWriteIsDone) {
  ScriptedWire wire(std::vector<ScriptedWire::Step>{
      {.waitForGate = true}, kNoRoom, {.accept = 9}, {.waitForSecondGate = true}});
  const auto start = TransportClock::now();
  auto first = std::async(std::launch::async, [&] { return wire.WriteLinesUntil({"first"}, start + 20s); });
  ASSERT_TRUE(wire.WaitForCalls(1));
  auto bravo = std::async(std::launch::async, [&] { return wire.WriteLinesUntil({"bravo"}, start + 300ms); });
  ASSERT_TRUE(wire.WaitForQueued(1));  // bravo queues first and takes the batch
  auto charlie = std::async(std::launch::async, [&] { return wire.WriteLines({"charlie"}); });
  ASSERT_TRUE(wire.WaitForQueued(2));
  wire.gate.Open();
  EXPECT_EQ(first.get(), nullptr);
  // Bravo and three bytes of charlie went out, then no room until bravo's
  // deadline: bravo is done, and charlie's rest waits for the second gate.
  const bool bravoReturned = bravo.wait_for(300ms + kTransportSlack) == std::future_status::ready;
  EXPECT_TRUE(bravoReturned);
  EXPECT_EQ(charlie.wait_for(testsupport::kNotYet), std::future_status::timeout);
  wire.secondGate.Open();
  EXPECT_EQ(bravo.get(), nullptr);
  EXPECT_EQ(charlie.get(), nullptr);
  EXPECT_EQ(wire.Calls(),
            (std::vector<std::string>{"first\n", "bravo\ncharlie\n", "bravo\ncharlie\n", "rlie\n"}));
  EXPECT_EQ(wire.Wire(), "first\nbravo\ncharlie\n");
  EXPECT_FALSE(wire.IsClosed());
}

// A caller that waits for an answer after its write lends the write the
// word it sleeps on for the answer (WriteLinesThenWait): bravo and a quiet
// charlie queue behind a blocked write, the turn goes to bravo, and
// charlie's write goes out in bravo's batch (the wire's second call).
struct QuietCharlie {
  // quiet false: charlie's write is a plain one (WriteLinesUntil).
  QuietCharlie(std::vector<ScriptedWire::Step> steps, std::chrono::milliseconds bravoLimit,
               std::chrono::milliseconds charlieLimit, bool quiet = true)
      : wire(std::move(steps)), start(TransportClock::now()) {
    first = std::async(std::launch::async, [this] {
      firstThread = std::this_thread::get_id();
      return wire.WriteLinesUntil({"first"}, start + 20s);
    });
    EXPECT_TRUE(wire.WaitForCalls(1));
    bravo = std::async(std::launch::async, [this, bravoLimit] {
      bravoThread = std::this_thread::get_id();
      return wire.WriteLinesUntil({"bravo"}, start + bravoLimit);
    });
    EXPECT_TRUE(wire.WaitForQueued(1));
    charlie = std::async(std::launch::async, [this, charlieLimit, quiet] {
      if (!quiet) return wire.WriteLinesUntil({"charlie"}, start + charlieLimit);
      const IO::AnswerWait answer{&word, word.Wakes()};
      return wire.WriteLinesThenWait({"charlie"}, start + charlieLimit, answer);
    });
    EXPECT_TRUE(wire.WaitForQueued(2));
  }
  // Whether charlie's call is still waiting a little later.
  bool CharlieWaits() { return charlie.wait_for(testsupport::kNotYet) == std::future_status::timeout; }
  // Charlie's result, which must come within the time given.
  CommErr CharlieWithin(std::chrono::milliseconds limit) {
    EXPECT_EQ(charlie.wait_for(limit), std::future_status::ready);
    return charlie.get();
  }
  ~QuietCharlie() {
    wire.gate.Open();
    wire.secondGate.Open();
  }

  ScriptedWire wire;
  utils::Wakeup word;
  const TransportClock::time_point start;
  std::future<CommErr> first, bravo, charlie;
  // Each read once its call has returned.
  std::thread::id firstThread, bravoThread;
};

// Once charlie's write is out, only a Wake on its word (its answer) returns
// the call, or its deadline; one that came while the write still waited
// returns it as soon as the write is out. Nothing of a call's outcome
// depends on its being quiet: it leaves on time while queued, and a failure
// or a turn to write wakes it at once.
TEST(StreamTransportsQueuedWrites, AQuietWriteWakesItsCallerForItsAnswerOrWhatItMustKnow) {
  {
    QuietCharlie t({{.waitForGate = true}}, 20s, 20s);
    t.wire.gate.Open();
    EXPECT_EQ(t.first.get(), nullptr);
    EXPECT_EQ(t.bravo.get(), nullptr);
    ASSERT_TRUE(t.wire.WaitForCalls(2));
    EXPECT_EQ(t.wire.Calls()[1], "bravo\ncharlie\n");
    EXPECT_TRUE(t.CharlieWaits());  // out, but no answer yet
    t.word.Wake();
    EXPECT_EQ(t.CharlieWithin(kTransportSlack), nullptr);
  }
  {
    // The answer's Wake comes while the write still waits behind the first.
    QuietCharlie t({{.waitForGate = true}}, 20s, 20s);
    t.word.Wake();
    EXPECT_TRUE(t.CharlieWaits());
    t.wire.gate.Open();
    EXPECT_EQ(t.CharlieWithin(kTransportSlack), nullptr);
    EXPECT_EQ(t.wire.Wire(), "first\nbravo\ncharlie\n");
  }
  {
    // No answer: the call returns at its deadline, the write done.
    QuietCharlie t({{.waitForGate = true}}, 20s, 700ms);
    t.wire.gate.Open();
    EXPECT_EQ(t.CharlieWithin(700ms + kTransportSlack), nullptr);
    EXPECT_GE(TransportClock::now() - t.start, 700ms);
    EXPECT_EQ(t.wire.Wire(), "first\nbravo\ncharlie\n");
  }
  {
    // The deadline passes while the write is queued: it leaves on time and
    // never goes out.
    QuietCharlie t({{.waitForGate = true}}, 20s, 300ms);
    const CommErr err = t.CharlieWithin(300ms + kTransportSlack);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Kind(), CommErrKind::Timeout);
    EXPECT_GE(TransportClock::now() - t.start, 300ms);
    t.wire.gate.Open();
    EXPECT_EQ(t.bravo.get(), nullptr);
    EXPECT_EQ(t.wire.Wire(), "first\nbravo\n");
  }
  {
    // Bravo is cut off part way: the transport closes and charlie learns
    // it at once, long before its own deadline.
    QuietCharlie t({{.waitForGate = true}, kNoRoom, {.accept = 3}}, 1000ms, 20s);
    t.wire.gate.Open();
    const CommErr err = t.CharlieWithin(1000ms + kTransportSlack);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Kind(), CommErrKind::ConnectionFailed);
    EXPECT_TRUE(t.wire.IsClosed());
  }
  {
    // Bravo goes once its own write is done and hands charlie back part way
    // out: charlie's caller is woken to finish it, and returns when it has.
    QuietCharlie t({{.waitForGate = true}, kNoRoom, {.accept = 9}, {.waitForSecondGate = true}}, 300ms, 20s);
    t.wire.gate.Open();
    EXPECT_EQ(t.bravo.get(), nullptr);
    ASSERT_TRUE(t.wire.WaitForCalls(4));
    EXPECT_TRUE(t.CharlieWaits());
    t.wire.secondGate.Open();
    EXPECT_EQ(t.CharlieWithin(kTransportSlack), nullptr);
    EXPECT_EQ(t.wire.Wire(), "first\nbravo\ncharlie\n");
  }
}

// A writer whose own write is done tries once, on its own thread and
// without waiting for room, to send the writes queued behind it: what goes
// out needs no turn handed to its caller (a quiet one sleeps on for its
// answer); what finds no room goes on with its own callers from where it
// stopped while the finishing writer returns; a failure reaches each caller
// at once.
TEST(StreamTransportsQueuedWrites, TheFinishingWriterTriesOnceToSendWhatQueuedBehindIt) {
  {
    QuietCharlie t({{.waitForGate = true}}, 20s, 20s);
    t.wire.gate.Open();
    EXPECT_EQ(t.first.get(), nullptr);
    EXPECT_EQ(t.bravo.get(), nullptr);
    EXPECT_EQ(t.wire.Calls(), (std::vector<std::string>{"first\n", "bravo\ncharlie\n"}));
    EXPECT_EQ(t.wire.CallThreads().at(1), t.firstThread);
    EXPECT_TRUE(t.CharlieWaits());
    t.word.Wake();
    EXPECT_EQ(t.CharlieWithin(kTransportSlack), nullptr);
  }
  {
    // Three bytes find room; bravo's caller sends the rest (charlie's
    // write with it) and is still at it when the first has returned.
    QuietCharlie t({{.waitForGate = true}, {.accept = 3}, {.waitForSecondGate = true}}, 20s, 20s);
    t.wire.gate.Open();
    ASSERT_EQ(t.first.wait_for(kTransportSlack), std::future_status::ready);
    EXPECT_EQ(t.first.get(), nullptr);
    ASSERT_TRUE(t.wire.WaitForCalls(3));
    EXPECT_EQ(t.bravo.wait_for(testsupport::kNotYet), std::future_status::timeout);
    t.wire.secondGate.Open();
    EXPECT_EQ(t.bravo.get(), nullptr);
    EXPECT_EQ(t.wire.Calls(), (std::vector<std::string>{"first\n", "bravo\ncharlie\n", "vo\ncharlie\n"}));
    EXPECT_EQ(t.wire.CallThreads().at(2), t.bravoThread);
    EXPECT_EQ(t.wire.Wire(), "first\nbravo\ncharlie\n");
    EXPECT_FALSE(t.wire.IsClosed());
    EXPECT_TRUE(t.CharlieWaits());
    t.word.Wake();
    EXPECT_EQ(t.CharlieWithin(kTransportSlack), nullptr);
  }
  {
    QuietCharlie t({{.waitForGate = true}, {.fail = true}}, 20s, 20s);
    t.wire.gate.Open();
    EXPECT_EQ(t.first.get(), nullptr);
    const CommErr bravoErr = t.bravo.get();
    const CommErr charlieErr = t.CharlieWithin(kTransportSlack);
    for (const CommErr& err : {bravoErr, charlieErr}) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Kind(), CommErrKind::ConnectionFailed);
      EXPECT_EQ(err->Error(), "write: broken");
    }
  }
}

// A write taken into another caller's batch, of which nothing went out when
// its deadline passes, gives up then, however long the batch's writer is
// held after it: here bravo's writer, which took charlie with the turn, is
// blocked on the second gate after three bytes of bravo went out (as a long
// write blocks on a full line). Charlie's caller returns at its deadline
// with the time-out, plain or quiet, while bravo is still blocked, and
// bravo goes on whole.
TEST(StreamTransportsQueuedWrites, AWriteInAnotherCallersBatchGivesUpAtItsOwnDeadline) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "plain");
    QuietCharlie t({{.waitForGate = true}, kNoRoom, {.accept = 3}, {.waitForSecondGate = true}}, 20s, 300ms,
                   quiet);
    t.wire.gate.Open();
    EXPECT_EQ(t.first.get(), nullptr);
    const bool onTime = t.charlie.wait_for(300ms + kTransportSlack) == std::future_status::ready;
    const auto charlieTook = TransportClock::now() - t.start;
    // Bravo's writer is still blocked: what charlie waited for, if anything,
    // was the batch.
    EXPECT_EQ(t.bravo.wait_for(testsupport::kNotYet), std::future_status::timeout);
    EXPECT_EQ(t.wire.Calls().size(), 4u);
    t.wire.secondGate.Open();
    EXPECT_TRUE(onTime) << "charlie waited for bravo's writer past its own deadline";
    EXPECT_GE(charlieTook, 300ms);
    const CommErr err = t.charlie.get();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Kind(), CommErrKind::Timeout);
    EXPECT_NE(err->Error().find("no room on the line"), std::string::npos) << err->Error();
    EXPECT_EQ(t.bravo.get(), nullptr);
    EXPECT_EQ(t.wire.Wire(), "first\nbravo\n");
    EXPECT_FALSE(t.wire.IsClosed());
  }
}

// Writes with deadlines in a random order queue behind a blocked one, and
// the line never has room again: whoever holds the turn, and however the
// writes are batched and handed on, each caller returns at its own deadline
// with the time-out, and nothing of them goes out.
TEST(StreamTransportsQueuedWrites, NoWriteWaitsPastItsOwnDeadlineWhateverTheOrder) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<ScriptedWire::Step> steps(64, kNoRoom);
  steps[0] = {.waitForGate = true};
  ScriptedWire wire(steps);
  const auto start = TransportClock::now();
  auto first = std::async(std::launch::async, [&] { return wire.WriteLinesUntil({"first"}, start + 20s); });
  ASSERT_TRUE(wire.WaitForCalls(1));
  constexpr size_t kWriters = 8;
  std::vector<std::chrono::milliseconds> limits;
  std::vector<std::future<std::pair<CommErr, TransportClock::time_point>>> writers;
  for (size_t i = 0; i < kWriters; i++) {
    limits.push_back(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(random)));
    writers.push_back(std::async(std::launch::async, [&wire, start, limit = limits.back(), i] {
      const CommErr err = wire.WriteLinesUntil({"writer " + std::to_string(i)}, start + limit);
      return std::make_pair(err, TransportClock::now());
    }));
    ASSERT_TRUE(wire.WaitForQueued(i + 1));
  }
  wire.gate.Open();
  EXPECT_EQ(first.get(), nullptr);
  for (size_t i = 0; i < kWriters; i++) {
    SCOPED_TRACE("writer " + std::to_string(i) + ", limit " + std::to_string(limits[i].count()) + " ms");
    auto [err, returned] = writers[i].get();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Kind(), CommErrKind::Timeout);
    EXPECT_GE(returned - start, limits[i]);
    EXPECT_LT(returned - start, limits[i] + kTransportSlack);
  }
  EXPECT_EQ(wire.Wire(), "first\n");
  EXPECT_FALSE(wire.IsClosed());
}

// A peer on loopback TCP that takes the connection and reads nothing until
// told to, then reads and drops everything; with the small buffers on both
// ends, a long write blocks until then.
class StalledTcpPeer {
 public:
  StalledTcpPeer() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      if (::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        accepted_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    ::close(listener);
  }
  ~StalledTcpPeer() {
    if (accepted_ >= 0) ::shutdown(accepted_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (accepted_ >= 0) ::close(accepted_);
    if (client_ >= 0) ::close(client_);
  }
  bool Connected() const { return client_ >= 0 && accepted_ >= 0; }
  // The library's end, for a transport to take over.
  int TakeClient() { return std::exchange(client_, -1); }
  void StartReading() {
    reader_ = std::thread([fd = accepted_] {
      char buffer[1 << 16];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    });
  }

 private:
  int client_ = -1;
  int accepted_ = -1;
  std::thread reader_;
};

// A writer that holds the turn with writes queued behind it and then fails
// inside the library (here: memory for the list of the writes it took is
// refused, so its call throws) still gives up the turn: every write it had
// taken returns at once and learns that the connection was closed (part of
// them may have gone out), later writes fail at once with the same reason,
// and the transport closes without waiting.
TEST(StreamTransportsQueuedWrites, AWriterThatThrowsGivesUpTheTurnAndClosesTheConnection) {
  // The transport's writers keep their lists of queued writes in a room on
  // their stack and take memory from the default resource only beyond it.
  testsupport::RefusingResource& refusing = testsupport::RefusingResource::Instance();
  const auto installed = testsupport::RefusingResource::Install();

  StalledTcpPeer peer;
  ASSERT_TRUE(peer.Connected());
  // What the writers share; a writer that never returns (a turn kept for
  // ever) holds it, and the test fails rather than waits for it.
  struct Shared {
    std::shared_ptr<IO> io;
    std::mutex mu;
    std::condition_variable changed;
    std::vector<CommErr> results;
  };
  auto shared = std::make_shared<Shared>();
  shared->io = std::make_shared<communication::TCPConnection>(peer.TakeClient());
  auto* stream = dynamic_cast<communication::StreamTransport*>(shared->io.get());
  ASSERT_NE(stream, nullptr);

  // The first write blocks on the full line, holding the turn.
  std::promise<std::string> firstOutcome;
  auto first = firstOutcome.get_future();
  std::thread([shared, outcome = std::move(firstOutcome)]() mutable {
    const std::vector<uint8_t> flood(testsupport::kMoreThanTheBuffersHold, 'x');
    try {
      const CommErr err = shared->io->WriteUntil(flood, TransportClock::now() + 20s);
      outcome.set_value(err ? err->Error() : "done");
    } catch (const std::bad_alloc&) {
      outcome.set_value("bad_alloc");
    }
  }).detach();
  ASSERT_TRUE(testsupport::WaitUntilTheTurnIsTaken(*shared->io));
  constexpr size_t kQueued = 80;
  for (size_t i = 0; i < kQueued; i++) {
    std::thread([shared] {
      const CommErr err = shared->io->WriteLinesUntil({"/1 0 get pos"}, TransportClock::now() + 20s);
      std::lock_guard lock(shared->mu);
      shared->results.push_back(err);
      shared->changed.notify_all();
    }).detach();
    const auto until = TransportClock::now() + testsupport::kEventually;
    while (stream->QueuedWrites() < i + 1 && TransportClock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(stream->QueuedWrites(), i + 1);
  }

  // The line drains: the first write goes out whole, and its writer takes
  // the writes queued behind it, with no memory for their list.
  refusing.Refuse(true);
  peer.StartReading();
  ASSERT_EQ(first.wait_for(testsupport::kEventually), std::future_status::ready);
  EXPECT_EQ(first.get(), "bad_alloc");
  EXPECT_GT(refusing.Refused(), 0);
  std::vector<CommErr> results;
  {
    std::unique_lock lock(shared->mu);
    const bool allBack = shared->changed.wait_for(lock, testsupport::kEventually,
                                                  [&] { return shared->results.size() == kQueued; });
    ASSERT_TRUE(allBack) << shared->results.size() << " of " << kQueued
                         << " queued writes returned: the turn was kept";
    results = shared->results;
  }
  refusing.Refuse(false);
  EXPECT_TRUE(shared->io->IsClosed());
  const auto later = TransportClock::now();
  const CommErr laterErr = shared->io->WriteLinesUntil({"/1 0 get pos"}, later + 5s);
  EXPECT_LT(TransportClock::now() - later, 1s);
  ASSERT_NE(laterErr, nullptr);
  EXPECT_EQ(laterErr->Kind(), CommErrKind::ConnectionFailed);
  EXPECT_NE(laterErr->Error().find("the connection was closed"), std::string::npos) << laterErr->Error();
  for (const CommErr& err : results) {
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Kind(), CommErrKind::ConnectionFailed);
    EXPECT_EQ(err->Error(), laterErr->Error());
  }
  const auto closing = TransportClock::now();
  EXPECT_EQ(shared->io->Close(), nullptr);
  EXPECT_LT(TransportClock::now() - closing, 1s);
}

// A writer that queued behind another and was handed the turn, then fails
// inside the library (its raw write throws), gives the turn back all the
// same: the write it took with its own returns at once and learns that the
// connection was closed, the write queued behind it gets the turn and fails
// at once with the same reason, and the transport closes without waiting.
TEST(StreamTransportsQueuedWrites, AWriterHandedTheTurnThatThrowsGivesItBackAndClosesTheConnection) {
  // Shared with the writers; a turn kept for ever leaves them and the close
  // waiting, and the test then fails and leaves the wire behind.
  auto wire = std::make_shared<ScriptedWire>(
      std::vector<ScriptedWire::Step>{{.waitForGate = true}, kNoRoom, {.waitForSecondGate = true, .raise = true}});
  const auto start = TransportClock::now();
  struct Outcome {
    std::promise<std::string> promise;
    std::future<std::string> future = promise.get_future();
  };
  auto outcomes = std::make_shared<std::array<Outcome, 4>>();
  enum { kFirst, kBravo, kCharlie, kDelta };
  auto write = [&](int who, const char* line) {
    std::thread([wire, outcomes, who, line, deadline = start + 20s] {
      std::string result;
      try {
        const CommErr err = wire->WriteLinesUntil({line}, deadline);
        result = err ? err->Error() : "done";
      } catch (const std::bad_alloc&) {
        result = "thrown";
      }
      (*outcomes)[who].promise.set_value(result);
    }).detach();
  };
  write(kFirst, "first");
  ASSERT_TRUE(wire->WaitForCalls(1));
  write(kBravo, "bravo");
  ASSERT_TRUE(wire->WaitForQueued(1));
  write(kCharlie, "charlie");
  ASSERT_TRUE(wire->WaitForQueued(2));
  // The first finds no room for the writes queued behind it and hands the
  // turn to bravo, with charlie's write; delta queues behind them while
  // bravo's raw write waits.
  wire->gate.Open();
  ASSERT_TRUE(wire->WaitForCalls(3));
  write(kDelta, "delta");
  ASSERT_TRUE(wire->WaitForQueued(1));
  wire->secondGate.Open();

  auto result = [&](int who) {
    Outcome& o = (*outcomes)[who];
    return o.future.wait_for(kTransportSlack) == std::future_status::ready ? o.future.get() : "still waiting";
  };
  EXPECT_EQ(result(kFirst), "done");
  EXPECT_EQ(result(kBravo), "thrown");
  const std::string charlie = result(kCharlie);
  const std::string delta = result(kDelta);
  const bool givenBack = charlie != "still waiting" && delta != "still waiting";
  EXPECT_TRUE(givenBack) << "charlie: " << charlie << "; delta: " << delta;
  EXPECT_NE(charlie.find("a write failed inside the library; the connection was closed"), std::string::npos)
      << charlie;
  EXPECT_EQ(delta, charlie);
  EXPECT_EQ(wire->Calls(), (std::vector<std::string>{"first\n", "bravo\ncharlie\n", "bravo\ncharlie\n"}));
  EXPECT_TRUE(wire->IsClosed());
  if (!givenBack) {
    (void)new std::shared_ptr<ScriptedWire>(wire);  // its close would wait for the turn for ever
    return;
  }
  const auto later = TransportClock::now();
  const CommErr laterErr = wire->WriteLinesUntil({"later"}, later + 5s);
  EXPECT_LT(TransportClock::now() - later, kTransportSlack);
  ASSERT_NE(laterErr, nullptr);
  EXPECT_EQ(laterErr->Kind(), CommErrKind::ConnectionFailed);
  EXPECT_EQ(laterErr->Error(), charlie);
  const auto closing = TransportClock::now();
  EXPECT_EQ(wire->Close(), nullptr);
  EXPECT_LT(TransportClock::now() - closing, kTransportSlack);
}

TEST(TcpTransport, PeerHangingUpFailsTheReadAndDropsThePartialLine) {
  auto peer = AsciiPeer::Tcp();
  auto [conn, err] = communication::OpenTCP("127.0.0.1", peer->Port());
  ASSERT_EQ(err, nullptr);
  peer->SendBytes("half a li");
  peer->DropConnection();
  std::string line = "untouched";
  CommErr readErr = conn->ReadLine(&line);
  ASSERT_NE(readErr, nullptr);
  EXPECT_EQ(readErr->Kind(), CommErrKind::ConnectionFailed);
  EXPECT_EQ(readErr->Error(), "Cannot read from connection: EOF");
  EXPECT_NE(line, "half a li");
}

// A read with a time limit waits in recv for slices of the time left (the
// socket's receive time-out) and the last stretch in poll: whatever the
// limit, it ends neither before it nor long after, what arrived of a line
// stays for the next read, and a read without a limit is not cut short by
// the time-out a limited read left on the socket.
TEST(TcpTransport, ReadsWithATimeLimitEndOnTimeAndLeaveReadsWithoutOneBlocking) {
  auto peer = AsciiPeer::Tcp();
  auto [opened, err] = communication::OpenTCP("127.0.0.1", peer->Port());
  ASSERT_EQ(err, nullptr);
  const std::shared_ptr<communication::TCPConnection> conn = opened;
  using Clock = std::chrono::steady_clock;
  peer->SendBytes("par");
  for (auto limit : {5ms, 40ms, 300ms, 1300ms}) {
    SCOPED_TRACE(limit.count());
    const auto start = Clock::now();
    std::string line = "untouched";
    CommErr readErr = conn->ReadLineUntil(&line, start + limit);
    const auto took = Clock::now() - start;
    ASSERT_NE(readErr, nullptr);
    EXPECT_EQ(readErr->Kind(), CommErrKind::Timeout);
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 400ms);  // loaded machines wake late
  }
  // This read finds its line at once but leaves a time-out of about half a
  // second on the socket; the next read has no limit, and its line comes
  // later than that.
  peer->SendBytes("tial\n");
  std::string line;
  ASSERT_EQ(conn->ReadLineUntil(&line, Clock::now() + 700ms), nullptr);
  EXPECT_EQ(line, "partial");
  auto blocking = std::async(std::launch::async, [&] {
    std::string late;
    CommErr lateErr = conn->ReadLine(&late);
    return std::make_pair(late, lateErr);
  });
  EXPECT_EQ(blocking.wait_for(1500ms), std::future_status::timeout);
  peer->Send("late");
  auto [late, lateErr] = blocking.get();
  EXPECT_EQ(lateErr, nullptr) << lateErr->Error();
  EXPECT_EQ(late, "late");
}

TEST(TcpTransport, EndlessLineFailsInsteadOfGrowingWithoutBound) {
  auto peer = AsciiPeer::Tcp();
  auto [conn, err] = communication::OpenTCP("127.0.0.1", peer->Port());
  ASSERT_EQ(err, nullptr);
  peer->SendBytes(std::string(communication::StreamTransport::kMaxLineLength + 8192, 'x'));
  std::string line;
  CommErr readErr = conn->ReadLine(&line);
  ASSERT_NE(readErr, nullptr);
  EXPECT_EQ(readErr->Kind(), CommErrKind::ConnectionFailed);
  EXPECT_EQ(readErr->Error().rfind("Cannot read from connection: line longer than", 0), 0u);
}

TEST(TcpTransport, AddressesAndConnectFailures) {
  EXPECT_EQ(communication::TcpAddress("fe80::1", 55550), "[fe80::1]:55550");
  EXPECT_EQ(communication::TcpAddress("192.168.0.5", 55550), "192.168.0.5:55550");
  EXPECT_EQ(communication::TcpAddress("name:1234", 55550), "[name:1234]:55550");

  // A host with a port of its own is taken as an IPv6 literal and fails.
  auto [a, badHost] = communication::OpenTCP("localhost:1234", 55550);
  ASSERT_NE(badHost, nullptr);
  EXPECT_EQ(badHost->Kind(), CommErrKind::ConnectionFailed);
  EXPECT_EQ(badHost->Error().rfind("Cannot establish tcp connection: dial tcp [localhost:1234]:55550: ", 0), 0u)
      << badHost->Error();

  // Nothing listens on a port that was just released.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  auto [b, refused] = communication::OpenTCP("127.0.0.1", ntohs(addr.sin_port));
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(refused->Error().find("connect: Connection refused"), std::string::npos) << refused->Error();
}

TEST(TcpTransport, Ipv6Literal) {
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 1) != 0) {
    if (s >= 0) ::close(s);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  auto [conn, err] = communication::OpenTCP("::1", ntohs(addr.sin6_port));
  ASSERT_EQ(err, nullptr) << err->Error();
  int accepted = ::accept(s, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(conn->WriteLines({"hello"}), nullptr);
  char buf[16] = {};
  EXPECT_EQ(::read(accepted, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");
  ::close(accepted);
  ::close(s);
}

TEST(SerialTransport, SecondOpenOfTheSamePortIsBusy) {
  auto peer = AsciiPeer::Pty();
  auto [first, err] = communication::OpenSerial(peer->Path(), 9600);
  ASSERT_EQ(err, nullptr) << err->Error();
  auto [second, busy] = communication::OpenSerial(peer->Path(), 9600);
  EXPECT_EQ(second, nullptr);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->Kind(), CommErrKind::SerialPortBusy);
  errors::Err converted = communication::ConvertCommErr(busy);
  EXPECT_EQ(converted->Type(), dto::Errors::SerialPortBusy);
  EXPECT_EQ(converted->Message(),
            "Cannot open serial port: Port is likely already opened by another application. "
            "Please close the application that is using the port.");

  // Once the first holder lets go, the port opens again.
  EXPECT_EQ(first->Close(), nullptr);
  auto [third, again] = communication::OpenSerial(peer->Path(), 9600);
  EXPECT_EQ(again, nullptr);
  EXPECT_NE(third, nullptr);
}

TEST(SerialTransport, OpenFailures) {
  auto peer = AsciiPeer::Pty();
  struct Case {
    std::string port;
    int32_t baud;
    std::string message;
  };
  const Case cases[] = {
      // Every failure to set the line up reads as an invalid port.
      {peer->Path(), 14400, "Cannot open serial port: Invalid serial port"},
      {"/nonexistent/ttyUSB0", 9600,
       "Cannot open serial port: open /nonexistent/ttyUSB0: No such file or directory"},
      {"/dev/null", 9600, "Cannot open serial port: Invalid serial port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    auto [port, err] = communication::OpenSerial(c.port, c.baud);
    EXPECT_EQ(port, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Kind(), CommErrKind::ConnectionFailed);
    EXPECT_EQ(err->Error(), c.message);
  }
  // Speed 0 means 9600; the failed opens left the port free.
  auto [port, err] = communication::OpenSerial(peer->Path(), 0);
  EXPECT_EQ(err, nullptr);
}

TEST(MockTransport, ReadsWaitForCloseAndWritesFail) {
  auto mock = std::make_shared<communication::MockConnection>();
  auto reader = std::async(std::launch::async, [&] {
    std::string line;
    return mock->ReadLine(&line);
  });
  ASSERT_EQ(reader.wait_for(testsupport::kNotYet), std::future_status::timeout);

  CommErr write = mock->WriteLines({"/1 0 00 get pos", "/1 0 00"});
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->Kind(), CommErrKind::ConnectionFailed);
  EXPECT_EQ(write->Error(), "Mock connection cannot be used for communication: /1 0 00 get pos /1 0 00");
  const uint8_t raw[] = {'h', 'i'};
  EXPECT_EQ(mock->Write(raw)->Error(), "Mock connection cannot be used for communication: hi");

  EXPECT_EQ(mock->Close(), nullptr);
  EXPECT_EQ(mock->Close(), nullptr);
  EXPECT_TRUE(mock->IsClosed());
  ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(reader.get(), communication::ErrConnectionClosed());
  std::vector<uint8_t> bytes;
  EXPECT_EQ(mock->Read(3, &bytes), communication::ErrConnectionClosed());
}

TEST(TransportErrors, ConvertToLibraryErrors) {
  struct Case {
    CommErr err;
    dto::Errors kind;
    std::string message;
  };
  const Case cases[] = {
      {communication::ErrConnectionFailed("a"), dto::Errors::ConnectionFailed, "a"},
      {communication::ErrConnectionClosed(), dto::Errors::ConnectionClosed, "Connection has been closed"},
      {communication::ErrSerialPortBusy("b"), dto::Errors::SerialPortBusy, "b"},
      {communication::ErrInvalidArgument("c"), dto::Errors::InvalidArgument, "c"},
      {communication::ErrNotSupported("d"), dto::Errors::NotSupported, "d"},
      // A write that gave up with nothing sent times out; one cut off part
      // way closed the connection, and its caller learns why.
      {communication::ErrWriteTimeout("e"), dto::Errors::RequestTimeout,
       "Device has not responded in given timeout"},
      {communication::ErrWriteCutOff("f"), dto::Errors::ConnectionFailed, "f"},
  };
  for (const Case& c : cases) {
    errors::Err e = communication::ConvertCommErr(c.err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Type(), c.kind);
    EXPECT_EQ(e->Message(), c.message);
    EXPECT_EQ(e->CustomData(), nullptr);
  }
  EXPECT_EQ(communication::ConvertCommErr(nullptr), nullptr);
}

}  // namespace
