// The gateway object itself, built in-process: registry, dispatch outcomes
// the test paths cannot produce, the order of queued events, and the answers
// given when start-up failed.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>
#include <thread>

#include "dto/requests_generic.h"
#include "errors/errors_detail.h"
#include "gateway/boundary.h"
#include "gateway/call_manager.h"
#include "gateway/settings.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/qrn_library.h"
#include "support/sanitizers.h"

namespace callmanagertest {
using namespace testsupport;

// The fixture builds a new gateway for each test, so paths and events registered in one test do
// not reach the next. The member order matters: host is built from the addresses of fn and tag,
// and gw from host, so each must exist before the next is constructed and must outlive it on
// destruction.
class CallManagerTest : public ::testing::Test {
 protected:
  // Both modes are set through free functions, not through gw, so they outlive the fixture.
  // Without the reset, a test that ends in queued or JSON mode would change how later tests
  // deliver events and encode answers.
  void TearDown() override {
    gateway::SetEventMode(0);
    gateway::SetSerializationMode(0);
  }

  // Sends one request straight to the gateway and decodes the answer in mode 0, so the request has
  // to be built in mode 0 as well. The returned buffer belongs to the caller: it is decoded first
  // and released with free after that.
  Answer Process(const Bytes& request) {
    void* res = gw.Process(request.data(), static_cast<uint32_t>(request.size()));
    Answer a = Decode(res, 0);
    std::free(res);
    return a;
  }

  gateway::HostFn fn = nullptr;
  long long tag = 0;
  gateway::HostHandler host{&fn, &tag};
  gateway::CallManager gw{host};
};

TEST_F(CallManagerTest, PathRegisteredTwiceIsAStartUpFault) {
  gw.Register<void>("a/b", []() -> gateway::Reply { return {}; });
  EXPECT_EQ(gw.RegistrationError(), "");
  // The collision is on the path alone: a different request record does not make it a second path.
  // The message is checked only after the valid c/d registration, so it also shows that a later
  // success does not clear the fault.
  gw.Register<dto::IntRequest>("a/b", [](dto::IntRequest&) -> gateway::Reply { return {}; });
  gw.Register<void>("c/d", []() -> gateway::Reply { return {}; });
  EXPECT_EQ(gw.RegistrationError(), "Multiple callbacks registered for request path a/b");
  gw.Seal();
  gw.Register<void>("e/f", []() -> gateway::Reply { return {}; });
  // The two counted paths are a/b, entered once, and c/d, accepted although a fault was already
  // recorded. The e/f registration comes after Seal and adds nothing.
  EXPECT_EQ(gw.PathCount(), 2u);
}

// A path answers only with the records it was registered with, which the
// registry hands out as registered (the request reference is written from them).
TEST_F(CallManagerTest, AnswersCarryOnlyTheRecordsThePathWasRegisteredWith) {
  // The first template argument is the request record and the rest are the permitted replies. The
  // request value picks the outcome: 1 and 2 give registered records, 3 gives an unregistered one,
  // and any other value gives a reply without a record.
  gw.Register<dto::IntRequest, dto::IntResponse, dto::BoolResponse>(
      "either/one", [](dto::IntRequest& req) -> gateway::Reply {
        if (req.value == 1) return std::make_unique<dto::IntResponse>();
        if (req.value == 2) return std::make_unique<dto::BoolResponse>();
        if (req.value == 3) return std::make_unique<dto::StringResponse>();
        return {};
      });
  gw.Register<void>("none/due", []() -> gateway::Reply { return std::make_unique<dto::IntResponse>(); });
  gw.DeclareEvent<dto::StringResponse>("some/event");
  // Declaring the same event again with the same record is no fault and adds no second entry,
  // hence the single element expected from Events below. Only a different record for the same name
  // is refused.
  gw.DeclareEvent<dto::StringResponse>("some/event");
  EXPECT_EQ(gw.RegistrationError(), "");
  gw.Seal();

  // Descriptors are compared by address, so the registry has to hand out the very object that
  // Descriptor() returns, in the order of the template arguments.
  const auto records = gw.Records("either/one");
  ASSERT_NE(records.request, nullptr);
  EXPECT_EQ(records.request, &dto::IntRequest::Descriptor());
  ASSERT_EQ(records.replies.size(), 2u);
  EXPECT_EQ(records.replies[0], &dto::IntResponse::Descriptor());
  EXPECT_EQ(records.replies[1], &dto::BoolResponse::Descriptor());
  EXPECT_EQ(gw.Records("none/due").request, nullptr);
  EXPECT_TRUE(gw.Records("none/due").replies.empty());
  ASSERT_EQ(gw.Events().size(), 1u);
  EXPECT_EQ(gw.Events()[0].first, "some/event");
  EXPECT_EQ(gw.Events()[0].second, &dto::StringResponse::Descriptor());

  for (int32_t value : {1, 2}) {
    dto::IntRequest req;
    req.value = value;
    Answer a = Process(Request("either/one", &req, 0));
    EXPECT_EQ(a.envelope.response, dto::ResponseType::Ok) << a.envelope.errorMessage;
    // A successful answer here has two parts, the envelope and the record. The refused cases below
    // have one, so the wrong record is not sent along with the error.
    EXPECT_EQ(a.raw.parts.size(), 2u);
  }
  // Each row is a reply that breaks the registration: a record of another type, no record where
  // one is due, and a record on a path registered with none. The last row still sends an
  // IntRequest to a path that takes no request, and the expected message comes from judging the
  // reply.
  struct Case {
    const char* path;
    int32_t value;
    const char* message;
  } refused[] = {
      {"either/one", 3, "Internal error: either/one answered with a record StringResponse it was not registered with"},
      {"either/one", 0, "Internal error: either/one answered without a record where one of its records was due"},
      {"none/due", 0, "Internal error: none/due answered with a record IntResponse it was not registered with"},
  };
  for (const Case& c : refused) {
    dto::IntRequest req;
    req.value = c.value;
    Answer a = Process(Request(c.path, &req, 0));
    EXPECT_EQ(a.envelope.errorType, dto::Errors::InternalError) << c.path << " " << c.value;
    EXPECT_EQ(a.envelope.errorMessage, c.message);
    EXPECT_EQ(a.raw.parts.size(), 1u);
  }
}

TEST_F(CallManagerTest, AnEventDeclaredWithTwoRecordsIsAStartUpFault) {
  gw.DeclareEvent<dto::StringResponse>("some/event");
  gw.DeclareEvent<dto::IntResponse>("some/event");
  EXPECT_EQ(gw.RegistrationError(), "Event some/event declared with two records");
}

TEST_F(CallManagerTest, ErrorAnswersCarryTheDetailRecordAndNeverTheHandlersRecord) {
  gw.Register<void>("fail/with_detail", []() -> gateway::Reply {
    gateway::Reply r = errors::ErrInvalidPacket("abc", "bad");
    // The reply now holds both an error and a record. The error has to win: the record part of the
    // answer is read below as the packet exception data, not as this IntResponse.
    r.record = std::make_unique<dto::IntResponse>();
    return r;
  });
  gw.Register<void>("fail/plain", []() -> gateway::Reply {
    gateway::Reply r = errors::ErrInvalidArgument("no");
    r.record = std::make_unique<dto::IntResponse>();
    return r;
  });
  // An exception derived from std::exception that leaves the handler becomes an InternalError
  // carrying its what() text, so "boom" is answered as "Internal error: boom".
  gw.Register<void>("fail/throws", []() -> gateway::Reply { throw std::runtime_error("boom"); });
  gw.Seal();

  Answer a = Process(Request("fail/with_detail", nullptr, 0));
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidPacket);
  dto::ExceptionsInvalidPacketExceptionData detail;
  a.Record(detail, 0);
  EXPECT_EQ(detail.packet, "abc");
  EXPECT_EQ(detail.reason, "bad");

  a = Process(Request("fail/plain", nullptr, 0));
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidArgument);
  EXPECT_EQ(a.envelope.errorMessage, "no");
  // This error has no detail record, so the envelope stands alone and the IntResponse set by the
  // handler is left out.
  EXPECT_EQ(a.raw.parts.size(), 1u);

  a = Process(Request("fail/throws", nullptr, 0));
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InternalError);
  EXPECT_EQ(a.envelope.errorMessage, "Internal error: boom");
}

// Events the host does not poll in time make room for the newer ones, and
// the poll tells the log how many went: none at the capacity, the count past it.
TEST_F(CallManagerTest, EventQueueKeepsTheNewest128OldestFirst) {
  const std::regex droppedLine(R"((\d+) of the oldest queued events dropped)");
  // Adds up the counts from all matching log lines, so the result is the same whether the drops
  // are told in one line or several. With no matching line it is 0, which is what the round of 128
  // expects.
  auto told = [&](const std::string& logged) {
    size_t n = 0;
    for (std::sregex_iterator it(logged.begin(), logged.end(), droppedLine), end; it != end; ++it) {
      n += std::stoul((*it)[1].str());
    }
    return n;
  };
  gateway::SetEventMode(1);
  std::vector<gateway::EventData> events;
  // GetEvents empties the queue, so the second round starts from nothing. 128 events just fit and
  // none are dropped; 130 push out two. After the loop, events holds the result of the second
  // round only.
  for (int count : {128, 130}) {
    const std::string logged = Logged("event_queue", [&] {
      for (int i = 0; i < count; i++) {
        auto r = std::make_unique<dto::IntResponse>();
        r->value = i;
        gw.HandleEvent("n", std::move(r));
      }
      events = gw.GetEvents();
    });
    EXPECT_EQ(told(logged), static_cast<size_t>(count - 128)) << logged;
  }
  ASSERT_EQ(events.size(), 128u);
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_EQ(events[i].event.event, "n");
    // In the round of 130 the values run from 0 to 129 and the two oldest, 0 and 1, are gone.
    // Index 0 therefore holds 2 and index 127 holds 129.
    EXPECT_EQ(static_cast<dto::IntResponse&>(*events[i].data).value, static_cast<int>(i) + 2);
  }
  EXPECT_TRUE(gw.GetEvents().empty());

  // A poll writes the same order, two parts per event.
  for (int i : {7, 8}) {
    auto r = std::make_unique<dto::IntResponse>();
    r->value = i;
    gw.HandleEvent("m", std::move(r));
  }
  void* buf = gw.PollEvents();
  Parts p = Split(buf);
  std::free(buf);
  // The parts alternate between envelope and record, so the records of the two events sit at
  // indexes 1 and 3.
  ASSERT_EQ(p.parts.size(), 4u);
  dto::IntResponse first, second;
  ASSERT_TRUE(first.FromBytes(p.parts[1]).ok());
  ASSERT_TRUE(second.FromBytes(p.parts[3]).ok());
  EXPECT_EQ(first.value, 7);
  EXPECT_EQ(second.value, 8);
}

TEST_F(CallManagerTest, EventThatCannotBeEncodedIsDroppedAtThePoll) {
  gateway::SetEventMode(1);
  auto bad = std::make_unique<dto::DoubleResponse>();
  // JSON has no notation for NaN, so this record can be queued but not written in serialization
  // mode 1.
  bad->value = std::nan("");
  gw.HandleEvent("bad", std::move(bad));
  auto good = std::make_unique<dto::IntResponse>();
  good->value = 5;
  gw.HandleEvent("good", std::move(good));
  // The mode is switched after both events are queued, because encoding takes place at the poll.
  // The bad event must vanish whole, envelope included, without taking the good one behind it
  // along: two parts remain.
  gateway::SetSerializationMode(1);
  void* buf = gw.PollEvents();
  Parts p = Split(buf);
  std::free(buf);
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[0], Text(R"({"event":"good"})"));
}

TEST_F(CallManagerTest, ImmediateEventWithoutARecordReachesTheHandlerAsOnePart) {
  // The handler is passed as a plain function, so the lambda cannot capture and has to write to
  // statics. They are cleared at the start because statics keep their contents if the test runs
  // again in the same process.
  static std::vector<Bytes> delivered;
  static std::vector<long long> tags;
  delivered.clear();
  tags.clear();
  host.Set(31, [](void* buf, long long t) {
    Parts p = Split(buf);
    // Stores a rebuilt buffer instead of the pointer, so the check after HandleEvent does not
    // depend on how long buf lives.
    delivered.push_back(MakeBuffer(p.parts));
    tags.push_back(t);
  });
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    gateway::SetSerializationMode(mode);
    delivered.clear();
    gw.HandleEvent("interface/disconnected_quietly", nullptr);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(tags[0], 31);
    Parts p = Split(delivered[0].data());
    ASSERT_EQ(p.parts.size(), 1u);
    // A buffer without parts is 4 bytes long, and one part adds 4 bytes besides its own content.
    // That gives 8 plus the size of the envelope, with no room for an empty record part.
    EXPECT_EQ(p.total, 8 + p.parts[0].size());
    dto::GatewayEvent env;
    const Bytes& e = p.parts[0];
    ASSERT_TRUE((mode == 0 ? env.FromBytes(e) : env.FromBytesJson(e.data(), e.size())).ok());
    EXPECT_EQ(env.event, "interface/disconnected_quietly");
  }
}

// An error whose message cannot be read: building the answer meets an
// exception of a type nobody expects, or runs out of memory.
class UnreadableError : public errors::SdkError {
 public:
  explicit UnreadableError(std::function<void()> fail) : fail_(std::move(fail)) {}
  errors::Err WithMessage(std::string) const override { return nullptr; }
  std::shared_ptr<const dto::Message> CustomData() const override { return nullptr; }
  const std::string& Message() const override {
    fail_();
    return empty_;
  }
  std::string String() const override { return {}; }
  dto::Errors Type() const override { return dto::Errors::InvalidArgument; }

 private:
  std::function<void()> fail_;
  std::string empty_;
};

// Answers may arrive on a worker thread, so mu guards byTag and cv wakes the waiting test. The
// vector under each tag keeps every answer, which is what makes a duplicate visible.
struct Delivered {
  std::mutex mu;
  std::condition_variable cv;
  std::map<long long, std::vector<Bytes>> byTag;
};
Delivered g_delivered;

void KeepDelivered(void* buf, long long tag) {
  Parts p = Split(buf);
  std::lock_guard lock(g_delivered.mu);
  g_delivered.byTag[tag].push_back(MakeBuffer(p.parts));
  g_delivered.cv.notify_all();
}

TEST_F(CallManagerTest, EveryCallIsAnsweredOnceWhenBuildingTheAnswerThrowsAnythingElse) {
  gw.Register<void>("fail/unreadable", []() -> gateway::Reply {
    // An int is not a std::exception, so a handler that catches only that type would let it
    // through. The expected text therefore ends in "unknown exception".
    return errors::Err(std::make_shared<UnreadableError>([] { throw 42; }));
  });
  gw.Seal();
  const std::string noStartupError;
  {
    std::lock_guard lock(g_delivered.mu);
    g_delivered.byTag.clear();
  }
  for (int mode : {0, 1}) {
    gateway::SetSerializationMode(mode);
    Bytes req = Request("fail/unreadable", nullptr, mode);
    // The last argument picks the delivery: 0 answers inline, 1 on a worker. The tags encode both
    // choices, 10 and 11 for inline, 20 and 21 for the worker, so tag % 10 gives back the mode for
    // decoding.
    gateway::CallInternal(&gw, noStartupError, req.data(), 10 + mode, KeepDelivered, 0);
    gateway::CallInternal(&gw, noStartupError, req.data(), 20 + mode, KeepDelivered, 1);
    void* sync = gateway::CallInternalSync(&gw, noStartupError, req.data());
    Answer a = Decode(sync, mode);
    std::free(sync);
    EXPECT_EQ(a.envelope.errorType, dto::Errors::InternalError);
    EXPECT_EQ(a.envelope.errorMessage, "Cannot encode response: unknown exception");
    // The worker reads the mode when it answers: wait before switching it.
    std::unique_lock lock(g_delivered.mu);
    ASSERT_TRUE(g_delivered.cv.wait_for(lock, std::chrono::seconds(20),
                                        [&] { return g_delivered.byTag.count(20 + mode) > 0; }));
  }
  std::unique_lock lock(g_delivered.mu);
  EXPECT_EQ(g_delivered.byTag.size(), 4u);
  // The mutex has to be free during the sleep, since KeepDelivered needs it to store an answer.
  // Held here, it would hide the very duplicate this pause is meant to catch.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second answer would show now
  lock.lock();
  for (long long tag : {10, 11, 20, 21}) {
    SCOPED_TRACE(tag);
    ASSERT_EQ(g_delivered.byTag[tag].size(), 1u);
    Answer a = Decode(g_delivered.byTag[tag][0].data(), static_cast<int>(tag % 10));
    EXPECT_EQ(a.envelope.errorType, dto::Errors::InternalError);
    EXPECT_EQ(a.envelope.errorMessage, "Cannot encode response: unknown exception");
  }
}

// A host that forks after asynchronous calls: the child has none of the
// parent's waiting workers, and its calls are answered all the same.
TEST_F(CallManagerTest, AsynchronousCallsAreAnsweredInTheChildOfAFork) {
  if (testsupport::kThreadSanitizer) GTEST_SKIP() << "the thread checker starts no thread after a fork";
  gw.Register<void>("fail/unreadable", []() -> gateway::Reply {
    return errors::Err(std::make_shared<UnreadableError>([] { throw 42; }));
  });
  gw.Seal();
  const std::string noStartupError;
  gateway::SetSerializationMode(0);
  Bytes req = Request("fail/unreadable", nullptr, 0);
  // Makes one worker call and waits for its answer. The test is whether the tag is present, so
  // each call needs a tag not used since the map was cleared; a repeated one would succeed at once
  // on the old answer.
  const auto answered = [&](long long tag) {
    gateway::CallInternal(&gw, noStartupError, req.data(), tag, KeepDelivered, 1);
    std::unique_lock lock(g_delivered.mu);
    return g_delivered.cv.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return g_delivered.byTag.count(tag) > 0; });
  };
  {
    std::lock_guard lock(g_delivered.mu);
    g_delivered.byTag.clear();
  }
  // Leaves a worker waiting for the next call (it goes back to waiting
  // just after the callback returns).
  ASSERT_TRUE(answered(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The child writes to its own copy of g_delivered, so the answers to 31 and 32 never show in the
  // parent. An unanswered call ends the child with exit code 1 and its tag in the output.
  ChildResult child = RunInChild([&] {
    for (long long tag : {31, 32}) {
      if (!answered(tag)) {
        std::printf("call %lld unanswered\n", tag);
        return 1;
      }
    }
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
  EXPECT_TRUE(answered(33)) << "the parent's workers go on";
}

// Memory taken until no allocation of any size succeeds; kept in a chain
// through the blocks themselves, so holding it needs no memory.
void* g_hoard = nullptr;
void Hoard() {
  // Starts with blocks of 1 MiB to use up the space quickly, then halves the size to fill the gaps
  // that are left. It stops at the size of a pointer because each block has to hold the link to
  // the one before.
  for (size_t size = 1 << 20; size >= sizeof(void*); size /= 2) {
    while (void* block = std::malloc(size)) {
      *static_cast<void**>(block) = g_hoard;
      g_hoard = block;
    }
  }
}
void ReleaseHoard() {
  while (g_hoard) {
    // The link lives inside the block, so it has to be read before the block is freed.
    void* next = *static_cast<void**>(g_hoard);
    std::free(g_hoard);
    g_hoard = next;
  }
}

void* g_seen = nullptr;
std::atomic<int> g_seenCalls{0};
long long g_seenTag = 0;
// Runs while no memory can be had, so it keeps the bare pointer and copies nothing. The counter is
// atomic and goes up last: once the waiting thread sees it change, the pointer and the tag are in
// place.
void Seen(void* buf, long long tag) {
  g_seen = buf;
  g_seenTag = tag;
  g_seenCalls++;
}

TEST_F(CallManagerTest, OutOfMemoryIsAnsweredWithThePreallocatedInternalError) {
  if (testsupport::kSanitizedAllocator) GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing";
  gw.Register<void>("fail/out_of_memory", []() -> gateway::Reply {
    return errors::Err(std::make_shared<UnreadableError>([] {
      Hoard();
      throw std::bad_alloc();
    }));
  });
  gw.Seal();
  // The address-space limit applies to the whole process, so the test runs in a child and leaves
  // the test runner's own memory alone. The exit code is the number of failed cases, at most 6
  // from two modes and three variants; 90 and 91 mean the setup failed.
  ChildResult child = RunInChild([this] {
    static const std::string noStartupError;
    int failures = 0;
    for (int mode : {0, 1}) {
      for (int variant : {0, 1, 2}) {  // inline, on a worker, returned
        gateway::SetSerializationMode(mode);
        Bytes req = Request("fail/out_of_memory", nullptr, mode);
        // Every allocation fails once the handler has taken what is left
        // below this limit.
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        if (pages == 0) return 90;
        // The first field of statm is the size of the address space in pages. With 4096-byte
        // pages, 50000 of them come to 204800000 bytes, and the extra 64 MiB raise the limit to
        // 271908864. The margin lets the call get going and bounds what Hoard has to take.
        const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64 << 20);
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        // Only the soft limit is lowered. The hard limit stays as it was, since an unprivileged
        // process could not raise it again, and the soft limit is restored after each case.
        rlimit low{limit, old.rlim_max};
        if (setrlimit(RLIMIT_AS, &low) != 0) return 91;
        g_seenCalls = 0;
        if (variant == 2) {
          // The returned buffer is passed through Seen with tag 7, which is 5 + 2, so the checks
          // below hold for all three variants.
          Seen(gateway::CallInternalSync(&gw, noStartupError, req.data()), 7);
        } else {
          gateway::CallInternal(&gw, noStartupError, req.data(), 5 + variant, Seen,
                                static_cast<uint8_t>(variant));
        }
        // Waits at most 1000 times 5 ms, about 5 seconds, for the worker's answer; the other
        // variants have answered by now.
        for (int i = 0; i < 1000 && g_seenCalls == 0; i++) usleep(5000);
        usleep(20000);  // a second answer would show now
        // The hoard has to go before anything below prints or decodes, as both may need memory.
        ReleaseHoard();
        setrlimit(RLIMIT_AS, &old);
        // The pointer itself is checked first, so what is decoded afterwards is known to be the
        // preallocated answer. It is not freed here, unlike the buffers in the other tests.
        if (g_seenCalls != 1 || g_seenTag != 5 + variant || !gateway::IsFallbackAnswer(g_seen)) {
          std::printf("mode %d variant %d: %d answers, tag %lld\n", mode, variant,
                      g_seenCalls.load(), g_seenTag);
          failures++;
          continue;
        }
        Answer a = Decode(g_seen, mode);
        if (a.envelope.errorType != dto::Errors::InternalError ||
            a.envelope.errorMessage !=
                "Internal error: the answer to the request could not be built") {
          std::printf("mode %d: answer %s\n", mode, a.envelope.errorMessage.c_str());
          failures++;
        }
      }
    }
    return failures;
  }, 60000);
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

std::string g_startupAnswer;
void KeepMessage(void* buf, long long) { g_startupAnswer = Decode(buf, 0).envelope.errorMessage; }

// There is no gateway object here, so a null pointer and the message are all the calls get.
// Decoding uses mode 0, which the fixture's TearDown restores after the tests before this one.
TEST(StartupFailure, EveryCallAnswersWithTheStartUpMessage) {
  static const std::string failure = "Library start-up failed: broken";
  Bytes req = Request("test/request_no_response", nullptr, 0);
  void* res = gateway::CallInternalSync(nullptr, failure, req.data());
  Answer a = Decode(res, 0);
  std::free(res);
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InternalError);
  EXPECT_EQ(a.envelope.errorMessage, failure);

  // Flag 0 answers inline, so g_startupAnswer can be compared right after the call without
  // waiting.
  gateway::CallInternal(nullptr, failure, req.data(), 0, KeepMessage, 0);
  EXPECT_EQ(g_startupAnswer, failure);

  // A poll has no envelope to carry the failure in; without a gateway it gives the empty 4-byte
  // buffer, which the caller frees as usual.
  void* poll = gateway::PollEventsInternal(nullptr);
  EXPECT_EQ(Split(poll).total, 4u);
  std::free(poll);
}

}  // namespace callmanagertest
