// I/O actions inside a stream against the simulated controller (given two
// outputs and inputs of each kind): the texts each path puts in the stream,
// their effect on the device's outputs, and the checks made before anything
// is looked up or sent.
#include "stream/stream_fixture.h"

namespace streamtest {
namespace {

using dto::AsciiDigitalOutputAction;
using dto::Errors;

// Each test builds a request, sends it through the library and compares the exact command that
// reached the simulated controller. Where the effect matters, the outputs and pending schedules
// are then read over the separate control channel, whose traffic does not appear in the compared
// history. Stream 1 is live on axes 1 and 2 before every test; streams 2 and 4 are brought in by
// the tests that need a stored or an untouched stream. Reading the history also empties it, so a
// step must read or discard it before the next comparison.
class StreamIo : public StreamTest {
 protected:
  // The channel counts come first because the tests address digital outputs up to channel 4 and
  // analog outputs up to channel 2. The final History call discards the commands of the stream
  // setup; without it they would precede the first command a test compares.
  void SetUp() override {
    StreamTest::SetUp();
    ASSERT_EQ(chain_.Control("io 1 counts 2 2 4 2"), "OK");
    ASSERT_TRUE(SetupLive({1, 2}).ok());
    History();
  }

  // Sends one request and returns what reached the chain.
  template <class R>
  std::string Sent(const std::string& path, R r) {
    auto a = Call(path, r);
    EXPECT_TRUE(a.ok()) << path << ": " << a.envelope.errorMessage;
    return History();
  }
};

// No input is driven here: a wait is placed in the stream and the call succeeds without the
// condition having been met.
TEST_P(StreamIo, WaitsOnInputs) {
  auto di = At<dto::StreamWaitDigitalInputRequest>();
  di.channelNumber = 2;
  di.value = true;
  EXPECT_EQ(Sent("device/stream_wait_digital_input", di), "1 0 stream 1 wait io di 2 == 1");
  di.value = false;
  EXPECT_EQ(Sent("device/stream_wait_digital_input", di), "1 0 stream 1 wait io di 2 == 0");

  // "!=" is written as the device writes it; other conditions go unchanged,
  // and the value is formatted by the device's command tree.
  const struct {
    const char* condition;
    const char* sent;
  } cases[] = {{"!=", "<>"}, {">=", ">="}, {"<", "<"}, {"==", "=="}};
  for (const auto& c : cases) {
    auto ai = At<dto::StreamWaitAnalogInputRequest>();
    ai.channelNumber = 1;
    ai.condition = c.condition;
    ai.value = 1.5;
    EXPECT_EQ(Sent("device/stream_wait_analog_input", ai),
              std::string("1 0 stream 1 wait io ai 1 ") + c.sent + " 1.500");
  }
  // A condition the device does not know is its to refuse.
  auto bad = At<dto::StreamWaitAnalogInputRequest>();
  bad.channelNumber = 1;
  bad.condition = "=>";
  // Called directly, as Sent would report the expected refusal as a failure.
  EXPECT_FALSE(Call("device/stream_wait_analog_input", bad).ok());
}

TEST_P(StreamIo, DigitalOutputsNowAndOnSchedule) {
  auto all = At<dto::StreamSetAllDigitalOutputsRequest>();
  // One action per output, in channel order: On goes as 1, Off as 0, Toggle as t and Keep as k.
  all.values = {AsciiDigitalOutputAction::On, AsciiDigitalOutputAction::Off, AsciiDigitalOutputAction::Toggle,
                AsciiDigitalOutputAction::Keep};
  EXPECT_EQ(Sent("device/stream_set_all_digital_outputs", all), "1 0 stream 1 io set do port 1 0 t k");
  EXPECT_EQ(chain_.Control("io 1 get do 1"), "OK 1");
  EXPECT_EQ(chain_.Control("io 1 get do 3"), "OK 1");  // toggled from 0

  auto one = At<dto::StreamSetDigitalOutputRequest>();
  one.channelNumber = 1;
  one.value = AsciiDigitalOutputAction::Toggle;
  // Output 1 was switched on by the port command above, so this toggle must read back as 0. The
  // toggle itself is sent; the device works out the new state.
  EXPECT_EQ(Sent("device/stream_set_digital_output", one), "1 0 stream 1 io set do 1 t");
  EXPECT_EQ(chain_.Control("io 1 get do 1"), "OK 0");

  // A delay of 0 is a plain set; a delay above 0 schedules the future value.
  auto sched = At<dto::StreamSetDigitalOutputScheduleRequest>();
  sched.channelNumber = 2;
  sched.value = AsciiDigitalOutputAction::On;
  sched.futureValue = AsciiDigitalOutputAction::Off;
  EXPECT_EQ(Sent("device/stream_set_digital_output_schedule", sched), "1 0 stream 1 io set do 2 1");
  // The future value was set in the request, but with the delay left at its default it must leave
  // nothing pending.
  EXPECT_EQ(chain_.Control("io 1 schedule do 2"), "OK none");
  sched.delay = 100;
  EXPECT_EQ(Sent("device/stream_set_digital_output_schedule", sched), "1 0 stream 1 io set do 2 1 schedule 100.0 0");
  // Only the first eight characters are compared: they fix the pending value 0 and leave open
  // whatever the device reports after it.
  EXPECT_EQ(chain_.Control("io 1 schedule do 2").substr(0, 8), "OK 0 in ");

  auto port = At<dto::StreamSetAllDigitalOutputsScheduleRequest>();
  port.values = {AsciiDigitalOutputAction::On, AsciiDigitalOutputAction::Off, AsciiDigitalOutputAction::Keep,
                 AsciiDigitalOutputAction::Keep};
  port.futureValues = {AsciiDigitalOutputAction::Off, AsciiDigitalOutputAction::On, AsciiDigitalOutputAction::Keep,
                       AsciiDigitalOutputAction::Keep};
  port.delay = 2.5;
  EXPECT_EQ(Sent("device/stream_set_all_digital_outputs_schedule", port),
            "1 0 stream 1 io set do port 1 0 k k schedule 2.5 0 1 k k");

  // Too few future values with a delay: refused before anything is sent;
  // without a delay the future values are not looked at.
  port.futureValues.pop_back();
  // Three future values now stand against four values.
  auto refused = Call("device/stream_set_all_digital_outputs_schedule", port);
  EXPECT_EQ(refused.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(refused.envelope.errorMessage,
            "FutureValues must be set when Delay is specified and nonzero, and must be the same length as Values.");
  EXPECT_EQ(History(), "");
  port.delay = 0;
  EXPECT_EQ(Sent("device/stream_set_all_digital_outputs_schedule", port), "1 0 stream 1 io set do port 1 0 k k");
}

TEST_P(StreamIo, AnalogOutputsNowAndOnSchedule) {
  auto one = At<dto::StreamSetAnalogOutputRequest>();
  one.channelNumber = 2;
  one.value = 2.5;
  EXPECT_EQ(Sent("device/stream_set_analog_output", one), "1 0 stream 1 io set ao 2 2.500");
  EXPECT_EQ(chain_.Control("io 1 get ao 2"), "OK 2.5");

  auto all = At<dto::StreamSetAllAnalogOutputsRequest>();
  // Values carry three decimals, so 1.25 goes as 1.250 and 0 as 0.000, while the delays further
  // down carry one, 50 going as 50.0.
  all.values = {1.25, 0};
  EXPECT_EQ(Sent("device/stream_set_all_analog_outputs", all), "1 0 stream 1 io set ao port 1.250 0.000");

  auto sched = At<dto::StreamSetAnalogOutputScheduleRequest>();
  sched.channelNumber = 1;
  sched.value = 1;
  sched.futureValue = 3;
  sched.delay = 50;
  EXPECT_EQ(Sent("device/stream_set_analog_output_schedule", sched),
            "1 0 stream 1 io set ao 1 1.000 schedule 50.0 3.000");

  auto port = At<dto::StreamSetAllAnalogOutputsScheduleRequest>();
  port.values = {1, 2};
  // One future value for two values is refused while the delay is 1, and the same request passes
  // once the delay is 0.
  port.futureValues = {3};
  port.delay = 1;
  auto refused = Call("device/stream_set_all_analog_outputs_schedule", port);
  EXPECT_EQ(refused.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(History(), "");
  port.delay = 0;
  EXPECT_EQ(Sent("device/stream_set_all_analog_outputs_schedule", port), "1 0 stream 1 io set ao port 1.000 2.000");
}

TEST_P(StreamIo, CancellingSchedules) {
  auto one = At<dto::StreamCancelOutputScheduleRequest>();
  one.channelNumber = 2;
  EXPECT_EQ(Sent("device/stream_cancel_output_schedule", one), "1 0 stream 1 io cancel schedule do 2");
  // The analog flag alone turns the same request from do to ao; left at its default it cancels a
  // digital schedule.
  one.analog = true;
  one.channelNumber = 1;
  EXPECT_EQ(Sent("device/stream_cancel_output_schedule", one), "1 0 stream 1 io cancel schedule ao 1");

  auto all = At<dto::StreamCancelAllOutputsScheduleRequest>();
  all.analog = true;
  all.channels = {true, false};
  EXPECT_EQ(Sent("device/stream_cancel_all_outputs_schedule", all), "1 0 stream 1 io cancel schedule ao port 1 0");
  // With no channels given, the command ends after port, without any flags.
  all.channels.clear();
  EXPECT_EQ(Sent("device/stream_cancel_all_outputs_schedule", all), "1 0 stream 1 io cancel schedule ao port");

  // A scheduled change really is dropped by the cancel.
  auto sched = At<dto::StreamSetDigitalOutputScheduleRequest>();
  sched.channelNumber = 4;
  sched.value = AsciiDigitalOutputAction::On;
  // The delay is long so that the change is still pending when the cancel arrives; had it already
  // taken place, the final "none" would prove nothing. The future value is left at its default,
  // which the device reports as 0.
  sched.delay = 10000;
  ASSERT_TRUE(Call("device/stream_set_digital_output_schedule", sched).ok());
  History();
  EXPECT_EQ(chain_.Control("io 1 schedule do 4").substr(0, 8), "OK 0 in ");
  all.analog = false;
  all.channels = {false, false, false, true};
  EXPECT_EQ(Sent("device/stream_cancel_all_outputs_schedule", all),
            "1 0 stream 1 io cancel schedule do port 0 0 0 1");
  EXPECT_EQ(chain_.Control("io 1 schedule do 4"), "OK none");
}

TEST_P(StreamIo, CancelOfChannelZeroTouchesNoStream) {
  for (bool analog : {false, true}) {
    // Stream 4 is not set up by the fixture, so any command the library sent for it would show in
    // the history.
    auto r = At<dto::StreamCancelOutputScheduleRequest>(4);
    r.analog = analog;
    r.channelNumber = 0;
    auto a = Call("device/stream_cancel_output_schedule", r);
    EXPECT_EQ(a.envelope.errorType, Errors::IoChannelOutOfRange);
    EXPECT_EQ(a.envelope.errorMessage,
              std::string("Channel number 0 is out of range for channel type '") +
                  (analog ? "AnalogOutput" : "DigitalOutput") +
                  "'. Please check the number of io channels for this device.");
  }
  EXPECT_EQ(History(), "");
  // Stream 4 was never created: its first use still begins with its reset.
  auto one = At<dto::StreamSetDigitalOutputRequest>(4);
  one.channelNumber = 1;
  one.value = AsciiDigitalOutputAction::On;
  EXPECT_FALSE(Call("device/stream_set_digital_output", one).ok());  // the device refuses: disabled
  const std::string h = History();
  // Had the refused cancels created stream 4, its "setup disable" would be missing here. Only the
  // beginning is compared, so commands that follow the device's refusal do not matter.
  EXPECT_EQ(h.rfind("1 0 stream 4 setup disable | 1 0 stream 4 io set do 1 1", 0), 0u) << h;
}

TEST_P(StreamIo, StoredStreamKeepsTheActions) {
  // Stream 2 writes to buffer 7, while stream 1 stays live from the fixture.
  ASSERT_TRUE(SetupStore(7, {1, 2}, 2).ok());
  auto one = At<dto::StreamSetDigitalOutputRequest>(2);
  one.channelNumber = 1;
  one.value = AsciiDigitalOutputAction::On;
  ASSERT_TRUE(Call("device/stream_set_digital_output", one).ok());
  auto wait = At<dto::StreamWaitDigitalInputRequest>(2);
  wait.channelNumber = 1;
  wait.value = true;
  ASSERT_TRUE(Call("device/stream_wait_digital_input", wait).ok());
  // Stored, not run: the output is still off.
  EXPECT_EQ(chain_.Control("io 1 get do 1"), "OK 0");
  dto::StreamBufferGetContentRequest content;
  // The content is asked for by device and buffer number, not by stream.
  content.interfaceId = id_;
  content.device = 1;
  content.bufferNumber = 7;
  auto c = Query<dto::StreamBufferGetContentResponse>("device/stream_buffer_get_content", content);
  ASSERT_TRUE(c.ok()) << c.message();
  // The lines come back in the order sent, without the stream prefix, and start with the setup
  // line: buffer 7 with 2 axes.
  EXPECT_EQ(c.record.bufferLines, (std::vector<std::string>{"setup store 7 2", "io set do 1 1", "wait io di 1 == 1"}));
}

// Every test runs once for each of the two modes passed to the calls, so both must produce
// identical command texts.
INSTANTIATE_TEST_SUITE_P(Modes, StreamIo, ::testing::Values(0, 1), ModeName);

}  // namespace
}  // namespace streamtest
