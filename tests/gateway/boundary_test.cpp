// The C boundary of the shared object: buffers, dispatch, modes, malformed
// input, asynchronous calls and the exported symbols.
#include <bson/bson.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "dto/requests_generic.h"
#include "dto/test_records.h"
#include "support/bson_check.h"
#include "support/child_process.h"
#include "support/qrn_library.h"

namespace boundarytest {
using namespace testsupport;

using BoundaryTest = QrnTest;
using BoundaryModeTest = QrnModeTest;

// The whole buffer that qrn_call_sync returns for a request.
Bytes Returned(Bytes request) {
  void* res = Qrn().call_sync(request.data());
  Parts p = Split(res);
  Bytes whole = MakeBuffer(p.parts);
  EXPECT_EQ(whole.size(), p.total);
  Qrn().free_buf(res);
  return whole;
}

TEST_F(BoundaryTest, ExampleRequestAndAnswersHaveTheDocumentedBytes) {
  dto::DeviceEmptyRequest identity;
  identity.interfaceId = 1;
  identity.device = 1;
  Bytes request = Request("device/get_identity", &identity, 1);
  ASSERT_EQ(request.size(), 73u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), (Bytes{0x49, 0, 0, 0, 0x21, 0, 0, 0}));
  Qrn().set_serialization_mode(1);
  Answer a = CallSync(request, 1);
  EXPECT_NE(a.envelope.errorType, dto::Errors::InvalidRequestData) << a.envelope.errorMessage;

  // A success without a record: the envelope alone.
  Bytes noResponse = Request("test/request_no_response", nullptr, 1);
  const std::string json = R"({"response":0,"errorType":0,"errorMessage":""})";
  Bytes want = MakeBuffer({Text(json)});
  ASSERT_EQ(want.size(), 54u);
  EXPECT_EQ(Returned(noResponse), want);

  Qrn().set_serialization_mode(0);
  noResponse = Request("test/request_no_response", nullptr, 0);
  Bytes bson = {0x35, 0, 0, 0, 0x10};
  for (char c : std::string("response")) bson.push_back(c);
  bson.insert(bson.end(), {0, 0, 0, 0, 0, 0x10});
  for (char c : std::string("errorType")) bson.push_back(c);
  bson.insert(bson.end(), {0, 0, 0, 0, 0, 0x02});
  for (char c : std::string("errorMessage")) bson.push_back(c);
  bson.insert(bson.end(), {0, 1, 0, 0, 0, 0, 0});
  want = MakeBuffer({bson});
  ASSERT_EQ(want.size(), 61u);
  EXPECT_EQ(Returned(noResponse), want);
}

// ---- dispatch ----------------------------------------------------------------

std::mutex g_inlineMu;
std::vector<std::pair<long long, Bytes>> g_inline;

void KeepAnswer(void* buf, long long tag) {
  Parts p = Split(buf);
  std::lock_guard lock(g_inlineMu);
  g_inline.emplace_back(tag, MakeBuffer(p.parts));
}

TEST_P(BoundaryModeTest, UnknownPathsAreRefusedWithThePathAsReceived) {
  for (std::string path : {"no/such_path", "", "TEST/REQUEST", "test/request ", "test"}) {
    SCOPED_TRACE("path '" + path + "'");
    Answer a = CallPath(path, nullptr, mode());
    EXPECT_EQ(a.envelope.response, dto::ResponseType::Error);
    EXPECT_EQ(a.envelope.errorType, dto::Errors::UnknownRequest);
    EXPECT_EQ(a.envelope.errorMessage, "UnknownRequest: " + path);
    EXPECT_EQ(a.raw.parts.size(), 1u);
  }
  // The inline call has delivered its answer before it returns.
  g_inline.clear();
  Bytes req = Request("no/such_path", nullptr, mode());
  EXPECT_EQ(Qrn().call(req.data(), -5, KeepAnswer, 0), 0);
  ASSERT_EQ(g_inline.size(), 1u);
  EXPECT_EQ(g_inline[0].first, -5);
  EXPECT_EQ(Decode(g_inline[0].second.data(), mode()).envelope.errorType,
            dto::Errors::UnknownRequest);
}

// An error's text is UTF-8 whatever the request held: a byte that is not is
// written as "\xNN", so that a host's strict decoder takes every answer.
// (In JSON mode the request itself cannot carry such bytes.)
TEST_F(BoundaryTest, ErrorTextsAreUtf8WhateverTheRequestHeld) {
  const std::pair<std::string, std::string> cases[] = {
      {"no/\xff", "no/\\xff"},
      {"\xc0\xaf", "\\xc0\\xaf"},                            // an overlong "/"
      {"a\xed\xa0\x80", "a\\xed\\xa0\\x80"},                 // a surrogate
      {"\xed\xbf\xbf", "\\xed\\xbf\\xbf"},                        // the last surrogate
      {"\xed\x9f\xbf \xee\x80\x80", "\xed\x9f\xbf \xee\x80\x80"},        // U+D7FF and U+E000 around them: kept
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},          // past U+10FFFF
      {"x\xe2\x82", "x\\xe2\\x82"},                          // cut short
      {"caf\xc3\xa9 \xef\xbf\xbf \xf4\x8f\xbf\xbf", "caf\xc3\xa9 \xef\xbf\xbf \xf4\x8f\xbf\xbf"},  // kept
  };
  for (const auto& [path, shown] : cases) {
    SCOPED_TRACE(shown);
    Answer a = CallPath(path, nullptr, 0);
    EXPECT_EQ(a.envelope.errorType, dto::Errors::UnknownRequest);
    EXPECT_EQ(a.envelope.errorMessage, "UnknownRequest: " + shown);
    ASSERT_FALSE(a.raw.parts.empty());
    const std::string described = DescribeBson(a.raw.parts[0]);
    EXPECT_EQ(described.rfind("ERROR", 0), std::string::npos) << described;
  }
}

TEST_P(BoundaryModeTest, EnvelopePathIsTakenAsTheRecordDecodes) {
  // Envelopes written by hand, each with what the envelope record decodes
  // from it: its path, or the failure the call reports.
  struct Case {
    const char* name;
    void (*bson)(bson_t*);
    const char* json;
  } cases[] = {
      {"key in capitals", [](bson_t* b) { BSON_APPEND_UTF8(b, "REQUEST", "test/request_no_response"); },
       R"({"REQUEST":"test/request_no_response"})"},
      {"repeated key", [](bson_t* b) {
         BSON_APPEND_UTF8(b, "request", "no/such_path");
         BSON_APPEND_UTF8(b, "request", "test/request_no_response");
       },
       R"({"Request":"no/such_path","request":"test/request_no_response"})"},
      {"null path", [](bson_t* b) { BSON_APPEND_NULL(b, "request"); }, R"({"request":null})"},
      {"number for a path", [](bson_t* b) { BSON_APPEND_INT32(b, "request", 5); }, R"({"request":5})"},
      {"other members", [](bson_t* b) {
         BSON_APPEND_DOUBLE(b, "extra", 1);
         bson_append_symbol(b, "request", -1, "no/such_path", -1);
       },
       R"({"extra":1,"request":"no/such_path"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes env;
    if (mode() == 0) {
      bson_t b;
      bson_init(&b);
      c.bson(&b);
      env.assign(bson_get_data(&b), bson_get_data(&b) + b.len);
      bson_destroy(&b);
    } else {
      env = Text(c.json);
    }
    dto::GatewayRequest decoded;
    dto::Status s = mode() == 0 ? decoded.FromBytes(env) : decoded.FromBytesJson(env.data(), env.size());
    Answer a = CallSync(MakeBuffer({env}), mode());
    if (s.failed()) {
      EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidRequestData);
      EXPECT_EQ(a.envelope.errorMessage, "Invalid request data: malformed envelope: " + s.text());
    } else if (decoded.request == "test/request_no_response") {
      EXPECT_TRUE(a.ok()) << a.envelope.errorMessage;
    } else {
      EXPECT_EQ(a.envelope.errorMessage, "UnknownRequest: " + decoded.request);
    }
  }
}

TEST_P(BoundaryModeTest, RecordPartsAreDecodedOnlyWhereThePathTakesOne) {
  dto::GatewayRequest env;
  env.request = "test/request";
  dto::TestRequest ping;
  ping.dataPing = "ping";

  // A zero-length record is no record of any kind.
  Answer a = CallSync(MakeBuffer({Encode(env, mode()), {}}), mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidRequestData);
  EXPECT_TRUE(a.envelope.errorMessage.starts_with("Invalid request data: "));
  EXPECT_GT(a.envelope.errorMessage.size(), std::string("Invalid request data: ").size());
  EXPECT_EQ(a.raw.parts.size(), 1u);

  // Only the envelope, for a path that takes a record: the handler reads the
  // empty record.
  a = CallSync(MakeBuffer({Encode(env, mode())}), mode());
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  {
    dto::TestResponse empty;
    a.Record(empty, mode());
    EXPECT_EQ(empty.dataPong, "...");
  }

  // Parts after the second are ignored.
  a = CallSync(MakeBuffer({Encode(env, mode()), Encode(ping, mode()), Text("junk")}), mode());
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  dto::TestResponse pong;
  a.Record(pong, mode());
  EXPECT_EQ(pong.dataPong, "ping...");

  // A record sent to a path that takes none is ignored.
  dto::EmptyRequest empty;
  a = CallPath("test/request_no_response", &empty, mode());
  EXPECT_TRUE(a.ok()) << a.envelope.errorMessage;
  EXPECT_EQ(a.raw.parts.size(), 1u);
}

struct Malformed {
  const char* name;
  Bytes buffer;
};

std::vector<Malformed> MalformedBuffers(int mode) {
  dto::GatewayRequest env;
  env.request = "test/request_no_response";
  Bytes envelope = Encode(env, mode);
  Bytes good = MakeBuffer({envelope});

  Bytes pastEnd = {12, 0, 0, 0, 100, 0, 0, 0, 1, 2, 3, 4};
  Bytes secondPastEnd = good;
  secondPastEnd.insert(secondPastEnd.end(), {0xe8, 3, 0, 0});
  secondPastEnd[0] = static_cast<uint8_t>(secondPastEnd.size());
  Bytes stray = good;
  stray.insert(stray.end(), {7, 7});
  stray[0] = static_cast<uint8_t>(stray.size());
  Bytes hugePart = good;
  hugePart[4] = hugePart[5] = hugePart[6] = hugePart[7] = 0xff;
  return {
      {"total 0", {0, 0, 0, 0}},
      {"total 3", {3, 0, 0, 0}},
      {"no parts", {4, 0, 0, 0}},
      {"total 7", {7, 0, 0, 0, 0, 0, 0}},
      {"part past the end", pastEnd},
      {"second part past the end", secondPastEnd},
      {"part length near 4 GiB", hugePart},
      {"stray bytes after the last part", stray},
      {"envelope of garbage", MakeBuffer({Text("xyz")})},
      {"envelope of zero length", MakeBuffer({{}})},
      {"envelope that is a list", MakeBuffer({Text("[1]")})},
      {"envelope nested very deep",
       MakeBuffer({mode == 0 ? NestedBson(20000, "request", false)
                             : Text(NestedJson(20000, "request", false))})},
  };
}

TEST_P(BoundaryModeTest, MalformedBuffersAreRefusedAndTheNextCallWorks) {
  for (Malformed& m : MalformedBuffers(mode())) {
    SCOPED_TRACE(m.name);
    Answer a = CallSync(m.buffer, mode());
    EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidRequestData);
    EXPECT_TRUE(a.envelope.errorMessage.starts_with("Invalid request data: malformed"))
        << a.envelope.errorMessage;
    EXPECT_EQ(a.raw.parts.size(), 1u);
    Answer next = CallPath("test/request_no_response", nullptr, mode());
    EXPECT_TRUE(next.ok()) << next.envelope.errorMessage;
  }
  void* res = Qrn().call_sync(nullptr);
  EXPECT_EQ(Decode(res, mode()).envelope.errorType, dto::Errors::InvalidRequestData);
  Qrn().free_buf(res);
}

TEST_P(BoundaryModeTest, VeryDeepMembersOfARequestRecordAreSkipped) {
  // A member the record does not have is skipped without being walked,
  // however deep it nests.
  dto::GatewayRequest env;
  env.request = "test/request";
  for (size_t levels : {100u, 101u, 20000u}) {
    SCOPED_TRACE(levels);
    Bytes record = mode() == 0 ? NestedBson(levels, "unknownMember", true)
                               : Text(NestedJson(levels, "unknownMember", true));
    Answer a = CallSync(MakeBuffer({Encode(env, mode()), record}), mode());
    ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
    dto::TestResponse pong;
    a.Record(pong, mode());
    EXPECT_EQ(pong.dataPong, "...");
  }
}

TEST_P(BoundaryModeTest, AnswerThatCannotBeEncodedBecomesAnInternalError) {
  dto::TestDtoWithVariants req;
  req.theVariant.emplace().SetOptionalDouble(1e308);  // doubled to +Inf
  Answer a = CallPath("test/mutate_variant", &req, mode());
  if (mode() == 0) {
    ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
    dto::TestDtoWithVariants back;
    a.Record(back, mode());
    ASSERT_TRUE(back.theVariant);
    EXPECT_TRUE(std::isinf(*back.theVariant->optionalDoubleValue));
  } else {
    EXPECT_EQ(a.envelope.errorType, dto::Errors::InternalError);
    EXPECT_EQ(a.envelope.errorMessage, "Cannot encode response: json: unsupported value: +Inf");
    EXPECT_EQ(a.raw.parts.size(), 1u);
  }
}

TEST_F(BoundaryTest, RefusedSerializationModeKeepsTheCurrentOne) {
  Qrn().set_serialization_mode(1);
  Qrn().set_serialization_mode(2);
  Qrn().set_serialization_mode(-1);
  Answer a = CallPath("test/request_no_response", nullptr, 1);
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(a.raw.parts[0], Text(R"({"response":0,"errorType":0,"errorMessage":""})"));
}

// ---- asynchronous calls --------------------------------------------------------

struct AsyncAnswers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<long long, Bytes> byTag;
  size_t calls = 0;
};
AsyncAnswers g_async;

void CollectAsync(void* buf, long long tag) {
  Parts p = Split(buf);
  std::lock_guard lock(g_async.mu);
  g_async.calls++;
  g_async.byTag[tag] = MakeBuffer(p.parts);
  g_async.cv.notify_all();
}

bool WaitForAnswers(size_t n) {
  std::unique_lock lock(g_async.mu);
  return g_async.cv.wait_for(lock, std::chrono::seconds(20), [&] { return g_async.calls >= n; });
}

TEST_P(BoundaryModeTest, AsyncCallsRunConcurrentlyAndAreMatchedByTag) {
  {
    std::lock_guard lock(g_async.mu);
    g_async.byTag.clear();
    g_async.calls = 0;
  }
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; i++) {
    dto::TestRequest ping;
    ping.dataPing = "p" + std::to_string(i);
    Bytes req = Request("test/request", &ping, mode());
    EXPECT_EQ(Qrn().call(req.data(), 1000LL * i - 3, CollectAsync, 1), 0);
    std::fill(req.begin(), req.end(), 0);  // the library works on its own copy
  }
  ASSERT_TRUE(WaitForAnswers(kCalls));
  std::lock_guard lock(g_async.mu);
  ASSERT_EQ(g_async.byTag.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; i++) {
    Answer a = Decode(g_async.byTag[1000LL * i - 3].data(), mode());
    ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
    dto::TestResponse pong;
    a.Record(pong, mode());
    EXPECT_EQ(pong.dataPong, "p" + std::to_string(i) + "...");
  }
}

// Callbacks that each wait until every call of the round is in its
// callback: calls that had to wait behind others would never all get there.
struct AsyncRound {
  std::mutex mu;
  std::condition_variable cv;
  size_t expected = 0;
  size_t entered = 0;
  size_t passed = 0;
  std::map<long long, int> answersByTag;
};
AsyncRound g_round;

void MeetTheOthers(void*, long long tag) {
  std::unique_lock lock(g_round.mu);
  g_round.answersByTag[tag]++;
  g_round.entered++;
  g_round.cv.notify_all();
  if (g_round.cv.wait_for(lock, std::chrono::seconds(20), [] { return g_round.entered >= g_round.expected; }))
    g_round.passed++;
  g_round.cv.notify_all();
}

TEST_P(BoundaryModeTest, NoAsyncCallWaitsBehindAnotherAndEachIsAnsweredOnce) {
  // More calls than workers are kept waiting for work, twice: the second
  // round finds the workers of the first waiting.
  constexpr size_t kCalls = 40;
  Bytes req = Request("test/request_no_response", nullptr, mode());
  for (int round = 0; round < 2; round++) {
    {
      std::lock_guard lock(g_round.mu);
      g_round.expected = kCalls;
      g_round.entered = g_round.passed = 0;
      g_round.answersByTag.clear();
    }
    for (size_t i = 0; i < kCalls; i++)
      EXPECT_EQ(Qrn().call(req.data(), static_cast<long long>(i) * 7 + 1, MeetTheOthers, 1), 0);
    std::unique_lock lock(g_round.mu);
    ASSERT_TRUE(g_round.cv.wait_for(lock, std::chrono::seconds(30), [] { return g_round.passed == kCalls; }))
        << "round " << round << ": " << g_round.entered << " calls in their callbacks, " << g_round.passed
        << " met all the others";
    ASSERT_EQ(g_round.answersByTag.size(), kCalls);
    for (const auto& [tag, answers] : g_round.answersByTag) EXPECT_EQ(answers, 1) << "tag " << tag;
  }
}

std::atomic<int> g_reentrantOk{0};
std::atomic<int> g_reentrantCalls{0};

void CallBackIntoTheLibrary(void* buf, long long tag) {
  Answer outer = Decode(buf, static_cast<int>(tag));
  Answer inner = CallPath("test/request_no_response", nullptr, static_cast<int>(tag));
  if (outer.ok() && inner.ok()) g_reentrantOk++;
  g_reentrantCalls++;
}

TEST_P(BoundaryModeTest, CallbackMayCallBackIntoTheLibrary) {
  g_reentrantOk = 0;
  g_reentrantCalls = 0;
  Bytes req = Request("test/request_no_response", nullptr, mode());
  EXPECT_EQ(Qrn().call(req.data(), mode(), CallBackIntoTheLibrary, 0), 0);
  EXPECT_EQ(g_reentrantCalls.load(), 1);
  EXPECT_EQ(Qrn().call(req.data(), mode(), CallBackIntoTheLibrary, 1), 0);
  for (int i = 0; i < 2000 && g_reentrantCalls < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_reentrantOk.load(), 2);
}

TEST_P(BoundaryModeTest, NullCallbackIsNeverCalled) {
  Bytes req = Request("test/request_no_response", nullptr, mode());
  EXPECT_EQ(Qrn().call(req.data(), 1, nullptr, 0), 0);
  EXPECT_EQ(Qrn().call(req.data(), 2, nullptr, 1), 0);
  Bytes bad = {3, 0, 0, 0};
  EXPECT_EQ(Qrn().call(bad.data(), 3, nullptr, 1), 0);
  EXPECT_TRUE(CallPath("test/request_no_response", nullptr, mode()).ok());
}

// A call handed to a worker that waits for work is answered at once, not
// when the worker's idle wait runs out (2 s). Each call comes after the
// previous answer and a pause, when its worker waits again.
struct AsyncLatency {
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point answered{};
  bool got = false;
};
AsyncLatency g_latency;

void NoteAnswerTime(void*, long long) {
  std::lock_guard lock(g_latency.mu);
  g_latency.answered = std::chrono::steady_clock::now();
  g_latency.got = true;
  g_latency.cv.notify_all();
}

TEST_P(BoundaryModeTest, ACallHandedToAWaitingWorkerIsAnsweredAtOnce) {
  Bytes req = Request("test/request_no_response", nullptr, mode());
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    {
      std::lock_guard lock(g_latency.mu);
      g_latency.got = false;
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(Qrn().call(req.data(), i, NoteAnswerTime, 1), 0);
    std::unique_lock lock(g_latency.mu);
    ASSERT_TRUE(g_latency.cv.wait_for(lock, std::chrono::seconds(20), [] { return g_latency.got; }));
    // The first call may start its worker; the later ones find it waiting.
    if (i > 0) {
      EXPECT_LT(g_latency.answered - sent, std::chrono::milliseconds(500));
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BoundaryModeTest, ::testing::Values(0, 1), ModeName);

// ---- asynchronous calls when the process exits ---------------------------------

// Run as a child. Its first calls leave workers waiting for work; the
// second ones are still in their callbacks when the test returns and the
// process exits, and each callback reports on stdout that it finished.
// Then, after the library's exit handler has run, the host makes one more
// asynchronous call from its own exit handler and one from the destructor
// of a static object, and waits (5 s at most) for each answer, as a host
// that needs it would. Each reports on stdout whether it was answered, how
// many times, how soon, with what, and whether inside the call.
struct ExitCalls {
  Bytes request;
  std::atomic<int> quick{0};
  std::atomic<bool> callFromStaticDestructor{false};
  // The call of the exit handler or of the destructor being waited for.
  std::atomic<int> answers{0};
  std::atomic<bool> exitingText{false};
  std::atomic<bool> onCallingThread{false};
  std::atomic<std::thread::id> caller{};
};
ExitCalls& g_exitCalls = *new ExitCalls();  // never freed: used during exit

void QuickAnswer(void*, long long) { g_exitCalls.quick++; }

void SlowAnswer(void*, long long tag) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string line = "answered " + std::to_string(tag) + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

constexpr char kExitingText[] = "The process is exiting: no asynchronous call is started any more";

void AnswerDuringExit(void* buf, long long) {
  uint32_t total = 0;  // little-endian, as the host is
  std::memcpy(&total, buf, sizeof total);
  g_exitCalls.exitingText = memmem(buf, total, kExitingText, sizeof kExitingText - 1) != nullptr;
  g_exitCalls.onCallingThread = std::this_thread::get_id() == g_exitCalls.caller.load();
  g_exitCalls.answers++;
}

void CallAndWaitDuringExit(const char* who) {
  g_exitCalls.answers = 0;
  g_exitCalls.caller = std::this_thread::get_id();
  const auto sent = std::chrono::steady_clock::now();
  const int result = Qrn().call(g_exitCalls.request.data(), 99, AnswerDuringExit, 1);
  const auto deadline = sent + std::chrono::seconds(5);
  while (g_exitCalls.answers == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more comes
  std::string line = std::string(who) + ": result " + std::to_string(result) + ", ";
  if (g_exitCalls.answers == 0) {
    line += "no answer within " + std::to_string(waited) + " ms\n";
  } else {
    line += "answered " + std::to_string(g_exitCalls.answers.load()) + " time(s) in " + std::to_string(waited) +
            " ms, " + (g_exitCalls.onCallingThread ? "inside the call" : "on another thread") + ", " +
            (g_exitCalls.exitingText ? "the process is exiting" : "another answer") + "\n";
  }
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

void CallDuringExit() { CallAndWaitDuringExit("exit handler"); }

// Built when the test program starts, so destroyed after every exit handler
// registered later, the library's too.
struct CallsWhenDestroyed {
  ~CallsWhenDestroyed() {
    if (g_exitCalls.callFromStaticDestructor) CallAndWaitDuringExit("static destructor");
  }
};
CallsWhenDestroyed g_callsWhenDestroyed;

TEST(AsyncExitChild, DISABLED_ExitWithCallsStillInTheirCallbacks) {
  g_exitCalls.request = Request("test/request_no_response", nullptr, 0);
  g_exitCalls.callFromStaticDestructor = true;
  // Before the library's own exit handler, which the first asynchronous
  // call registers: it runs after that one.
  ASSERT_EQ(std::atexit(CallDuringExit), 0);
  constexpr int kCalls = 6;
  for (int i = 0; i < kCalls; i++)
    ASSERT_EQ(Qrn().call(g_exitCalls.request.data(), i, QuickAnswer, 1), 0);
  for (int i = 0; i < 2000 && g_exitCalls.quick < kCalls; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(g_exitCalls.quick.load(), kCalls);
  for (int i = 0; i < kCalls; i++)
    ASSERT_EQ(Qrn().call(g_exitCalls.request.data(), 100 + i, SlowAnswer, 1), 0);
}

// The exit waits for the calls being answered. A call made after the
// library's exit handler has run is refused, since the process is exiting,
// and the refusal reaches the host at once on a thread of the library,
// not inside the call: a host that waits for it exits.
TEST(AsyncExit, ExitWaitsForCallsBeingAnsweredAndAnswersLaterCallsAtOnce) {
  auto r = RunSelfTest("AsyncExitChild.DISABLED_ExitWithCallsStillInTheirCallbacks", {});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  for (int i = 0; i < 6; i++)
    EXPECT_NE(r.output.find("answered " + std::to_string(100 + i) + "\n"), std::string::npos)
        << "call " << 100 + i << " was not answered before the process ended:\n" << r.output;
  for (const std::string who : {"exit handler", "static destructor"}) {
    SCOPED_TRACE(who);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.output, m,
        std::regex(who + ": result 0, answered 1 time\\(s\\) in ([0-9]+) ms, on another thread, the process is exiting\n")))
        << r.output;
    EXPECT_LT(std::stoi(m[1]), 1000) << r.output;
  }
}

// Run as a child. A call's callback, on a worker, is still running when the
// process exits; it then makes three more calls, which are refused since
// the process is exiting, and whose callbacks each take a while. A host
// exit handler that runs after the library's reports, without waiting, how
// many of those refusals had come by then, and how.
struct QueuedAtExit {
  Bytes request;
  std::atomic<int> refusals{0};
  std::atomic<int> exitingText{0};
  std::atomic<int> tags{0};  // one bit per tag answered
};
QueuedAtExit& g_queuedAtExit = *new QueuedAtExit();  // never freed: used during exit

void SlowRefusal(void* buf, long long tag) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint32_t total = 0;  // little-endian, as the host is
  std::memcpy(&total, buf, sizeof total);
  if (memmem(buf, total, kExitingText, sizeof kExitingText - 1)) g_queuedAtExit.exitingText++;
  g_queuedAtExit.tags |= 1 << tag;
  g_queuedAtExit.refusals++;
}

void CallThreeOnceExiting(void*, long long) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int tag : {0, 1, 2}) Qrn().call(g_queuedAtExit.request.data(), tag, SlowRefusal, 1);
}

void ReportRefusalsAnswered() {
  const std::string line = "refusals answered " + std::to_string(g_queuedAtExit.refusals.load()) + ", tags " +
                           std::to_string(g_queuedAtExit.tags.load()) + ", exiting " +
                           std::to_string(g_queuedAtExit.exitingText.load()) + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

TEST(AsyncExitChild, DISABLED_RefusalsStillQueuedWhenTheLibrarysExitHandlerEnds) {
  g_queuedAtExit.request = Request("test/request_no_response", nullptr, 0);
  // Registered before the library's exit handler: it runs after that one.
  ASSERT_EQ(std::atexit(ReportRefusalsAnswered), 0);
  ASSERT_EQ(Qrn().call(g_queuedAtExit.request.data(), 9, CallThreeOnceExiting, 1), 0);
}

// The library's exit handler returns only once the refusals made while it
// waited for the workers have been answered, each once, in the host's
// process: with the refusal thread still behind, they would die with it.
TEST(AsyncExit, RefusalsMadeDuringExitAreAnsweredBeforeTheLibrarysExitHandlerEnds) {
  auto r = RunSelfTest("AsyncExitChild.DISABLED_RefusalsStillQueuedWhenTheLibrarysExitHandlerEnds", {});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("refusals answered 3, tags 7, exiting 3\n"), std::string::npos) << r.output;
}

// Run as a child: a host whose callbacks renew their call on every outcome,
// as a polling host does, keeps two such chains going while the test
// returns and the process exits. Each callback notes how deep it runs on
// its thread and whether it got the exit refusal; a host exit handler that
// runs after the library's reports both. Only write() and atomics are used
// during exit.
struct RenewingHost {
  Bytes request;
  std::atomic<int> answers{0};
  std::atomic<int> exitRefusals{0};
  std::atomic<int> deepest{0};
};
RenewingHost& g_renewing = *new RenewingHost();  // never freed: used during exit
thread_local int t_renewDepth = 0;

void RenewOnEveryOutcome(void* buf, long long tag) {
  const int depth = ++t_renewDepth;
  int seen = g_renewing.deepest.load();
  while (depth > seen && !g_renewing.deepest.compare_exchange_weak(seen, depth)) {
  }
  g_renewing.answers++;
  uint32_t total = 0;  // little-endian, as the host is
  std::memcpy(&total, buf, sizeof total);
  if (memmem(buf, total, kExitingText, sizeof kExitingText - 1)) {
    g_renewing.exitRefusals++;
    const std::string line = "chain " + std::to_string(tag) + " refused at exit\n";
    (void)!write(STDOUT_FILENO, line.data(), line.size());
  }
  Qrn().call(g_renewing.request.data(), tag, RenewOnEveryOutcome, 1);
  --t_renewDepth;
}

void ReportRenewals() {
  const std::string line = "deepest callback " + std::to_string(g_renewing.deepest.load()) + ", exit refusals " +
                           std::to_string(g_renewing.exitRefusals.load()) + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

TEST(AsyncExitChild, DISABLED_CallbacksRenewTheirCallsOnEveryOutcome) {
  g_renewing.request = Request("test/request_no_response", nullptr, 0);
  // Registered before the library's exit handler: it runs after that one.
  ASSERT_EQ(std::atexit(ReportRenewals), 0);
  for (long long chain : {1, 2}) ASSERT_EQ(Qrn().call(g_renewing.request.data(), chain, RenewOnEveryOutcome, 1), 0);
  for (int i = 0; i < 2000 && g_renewing.answers < 200; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(g_renewing.answers.load(), 200);
}

// At exit, the calls a chain renews from its refusals' callbacks are
// answered as well, until the chain has been told three times that the
// process is exiting; each refusal is answered after the callback that
// renewed the call has returned, never inside it, and the process ends
// normally.
TEST(AsyncExit, CallbacksThatRenewTheirCallsLetTheProcessExit) {
  const auto started = std::chrono::steady_clock::now();
  auto r = RunSelfTest("AsyncExitChild.DISABLED_CallbacksRenewTheirCallsOnEveryOutcome", {});
  EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_NE(r.output.find("deepest callback 1, exit refusals 6\n"), std::string::npos) << r.output.substr(0, 4000);
  for (const std::string chain : {"chain 1 refused at exit\n", "chain 2 refused at exit\n"}) {
    size_t times = 0;
    for (size_t at = r.output.find(chain); at != std::string::npos; at = r.output.find(chain, at + 1)) times++;
    EXPECT_EQ(times, 3u) << chain << r.output.substr(0, 4000);
  }
}

// ---- the shared object -----------------------------------------------------------

// The export check reads the library of this build, or the file that
// QRN_EXPORT_CHECK_LIBRARY names (the installed copy, see
// scripts/check-install.sh).
TEST(SharedObject, ExportsExactlyTheCInterface) {
  const char* other = std::getenv("QRN_EXPORT_CHECK_LIBRARY");
  const std::string file = other && *other ? other : QRN_LIBRARY_PATH;
  ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
  FILE* p = popen(("nm -D --defined-only '" + file + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    names.insert(s.substr(s.rfind(' ') + 1));
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(names, (std::set<std::string>{"qrn_call", "qrn_call_sync", "qrn_poll_events",
                                          "qrn_free", "qrn_set_serialization_mode",
                                          "qrn_set_event_mode", "qrn_setEventHandler",
                                          "eventHandler", "eventHandlerTag"}));
}

// Runs in a process of its own (below), where nothing has loaded the library
// yet. Not here: this process has it loaded already, and a second copy under
// another name would bind its exported variables to the first one's.
TEST(SharedObjectChild, DISABLED_StaysLoadedAfterTheHostClosesIt) {
  ASSERT_EQ(dlopen(QRN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "loaded before the test";
  void* h = dlopen(QRN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  ASSERT_NE(dlsym(h, "qrn_call_sync"), nullptr);
  dlclose(h);
  void* again = dlopen(QRN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr) << "the library was unloaded";
  if (again) dlclose(again);
}

TEST(SharedObject, StaysLoadedAfterTheHostClosesIt) {
  auto r = RunSelfTest("SharedObjectChild.DISABLED_StaysLoadedAfterTheHostClosesIt", {});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
}

}  // namespace boundarytest
