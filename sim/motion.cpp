// The motion commands of the simulated devices: moves of every kind, with
// an optional speed and acceleration and, on a cyclic axis, a direction and
// extra cycles; sinusoidal moves; homing and stopping; parking; drivers.
//
//   move abs|rel <x> [pos|neg|shortest] [cycles <n>] [speed [accel]]
//   move index <n>   [pos|neg|shortest] [cycles <n>] [speed [accel]]
//   move min|max [speed [accel]]        move vel <v> [accel]
//   move sin <amplitude> <period ms> [count]    move sin stop
//
// A movement is refused with PARKED on a parked axis, DRIVERDISABLED when
// the driver is off, and CYCLICONLY for a direction or extra cycles on an
// axis that is not cyclic. An axis of an enabled lockstep group refuses
// movements, homing and parking addressed to it alone with LOCKSTEP; the
// group runs them on it (lockstep.cpp).
#include <algorithm>
#include <cmath>
#include <optional>

#include "commands.h"

namespace sim {
namespace {

// The words after the position of a move.
struct MoveTail {
  std::optional<std::string> direction;
  long long cycles = 0;
  bool hasCycles = false;
  double speed = 0;  // 0: maxspeed
};

// Parses [direction] [cycles n] [speed [accel]] from args[first]; false
// with the reason set when the words do not fit.
bool ParseTail(Context& c, size_t first, bool allowCyclic, MoveTail* tail) {
  size_t i = first;
  const auto& a = c.args;
  if (i < a.size() && (a[i] == "pos" || a[i] == "neg" || a[i] == "shortest")) tail->direction = a[i++];
  if (i < a.size() && a[i] == "cycles") {
    if (i + 1 >= a.size() || !ParseInteger(a[i + 1], &tail->cycles) || tail->cycles < 0) {
      c.answer.Reject("BADDATA");
      return false;
    }
    tail->hasCycles = true;
    i += 2;
  }
  double numbers[2] = {0, 0};
  size_t n = 0;
  for (; i < a.size(); i++) {
    if (n == 2 || !ParseDouble(a[i], &numbers[n++])) {
      c.answer.Reject("BADDATA");
      return false;
    }
  }
  if (n >= 1 && !(numbers[0] > 0)) {
    c.answer.Reject("BADDATA");
    return false;
  }
  tail->speed = numbers[0];
  if ((tail->direction || tail->hasCycles) && (!allowCyclic || !TheAxis(c)->Cyclic())) {
    c.answer.Reject("CYCLICONLY");
    return false;
  }
  return true;
}

// Refuses a command that only the axis's lockstep group may give it.
bool InGroupOnly(Context& c) {
  if (!c.LockedInGroup()) return false;
  c.answer.Reject("LOCKSTEP");
  return true;
}

// Refuses a movement of an axis that cannot move now.
bool CanMove(Context& c, Axis& a) {
  if (InGroupOnly(c)) return false;
  if (a.parked) {
    c.answer.Reject("PARKED");
    return false;
  }
  if (!a.driverEnabled) {
    c.answer.Reject("DRIVERDISABLED");
    return false;
  }
  return true;
}

bool InLimits(const Axis& a, double target) {
  if (a.Cyclic()) return true;
  const double lo = NumberOf(a.settings, "limit.min", 0);
  const double hi = NumberOf(a.settings, "limit.max", 0);
  return target >= lo && target <= hi;
}

// The unwrapped end of a move to `target` (0 to one cycle) on a cyclic axis.
double CyclicEnd(const Axis& a, double here, double target, const MoveTail& tail) {
  const double cycle = NumberOf(a.settings, "limit.cycle.dist", 0);
  double up = std::fmod(target - here, cycle);
  if (up < 0) up += cycle;
  const double down = up == 0 ? 0 : up - cycle;
  double delta = tail.direction == "neg" ? down : tail.direction == "pos" ? up
                 : (std::abs(down) < up ? down : up);
  const double extra = static_cast<double>(tail.cycles) * cycle;
  delta += delta < 0 || tail.direction == "neg" ? -extra : extra;
  return here + delta;
}

void MoveTo(Context& c, Axis& a, double target, const MoveTail& tail) {
  if (a.Cyclic()) {
    const double cycle = NumberOf(a.settings, "limit.cycle.dist", 0);
    if (target < 0 || target >= cycle) return c.answer.Reject("BADDATA");
    const double here = a.PositionAt(c.now);
    target = CyclicEnd(a, here, target, tail);
  } else if (!InLimits(a, target)) {
    return c.answer.Reject("BADDATA");
  }
  c.chain.StartMove(a, target, c.now, tail.speed);
}

void MoveAbs(Context& c) {
  double target = 0;
  if (c.args.empty() || !ParseDouble(c.args[0], &target)) return c.answer.Reject("BADDATA");
  MoveTail tail;
  if (!ParseTail(c, 1, true, &tail)) return;
  Axis& a = *TheAxis(c);
  if (!CanMove(c, a)) return;
  MoveTo(c, a, target, tail);
}

void MoveRel(Context& c) {
  double delta = 0;
  if (c.args.empty() || !ParseDouble(c.args[0], &delta)) return c.answer.Reject("BADDATA");
  MoveTail tail;
  if (!ParseTail(c, 1, false, &tail)) return;
  Axis& a = *TheAxis(c);
  if (!CanMove(c, a)) return;
  const double here = std::round(a.PositionAt(c.now));
  if (!a.Cyclic() && !InLimits(a, here + delta)) return c.answer.Reject("BADDATA");
  c.chain.StartMove(a, here + delta, c.now, tail.speed);
}

// Index n (from 1) stands at (n - 1) times "motion.index.dist".
void MoveIndex(Context& c) {
  long long n = 0;
  if (c.args.empty() || !ParseInteger(c.args[0], &n) || n < 1) return c.answer.Reject("BADDATA");
  MoveTail tail;
  if (!ParseTail(c, 1, true, &tail)) return;
  Axis& a = *TheAxis(c);
  const double dist = NumberOf(a.settings, "motion.index.dist", 0);
  if (!(dist > 0)) return c.answer.Reject("BADDATA");
  if (!CanMove(c, a)) return;
  MoveTo(c, a, static_cast<double>(n - 1) * dist, tail);
}

void MoveVel(Context& c) {
  double v = 0, accel = 0;
  if (c.args.empty() || c.args.size() > 2 || !ParseDouble(c.args[0], &v) ||
      (c.args.size() == 2 && !ParseDouble(c.args[1], &accel)))
    return c.answer.Reject("BADDATA");
  Axis& a = *TheAxis(c);
  const double maxspeed = NumberOf(a.settings, "maxspeed", 0);
  if (std::abs(v) > maxspeed) return c.answer.Reject("BADDATA");
  if (!CanMove(c, a)) return;
  c.chain.StartVelocity(a, v, c.now);
}

void MoveLimit(Context& c, const char* setting) {
  MoveTail tail;
  if (!ParseTail(c, 0, false, &tail)) return;
  Axis& a = *TheAxis(c);
  if (!CanMove(c, a)) return;
  if (c.device.legacyFocus && std::string(setting) == "limit.min") {
    a.position = NumberOf(a.settings, setting, 0);
    Chain::RaiseWarning(a.warnings, "WS");
    return;
  }
  c.chain.StartMove(a, NumberOf(a.settings, setting, 0), c.now, tail.speed);
}
void MoveMin(Context& c) { MoveLimit(c, "limit.min"); }
void MoveMax(Context& c) { MoveLimit(c, "limit.max"); }

// The axis oscillates in place: busy for count periods, or until stopped.
void MoveSin(Context& c) {
  double amplitude = 0, period = 0, count = 0;
  if (c.args.size() < 2 || c.args.size() > 3 || !ParseDouble(c.args[0], &amplitude) ||
      !ParseDouble(c.args[1], &period) || !(period > 0) ||
      (c.args.size() == 3 && (!ParseDouble(c.args[2], &count) || !(count > 0))))
    return c.answer.Reject("BADDATA");
  Axis& a = *TheAxis(c);
  if (!CanMove(c, a)) return;
  if (a.BusyAt(c.now)) Chain::RaiseWarning(a.warnings, "NI");
  const double ms = count > 0 ? std::min(period * count, 600000.0) : 600000.0;
  c.chain.MakeBusy(a, static_cast<int>(ms), c.now);
}

void MoveSinStop(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  c.chain.Stop(*TheAxis(c), c.now, false);
}

void Home(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  const std::vector<Axis*> axes = c.Axes();
  for (Axis* a : axes)
    if (!CanMove(c, *a)) return;
  for (Axis* a : axes) {
    a->homed = true;
    Chain::DropWarning(a->warnings, "WR");
    Chain::DropWarning(a->warnings, "WH");
    c.chain.StartMove(*a, NumberOf(a->settings, "limit.home.pos", 0), c.now);
  }
}

void Stop(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  for (Axis* a : c.Axes()) c.chain.Stop(*a, c.now, false);
}

void EStop(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  for (Axis* a : c.Axes()) c.chain.Stop(*a, c.now, true);
}

// "tools storepos <n>" answers stored position n (1 to 16); "tools storepos
// <n> <position>" stores one, "current" taking where the axis stands.
void StorePos(Context& c) {
  Axis* a = TheAxis(c);
  long long n = 0, position = 0;
  if (!a || c.args.empty() || c.args.size() > 2 || !ParseInteger(c.args[0], &n) || n < 1 || n > 16)
    return c.answer.Reject("BADDATA");
  long long& stored = a->storedPositions[n - 1];
  if (c.args.size() == 1) return c.answer.Data(std::to_string(stored));
  if (c.args[1] == "current") {
    stored = std::llround(a->PositionAt(c.now));
    return;
  }
  if (!ParseInteger(c.args[1], &position)) return c.answer.Reject("BADDATA");
  stored = position;
}

void Park(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  if (InGroupOnly(c)) return;
  const std::vector<Axis*> axes = c.Axes();
  for (Axis* a : axes)
    if (a->BusyAt(c.now)) return c.answer.Reject("STATUSBUSY");
  for (Axis* a : axes) a->parked = true;
}

void Unpark(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  if (InGroupOnly(c)) return;
  for (Axis* a : c.Axes()) a->parked = false;
}

// A process of a process controller has a driver of its own, switched
// without flags or motion.
bool ProcessDriver(Context& c, bool on) {
  if (!c.device.processController) return false;
  if (c.axis == 0 && c.device.axes.size() != 1) {
    c.answer.Reject("AXISONLY");
  } else if (!c.args.empty()) {
    c.answer.Reject("BADDATA");
  } else {
    TheAxis(c)->driverEnabled = on;
  }
  return true;
}

void DriverDisable(Context& c) {
  if (ProcessDriver(c, false)) return;
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  for (Axis* a : c.Axes()) {
    c.chain.Stop(*a, c.now, true);
    a->driverEnabled = false;
    Chain::RaiseWarning(a->warnings, "FO");
  }
}

void DriverEnable(Context& c) {
  if (ProcessDriver(c, true)) return;
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  const std::vector<Axis*> axes = c.Axes();
  for (Axis* a : axes) {
    if (a->driverHeld) {
      a->driverAttempts++;
      return c.answer.Reject("DRIVERDISABLED");
    }
  }
  for (Axis* a : axes) {
    a->driverEnabled = true;
    Chain::DropWarning(a->warnings, "FO");
  }
}

const CommandDef kMotion[] = {
    {"move abs", Scope::Axis, MoveAbs},
    {"move rel", Scope::Axis, MoveRel},
    {"move index", Scope::Axis, MoveIndex},
    {"move vel", Scope::Axis, MoveVel},
    {"move min", Scope::Axis, MoveMin},
    {"move max", Scope::Axis, MoveMax},
    {"move sin", Scope::Axis, MoveSin},
    {"move sin stop", Scope::Axis, MoveSinStop},
    {"home", Scope::Axes, Home},
    {"stop", Scope::Axes, Stop},
    {"estop", Scope::Axes, EStop},
    {"tools storepos", Scope::Axis, StorePos},
    {"tools parking park", Scope::Axes, Park},
    {"tools parking unpark", Scope::Axes, Unpark},
    {"driver enable", Scope::Axes, DriverEnable},
    {"driver disable", Scope::Axes, DriverDisable},
};

}  // namespace

std::span<const CommandDef> MotionCommands() { return kMotion; }

}  // namespace sim
