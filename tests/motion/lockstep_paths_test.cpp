// Lockstep groups through the C boundary against the simulated chain: the
// device's info reply, enabling and disabling, the cache that spares info
// queries, the tolerance forms and the description.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dto/error_data.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_motion.h"
#include "support/chain_fixture.h"
#include "support/host_calls.h"

namespace locksteppathstest {
using namespace testsupport;
using namespace std::chrono_literals;
using dto::Errors;

// Each test builds a request for a group on device 1, sends it through a path-based library call,
// and checks both the answer the caller gets and the commands the chain recorded. Control lines
// prepare the chain first: they set positions, raise flags, or script or reject the next reply.
// Reading the history also empties it, so a bare History() call discards earlier traffic and the
// next comparison covers only what was sent since. Whether an info query appears in that history
// shows whether the cached group was used, so the order of enables, disables and queries within a
// test matters.
constexpr const char* kNotEnabled = "Command has failed because the lockstep group is not enabled.";

class LockstepPaths : public ChainTest {
 protected:
  // Three axes let a group leave one out, such as {1, 3}, and still allow a group with two
  // secondary axes.
  LockstepPaths() : ChainTest({.chain = {.devices = 1, .axes = 3, .extraArgs = {}}}) {}
  // Fills the fields that the group requests share; whatever else R has keeps its default until
  // the caller sets it.
  template <class R = dto::LockstepEmptyRequest>
  R Group(int32_t group = 1) {
    R r;
    r.interfaceId = id_;
    r.device = 1;
    r.lockstepGroupId = group;
    return r;
  }
  // The order of the axes matters: the first becomes the primary, whose position stands for the
  // group, and the others are the secondaries.
  Answer Enable(std::vector<int32_t> axes, int32_t group = 1) {
    auto r = Group<dto::LockstepEnableRequest>(group);
    r.axes = std::move(axes);
    return CallPath("device/lockstep_enable", &r, mode());
  }
  Answer Disable(int32_t group = 1) {
    auto r = Group(group);
    return CallPath("device/lockstep_disable", &r, mode());
  }
  // Resp comes first because it cannot be deduced from the arguments. R must be the request type
  // the path expects, so the offset, twist and position queries name LockstepGetRequest
  // explicitly.
  template <class Resp, class R = dto::LockstepEmptyRequest>
  CallResult<Resp> Query(const std::string& path, int32_t group = 1) {
    auto r = Group<R>(group);
    return CallFor<Resp>(path, &r, mode());
  }
  Answer Plainly(const std::string& path) {
    auto r = Group();
    return CallPath(path, &r, mode());
  }
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

};

TEST_P(LockstepPaths, InfoRepliesAreParsed) {
  // A reply holds the primary axis and then a triple of axis, offset and twist for each secondary.
  // "2 1 -100 0 3 40 1.25" gives axes 2, 1, 3, offsets -100 and 40, and twists 0 and 1.25, so
  // offsets and twists have one entry fewer than axes. Words left over after the last full triple
  // are ignored.
  struct Case {
    const char* data;
    bool enabled;
    std::vector<int32_t> axes;
    std::vector<double> offsets, twists;
  };
  const Case cases[] = {
      {"1 3 25.5 -0.5", true, {1, 3}, {25.5}, {-0.5}},
      {"2 1 -100 0 3 40 1.25", true, {2, 1, 3}, {-100, 40}, {0, 1.25}},
      {"1 2 10 0.5 3", true, {1, 2}, {10}, {0.5}},        // one word too many
      {"1 2 10 0.5 3 7", true, {1, 2}, {10}, {0.5}},      // two words too many
      {"3", true, {3}, {}, {}},
      {"disabled", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // A scripted reply serves one command only, so it is set again before each of the three
    // queries.
    const std::string script = std::string("next 1 data ") + c.data;
    ASSERT_EQ(chain_.Control(script), "OK");
    auto axes = Query<dto::LockstepGetAxisNumbersResponse>("device/lockstep_get_axis_numbers");
    ASSERT_EQ(chain_.Control(script), "OK");
    auto offsets = Query<dto::DoubleArrayResponse, dto::LockstepGetRequest>("device/lockstep_get_offsets");
    ASSERT_EQ(chain_.Control(script), "OK");
    auto twists = Query<dto::DoubleArrayResponse, dto::LockstepGetRequest>("device/lockstep_get_twists");
    if (!c.enabled) {
      for (const std::string& m : {axes.message(), offsets.message(), twists.message()}) EXPECT_EQ(m, kNotEnabled);
      EXPECT_EQ(axes.error(), Errors::LockstepNotEnabled);
      continue;
    }
    ASSERT_TRUE(axes.ok()) << axes.message();
    EXPECT_EQ(axes.record.axes, c.axes);
    EXPECT_EQ(offsets.record.values, c.offsets);
    EXPECT_EQ(twists.record.values, c.twists);
  }
  // Three queries for each of six cases make 18 info commands: none of these lookups is answered
  // from what an earlier reply said.
  EXPECT_EQ(Count(History(), "1 0 lockstep 1 info"), 3 * std::size(cases));

  // One bad word spoils the whole reply: text in place of a number, a number with trailing
  // letters, a fraction where an axis number belongs, or a value that is not finite. The error
  // message quotes the reply in full.
  for (const char* bad : {"1 2 x 0.5", "one", "1 2 3 0.5z", "1.5 2 3 4", "1 2 nan 0.5", "1 2 10 -inf"}) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(chain_.Control(std::string("next 1 data ") + bad), "OK");
    auto r = Query<dto::LockstepGetAxisNumbersResponse>("device/lockstep_get_axis_numbers");
    EXPECT_EQ(r.error(), Errors::InvalidData);
    EXPECT_EQ(r.message(), std::string("Failed to parse lockstepInfoResponseParts: ") + bad);
  }
}

TEST_P(LockstepPaths, EnableDisableAndTheCache) {
  // Fewer than two axes: nothing is sent.
  for (auto axes : {std::vector<int32_t>{2}, std::vector<int32_t>{}}) {
    auto a = Enable(axes);
    EXPECT_EQ(a.envelope.errorType, Errors::InvalidArgument);
    EXPECT_EQ(a.envelope.errorMessage, "Lockstep must be enabled on at least two axes (provided: " +
                                           std::to_string(axes.size()) + ").");
  }
  EXPECT_EQ(History(), "");

  // The device moves axis 3 away first, so the group has an offset.
  ASSERT_EQ(chain_.Control("set 1 3 pos 500"), "OK");
  History();
  auto enabled = Enable({2, 3});
  ASSERT_TRUE(enabled.ok()) << enabled.envelope.errorMessage;
  EXPECT_EQ(History(), "1 0 lockstep 1 setup enable 2 3");
  EXPECT_EQ(chain_.Control("get 1 0 pos").substr(0, 3), "OK ");

  // Position comes from the cache: only the primary axis is read.
  auto pos = Query<dto::DoubleResponse, dto::LockstepGetRequest>("device/lockstep_get_pos");
  ASSERT_TRUE(pos.ok()) << pos.message();
  // Axis 2 is the primary and stands at 0 while axis 3 is at 500, so reading the wrong axis would
  // show up in the value.
  EXPECT_EQ(pos.record.value, 0);
  EXPECT_EQ(History(), "1 2 get pos");

  // Enabled state always asks; offsets and twists read the device directly.
  auto on = Query<dto::BoolResponse>("device/lockstep_is_enabled");
  EXPECT_TRUE(on.ok() && on.record.value);
  auto offsets = Query<dto::DoubleArrayResponse, dto::LockstepGetRequest>("device/lockstep_get_offsets");
  // The offset is axis 3's 500 less the primary's 0, and the primary has no entry of its own.
  EXPECT_EQ(offsets.record.values, std::vector<double>{500});
  auto twists = Query<dto::DoubleArrayResponse, dto::LockstepGetRequest>("device/lockstep_get_twists");
  EXPECT_EQ(twists.record.values, std::vector<double>{0});
  auto axes = Query<dto::LockstepGetAxisNumbersResponse>("device/lockstep_get_axis_numbers");
  EXPECT_EQ(axes.record.axes, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(Count(History(), "lockstep 1 info"), 4u);

  // Disable drops the entry first; then the group is gone everywhere.
  EXPECT_TRUE(Disable().ok());
  EXPECT_EQ(History(), "1 0 lockstep 1 setup disable");
  pos = Query<dto::DoubleResponse, dto::LockstepGetRequest>("device/lockstep_get_pos");
  EXPECT_EQ(pos.error(), Errors::LockstepNotEnabled);
  EXPECT_EQ(pos.message(), kNotEnabled);
  on = Query<dto::BoolResponse>("device/lockstep_is_enabled");
  EXPECT_TRUE(on.ok() && !on.record.value);
  // The first info query comes from the position request, which no longer has a cached entry to
  // use; the second comes from the enabled query.
  EXPECT_EQ(History(), "1 0 lockstep 1 info | 1 0 lockstep 1 info");

  // The device already has it disabled (BADDATA): still a success.
  EXPECT_TRUE(Disable().ok());
  // Another rejection is an error, and the entry stays dropped.
  ASSERT_TRUE(Enable({1, 2}).ok());
  // The rejection hits the disable command itself, so the device keeps the group enabled while the
  // library has already dropped its entry.
  ASSERT_EQ(chain_.Control("next 1 reject STATUSBUSY"), "OK");
  auto failed = Disable();
  EXPECT_EQ(failed.envelope.errorType, Errors::CommandFailed);
  History();
  EXPECT_TRUE(Query<dto::BoolResponse>("device/lockstep_is_parked").ok());  // asks, finds it still enabled
  // The info query has to come first here because the failed disable removed the entry.
  EXPECT_EQ(History(), "1 0 lockstep 1 info | 1 0 lockstep 1 get parking.state");
  // An enable the device refuses leaves the cache as it was.
  auto refused = Enable({1, 3});
  // The device still holds the group on axes 1 and 2. Unlike a disable of a disabled group, an
  // enable of an enabled one is reported to the caller.
  EXPECT_EQ(refused.envelope.errorType, Errors::BadData);
}

TEST_P(LockstepPaths, ToleranceLetterForms) {
  ASSERT_TRUE(Enable({1, 2, 3}).ok());
  History();
  // Indexes 0 and -1 both send the form without a letter. Secondaries are named from b, so index 1
  // gives b and index 2 gives c; with three axes, index 3 is the first one refused.
  struct Case {
    int32_t index;
    std::string sent;  // empty: refused
  };
  const Case cases[] = {
      {0, "1 0 lockstep 1 set tolerance 5"},   {-1, "1 0 lockstep 1 set tolerance 5"},
      {1, "1 0 lockstep 1 set b tolerance 5"}, {2, "1 0 lockstep 1 set c tolerance 5"},
      {3, ""},                                 {99, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto r = Group<dto::LockstepSetRequest>();
    r.value = 5;
    r.axisIndex = c.index;
    auto a = CallPath("device/lockstep_set_tolerance", &r, mode());
    if (c.sent.empty()) {
      EXPECT_EQ(a.envelope.errorType, Errors::InvalidArgument);
      EXPECT_EQ(a.envelope.errorMessage, "Axis index is out of range.");
      // The range check uses the cached axes, so a refused index causes no traffic at all.
      EXPECT_EQ(History(), "");
    } else {
      EXPECT_TRUE(a.ok()) << a.envelope.errorMessage;
      EXPECT_EQ(History(), c.sent);
    }
  }
  // Group 2 is not enabled: nothing but the info query is sent.
  auto r = Group<dto::LockstepSetRequest>(2);
  r.value = 5;
  auto a = CallPath("device/lockstep_set_tolerance", &r, mode());
  EXPECT_EQ(a.envelope.errorType, Errors::LockstepNotEnabled);
  EXPECT_EQ(History(), "1 0 lockstep 2 info");
}

TEST_P(LockstepPaths, Description) {
  auto text = Query<dto::StringResponse>("device/lockstep_to_string", 2);
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text.record.value.rfind("Lockstep 2 -> Device 1", 0), 0u) << text.record.value;
  // The text to match stops before the port number, which the test does not fix.
  EXPECT_NE(text.record.value.find(" -> Connection " + std::to_string(id_) + " (ASCII TCP: 127.0.0.1:"), std::string::npos) << text.record.value;
  EXPECT_EQ(History(), "");  // the group is not looked up

  dto::InterfaceEmptyRequest free;
  free.interfaceId = id_;
  ASSERT_TRUE(CallPath("interface/free", &free, mode()).ok());
  text = Query<dto::StringResponse>("device/lockstep_to_string", 2);
  // Cleared only after the query, because Group() copies id_ into the request and the description
  // must be asked for the connection just freed.
  id_ = 0;
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text.record.value, "Lockstep 2 -> Device 1 -> Connection Closed");
}

// ---- group motion ------------------------------------------------------------------------------

TEST_P(LockstepPaths, AGroupMoveMovesEveryAxisAtItsOffset) {
  // Set before the enable so that the group takes 500 as axis 2's offset; the absolute move to
  // 1000 then brings axis 2 to 1000 + 500 = 1500.
  ASSERT_EQ(chain_.Control("set 1 2 pos 500"), "OK");
  ASSERT_TRUE(Enable({1, 2}).ok());
  History();
  auto r = Group<dto::LockstepMoveRequest>();
  r.type = dto::AxisMoveType::Abs;
  r.arg = 1000;
  r.velocity = 16384;
  r.waitUntilIdle = true;
  auto a = CallPath("device/lockstep_move", &r, mode());
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  EXPECT_EQ(chain_.Control("get 1 1 pos"), "OK 1000");
  EXPECT_EQ(chain_.Control("get 1 2 pos"), "OK 1500");
  const std::string sent = History();
  EXPECT_EQ(sent.rfind("1 0 lockstep 1 move abs 1000 16384 | 1 1", 0), 0u) << sent;
  EXPECT_NE(sent.find("1 2 warnings clear"), std::string::npos) << sent;  // the secondary axis after the wait

  // Max and Min carry no position; a sinusoid without count no count word.
  r.type = dto::AxisMoveType::Min;
  // The request is reused, so the velocity is reset to keep its word out of the command. The old
  // arg of 1000 stays set and must not appear after "min".
  r.velocity = 0;
  r.waitUntilIdle = false;
  EXPECT_TRUE(CallPath("device/lockstep_move", &r, mode()).ok());
  auto sin = Group<dto::LockstepMoveSinRequest>();
  sin.amplitude = 100;
  sin.period = 2000;
  EXPECT_TRUE(CallPath("device/lockstep_move_sin", &sin, mode()).ok());
  auto busy = Query<dto::BoolResponse>("device/lockstep_is_busy");
  EXPECT_TRUE(busy.ok() && busy.record.value);
  auto stop = Group<dto::LockstepStopRequest>();
  stop.waitUntilIdle = true;
  EXPECT_TRUE(CallPath("device/lockstep_move_sin_stop", &stop, mode()).ok());
  const std::string moves = History();
  // Only the start is compared, since the number of polls after it depends on timing.
  EXPECT_EQ(moves.rfind("1 0 lockstep 1 move min | 1 0 lockstep 1 move sin 100 2000 | ", 0), 0u) << moves;
  EXPECT_NE(moves.find("1 0 lockstep 1 move sin stop"), std::string::npos) << moves;
}

TEST_P(LockstepPaths, TheSpeedFallbackTakesTheSlowestUsableAxis) {
  ASSERT_TRUE(Enable({1, 3}).ok());
  ASSERT_EQ(chain_.Control("set 1 3 maxspeed 2000"), "OK");
  // The words of the reply belong to axes 1, 2 and 3 in turn, and the lower of the group's two
  // usable values is sent. "5000 1 3000" gives 3000, not the 1 of axis 2. A missing word for a
  // group axis is an error even when the other axis has a speed, whereas "NA" merely drops that
  // axis from the comparison.
  struct Case {
    const char* maxspeed;  // scripted "get maxspeed" data; empty: the device's own
    std::string speed;     // empty: InvalidData, nothing moves
  };
  const Case cases[] = {
      {"", "2000"},
      {"5000 1 3000", "3000"},      // axis 2 is not in the group
      {"NA 9 3000", "3000"},        // "NA" is skipped
      {"5000 9 NA", "5000"},
      {"5000 9", ""},               // no entry for axis 3
      {"NA 9 NA", ""},              // nothing usable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxspeed);
    // The moves do not wait, so the previous case may have left the group in motion or with flags
    // raised.
    ASSERT_EQ(chain_.Control("busy 1 0 0"), "OK");
    ASSERT_EQ(chain_.Control("warn 1 0 clear"), "OK");
    History();
    // The scripted data must reach the maxspeed query. It does because the group is cached and no
    // info query goes out first.
    if (*c.maxspeed) {
      ASSERT_EQ(chain_.Control(std::string("next 1 data ") + c.maxspeed), "OK");
    }
    auto r = Group<dto::LockstepMoveRequest>();
    r.type = dto::AxisMoveType::Abs;
    r.arg = 1000;
    // Acceleration follows speed in the move command, so setting it with no velocity forces a
    // speed to be looked up.
    r.acceleration = 100;
    auto a = CallPath("device/lockstep_move", &r, mode());
    if (c.speed.empty()) {
      EXPECT_EQ(a.envelope.errorType, Errors::InvalidData);
      EXPECT_EQ(History(), "1 0 get maxspeed");
    } else {
      EXPECT_TRUE(a.ok()) << a.envelope.errorMessage;
      EXPECT_EQ(History(), "1 0 get maxspeed | 1 0 lockstep 1 move abs 1000 " + c.speed + " 100");
    }
  }
}

TEST_P(LockstepPaths, FaultsOfSecondaryAxesAfterTheWaitAndThePrecedenceOfTheWait) {
  ASSERT_TRUE(Enable({1, 2}).ok());
  // Starts a one-second group move with the wait and raises the flags
  // while it runs.
  auto moveRaising = [this](std::vector<std::string> flags) {
    auto r = Group<dto::LockstepMoveRequest>();
    r.type = dto::AxisMoveType::Rel;
    r.arg = 10000;  // a second
    r.velocity = 16384;
    r.waitUntilIdle = true;
    // The task borrows r by reference, which holds because the lambda waits for the result before
    // it returns.
    auto running = std::async(std::launch::async, [&r, this] { return CallPath("device/lockstep_move", &r, mode()); });
    // Long enough for the move to have started, and well short of its end, so the flags are raised
    // in mid-motion.
    std::this_thread::sleep_for(300ms);
    // A fatal ASSERT cannot be used here, as it returns void and this lambda returns an Answer.
    for (const std::string& f : flags) EXPECT_EQ(chain_.Control(f), "OK");
    return running.get();
  };
  auto a = moveRaising({"warn 1 2 FS"});
  EXPECT_EQ(a.envelope.errorType, Errors::MovementFailed) << a.envelope.errorMessage;
  dto::ExceptionsMovementFailedExceptionData detail;
  a.Record(detail, mode());
  EXPECT_EQ(detail.axis, 2);
  EXPECT_EQ(detail.warnings, std::vector<std::string>{"FS"});

  // Both the primary (during the wait) and the secondary: the wait's error.
  a = moveRaising({"warn 1 2 FS", "warn 1 1 FS"});
  EXPECT_EQ(a.envelope.errorType, Errors::MovementFailed);
  a.Record(detail, mode());
  // Axis 2's flag was raised first, so the choice of axis 1 does not follow the order in which the
  // faults appeared.
  EXPECT_EQ(detail.axis, 1);
  EXPECT_NE(History().find("1 2 warnings clear"), std::string::npos);  // the secondary was read all the same

  // The plain wait tests the secondary axes only when asked to.
  ASSERT_EQ(chain_.Control("busy 1 0 0"), "OK");  // the failed wait left the group moving
  ASSERT_EQ(chain_.Control("warn 1 0 clear"), "OK");
  ASSERT_EQ(chain_.Control("warn 1 2 FS"), "OK");
  History();
  auto wait = Group<dto::LockstepWaitUntilIdleRequest>();
  wait.throwErrorOnFault = false;
  EXPECT_TRUE(CallPath("device/lockstep_wait_until_idle", &wait, mode()).ok());
  const std::string polls = History();
  EXPECT_EQ(polls.rfind("1 1", 0), 0u) << polls;
  EXPECT_EQ(polls.find("warnings"), std::string::npos) << polls;
  wait.throwErrorOnFault = true;
  // The first wait never read the warnings, so axis 2's flag is still raised for this one to find.
  a = CallPath("device/lockstep_wait_until_idle", &wait, mode());
  EXPECT_EQ(a.envelope.errorType, Errors::MovementFailed);
  const std::string checked = History();
  EXPECT_NE(checked.find("1 2 warnings clear"), std::string::npos) << checked;
}

TEST_P(LockstepPaths, ParkingAGroup) {
  ASSERT_TRUE(Enable({1, 2}).ok());
  // Only the secondary axis is put in motion, which is enough to refuse parking the whole group.
  ASSERT_EQ(chain_.Control("busy 1 2 2000"), "OK");
  auto a = Plainly("device/lockstep_park");
  EXPECT_EQ(a.envelope.errorType, Errors::CommandFailed);
  EXPECT_EQ(a.envelope.errorMessage, "Lockstep group cannot be parked while in motion.");
  ASSERT_EQ(chain_.Control("busy 1 0 0"), "OK");
  EXPECT_TRUE(Plainly("device/lockstep_park").ok());
  auto parked = Query<dto::BoolResponse>("device/lockstep_is_parked");
  EXPECT_TRUE(parked.ok() && parked.record.value);
  EXPECT_TRUE(Plainly("device/lockstep_unpark").ok());
  parked = Query<dto::BoolResponse>("device/lockstep_is_parked");
  EXPECT_TRUE(parked.ok() && !parked.record.value);
  // Nothing of it works on a group that is not enabled.
  auto r = Group(3);
  EXPECT_EQ(CallPath("device/lockstep_park", &r, mode()).envelope.errorType, Errors::LockstepNotEnabled);
}

INSTANTIATE_TEST_SUITE_P(Modes, LockstepPaths, ::testing::Values(0, 1), ModeName);

}  // namespace locksteppathstest
