#include "utils/pipe.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "support/gate.h"

namespace {

using testsupport::kEventually;
using testsupport::kNotYet;
using utils::ErrPipeClosed;
using utils::ErrPipeDataNil;
using utils::Pipe;
using utils::PlainErr;
using LinePipe = Pipe<std::string>;

template <typename R>
bool Finishes(std::future<R>& f) {
  return f.wait_for(kEventually) == std::future_status::ready;
}
template <typename R>
bool StillBlocked(std::future<R>& f) {
  return f.wait_for(kNotYet) == std::future_status::timeout;
}

// Every test closes its pipe before leaving, so a future whose operation is
// still blocked returns and its destructor cannot hang.
class PipeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    blocking.Close();
    plain.Close();
  }
  std::future<PlainErr> AsyncWrite(LinePipe& p, std::string line) {
    return std::async(std::launch::async, [&p, line] { return p.Write(line); });
  }
  std::future<LinePipe::ReadResult> AsyncRead(LinePipe& p) {
    return std::async(std::launch::async, [&p] { return p.Read(); });
  }

  LinePipe blocking{true};  // write returns when the reader comes back
  LinePipe plain{false};    // write returns once the item is queued
};

TEST_F(PipeTest, WriteBlockingPipeReleasesWriterOnTheNextRead) {
  auto write = AsyncWrite(blocking, "first");
  LinePipe::ReadResult r = blocking.Read();
  EXPECT_EQ(r.item, std::optional<std::string>("first"));
  EXPECT_EQ(r.err, nullptr);
  // The item was taken, but the reader has not asked for the next one yet.
  EXPECT_TRUE(StillBlocked(write));

  auto secondRead = AsyncRead(blocking);
  ASSERT_TRUE(Finishes(write));
  EXPECT_EQ(write.get(), nullptr);

  // The second read gets the next item, and its writer waits in turn.
  auto secondWrite = AsyncWrite(blocking, "second");
  ASSERT_TRUE(Finishes(secondRead));
  EXPECT_EQ(secondRead.get().item, std::optional<std::string>("second"));
  EXPECT_TRUE(StillBlocked(secondWrite));
  blocking.Close();
  ASSERT_TRUE(Finishes(secondWrite));
  EXPECT_EQ(secondWrite.get(), ErrPipeClosed());
}

TEST_F(PipeTest, PlainPipeWriteWaitsOnlyForRoom) {
  EXPECT_EQ(plain.Write("a"), nullptr);  // returns at once
  auto second = AsyncWrite(plain, "b");
  EXPECT_TRUE(StillBlocked(second));

  EXPECT_EQ(plain.Read().item, std::optional<std::string>("a"));
  ASSERT_TRUE(Finishes(second));
  EXPECT_EQ(second.get(), nullptr);
  EXPECT_EQ(plain.Read().item, std::optional<std::string>("b"));
}

TEST_F(PipeTest, ItemsArriveInOrderAcrossThreads) {
  constexpr int kLines = 200;
  for (LinePipe* p : {&blocking, &plain}) {
    auto writer = std::async(std::launch::async, [p] {
      for (int i = 0; i < kLines; ++i) {
        if (PlainErr err = p->Write(std::to_string(i))) return err;
      }
      return PlainErr();
    });
    for (int i = 0; i < kLines; ++i) {
      LinePipe::ReadResult r = p->Read();
      ASSERT_EQ(r.err, nullptr);
      ASSERT_EQ(r.item, std::optional<std::string>(std::to_string(i)));
    }
    // The last write of the blocking pipe waits for one more read.
    if (p == &blocking) p->Close();
    ASSERT_TRUE(Finishes(writer));
    PlainErr last = writer.get();
    EXPECT_EQ(last, p == &blocking ? ErrPipeClosed() : nullptr);
  }
}

TEST_F(PipeTest, CloseErrorIsTheFirstOneGiven) {
  PlainErr e = utils::NewPlainError("host gone");
  struct Case {
    const char* name;
    std::vector<PlainErr> closes;
    PlainErr expected;
  };
  const Case cases[] = {
      {"no error", {nullptr}, ErrPipeClosed()},
      {"error", {e}, e},
      {"first error wins", {e, utils::NewPlainError("other"), nullptr}, e},
      {"closed state wins", {nullptr, e}, ErrPipeClosed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool blockingMode : {true, false}) {
      LinePipe p(blockingMode);
      EXPECT_FALSE(p.IsClosed());
      for (const PlainErr& err : c.closes) p.Close(err);
      EXPECT_TRUE(p.IsClosed());
      EXPECT_EQ(p.Write("x"), c.expected);
      LinePipe::ReadResult r = p.Read();
      EXPECT_EQ(r.err, c.expected);
      EXPECT_EQ(r.item, std::nullopt);
    }
  }
  EXPECT_EQ(ErrPipeClosed()->Message(), "Pipe closed");
}

TEST_F(PipeTest, AbsentItemIsRefusedEvenWhenClosed) {
  EXPECT_EQ(plain.Write(std::nullopt), ErrPipeDataNil());
  EXPECT_EQ(ErrPipeDataNil()->Message(), "Data must not be nil");
  plain.Close(utils::NewPlainError("closed"));
  EXPECT_EQ(plain.Write(std::nullopt), ErrPipeDataNil());
  // An empty line is an item, not an absent one.
  LinePipe p(false);
  EXPECT_EQ(p.Write(""), nullptr);
  EXPECT_EQ(p.Read().item, std::optional<std::string>(""));
}

// Every kind of blocked operation wakes with the closing error.
TEST_F(PipeTest, CloseWakesBlockedReadersAndWriters) {
  PlainErr e = utils::NewPlainError("link lost");

  auto read = AsyncRead(plain);  // nothing to read
  ASSERT_EQ(plain.Write("queued"), nullptr);
  ASSERT_TRUE(Finishes(read));
  read.get();
  ASSERT_EQ(plain.Write("fills the slot"), nullptr);
  auto writeForRoom = AsyncWrite(plain, "waits for room");

  auto writeForToken = AsyncWrite(blocking, "waits for the next read");
  ASSERT_EQ(blocking.Read().item, std::optional<std::string>("waits for the next read"));

  LinePipe empty(false);
  auto emptyRead = AsyncRead(empty);

  EXPECT_TRUE(StillBlocked(writeForRoom));
  EXPECT_TRUE(StillBlocked(writeForToken));
  EXPECT_TRUE(StillBlocked(emptyRead));

  plain.Close(e);
  blocking.Close(e);
  empty.Close(e);
  ASSERT_TRUE(Finishes(writeForRoom));
  ASSERT_TRUE(Finishes(writeForToken));
  ASSERT_TRUE(Finishes(emptyRead));
  EXPECT_EQ(writeForRoom.get(), e);
  EXPECT_EQ(writeForToken.get(), e);
  EXPECT_EQ(emptyRead.get().err, e);
}

TEST_F(PipeTest, QueuedItemIsLostOnClose) {
  ASSERT_EQ(plain.Write("unread"), nullptr);
  plain.Close();
  LinePipe::ReadResult r = plain.Read();
  EXPECT_EQ(r.item, std::nullopt);
  EXPECT_EQ(r.err, ErrPipeClosed());
}

// A write with a deadline gives up on each of its waits: a line the reader
// never took is taken back (the next reader gets the next line), a line
// taken by a reader that has not come back counts as written, and that
// reader's return then releases nobody but the writer after it.
TEST_F(PipeTest, WriteUntilGivesUpAtItsDeadline) {
  using namespace std::chrono_literals;
  auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };

  // Nobody reads: back out of the slot.
  EXPECT_EQ(blocking.WriteUntil("unread", soon()), utils::ErrPipeTimeout());
  // The reader takes it but does not come back: written.
  auto first = std::async(std::launch::async, [&] { return blocking.WriteUntil("first", soon()); });
  EXPECT_EQ(blocking.Read().item, std::optional<std::string>("first"));  // not "unread"
  ASSERT_TRUE(Finishes(first));
  EXPECT_EQ(first.get(), nullptr);

  // The next writer waits for the reader's return after its own line, not
  // for the one owed to the writer that left.
  auto second = AsyncWrite(blocking, "second");
  EXPECT_EQ(blocking.Read().item, std::optional<std::string>("second"));
  EXPECT_TRUE(StillBlocked(second));
  auto third = AsyncRead(blocking);
  ASSERT_TRUE(Finishes(second));
  EXPECT_EQ(second.get(), nullptr);

  // A writer queued behind another gives up on its turn; so does one that
  // finds no room in a plain pipe.
  auto held = AsyncWrite(blocking, "held");
  ASSERT_TRUE(Finishes(third));
  EXPECT_EQ(third.get().item, std::optional<std::string>("held"));
  EXPECT_EQ(blocking.WriteUntil("queued", soon()), utils::ErrPipeTimeout());
  ASSERT_EQ(plain.Write("full"), nullptr);
  EXPECT_EQ(plain.WriteUntil("more", soon()), utils::ErrPipeTimeout());
  EXPECT_EQ(plain.Read().item, std::optional<std::string>("full"));
  blocking.Close();
  ASSERT_TRUE(Finishes(held));
  EXPECT_EQ(held.get(), ErrPipeClosed());
}

}  // namespace
