// Digital and analog I/O of identified devices through the C boundary, in
// both encodings, against the simulated chain and the device-database
// fixture: delays and filter frequencies in any unit become native values
// formatted with the decimal places of the device's command tree, and a
// device whose tree lacks the output commands cannot be sent them.
#include <gtest/gtest.h>

#include "dto/ascii.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_io.h"
#include "support/chain_fixture.h"

namespace ioidentifiedtest {
using namespace testsupport;
using A = dto::AsciiDigitalOutputAction;

// Device 1: the I/O controller QK-IO4; device 2: the controller QK-C2,
// whose commands include no "io set".
DeviceChainOptions Products() {
  DeviceChainOptions o;
  o.extraArgs = {"--product", "1:io-controller"};
  return o;
}

class IoIdentified : public ChainTest {
 protected:
  IoIdentified() : ChainTest({.chain = Products(), .fixtureDb = true, .identify = {1, 2}}) {}

  std::string LastCommand() {
    const std::string r = chain_.Control("lastcmd");
    return r.rfind("OK ", 0) == 0 ? r.substr(3) : r;
  }
};

TEST_P(IoIdentified, DelaysAndValuesAreConvertedAndFormattedByTheCommandTree) {
  auto digital = To<dto::DeviceSetDigitalOutputScheduleRequest>();
  digital.channelNumber = 2;
  digital.value = A::On;
  digital.futureValue = A::Off;
  digital.delay = 0.05;
  digital.unit = "Time:seconds";
  auto r = Call("device/set_digital_output_schedule", digital);
  ASSERT_TRUE(r.ok()) << r.envelope.errorMessage;
  EXPECT_EQ(LastCommand(), "1 0 io set do 2 1 schedule 50.0 0");
  EXPECT_EQ(chain_.Control("io 1 get do 2"), "OK 1");
  EXPECT_EQ(chain_.Control("io 1 schedule do 2").rfind("OK 0 in ", 0), 0u);
  // Without a unit the delay is native.
  digital.delay = 12.34;
  digital.unit = "";
  ASSERT_TRUE(Call("device/set_digital_output_schedule", digital).ok());
  EXPECT_EQ(LastCommand(), "1 0 io set do 2 1 schedule 12.3 0");
  // A delay of 0 in any unit sets the output only.
  digital.delay = 0;
  digital.unit = "Time:seconds";
  ASSERT_TRUE(Call("device/set_digital_output_schedule", digital).ok());
  EXPECT_EQ(LastCommand(), "1 0 io set do 2 1");

  auto port = To<dto::DeviceSetAllDigitalOutputsScheduleRequest>();
  port.values = {A::On, A::Off, A::Toggle, A::Keep};
  port.futureValues = {A::Off, A::Off, A::Off, A::On};
  port.delay = 2;
  port.unit = "Time:seconds";
  ASSERT_TRUE(Call("device/set_all_digital_outputs_schedule", port).ok());
  EXPECT_EQ(LastCommand(), "1 0 io set do port 1 0 t k schedule 2000.0 0 0 0 1");

  auto one = To<dto::DeviceSetDigitalOutputRequest>();
  one.channelNumber = 4;
  one.value = A::Toggle;
  ASSERT_TRUE(Call("device/set_digital_output", one).ok());
  EXPECT_EQ(LastCommand(), "1 0 io set do 4 t");

  auto analog = To<dto::DeviceSetAnalogOutputScheduleRequest>();
  analog.channelNumber = 1;
  analog.value = 3.25;
  analog.futureValue = -0.5;
  analog.delay = 250;
  analog.unit = "Time:milliseconds";
  ASSERT_TRUE(Call("device/set_analog_output_schedule", analog).ok());
  EXPECT_EQ(LastCommand(), "1 0 io set ao 1 3.250 schedule 250.0 -0.500");
  EXPECT_EQ(chain_.Control("io 1 get ao 1"), "OK 3.25");

  auto analogPort = To<dto::DeviceSetAllAnalogOutputsScheduleRequest>();
  analogPort.values = {1, 2.5};
  analogPort.futureValues = {0, 0.125};
  analogPort.delay = 0.1;
  analogPort.unit = "Time:seconds";
  ASSERT_TRUE(Call("device/set_all_analog_outputs_schedule", analogPort).ok());
  EXPECT_EQ(LastCommand(), "1 0 io set ao port 1.000 2.500 schedule 100.0 0.000 0.125");

  auto plain = To<dto::DeviceSetAllAnalogOutputsRequest>();
  plain.values = {0.1234, 5};
  ASSERT_TRUE(Call("device/set_all_analog_outputs", plain).ok());
  EXPECT_EQ(LastCommand(), "1 0 io set ao port 0.123 5.000");

  auto filter = To<dto::DeviceSetLowpassFilterRequest>();
  filter.channelNumber = 3;
  filter.cutoffFrequency = 0.5;
  filter.unit = "Frequency:kilohertz";
  ASSERT_TRUE(Call("device/set_lowpass_filter", filter).ok());
  EXPECT_EQ(LastCommand(), "1 0 set io.ai.3.fc 500.0");
  EXPECT_EQ(chain_.Control("get 1 0 io.ai.3.fc"), "OK 500.0");
}

TEST_P(IoIdentified, UnitsTheCommandCannotTakeAndDevicesWithoutTheCommands) {
  // A length is no delay.
  auto digital = To<dto::DeviceSetDigitalOutputScheduleRequest>();
  digital.channelNumber = 1;
  digital.delay = 1;
  digital.unit = "Length:millimetres";
  auto r = Call("device/set_digital_output_schedule", digital);
  EXPECT_EQ(r.envelope.errorType, dto::Errors::ConversionFailed) << r.envelope.errorMessage;
  auto filter = To<dto::DeviceSetLowpassFilterRequest>();
  filter.channelNumber = 1;
  filter.cutoffFrequency = 1;
  filter.unit = "Time:seconds";
  EXPECT_FALSE(Call("device/set_lowpass_filter", filter).ok());

  // The controller's tree has no "io set": nothing of the command is sent.
  auto other = To<dto::DeviceSetDigitalOutputRequest>(2);
  other.channelNumber = 1;
  other.value = A::On;
  auto notSupported = Call("device/set_digital_output", other);
  EXPECT_EQ(notSupported.envelope.errorType, dto::Errors::NotSupported);
  EXPECT_EQ(notSupported.envelope.errorMessage, "Command with template \"io set do 1 1\" not supported.");
  EXPECT_NE(LastCommand(), "2 0 io set do 1 1");
  // Reading needs no command tree.
  auto read = To<dto::DeviceGetDigitalIORequest>(2);
  read.channelType = "do";
  read.channelNumber = 1;
  auto value = CallFor<dto::BoolResponse>("device/get_digital_io", &read, mode());
  ASSERT_TRUE(value.ok()) << value.message();
  EXPECT_EQ(LastCommand(), "2 0 io get do 1");
}

INSTANTIATE_TEST_SUITE_P(Modes, IoIdentified, ::testing::Values(0, 1), ModeName);

}  // namespace ioidentifiedtest
