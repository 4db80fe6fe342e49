// Reading trigger states from a device's answers: the print lines of one
// trigger, the grouped print-out of all triggers and the "trigger show" data.
#include <gtest/gtest.h>

#include "triggers/trigger_state.h"
#include "triggers/triggers_manager.h"

namespace {
using namespace triggers;

TEST(TriggerState, PrintLinesGiveConditionActionsAndTotal) {
  struct Case {
    std::vector<std::string> lines;
    std::string condition;
    size_t actions;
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
    EXPECT_EQ(s.firesTotal, c.total) << c.lines.back();
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.firesRemaining, 0);
  }
}

TEST(TriggerState, HeadingsOpenGroupsAndEarlierLinesAreDropped) {
  const auto groups =
      groupTriggerPrint({"0", "when stray", "trigger 1", "when 1 pos > 5", "enable", "trigger 2", "action a stop"});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (std::vector<std::string>{"when 1 pos > 5", "enable"}));
  EXPECT_EQ(groups[1], (std::vector<std::string>{"action a stop"}));
  EXPECT_TRUE(groupTriggerPrint({"when x"}).empty());
}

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
  auto mapped = checkTriggersSupported(errors::ErrNotSupported("no"));
  EXPECT_EQ(mapped->Type(), dto::Errors::NotSupported);
  EXPECT_EQ(mapped->Message(), "The specified device does not support this trigger functionality: no");
  auto other = errors::ErrInvalidData("x");
  EXPECT_EQ(checkTriggersSupported(other), other);
}

}  // namespace
