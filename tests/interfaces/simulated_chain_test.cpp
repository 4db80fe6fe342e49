// Connections through the C boundary against the simulated device chain,
// over loopback TCP and over a pty, in both encodings: commands, a broadcast
// collecting every device, motion with the alert that ends it, scripted
// rejections, silence and unknown replies, and a dropped link.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "support/device_chain.h"
#include "support/host_calls.h"

namespace simulatedchaintest {
using namespace testsupport;
using namespace std::chrono_literals;

// (encoding, over a pty)
class SimulatedChainEvents : public QrnTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
 protected:
  // Encoding selector, 0 for Bson and 1 for Json as ChainCase names them. The library, the event
  // recorder and each call must be given the same value, or one side would decode what the other
  // did not encode.
  int mode() const { return std::get<0>(GetParam()); }
  bool pty() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    QrnTest::SetUp();
    Qrn().set_serialization_mode(mode());
    events_ = &HostEvents::Install(mode());
    // The broadcast test expects exactly two devices, and the scripted alert needs a device 2, so
    // both tests depend on these numbers.
    chain_ = std::make_unique<DeviceChain>(DeviceChainOptions{pty(), 2, 2, {"--motion-ms", "50"}});
  }
  void TearDown() override {
    // id_ is still 0 when Open was not reached or failed, and then there is nothing to free. The
    // interface goes before chain_, so the library lets go of the link while its peer still
    // exists.
    if (id_ > 0) OnId("interface/free");
    chain_.reset();
    QrnTest::TearDown();
  }

  // The ASSERT in here returns only from Open itself, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Open() {
    dto::OpenInterfaceRequest req;
    if (pty()) {
      req.interfaceType = dto::InterfaceType::SerialPort;
      req.portName = chain_->Path();
      req.baudRate = 115200;
    } else {
      req.interfaceType = dto::InterfaceType::Tcp;
      req.hostName = "127.0.0.1";
      req.port = chain_->Port();
    }
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    ASSERT_TRUE(r.ok()) << r.message();
    id_ = r.record.interfaceId;
  }
  dto::GenericCommandRequest Command(int32_t device, int32_t axis, const std::string& text,
                                     bool check = true, int32_t timeoutMs = 0) {
    dto::GenericCommandRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.axis = axis;
    req.command = text;
    req.checkErrors = check;
    req.timeout = timeoutMs;
    return req;
  }
  // Taken by value so that a temporary from Command has an address to hand to CallFor.
  CallResult<dto::AsciiResponse> Send(dto::GenericCommandRequest req) {
    return CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
  }
  // For paths whose reply record does not matter. The reopen calls use CallFor instead, because
  // they check the number that comes back.
  Answer OnId(const std::string& path) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id_;
    return CallPath(path, &req, mode());
  }

  // Not owned: this points at the recorder that Install returned.
  HostEvents* events_ = nullptr;
  std::unique_ptr<DeviceChain> chain_;
  int32_t id_ = 0;
};

TEST_P(SimulatedChainEvents, CommandsBroadcastMotionAlertAndReopen) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto set = Send(Command(2, 1, "set maxspeed 12345"));
  ASSERT_TRUE(set.ok()) << set.message();
  auto get = Send(Command(2, 1, "get maxspeed"));
  ASSERT_TRUE(get.ok()) << get.message();
  EXPECT_EQ(get.record.data, "12345");

  // Device 0 with an empty command addresses the whole chain. The collection must hold one reply
  // for each device, in address order.
  dto::GenericCommandRequest poll = Command(0, 0, "", true);
  auto all = CallFor<dto::GenericCommandResponseCollection>("interface/generic_command_multi_response",
                                                       &poll, mode());
  ASSERT_TRUE(all.ok()) << all.message();
  ASSERT_EQ(all.record.responses.size(), 2u);
  EXPECT_EQ(all.record.responses[0]->deviceAddress, 1);
  EXPECT_EQ(all.record.responses[1]->deviceAddress, 2);

  // The reply comes at the start of the motion, hence BUSY, and the alert with IDLE marks its end.
  // The position is read only after that alert, when it must be exactly 1000.
  auto move = Send(Command(1, 1, "move abs 1000"));
  ASSERT_TRUE(move.ok()) << move.message();
  EXPECT_EQ(move.record.status, "BUSY");
  ASSERT_TRUE(events_->WaitForCount("interface/alert", 1));
  auto alert = events_->Get<dto::AlertEventWrapper>("interface/alert");
  EXPECT_EQ(alert.interfaceId, id_);
  EXPECT_EQ(alert.alert->deviceAddress, 1);
  EXPECT_EQ(alert.alert->axisNumber, 1);
  EXPECT_EQ(alert.alert->status, "IDLE");
  EXPECT_EQ(Send(Command(1, 1, "get pos")).record.data, "1000");

  ASSERT_TRUE(OnId("interface/close").ok());
  // Count, not WaitForCount: the event must already be recorded when the close call returns.
  ASSERT_EQ(events_->Count("interface/disconnected"), 1u);
  EXPECT_EQ(events_->Get<dto::DisconnectedEvent>("interface/disconnected").errorType,
            dto::Errors::ConnectionClosed);
  dto::InterfaceEmptyRequest req;
  req.interfaceId = id_;
  auto reopened = CallFor<dto::IntResponse>("interface/reopen", &req, mode());
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  // The interface id stays the same but the session number goes up to 1. The alert checked at the
  // end must carry that same 1 as its sessionId.
  EXPECT_EQ(reopened.record.value, 1);
  // The device kept its state across the new session.
  EXPECT_EQ(Send(Command(1, 1, "get pos")).record.data, "1000");
  // This alert is scripted, with no motion behind it. Recorded events add up across sessions, so
  // it is the second one: count 2, index 1.
  ASSERT_EQ(chain_->Control("alert 2 2"), "OK");
  ASSERT_TRUE(events_->WaitForCount("interface/alert", 2));
  EXPECT_EQ(events_->Get<dto::AlertEventWrapper>("interface/alert", 1).sessionId, 1);
}

TEST_P(SimulatedChainEvents, ScriptedRejectionSilenceUnknownReplyAndDrop) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Each script is armed just before the one command it is meant to hit, so the order of these
  // pairs matters.
  ASSERT_EQ(chain_->Control("next 1 reject BADDATA"), "OK");
  auto rejected = Send(Command(1, 0, "get maxspeed"));
  EXPECT_EQ(rejected.error(), dto::Errors::BadData);

  ASSERT_EQ(chain_->Control("next 1 silence"), "OK");
  // The only request here with its own time limit: 100 ms keeps the wait for the missing reply
  // short.
  EXPECT_EQ(Send(Command(1, 0, "get maxspeed", true, 100)).error(), dto::Errors::RequestTimeout);

  // Sent while no request is waiting, so the reply can only surface as an event. Of the text, "@"
  // gives the type Reply, "02" the device address 2 and the last "9" the data.
  ASSERT_EQ(chain_->Control("sendsum @02 0 88 OK IDLE -- 9"), "OK");
  ASSERT_TRUE(events_->WaitForCount("interface/unknown_response", 1));
  auto unknown = events_->Get<dto::UnknownResponseEventWrapper>("interface/unknown_response");
  EXPECT_EQ(unknown.unknownResponse->deviceAddress, 2);
  EXPECT_EQ(unknown.unknownResponse->data, "9");
  EXPECT_EQ(unknown.unknownResponse->messageType, dto::AsciiMessageType::Reply);

  if (pty()) return;  // a pty chain has no link to drop and accept again
  ASSERT_EQ(chain_->Control("disconnect"), "OK");
  // The peer ends the link here, so the event arrives in its own time and has to be waited for.
  // Its error is ConnectionFailed, where the host's own close gives ConnectionClosed.
  ASSERT_TRUE(events_->WaitForCount("interface/disconnected", 1));
  auto ev = events_->Get<dto::DisconnectedEvent>("interface/disconnected");
  EXPECT_EQ(ev.interfaceId, id_);
  EXPECT_EQ(ev.errorType, dto::Errors::ConnectionFailed);
  dto::InterfaceEmptyRequest req;
  req.interfaceId = id_;
  // Reopening works straight after a drop, with no close call between, and counts one new session.
  EXPECT_EQ(CallFor<dto::IntResponse>("interface/reopen", &req, mode()).record.value, 1);
  EXPECT_TRUE(Send(Command(1, 0, "")).ok());
}

// GoogleTest wants unique parameter names of plain letters, digits and underscores: (0, true)
// becomes "BsonPty".
std::string ChainCase(const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
  return std::string(std::get<0>(info.param) == 0 ? "Bson" : "Json") +
         (std::get<1>(info.param) ? "Pty" : "Tcp");
}

// Two encodings times two transports: each test above runs four times.
INSTANTIATE_TEST_SUITE_P(Chains, SimulatedChainEvents,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(false, true)),
                         ChainCase);

}  // namespace simulatedchaintest
