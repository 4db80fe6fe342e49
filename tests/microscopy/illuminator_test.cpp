// The illuminator and the camera trigger through the C boundary: finding
// the illuminator by its setting, switching channels with and without a
// duration, the channel and all-channel rejection texts, lamp faults,
// intensity as a fraction of the cached maximum flux, verification, and
// the camera pulse with its wait.
#include <chrono>

#include "dto/requests_io.h"
#include "microscopy/microscope_fixture.h"

namespace microscopetest {

using Illuminator = MicroscopeTest;

// The channel travels in the axis field. The duration stays unset, which makes this a plain switch
// until a test adds one.
dto::ChannelOn On(int32_t id, int32_t device, int32_t channel, bool on) {
  dto::ChannelOn r;
  r.interfaceId = id;
  r.device = device;
  r.axis = channel;
  r.on = on;
  return r;
}

dto::AxisEmptyRequest ChannelOf(int32_t id, int32_t device, int32_t channel) {
  dto::AxisEmptyRequest r;
  r.interfaceId = id;
  r.device = device;
  r.axis = channel;
  return r;
}

TEST_P(Illuminator, DetectionCachesTheChannelsThatAnswer) {
  Identify();
  // Two edge cases are prepared before detection: channel 3 has no maximum at all and will reject
  // the question, while channel 2 answers with a maximum of 0.
  ASSERT_EQ(Control("unset 3 3 lamp.flux.max"), "OK");
  ASSERT_EQ(Control("set 3 2 lamp.flux.max 0"), "OK");
  dto::FindDeviceRequest req;
  req.interfaceId = id_;
  auto found = Get<dto::FindDeviceResponse>("illuminator/detect", req);
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.record.address, 3);
  // Each channel is asked once, and the rejection by channel 3 neither ends the round nor fails
  // the detection.
  EXPECT_EQ(Only(Commands(), {"get lamp"}),
            (std::vector<std::string>{"3 1 get lamp.flux.max", "3 2 get lamp.flux.max", "3 3 get lamp.flux.max",
                                      "3 4 get lamp.flux.max"}));

  // Channel 1 sets half its flux of 100 without asking for the maximum.
  dto::ChannelSetIntensity set;
  set.interfaceId = id_;
  set.device = 3;
  set.axis = 1;
  set.intensity = 0.5;
  ASSERT_TRUE(Call("illuminator/set_intensity", set).ok());
  // 0.5 of the cached 100 gives 50.0. Comparing the whole list also proves that no question for
  // the maximum went out first.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"3 1 set lamp.flux 50.0"}));
  auto half = ChannelOf(id_, 3, 1);
  auto got = Get<dto::DoubleResponse>("illuminator/get_intensity", half);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got.record.value, 0.5);
  // A channel without flux reads 0; the skipped channel asks again.
  auto dark = ChannelOf(id_, 3, 2);
  got = Get<dto::DoubleResponse>("illuminator/get_intensity", dark);
  ASSERT_TRUE(got.ok()) << got.message();
  // With a maximum of 0 the quotient would be 0/0, so this case has to be answered without
  // dividing.
  EXPECT_EQ(got.record.value, 0);
  Commands();
  set.axis = 3;
  EXPECT_EQ(Call("illuminator/set_intensity", set).envelope.errorType, dto::Errors::BadCommand);
  // The failed question is the only command: without a maximum there is no flux to compute, and
  // nothing is set.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"3 3 get lamp.flux.max"}));

  // The request still names channel 3, whose maximum cannot be read. Getting InvalidArgument and
  // not BadCommand shows that the range is checked before the device is asked.
  for (double bad : {1.0001, -0.1}) {
    set.intensity = bad;
    EXPECT_EQ(Failure(Call("illuminator/set_intensity", set)),
              Failure(dto::Errors::InvalidArgument, "Intensity must be between 0 and 1."));
  }
}

TEST_P(Illuminator, DetectionByAddressAndByBroadcast) {
  // Not identified: the devices are asked for the setting.
  dto::FindDeviceRequest req;
  req.interfaceId = id_;
  auto found = Get<dto::FindDeviceResponse>("illuminator/detect", req);
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.record.address, 3);
  // Only one device is asked for its channel count, so the others were ruled out before that step.
  EXPECT_TRUE(Only(Commands(), {"get system.axiscount"}).size() == 1);
  // A channel count no device can address is refused, not looped over.
  ASSERT_EQ(Control("set 3 0 system.axiscount 2147483647"), "OK");
  // The number is the largest a signed 32-bit integer holds. Taken as a loop limit it would mean
  // some two billion questions.
  EXPECT_EQ(Failure(Call("illuminator/detect", req)),
            Failure(dto::Errors::InvalidData,
                    "The device reports 2147483647 as its number of axes, outside 0 to 9."));
  // The history was emptied before the faulty count was set, so this covers the refused detection
  // alone.
  EXPECT_TRUE(Only(Commands(), {"get lamp.flux.max"}).empty());
  ASSERT_EQ(Control("set 3 0 system.axiscount 4"), "OK");

  Identify();
  req.deviceAddress = 4;
  EXPECT_EQ(Failure(Call("illuminator/detect", req)),
            Failure(dto::Errors::DeviceDetectionFailed,
                    "Device with address 4 does not have setting lamp.status and is not the expected Illuminator."));
  ASSERT_EQ(Control("product 1 illuminator"), "OK");
  // The new product is only known to the library after the device is identified again.
  Identify({1});
  // Address 0 means that none was given, so the whole connection is searched and both illuminators
  // turn up.
  req.deviceAddress = 0;
  EXPECT_EQ(Failure(Call("illuminator/detect", req)),
            Failure(dto::Errors::DeviceDetectionFailed,
                    "Multiple Illuminator devices found on the connection. Provide an address to specify one "
                    "(found 1, 3)."));
}

TEST_P(Illuminator, ChannelsSwitchWithAndWithoutDuration) {
  Identify();
  auto on = On(id_, 3, 2, true);
  ASSERT_TRUE(Call("illuminator/on", on).ok());
  auto state = ChannelOf(id_, 3, 2);
  EXPECT_TRUE(Get<dto::BoolResponse>("illuminator/is_on", state).record.value);
  auto off = On(id_, 3, 2, false);
  ASSERT_TRUE(Call("illuminator/on", off).ok());
  EXPECT_FALSE(Get<dto::BoolResponse>("illuminator/is_on", state).record.value);

  // A duration switches on whatever "on" says, converted to milliseconds.
  Commands();
  // Seconds become milliseconds, so 2 is sent as 2000.0. A duration of 0 is still a duration: it
  // is sent as 0.0 and not dropped in favour of the plain command.
  for (auto [seconds, text] : {std::pair<double, const char*>{2, "3 2 lamp on 2000.0"}, {0, "3 2 lamp on 0.0"}}) {
    off.duration = dto::value_ptr<dto::Measurement>(std::make_unique<dto::Measurement>());
    off.duration->value = seconds;
    off.duration->unit = "Time:seconds";
    ASSERT_TRUE(Call("illuminator/on", off).ok()) << text;
    // The filter "lamp o" takes in both "lamp on" and "lamp off", so an unwanted off would show up
    // in the list.
    EXPECT_EQ(Only(Commands(), {"lamp o"}), (std::vector<std::string>{text}));
  }
  EXPECT_TRUE(Get<dto::BoolResponse>("illuminator/is_on", state).record.value);
  off.duration->value = -1;
  EXPECT_EQ(Failure(Call("illuminator/on", off)),
            Failure(dto::Errors::InvalidArgument, "Duration must be non-negative."));

  dto::DeviceEmptyRequest all;
  all.interfaceId = id_;
  all.device = 3;
  ASSERT_TRUE(Call("illuminator/all_off", all).ok());
  // Axis 0 addresses the whole device, so one command serves all channels. The list also shows
  // that the refused negative duration sent no lamp command.
  EXPECT_EQ(Only(Commands(), {"lamp o"}), (std::vector<std::string>{"3 0 lamp off"}));
  EXPECT_FALSE(Get<dto::BoolResponse>("illuminator/is_on", state).record.value);
}

TEST_P(Illuminator, RejectionsNameTheChannelsAndFaultsFail) {
  Identify();
  auto on = On(id_, 4, 1, true);  // the I/O controller has no lamps
  auto a = Call("illuminator/on", on);
  EXPECT_EQ(a.envelope.errorType, dto::Errors::BadCommand);
  // Only the ending is compared, because the text of the rejection itself comes before it.
  EXPECT_TRUE(a.envelope.errorMessage.ends_with(
      " The channel is likely in fault, not connected, or not supported."))
      << a.envelope.errorMessage;
  dto::DeviceEmptyRequest all;
  all.interfaceId = id_;
  all.device = 4;
  a = Call("illuminator/all_off", all);
  EXPECT_TRUE(a.envelope.errorMessage.ends_with(
      " All the channels are likely in fault, not connected, or not supported."))
      << a.envelope.errorMessage;

  // A limit warning is no lamp fault; a fault flag is, and is cleared.
  on = On(id_, 3, 1, true);
  // The lamp command is accepted in both warning cases; what differs is the flag seen with it. WL
  // leaves the call successful, FT turns it into a failure.
  ASSERT_EQ(Control("warn 3 1 WL"), "OK");
  EXPECT_TRUE(Call("illuminator/on", on).ok());
  ASSERT_EQ(Control("warn 3 1 FT"), "OK");
  a = Call("illuminator/on", on);
  EXPECT_EQ(a.envelope.errorType, dto::Errors::OperationFailed);
  EXPECT_TRUE(a.envelope.errorMessage.starts_with("Operation may have failed because fault was observed: "))
      << a.envelope.errorMessage;
  EXPECT_NE(a.envelope.errorMessage.find("(FT)"), std::string::npos);
  // The test does not clear the fault itself, so this success proves that the failed call did.
  EXPECT_TRUE(Call("illuminator/on", on).ok());
}

TEST_P(Illuminator, VerifyAcceptsIlluminatorsAndWhatItCannotTell) {
  dto::DeviceEmptyRequest req;
  req.interfaceId = id_;
  req.device = 4;
  EXPECT_TRUE(Call("illuminator/verify", req).ok());  // not identified
  Identify();
  // The same request passed a moment ago. Identification is what gives the check a product to
  // judge by, and without it the device gets the benefit of the doubt.
  EXPECT_EQ(Failure(Call("illuminator/verify", req)),
            Failure(dto::Errors::InvalidArgument, "Device with address 4 is not an Illuminator."));
  req.device = 3;
  EXPECT_TRUE(Call("illuminator/verify", req).ok());
}

TEST_P(Illuminator, TheCameraTriggerPulsesAnOutputAndWaitsForIt) {
  Identify();
  struct Case {
    double delay;
    const char* unit;
    const char* command;
    // A lower bound in whole milliseconds, so the delay of 10.7 is checked against 10.
    int waitMs;
  };
  // 0.05 seconds are converted to 50.0 milliseconds, while an empty unit passes the number through
  // as it is.
  for (const Case& c : {Case{0.05, "Time:seconds", "4 0 io set do 3 1 schedule 50.0 0", 50},
                        Case{10.7, "", "4 0 io set do 3 1 schedule 10.7 0", 10}}) {
    dto::MicroscopeTriggerCameraRequest req;
    req.interfaceId = id_;
    req.device = 4;
    req.channelNumber = 3;
    req.delay = c.delay;
    req.unit = c.unit;
    // With wait set, the call may return only after the pulse has ended, which the measured time
    // checks.
    req.wait = true;
    Commands();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Call("microscope/trigger_camera", req).ok()) << c.command;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.waitMs)) << c.command;
    EXPECT_EQ(Only(Commands(), {"io set"}), (std::vector<std::string>{c.command}));
  }
  dto::MicroscopeTriggerCameraRequest bad;
  bad.interfaceId = id_;
  bad.device = 4;
  bad.channelNumber = 3;
  bad.delay = 1;
  // The rest of the request is valid, so the length unit alone causes the failure.
  bad.unit = "Length:metres";
  bad.wait = true;
  EXPECT_EQ(Call("microscope/trigger_camera", bad).envelope.errorType, dto::Errors::ConversionFailed);
}

// Both ends of the range are accepted and read back: 1 is the channel's
// whole flux of 100, 0 is dark.
TEST_P(Illuminator, IntensityTakesBothEndsOfItsRange) {
  Identify();
  dto::ChannelSetIntensity set;
  set.interfaceId = id_;
  set.device = 3;
  set.axis = 1;
  auto channel = ChannelOf(id_, 3, 1);
  struct Case {
    double intensity;
    const char* command;
  } cases[] = {{1, "3 1 set lamp.flux 100.0"}, {0, "3 1 set lamp.flux 0.0"}};
  for (const Case& c : cases) {
    Commands();
    set.intensity = c.intensity;
    auto answer = Call("illuminator/set_intensity", set);
    EXPECT_TRUE(answer.ok()) << c.intensity << ": " << Failure(answer);
    // Skips the remaining checks of a refused value but still tries the other end of the range.
    if (!answer.ok()) continue;
    EXPECT_EQ(Only(Commands(), {"set lamp.flux"}), (std::vector<std::string>{c.command}));
    auto got = Get<dto::DoubleResponse>("illuminator/get_intensity", channel);
    ASSERT_TRUE(got.ok()) << got.message();
    // Exact comparison works here because 100/100 and 0/100 have exact results in floating point.
    EXPECT_EQ(got.record.value, c.intensity);
  }
}

// A maximum flux so small that the quotient overflows gives no intensity.
TEST_P(Illuminator, AnIntensityThatIsNoFiniteNumberIsRefused) {
  Identify();
  // The maximum is tiny but not 0, so the rule for dark channels does not apply. 1 / 1e-310 would
  // be 1e310, beyond the largest double of about 1.8e308, and becomes infinity.
  ASSERT_EQ(Control("set 3 4 lamp.flux.max 1e-310"), "OK");
  ASSERT_EQ(Control("set 3 4 lamp.flux 1"), "OK");
  auto channel = ChannelOf(id_, 3, 4);
  auto got = Get<dto::DoubleResponse>("illuminator/get_intensity", channel);
  EXPECT_EQ(got.error(), dto::Errors::InvalidData);
  EXPECT_EQ(got.message(), "The channel reports a flux of 1 at a maximum of 1e-310, which gives no finite intensity.");
}

// Every test above runs twice, once with parameter 0 and once with 1; ModeName supplies the suffix
// that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Modes, Illuminator, ::testing::Values(0, 1), ModeName);

}  // namespace microscopetest
