// The commands of the microscope's parts: the lamp channels of an
// illuminator, the focus drive's search of its lower hard stop, and the
// focus drive's tracking moves.
//
//   lamp on [duration] | lamp off      (a channel, or every channel at 0)
//   tools gotolimit hardstop neg 1 0   (to the lower end)
//   move [scan] track [once]           (tracking: once ends after a while,
//                                       otherwise it runs until stopped)
#include "commands.h"

namespace sim {
namespace {

constexpr int kTrackOnceMs = 200;
constexpr int kTrackLoopMs = 600000;

// Lamp states of "lamp.status".
constexpr const char* kLampOff = "1";
constexpr const char* kLampOn = "2";

void Lamp(Context& c, const char* state) {
  const std::vector<Axis*> axes = c.Axes();
  for (Axis* a : axes)
    if (!a->settings.count("lamp.status")) return c.answer.Reject("BADCOMMAND");
  for (Axis* a : axes) a->settings["lamp.status"] = state;
}

void LampOn(Context& c) {
  double duration = 0;
  if (c.args.size() > 1 || (c.args.size() == 1 && (!ParseDouble(c.args[0], &duration) || duration < 0)))
    return c.answer.Reject("BADDATA");
  Lamp(c, kLampOn);
}

void LampOff(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  Lamp(c, kLampOff);
}

bool IsFocusDrive(Axis& a) { return a.settings.count("limit.approach.maxspeed") > 0; }

void GotoLimit(Context& c) {
  Axis& a = *TheAxis(c);
  if (c.device.legacyFocus || !IsFocusDrive(a)) return c.answer.Reject("BADCOMMAND");
  if (c.args != std::vector<std::string>{"hardstop", "neg", "1", "0"}) return c.answer.Reject("BADDATA");
  if (a.parked) return c.answer.Reject("PARKED");
  c.chain.StartMove(a, NumberOf(a.settings, "limit.min", 0), c.now);
}

void Track(Context& c, bool scan) {
  Axis& a = *TheAxis(c);
  if (!a.settings.count("motion.tracking.kp")) return c.answer.Reject("BADCOMMAND");
  if (c.args.size() > 1 || (c.args.size() == 1 && c.args[0] != "once")) return c.answer.Reject("BADDATA");
  (void)scan;
  if (a.BusyAt(c.now)) Chain::RaiseWarning(a.warnings, "NI");
  c.chain.MakeBusy(a, c.args.empty() ? kTrackLoopMs : kTrackOnceMs, c.now);
}
void MoveTrack(Context& c) { Track(c, false); }
void MoveScanTrack(Context& c) { Track(c, true); }

const CommandDef kMicroscope[] = {
    {"lamp on", Scope::Axes, LampOn},
    {"lamp off", Scope::Axes, LampOff},
    {"tools gotolimit", Scope::Axis, GotoLimit},
    {"move track", Scope::Axis, MoveTrack},
    {"move scan track", Scope::Axis, MoveScanTrack},
};

}  // namespace

std::span<const CommandDef> MicroscopeCommands() { return kMicroscope; }

}  // namespace sim
