// The print-out of a capture read into channel records, and the rules for
// how long a read waits and where sample times start.
#include <gtest/gtest.h>

#include <cmath>

#include "oscilloscope/channel_data.h"
#include "oscilloscope/oscilloscope_manager.h"

namespace {
using namespace oscilloscope;

// In each channel the samples follow their chan line, so three data lines stand after each of the
// two channels. The positions matter to the faulty cases below: index 4 is "data 12.5", the last
// sample of pos, and index 5 is the line that opens channel 2.
const std::vector<std::string> kGood = {"count 3 chan 2", "chan 1 pos axis 1", "data 10",  "data 11", "data 12.5",
                                        "chan 2 io ai 3",  "data -1",           "data 0",   "data 1"};

TEST(Printout, ChannelsWithTheirSamples) {
  // The print-out carries no address, timebase or delay, so the caller passes them in: {7, 2} must
  // come back as interface and device of a channel, 0.5 as its timebase and 10 as its delay.
  auto [channels, err] = parsePrintout(kGood, {7, 2}, 0.5, 10);
  ASSERT_EQ(err, nullptr) << err->Message();
  ASSERT_EQ(channels.size(), 2u);
  const auto& pos = channels[0];
  EXPECT_EQ(pos.source, dto::AsciiOscilloscopeDataSource::Setting);
  EXPECT_EQ(pos.setting, "pos");
  EXPECT_EQ(pos.target.InterfaceID, 7);
  EXPECT_EQ(pos.target.Device, 2);
  EXPECT_EQ(pos.target.Axis, 1);
  // A setting channel marks the IO fields as unused with None and -1, so a reader can tell them
  // from a real port and channel number.
  EXPECT_EQ(pos.ioPort, dto::AsciiIoPortType::None);
  EXPECT_EQ(pos.ioChannel, -1);
  EXPECT_EQ(pos.data, (std::vector<double>{10, 11, 12.5}));
  EXPECT_EQ(pos.timebase, 0.5);
  EXPECT_EQ(pos.delay, 10);
  const auto& ai = channels[1];
  EXPECT_EQ(ai.source, dto::AsciiOscilloscopeDataSource::Io);
  EXPECT_EQ(ai.setting, "");
  // An IO channel belongs to no axis and gets -1. That differs from a setting channel whose line
  // has no axis word, which gets 0 further down.
  EXPECT_EQ(ai.target.Axis, -1);
  EXPECT_EQ(ai.ioPort, dto::AsciiIoPortType::AnalogInput);
  EXPECT_EQ(ai.ioChannel, 3);
  EXPECT_EQ(ai.data, (std::vector<double>{-1, 0, 1}));

  // Without "axis N" on the chan line the setting is one of the device as a whole, which is axis
  // 0.
  auto [noAxis, err2] = parsePrintout({"count 1 chan 1", "chan 1 system.voltage", "data 48.1"}, {1, 1}, 1, 0);
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(noAxis[0].target.Axis, 0);
  // A print-out that promises no channels is a success with an empty list, not an error.
  auto [none, err3] = parsePrintout({"count 0 chan 0"}, {1, 1}, 1, 0);
  EXPECT_EQ(err3, nullptr);
  EXPECT_TRUE(none.empty());
}

TEST(Printout, FaultyPrintoutsFailWithNothingReturned) {
  // The lines are taken by value, so each case changes its own copy and kGood stays whole. The new
  // line goes in before index at: with(kGood, 5, ...) adds a fourth sample to pos just ahead of
  // channel 2.
  auto with = [](std::vector<std::string> lines, size_t at, std::string line) {
    lines.insert(lines.begin() + static_cast<long>(at), std::move(line));
    return lines;
  };
  // Removing index 4 leaves pos with two of its three samples, while channel 2 is still complete.
  auto without = [](std::vector<std::string> lines, size_t at) {
    lines.erase(lines.begin() + static_cast<long>(at));
    return lines;
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    dto::Errors kind;
    std::string message;
  } cases[] = {
      {"short", without(kGood, 4), dto::Errors::InvalidData,
       "Not enough data received for channel pos; expected 3 items but got 2."},
      {"long", with(kGood, 5, "data 13"), dto::Errors::InvalidData,
       "Too much data received for channel pos; expected only 3 items"},
      {"bad port word", {"count 1 chan 1", "chan 1 io xx 1", "data 1"}, dto::Errors::InvalidArgument,
       "Invalid port type string."},
      {"unknown line", with(kGood, 1, "status ok"), dto::Errors::InvalidPacket,
       "Cannot parse incoming packet: \"status ok\" (Unexpected message type in oscilloscope print output.)"},
      {"sample before a channel", {"count 1 chan 1", "data 1", "chan 1 pos"}, dto::Errors::InvalidPacket,
       "Cannot parse incoming packet: \"data 1\" (Sample before any channel line in oscilloscope print output.)"},
      {"count raised mid-channel", {"count 1 chan 1", "chan 1 pos", "count 5 chan 1", "data 1", "data 2"},
       dto::Errors::InvalidPacket,
       "Cannot parse incoming packet: \"data 2\" (More samples than the channel's count in oscilloscope print "
       "output.)"},
      {"count too large", {"count 99999999999 chan 1"}, dto::Errors::InvalidData,
       "Invalid number format in oscilloscope data count"},
      {"axis too large", {"count 1 chan 1", "chan 1 pos axis 99999999999"}, dto::Errors::InvalidData,
       "Invalid number format in oscilloscope channel axis number"},
  };
  for (const auto& c : cases) {
    auto [channels, err] = parsePrintout(c.lines, {1, 1}, 1, 0);
    // This has to stop the test, because the next lines dereference err.
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->Type(), c.kind) << c.name;
    EXPECT_EQ(err->Message(), c.message) << c.name;
    // Channels read before the fault must not be handed out either. In the "long" case the first
    // three samples of pos were good, and still nothing comes back.
    EXPECT_TRUE(channels.empty()) << c.name;
  }
}

TEST(Printout, ACorruptCountCostsNothingUntilSamplesArrive) {
  // Two thousand million samples promised, one delivered: the channel is
  // refused as short without a buffer of that size being made.
  auto [channels, err] = parsePrintout({"count 2000000000 chan 1", "chan 1 pos", "data 1"}, {1, 1}, 1, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Not enough data received for channel pos; expected 2000000000 items but got 1.");
}

// An identified device has offset 1 before firmware 7.33.0 and 0 from there on; one that is not
// identified has 0. The parts are compared in order, so 6.99 counts as older in spite of its high
// minor number, 8.0 as newer in spite of its low one, and 7.33 with build -1 as just below the
// boundary.
TEST(Printout, SampleOffsetFollowsTheFirmware) {
  struct Case {
    bool identified;
    int32_t major, minor, build;
    int32_t offset;
  } cases[] = {
      {true, 7, 32, 100, 1}, {true, 7, 33, 0, 0},  {true, 7, 33, -1, 1}, {true, 6, 99, 0, 1},
      {true, 8, 0, 0, 0},    {false, 6, 0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sampleOffset(c.identified, c.major, c.minor, c.build), c.offset)
        << c.major << "." << c.minor << "." << c.build;
}

TEST(Printout, WaitLimitFollowsTheCapture) {
  using std::chrono::milliseconds;
  EXPECT_EQ(captureWaitLimit(1000, 2, 500), milliseconds(4750));  // (2000 + 500) * 1.5 + 1000
  // 1024 × 0.1 × 1.5 + 1000 is 1153.6, so the fraction must not simply be cut off.
  EXPECT_EQ(captureWaitLimit(1024, 0.1, 0), milliseconds(1154));
  // Nonsense parts count as nothing; the limit never exceeds an hour.
  EXPECT_EQ(captureWaitLimit(1024, -1, std::nan("")), milliseconds(1000));
  // The product overflows to infinity, which fits no integer count of milliseconds; the cap has to
  // hold for it as well.
  EXPECT_EQ(captureWaitLimit(1e300, 1e300, 0), milliseconds(3600 * 1000));
}

}  // namespace
