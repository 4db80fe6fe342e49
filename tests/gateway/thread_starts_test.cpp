// The C boundary of a host at its thread limit: the library starts, answers
// synchronous calls, and answers every asynchronous call exactly once (on
// a worker already running, or at once with an error when none can start).
// Each case runs in a child process whose thread starts fail.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dto/test_records.h"
#include "support/qrn_library.h"
#include "support/thread_starts.h"

namespace gatewaythreadstest {
using namespace testsupport;

constexpr int kMode = 0;

struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<long long, std::vector<Bytes>> byTag;  // every answer of a tag
  size_t count = 0;
  std::thread::id caller;
  size_t onCaller = 0;  // answered on the thread that made the call
};
Answers g_answers;

void Collect(void* buf, long long tag) {
  Parts p = Split(buf);
  std::lock_guard lock(g_answers.mu);
  g_answers.byTag[tag].push_back(MakeBuffer(p.parts));
  g_answers.count++;
  if (std::this_thread::get_id() == g_answers.caller) g_answers.onCaller++;
  g_answers.cv.notify_all();
}

bool WaitForAnswers(size_t n) {
  std::unique_lock lock(g_answers.mu);
  return g_answers.cv.wait_for(lock, std::chrono::seconds(20), [&] { return g_answers.count >= n; });
}

void CallAsync(long long tag) {
  dto::TestRequest ping;
  ping.dataPing = "p" + std::to_string(tag);
  Bytes req = Request("test/request", &ping, kMode);
  EXPECT_EQ(Qrn().call(req.data(), tag, Collect, 1), 0);
}

// The answer of each tag, exactly one; true when it is the pong of a
// successful call.
std::map<long long, Answer> OnePerTag() {
  std::map<long long, Answer> out;
  std::lock_guard lock(g_answers.mu);
  for (auto& [tag, answers] : g_answers.byTag) {
    EXPECT_EQ(answers.size(), 1u) << "tag " << tag;
    out[tag] = Decode(answers.front().data(), kMode);
  }
  return out;
}

void ExpectPong(const Answer& a, long long tag) {
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  dto::TestResponse pong;
  a.Record(pong, kMode);
  EXPECT_EQ(pong.dataPong, "p" + std::to_string(tag) + "...");
}

// The library starts under the limit: its start-up needs no thread of its own.
TEST(GatewayThreadStartsChild, DISABLED_StartAndCallAtTheLimit) {
  // Before the library is even loaded.
  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NE(Qrn().handle, nullptr);
  dto::TestRequest ping;
  ping.dataPing = "sync";
  Answer sync = CallPath("test/request", &ping, kMode);
  ASSERT_TRUE(sync.ok()) << sync.envelope.errorMessage;

  g_answers.caller = std::this_thread::get_id();
  constexpr int kCalls = 5;
  for (int i = 0; i < kCalls; i++) {
    CallAsync(i);
    // No worker: answered before the call returned, on the caller.
    std::lock_guard lock(g_answers.mu);
    EXPECT_EQ(g_answers.count, static_cast<size_t>(i + 1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes
  auto answers = OnePerTag();
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(g_answers.onCaller, static_cast<size_t>(kCalls));
  for (auto& [tag, a] : answers) {
    EXPECT_EQ(a.envelope.response, dto::ResponseType::Error) << tag;
    EXPECT_EQ(a.envelope.errorType, dto::Errors::InternalError) << tag;
    EXPECT_EQ(a.envelope.errorMessage, "Cannot start a worker thread") << tag;
  }

  // A path that hands work to a thread of its own says why it cannot.
  Answer emit = CallPath("test/emit_event", nullptr, kMode);
  EXPECT_EQ(emit.envelope.errorType, dto::Errors::InternalError);
  EXPECT_EQ(emit.envelope.errorMessage, "Cannot start a worker thread: Resource temporarily unavailable");
}

// Workers that started before the limit was met still take calls.
TEST(GatewayThreadStartsChild, DISABLED_WaitingWorkersStillAnswer) {
  ASSERT_NE(Qrn().handle, nullptr);
  constexpr int kCalls = 3;
  for (int i = 0; i < kCalls; i++) CallAsync(i);
  ASSERT_TRUE(WaitForAnswers(kCalls));
  // The workers wait two seconds for more before they end.
  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  g_answers.caller = std::this_thread::get_id();
  for (int i = kCalls; i < 2 * kCalls; i++) CallAsync(i);
  ASSERT_TRUE(WaitForAnswers(2 * kCalls));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto answers = OnePerTag();
  ASSERT_EQ(answers.size(), static_cast<size_t>(2 * kCalls));
  EXPECT_EQ(g_answers.onCaller, 0u);
  for (auto& [tag, a] : answers) ExpectPong(a, tag);
}

TEST(GatewayThreadStarts, TheLibraryStartsAndAnswersEachCallOnce) {
  for (const char* child : {"GatewayThreadStartsChild.DISABLED_StartAndCallAtTheLimit",
                            "GatewayThreadStartsChild.DISABLED_WaitingWorkersStillAnswer"}) {
    SCOPED_TRACE(child);
    RunChildTest(child);
  }
}

}  // namespace gatewaythreadstest
