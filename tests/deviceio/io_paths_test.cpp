// Digital and analog I/O through the C boundary, in both encodings, against
// the simulated chain (devices not identified, values in native units): the
// command each path sends, what the device then holds, the mapping of the
// device's BADDATA rejections, channels the device lacks refused by the
// device itself, channel types refused before anything is sent, and channel
// labels kept in the device's storage.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dto/ascii.h"
#include "dto/requests_generic.h"
#include "dto/requests_io.h"
#include "dto/requests_storage.h"
#include "support/chain_fixture.h"

namespace iopathstest {
using namespace testsupport;
using A = dto::AsciiDigitalOutputAction;
using P = dto::AsciiIoPortType;

// Runs I/O requests through the library's call boundary against a simulated chain and checks three
// things: the reply, the last command the chain executed and the state the device then holds.
// Requests go out through Call or the fixture's Get, while chain_.Control works beside the
// library, to set inputs, script the next reply or read the result back. Scripted replies and
// device state carry over from one step to the next, so the order of steps within a test matters.
// The count of lines tells requests refused by the library from those refused by the device. Each
// test runs once for each of two modes.
class IoPaths : public ChainTest {
 protected:
  // For paths whose reply carries a record of type R; the tests use Call where only success or the
  // error matters. mode() hands on the encoding under test, so a request made without it would not
  // follow the test's parameter.
  template <class R>
  CallResult<R> Get(const std::string& path, dto::Message& req) {
    return CallFor<R>(path, &req, mode());
  }
  // Reads the channel counts.
  dto::AsciiDeviceIOInfo Info(int32_t device = 1) {
    // The check below is an EXPECT because a fatal ASSERT returns without a value and cannot be
    // used in a function that returns one. After a failure the caller therefore goes on with
    // whatever record came back.
    auto req = To<dto::DeviceEmptyRequest>(device);
    auto r = Get<dto::AsciiDeviceIOInfo>("device/get_io_info", req);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record;
  }
  // "<device> <axis> <command>" of the last command the chain executed.
  std::string LastCommand() {
    // Cuts off the leading "OK ". Any other answer is returned whole, so that a failing comparison
    // shows what the control channel said.
    const std::string r = chain_.Control("lastcmd");
    return r.rfind("OK ", 0) == 0 ? r.substr(3) : r;
  }
  // Reads the number after "lines=", which is six characters long; stol stops at the first
  // character that is no digit. The tests compare it before and after a call: no difference means
  // that nothing was sent.
  long Lines() {
    const std::string stats = chain_.Control("stats");
    return std::stol(stats.substr(stats.find("lines=") + 6));
  }
};

// ---- reading ------------------------------------------------------------------------------------

TEST_P(IoPaths, ReadsChannelsPortsAndCounts) {
  // The values are placed in the device through the control channel, so the readings below do not
  // depend on the library's own set commands.
  ASSERT_EQ(chain_.Control("io 1 set di 3 1"), "OK");
  ASSERT_EQ(chain_.Control("io 1 set ai 2 2.5"), "OK");
  ASSERT_EQ(chain_.Control("io 1 set ao 2 -1.25"), "OK");

  auto info = Info();
  EXPECT_EQ(LastCommand(), "1 0 io info");
  EXPECT_EQ(info.numberAnalogOutputs, 2);
  EXPECT_EQ(info.numberAnalogInputs, 4);
  EXPECT_EQ(info.numberDigitalOutputs, 4);
  EXPECT_EQ(info.numberDigitalInputs, 4);

  auto allDigital = To<dto::DeviceGetAllDigitalIORequest>();
  allDigital.channelType = "di";
  auto digital = Get<dto::DeviceGetAllDigitalIOResponse>("device/get_all_digital_io", allDigital);
  ASSERT_TRUE(digital.ok()) << digital.message();
  EXPECT_EQ(LastCommand(), "1 0 io get di");
  ASSERT_EQ(digital.record.values.size(), 4u);
  // The reading is copied into a vector<bool> to be comparable with the literal. Input 3, the only
  // one set above, is the third element: channels count from 1, the list from 0.
  EXPECT_EQ(std::vector<bool>(digital.record.values.begin(), digital.record.values.end()),
            (std::vector<bool>{false, false, true, false}));

  auto allAnalog = To<dto::DeviceGetAllAnalogIORequest>();
  allAnalog.channelType = "ao";
  auto analog = Get<dto::DeviceGetAllAnalogIOResponse>("device/get_all_analog_io", allAnalog);
  ASSERT_TRUE(analog.ok()) << analog.message();
  EXPECT_EQ(LastCommand(), "1 0 io get ao");
  // Output 1 was not set and reads 0; output 2 returns the -1.25 placed above.
  EXPECT_EQ(analog.record.values, (std::vector<double>{0, -1.25}));

  auto one = To<dto::DeviceGetDigitalIORequest>();
  one.channelType = "di";
  one.channelNumber = 3;
  auto bit = Get<dto::BoolResponse>("device/get_digital_io", one);
  ASSERT_TRUE(bit.ok()) << bit.message();
  EXPECT_EQ(LastCommand(), "1 0 io get di 3");
  EXPECT_TRUE(bit.record.value);
  // Only 1 is true.
  ASSERT_EQ(chain_.Control("next 1 data 2"), "OK");
  // The scripted "2" replaces the device's real reading for this one command. It is a valid
  // number, so the call succeeds, but the answer is false.
  bit = Get<dto::BoolResponse>("device/get_digital_io", one);
  ASSERT_TRUE(bit.ok()) << bit.message();
  EXPECT_FALSE(bit.record.value);

  auto oneAnalog = To<dto::DeviceGetAnalogIORequest>();
  oneAnalog.channelType = "ai";
  oneAnalog.channelNumber = 2;
  auto value = Get<dto::DoubleResponse>("device/get_analog_io", oneAnalog);
  ASSERT_TRUE(value.ok()) << value.message();
  EXPECT_EQ(LastCommand(), "1 0 io get ai 2");
  EXPECT_EQ(value.record.value, 2.5);

  // Port readings take every word as a number: "NA" is no reading.
  ASSERT_EQ(chain_.Control("next 1 data 1 NA 0 1"), "OK");
  // The scripted reply has four words, as many as there are digital outputs, so the "NA" is what
  // makes it invalid and not the length.
  allDigital.channelType = "do";
  EXPECT_EQ(Get<dto::DeviceGetAllDigitalIOResponse>("device/get_all_digital_io", allDigital).error(),
            dto::Errors::InvalidData);
  ASSERT_EQ(chain_.Control("next 1 data 0.5 NA"), "OK");
  EXPECT_EQ(Get<dto::DeviceGetAllAnalogIOResponse>("device/get_all_analog_io", allAnalog).error(),
            dto::Errors::InvalidData);
}

TEST_P(IoPaths, IoInfoOfADeviceWithoutIoAndOfAShortReply) {
  ASSERT_EQ(chain_.Control("io 2 counts 0 0 0 0"), "OK");
  // A device without channels refuses "io info" as well, yet this request succeeds with four
  // zeros, so callers can ask for the counts without first knowing whether the device has any I/O.
  auto info = Info(2);
  EXPECT_EQ(info.numberAnalogOutputs, 0);
  EXPECT_EQ(info.numberAnalogInputs, 0);
  EXPECT_EQ(info.numberDigitalOutputs, 0);
  EXPECT_EQ(info.numberDigitalInputs, 0);
  // Such a device refuses every "io" command; its refusal passes through.
  auto one = To<dto::DeviceGetDigitalIORequest>(2);
  one.channelType = "do";
  one.channelNumber = 1;
  auto r = Get<dto::BoolResponse>("device/get_digital_io", one);
  EXPECT_EQ(r.error(), dto::Errors::BadCommand) << r.message();
  // The command did reach device 2, so the refusal is the device's and not a check made
  // beforehand.
  EXPECT_EQ(LastCommand(), "2 0 io get do 1");

  // Three numbers where four counts are expected: the reply is refused as a whole instead of
  // leaving one count at 0.
  ASSERT_EQ(chain_.Control("next 1 data 2 4 4"), "OK");
  auto req = To<dto::DeviceEmptyRequest>();
  auto shortReply = Get<dto::AsciiDeviceIOInfo>("device/get_io_info", req);
  EXPECT_EQ(shortReply.error(), dto::Errors::InvalidData);
  // Other rejections are failures.
  ASSERT_EQ(chain_.Control("next 1 reject BADDATA"), "OK");
  // Only the refusal of a device without I/O is turned into zeros; BADDATA must not be mistaken
  // for it.
  EXPECT_EQ(Get<dto::AsciiDeviceIOInfo>("device/get_io_info", req).error(), dto::Errors::BadData);
}

// ---- setting and scheduling -----------------------------------------------------------------------

TEST_P(IoPaths, OutputsAreSetWithTheirCommands) {
  Info();
  struct Case {
    // Several cases share a path, so failure messages that concern the result also print the
    // command.
    const char* path;
    std::function<std::unique_ptr<dto::Message>()> make;
    const char* command;
    // Answers are compared as beginnings only, because a pending schedule reads "OK 0 in "
    // followed by a time that changes from run to run.
    std::vector<std::pair<const char*, const char*>> held;  // control query, answer
  };
  const int32_t id = id_;
  // Takes ownership of the raw pointer and fills in the address. It is a template because
  // interfaceId and device are set on the concrete request type, before the pointer is turned into
  // one to the common base.
  auto to = [id]<class R>(R* r) {
    r->interfaceId = id;
    r->device = 1;
    return std::unique_ptr<dto::Message>(r);
  };
  const Case cases[] = {
      {"device/set_digital_output",
       [&] {
         auto* r = new dto::DeviceSetDigitalOutputRequest;
         r->channelNumber = 2;
         r->value = A::On;
         return to(r);
       },
       "io set do 2 1",
       {{"io 1 get do 2", "OK 1"}, {"io 1 schedule do 2", "OK none"}}},
      {"device/set_all_digital_outputs",
       [&] {
         auto* r = new dto::DeviceSetAllDigitalOutputsRequest;
         // Depends on the case before, which switched output 2 on: reading 0 now shows that Off
         // was applied. Output 3 was off, so the toggle makes it 1, and the kept output 4 stays at
         // 0.
         r->values = {A::On, A::Off, A::Toggle, A::Keep};
         return to(r);
       },
       "io set do port 1 0 t k",
       {{"io 1 get do 1", "OK 1"}, {"io 1 get do 2", "OK 0"}, {"io 1 get do 3", "OK 1"}, {"io 1 get do 4", "OK 0"}}},
      // A delay of 0 sets the output without a schedule.
      {"device/set_digital_output_schedule",
       [&] {
         auto* r = new dto::DeviceSetDigitalOutputScheduleRequest;
         r->channelNumber = 3;
         r->value = A::Off;
         // A future value is given but the delay stays at its default of 0, so the command must
         // end after the value and no schedule may be pending. Output 3 was 1 after the toggle
         // above, so the 0 is a real change.
         r->futureValue = A::On;
         return to(r);
       },
       "io set do 3 0",
       {{"io 1 get do 3", "OK 0"}, {"io 1 schedule do 3", "OK none"}}},
      {"device/set_digital_output_schedule",
       [&] {
         auto* r = new dto::DeviceSetDigitalOutputScheduleRequest;
         r->channelNumber = 3;
         r->value = A::On;
         r->futureValue = A::Off;
         // Native delays are milliseconds, so this is 50 seconds, far longer than the checks take;
         // the output still holds its first value when it is read.
         r->delay = 50000;
         return to(r);
       },
       "io set do 3 1 schedule 50000 0",
       {{"io 1 get do 3", "OK 1"}}},
      {"device/set_all_digital_outputs_schedule",
       [&] {
         auto* r = new dto::DeviceSetAllDigitalOutputsScheduleRequest;
         r->values = {A::On, A::On, A::Keep, A::Off};
         // Output 2 is on now and its future action is a toggle, so the device reports the pending
         // state as 0. Output 4 goes the other way, from 0 to 1.
         r->futureValues = {A::Off, A::Toggle, A::Keep, A::On};
         r->delay = 60000;
         return to(r);
       },
       "io set do port 1 1 k 0 schedule 60000 0 t k 1",
       {{"io 1 get do 1", "OK 1"}, {"io 1 schedule do 2", "OK 0 in "}, {"io 1 schedule do 4", "OK 1 in "}}},
      {"device/set_analog_output",
       [&] {
         auto* r = new dto::DeviceSetAnalogOutputRequest;
         r->channelNumber = 1;
         r->value = 3.25;
         return to(r);
       },
       "io set ao 1 3.25",
       {{"io 1 get ao 1", "OK 3.25"}}},
      {"device/set_all_analog_outputs",
       [&] {
         auto* r = new dto::DeviceSetAllAnalogOutputsRequest;
         // The device is not identified, so 1.5 and -2 are written without padding zeros.
         r->values = {1.5, -2};
         return to(r);
       },
       "io set ao port 1.5 -2",
       {{"io 1 get ao 1", "OK 1.5"}, {"io 1 get ao 2", "OK -2"}}},
      {"device/set_analog_output_schedule",
       [&] {
         auto* r = new dto::DeviceSetAnalogOutputScheduleRequest;
         r->channelNumber = 2;
         r->value = 1;
         r->futureValue = 4.5;
         r->delay = 30000;
         return to(r);
       },
       "io set ao 2 1 schedule 30000 4.5",
       {{"io 1 get ao 2", "OK 1"}, {"io 1 schedule ao 2", "OK 4.5 in "}}},
      {"device/set_all_analog_outputs_schedule",
       [&] {
         auto* r = new dto::DeviceSetAllAnalogOutputsScheduleRequest;
         r->values = {0.5, 0.25};
         r->futureValues = {3, 4};
         r->delay = 30000;
         return to(r);
       },
       "io set ao port 0.5 0.25 schedule 30000 3 4",
       {{"io 1 get ao 2", "OK 0.25"}, {"io 1 schedule ao 1", "OK 3 in "}}},
      {"device/set_lowpass_filter",
       [&] {
         auto* r = new dto::DeviceSetLowpassFilterRequest;
         r->channelNumber = 2;
         // The filter is an ordinary setting, written with "set" and not with an "io" command,
         // which is why it is read back with the general "get" query.
         r->cutoffFrequency = 100.5;
         return to(r);
       },
       "set io.ai.2.fc 100.5",
       {{"get 1 0 io.ai.2.fc", "OK 100.5"}}},
  };
  for (const Case& c : cases) {
    auto req = c.make();
    auto r = Call(c.path, *req);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.envelope.errorMessage;
    EXPECT_EQ(LastCommand(), std::string("1 0 ") + c.command) << c.path;
    // Runs after the command check, since the control queries look at the device's state while
    // lastcmd speaks of the latest executed command.
    for (const auto& [query, answer] : c.held)
      EXPECT_EQ(chain_.Control(query).rfind(answer, 0), 0u) << c.command << ": " << query << " -> "
                                                          << chain_.Control(query);
  }
}

TEST_P(IoPaths, SchedulesAreCancelledForOneChannelOrThePort) {
  Info();
  auto schedule = To<dto::DeviceSetAllDigitalOutputsScheduleRequest>();
  // Schedules on all four digital and both analog outputs are set up first, so each cancellation
  // below can be checked both for what it removes and for what it leaves.
  schedule.values = {A::On, A::On, A::On, A::On};
  schedule.futureValues = {A::Off, A::Off, A::Off, A::Off};
  schedule.delay = 60000;
  ASSERT_TRUE(Call("device/set_all_digital_outputs_schedule", schedule).ok());
  auto analog = To<dto::DeviceSetAllAnalogOutputsScheduleRequest>();
  analog.values = {1, 1};
  analog.futureValues = {2, 2};
  analog.delay = 60000;
  ASSERT_TRUE(Call("device/set_all_analog_outputs_schedule", analog).ok());

  auto one = To<dto::DeviceCancelOutputScheduleRequest>();
  // The analog flag is left at its default, which selects the digital outputs.
  one.channelNumber = 3;
  ASSERT_TRUE(Call("device/cancel_output_schedule", one).ok());
  EXPECT_EQ(LastCommand(), "1 0 io cancel schedule do 3");
  EXPECT_EQ(chain_.Control("io 1 schedule do 3"), "OK none");
  // The neighbouring output keeps its schedule: naming a channel must not cancel the whole port.
  EXPECT_NE(chain_.Control("io 1 schedule do 2"), "OK none");

  auto port = To<dto::DeviceCancelAllOutputsScheduleRequest>();
  port.analog = true;
  // The flags follow the channel order: true cancels output 1 and false leaves output 2 pending,
  // as the two queries below confirm.
  port.channels = {true, false};
  ASSERT_TRUE(Call("device/cancel_all_outputs_schedule", port).ok());
  EXPECT_EQ(LastCommand(), "1 0 io cancel schedule ao port 1 0");
  EXPECT_EQ(chain_.Control("io 1 schedule ao 1"), "OK none");
  EXPECT_NE(chain_.Control("io 1 schedule ao 2"), "OK none");

  port.analog = false;
  // An empty list sends no flags at all, and the device then cancels every digital schedule.
  port.channels = {};
  ASSERT_TRUE(Call("device/cancel_all_outputs_schedule", port).ok());
  EXPECT_EQ(LastCommand(), "1 0 io cancel schedule do port");
  // Output 3 is missing here because its schedule was already cancelled above and would prove
  // nothing.
  for (const char* query : {"io 1 schedule do 1", "io 1 schedule do 2", "io 1 schedule do 4"})
    EXPECT_EQ(chain_.Control(query), "OK none") << query;
  // The analog schedule spared earlier also survives the digital cancellation, so the two kinds of
  // output are kept apart.
  EXPECT_NE(chain_.Control("io 1 schedule ao 2"), "OK none");
}

// ---- failures -----------------------------------------------------------------------------------

TEST_P(IoPaths, BadDataRejectionsNameTheChannelOrTheArrayLength) {
  Info();
  // The same closing sentence follows each message that names a channel.
  const std::string range = "Please check the number of io channels for this device.";
  struct Case {
    const char* path;
    std::function<std::unique_ptr<dto::Message>()> make;
    dto::Errors kind;
    // Left empty where the device's own rejection passes through; then only the kind of error is
    // compared.
    std::string message;
  };
  const int32_t id = id_;
  auto to = [id]<class R>(R* r) {
    r->interfaceId = id;
    r->device = 1;
    return std::unique_ptr<dto::Message>(r);
  };
  const Case cases[] = {
      {"device/get_digital_io",
       [&] {
         auto* r = new dto::DeviceGetDigitalIORequest;
         r->channelType = "di";
         // The device does have an input 2. The scripted rejection alone leads to this error, so
         // the message is made from the request and the BADDATA reply without asking for the real
         // counts.
         r->channelNumber = 2;
         return to(r);
       },
       dto::Errors::IoChannelOutOfRange, "Channel number 2 is out of range for channel type 'di'. " + range},
      {"device/get_analog_io",
       [&] {
         auto* r = new dto::DeviceGetAnalogIORequest;
         r->channelType = "ao";
         r->channelNumber = 1;
         return to(r);
       },
       dto::Errors::IoChannelOutOfRange, "Channel number 1 is out of range for channel type 'ao'. " + range},
      {"device/set_digital_output",
       [&] {
         auto* r = new dto::DeviceSetDigitalOutputRequest;
         r->channelNumber = 4;
         return to(r);
       },
       dto::Errors::IoChannelOutOfRange, "Channel number 4 is out of range for channel type 'do'. " + range},
      {"device/set_digital_output_schedule",
       [&] {
         auto* r = new dto::DeviceSetDigitalOutputScheduleRequest;
         r->channelNumber = 1;
         r->delay = 10;
         return to(r);
       },
       dto::Errors::IoChannelOutOfRange, "Channel number 1 is out of range for channel type 'do'. " + range},
      {"device/set_analog_output_schedule",
       [&] {
         auto* r = new dto::DeviceSetAnalogOutputScheduleRequest;
         r->channelNumber = 2;
         r->delay = 10;
         return to(r);
       },
       dto::Errors::IoChannelOutOfRange, "Channel number 2 is out of range for channel type 'ao'. " + range},
      {"device/cancel_output_schedule",
       [&] {
         auto* r = new dto::DeviceCancelOutputScheduleRequest;
         // The analog flag changes the type named in the message from 'do' to 'ao'.
         r->analog = true;
         r->channelNumber = 2;
         return to(r);
       },
       dto::Errors::IoChannelOutOfRange, "Channel number 2 is out of range for channel type 'ao'. " + range},
      {"device/set_all_digital_outputs",
       [&] {
         auto* r = new dto::DeviceSetAllDigitalOutputsRequest;
         r->values = {A::On};
         return to(r);
       },
       dto::Errors::InvalidArgument,
       "Values array length must be equal to the number of digital output channels on this device."},
      {"device/set_all_digital_outputs_schedule",
       [&] {
         auto* r = new dto::DeviceSetAllDigitalOutputsScheduleRequest;
         r->values = {A::On};
         // One future value for one value: equal lengths get past the library's own check, so the
         // request reaches the device and the text about the channel count can appear. With
         // unequal lengths the other FutureValues message would come first.
         r->futureValues = {A::Off};
         r->delay = 5;
         return to(r);
       },
       dto::Errors::InvalidArgument,
       "Values and FutureValues array length must be equal to the number of digital output channels on this "
       "device."},
      {"device/set_all_analog_outputs",
       [&] {
         auto* r = new dto::DeviceSetAllAnalogOutputsRequest;
         r->values = {1, 2, 3};
         return to(r);
       },
       dto::Errors::InvalidArgument,
       "Values array length must be equal to the number of analog output channels on this device."},
      {"device/set_all_analog_outputs_schedule",
       [&] {
         auto* r = new dto::DeviceSetAllAnalogOutputsScheduleRequest;
         r->values = {1};
         r->futureValues = {2};
         r->delay = 5;
         return to(r);
       },
       dto::Errors::InvalidArgument,
       "Values and FutureValues array length must be equal to the number of analog output channels on this "
       "device."},
      {"device/cancel_all_outputs_schedule",
       [&] {
         auto* r = new dto::DeviceCancelAllOutputsScheduleRequest;
         // One flag for four outputs. The message differs from those of the set commands because
         // an empty list is valid here.
         r->channels = {true};
         return to(r);
       },
       dto::Errors::InvalidArgument,
       "Channel array length must be 0 or equal to the number of digital output channels on this device."},
      // Analog outputs are named as such.
      {"device/cancel_all_outputs_schedule",
       [&] {
         auto* r = new dto::DeviceCancelAllOutputsScheduleRequest;
         r->analog = true;
         r->channels = {true, true, true};
         return to(r);
       },
       dto::Errors::InvalidArgument,
       "Channel array length must be 0 or equal to the number of analog output channels on this device."},
      // These pass the device's rejection through as it is.
      {"device/set_analog_output",
       [&] {
         auto* r = new dto::DeviceSetAnalogOutputRequest;
         r->channelNumber = 1;
         return to(r);
       },
       dto::Errors::BadData, ""},
      {"device/set_lowpass_filter",
       [&] {
         auto* r = new dto::DeviceSetLowpassFilterRequest;
         r->channelNumber = 1;
         return to(r);
       },
       dto::Errors::BadData, ""},
      {"device/get_all_digital_io",
       [&] {
         auto* r = new dto::DeviceGetAllDigitalIORequest;
         r->channelType = "do";
         return to(r);
       },
       dto::Errors::BadData, ""},
      {"device/get_all_analog_io",
       [&] {
         auto* r = new dto::DeviceGetAllAnalogIORequest;
         r->channelType = "ai";
         return to(r);
       },
       dto::Errors::BadData, ""},
  };
  for (const Case& c : cases) {
    // The rejection is used up by the next command of device 1, so it is armed again for each
    // case. Any other request placed between this line and the call would consume it instead.
    ASSERT_EQ(chain_.Control("next 1 reject BADDATA"), "OK");
    auto req = c.make();
    auto r = Call(c.path, *req);
    EXPECT_EQ(r.envelope.errorType, c.kind) << c.path << ": " << r.envelope.errorMessage;
    // The EXPECT for the kind above runs for each case, so the cases without a text are still
    // checked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.envelope.errorMessage, c.message) << c.path;
    }
  }
  // The same texts arrive for rejections the device really makes.
  auto port = To<dto::DeviceSetAllDigitalOutputsRequest>();
  // Two values for four outputs, with nothing scripted: here the simulated device finds the
  // mismatch itself, which shows that the scripted cases match its real behaviour.
  port.values = {A::On, A::On};
  auto r = Call("device/set_all_digital_outputs", port);
  EXPECT_EQ(r.envelope.errorMessage,
            "Values array length must be equal to the number of digital output channels on this device.");
  // Another reason passes through.
  ASSERT_EQ(chain_.Control("next 1 reject BADCOMMAND"), "OK");
  auto one = To<dto::DeviceSetDigitalOutputRequest>();
  one.channelNumber = 1;
  // BADCOMMAND says nothing about a channel, so it is not reworded even on a path that translates
  // BADDATA.
  EXPECT_EQ(Call("device/set_digital_output", one).envelope.errorType, dto::Errors::BadCommand);
}

// Every single-channel path, with the command it sends for a channel and
// how a rejection of that command reaches the caller: the BADDATA of a
// channel the device lacks names the channel and a kind, other paths pass
// the device's own rejection through.
struct SingleChannelPath {
  const char* path;
  // A function and not a finished request: the tests need a new one for each channel, and it keeps
  // the struct copyable, which returning the list in braces requires and a unique_ptr member would
  // prevent.
  std::function<std::unique_ptr<dto::Message>(int32_t channel)> make;
  const char* command;   // with %d for the channel
  const char* typeText;  // named by the IoChannelOutOfRange failure, or null: the rejection passes through
  // The device's rejection of a channel it lacks, when it passes through.
  dto::Errors passedKind{};
  // Must be set whenever typeText is null: the tests append it to a string, and appending a null
  // pointer is undefined.
  const char* passedReason = nullptr;
};

std::vector<SingleChannelPath> SingleChannelPaths(int32_t id) {
  // Holds id by value, and the [=] functions below hold a copy of this lambda. They are called
  // after SingleChannelPaths has returned, so capturing by reference would leave them pointing at
  // locals that are gone.
  auto to = [id]<class R>(R* r, int32_t channel) {
    r->interfaceId = id;
    r->device = 1;
    r->channelNumber = channel;
    return std::unique_ptr<dto::Message>(r);
  };
  return {
      {"device/get_digital_io",
       [=](int32_t ch) {
         auto* r = new dto::DeviceGetDigitalIORequest;
         r->channelType = "di";
         return to(r, ch);
       },
       "io get di %d", "di"},
      {"device/get_analog_io",
       [=](int32_t ch) {
         auto* r = new dto::DeviceGetAnalogIORequest;
         r->channelType = "ai";
         return to(r, ch);
       },
       "io get ai %d", "ai"},
      {"device/set_digital_output",
       [=](int32_t ch) {
         auto* r = new dto::DeviceSetDigitalOutputRequest;
         r->value = A::On;
         return to(r, ch);
       },
       "io set do %d 1", "do"},
      {"device/set_digital_output_schedule",
       [=](int32_t ch) {
         auto* r = new dto::DeviceSetDigitalOutputScheduleRequest;
         r->value = A::On;
         r->futureValue = A::Off;
         // A nonzero delay is needed for the "schedule" part to appear; 40 seconds also keeps the
         // change from happening during the test.
         r->delay = 40000;
         return to(r, ch);
       },
       "io set do %d 1 schedule 40000 0", "do"},
      {"device/set_analog_output",
       [=](int32_t ch) {
         auto* r = new dto::DeviceSetAnalogOutputRequest;
         r->value = 1.5;
         return to(r, ch);
       },
       "io set ao %d 1.5", nullptr, dto::Errors::BadData, "BADDATA"},
      {"device/set_analog_output_schedule",
       [=](int32_t ch) {
         auto* r = new dto::DeviceSetAnalogOutputScheduleRequest;
         r->value = 1;
         r->futureValue = 2;
         r->delay = 40000;
         return to(r, ch);
       },
       "io set ao %d 1 schedule 40000 2", "ao"},
      {"device/cancel_output_schedule",
       [=](int32_t ch) {
         auto* r = new dto::DeviceCancelOutputScheduleRequest;
         return to(r, ch);
       },
       "io cancel schedule do %d", "do"},
      {"device/cancel_output_schedule",
       [=](int32_t ch) {
         auto* r = new dto::DeviceCancelOutputScheduleRequest;
         // The same path appears twice, once for each kind of output, because the kind comes from
         // this flag and changes both the command and the type named in the error.
         r->analog = true;
         return to(r, ch);
       },
       "io cancel schedule ao %d", "ao"},
      {"device/set_lowpass_filter",
       [=](int32_t ch) {
         auto* r = new dto::DeviceSetLowpassFilterRequest;
         r->cutoffFrequency = 250;
         return to(r, ch);
       },
       // The device knows no such setting.
       "set io.ai.%d.fc 250", nullptr, dto::Errors::BadCommand, "BADCOMMAND"},
  };
}

std::string CommandFor(const SingleChannelPath& p, int32_t channel) {
  char text[96];
  // The path's command is the format string, so it must contain exactly one %d and no other
  // conversion. "io set do %d 1" with channel 3 gives "io set do 3 1"; the longest command with a
  // ten-digit channel still fits well within the 96 characters.
  std::snprintf(text, sizeof text, p.command, channel);
  return text;
}

std::string OutOfRange(int32_t channel, const std::string& type) {
  // The type is inserted as given: a short word such as "do" when the device rejected the channel,
  // or a name such as "DigitalOutput" when the library refused it before sending.
  return "Channel number " + std::to_string(channel) + " is out of range for channel type '" + type +
         "'. Please check the number of io channels for this device.";
}

// The channel counts a device reported once say nothing of the next request:
// each asks the device as it is now.
TEST_P(IoPaths, SingleChannelsAreAskedOfTheDeviceAsItIsNow) {
  // The counts are lowered to 1 and read through the library, then raised to 4 without another
  // Info. If the library held on to the first answer, it would refuse channel 3 in the loop below.
  ASSERT_EQ(chain_.Control("io 1 counts 1 1 1 1"), "OK");
  auto info = Info();
  EXPECT_EQ(info.numberAnalogOutputs, 1);
  EXPECT_EQ(info.numberDigitalInputs, 1);
  ASSERT_EQ(chain_.Control("io 1 counts 4 4 4 4"), "OK");
  const auto paths = SingleChannelPaths(id_);
  for (const SingleChannelPath& p : paths) {
    // Channel 3 lies outside the reported count of 1 and inside the present count of 4.
    auto req = p.make(3);
    auto r = Call(p.path, *req);
    EXPECT_TRUE(r.ok()) << p.path << ": " << r.envelope.errorMessage;
    EXPECT_EQ(LastCommand(), "1 0 " + CommandFor(p, 3)) << p.path;
    // Reads one result back from the device, as a check that the accepted command also took effect
    // on a channel that did not exist a moment ago.
    if (std::string(p.path) == "device/set_analog_output") {
      EXPECT_EQ(chain_.Control("io 1 get ao 3"), "OK 1.5");
    }
  }

  // Fewer channels again: the request on channel 3 is sent, and the
  // device's refusal is the answer.
  ASSERT_EQ(chain_.Control("io 1 counts 2 2 2 2"), "OK");
  for (const SingleChannelPath& p : paths) {
    const long before = Lines();
    auto req = p.make(3);
    auto r = Call(p.path, *req);
    // Exactly one more line: the request itself is sent, and no "io info" goes along with it to
    // look up the counts.
    EXPECT_EQ(Lines(), before + 1) << p.path;
    EXPECT_EQ(LastCommand(), "1 0 " + CommandFor(p, 3)) << p.path;
    if (p.typeText) {
      // The out-of-range error is made from the device's BADDATA and not from a comparison with
      // known counts.
      EXPECT_EQ(r.envelope.errorType, dto::Errors::IoChannelOutOfRange) << p.path;
      EXPECT_EQ(r.envelope.errorMessage, OutOfRange(3, p.typeText)) << p.path;
    } else {
      EXPECT_EQ(r.envelope.errorType, p.passedKind) << p.path << ": " << r.envelope.errorMessage;
      // Compares the beginning of the message only: the quoted command and the reason must match,
      // and whatever text follows is left open.
      EXPECT_EQ(r.envelope.errorMessage.rfind("Command \"" + CommandFor(p, 3) + "\" rejected: " + p.passedReason, 0),
                0u)
          << p.path << ": " << r.envelope.errorMessage;
    }
  }
  // The counts reported now are the device's.
  info = Info();
  EXPECT_EQ(info.numberAnalogOutputs, 2);
  EXPECT_EQ(info.numberDigitalInputs, 2);
}

TEST_P(IoPaths, ChannelsTheDeviceLacksAreRefusedByTheDevice) {
  Info();  // 2 analog outputs, 4 analog inputs, 4 digital outputs, 4 digital inputs
  for (const SingleChannelPath& p : SingleChannelPaths(id_)) {
    // 0 and -1 lie below the first channel, 5 is one past the largest count of 4, and 2147483647
    // is the int32 maximum, which must reach the command text unchanged.
    for (int32_t channel : {0, -1, 5, 99, 2147483647}) {
      const bool cancel = std::string(p.path) == "device/cancel_output_schedule";
      // On the cancel path such numbers do not reach the device, so the expected single line and
      // the device's wording would both be wrong for them.
      if (cancel && channel <= 0) continue;  // see below
      const long before = Lines();
      auto req = p.make(channel);
      auto r = Call(p.path, *req);
      // Even a number that can never be a channel is sent: the decision is left to the device for
      // all paths in this loop.
      EXPECT_EQ(Lines(), before + 1) << p.path << " " << channel;
      EXPECT_EQ(LastCommand(), "1 0 " + CommandFor(p, channel)) << p.path;
      if (p.typeText) {
        EXPECT_EQ(r.envelope.errorType, dto::Errors::IoChannelOutOfRange) << p.path << " " << channel;
        EXPECT_EQ(r.envelope.errorMessage, OutOfRange(channel, p.typeText)) << p.path;
      } else {
        // The device's own rejection, as the reply check makes it.
        EXPECT_EQ(r.envelope.errorType, p.passedKind) << p.path << " " << channel;
        EXPECT_EQ(r.envelope.errorMessage.rfind(
                      "Command \"" + CommandFor(p, channel) + "\" rejected: " + p.passedReason, 0),
                  0u)
            << p.path << ": " << r.envelope.errorMessage;
      }
    }
  }
  // Cancelling channel 0 or below would cancel the whole port: it is refused
  // before anything is sent, naming the kind of output.
  const long before = Lines();
  // The channel is left at its default, and the expected message shows that this is 0.
  auto cancel = To<dto::DeviceCancelOutputScheduleRequest>();
  auto r = Call("device/cancel_output_schedule", cancel);
  EXPECT_EQ(r.envelope.errorType, dto::Errors::IoChannelOutOfRange);
  // Here the library writes the message, and it names the port type in full instead of the
  // command's word "do".
  EXPECT_EQ(r.envelope.errorMessage, OutOfRange(0, "DigitalOutput"));
  cancel.analog = true;
  cancel.channelNumber = -2;
  EXPECT_EQ(Call("device/cancel_output_schedule", cancel).envelope.errorMessage, OutOfRange(-2, "AnalogOutput"));
  // Covers both cancel requests above. Sending either would have dropped schedules on channels the
  // caller did not name.
  EXPECT_EQ(Lines(), before);
}

TEST_P(IoPaths, ChannelTypesAndActionsOutsideTheCommandAreRefused) {
  Info();
  // Taken after Info, whose own command would otherwise be counted as a line sent by the refused
  // requests.
  const long before = Lines();
  // The channel type becomes part of the command line, so it must match an allowed word exactly. A
  // carriage return would end the line and turn the rest into a second command, a space would add
  // a word, and "ai" is a real type but not a digital one.
  for (const std::string type : {"do 1", "do\r/1 system reset", "do\n", "", "ai"}) {
    auto get = To<dto::DeviceGetDigitalIORequest>();
    get.channelType = type;
    get.channelNumber = 1;
    EXPECT_EQ(Call("device/get_digital_io", get).envelope.errorType, dto::Errors::InvalidArgument) << type;
    auto all = To<dto::DeviceGetAllDigitalIORequest>();
    all.channelType = type;
    EXPECT_EQ(Call("device/get_all_digital_io", all).envelope.errorType, dto::Errors::InvalidArgument) << type;
  }
  // The same check for analog types: a trailing control character is enough to be refused, and so
  // is the digital "di".
  for (const std::string type : {"ao\t", "ai\x7f", "di"}) {
    auto get = To<dto::DeviceGetAnalogIORequest>();
    get.channelType = type;
    get.channelNumber = 1;
    EXPECT_EQ(Call("device/get_analog_io", get).envelope.errorType, dto::Errors::InvalidArgument) << type;
    auto all = To<dto::DeviceGetAllAnalogIORequest>();
    all.channelType = type;
    EXPECT_EQ(Call("device/get_all_analog_io", all).envelope.errorType, dto::Errors::InvalidArgument) << type;
  }
  // An action without a word would leave a gap in the command.
  auto set = To<dto::DeviceSetDigitalOutputRequest>();
  set.channelNumber = 1;
  // No enumerator has the value 7. The message quotes the number, since the action has no word.
  set.value = static_cast<A>(7);
  auto r = Call("device/set_digital_output", set);
  EXPECT_EQ(r.envelope.errorType, dto::Errors::InvalidArgument);
  EXPECT_EQ(r.envelope.errorMessage, "Invalid digital output action: 7.");
  auto port = To<dto::DeviceSetAllDigitalOutputsRequest>();
  // Four values match the four outputs, so the single bad action is the cause of the refusal, not
  // the length of the list.
  port.values = {A::On, static_cast<A>(-1), A::On, A::On};
  EXPECT_EQ(Call("device/set_all_digital_outputs", port).envelope.errorType, dto::Errors::InvalidArgument);
  // Schedules whose future values do not match.
  auto schedule = To<dto::DeviceSetAllDigitalOutputsScheduleRequest>();
  schedule.values = {A::On, A::On, A::On, A::On};
  // One future value for four values. Together with the nonzero delay below this fails while the
  // command is being built.
  schedule.futureValues = {A::Off};
  schedule.delay = 1;
  const std::string futureMessage =
      "FutureValues must be set when Delay is specified and nonzero, and must be the same length as Values.";
  EXPECT_EQ(Call("device/set_all_digital_outputs_schedule", schedule).envelope.errorMessage, futureMessage);
  auto analog = To<dto::DeviceSetAllAnalogOutputsScheduleRequest>();
  analog.values = {1, 2};
  // The future values are left empty, which counts as a wrong length once a delay is given.
  analog.delay = 1;
  EXPECT_EQ(Call("device/set_all_analog_outputs_schedule", analog).envelope.errorMessage, futureMessage);
  // One check for the whole test: none of the requests since the first count may have sent a line.
  EXPECT_EQ(Lines(), before);
}

// ---- labels -------------------------------------------------------------------------------------

TEST_P(IoPaths, LabelsLiveEncodedInTheDeviceStorage) {
  // The label is optional so that a request without one can be sent as well as one with empty
  // text.
  auto setLabel = [&](P type, int32_t channel, std::optional<std::string> label) {
    auto req = To<dto::SetIoPortLabelRequest>();
    req.portType = type;
    req.channelNumber = channel;
    req.label = std::move(label);
    return Call("device/set_io_label", req);
  };
  auto getLabel = [&](P type, int32_t channel) {
    auto req = To<dto::GetIoPortLabelRequest>();
    req.portType = type;
    req.channelNumber = channel;
    return Get<dto::StringResponse>("device/get_io_label", req);
  };
  // Reads the storage key directly, beside the label requests. Without decode it shows the text as
  // the device holds it.
  auto stored = [&](const std::string& key, bool decode) {
    auto req = To<dto::DeviceGetStorageRequest>();
    req.key = key;
    req.decode = decode;
    return Get<dto::StringResponse>("device/get_storage", req);
  };
  ASSERT_TRUE(setLabel(P::AnalogInput, 1, "Pressure").ok());
  // The key is made of a fixed beginning, the port's short word and the channel. The value is the
  // Base64 form of "Pressure": its eight bytes fill two groups of three and leave two, hence
  // twelve characters with one "=" at the end.
  EXPECT_EQ(stored("quarn.label.io.ai.1", false).record.value, "UHJlc3N1cmU=");
  EXPECT_EQ(getLabel(P::AnalogInput, 1).record.value, "Pressure");
  // Channel 12 is beyond the device's four outputs and is accepted all the same: labels are plain
  // storage entries and are not compared with the channel counts. The space and "&" show why the
  // text is encoded.
  ASSERT_TRUE(setLabel(P::DigitalOutput, 12, "Lamp & fan").ok());
  EXPECT_EQ(stored("quarn.label.io.do.12", true).record.value, "Lamp & fan");

  // Keys that are no channel label are skipped by the listing.
  for (const std::string key : {"quarn.label.io.ai.x", "quarn.label.io.xx.1", "quarn.label.io.ai"}) {
    auto req = To<dto::DeviceSetStorageRequest>();
    req.key = key;
    req.value = "other";
    // Stored encoded like a real label, so these entries can only be told apart by their keys: a
    // channel that is no number, an unknown port word and a missing channel.
    req.encode = true;
    ASSERT_TRUE(Call("device/set_storage", req).ok()) << key;
  }
  auto list = [&] {
    auto req = To<dto::DeviceEmptyRequest>();
    auto r = Get<dto::GetAllIoPortLabelsResponse>("device/get_all_io_labels", req);
    EXPECT_TRUE(r.ok()) << r.message();
    std::map<std::pair<P, int32_t>, std::string> out;
    // Collected in a map by port and channel, so the comparison does not depend on the order in
    // which the device lists its keys.
    for (const auto& l : r.record.labels) out[{l->portType, l->channelNumber}] = l->label;
    return out;
  };
  EXPECT_EQ(list(), (std::map<std::pair<P, int32_t>, std::string>{{{P::AnalogInput, 1}, "Pressure"},
                                                                   {{P::DigitalOutput, 12}, "Lamp & fan"}}));

  // An empty or absent label erases the key; erasing twice is no error.
  ASSERT_TRUE(setLabel(P::AnalogInput, 1, "").ok());
  // The key itself is gone. An empty label that was merely stored would give an empty value here
  // and not this error.
  EXPECT_EQ(stored("quarn.label.io.ai.1", false).error(), dto::Errors::NoValueForKey);
  auto missing = getLabel(P::AnalogInput, 1);
  EXPECT_EQ(missing.error(), dto::Errors::NoValueForKey);
  EXPECT_EQ(missing.message(), "No value has been stored with key 'quarn.label.io.ai.1'");
  // The key was already erased above, so the device has nothing to remove, and the request must
  // still succeed.
  ASSERT_TRUE(setLabel(P::AnalogInput, 1, std::nullopt).ok());
  // Erasing leaves nothing behind that would keep the same channel from being labelled again.
  ASSERT_TRUE(setLabel(P::AnalogInput, 1, "Flow").ok());
  EXPECT_EQ(list(), (std::map<std::pair<P, int32_t>, std::string>{{{P::AnalogInput, 1}, "Flow"},
                                                                   {{P::DigitalOutput, 12}, "Lamp & fan"}}));

  const long before = Lines();
  // None and two numbers outside the enumeration: no key can be formed for them, so setting and
  // reading both fail with the same message.
  for (P bad : {P::None, static_cast<P>(5), static_cast<P>(-1)}) {
    auto r = setLabel(bad, 1, "x");
    EXPECT_EQ(r.envelope.errorType, dto::Errors::InvalidArgument);
    EXPECT_EQ(r.envelope.errorMessage, "Port type must be specified.");
    EXPECT_EQ(getLabel(bad, 1).message(), "Port type must be specified.");
  }
  // Six requests were refused, three to set and three to read, and none of them touched the
  // device's storage.
  EXPECT_EQ(Lines(), before);
}

// Runs each test of the suite twice, with 0 and 1 as the mode, and ModeName makes the two runs
// distinguishable in the test names.
INSTANTIATE_TEST_SUITE_P(Modes, IoPaths, ::testing::Values(0, 1), ModeName);

}  // namespace iopathstest
