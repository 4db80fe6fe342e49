// Oscilloscope paths through the C boundary, in both encodings, against
// the simulated chain: channels, starting and stopping captures, reading a
// capture into data handles (also while the device is still capturing, and
// when it never finishes), print-outs that are refused without a handle
// being stored, and the data handles' values until they are freed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "dto/requests_generic.h"
#include "dto/requests_oscilloscope.h"
#include "dto/requests_settings.h"
#include "support/chain_fixture.h"

namespace oscilloscopepathstest {
using namespace testsupport;

// Each helper fills one request for device 1 on the fixture's interface and sends it in the
// encoding of the running test instance: mode 0 is BSON, mode 1 is JSON.
class OscilloscopePaths : public ChainTest {
 protected:
  dto::DeviceEmptyRequest Device() {
    dto::DeviceEmptyRequest r;
    r.interfaceId = id_;
    r.device = 1;
    return r;
  }
  // The raw answer is returned instead of being asserted here, because some tests expect a refusal
  // and look into its envelope.
  Answer AddSetting(const std::string& setting, int32_t axis) {
    dto::OscilloscopeAddSettingChannelRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.axis = axis;
    r.setting = setting;
    return CallPath("oscilloscope/add_setting_channel", &r, mode());
  }
  Answer AddIo(dto::AsciiIoPortType type, int32_t channel) {
    dto::OscilloscopeAddIoChannelRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.ioType = type;
    r.ioChannel = channel;
    return CallPath("oscilloscope/add_io_channel", &r, mode());
  }
  // A length of 0 sends "scope start" without a number, which leaves the length to the device.
  Answer Start(int32_t length) {
    dto::OscilloscopeStartRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.captureLength = length;
    return CallPath("oscilloscope/start", &r, mode());
  }
  // A read takes only the device address. The handles in its response are what the
  // oscilloscopedata calls work on.
  CallResult<dto::OscilloscopeReadResponse> Read() {
    auto r = Device();
    return CallFor<dto::OscilloscopeReadResponse>("oscilloscope/read", &r, mode());
  }
  // One request type serves the calls that take a handle and a unit, so only the response type R
  // varies. Tests that name no unit expect the values just as they were captured.
  template <class R>
  CallResult<R> OnData(const std::string& path, int32_t dataId, const std::string& unit = "") {
    dto::OscilloscopeDataGetRequest r;
    r.dataId = dataId;
    r.unit = unit;
    return CallFor<R>(path, &r, mode());
  }
};

TEST_P(OscilloscopePaths, ACaptureIsReadIntoOneHandlePerChannel) {
  // Control speaks to the simulated chain itself, not through the library. Values, timebase and
  // delay are set before the start, so that the capture has known samples and times.
  ASSERT_EQ(chain_.Control("set 1 1 pos 1000"), "OK");
  ASSERT_EQ(chain_.Control("io 1 set ai 1 2.5"), "OK");
  ASSERT_EQ(chain_.Control("set 1 0 scope.timebase 2"), "OK");
  ASSERT_EQ(chain_.Control("set 1 0 scope.delay 10"), "OK");
  ASSERT_TRUE(AddSetting("pos", 1).ok());
  EXPECT_EQ(LastCommand(), "scope add pos");
  ASSERT_TRUE(AddIo(dto::AsciiIoPortType::AnalogInput, 1).ok());
  EXPECT_EQ(LastCommand(), "scope add io ai 1");
  ASSERT_TRUE(Start(4).ok());
  EXPECT_EQ(LastCommand(), "scope start 4");

  // The capture takes 10 + 4 × 2 ms; the read waits for it.
  auto read = Read();
  ASSERT_TRUE(read.ok()) << read.message();
  // The handles come in the order in which the channels were added, so the first is pos and the
  // second is ai. The size is asserted first because both are then taken by index.
  ASSERT_EQ(read.record.dataIds.size(), 2u);
  const int32_t pos = read.record.dataIds[0], ai = read.record.dataIds[1];

  dto::OscilloscopeDataIdentifier which;
  which.dataId = pos;
  auto props = CallFor<dto::AsciiOscilloscopeCaptureProperties>("oscilloscopedata/get_properties", &which, mode());
  ASSERT_TRUE(props.ok());
  EXPECT_EQ(props.record.dataSource, dto::AsciiOscilloscopeDataSource::Setting);
  EXPECT_EQ(props.record.setting, "pos");
  EXPECT_EQ(props.record.axisNumber, 1);
  EXPECT_EQ(props.record.ioType, dto::AsciiIoPortType::None);
  EXPECT_EQ(props.record.ioChannel, -1);
  which.dataId = ai;
  // The second handle comes from the same read but must describe its own channel, with the setting
  // fields now being the unused ones.
  props = CallFor<dto::AsciiOscilloscopeCaptureProperties>("oscilloscopedata/get_properties", &which, mode());
  EXPECT_EQ(props.record.dataSource, dto::AsciiOscilloscopeDataSource::Io);
  EXPECT_EQ(props.record.setting, "");
  EXPECT_EQ(props.record.axisNumber, -1);
  EXPECT_EQ(props.record.ioType, dto::AsciiIoPortType::AnalogInput);
  EXPECT_EQ(props.record.ioChannel, 1);

  EXPECT_EQ(OnData<dto::OscilloscopeDataGetSamplesResponse>("oscilloscopedata/get_samples", pos).record.data,
            (std::vector<double>{1000, 1000, 1000, 1000}));
  EXPECT_EQ(OnData<dto::OscilloscopeDataGetSamplesResponse>("oscilloscopedata/get_samples", ai).record.data,
            (std::vector<double>{2.5, 2.5, 2.5, 2.5}));
  EXPECT_EQ(OnData<dto::DoubleResponse>("oscilloscopedata/get_timebase", pos).record.value, 2);
  EXPECT_EQ(OnData<dto::DoubleResponse>("oscilloscopedata/get_delay", pos).record.value, 10);
  // The frequency is worked out from the timebase: 1 / 2 = 0.5.
  EXPECT_EQ(OnData<dto::DoubleResponse>("oscilloscopedata/get_frequency", pos).record.value, 0.5);

  // Not identified: the first sample is at the delay.
  dto::OscilloscopeDataGetSampleTimeRequest times;
  times.dataId = pos;
  times.index = 3;
  auto one = CallFor<dto::DoubleResponse>("oscilloscopedata/get_sample_time", &times, mode());
  // Delay plus index times timebase: 10 + 3 × 2 = 16.
  EXPECT_EQ(one.record.value, 16);
  times.index = 100;  // past the last sample, still delay + index × timebase
  one = CallFor<dto::DoubleResponse>("oscilloscopedata/get_sample_time", &times, mode());
  EXPECT_EQ(one.record.value, 210);
  // The same request is sent with index still at 100, and the answer is one time for each of the
  // four samples, so the index has no effect on this call.
  auto all = CallFor<dto::DoubleArrayResponse>("oscilloscopedata/get_sample_times", &times, mode());
  EXPECT_EQ(all.record.values, (std::vector<double>{10, 12, 14, 16}));

  // Units need an identified device, except for digital channels, which
  // never convert.
  auto converted = OnData<dto::OscilloscopeDataGetSamplesResponse>("oscilloscopedata/get_samples", ai, "Voltage:volts");
  EXPECT_EQ(converted.error(), dto::Errors::NotSupported);
  EXPECT_EQ(converted.message(), "Cannot perform unit conversion on unidentified devices.");
  // Only the failure is asserted here, not its kind or text.
  auto badUnit = OnData<dto::DoubleResponse>("oscilloscopedata/get_frequency", pos, "Length:millimetres");
  EXPECT_FALSE(badUnit.ok());

  // Freed handles are gone; freeing again is no error. The other stays.
  which.dataId = pos;
  ASSERT_TRUE(CallPath("oscilloscopedata/free", &which, mode()).ok());
  // The second free is sent on purpose with a handle that is already gone.
  ASSERT_TRUE(CallPath("oscilloscopedata/free", &which, mode()).ok());
  auto gone = OnData<dto::DoubleResponse>("oscilloscopedata/get_timebase", pos);
  EXPECT_EQ(gone.error(), dto::Errors::InvalidOperation);
  EXPECT_EQ(gone.message(), "The requested oscilloscope data is no longer in memory.");
  // A handle of 0 gets the same answer as a freed one, so callers have a single error to handle
  // for both.
  which.dataId = 0;
  EXPECT_EQ(CallFor<dto::AsciiOscilloscopeCaptureProperties>("oscilloscopedata/get_properties", &which, mode()).message(),
            "The requested oscilloscope data is no longer in memory.");
  EXPECT_TRUE(OnData<dto::DoubleResponse>("oscilloscopedata/get_delay", ai).ok());
}

// Print-outs the device answers with, good and faulty; a faulty one stores
// nothing, which the handles of the next good read show.
TEST_P(OscilloscopePaths, PrintoutsAreCheckedBeforeAnythingIsStored) {
  // The scripted print-out travels in one control line, with a bar between the lines the device is
  // to answer with.
  const std::string good =
      "count 3 chan 2|chan 1 pos axis 1|data 10|data 11|data 12.5|chan 2 io ai 3|data -1|data 0|data 1";
  struct Case {
    const char* name;
    std::string printout;
    // The optional also picks the branch in the loop: a case with a kind must fail with it, a case
    // without one must succeed.
    std::optional<dto::Errors> kind;  // none: success
    std::string message;
  } cases[] = {
      {"good", good, std::nullopt, ""},
      {"short", "count 3 chan 1|chan 1 pos axis 1|data 10|data 11", dto::Errors::InvalidData,
       "Not enough data received for channel pos; expected 3 items but got 2."},
      {"long", "count 2 chan 1|chan 1 pos axis 1|data 10|data 11|data 12", dto::Errors::InvalidData,
       "Too much data received for channel pos; expected only 2 items"},
      {"bad port word", "count 1 chan 1|chan 1 io xx 1|data 1", dto::Errors::InvalidArgument,
       "Invalid port type string."},
      {"unknown line", "count 1 chan 1|status ok", dto::Errors::InvalidPacket,
       "Cannot parse incoming packet: \"status ok\" (Unexpected message type in oscilloscope print output.)"},
      {"sample first", "count 1 chan 1|data 5|chan 1 pos", dto::Errors::InvalidPacket,
       "Cannot parse incoming packet: \"data 5\" (Sample before any channel line in oscilloscope print output.)"},
      {"empty", "count 0 chan 0", std::nullopt, ""},
  };
  // The handle the next stored channel should get. It stays 0 until a first handle is seen, since
  // the numbering may start anywhere when other tests have run before in the same process.
  int32_t next = 0;
  for (const auto& c : cases) {
    // No channel is added and no capture started: the scripted print-out alone decides what the
    // read receives.
    ASSERT_EQ(chain_.Control("scope 1 printout " + c.printout), "OK") << c.name;
    auto read = Read();
    if (c.kind) {
      EXPECT_EQ(read.error(), *c.kind) << c.name;
      EXPECT_EQ(read.message(), c.message) << c.name;
      continue;
    }
    // The "empty" case ends here with success and no handles, so the loop below does not move
    // next.
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.message();
    for (int32_t id : read.record.dataIds) {
      // The first handle seen only sets the starting point; after that the numbers must follow on
      // without a gap.
      if (next != 0) {
        EXPECT_EQ(id, next) << c.name;
      }
      next = id + 1;
    }
  }
  // This read shows whether a faulty print-out used up a handle. If the first good case got 5 and
  // 6, next is 7, and after the five faulty cases and the empty one this read must get exactly 7
  // and 8. A channel stored before its print-out was found faulty would push the numbers up.
  ASSERT_EQ(chain_.Control("scope 1 printout " + good), "OK");
  auto read = Read();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.record.dataIds, (std::vector<int32_t>{next, next + 1}));
  EXPECT_EQ(OnData<dto::OscilloscopeDataGetSamplesResponse>("oscilloscopedata/get_samples", next).record.data,
            (std::vector<double>{10, 11, 12.5}));
}

TEST_P(OscilloscopePaths, AReadWaitsWhileTheDeviceIsCapturing) {
  ASSERT_TRUE(AddSetting("pos", 1).ok());
  ASSERT_TRUE(Start(2).ok());
  // The device answers the next three print requests as busy and only the fourth with the capture.
  ASSERT_EQ(chain_.Control("scope 1 busy 3"), "OK");
  const auto before = std::chrono::steady_clock::now();
  auto read = Read();
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.record.dataIds.size(), 1u);
  // Three busy answers plus the one that delivers make four, so the read asks again after a busy
  // answer and stops as soon as it has the data.
  EXPECT_EQ(chain_.Control("scope 1 prints"), "OK 4");
  // The three waits must add up to at least 150 ms, 50 ms each on average, which shows that the
  // read pauses between its attempts. There is only a lower bound, so a slow machine cannot break
  // the test.
  EXPECT_GE(took, std::chrono::milliseconds(150));
}

TEST_P(OscilloscopePaths, ACaptureThatNeverEndsFailsTheReadAfterItsLimit) {
  // 1024 samples of 0.1 ms: the read gives up after 1024 × 0.1 × 1.5 + 1000 ms.
  ASSERT_TRUE(AddSetting("pos", 1).ok());
  ASSERT_TRUE(Start(0).ok());
  EXPECT_EQ(LastCommand(), "scope start");
  // Hold keeps the capture from finishing, so the read can end only through its own limit.
  ASSERT_EQ(chain_.Control("scope 1 hold"), "OK");
  const auto before = std::chrono::steady_clock::now();
  auto read = Read();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(read.error(), dto::Errors::RequestTimeout);
  EXPECT_EQ(read.message(), "The oscilloscope capture did not finish in time; the device is still busy.");
  // The limit comes to 153.6 + 1000 = 1153.6 ms, and the lower bound sits just under it. The upper
  // bound is wide, as it only has to show that the read does end.
  EXPECT_GE(took, std::chrono::milliseconds(1150));
  EXPECT_LT(took, std::chrono::seconds(10));

  // A second start is refused while it runs; stopping ends it.
  auto again = Start(0);
  // The timed-out read did not stop the capture, so the device still refuses a new one. A caller
  // who gives up has to send the stop as well.
  EXPECT_EQ(again.envelope.errorType, dto::Errors::InvalidOperation);
  EXPECT_EQ(again.envelope.errorMessage, "An oscilloscope capture is already in progress.");
  dto::OscilloscopeRequest stop;
  stop.interfaceId = id_;
  stop.device = 1;
  ASSERT_TRUE(CallPath("oscilloscope/stop", &stop, mode()).ok());
  EXPECT_EQ(LastCommand(), "scope stop");
}

// Two kinds of refusal are told apart: the start without channels is sent and rejected by the
// device, while the malformed requests after it must fail before a line goes out.
TEST_P(OscilloscopePaths, ChannelsAndStartsTheDeviceRefuses) {
  auto dev = Device();
  // Clearing first makes sure that no channel is left, which is what has the following start
  // rejected.
  ASSERT_TRUE(CallPath("oscilloscope/clear_channels", &dev, mode()).ok());
  EXPECT_EQ(LastCommand(), "scope clear");
  auto start = Start(0);
  EXPECT_EQ(start.envelope.errorType, dto::Errors::InvalidOperation);
  EXPECT_EQ(start.envelope.errorMessage,
            "The oscilloscope command was rejected; ensure at least one channel was added and that you did not "
            "request more data than will fit in the buffer.");

  // The count is taken after the commands that do reach the device, so that any increase by the
  // later check comes from the malformed requests.
  const long before = Lines();
  auto noPort = AddIo(dto::AsciiIoPortType::None, 1);
  EXPECT_EQ(noPort.envelope.errorType, dto::Errors::InvalidArgument);
  EXPECT_EQ(noPort.envelope.errorMessage, "Port type must be specified.");
  // A line break inside the name would end the command early and send the rest as a second command
  // of its own, here a restore of the device.
  auto twoCommands = AddSetting("pos\r\n/1 0 00 system restore", 1);
  EXPECT_EQ(twoCommands.envelope.errorType, dto::Errors::InvalidArgument);
  // A space would turn one name into two words of the command, so it is refused too.
  auto twoWords = AddSetting("pos axis", 1);
  EXPECT_EQ(twoWords.envelope.errorType, dto::Errors::InvalidArgument);
  dto::DeviceGetSettingRequest get;
  get.interfaceId = id_;
  get.device = 1;
  // Reading a setting has the same rule for names, and a single line break at the very end is
  // enough to break it.
  get.setting = "scope.numchannels\n";
  EXPECT_EQ(CallFor<dto::IntResponse>("oscilloscope/get_setting", &get, mode()).error(),
            dto::Errors::InvalidArgument);
  // None of the four requests sent a line.
  EXPECT_EQ(Lines(), before);

  // Not identified: every setting is read from the device.
  get.setting = "scope.numchannels";
  auto value = CallFor<dto::IntResponse>("oscilloscope/get_setting", &get, mode());
  ASSERT_TRUE(value.ok()) << value.message();
  EXPECT_EQ(value.record.value, 6);
  // The value really comes from the device and not from stored data about it.
  EXPECT_EQ(LastCommand(), "get scope.numchannels");
}

TEST_P(OscilloscopePaths, FrequencyIsTheReciprocalOfTheTimebase) {
  dto::DeviceSetSettingRequest set;
  set.interfaceId = id_;
  set.device = 1;
  set.setting = "scope.timebase";
  // The value is a frequency although the setting named is the timebase. The library inverts it
  // before sending: 1 / 0.5 = 2.
  set.value = 0.5;
  ASSERT_TRUE(CallPath("oscilloscope/set_frequency", &set, mode()).ok());
  EXPECT_EQ(LastCommand(), "set scope.timebase 2");
  // This asks the simulated device what it now holds, beyond the text of the command.
  EXPECT_EQ(chain_.Control("get 1 0 scope.timebase"), "OK 2");

  dto::DeviceGetSettingRequest get;
  get.interfaceId = id_;
  get.device = 1;
  get.setting = "scope.timebase";
  ASSERT_EQ(chain_.Control("set 1 0 scope.timebase 0.25"), "OK");
  auto f = CallFor<dto::DoubleResponse>("oscilloscope/get_frequency", &get, mode());
  ASSERT_TRUE(f.ok()) << f.message();
  // The reading direction inverts as well: 1 / 0.25 = 4.
  EXPECT_EQ(f.record.value, 4);

  // A timebase of 0 has no frequency.
  ASSERT_EQ(chain_.Control("set 1 0 scope.timebase 0"), "OK");
  f = CallFor<dto::DoubleResponse>("oscilloscope/get_frequency", &get, mode());
  EXPECT_EQ(f.error(), dto::Errors::InvalidData);
  EXPECT_EQ(f.message(), "The device reports an oscilloscope timebase of 0, which gives no frequency.");
  // Nor does one so small that its reciprocal is no finite number.
  ASSERT_EQ(chain_.Control("set 1 0 scope.timebase 1e-310"), "OK");
  // 1e-310 is above zero, so a plain check against 0 lets it through. Its reciprocal, 1e310, is
  // beyond the largest double, about 1.8e308, and would be infinity.
  f = CallFor<dto::DoubleResponse>("oscilloscope/get_frequency", &get, mode());
  EXPECT_EQ(f.error(), dto::Errors::InvalidData);
  EXPECT_EQ(f.message(),
            "The device reports an oscilloscope timebase of 1e-310, which gives no finite frequency.");
}

// A capture whose timebase and delay are finite but so large that the times
// of its samples, or its frequency, are not: those answers fail, the samples
// are still there.
TEST_P(OscilloscopePaths, CaptureTimesThatAreNoFiniteNumberAreRefused) {
  // A scripted print-out: the device's settings give its timebase and delay.
  const std::string printout = "count 2 chan 1|chan 1 pos axis 1|data 10|data 11";
  // Both settings are finite doubles, so the read has no reason to fail. The trouble starts only
  // when they are combined.
  ASSERT_EQ(chain_.Control("set 1 0 scope.timebase 1e308"), "OK");
  ASSERT_EQ(chain_.Control("set 1 0 scope.delay 1e308"), "OK");
  ASSERT_EQ(chain_.Control("scope 1 printout " + printout), "OK");
  auto read = Read();
  ASSERT_TRUE(read.ok()) << read.message();
  ASSERT_EQ(read.record.dataIds.size(), 1u);
  const int32_t data = read.record.dataIds[0];
  // Samples do not depend on the times, so they must stay readable.
  EXPECT_EQ(OnData<dto::OscilloscopeDataGetSamplesResponse>("oscilloscopedata/get_samples", data).record.data,
            (std::vector<double>{10, 11}));
  // 1 / 1e308 is tiny but neither zero nor infinite, and is a valid answer.
  EXPECT_EQ(OnData<dto::DoubleResponse>("oscilloscopedata/get_frequency", data).record.value, 1e-308);

  dto::OscilloscopeDataGetSampleTimeRequest times;
  times.dataId = data;
  times.index = 0;
  auto first = CallFor<dto::DoubleResponse>("oscilloscopedata/get_sample_time", &times, mode());
  ASSERT_TRUE(first.ok()) << first.message();
  // For index 0 the timebase adds nothing and the time is the delay, which is still finite.
  EXPECT_EQ(first.record.value, 1e308);
  times.index = 1;
  auto second = CallFor<dto::DoubleResponse>("oscilloscopedata/get_sample_time", &times, mode());
  // 1e308 + 1 × 1e308 is 2e308, above the largest double, so the sum overflows.
  EXPECT_EQ(second.error(), dto::Errors::InvalidData);
  EXPECT_EQ(second.message(), "The time of sample 1 is no finite number (delay 1e+308, timebase 1e+308).");
  auto all = CallFor<dto::DoubleArrayResponse>("oscilloscopedata/get_sample_times", &times, mode());
  // One time that overflows fails the whole list, although the time of sample 0 could be given. No
  // partial list is returned.
  EXPECT_EQ(all.error(), dto::Errors::InvalidData);

  // A timebase whose reciprocal overflows, read back from the stored capture.
  ASSERT_EQ(chain_.Control("set 1 0 scope.timebase 1e-310"), "OK");
  ASSERT_EQ(chain_.Control("set 1 0 scope.delay 0"), "OK");
  ASSERT_EQ(chain_.Control("scope 1 printout " + printout), "OK");
  read = Read();
  ASSERT_TRUE(read.ok()) << read.message();
  // The capture itself was read and stored without error; the failure comes only when its
  // frequency is asked for. The at() call throws on an empty list, where an index would read past
  // its end.
  auto frequency = OnData<dto::DoubleResponse>("oscilloscopedata/get_frequency", read.record.dataIds.at(0));
  EXPECT_EQ(frequency.error(), dto::Errors::InvalidData);
}

TEST_P(OscilloscopePaths, FrequenciesWithoutATimebaseAreRefused) {
  dto::DeviceSetSettingRequest set;
  set.interfaceId = id_;
  set.device = 1;
  set.setting = "scope.timebase";
  const long before = Lines();
  // A frequency of 0 has no reciprocal and a negative one would give a negative timebase, so both
  // must be refused in either encoding.
  std::vector<double> values = {0.0, -2.0};
  // JSON has no words for these; BSON carries them.
  if (mode() == 0) values.insert(values.end(), {std::numeric_limits<double>::infinity(), std::nan("")});
  // The same request is reused with a new value each time, and the value is printed on failure to
  // show which one got through.
  for (double f : values) {
    set.value = f;
    auto r = CallPath("oscilloscope/set_frequency", &set, mode());
    EXPECT_EQ(r.envelope.errorType, dto::Errors::InvalidArgument) << f;
  }
  // The refusals happen before anything is sent, so the device keeps its timebase.
  EXPECT_EQ(Lines(), before);
}

// Every test of the suite runs twice, once for each encoding. A new test must therefore hold in
// both, or branch on mode().
INSTANTIATE_TEST_SUITE_P(Modes, OscilloscopePaths, ::testing::Values(0, 1), ModeName);

}  // namespace oscilloscopepathstest
