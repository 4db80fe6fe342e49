// Triggers: "trigger N enable [count]|disable|when ...|action a|b ...|action
// [a|b] none|print", "trigger print" and "trigger show". The device keeps
// each trigger's configuration; nothing ever fires.
#include <algorithm>

#include "commands.h"

namespace sim {
namespace {

// The device's triggers, as many as "trigger.numtriggers" says.
std::vector<Trigger>& TriggersOf(Device& d) {
  // Clamped while still a double: casting a negative number to size_t would be undefined. The 6 is
  // the fallback handed to NumberOf.
  const double n = std::clamp(NumberOf(d.settings, "trigger.numtriggers", 6), 0.0, 64.0);
  // Runs at each access, so a changed setting takes effect with the next trigger command.
  // Shrinking drops configuration for good: going from 6 to 2 and back to 6, with a command in
  // between, leaves triggers 3 to 6 blank. A resize can also invalidate references obtained
  // earlier.
  d.triggers.resize(static_cast<size_t>(n));
  return d.triggers;
}

// The lines "trigger N print" answers with.
std::vector<std::string> PrintLines(const Trigger& t) {
  std::vector<std::string> lines;
  // A missing condition still gets a line, while an empty action is left out.
  lines.push_back(t.when.empty() ? "when none" : "when " + t.when);
  const char* letters[] = {"a", "b"};
  for (int i = 0; i < 2; i++)
    if (!t.actions[i].empty()) lines.push_back(std::string("action ") + letters[i] + " " + t.actions[i]);
  if (t.enabled) {
    // Shows the count given to enable, not the fires left, which "trigger show" reports.
    lines.push_back(t.total < 0 ? "enable" : "enable " + std::to_string(t.total));
  } else {
    lines.push_back("disable");
  }
  return lines;
}

int ActionIndex(const std::string& letter) {
  if (letter == "a") return 0;
  if (letter == "b") return 1;
  return -1;
}

// "trigger N ...": the words after the trigger number.
void TriggerNumbered(Context& c) {
  long long n = 0;
  if (c.args.size() < 2 || !ParseInteger(c.args[0], &n)) return c.answer.Reject("BADDATA");
  std::vector<Trigger>& all = TriggersOf(c.device);
  if (n < 1 || n > static_cast<long long>(all.size())) return c.answer.Reject("BADDATA");
  Trigger& t = all[static_cast<size_t>(n - 1)];
  const std::string& verb = c.args[1];
  // The number of words after the verb; the branches below use it to tell the command's forms
  // apart.
  const size_t rest = c.args.size() - 2;
  if (verb == "enable") {
    long long count = -1;
    // A bare "enable" keeps -1, meaning no limit. A given count must be at least 1, so that marker
    // cannot be typed in.
    if (rest > 1 || (rest == 1 && (!ParseInteger(c.args[2], &count) || count < 1))) return c.answer.Reject("BADDATA");
    t.enabled = true;
    t.total = count;
    t.remaining = count;
  } else if (verb == "disable" && rest == 0) {
    // Both counts stay as they are; the next enable overwrites them.
    t.enabled = false;
  } else if (verb == "when" && rest > 0) {
    // The words are stored as given, with no check that they form a condition.
    t.when = JoinWords(c.args, 2);
  } else if (verb == "action" && rest == 1 && c.args[2] == "none") {
    // Without a letter, "none" clears both actions.
    t.actions[0].clear();
    t.actions[1].clear();
  } else if (verb == "action" && rest >= 2 && ActionIndex(c.args[2]) >= 0) {
    const int i = ActionIndex(c.args[2]);
    // "none" clears the action when it is the sole word after the letter; otherwise all the words
    // are stored as the action.
    t.actions[i] = rest == 2 && c.args[3] == "none" ? "" : JoinWords(c.args, 3);
  } else if (verb == "print" && rest == 0) {
    for (std::string& line : PrintLines(t)) c.answer.Info(std::move(line));
  } else {
    c.answer.Reject("BADDATA");
  }
}

void TriggerPrintAll(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  const std::vector<Trigger>& all = TriggersOf(c.device);
  for (size_t i = 0; i < all.size(); i++) {
    c.answer.Info("trigger " + std::to_string(i + 1));
    for (std::string& line : PrintLines(all[i])) c.answer.Info(std::move(line));
  }
}

// "e" enabled without limit, "d" disabled, else the fires left.
void TriggerShow(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  std::string data;
  for (const Trigger& t : TriggersOf(c.device)) {
    if (!data.empty()) data += ' ';
    // For example "3 e d": three fires left, no limit, disabled. With no triggers at all the data
    // is empty.
    data += !t.enabled ? "d" : t.remaining < 0 ? "e" : std::to_string(t.remaining);
  }
  c.answer.Data(data);
}

const CommandDef kTriggers[] = {
    {"trigger", Scope::Device, TriggerNumbered},
    {"trigger print", Scope::Device, TriggerPrintAll},
    {"trigger show", Scope::Device, TriggerShow},
};

}  // namespace

std::span<const CommandDef> TriggerCommands() { return kTriggers; }

}  // namespace sim
