// The core commands of the simulated devices (poll, settings, warnings,
// renumbering) and the dispatch over every family: the longest
// row whose words start the command wins, so "move abs" and "move vel", or
// "storage get" and "storage axis get", live beside each other.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "commands.h"

namespace sim {
namespace {

bool IsAxisNumber(const std::string& word) {
  return !word.empty() && word.size() < 4 &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- handlers ---------------------------------------------------------------------------------

// "" : the poll (and the bare header that ends a collection).
void Poll(Context& c) {
  if (!c.args.empty()) c.answer.Reject("BADDATA");
}

// "get a" or "get a b 1 2 c": several settings, each optionally preceded by
// the axes it is read on; the parts of the reply are separated by " ; ".
void Get(Context& c) {
  if (c.args.empty()) return c.answer.Reject("BADDATA");
  std::vector<int> axes;  // empty: as addressed
  bool lastWasAxis = false;
  std::vector<std::string> parts;
  const double maxSettings = NumberOf(c.device.settings, "get.settings.max", 1);
  for (const std::string& word : c.args) {
    if (IsAxisNumber(word)) {
      if (!lastWasAxis) axes.clear();
      const int n = std::atoi(word.c_str());
      if (n < 1 || n > static_cast<int>(c.device.axes.size())) return c.answer.Reject("BADAXIS");
      axes.push_back(n);
      lastWasAxis = true;
      continue;
    }
    lastWasAxis = false;
    std::string reason;
    if (axes.empty()) {
      std::optional<std::string> v = c.chain.ReadSetting(c.device, c.axis, word, c.now, &reason);
      if (!v) return c.answer.Reject(reason);
      parts.push_back(*v);
    } else {
      if (c.axis != 0) return c.answer.Reject("BADDATA");
      std::string values;
      for (int a : axes) {
        std::optional<std::string> v = c.chain.ReadSetting(c.device, a, word, c.now, &reason);
        // An axis without a setting that other axes have answers "NA".
        if (!v && reason == "BADCOMMAND" && c.chain.ReadSetting(c.device, 0, word, c.now, &reason)) v = "NA";
        if (!v) return c.answer.Reject(reason);
        if (!values.empty()) values += ' ';
        values += *v;
      }
      parts.push_back(values);
    }
  }
  if (lastWasAxis) return c.answer.Reject("BADDATA");
  if (parts.size() > 1 && static_cast<double>(parts.size()) > maxSettings)
    return c.answer.Reject("BADDATA");
  std::string data;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) data += " ; ";
    data += parts[i];
  }
  c.answer.Data(data);
}

void Set(Context& c) {
  if (c.args.size() != 2) return c.answer.Reject("BADDATA");
  std::string reason;
  if (!c.chain.WriteSetting(c.device, c.axis, c.args[0], c.args[1], c.now, &reason))
    c.answer.Reject(reason);
}


// "warnings" -> "NN F1 F2 ..." (the count first, two digits).
void WarningsList(Context& c, bool clear) {
  const std::vector<std::string> flags = c.chain.Warnings(c.device, c.axis);
  char count[8];
  std::snprintf(count, sizeof count, "%02zu", flags.size());
  std::string data = count;
  for (const std::string& f : flags) data += " " + f;
  if (clear) {
    c.answer.warning = c.chain.WarningField(c.device, c.axis);  // as they were when read
    c.chain.ClearWarnings(c.device, c.axis);
    // An axis without its reference keeps saying so until it is homed.
    for (Axis* a : c.Axes())
      if (!a->homed) Chain::RaiseWarning(a->warnings, "WR");
  }
  c.answer.Data(data);
}
void Warnings(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  WarningsList(c, false);
}
void WarningsClear(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  WarningsList(c, true);
}

// "renumber N": to device 0 the devices take N, N+1, ... in chain order;
// the reply comes from the new address.
void Renumber(Context& c) {
  long long first = 0;
  if (c.args.size() != 1 || !ParseInteger(c.args[0], &first) || first < 1 || first > 99)
    return c.answer.Reject("BADDATA");
  // The device's place among the addressed devices decides its number when
  // the whole chain is renumbered; Chain executes device 0 in chain order,
  // and the renumbered devices keep counting up.
  long long number = first;
  if (c.chain.renumberNext > 0) number = c.chain.renumberNext;
  if (number > 99) return c.answer.Reject("BADDATA");
  c.device.number = static_cast<int>(number);
  c.chain.renumberNext = static_cast<int>(number) + 1;
}

// "system restore": the device's and its axes' settings back to their
// defaults; the stores stay.
void SystemRestore(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  c.chain.ResetDevice(c.device);
}

// "axis restore": one axis's settings back to their defaults.
void AxisRestore(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  c.chain.ResetAxis(c.device, *TheAxis(c));
  ApplyProductSettings(c.device);  // the product's ids come back too
}

// "system factoryreset": settings, stores and warnings as they left the
// factory.
void FactoryReset(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  c.chain.FactoryReset(c.device);
}

// "activate": the device or axis takes the peripheral now connected; the
// simulated peripherals never change, so there is nothing to take.
void Activate(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
}

// "tools echo words...": the words come back as the data.
void ToolsEcho(Context& c) { c.answer.Data(JoinWords(c.args)); }

const CommandDef kCore[] = {
    {"", Scope::Any, Poll},
    {"get", Scope::Any, Get},
    {"set", Scope::Any, Set},
    {"warnings", Scope::Any, Warnings},
    {"warnings clear", Scope::Any, WarningsClear},
    {"renumber", Scope::Device, Renumber},
    {"system restore", Scope::Device, SystemRestore},
    {"system factoryreset", Scope::Device, FactoryReset},
    {"axis restore", Scope::Axis, AxisRestore},
    {"activate", Scope::Any, Activate},
    {"tools echo", Scope::Any, ToolsEcho},
};

}  // namespace

std::span<const CommandDef> CoreCommands() { return kCore; }

bool ParseInteger(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 18) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

bool ParseDouble(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

Axis* TheAxis(Context& c) { return c.axis == 0 ? c.device.AxisAt(1) : c.device.AxisAt(c.axis); }

std::string FormatNumber(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

void RunCommand(Context& c, const std::string& text) {
  const std::vector<std::string> words = SplitWords(text);
  const CommandDef* best = nullptr;
  size_t bestLength = 0;
  // Every row with its name split into words, built once.
  static const std::vector<std::pair<std::vector<std::string>, const CommandDef*>> rows = [] {
    std::vector<std::pair<std::vector<std::string>, const CommandDef*>> all;
    for (std::span<const CommandDef> family :
         {CoreCommands(), MotionCommands(), StorageCommands(), IoCommands(), ProcessCommands(),
          TriggerCommands(), ScopeCommands(), LockstepCommands(), StreamCommands(),
          ServoCommands(), MicroscopeCommands()})
      for (const CommandDef& def : family) all.emplace_back(SplitWords(def.name), &def);
    return all;
  }();
  for (const auto& [name, def] : rows) {
    if (name.size() > words.size() || (best && name.size() <= bestLength)) continue;
    if (std::equal(name.begin(), name.end(), words.begin())) {
      best = def;
      bestLength = name.size();
    }
  }
  if (!best || (bestLength == 0 && !words.empty())) return c.answer.Reject("BADCOMMAND");
  c.args.assign(words.begin() + static_cast<long>(bestLength), words.end());
  switch (best->scope) {
    case Scope::Any:
    case Scope::Axes:
      break;
    case Scope::Device:
      if (c.axis != 0) return c.answer.Reject("DEVICEONLY");
      break;
    case Scope::Axis:
      if (c.axis == 0 && c.device.axes.size() != 1) return c.answer.Reject("AXISONLY");
      break;
  }
  best->handler(c);
}

}  // namespace sim
