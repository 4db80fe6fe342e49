/*
 * Turns the text of a device's trigger answers into state objects and checks that the answers are
 * complete. Printed lines are first split into one group per trigger, and each group is then
 * parsed for its condition, actions and total fires. The enabled flag and the remaining fires come
 * from the separate "trigger show" words, so a full state needs both sources and the caller joins
 * them. A last check compares the number of groups with the number of words, which reveals
 * triggers lost from the end of a printout.
 */
#include "triggers/trigger_state.h"

#include <charconv>

#include "errors/errors_detail.h"
#include "utils/format.h"
#include "utils/regex.h"
#include "utils/helpers.h"

namespace triggers {
namespace {

// A string shorter than the prefix does not match. The test knows nothing of word ends, so
// "triggers" also begins with "trigger".
bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The number a heading "trigger N" names; 0 when it names none.
size_t HeadingNumber(const std::string& heading) {
  const std::vector<std::string> words = utils::SplitAtSpaces(heading);
  if (words.size() != 2 || words[0] != "trigger") return 0;
  const std::string& word = words[1];
  size_t n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  // The whole word must be digits: "2x" stops before the end and "-1" fails for an unsigned type,
  // so both give 0. Since groups are counted from 1, a 0 can match no expected heading.
  return ec == std::errc() && end == word.data() + word.size() ? n : 0;
}

}  // namespace

dto::AsciiTriggerState parseTriggerState(const std::vector<std::string>& lines) {
  static const utils::Regex& trailingDigits = *new utils::Regex(R"((\d+)$)");  // never freed
  dto::AsciiTriggerState state;
  for (const std::string& line : lines) {
    if (StartsWith(line, "when")) {
      state.condition = line;
    } else if (StartsWith(line, "action")) {
      state.actions.push_back(line);
    } else if (StartsWith(line, "enable")) {
      utils::RegexMatch m;
      // Set before the search, so it stands when no digits follow or the number does not fit:
      // "enable" gives -1 and "enable 5" gives 5.
      state.firesTotal = -1;
      if (trailingDigits.Search(line, &m)) {
        const std::string_view digits = m.Group(1);
        int32_t total = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
        // A count beyond the integer range is no count the device can hold.
        if (ec == std::errc() && end == digits.data() + digits.size()) state.firesTotal = total;
      }
    }
  }
  return state;
}

std::pair<std::vector<std::vector<std::string>>, errors::Err> groupTriggerPrint(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> groups;
  for (const std::string& line : lines) {
    if (!StartsWith(line, "trigger")) {
      if (!groups.empty()) groups.back().push_back(line);
      continue;
    }
    // Group k is trigger k only while the headings count 1, 2, 3, ...: a
    // heading lost on the link would hand the next trigger's lines to this
    // one.
    const size_t expected = groups.size() + 1;
    // With two groups open, the next heading must be "trigger 3". If "trigger 4" comes, the error
    // names trigger 3 and carries the offending line.
    if (HeadingNumber(line) != expected) {
      return {{}, errors::ErrInvalidResponseWith(
                      utils::Sprintf("The device's answer to \"trigger print\" lacks trigger %zu: the heading "
                                     "\"%s\" came in its place.",
                                     expected, line.c_str()),
                      line)};
    }
    groups.emplace_back();
  }
  return {std::move(groups), nullptr};
}

errors::Err checkPrintedTriggerCount(size_t printed, const std::string& showData, size_t showWords) {
  // Empty data describes no trigger (a device without any).
  const size_t shown = showData.empty() ? 0 : showWords;
  // More groups than words is no failure here; ShownTriggers::State reports that case when asked
  // for a trigger past the last word.
  if (printed >= shown) return nullptr;
  // With 4 printed of 5 shown this reads "trigger 5"; with 2 printed of 5 it reads "triggers 3 to
  // 5".
  const std::string missing = printed + 1 == shown ? utils::Sprintf("trigger %zu", shown)
                                                   : utils::Sprintf("triggers %zu to %zu", printed + 1, shown);
  return errors::ErrInvalidResponseWith(
      utils::Sprintf("The device's answer to \"trigger print\" lacks %s: \"trigger show\" reports %zu %s and the "
                     "answer has %zu.",
                     missing.c_str(), shown, shown == 1 ? "trigger" : "triggers", printed),
      showData);
}

ShownTriggers::ShownTriggers(const std::string& data) : words_(utils::SplitAtSpaces(data)) {}

std::pair<dto::AsciiTriggerEnabledState, errors::Err> ShownTriggers::State(int32_t n) const {
  if (n < 1) {
    return {{}, errors::ErrInvalidArgument(utils::Sprintf("Trigger number must be 1 or more (got %d).", n))};
  }
  // The test for n below 1 has to come first: a negative n cast to size_t would become a huge
  // number and give the wrong error.
  if (static_cast<size_t>(n) > words_.size()) {
    return {{}, errors::ErrInvalidData(utils::Sprintf("Data not available for trigger %d", n))};
  }
  const std::string& word = words_[static_cast<size_t>(n) - 1];
  int32_t remaining = 0;
  if (word == "e") {
    remaining = -1;
  } else if (word == "d") {
    remaining = 0;
  } else {
    // The number must fill the word and fit 32 bits, so "5x" is refused.
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), remaining);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) {
      return {{}, errors::ErrInvalidData("Cannot parse trigger state " + word)};
    }
  }
  dto::AsciiTriggerEnabledState state;
  state.firesRemaining = remaining;
  // Both -1 (no limit) and a positive count mean enabled. A plain "0" therefore reads the same as
  // "d".
  state.enabled = remaining != 0;
  return {state, nullptr};
}

std::pair<dto::AsciiTriggerEnabledState, errors::Err> parseEnabledState(const std::string& data, int32_t n) {
  return ShownTriggers(data).State(n);
}

}  // namespace triggers
