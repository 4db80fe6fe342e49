#include "triggers/trigger_state.h"

#include <charconv>

#include "utils/format.h"
#include "utils/regex.h"
#include "utils/helpers.h"

namespace triggers {
namespace {

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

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

std::vector<std::vector<std::string>> groupTriggerPrint(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> groups;
  for (const std::string& line : lines) {
    if (StartsWith(line, "trigger")) {
      groups.emplace_back();
    } else if (!groups.empty()) {
      groups.back().push_back(line);
    }
  }
  return groups;
}

ShownTriggers::ShownTriggers(const std::string& data) : words_(utils::SplitAtSpaces(data)) {}

std::pair<dto::AsciiTriggerEnabledState, errors::Err> ShownTriggers::State(int32_t n) const {
  if (n < 1) {
    return {{}, errors::ErrInvalidArgument(utils::Sprintf("Trigger number must be 1 or more (got %d).", n))};
  }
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
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), remaining);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) {
      return {{}, errors::ErrInvalidData("Cannot parse trigger state " + word)};
    }
  }
  dto::AsciiTriggerEnabledState state;
  state.firesRemaining = remaining;
  state.enabled = remaining != 0;
  return {state, nullptr};
}

std::pair<dto::AsciiTriggerEnabledState, errors::Err> parseEnabledState(const std::string& data, int32_t n) {
  return ShownTriggers(data).State(n);
}

}  // namespace triggers
