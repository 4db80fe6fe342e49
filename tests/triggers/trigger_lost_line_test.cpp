// A line of "trigger print" lost on the link, through the C boundary against
// the simulated chain behind a proxy that loses exactly one device line
// (checksums on): the trigger states, and the saved state that reads them,
// fail and name the trigger whose heading is missing instead of shifting one
// trigger's lines onto another.
#include <gtest/gtest.h>

#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_triggers.h"
#include "savestate/records.h"
#include "support/chain_fixture.h"
#include "support/line_proxy.h"

namespace triggerlostlinetest {
using namespace testsupport;

class TriggerLostLine : public ChainTest {
 protected:
  TriggerLostLine() : ChainTest({.fixtureDb = true, .open = false}), link_(chain_.Port()) {}

  void SetUp() override {
    ChainTest::SetUp();
    if (HasFatalFailure()) return;
    id_ = Open(link_.Port());
    ASSERT_NE(id_, 0);
    // Trigger 2 has a condition, an action and a fire count; trigger 3 is
    // enabled without a limit; the others are empty and disabled.
    ASSERT_EQ(Send("trigger 2 when 1 pos > 1000"), "0");
    ASSERT_EQ(Send("trigger 2 action a 1 pos += 10"), "0");
    ASSERT_EQ(Send("trigger 2 enable 3"), "0");
    ASSERT_EQ(Send("trigger 3 enable"), "0");
  }

  std::string Send(const std::string& command) {
    auto req = To<dto::GenericCommandRequest>(1, 0);
    req.command = command;
    auto r = CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.data;
  }
  CallResult<dto::TriggerStates> States() {
    auto req = To<dto::DeviceEmptyRequest>(1);
    return CallFor<dto::TriggerStates>("triggers/get_trigger_states", &req, mode());
  }

  // Loses the next device line that ends with text (before its checksum).
  void DropNextEndingWith(const std::string& text) {
    link_.Drop(LineProxy::From::Device, " " + text + "(:[0-9A-Fa-f]{2})?$");
  }

  LineProxy link_;
};

TEST_P(TriggerLostLine, EveryLinePresentGivesEachTriggerItsOwnLines) {
  auto all = States();
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_TRUE(link_.Dropped().empty());
  ASSERT_EQ(all.record.states.size(), 6u);
  EXPECT_EQ(all.record.states[0]->condition, "when none");
  EXPECT_TRUE(all.record.states[0]->actions.empty());
  EXPECT_EQ(all.record.states[0]->firesTotal, 0);
  EXPECT_FALSE(all.record.states[0]->enabled);
  EXPECT_EQ(all.record.states[1]->condition, "when 1 pos > 1000");
  EXPECT_EQ(all.record.states[1]->actions, (std::vector<std::string>{"action a 1 pos += 10"}));
  EXPECT_EQ(all.record.states[1]->firesTotal, 3);
  EXPECT_EQ(all.record.states[1]->firesRemaining, 3);
  EXPECT_TRUE(all.record.states[1]->enabled);
  EXPECT_EQ(all.record.states[2]->firesTotal, -1);
  EXPECT_EQ(all.record.states[2]->firesRemaining, -1);
  EXPECT_EQ(all.record.states[5]->condition, "when none");
}

// The first, a middle and the last heading lost: the first and the middle
// leave the headings out of order, the last leaves fewer triggers than
// "trigger show" has words.
TEST_P(TriggerLostLine, ALostHeadingFailsTheStatesAndNamesTheTrigger) {
  struct Case {
    const char* heading;
    const char* message;
  } cases[] = {
      {"trigger 1",
       "The device's answer to \"trigger print\" lacks trigger 1: the heading \"trigger 2\" came in its place."},
      {"trigger 2",
       "The device's answer to \"trigger print\" lacks trigger 2: the heading \"trigger 3\" came in its place."},
      {"trigger 6",
       "The device's answer to \"trigger print\" lacks trigger 6: \"trigger show\" reports 6 triggers and the "
       "answer has 5."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    const size_t before = link_.Dropped().size();
    DropNextEndingWith(c.heading);
    auto all = States();
    const std::vector<std::string> dropped = link_.Dropped();
    ASSERT_EQ(dropped.size(), before + 1);
    EXPECT_NE(dropped.back().find(std::string(" ") + c.heading + ":"), std::string::npos) << dropped.back();
    EXPECT_FALSE(all.ok()) << all.record.states.size() << " states; the first has condition "
                           << (all.record.states.empty() ? "-" : all.record.states[0]->condition);
    EXPECT_EQ(all.error(), dto::Errors::InvalidResponse);
    EXPECT_EQ(all.message(), c.message);
    EXPECT_TRUE(all.record.states.empty());
    // The connection goes on: the next answer is whole again.
    auto again = States();
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again.record.states.size(), 6u);
  }
}

// Saved state reads the triggers through the same answer: it fails rather
// than keep trigger 2's configuration under trigger 1.
TEST_P(TriggerLostLine, SavedStateFailsWhenAHeadingIsLost) {
  ASSERT_NO_FATAL_FAILURE(Identify(1));
  auto req = To<dto::AxisEmptyRequest>(1);
  auto whole = CallFor<dto::StringResponse>("device/get_state", &req, mode());
  ASSERT_TRUE(whole.ok()) << whole.message();
  savestate::DeviceState saved;
  ASSERT_EQ(dbservice::dto::FromJson(whole.record.value, saved), nullptr);
  ASSERT_EQ(saved.Triggers.size(), 2u);
  EXPECT_EQ(saved.Triggers.at("2").When, "1 pos > 1000");
  EXPECT_EQ(saved.Triggers.at("2").A, "1 pos += 10");
  EXPECT_EQ(saved.Triggers.at("2").Count, 3);
  EXPECT_TRUE(saved.Triggers.at("3").Enabled);

  DropNextEndingWith("trigger 2");
  auto state = CallFor<dto::StringResponse>("device/get_state", &req, mode());
  ASSERT_EQ(link_.Dropped().size(), 1u);
  const std::string& json = state.record.value;
  EXPECT_FALSE(state.ok()) << json.substr(0, json.find("\"axes\""));
  EXPECT_EQ(state.error(), dto::Errors::InvalidResponse);
  EXPECT_EQ(state.message(),
            "The device's answer to \"trigger print\" lacks trigger 2: the heading \"trigger 3\" came in its place.");
}

INSTANTIATE_TEST_SUITE_P(Modes, TriggerLostLine, ::testing::Values(0, 1), ModeName);

}  // namespace triggerlostlinetest
