// Reading trigger states from a device's answers: the print lines of one
// trigger, the grouped print-out of all triggers and the "trigger show" data.
#include <gtest/gtest.h>

#include "triggers/trigger_state.h"
#include "triggers/triggers_manager.h"

namespace {
using namespace triggers;

// Print lines give the condition, the number of actions and the total of fires. The total comes
// from the enable line: "enable 3" gives 3, a bare "enable" gives -1, and lines with no enable
// give 0.
TEST(TriggerState, PrintLinesGiveConditionActionsAndTotal) {
  struct Case {
    std::vector<std::string> lines;
    std::string condition;
    size_t actions;
    // Also -1 when the text after "enable" cannot be used as a count: 99999999999 does not fit an
    // int32_t, and "12 x" does not end in its digits.
    int32_t total;
  } cases[] = {
      {{"0", "when 1 pos > 1000", "action a 1 pos += 10", "enable 3"}, "when 1 pos > 1000", 1, 3},
      {{"when 1 pos > 1000", "enable"}, "when 1 pos > 1000", 0, -1},
      {{"when 1 pos > 1000", "action a x", "action b y"}, "when 1 pos > 1000", 2, 0},
      // The last condition wins; unknown lines are ignored.
      {{"when a", "status ok", "when b", "disable"}, "when b", 0, 0},
      // Digits only count at the very end.
      {{"enable 12 x"}, "", 0, -1},
      {{"enable 99999999999"}, "", 0, -1},
  };
  for (const auto& c : cases) {
    const dto::AsciiTriggerState s = parseTriggerState(c.lines);
    EXPECT_EQ(s.condition, c.condition);
    EXPECT_EQ(s.actions.size(), c.actions);
    // The last line is added to a failure to tell the cases apart, so a case needs at least one
    // line.
    EXPECT_EQ(s.firesTotal, c.total) << c.lines.back();
    // Even "enable 3" leaves these two fields at their defaults: whether a trigger is on now, and
    // how many fires remain, comes from the "trigger show" data that parseEnabledState reads.
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.firesRemaining, 0);
  }
}

TEST(TriggerState, HeadingsOpenGroupsAndEarlierLinesAreDropped) {
  auto [groups, err] =
      groupTriggerPrint({"0", "when stray", "trigger 1", "when 1 pos > 5", "enable", "trigger 2", "action a stop"});
  // The text after << is evaluated only when the assertion fails, so err is not dereferenced while
  // it is null.
  ASSERT_EQ(err, nullptr) << err->Message();
  // This has to stop the test on a wrong size, because the next lines index both groups.
  ASSERT_EQ(groups.size(), 2u);
  // The heading itself is not kept in its group. "0" and "when stray" come before the first
  // heading and belong to no trigger.
  EXPECT_EQ(groups[0], (std::vector<std::string>{"when 1 pos > 5", "enable"}));
  EXPECT_EQ(groups[1], (std::vector<std::string>{"action a stop"}));
  // Lines without any heading are not an error at this stage; they just give no groups. The count
  // check against "trigger show" is what can notice the loss.
  auto [none, noneErr] = groupTriggerPrint({"when x"});
  EXPECT_EQ(noneErr, nullptr);
  EXPECT_TRUE(none.empty());
}

// Group k must be trigger k: a heading that names another trigger, or
// none, fails and names the trigger whose heading is missing.
TEST(TriggerState, HeadingsOutOfOrderFailTheGrouping) {
  struct Case {
    std::vector<std::string> lines;
    // Just the tail of the message; the loop puts the shared beginning in front of it.
    std::string message;
  } cases[] = {
      {{"trigger 2", "when a"}, "lacks trigger 1: the heading \"trigger 2\" came in its place."},
      {{"trigger 1", "when a", "trigger 3", "when b"}, "lacks trigger 2: the heading \"trigger 3\" came in its place."},
      {{"trigger 1", "trigger 1"}, "lacks trigger 2: the heading \"trigger 1\" came in its place."},
      {{"trigger 1", "trigger 2", "trigger 1"}, "lacks trigger 3: the heading \"trigger 1\" came in its place."},
      {{"trigger"}, "lacks trigger 1: the heading \"trigger\" came in its place."},
      {{"trigger 1 x"}, "lacks trigger 1: the heading \"trigger 1 x\" came in its place."},
      {{"trigger 1x", "when a"}, "lacks trigger 1: the heading \"trigger 1x\" came in its place."},
      {{"triggers 1"}, "lacks trigger 1: the heading \"triggers 1\" came in its place."},
      {{"trigger 0"}, "lacks trigger 1: the heading \"trigger 0\" came in its place."},
      {{"trigger -1"}, "lacks trigger 1: the heading \"trigger -1\" came in its place."},
      {{"trigger 99999999999999999999999"},
       "lacks trigger 1: the heading \"trigger 99999999999999999999999\" came in its place."},
  };
  // The expected number is the count of groups opened so far plus one. After "trigger 1" and
  // "trigger 2" the next heading must be "trigger 3", so a second "trigger 1" is reported as a
  // missing trigger 3.
  for (const Case& c : cases) {
    auto [groups, err] = groupTriggerPrint(c.lines);
    ASSERT_NE(err, nullptr) << c.message;
    EXPECT_EQ(err->Type(), dto::Errors::InvalidResponse);
    EXPECT_EQ(err->Message(), "The device's answer to \"trigger print\" " + c.message);
    // Groups opened before the bad heading are given up too: in the second case trigger 1 was read
    // correctly and is still not returned.
    EXPECT_TRUE(groups.empty());
  }
}

// Fewer groups than "trigger show" has words: the last triggers' lines were
// lost. More groups fail later, on the missing word.
TEST(TriggerState, PrintedGroupsFewerThanShownWordsFail) {
  struct Case {
    // The number of groups that groupTriggerPrint would have returned.
    size_t printed;
    std::string data;
    std::string message;  // "" = no failure
  } cases[] = {
      {3, "e d 5", ""},
      {4, "e d 5", ""},
      {0, "", ""},
      {2, "e d 5", "lacks trigger 3: \"trigger show\" reports 3 triggers and the answer has 2."},
      {1, "e d 5 d", "lacks triggers 2 to 4: \"trigger show\" reports 4 triggers and the answer has 1."},
      {0, "e", "lacks trigger 1: \"trigger show\" reports 1 trigger and the answer has 0."},
  };
  for (const Case& c : cases) {
    // The data passes in twice, as text and as its word count. With 1 group printed and the 4
    // words of "e d 5 d", triggers 2 to 4 are missing; with 4 groups and 3 words this check stays
    // silent.
    const errors::Err err = checkPrintedTriggerCount(c.printed, c.data, ShownTriggers(c.data).Count());
    if (c.message.empty()) {
      EXPECT_EQ(err, nullptr) << c.printed << " " << c.data;
      continue;
    }
    ASSERT_NE(err, nullptr) << c.printed << " " << c.data;
    EXPECT_EQ(err->Type(), dto::Errors::InvalidResponse);
    EXPECT_EQ(err->Message(), "The device's answer to \"trigger print\" " + c.message);
  }
}

// Word n of the data describes trigger n, counted from 1. In "e d 5" trigger 1 is on without a
// count (-1), trigger 2 is off (0 left) and trigger 3 is on with 5 fires left. A count of 0 means
// off.
TEST(TriggerState, ShowDataPerTrigger) {
  struct Case {
    std::string data;
    int32_t n;
    bool enabled;
    int32_t remaining;
    std::string error;  // "" = no failure
  } cases[] = {
      {"e d 5", 1, true, -1, ""},
      {"e d 5", 2, false, 0, ""},
      {"e d 5", 3, true, 5, ""},
      {"e d 5", 4, false, 0, "Data not available for trigger 4"},
      {"e x 5", 2, false, 0, "Cannot parse trigger state x"},
      {"0", 1, false, 0, ""},
      // Doubled blanks give an empty word, which is no state.
      {"e  5", 2, false, 0, "Cannot parse trigger state "},
      {"e d", 0, false, 0, "Trigger number must be 1 or more (got 0)."},
      {"e d", -3, false, 0, "Trigger number must be 1 or more (got -3)."},
  };
  for (const auto& c : cases) {
    auto [s, err] = parseEnabledState(c.data, c.n);
    if (!c.error.empty()) {
      ASSERT_NE(err, nullptr) << c.data << " " << c.n;
      EXPECT_EQ(err->Message(), c.error);
      // A number below 1 is the caller's mistake and gets InvalidArgument; a missing or unreadable
      // word is blamed on the data. The number has to be tested before it is used to pick a word.
      EXPECT_EQ(err->Type(), c.n < 1 ? dto::Errors::InvalidArgument : dto::Errors::InvalidData);
      continue;
    }
    ASSERT_EQ(err, nullptr) << err->Message();
    EXPECT_EQ(s.enabled, c.enabled) << c.data << " " << c.n;
    EXPECT_EQ(s.firesRemaining, c.remaining) << c.data << " " << c.n;
  }
  EXPECT_EQ(ShownTriggers("e d 5").Count(), 3u);
}

TEST(TriggerState, LabelKeysAndTheSupportedCheck) {
  EXPECT_EQ(labelKey(3), "quarn.triggers.label.3");
  EXPECT_EQ(checkTriggersSupported(nullptr), nullptr);
  // Only a "not supported" error is reworded, with the old text kept after the colon. No error
  // stays no error, and an error of another type comes back as it was.
  auto mapped = checkTriggersSupported(errors::ErrNotSupported("no"));
  EXPECT_EQ(mapped->Type(), dto::Errors::NotSupported);
  EXPECT_EQ(mapped->Message(), "The specified device does not support this trigger functionality: no");
  auto other = errors::ErrInvalidData("x");
  EXPECT_EQ(checkTriggersSupported(other), other);
}

}  // namespace
