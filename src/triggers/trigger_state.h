// Reading trigger states out of a device's answers: the lines that
// "trigger N print" and "trigger print" give, and the one-word-per-trigger
// data of "trigger show".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dto/ascii.h"
#include "errors/errors.h"

namespace triggers {

// The state that the print lines of one trigger describe: the last "when"
// line is the condition, every "action" line an action, and an "enable"
// line gives the total fires (its trailing digits, or -1 without any; 0
// when no such line came). Other lines are ignored. Enabled and the fires
// remaining are left for parseEnabledState.
dto::AsciiTriggerState parseTriggerState(const std::vector<std::string>& lines);

// The print lines of all triggers, grouped: a line beginning "trigger"
// opens the next trigger's group (the heading itself is not kept); lines
// before the first heading are dropped. Group k is trigger k: a heading
// other than "trigger k" where trigger k's is due (one was lost, or came
// out of order) fails with InvalidResponse naming trigger k.
std::pair<std::vector<std::vector<std::string>>, errors::Err> groupTriggerPrint(const std::vector<std::string>& lines);

// InvalidResponse naming the triggers that "trigger show" data (of
// showWords words, none when it is empty) reports and a print answer of
// that many groups lacks; null when none is lacking.
errors::Err checkPrintedTriggerCount(size_t printed, const std::string& showData, size_t showWords);

// "trigger show" data ("e d 5": enabled without limit, disabled, 5 fires
// left), split into its words once: a reply may hold a word for every
// trigger, and each is then read without going over the reply again.
class ShownTriggers {
 public:
  explicit ShownTriggers(const std::string& data);

  // The number of triggers the data describes.
  size_t Count() const { return words_.size(); }
  // Trigger n (from 1). InvalidArgument for n below 1; InvalidData "Data
  // not available for trigger %d" past the last word, "Cannot parse
  // trigger state %s" for a word that is no number.
  std::pair<dto::AsciiTriggerEnabledState, errors::Err> State(int32_t n) const;

 private:
  std::vector<std::string> words_;
};

// Trigger n of "trigger show" data, as ShownTriggers(data).State(n).
std::pair<dto::AsciiTriggerEnabledState, errors::Err> parseEnabledState(const std::string& data, int32_t n);

}  // namespace triggers
