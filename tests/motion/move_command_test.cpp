// The movement commands other features send ready-made: the reply check,
// the wait, and the wait bounded by a time limit that stops the axis.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "dto/requests_motion.h"
#include "motion/motion.h"
#include "support/device_world.h"

namespace movecommandtest {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::DeviceWorld;

class MoveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, err] = w.devices->GetInterface(w.id);
    ASSERT_EQ(err, nullptr);
    connection = c;
    ASSERT_EQ(w.chain.Control("set 1 1 limit.cycle.dist 3600"), "OK");
  }
  std::string History() {
    std::string h = w.chain.Control("history");
    EXPECT_EQ(w.chain.Control("history clear"), "OK");
    return h.size() > 3 ? h.substr(3) : "";
  }
  DeviceWorld w;
  std::shared_ptr<ioc::ASCIICommunicationInterface> connection;
};

TEST_F(MoveCommands, MoveCommandChecksTheReplyAndWaitsWhenAsked) {
  EXPECT_EQ(motion::MoveCommand(*connection, {w.id, 1, 2, true}, "move abs 1000 16384"), nullptr);
  EXPECT_EQ(w.chain.Control("get 1 2 pos"), "OK 1000");
  ASSERT_EQ(w.chain.Control("warn 1 2 FS"), "OK");
  auto err = motion::MoveCommand(*connection, {w.id, 1, 2, false}, "move abs 0");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::MovementFailed);
  auto rejected = motion::MoveCommand(*connection, {w.id, 1, 2, true}, "move abs -5");
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->Type(), dto::Errors::BadData);
}

TEST_F(MoveCommands, ATimeLimitThatPassesStopsTheAxis) {
  History();
  const auto start = Clock::now();
  auto r = motion::MoveCommandTimeout(*connection, {w.id, 1, 1, true}, "move vel 1000", 300ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.err, nullptr) << r.err->Message();  // the stop went well
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 2s);
  const std::string sent = History();
  EXPECT_EQ(sent.rfind("1 1 move vel 1000 | 1 1", 0), 0u) << sent;
  EXPECT_NE(sent.find("1 1 stop"), std::string::npos) << sent;
  EXPECT_EQ(w.chain.Control("get 1 0 pos").substr(0, 3), "OK ");
  // The axis has stopped: it stays where it is.
  const std::string here = w.chain.Control("get 1 1 pos");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.chain.Control("get 1 1 pos"), here);
}

TEST_F(MoveCommands, AMoveEndingInTimeIsNotTimedOut) {
  auto r = motion::MoveCommandTimeout(*connection, {w.id, 1, 2, true}, "move abs 500 16384", 5s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(w.chain.Control("get 1 2 pos"), "OK 500");
  // Without the wait flag nothing is waited for and nothing times out.
  History();
  r = motion::MoveCommandTimeout(*connection, {w.id, 1, 1, false}, "move vel 1000", 0ns);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(History(), "1 1 move vel 1000");
  // A time limit of 0 (or less) stops at once; one beyond any clock is capped.
  r = motion::MoveCommandTimeout(*connection, {w.id, 1, 1, true}, "move vel 1000", -5s);
  EXPECT_TRUE(r.timedOut);
  r = motion::MoveCommandTimeout(*connection, {w.id, 1, 2, true}, "move abs 0 16384",
                                 std::chrono::nanoseconds::max());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, nullptr);
}

TEST_F(MoveCommands, AnAxisThatIgnoresTheStopEndsTheCallWithTimeout) {
  // The call once waited for as long as the axis moved on after the stop,
  // and for ever for an axis that never turned idle.
  ASSERT_EQ(w.chain.Control("ignorestop 1 1 on"), "OK");
  History();
  const auto start = Clock::now();
  auto r = motion::MoveCommandTimeout(*connection, {w.id, 1, 1, true}, "move vel 1000", 300ms);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Type(), dto::Errors::Timeout);
  EXPECT_EQ(r.err->Message(), "The axis did not stop within 2 s of the stop sent when the time limit passed.");
  EXPECT_GE(took, 300ms + motion::kStopGrace);
  EXPECT_LT(took, 15s);
  EXPECT_NE(History().find("1 1 stop"), std::string::npos);
  ASSERT_EQ(w.chain.Control("ignorestop 1 1 off"), "OK");
  EXPECT_EQ(motion::MoveCommand(*connection, {w.id, 1, 1, true}, "stop"), nullptr);
}

TEST_F(MoveCommands, AWaitFailingBeforeTheTimeLimitGivesItsError) {
  ASSERT_EQ(w.chain.Control("set 1 0 comm.alert 0"), "OK");
  std::thread fault([this] {
    std::this_thread::sleep_for(150ms);
    w.chain.Control("fault 1 1 FS");
  });
  auto r = motion::MoveCommandTimeout(*connection, {w.id, 1, 1, true}, "move vel 1000", 5s);
  fault.join();
  EXPECT_FALSE(r.timedOut);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Type(), dto::Errors::MovementFailed);
}

}  // namespace movecommandtest

namespace movecommandtest {

TEST_F(MoveCommands, TheAxisMoverReadsLimitsInNativeUnitsAndDrivesByRecordsOfEitherKind) {
  motion::movementManager mover(*w.gateway, *w.devices);
  ASSERT_EQ(w.chain.Control("set 1 2 limit.max 12345"), "OK");
  auto [max, err] = mover.GetLimitBound(moveable::MoverEmptyRequest(w.id, 1, 2), true, "");
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(max.value, 12345);
  auto [min, minErr] = mover.GetLimitBound(moveable::MoverEmptyRequest(w.id, 1, 2), false, "");
  ASSERT_EQ(minErr, nullptr);
  EXPECT_EQ(min.value, 0);

  // A lockstep record names its group where an axis record names its axis;
  // the axis mover takes the number as an axis.
  dto::LockstepMoveRequest group;
  group.interfaceId = w.id;
  group.device = 1;
  group.lockstepGroupId = 2;
  group.type = dto::AxisMoveType::Abs;
  group.arg = 700;
  group.velocity = 16384;
  group.waitUntilIdle = true;
  const moveable::MoveRequest view(group);
  EXPECT_EQ(view.MoverNumber, 2);
  EXPECT_EQ(mover.Move(view), nullptr);
  EXPECT_EQ(w.chain.Control("get 1 2 pos"), "OK 700");
  dto::DeviceHomeRequest home;
  home.interfaceId = w.id;
  home.device = 1;
  home.axis = 2;
  home.waitUntilIdle = true;
  EXPECT_EQ(mover.Home(home), nullptr);
  EXPECT_EQ(w.chain.Control("get 1 2 pos"), "OK 0");
}

}  // namespace movecommandtest

namespace movecommandtest {

// The fault checks of a movement command, each with a deadline, so that a
// check that misses its flag fails here at once instead of leaving a wait
// to run on. A fault flag on the command's own reply fails the command;
// one raised while the axis moves ends the wait with the movement's
// failure, a new command or manual control ends it as interrupted; a
// warning alone ends nothing.
TEST_F(MoveCommands, FaultFlagsFailTheReplyAndEndTheWait) {
  struct Reply {
    const char* flag;
    std::optional<dto::Errors> kind;  // none: the command goes through
  } replies[] = {{"FS", dto::Errors::MovementFailed},
                 {"FQ", dto::Errors::MovementFailed},
                 {"WL", dto::Errors::MovementFailed},
                 {"WR", std::nullopt},
                 {"NC", std::nullopt}};
  for (const Reply& c : replies) {
    ASSERT_EQ(w.chain.Control("warn 1 2 clear"), "OK");
    ASSERT_EQ(w.chain.Control(std::string("warn 1 2 ") + c.flag), "OK");
    auto err = motion::MoveCommand(*connection, {w.id, 1, 2, false}, "move rel 10");
    if (c.kind) {
      ASSERT_NE(err, nullptr) << c.flag;
      EXPECT_EQ(err->Type(), *c.kind) << c.flag;
    } else {
      EXPECT_EQ(err, nullptr) << c.flag << ": " << err->Message();
    }
  }
  ASSERT_EQ(w.chain.Control("warn 1 2 clear"), "OK");

  struct During {
    const char* flag;
    dto::Errors kind;
  } during[] = {{"FS", dto::Errors::MovementFailed},
                {"WL", dto::Errors::MovementFailed},
                {"NI", dto::Errors::MovementInterrupted},
                {"NC", dto::Errors::MovementInterrupted}};
  for (bool limited : {false, true}) {
    for (const During& c : during) {
      SCOPED_TRACE(std::string(c.flag) + (limited ? " with a time limit" : ""));
      ASSERT_EQ(w.chain.Control("warn 1 1 clear"), "OK");
      // The axis moves until something stops it.
      auto pending = std::async(std::launch::async, [&]() -> motion::TimedResult {
        if (limited) return motion::MoveCommandTimeout(*connection, {w.id, 1, 1, true}, "move vel 1000", 60s);
        return {false, motion::MoveCommand(*connection, {w.id, 1, 1, true}, "move vel 1000")};
      });
      std::this_thread::sleep_for(150ms);
      ASSERT_EQ(w.chain.Control(std::string("warn 1 1 ") + c.flag), "OK");
      const bool ended = pending.wait_for(3s) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the wait went on after the flag";
      if (!ended) {
        ASSERT_EQ(w.chain.Control("fault 1 1 FS"), "OK");  // stops the axis, ends the wait
      }
      const motion::TimedResult r = pending.get();
      EXPECT_FALSE(r.timedOut);
      ASSERT_NE(r.err, nullptr);
      EXPECT_EQ(r.err->Type(), c.kind) << r.err->Message();
      ASSERT_EQ(w.chain.Control("fault 1 1 FS"), "OK");  // the axis stops for the next case
    }
  }
}

}  // namespace movecommandtest
