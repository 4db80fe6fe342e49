// A process controller: its "axes" are processes (heater outputs driven from
// a thermistor or an analog input). "process on [duration]" and "process
// off" act on one process ("driver enable" and "driver disable" are those of
// every axis, see motion.cpp); the control
// source, mode, bridging and voltage limits are settings of the process, the
// temperatures settings of the device. A test turns a simulated device into
// a process controller through the control socket ("processcontroller").
#include "commands.h"

namespace sim {
namespace {

// The process a command addresses; null (and a rejection) on a device that
// is not a process controller.
Axis* TheProcess(Context& c) {
  if (!c.device.processController) {
    c.answer.Reject("BADCOMMAND");
    return nullptr;
  }
  return TheAxis(c);
}

// "process on" or "process on <duration>" (a positive number).
void ProcessOn(Context& c) {
  Axis* p = TheProcess(c);
  if (!p) return;
  double duration = 0;
  if (c.args.size() > 1 || (c.args.size() == 1 && (!ParseDouble(c.args[0], &duration) || duration <= 0)))
    return c.answer.Reject("BADDATA");
  if (NumberOf(p->settings, "process.control.voltage.min", 0) >=
      NumberOf(p->settings, "process.control.voltage.max", 0))
    return c.answer.Reject("INVALIDLIMITS");
  p->processOn = true;
}

void ProcessOff(Context& c) {
  Axis* p = TheProcess(c);
  if (!p) return;
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  p->processOn = false;
}

const CommandDef kProcess[] = {
    {"process on", Scope::Axis, ProcessOn},
    {"process off", Scope::Axis, ProcessOff},
};

}  // namespace

std::span<const CommandDef> ProcessCommands() { return kProcess; }

void MakeProcessController(Chain& chain, Device& device) {
  device.processController = true;
  chain.ResetDevice(device);
}

void ProcessControllerDefaults(Chain& chain, Device& device) {
  Clock::time_point now = Clock::now();
  std::string reason;
  auto force = [&](int axis, const std::string& name, const std::string& value) {
    chain.WriteSetting(device, axis, name, value, now, &reason, true);
  };
  force(0, "deviceid", "50301");
  force(0, "version", "7.30");
  force(0, "version.build", "700");
  for (Axis& a : device.axes) {
    // Processes are no peripherals.
    for (const char* s : {"peripheralid", "peripheral.serial", "peripheral.hw.modified"}) a.settings.erase(s);
    const std::string n = std::to_string(a.number);
    force(a.number, "process.control.mode", "0");
    force(a.number, "process.control.source", std::to_string(10 + a.number));  // thermistor n
    force(a.number, "process.control.voltage.min", "0");
    force(a.number, "process.control.voltage.max", "12");
    force(a.number, "driver.bipolar", "0");
    force(0, "sensor.temperature." + n, std::to_string(20 + a.number) + ".5");
  }
}

}  // namespace sim
