// Stream movements, utilities and stored buffers against the simulated
// controller: each coordinate converted by its own stream axis, the count
// checks, waits, busy state, cork, calls, descriptions and buffer prints.
#include <cstdlib>
#include <functional>

#include "stream/stream_fixture.h"

namespace streamtest {
namespace {

using dto::Errors;

// Builds the requests that the movement tests vary. Each test runs once per parameter value, and
// expected native values come from the Native helper, backed by a few literal numbers.
class StreamMovements : public StreamTest {
 protected:
  // Without target indices the endpoints belong to stream axes 0, 1 and so on, and there may be
  // fewer of them than the stream has axes.
  dto::StreamLineRequest Line(std::vector<dto::value_ptr<dto::Measurement>> endpoint, std::vector<int32_t> targets = {},
                              int32_t n = 1) {
    auto r = At<dto::StreamLineRequest>(n);
    r.type = dto::StreamSegmentType::Abs;
    r.endpoint = std::move(endpoint);
    r.targetAxesIndices = std::move(targets);
    return r;
  }
  // Serves both arcs and helices, which share this record; the endpoint list is only filled for a
  // helix. The four coordinates all differ, so a swapped pair shows in the sent command.
  dto::StreamArcRequest Arc(std::vector<int32_t> targets, std::vector<dto::value_ptr<dto::Measurement>> endpoint,
                            const std::string& unit = kDegrees) {
    auto r = At<dto::StreamArcRequest>(1);
    r.type = dto::StreamSegmentType::Abs;
    r.rotationDirection = dto::RotationDirection::Clockwise;
    r.centerX = M(1000, unit);
    r.centerY = M(2000, unit);
    r.endX = M(3000, unit);
    r.endY = M(4000, unit);
    r.targetAxesIndices = std::move(targets);
    r.endpoint = std::move(endpoint);
    return r;
  }
  // Faults are turned into errors here, so a movement that went wrong fails the test at this point
  // and not in a later step. The wait sends commands of its own, so tests read the history before
  // it or clear it after.
  void WaitIdle() {
    auto w = At<dto::StreamWaitUntilIdleRequest>();
    w.throwErrorOnFault = true;
    auto a = Call("device/stream_wait_until_idle", w);
    EXPECT_TRUE(a.ok()) << a.envelope.errorMessage;
  }
};

TEST_P(StreamMovements, LinesConvertEachCoordinateByItsStreamAxis) {
  // Stream axis 0 is the linear axis 1, stream axis 1 the rotary axis 2:
  // each coordinate converts only with its own axis's dimension.
  ASSERT_TRUE(SetupLive({1, 2, 3}).ok());
  const std::string mm = Native(1, 2, kMillimetres);
  const std::string deg = Native(2, 30, kDegrees);
  // 20 microsteps per micrometre, 6400 per degree.
  EXPECT_EQ(mm, "40000");
  // 2 mm are 2000 micrometres, and 2000 * 20 = 40000; 30 * 6400 = 192000. The literals keep the
  // test from comparing the conversion only with itself.
  EXPECT_EQ(deg, "192000");
  History();
  ASSERT_TRUE(Call("device/stream_line", Line({M(2, kMillimetres), M(30, kDegrees)})).ok());
  EXPECT_EQ(History(), "1 0 stream 1 line abs " + mm + " " + deg);
  // The coordinates follow the order of the targets: the first belongs to index 1, written as
  // letter b, the second to index 0, written as a.
  ASSERT_TRUE(Call("device/stream_line", Line({M(30, kDegrees), M(2, kMillimetres)}, {1, 0})).ok());
  EXPECT_EQ(History(), "1 0 stream 1 on b a line abs " + deg + " " + mm);
  // The same coordinates without targets put degrees on the linear axis. The line is refused as a
  // whole, before anything reaches the device.
  EXPECT_FALSE(Call("device/stream_line", Line({M(30, kDegrees), M(2, kMillimetres)})).ok());
  EXPECT_EQ(History(), "");

  // Relative, native.
  auto rel = Line({M(-100)});
  rel.type = dto::StreamSegmentType::Rel;
  auto relAnswer = Call("device/stream_line", rel);
  ASSERT_TRUE(relAnswer.ok()) << relAnswer.envelope.errorMessage;
  EXPECT_EQ(History(), "1 0 stream 1 line rel -100");
  WaitIdle();

  // The integrated stage's millimetres are whole microsteps, and the stream
  // moves the stage there.
  auto onStage = At<dto::StreamSetupLiveRequest>(1, false, 2);
  onStage.axes = {1};
  ASSERT_TRUE(Call("device/stream_setup_live", onStage).ok());
  const std::string steps = Native(1, 2.5, kMillimetres, 2);
  // Guards the comparison below: had the conversion left 2.5 as it is, both sides would still
  // agree.
  EXPECT_GT(std::atof(steps.c_str()), 1000) << steps;
  History();
  auto line = Line({M(2.5, kMillimetres)});
  line.device = 2;
  ASSERT_TRUE(Call("device/stream_line", line).ok());
  EXPECT_EQ(History(), "2 0 stream 1 line abs " + steps);
  auto wait = At<dto::StreamWaitUntilIdleRequest>(1, false, 2);
  // The position may only be read once the stage has arrived, so the wait has to come first.
  ASSERT_TRUE(Call("device/stream_wait_until_idle", wait).ok());
  EXPECT_EQ(chain_.Control("get 2 1 pos"), "OK " + steps);
}

TEST_P(StreamMovements, CountAndIndexChecksSendNothing) {
  // The call is stored as a function so that it runs inside the loop, under the trace naming its
  // case. The path is only a label; the lambda chooses the real one.
  struct Case {
    const char* path;
    std::function<Answer()> call;
    Errors kind;
    const char* message;
  };
  // Varies the number of targets and of endpoints separately, which is all that the helix checks
  // look at.
  auto helixWith = [this](std::vector<int32_t> targets, size_t endpoints) {
    auto r = Arc(std::move(targets), {});
    for (size_t i = 0; i < endpoints; i++) r.endpoint.push_back(M(1));
    return Call("device/stream_helix", r);
  };
  // A helix needs two targets for its arc plus one per endpoint: one endpoint makes 2 + 1 = 3, so
  // four targets are refused. With two targets and no endpoint the counts would agree, which is
  // why a missing endpoint is refused on its own.
  const Case cases[] = {
      {"line", [&] { return Call("device/stream_line", Line({M(1), M(2), M(3)}, {0, 1})); }, Errors::InvalidArgument,
       "The number of axes and the number of line endpoints are not equal."},
      {"helix", [&] { return helixWith({0, 1, 2, 3}, 1); }, Errors::InvalidArgument,
       "Invalid number of target axes 4 (expected 3)."},
      {"helix", [&] { return helixWith({}, 0); }, Errors::InvalidArgument,
       "No endpoint provided for the line component."},
      {"helix", [&] { return helixWith({0, 1}, 0); }, Errors::InvalidArgument,
       "No endpoint provided for the line component."},
      {"arc", [&] { return Call("device/stream_arc", Arc({0, 1, 2}, {})); }, Errors::InvalidArgument,
       "Invalid number of target axes (expected 2)."},
      {"circle",
       [&] {
         auto r = At<dto::StreamCircleRequest>(1);
         r.centerX = M(1);
         r.centerY = M(1);
         r.targetAxesIndices = {0, 1, 2};
         return Call("device/stream_circle", r);
       },
       Errors::InvalidArgument, "Invalid number of target axes (expected 2)."},
  };
  // Stream 1 has not been set up yet, so these cases also fix the order of the checks: the counts
  // are judged before the mode. The other way round, each case would end in a stream mode error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Answer a = c.call();
    EXPECT_EQ(a.envelope.errorType, c.kind);
    EXPECT_EQ(a.envelope.errorMessage, c.message);
  }
  // None of them made a record or sent anything.
  EXPECT_EQ(History(), "");
  EXPECT_EQ(Describe(1), "Stream 1 (Unknown) -> Device 1");

  // A disabled stream; then a target axis index equal to the axis count.
  auto disabled = Call("device/stream_line", Line({M(1)}));
  EXPECT_EQ(disabled.envelope.errorType, Errors::StreamMode);
  EXPECT_EQ(disabled.envelope.errorMessage,
            "The stream is disabled. Set up the stream in one of the permissable mode(s) for this action, those being: "
            "[Live Store StoreArbitrary].");
  ASSERT_TRUE(SetupLive({1, 2}).ok());
  History();
  // One endpoint and one target pass the count check, so it is the index that is refused. In a
  // stream of two axes the valid indices are 0 and 1.
  auto index = Call("device/stream_line", Line({M(1)}, {2}));
  EXPECT_EQ(index.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(index.envelope.errorMessage,
            "The stream has no axis with index 2. Axis indices must be greater than or equal to 0 and less than the "
            "number of axes in the stream (2).");
  EXPECT_EQ(History(), "");
}

TEST_P(StreamMovements, ArcsHelicesAndCircles) {
  ASSERT_TRUE(SetupLive({1, 2, 3}).ok());
  // Targets 1 and 2 are positions in the stream {1, 2, 3}, which makes them device axes 2 and 3. X
  // values therefore convert by axis 2 and Y values by axis 3, for example 1000 * 6400 = 6400000.
  const std::string d1 = Native(2, 1000, kDegrees), d2 = Native(3, 2000, kDegrees), d3 = Native(2, 3000, kDegrees),
                    d4 = Native(3, 4000, kDegrees);
  EXPECT_EQ(d1, "6400000");
  EXPECT_EQ(d2, "12800000");
  History();
  // Target axes 1 and 2 (both rotary): centre X, centre Y, end X, end Y.
  ASSERT_TRUE(Call("device/stream_arc", Arc({1, 2}, {})).ok());
  EXPECT_EQ(History(), "1 0 stream 1 on b c arc abs cw " + d1 + " " + d2 + " " + d3 + " " + d4);
  WaitIdle();
  const std::string fifth = Native(3, 3600, kDegrees);
  // Makes sure that the helix below has a real movement on its last axis.
  EXPECT_NE(fifth, "0");
  History();

  // A helix without target axes: the arc on axes 0 and 1, the fifth
  // coordinate on stream axis 2.
  auto helix = Arc({}, {M(3600, kDegrees)}, "");
  helix.rotationDirection = dto::RotationDirection::Counterclockwise;
  helix.type = dto::StreamSegmentType::Rel;
  auto helixAnswer = Call("device/stream_helix", helix);
  ASSERT_TRUE(helixAnswer.ok()) << helixAnswer.envelope.errorMessage;
  // The arc's own coordinates go out unchanged, and only the last one is converted, by device axis
  // 3. That shows that each coordinate carries its unit separately.
  EXPECT_EQ(History(), "1 0 stream 1 helix rel ccw 1000 2000 3000 4000 " + fifth);
  WaitIdle();
  History();

  auto circle = At<dto::StreamCircleRequest>(1);
  circle.type = dto::StreamSegmentType::Rel;
  circle.rotationDirection = dto::RotationDirection::Counterclockwise;
  circle.centerX = M(10);
  circle.centerY = M(20);
  ASSERT_TRUE(Call("device/stream_circle", circle).ok());
  // A circle ends where it starts, so only its centre is sent. Without targets it lies on the
  // first two stream axes and the command has no "on" part.
  EXPECT_EQ(History(), "1 0 stream 1 circle rel ccw 10 20");
}

TEST_P(StreamMovements, ArbitraryAxesTakeOnlyNativeValues) {
  auto setup = At<dto::StreamSetupStoreArbitraryAxesRequest>(1);
  setup.streamBuffer = 9;
  // Only a number of axes is given here, so the stream knows no axis by which a unit could be
  // converted.
  setup.axesCount = 2;
  ASSERT_TRUE(Call("device/stream_setup_store_arbitrary_axes", setup).ok());
  History();
  ASSERT_TRUE(Call("device/stream_line", Line({M(100), M(200)})).ok());
  EXPECT_EQ(History(), "1 0 stream 1 line abs 100 200");
  // One coordinate with a unit is enough to refuse the whole line, although the other one is
  // native.
  auto withUnit = Call("device/stream_line", Line({M(100), M(2, kMillimetres)}));
  EXPECT_EQ(withUnit.envelope.errorType, Errors::StreamMode);
  EXPECT_EQ(withUnit.envelope.errorMessage,
            "Command failed because it requires unit conversion, and the stream was setup with arbitrary axes. Setup "
            "stream with specific axes.");
  EXPECT_EQ(History(), "");
}

TEST_P(StreamMovements, WaitsBusyStateAndIdle) {
  ASSERT_TRUE(SetupLive({1, 2}).ok());
  History();
  auto seconds = At<dto::StreamWaitRequest>();
  seconds.time = 1.5;
  seconds.unit = "Time:seconds";
  ASSERT_TRUE(Call("device/stream_wait", seconds).ok());
  auto plain = At<dto::StreamWaitRequest>();
  plain.time = 2.7;
  ASSERT_TRUE(Call("device/stream_wait", plain).ok());
  // 1.5 s become 1500 ms. Without a unit the time already counts as milliseconds, and its fraction
  // is cut off, not rounded: 2.7 gives 2.
  EXPECT_EQ(History(), "1 0 stream 1 wait 1500 | 1 0 stream 1 wait 2");
  auto unknown = At<dto::StreamWaitRequest>();
  unknown.time = 1;
  unknown.unit = "Time:fortnights";
  EXPECT_FALSE(Call("device/stream_wait", unknown).ok());
  auto huge = At<dto::StreamWaitRequest>();
  // Far beyond any integer type, so it has to be refused before it is turned into a whole number
  // for the command.
  huge.time = 1e300;
  EXPECT_EQ(Call("device/stream_wait", huge).envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(History(), "");

  // Busy while the first axis moves, idle afterwards.
  ASSERT_EQ(chain_.Control("busy 1 1 400"), "OK");
  auto busy = Query<dto::BoolResponse>("device/stream_is_busy", At());
  ASSERT_TRUE(busy.ok()) << busy.message();
  EXPECT_TRUE(busy.record.value);
  // Lasts until the 400 ms of motion are over, so the query after it does not depend on timing.
  WaitIdle();
  EXPECT_FALSE(Query<dto::BoolResponse>("device/stream_is_busy", At()).record.value);

  // A fault flag fails the wait only when asked, and is cleared then.
  ASSERT_EQ(chain_.Control("warn 1 2 FS"), "OK");
  auto quiet = At<dto::StreamWaitUntilIdleRequest>();
  // The first wait passes with the flag set and leaves it in place, so the second one, with the
  // same record and the switch turned on, still finds it.
  ASSERT_TRUE(Call("device/stream_wait_until_idle", quiet).ok());
  quiet.throwErrorOnFault = true;
  auto loud = Call("device/stream_wait_until_idle", quiet);
  EXPECT_EQ(loud.envelope.errorType, Errors::StreamMovementFailed) << loud.envelope.errorMessage;
  EXPECT_EQ(chain_.Control("warn 1 2 clear"), "OK");
  // The clearing has to be among the commands sent to axis 2, the axis that carries the flag.
  EXPECT_NE(History().find("1 2 warnings clear"), std::string::npos);

  // Only live streams.
  ASSERT_TRUE(SetupStore(3, {1}, 2).ok());
  auto storing = Call("device/stream_wait_until_idle", At<dto::StreamWaitUntilIdleRequest>(2));
  EXPECT_EQ(storing.envelope.errorType, Errors::StreamMode);
  EXPECT_EQ(storing.envelope.errorMessage,
            "The stream is not setup in the right mode. Permissible mode(s) for action: [Live]. Current mode: Store.");
  // Stream 3 was never set up. The query then fails by mode and does not answer that the stream is
  // idle.
  EXPECT_EQ(Query<dto::BoolResponse>("device/stream_is_busy", At(3)).error(), Errors::StreamMode);
}

TEST_P(StreamMovements, CorkHoldCallAndDescriptions) {
  ASSERT_TRUE(SetupLive({1, 2}).ok());
  History();
  ASSERT_TRUE(Call("device/stream_cork", At()).ok());
  ASSERT_TRUE(Call("device/stream_uncork", At()).ok());
  auto hold = At<dto::StreamSetHoldRequest>();
  hold.hold = true;
  ASSERT_TRUE(Call("device/stream_set_hold", hold).ok());
  EXPECT_EQ(History(), "1 0 stream 1 fifo cork | 1 0 stream 1 fifo uncork | 1 0 stream 1 hold on");
  // Scripts the device's refusal, so no movement is needed to see it translated into a message
  // that tells the user what to do.
  ASSERT_EQ(chain_.Control("next 1 reject STATUSBUSY"), "OK");
  auto busy = Call("device/stream_cork", At());
  EXPECT_EQ(busy.envelope.errorType, Errors::DeviceBusy);
  EXPECT_EQ(busy.envelope.errorMessage, "Cannot cork busy stream. Wait for stream to become idle.");
  // Cork never makes a record: the device itself refuses a stream that is
  // not set up.
  History();
  EXPECT_EQ(Call("device/stream_cork", At(6)).envelope.errorType, Errors::BadData);
  EXPECT_EQ(History(), "1 0 stream 6 fifo cork");
  EXPECT_EQ(Describe(6), "Stream 6 (Unknown) -> Device 1");

  auto call = At<dto::StreamCallRequest>();
  // Both buffer numbers are filled in and differ, so the sent command shows which one was used: 4
  // for a stream, 5 for a PVT sequence.
  call.streamBuffer = 4;
  call.pvtBuffer = 5;
  ASSERT_TRUE(Call("device/stream_call", call).ok());
  ASSERT_TRUE(SetupStore(6, {1}, 2, true).ok());
  auto pvtCall = At<dto::StreamCallRequest>(2, true);
  pvtCall.streamBuffer = 4;
  pvtCall.pvtBuffer = 5;
  ASSERT_TRUE(Call("device/stream_call", pvtCall).ok());
  // The setup of the PVT sequence is in the same history, so the two calls are searched for and
  // the whole text is not compared.
  const std::string h = History();
  EXPECT_NE(h.find("1 0 stream 1 call 4"), std::string::npos) << h;
  EXPECT_NE(h.find("1 0 pvt 2 call 5"), std::string::npos) << h;
  // In contrast to cork, a call checks the recorded mode first and refuses a stream that has not
  // been set up.
  auto disabled = Call("device/stream_call", At<dto::StreamCallRequest>(3));
  EXPECT_EQ(disabled.envelope.errorMessage,
            "The stream is disabled. Set up the stream in one of the permissable mode(s) for this action, those being: "
            "[Live Store StoreArbitrary].");

  // A storing sequence is described by its buffer, with the axes in brackets, while a live stream
  // leads straight to its axes.
  EXPECT_EQ(Describe(2, true), "PVT Sequence 2 (Store) -> Buffer 6 (Axes [1]) -> Device 1");
  EXPECT_EQ(Describe(1), "Stream 1 (Live) -> Axes [1, 2] -> Device 1");
}

TEST_P(StreamMovements, StoredBuffersArePrintedListedAndErased) {
  ASSERT_TRUE(SetupStore(5, {1, 2}).ok());
  ASSERT_TRUE(Call("device/stream_line", Line({M(10), M(20)})).ok());
  ASSERT_TRUE(Generic("wait 100").ok());

  dto::StreamBufferGetContentRequest print;
  print.interfaceId = id_;
  print.device = 1;
  print.bufferNumber = 5;
  auto content = CallFor<dto::StreamBufferGetContentResponse>("device/stream_buffer_get_content", &print, mode());
  ASSERT_TRUE(content.ok()) << content.message();
  // The buffer begins with its own setup line, naming buffer 5 and two axes. Lines are kept
  // without the device and stream address they were sent with.
  EXPECT_EQ(content.record.bufferLines, (std::vector<std::string>{"setup store 5 2", "line abs 10 20", "wait 100"}));
  print.bufferNumber = 0;
  auto missing = CallFor<dto::StreamBufferGetContentResponse>("device/stream_buffer_get_content", &print, mode());
  EXPECT_EQ(missing.error(), Errors::BadData);
  EXPECT_EQ(missing.message(), "Verify that the buffer id is correct and that the buffer exists.");

  dto::StreamBufferList list;
  list.interfaceId = id_;
  list.device = 1;
  auto listed = CallFor<dto::IntArrayResponse>("device/stream_buffer_list", &list, mode());
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(listed.record.values, (std::vector<int32_t>{5}));
  // Stream and PVT buffers are listed separately, so buffer 5 must not show up here.
  list.pvt = true;
  EXPECT_TRUE(CallFor<dto::IntArrayResponse>("device/stream_buffer_list", &list, mode()).record.values.empty());

  dto::StreamBufferEraseRequest erase;
  erase.interfaceId = id_;
  erase.device = 1;
  erase.bufferNumber = 5;
  // Stream 1 is still storing into buffer 5, so the erase is refused until the stream is disabled
  // below.
  auto inUse = CallPath("device/stream_buffer_erase", &erase, mode());
  EXPECT_EQ(inUse.envelope.errorMessage, "Stream buffer is busy. Disable the stream first.");
  ASSERT_TRUE(Call("device/stream_disable", At()).ok());
  History();
  ASSERT_TRUE(CallPath("device/stream_buffer_erase", &erase, mode()).ok());
  EXPECT_EQ(History(), "1 0 stream buffer 5 erase");
  // The list request was switched to PVT buffers above. Without switching it back, the empty list
  // would say nothing about the erased stream buffer.
  list.pvt = false;
  EXPECT_TRUE(CallFor<dto::IntArrayResponse>("device/stream_buffer_list", &list, mode()).record.values.empty());
}

// Runs every test above once with parameter 0 and once with 1, so both ways of calling have to
// give the same results.
INSTANTIATE_TEST_SUITE_P(Modes, StreamMovements, ::testing::Values(0, 1), ModeName);

}  // namespace
}  // namespace streamtest
