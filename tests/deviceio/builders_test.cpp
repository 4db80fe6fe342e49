// The texts of the output and schedule commands, built with the device
// manager of a simulated chain (devices not identified: native values).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "deviceio/builders.h"
#include "support/device_world.h"

namespace iobuilderstest {
using A = dto::AsciiDigitalOutputAction;
using P = dto::AsciiIoPortType;
using deviceio::DelayOf;
using deviceio::NativeValue;

// Checks the exact command texts that the output and cancel builders return, without sending them.
// The fixture holds a simulated world and a target on its device 1; because that device is not
// identified, native values are written as they are and a unit that needs converting is an error.
// Each builder returns a text and an error, and the tests look at the error before they trust the
// text. The cancel builder needs neither devices nor a target, so its test does without the
// fixture.
class IoBuilders : public ::testing::Test {
 protected:
  // Must stay declared before target: members are initialised in declaration order, and target's
  // initialiser reads w.id.
  testsupport::DeviceWorld w;
  common::DeviceTargetImpl target{w.id, 1};
};

TEST_F(IoBuilders, DigitalOutputs) {
  struct Case {
    std::optional<dto::Measurement> delay;
    const char* text;
  } cases[] = {
      {std::nullopt, "io set do 2 1"},
      // A delay of 0 or less (or NaN) schedules nothing; the future action is not used.
      {DelayOf(0, ""), "io set do 2 1"},
      {DelayOf(-5, ""), "io set do 2 1"},
      {DelayOf(std::nan(""), ""), "io set do 2 1"},
      {DelayOf(100, ""), "io set do 2 1 schedule 100 0"},
      {DelayOf(0.25, ""), "io set do 2 1 schedule 0.25 0"},
  };
  for (const Case& c : cases) {
    // A::Off is passed as the future action in each case, with or without a delay, so a text
    // without "schedule" shows that the delay alone decides whether it is used.
    auto [text, err] = deviceio::BuildSetDigitalOutputCommand(*w.devices, target, 2, A::On, c.delay, A::Off);
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(text, c.text);
  }

  // The actions On, Off, Toggle and Keep become the words 1, 0, t and k, one for each channel from
  // the first on. The empty braces stand for no delay and no future actions.
  auto [port, err] =
      deviceio::BuildSetDigitalPortOutputCommand(*w.devices, target, {A::On, A::Off, A::Toggle, A::Keep}, {}, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(port, "io set do port 1 0 t k");
  // The future actions follow the delay in the same channel order: output 1 is kept and output 2
  // toggled once 20 has passed.
  auto [scheduled, err2] = deviceio::BuildSetDigitalPortOutputCommand(*w.devices, target, {A::On, A::Off},
                                                                      DelayOf(20, ""), {A::Keep, A::Toggle});
  ASSERT_FALSE(err2);
  EXPECT_EQ(scheduled, "io set do port 1 0 schedule 20 k t");
  // Without a delay that counts the future actions are not looked at.
  auto [ignored, err3] =
      deviceio::BuildSetDigitalPortOutputCommand(*w.devices, target, {A::On}, DelayOf(0, ""), {A::Off, A::Off});
  ASSERT_FALSE(err3);
  EXPECT_EQ(ignored, "io set do port 1");
  auto [bad, err4] =
      deviceio::BuildSetDigitalPortOutputCommand(*w.devices, target, {A::On, A::On}, DelayOf(1, ""), {A::Off});
  // Two values against one future action: with a delay that counts, the lengths must be equal, or
  // the command would leave a channel without a future state.
  ASSERT_TRUE(err4);
  EXPECT_EQ(err4->Type(), dto::Errors::InvalidArgument);
  EXPECT_EQ(err4->Message(),
            "FutureValues must be set when Delay is specified and nonzero, and must be the same length as Values.");
}

TEST_F(IoBuilders, AnalogOutputs) {
  // A native value is written with only the digits it needs, since no command tree gives a number
  // of decimal places.
  auto [one, err] = deviceio::BuildSetAnalogOutputCommand(*w.devices, target, 2, NativeValue(-1.5), std::nullopt,
                                                          std::nullopt);
  ASSERT_FALSE(err);
  EXPECT_EQ(one, "io set ao 2 -1.5");
  auto [scheduled, err2] = deviceio::BuildSetAnalogOutputCommand(*w.devices, target, 1, NativeValue(2),
                                                                 DelayOf(75, ""), NativeValue(0.5));
  ASSERT_FALSE(err2);
  EXPECT_EQ(scheduled, "io set ao 1 2 schedule 75 0.5");
  // The missing future value is found before any conversion: a unit that
  // this unidentified device could not convert does not matter.
  auto [missing, err3] = deviceio::BuildSetAnalogOutputCommand(*w.devices, target, 1, NativeValue(2),
                                                               DelayOf(75, "Time:milliseconds"), std::nullopt);
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3->Type(), dto::Errors::InvalidArgument);
  EXPECT_EQ(err3->Message(), "FutureValue must be set when Delay is specified and nonzero.");
  // With a unit to convert, building needs the device's tables.
  auto [unconverted, err4] = deviceio::BuildSetAnalogOutputCommand(*w.devices, target, 1, NativeValue(2),
                                                                   DelayOf(75, "Time:milliseconds"), NativeValue(1));
  ASSERT_TRUE(err4);
  EXPECT_EQ(err4->Type(), dto::Errors::DeviceNotIdentified);

  auto [port, err5] = deviceio::BuildSetAnalogPortOutputCommand(
      *w.devices, target, {NativeValue(1), NativeValue(2.25)}, DelayOf(10, ""),
      std::vector<dto::Measurement>{NativeValue(3), NativeValue(0)});
  ASSERT_FALSE(err5);
  EXPECT_EQ(port, "io set ao port 1 2.25 schedule 10 3 0");
  // The two rounds are a list that is absent and one that is too short, with one value for two
  // outputs. Both give the same message.
  for (const auto& future : {std::optional<std::vector<dto::Measurement>>{},
                             std::optional<std::vector<dto::Measurement>>{{NativeValue(3)}}}) {
    auto [text, ferr] = deviceio::BuildSetAnalogPortOutputCommand(
        *w.devices, target, {NativeValue(1), NativeValue(2)}, DelayOf(10, ""), future);
    ASSERT_TRUE(ferr);
    EXPECT_EQ(ferr->Message(),
              "FutureValues must be set when Delay is specified and nonzero, and must be the same length as Values.");
  }
  // A value that is no number has no text.
  auto [nan, err6] = deviceio::BuildSetAnalogOutputCommand(*w.devices, target, 1, NativeValue(std::nan("")),
                                                           std::nullopt, std::nullopt);
  // NaN has no decimal form that a command could carry, so building has to fail; only the presence
  // of an error is checked, not its type.
  EXPECT_TRUE(err6);
}

TEST(IoCancelBuilder, ChannelOrPortWithFlags) {
  struct Case {
    P type;
    // A channel above 0 names a single output. 0 or anything below selects the port form, where
    // the flags are written as 1 or 0: -4 with {false, false, true} gives "port 0 0 1", and no
    // flags give a bare "port".
    int32_t channel;
    std::vector<dto::qbool> flags;
    const char* text;  // null: refused
  } cases[] = {
      {P::DigitalOutput, 3, {}, "io cancel schedule do 3"},
      {P::DigitalOutput, 3, {true}, "io cancel schedule do 3"},  // a channel ignores the flags
      {P::AnalogOutput, 0, {true, false}, "io cancel schedule ao port 1 0"},
      {P::DigitalOutput, 0, {}, "io cancel schedule do port"},
      {P::DigitalOutput, -4, {false, false, true}, "io cancel schedule do port 0 0 1"},
      {P::DigitalInput, 1, {}, nullptr},
      {P::AnalogInput, 0, {}, nullptr},
      {P::None, 1, {}, nullptr},
      {static_cast<P>(9), 1, {}, nullptr},
  };
  for (const Case& c : cases) {
    // The last refused row casts 9 to the port type: a value outside the enumeration must end in
    // the same error as an input type and not in a text with a missing word.
    auto [text, err] = deviceio::BuildCancelOutputScheduleCommand(c.type, c.channel, c.flags);
    if (!c.text) {
      ASSERT_TRUE(err) << text;
      EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
      EXPECT_EQ(err->Message(),
                "Invalid I/O type specified for cancel output schedule command. Only AO and DO are valid for this "
                "command.");
      // A refused case has no expected text, and passing the null pointer on to the comparison
      // below would be invalid.
      continue;
    }
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace iobuilderstest
