// The gateway object itself, built in-process: registry, dispatch outcomes
// the test paths cannot produce, the order of queued events, and the answers
// given when start-up failed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "dto/requests_generic.h"
#include "errors/errors_detail.h"
#include "gateway/boundary.h"
#include "gateway/call_manager.h"
#include "gateway/settings.h"
#include "support/qrn_library.h"

namespace callmanagertest {
using namespace testsupport;

class CallManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gateway::SetEventMode(0);
    gateway::SetSerializationMode(0);
  }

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
  gw.Register("a/b", []() -> gateway::Reply { return {}; });
  EXPECT_EQ(gw.RegistrationError(), "");
  gw.Register<dto::IntRequest>("a/b", [](dto::IntRequest&) -> gateway::Reply { return {}; });
  gw.Register("c/d", []() -> gateway::Reply { return {}; });
  EXPECT_EQ(gw.RegistrationError(), "Multiple callbacks registered for request path a/b");
  gw.Seal();
  gw.Register("e/f", []() -> gateway::Reply { return {}; });
  EXPECT_EQ(gw.PathCount(), 2u);
}

TEST_F(CallManagerTest, ErrorAnswersCarryTheDetailRecordAndNeverTheHandlersRecord) {
  gw.Register("fail/with_detail", []() -> gateway::Reply {
    gateway::Reply r = errors::ErrInvalidPacket("abc", "bad");
    r.record = std::make_unique<dto::IntResponse>();
    return r;
  });
  gw.Register("fail/plain", []() -> gateway::Reply {
    gateway::Reply r = errors::ErrInvalidArgument("no");
    r.record = std::make_unique<dto::IntResponse>();
    return r;
  });
  gw.Register("fail/throws", []() -> gateway::Reply { throw std::runtime_error("boom"); });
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
  EXPECT_EQ(a.raw.parts.size(), 1u);

  a = Process(Request("fail/throws", nullptr, 0));
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InternalError);
  EXPECT_EQ(a.envelope.errorMessage, "Internal error: boom");
}

TEST_F(CallManagerTest, EventQueueKeepsTheNewest128OldestFirst) {
  gateway::SetEventMode(1);
  for (int i = 0; i < 130; i++) {
    auto r = std::make_unique<dto::IntResponse>();
    r->value = i;
    gw.HandleEvent("n", std::move(r));
  }
  std::vector<gateway::EventData> events = gw.GetEvents();
  ASSERT_EQ(events.size(), 128u);
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_EQ(events[i].event.event, "n");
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
  bad->value = std::nan("");
  gw.HandleEvent("bad", std::move(bad));
  auto good = std::make_unique<dto::IntResponse>();
  good->value = 5;
  gw.HandleEvent("good", std::move(good));
  gateway::SetSerializationMode(1);
  void* buf = gw.PollEvents();
  Parts p = Split(buf);
  std::free(buf);
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[0], Text(R"({"event":"good"})"));
}

std::string g_startupAnswer;
void KeepMessage(void* buf, long long) { g_startupAnswer = Decode(buf, 0).envelope.errorMessage; }

TEST(StartupFailure, EveryCallAnswersWithTheStartUpMessage) {
  static const std::string failure = "Library start-up failed: broken";
  Bytes req = Request("test/request_no_response", nullptr, 0);
  void* res = gateway::CallInternalSync(nullptr, failure, req.data());
  Answer a = Decode(res, 0);
  std::free(res);
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InternalError);
  EXPECT_EQ(a.envelope.errorMessage, failure);

  gateway::CallInternal(nullptr, failure, req.data(), 0, KeepMessage, 0);
  EXPECT_EQ(g_startupAnswer, failure);

  void* poll = gateway::PollEventsInternal(nullptr);
  EXPECT_EQ(Split(poll).total, 4u);
  std::free(poll);
}

}  // namespace callmanagertest
