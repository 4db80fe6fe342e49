// Sending through a stream against the simulated controller: the "AGAIN"
// resend, the warning and fault checks of live streams, streams the device
// disabled, batches, discontinuities, and the device's "info" limits.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "stream/stream.h"
#include "stream/stream_fixture.h"

namespace streamtest {
namespace {

using dto::Errors;

// Adds nothing to the shared fixture; it gives these tests a suite of their own to run with both
// parameter values.
class StreamSending : public StreamTest {};

TEST_P(StreamSending, AgainIsResentUntilTheDeviceTakesTheLine) {
  ASSERT_TRUE(SetupLive({1, 2}).ok());
  History();
  for (int i = 0; i < 5; i++) ASSERT_EQ(chain_.Control("next 1 reject AGAIN"), "OK");
  auto a = Generic("wait 5");
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  // Five rejected attempts and the one that is taken make six. The caller sees a single successful
  // action.
  EXPECT_EQ(Count(History(), "1 0 stream 1 wait 5"), 6u);
}

TEST_P(StreamSending, AgainWithoutEndIsATimeoutAtTheOverallDeadline) {
  // The resend once went on without pause and without end, holding the
  // stream's lock. Now one idle-polling period apart, for at most
  // kOverallTimeouts times the connection's time-out (100 ms here).
  ASSERT_TRUE(SetupLive({1, 2}).ok());
  dto::SetInterfaceTimeoutRequest timeout;
  timeout.interfaceId = id_;
  timeout.timeout = 100;
  ASSERT_TRUE(CallPath("interface/set_timeout", &timeout, mode()).ok());
  History();
  // More rejections than the deadline leaves room for: at 50 ms apart, 6000 ms allow about 120
  // attempts. The script therefore cannot run out and let the line through.
  for (int i = 0; i < 400; i++) ASSERT_EQ(chain_.Control("next 1 reject AGAIN"), "OK");
  const auto start = std::chrono::steady_clock::now();
  auto a = Generic("wait 5");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.envelope.errorType, Errors::Timeout);
  EXPECT_EQ(a.envelope.errorMessage,
            "The device did not take the stream action within 6000 ms: it kept answering AGAIN.");
  EXPECT_GE(took, std::chrono::milliseconds(6000));
  // Well above the deadline, so a slow machine does not fail the test, while a resend that never
  // ends still does.
  EXPECT_LT(took, std::chrono::seconds(25));
  const size_t sent = Count(History(), "1 0 stream 1 wait 5");
  // The lower bound proves that the line was resent, the upper one that there was a pause in
  // between: 6000 / 50 + 2 = 122 attempts at most.
  EXPECT_GE(sent, 2u);
  EXPECT_LE(sent, 6000u / 50 + 2);
}

TEST_P(StreamSending, LiveStreamFaultsNameTheirReason) {
  ASSERT_TRUE(SetupLive({1, 2}).ok());
  History();
  // No warning on the reply: no warnings are read.
  ASSERT_TRUE(Generic("wait 1").ok());
  EXPECT_EQ(History(), "1 0 stream 1 wait 1");

  struct Case {
    const char* word;
    const char* reason;
  };
  // Known fault words are replaced by a sentence, and an unknown word is passed on within a
  // general message. The third case covers that fallback.
  const Case cases[] = {
      {"axislimit",
       "A path segment tried to move an axis either to a position less than limit.min or greater than limit.max, or "
       "at a speed greater than maxspeed."},
      {"arcradius",
       "A stream arc path segment specified coordinates that are not congruent to a circle (i.e. the arc\u2019s "
       "radius is significantly different between the start and end of the arc)."},
      {"nosuchfault", "Unknown stream error: nosuchfault."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    ASSERT_EQ(chain_.Control(std::string("stream 1 stream 1 fault ") + c.word), "OK");
    auto a = Generic("wait 1");
    EXPECT_EQ(a.envelope.errorType, Errors::StreamExecution);
    EXPECT_EQ(a.envelope.errorMessage,
              std::string("The device has indicated that a previously executed stream action has failed. The reason "
                          "for the failure is: ") +
                  c.reason);
    // The failed action causes a whole exchange: the warnings of both stream axes, the stream's
    // info for the fault word, then the clearing of the flags. Only the presence of each command
    // is checked, not the order.
    const std::string h = History();
    for (const char* sent : {"1 1 warnings", "1 2 warnings", "1 0 stream 1 info", "1 1 warnings clear",
                             "1 2 warnings clear"})
      EXPECT_NE(h.find(sent), std::string::npos) << sent << " in " << h;
  }
  // The flags were cleared: the next action succeeds.
  ASSERT_EQ(chain_.Control("stream 1 stream 1 fault -"), "OK");
  ASSERT_EQ(chain_.Control("warn 1 0 clear"), "OK");
  // Fails if either the fault word or a flag from the loop were still set, which would spoil the
  // cases below.
  EXPECT_TRUE(Generic("wait 1").ok());

  // "FB" with no fault word is no execution error; as a fault flag it still
  // fails the movement.
  History();
  ASSERT_EQ(chain_.Control("warn 1 1 FB"), "OK");
  auto failed = Generic("wait 1");
  EXPECT_EQ(failed.envelope.errorType, Errors::StreamMovementFailed) << failed.envelope.errorMessage;
  // Only the beginning is compared, because a description of the observed flags follows it.
  EXPECT_EQ(failed.envelope.errorMessage.rfind("The stream movement may have failed because a fault was observed: ", 0),
            0u);
  EXPECT_NE(failed.envelope.errorMessage.find("(FB)"), std::string::npos) << failed.envelope.errorMessage;
  // The info is read here as well, since the flag alone does not tell whether an action failed in
  // execution. Without a fault word the check goes on to the flag itself.
  EXPECT_NE(History().find("1 0 stream 1 info"), std::string::npos);
  // The kind of flag decides the error: NC is reported as an interruption, FB above as a failure.
  ASSERT_EQ(chain_.Control("warn 1 2 NC"), "OK");
  auto interrupted = Generic("wait 1");
  EXPECT_EQ(interrupted.envelope.errorType, Errors::StreamMovementInterrupted) << interrupted.envelope.errorMessage;
}

TEST_P(StreamSending, StoringStreamsReadNoWarnings) {
  ASSERT_TRUE(SetupStore(3, {1, 2}).ok());
  // On a live stream this flag would fail the action. A storing stream only records its lines, so
  // the flag must not matter.
  ASSERT_EQ(chain_.Control("warn 1 1 FS"), "OK");
  History();
  ASSERT_TRUE(Generic("wait 1").ok());
  // The line itself is the only command, so the warnings were not even asked for.
  EXPECT_EQ(History(), "1 0 stream 1 wait 1");
}

TEST_P(StreamSending, AStreamTheDeviceDisabledIsReset) {
  ASSERT_TRUE(SetupLive({1}).ok());
  // Still enabled: the rejection comes back as it is.
  ASSERT_EQ(chain_.Control("next 1 reject BADDATA"), "OK");
  auto bad = Generic("wait 1");
  EXPECT_EQ(bad.envelope.errorType, Errors::BadData) << bad.envelope.errorMessage;
  // A rejected line does not cost the stream its setup; the recorded mode stays as it was.
  EXPECT_EQ(Mode().record.streamMode, dto::AsciiStreamMode::Live);

  // Disables the stream on the device's side only, so the recorded mode is still live until the
  // next action is rejected.
  ASSERT_EQ(chain_.Control("stream 1 stream 1 disable"), "OK");
  auto gone = Generic("wait 1");
  EXPECT_EQ(gone.envelope.errorType, Errors::StreamMode);
  EXPECT_EQ(gone.envelope.errorMessage, "The stream was disabled during operation. Setup the stream again.");
  // The record is corrected together with the error, so later calls see a disabled stream and can
  // set it up again.
  EXPECT_EQ(Mode().record.streamMode, dto::AsciiStreamMode::Disabled);

  // check_disabled asks the device.
  ASSERT_TRUE(SetupLive({1}).ok());
  auto enabled = Query<dto::BoolResponse>("device/stream_check_disabled", At());
  ASSERT_TRUE(enabled.ok()) << enabled.message();
  EXPECT_FALSE(enabled.record.value);
  EXPECT_EQ(Mode().record.streamMode, dto::AsciiStreamMode::Live);
  ASSERT_EQ(chain_.Control("stream 1 stream 1 disable"), "OK");
  auto disabled = Query<dto::BoolResponse>("device/stream_check_disabled", At());
  ASSERT_TRUE(disabled.ok()) << disabled.message();
  EXPECT_TRUE(disabled.record.value);
  // Here the query alone corrects the record, with no failed action before it.
  EXPECT_EQ(Mode().record.streamMode, dto::AsciiStreamMode::Disabled);
}

TEST_P(StreamSending, BatchesStopAtTheFirstFailure) {
  // An empty batch on a new stream sends only the first-use disabling.
  auto empty = At<dto::StreamGenericCommandBatchRequest>(2);
  ASSERT_TRUE(Call("device/stream_generic_command_batch", empty).ok());
  EXPECT_EQ(History(), "1 0 stream 2 setup disable");

  ASSERT_TRUE(SetupLive({1}).ok());
  History();
  // The delay uses up the scripted reply for the first line, so the rejection meets the second.
  // The third line is then never sent.
  ASSERT_EQ(chain_.Control("next 1 delay 1"), "OK");
  ASSERT_EQ(chain_.Control("next 1 reject BADCOMMAND"), "OK");
  auto batch = At<dto::StreamGenericCommandBatchRequest>(1);
  batch.batch = {"wait 1", "wait 2", "wait 3"};
  auto a = Call("device/stream_generic_command_batch", batch);
  EXPECT_EQ(a.envelope.errorType, Errors::BadCommand) << a.envelope.errorMessage;
  EXPECT_EQ(History(), "1 0 stream 1 wait 1 | 1 0 stream 1 wait 2");
}

TEST_P(StreamSending, DiscontinuitiesCountWhenAskedAndOnceIgnored) {
  auto early = Call("device/stream_treat_discontinuities", At(1));
  EXPECT_EQ(early.envelope.errorType, Errors::StreamMode);
  EXPECT_EQ(early.envelope.errorMessage, "The stream is disabled. Setup the stream first.");
  // The refusal rests on the recorded mode alone, so an unused stream is not even disabled first.
  EXPECT_EQ(History(), "");

  ASSERT_TRUE(SetupLive({1, 2}).ok());
  // Ignoring one discontinuity only makes sense once they count as errors, so this order of calls
  // is refused.
  auto ignoreFirst = Call("device/stream_ignore_discontinuity", At(1));
  EXPECT_EQ(ignoreFirst.envelope.errorType, Errors::InvalidOperation);
  EXPECT_EQ(ignoreFirst.envelope.errorMessage, "The stream does not treat discontinuities as errors.");
  ASSERT_TRUE(Call("device/stream_treat_discontinuities", At(1)).ok());

  // The reply must say BUSY for the flag to count.
  auto busyWith = [this](const char* flag) {
    // Three seconds are long enough for the next action to be answered while the axis still moves.
    EXPECT_EQ(chain_.Control("busy 1 1 3000"), "OK");
    EXPECT_EQ(chain_.Control(std::string("warn 1 1 ") + flag), "OK");
  };
  busyWith("ND");
  auto first = Generic("wait 1");
  EXPECT_EQ(first.envelope.errorType, Errors::StreamDiscontinuity) << first.envelope.errorMessage;
  busyWith("ND");
  ASSERT_TRUE(Call("device/stream_ignore_discontinuity", At(1)).ok());
  auto ignored = Generic("wait 1");
  EXPECT_TRUE(ignored.ok()) << ignored.envelope.errorMessage;
  // The flag is not set again before this action, so it has outlived the ignored one. The
  // permission covers a single action.
  auto again = Generic("wait 1");
  EXPECT_EQ(again.envelope.errorType, Errors::StreamDiscontinuity) << again.envelope.errorMessage;

  // A new setup clears the choice.
  ASSERT_TRUE(Call("device/stream_disable", At(1)).ok());
  ASSERT_TRUE(SetupLive({1, 2}).ok());
  // The refusal is the same as at the start of the test, which shows that the setup switched the
  // treatment off again.
  EXPECT_EQ(Call("device/stream_ignore_discontinuity", At(1)).envelope.errorType, Errors::InvalidOperation);
  EXPECT_EQ(chain_.Control("busy 1 1 0"), "OK");
}

TEST_P(StreamSending, MaximaAreReadFromInfoAndQueued) {
  ASSERT_TRUE(SetupLive({1, 2}).ok());
  struct Case {
    const char* path;
    double value;
  };
  // The three limits come from one info reply, so each case has its own value and a mix-up of the
  // fields would show.
  const Case cases[] = {
      {"device/stream_get_max_speed", 20000},
      {"device/stream_get_max_tangential_acceleration", 5000},
      {"device/stream_get_max_centripetal_acceleration", 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Query<dto::DoubleResponse>(c.path, At<dto::StreamGetMaxSpeedRequest>());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.record.value, c.value);
  }
  // Five words where six are expected: mode, axis count, centripetal limit, tangential limit,
  // speed and error. The last is missing, so the reply is refused as a whole and quoted.
  ASSERT_EQ(chain_.Control("next 1 data live 2 3000 5000 20000"), "OK");
  auto short5 = Query<dto::DoubleResponse>("device/stream_get_max_speed", At<dto::StreamGetMaxSpeedRequest>());
  EXPECT_EQ(short5.error(), Errors::InvalidData);
  EXPECT_EQ(short5.message(), "Cannot parse stream info: live 2 3000 5000 20000");
  // This time the number of words is right but the speed is no number. That fails later, so the
  // message lists the separate fields.
  ASSERT_EQ(chain_.Control("next 1 data live 2 3000 5000 fast -"), "OK");
  auto bad = Query<dto::DoubleResponse>("device/stream_get_max_speed", At<dto::StreamGetMaxSpeedRequest>());
  EXPECT_EQ(bad.message(),
            "Could not parse stream info values: &{mode:live maxTanAccel:5000 maxCentripAccel:3000 maxSpeed:fast "
            "streamError:-}.");

  // An infinite acceleration is queued as 0 (JSON cannot carry one).
  History();
  // Only the mode that passes the record without JSON can deliver an infinite value.
  if (mode() == 0) {
    auto tan = At<dto::StreamSetMaxTangentialAccelerationRequest>();
    tan.maxTangentialAcceleration = std::numeric_limits<double>::infinity();
    auto tanAnswer = Call("device/stream_set_max_tangential_acceleration", tan);
    ASSERT_TRUE(tanAnswer.ok()) << tanAnswer.envelope.errorMessage;
    EXPECT_EQ(History(), "1 0 stream 1 set tanaccel 0");
  }
  auto centrip = At<dto::StreamSetMaxCentripetalAccelerationRequest>();
  centrip.maxCentripetalAcceleration = 1234;
  ASSERT_TRUE(Call("device/stream_set_max_centripetal_acceleration", centrip).ok());
  EXPECT_EQ(History(), "1 0 stream 1 set centripaccel 1234");

  // A speed in units goes out in native units of stream axis 0 (the
  // integrated stage, device 2) and reads back.
  auto onStage = At<dto::StreamSetupLiveRequest>(1, false, 2);
  onStage.axes = {1};
  ASSERT_TRUE(Call("device/stream_setup_live", onStage).ok());
  History();
  const std::string velocity = "Velocity:millimetres per second";
  auto speed = At<dto::StreamSetMaxSpeedRequest>(1, false, 2);
  speed.maxSpeed = 12.5;
  speed.unit = velocity;
  ASSERT_TRUE(Call("device/stream_set_max_speed", speed).ok());
  const std::string sent = History();
  // Checks the text before the number, since the cut at 26 below relies on that prefix being
  // exactly 26 characters long.
  ASSERT_EQ(sent.rfind("2 0 stream 1 set maxspeed ", 0), 0u) << sent;
  EXPECT_NE(sent, "2 0 stream 1 set maxspeed 12.5");
  // The native value is far larger than 12.5, so this also catches a number that was merely
  // formatted differently.
  EXPECT_GT(std::atof(sent.substr(26).c_str()), 1000) << sent;
  auto readBack = At<dto::StreamGetMaxSpeedRequest>(1, false, 2);
  readBack.unit = velocity;
  auto r = Query<dto::DoubleResponse>("device/stream_get_max_speed", readBack);
  ASSERT_TRUE(r.ok()) << r.message();
  // The speed is converted to native units and back, so a small rounding difference is allowed.
  EXPECT_NEAR(r.record.value, 12.5, 0.01) << sent;

  // Only live streams answer; PVT sequences never.
  ASSERT_TRUE(SetupStore(2, {1}, 2).ok());
  auto storing = Query<dto::DoubleResponse>("device/stream_get_max_speed", At<dto::StreamGetMaxSpeedRequest>(2));
  EXPECT_EQ(storing.error(), Errors::StreamMode);
  EXPECT_EQ(storing.message(),
            "The stream is not setup in the right mode. Permissible mode(s) for action: [Live]. Current mode: Store.");
  History();
  EXPECT_FALSE(Query<dto::DoubleResponse>("device/stream_get_max_speed", At<dto::StreamGetMaxSpeedRequest>(1, true)).ok());
  EXPECT_EQ(History(), "");
}

// Feeds the parser with replies made by hand. It needs no device, so it is a plain test that runs
// once.
TEST(StreamInfo, PvtInfoRepliesAreParsed) {
  auto reply = [](communication::ResponseType type, const std::string& data) {
    communication::Response r;
    r.Type = type;
    r.Data = data;
    return r;
  };
  using communication::ResponseType;
  {
    // For a disabled sequence only the first word counts. The others are not parsed, or x would be
    // an error, and both numbers keep -1 for "none".
    auto [info, err] = stream::ParsePvtInfo({reply(ResponseType::Reply, "disabled x y")});
    ASSERT_FALSE(err);
    EXPECT_EQ(info.mode, "disabled");
    EXPECT_EQ(info.numberOfAxes, -1);
    EXPECT_EQ(info.invalidPointIndex, -1);
  }
  {
    // The words are mode, axis count, index of the invalid point and error; a dash in place of the
    // index gives -1. Each info line adds one invalid point, with its second word as the index and
    // the full line kept as data.
    auto [info, err] = stream::ParsePvtInfo({reply(ResponseType::Reply, "live 2 - endvel"),
                                             reply(ResponseType::Info, "i 7 p 1 2 v 0 0 t 10"),
                                             reply(ResponseType::Info, "i 9 p 3 4 v 0 0 t 10")});
    ASSERT_FALSE(err);
    EXPECT_EQ(info.numberOfAxes, 2);
    EXPECT_EQ(info.invalidPointIndex, -1);
    EXPECT_EQ(info.streamError, "endvel");
    ASSERT_EQ(info.invalidPoints.size(), 2u);
    EXPECT_EQ(info.invalidPoints[0].index, 7);
    EXPECT_EQ(info.invalidPoints[1].index, 9);
    EXPECT_EQ(info.invalidPoints[1].data, "i 9 p 3 4 v 0 0 t 10");
  }
  // One word too few, an axis count that is no number, and an index that is neither a number nor a
  // dash.
  const char* broken[] = {"live 2 -", "live two - -", "live 2 x -"};
  for (const char* data : broken) {
    auto [info, err] = stream::ParsePvtInfo({reply(ResponseType::Reply, data)});
    ASSERT_TRUE(err) << data;
    EXPECT_EQ(err->Message(), std::string("Cannot parse PVT info: ") + data);
  }
  // The first reply is valid, so the failure comes from the info line, which has no index. The
  // message names that line and not the reply.
  auto [info, err] = stream::ParsePvtInfo({reply(ResponseType::Reply, "live 1 3 -"), reply(ResponseType::Info, "point")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "Cannot parse PVT info point: point");
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamSending, ::testing::Values(0, 1), ModeName);

}  // namespace
}  // namespace streamtest
