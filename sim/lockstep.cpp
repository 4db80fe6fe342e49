// Lockstep groups of the simulated devices: axes of one device that move
// together. Every group command goes to the device itself:
//
//   lockstep <n> info                     "disabled", or "<primary> [<axis> <offset> <twist>]..."
//   lockstep <n> setup enable <a> <b> ... lockstep <n> setup disable
//   lockstep <n> set [b|c|...] tolerance <value>
//   lockstep <n> move ... | home | stop | estop | move sin ... | move sin stop
//   lockstep <n> park | unpark | get parking.state | driver enable | driver disable
//
// A group motion runs the axis command on the primary axis and makes every
// secondary axis follow it at its offset. The offset of an axis is its
// distance from the primary axis when the group was enabled; its twist is
// how far it has strayed from that since. A group that is not enabled, and
// a motion that would take a secondary axis beyond its limits, are refused
// with BADDATA. An axis of an enabled group refuses the movements, homing
// and parking addressed to it alone with LOCKSTEP (motion.cpp).
#include <algorithm>
#include <cmath>

#include "commands.h"

namespace sim {
namespace {

constexpr long long kGroups = 4;

// Runs an axis command on one axis of the device, its answer taken over.
// The axis takes it from its group although it refuses it on its own.
Answer RunOnAxis(Context& c, int axis, const std::string& text) {
  Context sub{c.chain, c.device, axis, {}, c.now, {}, true};
  RunCommand(sub, text);
  return sub.answer;
}

std::string Join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); i++) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

void Info(Context& c, int number) {
  if (c.args.size() != 2) return c.answer.Reject("BADDATA");
  auto it = c.device.lockstep.find(number);
  if (it == c.device.lockstep.end()) return c.answer.Data("disabled");
  const LockstepGroup& g = it->second;
  const double primary = c.device.AxisAt(g.axes[0])->PositionAt(c.now);
  std::string data = std::to_string(g.axes[0]);
  for (size_t i = 1; i < g.axes.size(); i++) {
    const double here = c.device.AxisAt(g.axes[i])->PositionAt(c.now);
    data += " " + std::to_string(g.axes[i]) + " " + FormatNumber(g.offsets[i]) + " " +
            FormatNumber(here - primary - g.offsets[i]);
  }
  c.answer.Data(data);
}

void Enable(Context& c, int number) {
  if (c.device.lockstep.count(number)) return c.answer.Reject("BADDATA");
  std::vector<int> axes;
  for (size_t i = 3; i < c.args.size(); i++) {
    long long n = 0;
    if (!ParseInteger(c.args[i], &n) || n < 1 || n > static_cast<long long>(c.device.axes.size()))
      return c.answer.Reject("BADDATA");
    if (std::find(axes.begin(), axes.end(), static_cast<int>(n)) != axes.end()) return c.answer.Reject("BADDATA");
    for (const auto& [other, g] : c.device.lockstep)
      if (std::find(g.axes.begin(), g.axes.end(), static_cast<int>(n)) != g.axes.end())
        return c.answer.Reject("BADDATA");
    axes.push_back(static_cast<int>(n));
  }
  if (axes.size() < 2) return c.answer.Reject("BADDATA");
  for (int a : axes)
    if (c.device.AxisAt(a)->BusyAt(c.now)) return c.answer.Reject("STATUSBUSY");
  LockstepGroup g;
  g.axes = axes;
  const double primary = std::round(c.device.AxisAt(axes[0])->PositionAt(c.now));
  for (int a : axes) g.offsets.push_back(std::round(c.device.AxisAt(a)->PositionAt(c.now)) - primary);
  c.device.lockstep[number] = std::move(g);
}

void SetTolerance(Context& c, LockstepGroup& g) {
  // set [letter] tolerance <value>
  size_t i = 2;
  if (i < c.args.size() && c.args[i].size() == 1 && c.args[i][0] >= 'a' && c.args[i][0] <= 'z') {
    if (static_cast<size_t>(c.args[i][0] - 'a') >= g.axes.size()) return c.answer.Reject("BADDATA");
    i++;
  }
  double value = 0;
  if (i + 2 != c.args.size() || c.args[i] != "tolerance" || !ParseDouble(c.args[i + 1], &value) || value < 0)
    return c.answer.Reject("BADDATA");
  g.tolerance = value;
}

bool OutsideLimits(const Axis& a) {
  if (a.Cyclic()) return false;
  const double lo = NumberOf(a.settings, "limit.min", 0);
  const double hi = NumberOf(a.settings, "limit.max", 0);
  return a.to < std::min(lo, hi) || a.to > std::max(lo, hi);
}

// The primary axis moves; the secondary axes follow it at their offsets.
void Motion(Context& c, LockstepGroup& g, const std::string& text) {
  Axis* primary = c.device.AxisAt(g.axes[0]);
  const Axis before = *primary;
  c.answer = RunOnAxis(c, g.axes[0], text);
  if (c.answer.flag != "OK") return;
  std::vector<Axis> followers;
  for (size_t i = 1; i < g.axes.size(); i++) {
    Axis a = *c.device.AxisAt(g.axes[i]);
    if (primary->busy) {
      if (a.BusyAt(c.now) && primary->warnings != before.warnings) Chain::RaiseWarning(a.warnings, "NI");
      a.busy = true;
      a.from = primary->from + g.offsets[i];
      a.to = primary->to + g.offsets[i];
      a.start = primary->start;
      a.end = primary->end;
      if (OutsideLimits(a)) {
        *primary = before;
        c.answer = Answer{};
        return c.answer.Reject("BADDATA");
      }
    }
    a.homed = primary->homed;
    if (a.homed) {
      Chain::DropWarning(a.warnings, "WR");
      Chain::DropWarning(a.warnings, "WH");
    }
    followers.push_back(std::move(a));
  }
  for (size_t i = 1; i < g.axes.size(); i++) *c.device.AxisAt(g.axes[i]) = std::move(followers[i - 1]);
}

// Parking and drivers act on every axis of the group.
void OnEveryAxis(Context& c, LockstepGroup& g, const std::string& text, bool idleFirst) {
  if (idleFirst)
    for (int a : g.axes)
      if (c.device.AxisAt(a)->BusyAt(c.now)) return c.answer.Reject("STATUSBUSY");
  for (int a : g.axes) {
    Answer answer = RunOnAxis(c, a, text);
    if (answer.flag != "OK") {
      c.answer = std::move(answer);
      return;
    }
  }
}

void Lockstep(Context& c) {
  long long number = 0;
  if (c.args.size() < 2 || !ParseInteger(c.args[0], &number) || number < 1 || number > kGroups)
    return c.answer.Reject("BADDATA");
  const int n = static_cast<int>(number);
  const std::string& verb = c.args[1];
  if (verb == "info") return Info(c, n);
  if (verb == "setup" && c.args.size() >= 3 && c.args[2] == "enable") return Enable(c, n);
  if (verb == "setup" && c.args.size() == 3 && c.args[2] == "disable") {
    if (!c.device.lockstep.erase(n)) c.answer.Reject("BADDATA");
    return;
  }
  auto it = c.device.lockstep.find(n);
  const bool known = verb == "set" || verb == "move" || verb == "home" || verb == "stop" || verb == "estop" ||
                     verb == "park" || verb == "unpark" || verb == "get" || verb == "driver";
  if (!known) return c.answer.Reject("BADCOMMAND");
  if (it == c.device.lockstep.end()) return c.answer.Reject("BADDATA");
  LockstepGroup& g = it->second;
  const std::string rest = Join(c.args, 1);
  if (verb == "set") return SetTolerance(c, g);
  if (verb == "move" || verb == "home" || verb == "stop" || verb == "estop") return Motion(c, g, rest);
  if (rest == "park") return OnEveryAxis(c, g, "tools parking park", true);
  if (rest == "unpark") return OnEveryAxis(c, g, "tools parking unpark", false);
  if (rest == "driver enable" || rest == "driver disable") return OnEveryAxis(c, g, rest, false);
  if (rest == "get parking.state") return c.answer.Data(c.device.AxisAt(g.axes[0])->parked ? "1" : "0");
  c.answer.Reject("BADCOMMAND");
}

const CommandDef kLockstep[] = {
    {"lockstep", Scope::Device, Lockstep},
};

}  // namespace

std::span<const CommandDef> LockstepCommands() { return kLockstep; }

}  // namespace sim
