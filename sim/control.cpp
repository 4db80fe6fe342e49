// The control socket: how a test scripts the chain from outside. One line
// in, one line out ("OK ..." or "ERR <reason>"). Each command is one row of
// the table below.
#include <cstdlib>

#include "commands.h"

namespace sim {
namespace {

struct ControlContext {
  Chain& chain;
  std::vector<std::string> args;
  Clock::time_point now;
};

bool ParseCount(const std::string& text, int* out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *out = std::atoi(text.c_str());
  return true;
}

// Resolves "<device> <axis>" at args[0], args[1]; axis 0 is the device.
std::string Target(ControlContext& c, Device** device, int* axis) {
  int d = 0;
  if (c.args.size() < 2 || !ParseCount(c.args[0], &d) || !ParseCount(c.args[1], axis))
    return "ERR expected <device> <axis>";
  *device = c.chain.FindDevice(d);
  if (!*device) return "ERR no device " + c.args[0];
  if (*axis > static_cast<int>((*device)->axes.size())) return "ERR no axis " + c.args[1];
  return "";
}

std::string ControlPing(ControlContext&) { return "OK"; }

// next <device> reject <REASON> | silence | garbage | disconnect | delay <ms> | data <words>
//               | line <text>   (answers with that line, checksum added when replies carry one)
//               | words <n> <word>   (data of the word n times, up to 1000000, for long replies)
//               | trickle <ms> <n>   (the reply, then n info lines "trickle <i>", one every ms)
std::string ControlNext(ControlContext& c) {
  int d = 0;
  if (c.args.size() < 2 || !ParseCount(c.args[0], &d)) return "ERR expected <device> <action>";
  Device* device = c.chain.FindDevice(d);
  if (!device) return "ERR no device " + c.args[0];
  if (device->script.size() >= 1000) return "ERR too many scripted answers";
  Scripted s;
  const std::string& action = c.args[1];
  if (action == "reject" && c.args.size() == 3) {
    s.kind = Scripted::Kind::Reject;
    s.text = c.args[2];
  } else if (action == "silence" && c.args.size() == 2) {
    s.kind = Scripted::Kind::Silence;
  } else if (action == "garbage" && c.args.size() == 2) {
    s.kind = Scripted::Kind::Garbage;
  } else if (action == "disconnect" && c.args.size() == 2) {
    s.kind = Scripted::Kind::Disconnect;
  } else if (action == "delay" && c.args.size() == 3 && ParseCount(c.args[2], &s.delayMs)) {
    s.kind = Scripted::Kind::Delay;
  } else if (action == "line" && c.args.size() >= 3) {
    s.kind = Scripted::Kind::Line;
    s.text = JoinWords(c.args, 2);
  } else if (action == "data" && c.args.size() >= 3) {
    s.kind = Scripted::Kind::Data;
    s.text = JoinWords(c.args, 2);
  } else if (action == "trickle" && c.args.size() == 4 && ParseCount(c.args[2], &s.delayMs) &&
             ParseCount(c.args[3], &s.count) && s.count <= 100000) {
    s.kind = Scripted::Kind::Trickle;
  } else if (action == "words" && c.args.size() == 4) {
    int n = 0;
    if (!ParseCount(c.args[2], &n) || n < 1 || n > 1000000) return "ERR expected a count of 1 to 1000000";
    s.kind = Scripted::Kind::Data;
    s.text.reserve(static_cast<size_t>(n) * (c.args[3].size() + 1));
    for (int i = 0; i < n; i++) s.text += (i ? " " : "") + c.args[3];
  } else {
    return "ERR unknown action";
  }
  device->script.push_back(std::move(s));
  return "OK";
}

// address <position> <number>: the device at that place in the chain (from
// 1) answers at the number from now on; two devices may share one.
std::string ControlAddress(ControlContext& c) {
  int position = 0, number = 0;
  if (c.args.size() != 2 || !ParseCount(c.args[0], &position) || !ParseCount(c.args[1], &number) ||
      number > 99)
    return "ERR expected <position> <number 0 to 99>";
  std::vector<Device>& devices = c.chain.Devices();
  if (position < 1 || position > static_cast<int>(devices.size())) return "ERR no position " + c.args[0];
  devices[static_cast<size_t>(position - 1)].number = number;
  return "OK";
}

std::string ControlDisconnect(ControlContext& c) {
  c.chain.DropConnection();
  return "OK";
}

// alert <device> <axis> [status [warning [data...]]]
std::string ControlAlert(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  const std::string status = c.args.size() > 2 ? c.args[2] : "IDLE";
  const std::string warning =
      c.args.size() > 3 ? c.args[3] : c.chain.WarningField(*device, axis);
  c.chain.SendAlert(*device, axis, status, warning, JoinWords(c.args, 4));
  return "OK";
}

std::string ControlSend(ControlContext& c) {
  c.chain.SendRaw(JoinWords(c.args), false);
  return "OK";
}

std::string ControlSendSum(ControlContext& c) {
  c.chain.SendRaw(JoinWords(c.args), true);
  return "OK";
}

std::string ControlGet(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  if (c.args.size() != 3) return "ERR expected <device> <axis> <setting>";
  std::string reason;
  std::optional<std::string> v = c.chain.ReadSetting(*device, axis, c.args[2], c.now, &reason);
  return v ? "OK " + *v : "ERR " + reason;
}

std::string ControlSet(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  if (c.args.size() != 4) return "ERR expected <device> <axis> <setting> <value>";
  std::string reason;
  if (!c.chain.WriteSetting(*device, axis, c.args[2], c.args[3], c.now, &reason, true))
    return "ERR " + reason;
  return "OK";
}

// unset <device> <axis> <setting>: the device no longer knows the setting.
std::string ControlUnset(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  if (c.args.size() != 3) return "ERR expected <device> <axis> <setting>";
  if (axis == 0) {
    device->settings.erase(c.args[2]);
    for (Axis& a : device->axes) a.settings.erase(c.args[2]);
  } else {
    device->AxisAt(axis)->settings.erase(c.args[2]);
  }
  return "OK";
}

// busy <device> <axis> <ms>: the axis (every axis at 0) is busy that long.
std::string ControlBusy(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  int ms = 0;
  if (c.args.size() != 3 || !ParseCount(c.args[2], &ms)) return "ERR expected <ms>";
  if (axis == 0) {
    for (Axis& a : device->axes) c.chain.MakeBusy(a, ms, c.now);
  } else {
    c.chain.MakeBusy(*device->AxisAt(axis), ms, c.now);
  }
  return "OK";
}

// warn <device> <axis> <flag>... | clear
// Several flags rise together, in their order: no poll sees only some.
std::string ControlWarn(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  if (c.args.size() < 3) return "ERR expected <flag>... or clear";
  if (c.args.size() == 3 && c.args[2] == "clear") {
    c.chain.ClearWarnings(*device, axis);
    return "OK";
  }
  for (size_t i = 2; i < c.args.size(); i++)
    if (c.args[i].size() != 2) return "ERR a flag has two characters";
  for (size_t i = 2; i < c.args.size(); i++)
    Chain::RaiseWarning(axis == 0 ? device->warnings : device->AxisAt(axis)->warnings, c.args[i]);
  return "OK";
}

// fault <device> <axis> <flag>: the axis (every axis at 0) stops where it
// is and raises the flag, as a stall ("FS"), a limit ("WL") or a hand on
// the knob ("NC", manual control) would; a moving axis then sends its idle
// alert with the flag.
std::string ControlFault(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  if (c.args.size() != 3 || c.args[2].size() != 2) return "ERR expected <flag> of two characters";
  std::vector<Axis*> axes;
  if (axis == 0) {
    for (Axis& a : device->axes) axes.push_back(&a);
  } else {
    axes.push_back(device->AxisAt(axis));
  }
  for (Axis* a : axes) {
    c.chain.Stop(*a, c.now, true);
    Chain::RaiseWarning(a->warnings, c.args[2]);
  }
  return "OK";
}

// driver <device> <axis> hold | release | attempts
// hold: the driver is off and "driver enable" is refused with
// DRIVERDISABLED until release; attempts answers how many were refused.
std::string ControlDriver(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  if (axis == 0 || c.args.size() != 3) return "ERR expected <device> <axis> hold|release|attempts";
  Axis& a = *device->AxisAt(axis);
  if (c.args[2] == "hold") {
    c.chain.Stop(a, c.now, true);
    a.driverHeld = true;
    a.driverEnabled = false;
    a.driverAttempts = 0;
    Chain::RaiseWarning(a.warnings, "FH");
    return "OK";
  }
  if (c.args[2] == "release") {
    a.driverHeld = false;
    Chain::DropWarning(a.warnings, "FH");
    return "OK";
  }
  if (c.args[2] == "attempts") return "OK " + std::to_string(a.driverAttempts);
  return "ERR expected hold, release or attempts";
}

// ignorestop <device> <axis> on|off: "stop" (and a fault) no longer stops
// the axis; a busy axis goes on until its movement ends.
std::string ControlIgnoreStop(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  if (axis == 0 || c.args.size() != 3 || (c.args[2] != "on" && c.args[2] != "off"))
    return "ERR expected <device> <axis> on|off";
  device->AxisAt(axis)->ignoresStop = c.args[2] == "on";
  return "OK";
}

// unhome <device> <axis>: the axis loses its reference ("WR") until homed.
std::string ControlUnhome(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  if (axis == 0 || c.args.size() != 2) return "ERR expected <device> <axis>";
  Axis& a = *device->AxisAt(axis);
  a.homed = false;
  Chain::RaiseWarning(a.warnings, "WR");
  return "OK";
}

// io <device> counts <ao> <ai> <do> <di>
// io <device> set <ao|ai|do|di> <n> <value>     (inputs too)
// io <device> get <ao|ai|do|di> <n>
// io <device> schedule <ao|do> <n>               "OK none" or "OK <value> in <ms>"
std::string ControlIo(ControlContext& c) {
  int d = 0;
  if (c.args.size() < 2 || !ParseCount(c.args[0], &d)) return "ERR expected <device> <action>";
  Device* device = c.chain.FindDevice(d);
  if (!device) return "ERR no device " + c.args[0];
  if (c.args[1] == "counts") {
    int n[4];
    if (c.args.size() != 6) return "ERR expected four counts";
    for (int i = 0; i < 4; i++)
      if (!ParseCount(c.args[2 + static_cast<size_t>(i)], &n[i]) || n[i] > 64)
        return "ERR counts are 0 to 64";
    c.chain.SetIoCounts(*device, n[0], n[1], n[2], n[3]);
    return "OK";
  }
  int channel = 0;
  if (c.args.size() < 4 || !ParseCount(c.args[3], &channel)) return "ERR expected <type> <n>";
  std::vector<IoChannel>* port = device->io.Port(c.args[2]);
  if (!port) return "ERR no port " + c.args[2];
  if (channel < 1 || channel > static_cast<int>(port->size())) return "ERR no channel " + c.args[3];
  IoChannel& ch = (*port)[static_cast<size_t>(channel - 1)];
  if (c.args[1] == "get" && c.args.size() == 4) return "OK " + IoValueText(c.args[2], ch.value);
  if (c.args[1] == "schedule" && c.args.size() == 4) {
    if (!ch.due) return "OK none";
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ch.due - c.now).count();
    return "OK " + IoValueText(c.args[2], ch.next) + " in " + std::to_string(left < 0 ? 0 : left);
  }
  double v = 0;
  if (c.args[1] == "set" && c.args.size() == 5 && ParseDouble(c.args[4], &v)) {
    ch.value = v;
    ch.due.reset();
    return "OK";
  }
  return "ERR expected get or set";
}

// product <device> <name>: the device plays that product (products.cpp).
std::string ControlProduct(ControlContext& c) {
  int d = 0;
  if (c.args.size() != 2 || !ParseCount(c.args[0], &d)) return "ERR expected <device> <product>";
  Device* device = c.chain.FindDevice(d);
  if (!device) return "ERR no device " + c.args[0];
  if (!ApplyProduct(c.chain, *device, c.args[1])) return "ERR no product " + c.args[1];
  return "OK";
}

// legacyfocus <device>: the device's firmware lacks "tools gotolimit"
// (see Device::legacyFocus).
std::string ControlLegacyFocus(ControlContext& c) {
  int d = 0;
  if (c.args.size() != 1 || !ParseCount(c.args[0], &d)) return "ERR expected <device>";
  Device* device = c.chain.FindDevice(d);
  if (!device) return "ERR no device " + c.args[0];
  device->legacyFocus = true;
  return "OK";
}

// processcontroller <device>: the device becomes a process controller.
std::string ControlProcessController(ControlContext& c) {
  int d = 0;
  if (c.args.size() != 1 || !ParseCount(c.args[0], &d)) return "ERR expected <device>";
  Device* device = c.chain.FindDevice(d);
  if (!device) return "ERR no device " + c.args[0];
  MakeProcessController(c.chain, *device);
  return "OK";
}

// process <device> <axis> -> "OK on=<0|1> driver=<0|1>"
std::string ControlProcess(ControlContext& c) {
  Device* device = nullptr;
  int axis = 0;
  if (std::string err = Target(c, &device, &axis); !err.empty()) return err;
  Axis* a = device->AxisAt(axis);
  if (c.args.size() != 2 || !a) return "ERR expected <device> <axis>";
  return std::string("OK on=") + (a->processOn ? "1" : "0") + " driver=" + (a->driverEnabled ? "1" : "0");
}

std::string ControlScope(ControlContext& c) { return ScopeControl(c.chain, c.args, c.now); }
std::string ControlStream(ControlContext& c) { return StreamControl(c.chain, c.args, c.now); }

std::string ControlServo(ControlContext& c) { return ServoControl(c.chain, c.args); }

std::string ControlStats(ControlContext& c) {
  return "OK lines=" + std::to_string(c.chain.linesReceived) +
         " badchecksums=" + std::to_string(c.chain.badChecksums) +
         " connections=" + std::to_string(c.chain.connections);
}

std::string ControlLast(ControlContext& c) { return "OK " + c.chain.lastLine; }

// history: the commands received since the last "history clear", joined
// by " | "; history clear: forgets them.
std::string ControlHistory(ControlContext& c) {
  if (c.args.size() == 1 && c.args[0] == "clear") {
    c.chain.history.clear();
    return "OK";
  }
  if (!c.args.empty()) return "ERR expected nothing or clear";
  std::string out = "OK";
  for (size_t i = 0; i < c.chain.history.size(); i++) out += (i ? " | " : " ") + c.chain.history[i];
  return out;
}

// lastcmd: the last command received, as history lists it.
std::string ControlLastCommand(ControlContext& c) {
  return c.chain.history.empty() ? "OK" : "OK " + c.chain.history.back();
}

std::string ControlChecksums(ControlContext& c) {
  if (c.args.size() != 1 || (c.args[0] != "on" && c.args[0] != "off")) return "ERR on or off";
  c.chain.SetReplyChecksums(c.args[0] == "on");
  return "OK";
}

struct ControlDef {
  const char* name;
  std::string (*handler)(ControlContext&);
};

const ControlDef kControls[] = {
    {"ping", ControlPing},
    {"next", ControlNext},
    {"address", ControlAddress},
    {"disconnect", ControlDisconnect},
    {"alert", ControlAlert},
    {"send", ControlSend},
    {"sendsum", ControlSendSum},
    {"get", ControlGet},
    {"set", ControlSet},
    {"unset", ControlUnset},
    {"busy", ControlBusy},
    {"warn", ControlWarn},
    {"stats", ControlStats},
    {"last", ControlLast},
    {"history", ControlHistory},
    {"lastcmd", ControlLastCommand},
    {"checksums", ControlChecksums},
    {"io", ControlIo},
    {"fault", ControlFault},
    {"driver", ControlDriver},
    {"unhome", ControlUnhome},
    {"ignorestop", ControlIgnoreStop},
    {"product", ControlProduct},
    {"processcontroller", ControlProcessController},
    {"legacyfocus", ControlLegacyFocus},
    {"process", ControlProcess},
    {"scope", ControlScope},
    {"stream", ControlStream},
    {"servo", ControlServo},
};

}  // namespace

std::string RunControl(Chain& chain, const std::vector<std::string>& words, Clock::time_point now) {
  if (words.empty()) return "ERR empty command";
  for (const ControlDef& def : kControls) {
    if (words[0] != def.name) continue;
    ControlContext c{chain, std::vector<std::string>(words.begin() + 1, words.end()), now};
    return def.handler(c);
  }
  return "ERR unknown command " + words[0];
}

}  // namespace sim
