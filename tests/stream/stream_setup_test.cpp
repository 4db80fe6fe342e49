// Stream records, modes and setup through the C boundary against the
// simulated controller: first use disables the stream on the device, the
// mode checks and their texts, the setup bodies and what they record,
// lockstep groups, the axis checks and the device's refusals, and the
// streams kept when the device is identified again.
#include <chrono>
#include <thread>

#include "dto/requests_io.h"
#include "dto/requests_motion.h"
#include "stream/stream_fixture.h"
#include "support/gate.h"

namespace streamtest {
namespace {

using dto::Errors;

class StreamSetup : public StreamTest {};

TEST_P(StreamSetup, FirstUseDisablesAndModesAreCheckedPerRecord) {
  // Asking for the mode neither creates a record nor sends anything.
  auto fresh = Mode(1);
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  EXPECT_EQ(fresh.record.streamMode, dto::AsciiStreamMode::Disabled);
  EXPECT_EQ(fresh.record.pvtMode, dto::AsciiPvtMode::Disabled);
  EXPECT_EQ(History(), "");

  const std::string disabledText =
      "The stream is disabled. Set up the stream in one of the permissable mode(s) for this action, those being: "
      "[Live Store].";
  auto first = Call("device/stream_get_axes", At(1));
  EXPECT_EQ(first.envelope.errorType, Errors::StreamMode);
  EXPECT_EQ(first.envelope.errorMessage, disabledText);
  EXPECT_EQ(History(), "1 0 stream 1 setup disable");
  auto second = Call("device/stream_get_axes", At(1));
  EXPECT_EQ(second.envelope.errorMessage, disabledText);
  EXPECT_EQ(History(), "");

  // Stream 1 and PVT sequence 1 are different records.
  ASSERT_TRUE(SetupLive({1, 2}).ok());
  auto live = Mode(1);
  EXPECT_EQ(live.record.streamMode, dto::AsciiStreamMode::Live);
  EXPECT_EQ(live.record.pvtMode, dto::AsciiPvtMode::Live);
  EXPECT_EQ(Mode(1, true).record.streamMode, dto::AsciiStreamMode::Disabled);

  auto again = SetupLive({3});
  EXPECT_EQ(again.envelope.errorType, Errors::StreamMode);
  EXPECT_EQ(again.envelope.errorMessage, "The stream is already setup. Disable the stream first.");
  ASSERT_TRUE(SetupLive({3}, 1, true).ok());
  auto pvtAgain = SetupLive({3}, 1, true);
  EXPECT_EQ(pvtAgain.envelope.errorType, Errors::PvtMode);
  EXPECT_EQ(pvtAgain.envelope.errorMessage, "The PVT sequence is already setup. Disable the PVT sequence first.");

  // Arbitrary axes have no PVT counterpart.
  auto arbitrary = At<dto::StreamSetupStoreArbitraryAxesRequest>(2);
  arbitrary.streamBuffer = 4;
  arbitrary.axesCount = 2;
  ASSERT_TRUE(Call("device/stream_setup_store_arbitrary_axes", arbitrary).ok());
  auto arb = Mode(2);
  EXPECT_EQ(arb.record.streamMode, dto::AsciiStreamMode::StoreArbitraryAxes);
  EXPECT_EQ(arb.record.pvtMode, dto::AsciiPvtMode::Disabled);
  auto wrong = Call("device/stream_get_axes", At(2));
  EXPECT_EQ(wrong.envelope.errorMessage,
            "The stream is not setup in the right mode. Permissible mode(s) for action: [Live Store]. Current mode: "
            "StoreArbitrary.");
  EXPECT_EQ(Describe(2), "Stream 2 (StoreArbitrary) -> Buffer 4 (Axes 2) -> Device 1");

  // PVT sequences cannot be set up with arbitrary axes: nothing is sent.
  History();
  auto pvtArbitrary = At<dto::StreamSetupStoreArbitraryAxesRequest>(3, true);
  pvtArbitrary.pvtBuffer = 4;
  pvtArbitrary.axesCount = 2;
  EXPECT_FALSE(Call("device/stream_setup_store_arbitrary_axes", pvtArbitrary).ok());
  EXPECT_EQ(History(), "");
}

// Identifying a device again once dropped its streams, so the next stream
// request sent "setup disable" and silently ended the host's live stream.
TEST_P(StreamSetup, IdentifyingTheSameDeviceAgainKeepsItsStreams) {
  ASSERT_TRUE(SetupLive({1, 2}).ok());
  dto::DeviceIdentifyRequest identify;
  identify.interfaceId = id_;
  identify.device = 1;
  ASSERT_TRUE(CallPath("device/identify", &identify, mode()).ok());
  History();
  EXPECT_EQ(Mode(1).record.streamMode, dto::AsciiStreamMode::Live);
  ASSERT_TRUE(Generic("wait 5").ok());
  EXPECT_EQ(History(), "1 0 stream 1 wait 5");

  // Another device at the address (another serial number) has none of them.
  ASSERT_EQ(chain_.Control("set 1 0 system.serial 424242"), "OK");
  ASSERT_TRUE(CallPath("device/identify", &identify, mode()).ok());
  History();
  EXPECT_EQ(Mode(1).record.streamMode, dto::AsciiStreamMode::Disabled);
}

// Identified again as the same device, a record keeps only the device's
// live state (its streams), also for requests made while the
// identification runs: they find the live stream (nothing is sent to
// disable it on first use, and no empty registry is made for them); what
// the device reports (its I/O channel counts) is the device's own, asked
// with each request.
TEST_P(StreamSetup, ConcurrentRequestsWhileTheSameDeviceIsIdentifiedAgain) {
  ASSERT_EQ(chain_.Control("io 1 counts 0 0 4 0"), "OK");
  auto out = To<dto::DeviceSetDigitalOutputRequest>(1);
  out.channelNumber = 3;
  out.value = dto::AsciiDigitalOutputAction::On;
  auto set = Call("device/set_digital_output", out);
  ASSERT_TRUE(set.ok()) << set.envelope.errorMessage;
  ASSERT_TRUE(SetupLive({1}).ok());
  ASSERT_EQ(chain_.Control("io 1 counts 0 0 2 0"), "OK");

  // The identification waits for its first reply while the stream is asked
  // for on the new record.
  dto::SetInterfaceTimeoutRequest timeout;
  timeout.interfaceId = id_;
  timeout.timeout = 5000;
  ASSERT_TRUE(Call("interface/set_timeout", timeout).ok());
  ASSERT_EQ(chain_.Control("next 1 delay 2000"), "OK");
  History();
  const long before = Lines();
  Answer again;
  std::thread identifying([&] {
    dto::DeviceIdentifyRequest identify;
    identify.interfaceId = id_;
    identify.device = 1;
    again = CallPath("device/identify", &identify, mode());
  });
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (Lines() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Mode(1).record.streamMode, dto::AsciiStreamMode::Live);
  auto axes = Query<dto::StreamGetAxesResponse>("device/stream_get_axes", At(1));
  EXPECT_TRUE(axes.ok()) << axes.message();
  EXPECT_EQ(axes.record.axes.size(), 1u);
  auto identified = To<dto::DeviceEmptyRequest>(1);
  auto during = Get<dto::BoolResponse>("device/get_is_identified", identified);
  ASSERT_TRUE(during.ok()) << during.message();
  EXPECT_FALSE(during.record.value) << "the stream was asked for only after the identification";
  identifying.join();
  ASSERT_TRUE(again.ok()) << again.envelope.errorMessage;
  EXPECT_EQ(Mode(1).record.streamMode, dto::AsciiStreamMode::Live);
  const std::string sent = History();
  EXPECT_EQ(Count(sent, "stream 1"), 0u) << sent;
  EXPECT_EQ(chain_.Control("stream 1 stream 1 state").substr(0, 7), "OK live");

  auto refused = Call("device/set_digital_output", out);
  EXPECT_EQ(refused.envelope.errorType, Errors::IoChannelOutOfRange) << refused.envelope.errorMessage;
  EXPECT_EQ(History(), "1 0 io set do 3 1");
}

// An identification that fails leaves the address unidentified, but not
// without the live stream the device runs: it is used as before, and stays
// when the same device is identified later, after any number of failures;
// another device identified at the address has none of it.
TEST_P(StreamSetup, AFailedIdentificationKeepsTheStreams) {
  ASSERT_TRUE(SetupLive({1}).ok());
  dto::DeviceIdentifyRequest identify;
  identify.interfaceId = id_;
  identify.device = 1;
  auto identified = To<dto::DeviceEmptyRequest>(1);
  auto failIdentification = [&] {
    ASSERT_EQ(chain_.Control("next 1 data x"), "OK");
    auto failed = CallPath("device/identify", &identify, mode());
    EXPECT_EQ(failed.envelope.errorMessage, "Cannot parse device ID: x");
    auto is = Get<dto::BoolResponse>("device/get_is_identified", identified);
    ASSERT_TRUE(is.ok()) << is.message();
    EXPECT_FALSE(is.record.value);
  };

  for (int failures = 1; failures <= 2; failures++) {
    SCOPED_TRACE(failures);
    failIdentification();
    History();
    EXPECT_EQ(Mode(1).record.streamMode, dto::AsciiStreamMode::Live);
    ASSERT_TRUE(Generic("wait 5").ok());
    EXPECT_EQ(History(), "1 0 stream 1 wait 5");
  }
  ASSERT_TRUE(CallPath("device/identify", &identify, mode()).ok());
  History();
  EXPECT_EQ(Mode(1).record.streamMode, dto::AsciiStreamMode::Live);
  ASSERT_TRUE(Generic("wait 5").ok());
  EXPECT_EQ(History(), "1 0 stream 1 wait 5");
  EXPECT_EQ(chain_.Control("stream 1 stream 1 state").substr(0, 7), "OK live");

  // Failed first, then found to be another device (another serial number).
  failIdentification();
  ASSERT_EQ(chain_.Control("set 1 0 system.serial 424242"), "OK");
  ASSERT_TRUE(CallPath("device/identify", &identify, mode()).ok());
  EXPECT_EQ(Mode(1).record.streamMode, dto::AsciiStreamMode::Disabled);
}

TEST_P(StreamSetup, SetupBodiesRecordAxesAndDisableResets) {
  ASSERT_TRUE(SetupLive({1, 2}, 3).ok());
  EXPECT_EQ(History(), "1 0 stream 3 setup disable | 1 0 stream 3 setup live 1 2");
  auto axes = Query<dto::StreamGetAxesResponse>("device/stream_get_axes", At(3));
  ASSERT_TRUE(axes.ok()) << axes.message();
  ASSERT_EQ(axes.record.axes.size(), 2u);
  EXPECT_TRUE(axes.record.pvtAxes.empty());
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(axes.record.axes[i]->axisNumber, static_cast<int32_t>(i + 1));
    EXPECT_EQ(axes.record.axes[i]->axisType, dto::AsciiStreamAxisType::Physical);
  }
  EXPECT_EQ(Describe(3), "Stream 3 (Live) -> Axes [1, 2] -> Device 1");
  EXPECT_EQ(chain_.Control("stream 1 stream 3 state"), "OK live 2 0 20000 5000 3000");

  // A live PVT sequence reports its axes as PVT axes.
  ASSERT_TRUE(SetupLive({3}, 2, true).ok());
  auto pvtAxes = Query<dto::StreamGetAxesResponse>("device/stream_get_axes", At(2, true));
  ASSERT_TRUE(pvtAxes.ok()) << pvtAxes.message();
  EXPECT_TRUE(pvtAxes.record.axes.empty());
  ASSERT_EQ(pvtAxes.record.pvtAxes.size(), 1u);
  EXPECT_EQ(pvtAxes.record.pvtAxes[0]->axisNumber, 3);

  History();
  ASSERT_TRUE(Call("device/stream_disable", At(3)).ok());
  EXPECT_EQ(History(), "1 0 stream 3 setup disable");
  EXPECT_EQ(Mode(3).record.streamMode, dto::AsciiStreamMode::Disabled);
  EXPECT_EQ(Describe(3), "Stream 3 (Disabled) -> Device 1");
  EXPECT_EQ(chain_.Control("stream 1 stream 3 state"), "OK disabled 0 0 20000 5000 3000");
  // Disabling a disabled stream sends the command again.
  ASSERT_TRUE(Call("device/stream_disable", At(3)).ok());
  EXPECT_EQ(History(), "1 0 stream 3 setup disable");
}

TEST_P(StreamSetup, LockstepGroupsExpandToTheirAxes) {
  dto::LockstepEnableRequest enable;
  enable.interfaceId = id_;
  enable.device = 1;
  enable.lockstepGroupId = 1;
  enable.axes = {1, 3};
  ASSERT_TRUE(CallPath("device/lockstep_enable", &enable, mode()).ok());
  History();

  auto composite = At<dto::StreamSetupLiveCompositeRequest>(1);
  auto def = dto::make_value<dto::AsciiStreamAxisDefinition>();
  def->axisNumber = 1;
  def->axisType = dto::AsciiStreamAxisType::Lockstep;
  composite.axes.push_back(def);
  auto axis2 = dto::make_value<dto::AsciiStreamAxisDefinition>();
  axis2->axisNumber = 2;
  composite.axes.push_back(axis2);
  ASSERT_TRUE(Call("device/stream_setup_live_composite", composite).ok());
  const std::string h = History();
  EXPECT_NE(h.find("1 0 stream 1 setup live lockstep 1 2"), std::string::npos) << h;
  EXPECT_EQ(Describe(1), "Stream 1 (Live) -> Axes [Lockstep 1, 2] -> Device 1");

  // A fault on the group's second axis is found: every physical axis is read.
  ASSERT_EQ(chain_.Control("warn 1 3 FS"), "OK");
  auto faulted = Generic("wait 1");
  EXPECT_EQ(faulted.envelope.errorType, Errors::StreamMovementFailed) << faulted.envelope.errorMessage;
  const std::string reads = History();
  for (const char* axis : {"1 1 warnings", "1 3 warnings", "1 2 warnings"})
    EXPECT_NE(reads.find(axis), std::string::npos) << axis << " in " << reads;

  // A group that is not enabled: only the first-use disabling is sent.
  auto disabledGroup = At<dto::StreamSetupLiveCompositeRequest>(2);
  auto group2 = dto::make_value<dto::AsciiStreamAxisDefinition>();
  group2->axisNumber = 2;
  group2->axisType = dto::AsciiStreamAxisType::Lockstep;
  disabledGroup.axes.push_back(group2);
  auto refused = Call("device/stream_setup_live_composite", disabledGroup);
  EXPECT_EQ(refused.envelope.errorType, Errors::StreamSetupFailed);
  EXPECT_EQ(refused.envelope.errorMessage, "Lockstep 2 is disabled.");
  const std::string sent = History();
  EXPECT_EQ(Count(sent, "stream 2 setup"), 1u) << sent;
  EXPECT_NE(sent.find("1 0 stream 2 setup disable"), std::string::npos) << sent;
}

TEST_P(StreamSetup, BadAxesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<int32_t> axes;
    const char* message;
  };
  const Case cases[] = {
      {{0}, "Stream axis out of range: 0"},
      {{1, 4}, "Stream axis out of range: 4"},
      {{2, 2}, "Axis with index 1 is already in the stream."},
      {{}, "No axes provided."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto a = SetupLive(c.axes, 5);
    EXPECT_EQ(a.envelope.errorType, Errors::InvalidArgument);
    EXPECT_EQ(a.envelope.errorMessage, c.message);
    EXPECT_EQ(History(), "");
  }
  EXPECT_EQ(Describe(5), "Stream 5 (Unknown) -> Device 1");
}

TEST_P(StreamSetup, RefusedSetupsLeaveTheRecordDisabled) {
  // A buffer that already holds actions cannot be recorded into.
  ASSERT_TRUE(SetupStore(7, {1, 2}, 1).ok());
  ASSERT_TRUE(Generic("wait 10", 1).ok());
  ASSERT_TRUE(Call("device/stream_disable", At(1)).ok());

  auto store = SetupStore(7, {1}, 2);
  EXPECT_EQ(store.envelope.errorType, Errors::StreamSetupFailed);
  const std::string hint = " Make sure that the stream buffer exists on the device and is empty.";
  ASSERT_GT(store.envelope.errorMessage.size(), hint.size());
  EXPECT_EQ(store.envelope.errorMessage.substr(store.envelope.errorMessage.size() - hint.size()), hint);
  EXPECT_EQ(Mode(2).record.streamMode, dto::AsciiStreamMode::Disabled);
  ASSERT_TRUE(SetupStore(8, {1}, 2).ok());
  EXPECT_EQ(Describe(2), "Stream 2 (Store) -> Buffer 8 (Axes [1]) -> Device 1");

  // Axis 1 already drives the live stream 3: the device refuses stream 4.
  ASSERT_TRUE(SetupLive({1}, 3).ok());
  auto busy = SetupLive({2, 1}, 4);
  EXPECT_EQ(busy.envelope.errorType, Errors::StreamSetupFailed);
  EXPECT_EQ(busy.envelope.errorMessage,
            "Stream setup failed. Ensure that the axes and the stream number are correct, that the axes are homed, "
            "and that none of the axes are part of another live stream or PVT sequence.");
  EXPECT_EQ(Mode(4).record.streamMode, dto::AsciiStreamMode::Disabled);
  ASSERT_TRUE(SetupLive({2}, 4).ok());

  // The PVT wording, and other rejections unchanged.
  auto pvt = SetupLive({1}, 1, true);
  EXPECT_EQ(pvt.envelope.errorType, Errors::PvtSetupFailed);
  EXPECT_EQ(pvt.envelope.errorMessage.rfind("PVT Sequence setup failed. Ensure that the axes and the PVT sequence", 0),
            0u)
      << pvt.envelope.errorMessage;
  ASSERT_EQ(chain_.Control("next 1 reject STATUSBUSY"), "OK");
  auto statusBusy = SetupLive({3}, 1, true);
  EXPECT_NE(statusBusy.envelope.errorType, Errors::PvtSetupFailed) << statusBusy.envelope.errorMessage;
  EXPECT_FALSE(statusBusy.ok());
}

TEST_P(StreamSetup, PvtBufferLimitOfFirmware733) {
  // The controller plays firmware 7.33 and is identified again.
  ASSERT_EQ(chain_.Control("set 1 0 version 7.33"), "OK");
  ASSERT_EQ(chain_.Control("set 1 0 version.build 100"), "OK");
  dto::DeviceIdentifyRequest identify;
  identify.interfaceId = id_;
  identify.device = 1;
  auto i = CallPath("device/identify", &identify, mode());
  ASSERT_TRUE(i.ok()) << i.envelope.errorMessage;
  History();
  auto over = SetupStore(101, {1}, 1, true);
  EXPECT_EQ(over.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(over.envelope.errorMessage, "For firmware version 7.33 the number of buffers is limited to 100.");
  EXPECT_EQ(History(), "1 0 pvt 1 setup disable");
  // Streams are not limited; the simulated device has buffers up to 100 only,
  // so 101 reaches it and is refused there.
  auto stream = SetupStore(101, {1}, 1, false);
  EXPECT_EQ(stream.envelope.errorType, Errors::StreamSetupFailed) << stream.envelope.errorMessage;
  EXPECT_NE(History().find("stream 1 setup store 101 1"), std::string::npos);
  ASSERT_TRUE(SetupStore(100, {1}, 1, true).ok());
  EXPECT_NE(History().find("1 0 pvt 1 setup store 100 1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamSetup, ::testing::Values(0, 1), ModeName);

}  // namespace
}  // namespace streamtest
