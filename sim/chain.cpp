/*
 * Simulates a chain of devices that speak a line-based text protocol. HandleLine parses a line,
 * picks the addressed devices and has Execute run the command on each and write the reply to the
 * bus. Settings are kept as text in one map per device and one per axis, filled from the table
 * below, with some values worked out live on reading. Motion is stored as two positions and two
 * times, PositionAt interpolates, and Tick finishes what is due. HandleLine and Control call Tick
 * first so that commands see the state as of now, and NextDeadline tells the caller when Tick is
 * needed next.
 */
#include "chain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "commands.h"

namespace sim {
namespace {

// The settings every device and axis starts with. Read-only settings are
// refused by "set" (the control socket can still change them). A new
// setting is one row here.
struct SettingDef {
  const char* name;
  // True puts the setting into the map of each axis, false into the map of the device.
  bool axisScope;
  const char* value;
  bool writable;
  // Refuses values with a fraction: "64.5" fails while "64.0" passes.
  bool integer;
  bool text = false;  // any one word, not a number
};

// ResetDevice and ResetAxis copy these rows into the maps. A map can hold names without a row,
// such as "io.ai.1.fc".
const SettingDef kSettings[] = {
    // device scope
    {"deviceid", false, "50001", false, true},
    {"system.serial", false, "", false, true},  // filled per device
    {"version", false, "7.38", false, false},
    {"version.build", false, "15566", false, true},
    {"device.hw.modified", false, "0", false, true},
    {"system.axiscount", false, "", false, true},  // filled per device
    {"comm.packet.size.max", false, "80", false, true},
    {"comm.command.packets.max", false, "5", false, true},
    // Words of 40 fit a continuation packet of 80 bytes with its header
    // and checksum; longer ones could only be sent in packets of their own.
    {"comm.word.size.max", false, "40", false, true},
    {"get.settings.max", false, "8", false, true},
    {"comm.alert", false, "1", true, true},
    {"system.voltage", false, "48.1", false, false},
    {"system.temperature", false, "31.5", false, false},
    {"system.access", false, "1", true, true},
    {"device.name", false, "QK-C2", true, false, true},
    {"trigger.numtriggers", false, "6", false, true},
    {"trigger.numactions", false, "2", false, true},
    {"stream.numstreams", false, "9", false, true},
    {"stream.numbufs", false, "100", false, true},
    {"pvt.numseqs", false, "9", false, true},
    {"scope.timebase", false, "0.1", true, false},
    {"scope.delay", false, "0", true, false},
    {"scope.numchannels", false, "6", false, true},
    {"scope.channel.size", false, "1024", true, true},
    {"scope.channel.size.max", false, "1024", false, true},
    // axis scope
    {"pos", true, "0", true, true},
    {"encoder.pos", true, "0", false, true},
    {"maxspeed", true, "153600", true, true},
    {"accel", true, "205", true, true},
    {"resolution", true, "64", true, true},
    {"limit.min", true, "0", true, true},
    {"limit.max", true, "305381", true, true},
    {"limit.home.pos", true, "0", true, true},
    {"limit.cycle.dist", true, "0", true, true},     // above 0: a cyclic axis
    {"motion.index.dist", true, "0", true, true},    // 0: no index positions
    {"motion.index.num", true, "0", false, true},    // follows the motion
    {"parking.state", true, "0", false, true},       // follows parking
    {"peripheralid", true, "70001", true, true},
    {"peripheral.serial", true, "", false, true},  // filled per axis
    {"peripheral.hw.modified", true, "0", false, true},
    {"knob.enable", true, "1", true, true},
};

// Null means only that the name has no row, not that the setting does not exist; WriteSetting then
// skips the checks that need one.
const SettingDef* FindDef(const std::string& name) {
  for (const SettingDef& d : kSettings)
    if (name == d.name) return &d;
  return nullptr;
}

// Native speed units per second (a speed of 1 is 1/1.6384 units per second).
constexpr double kSpeedUnitsPerSecond = 1 / 1.6384;
// Shortest time for StartMove, so even a move to the current position leaves the axis busy for a
// moment.
constexpr auto kMinMotion = std::chrono::milliseconds(50);
// Also how long a cyclic axis turns at constant speed when nobody stops it.
constexpr auto kMaxMotion = std::chrono::seconds(600);
// How long an axis stays busy after an ordinary stop.
constexpr auto kDeceleration = std::chrono::milliseconds(20);

// The whole text has to be a finite number: "12x", "inf" and "nan" fail, and *out is then left as
// it was.
bool ParseNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Rounds to the nearest whole number, halves away from zero: 2.5 gives "3" and -2.5 gives "-3".
std::string FormatInteger(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(std::llround(v)));
  return buf;
}

// Lower is more urgent: flags starting with F come first, then W, then all others such as "NI".
int Priority(const std::string& flag) {
  if (!flag.empty() && flag[0] == 'F') return 0;
  if (!flag.empty() && flag[0] == 'W') return 1;
  return 2;
}

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// A missing setting and one whose text is no number both give the fallback, so callers need no
// check of their own.
double NumberOf(const std::map<std::string, std::string>& settings, const std::string& name,
                double fallback) {
  auto it = settings.find(name);
  double v = fallback;
  if (it == settings.end() || !ParseNumber(it->second, &v)) return fallback;
  return v;
}

// Interpolates on the unwrapped line and wraps last: with a cycle of 360, halfway from 350 to 370
// is 360, which reads as 0.
double Axis::PositionAt(Clock::time_point now) const {
  if (!busy) return Wrap(position);
  // The second test covers a motion of no length, as an immediate stop leaves it, and keeps the
  // division below from a zero divisor.
  if (now >= end || end <= start) return Wrap(to);
  if (now <= start) return Wrap(from);
  const double f = std::chrono::duration<double>(now - start).count() /
                   std::chrono::duration<double>(end - start).count();
  return Wrap(from + (to - from) * f);
}

bool Axis::Cyclic() const { return NumberOf(settings, "limit.cycle.dist", 0) > 0; }

double Axis::Wrap(double raw) const {
  const double cycle = NumberOf(settings, "limit.cycle.dist", 0);
  if (!(cycle > 0)) return raw;
  // fmod keeps the sign of its first argument, so negative results are shifted up: -30 in a cycle
  // of 360 becomes 330.
  const double r = std::fmod(raw, cycle);
  return r < 0 ? r + cycle : r;
}

std::vector<IoChannel>* IoPorts::Port(const std::string& type) {
  if (type == "ao") return &ao;
  if (type == "ai") return &ai;
  if (type == "do") return &dout;
  if (type == "di") return &din;
  return nullptr;
}

// Axis numbers start at 1. Null for 0, which means the whole device, and for numbers past the last
// axis.
Axis* Device::AxisAt(int n) {
  if (n < 1 || n > static_cast<int>(axes.size())) return nullptr;
  return &axes[static_cast<size_t>(n - 1)];
}

// The axes a command applies to: all of them for axis 0, otherwise the one, or none if it does not
// exist.
std::vector<Axis*> Context::Axes() {
  std::vector<Axis*> out;
  if (axis == 0) {
    for (Axis& a : device.axes) out.push_back(&a);
  } else if (Axis* a = device.AxisAt(axis)) {
    out.push_back(a);
  }
  return out;
}

// Tells whether the command addresses a single axis that belongs to a lockstep group. Commands
// marked fromGroup are let through, as are those to the whole device.
bool Context::LockedInGroup() const {
  if (fromGroup || axis == 0) return false;
  for (const auto& entry : device.lockstep) {
    const std::vector<int>& members = entry.second.axes;
    if (std::find(members.begin(), members.end(), axis) != members.end()) return true;
  }
  return false;
}

Chain::Chain(ChainOptions options, Bus& bus) : options_(options), bus_(bus) {
  for (int d = 1; d <= options_.devices; d++) {
    Device device;
    device.number = d;
    device.serial = 12344 + d;
    for (int a = 1; a <= options_.axes; a++) {
      Axis axis;
      axis.number = a;
      device.axes.push_back(std::move(axis));
    }
    // Comes after the axes are added, because the reset fills in their settings and their count.
    ResetDevice(device);
    SetIoCounts(device, options_.ioCounts[0], options_.ioCounts[1], options_.ioCounts[2],
                options_.ioCounts[3]);
    devices_.push_back(std::move(device));
  }
  // Products go on last, over the defaults; an entry for a number not in the chain is skipped.
  for (const auto& [number, product] : options_.products)
    if (Device* d = FindDevice(number)) ApplyProduct(*this, *d, product);
}

// Rebuilds the settings from the table and dissolves the lockstep groups. The product's settings
// follow the table's so that they win. Clearing storage and warnings is left to FactoryReset.
void Chain::ResetDevice(Device& device) {
  device.settings.clear();
  device.lockstep.clear();
  for (const SettingDef& def : kSettings)
    if (!def.axisScope) device.settings[def.name] = def.value;
  device.settings["system.serial"] = std::to_string(device.serial);
  device.settings["system.axiscount"] = std::to_string(device.axes.size());
  for (size_t i = 1; i <= device.io.ai.size(); i++)
    device.settings["io.ai." + std::to_string(i) + ".fc"] = "0";
  for (Axis& a : device.axes) ResetAxis(device, a);
  ApplyProductSettings(device);
  if (device.processController) ProcessControllerDefaults(*this, device);
}

// Touches the settings only; position and motion stay. The serial depends on the axis number
// alone, so axis 1 gets 3456 on every device.
void Chain::ResetAxis(Device&, Axis& axis) {
  axis.settings.clear();
  for (const SettingDef& def : kSettings)
    if (def.axisScope) axis.settings[def.name] = def.value;
  axis.settings["peripheral.serial"] = std::to_string(3455 + axis.number);
}

void Chain::FactoryReset(Device& device) {
  ResetDevice(device);
  device.storage.clear();
  device.warnings.clear();
  for (Axis& a : device.axes) {
    a.storage.clear();
    a.warnings.clear();
  }
}

void Chain::SetIoCounts(Device& device, int ao, int ai, int dout, int din) {
  // Removes the old per-input settings while the old count is still known; going from 4 inputs to
  // 2 would otherwise leave "io.ai.3.fc" behind.
  for (size_t i = 1; i <= device.io.ai.size(); i++)
    device.settings.erase("io.ai." + std::to_string(i) + ".fc");
  // Fresh channels replace the old ones, so their values and scheduled changes are gone.
  device.io.ao.assign(static_cast<size_t>(ao), IoChannel{});
  device.io.ai.assign(static_cast<size_t>(ai), IoChannel{});
  device.io.dout.assign(static_cast<size_t>(dout), IoChannel{});
  device.io.din.assign(static_cast<size_t>(din), IoChannel{});
  for (int i = 1; i <= ai; i++) device.settings["io.ai." + std::to_string(i) + ".fc"] = "0";
}

Device* Chain::FindDevice(int number) {
  for (Device& d : devices_)
    if (d.number == number) return &d;
  return nullptr;
}

// Forced writes can store any text in this setting, so the value is held between 20 and 100000,
// and 80 stands in for text that is no number.
size_t Chain::MaxLineLength(Device& device) {
  const double v = NumberOf(device.settings, "comm.packet.size.max", 80);
  return static_cast<size_t>(std::clamp(v, 20.0, 100000.0));
}

// Forgets half-received commands and pending info lines, so that a new connection starts without
// leftovers of the last one.
void Chain::ConnectionChanged() {
  joiner_ = PacketJoiner();
  trickles_.clear();
}

void Chain::HandleLine(std::string_view line, Clock::time_point now) {
  // Finishes what is due first: alerts of ended moves go out before this line's reply, and the
  // command sees the axes as idle.
  Tick(now);
  linesReceived++;
  lastLine = std::string(line.substr(0, 4096));
  Packet packet = ParsePacket(line);
  if (packet.state == Packet::State::BadChecksum) {
    badChecksums++;
    return;  // a device ignores a line it cannot trust
  }
  if (packet.state != Packet::State::Ok) return;
  // A held packet runs nothing and gets no history entry.
  if (joiner_.Add(packet) == PacketJoiner::Result::Held) return;
  // An entry reads "device axis text", for example "1 0 home", without the text when it is empty.
  std::string entry = std::to_string(packet.device) + " " + std::to_string(packet.axis);
  if (!packet.text.empty()) entry += " " + packet.text;
  history.push_back(std::move(entry));
  if (history.size() > kHistory) history.pop_front();
  // Every device with the address answers (two with one address both do);
  // device 0 addresses them all, in chain order. Renumbering changes the
  // numbers on the way, so decide who is addressed first.
  std::vector<size_t> addressed;
  for (size_t i = 0; i < devices_.size(); i++)
    if (packet.device == 0 || devices_[i].number == packet.device) addressed.push_back(i);
  renumberNext = 0;
  for (size_t i : addressed) Execute(devices_[i], packet, now);
}

// Each command takes one entry off the device's script, if there is one. Silence, Garbage, Line,
// Disconnect and Trickle end here without running the command; Reject and Data replace its answer;
// Delay runs it and only postpones the reply.
void Chain::Execute(Device& device, const Packet& packet, Clock::time_point now) {
  Clock::time_point due = now;
  std::optional<Answer> forced;
  if (!device.script.empty()) {
    // Copied, because pop_front destroys the entry.
    Scripted s = device.script.front();
    device.script.pop_front();
    switch (s.kind) {
      case Scripted::Kind::Silence:
        return;
      case Scripted::Kind::Garbage:
        bus_.Write("garbage \x7f line", now);
        return;
      case Scripted::Kind::Line:
        bus_.Write(options_.replyChecksums ? WithChecksum(s.text) : s.text, now);
        return;
      case Scripted::Kind::Disconnect:
        bus_.Disconnect();
        return;
      case Scripted::Kind::Delay:
        due = now + std::chrono::milliseconds(s.delayMs);
        break;
      case Scripted::Kind::Reject:
        forced.emplace();
        forced->Reject(s.text);
        break;
      case Scripted::Kind::Data:
        forced.emplace();
        forced->Data(s.text);
        break;
      case Scripted::Kind::Trickle: {
        // The reply now, then one info line per gap: a device that goes on
        // talking slowly.
        const ReplyHeader header{device.number, packet.axis, packet.id};
        const size_t max = MaxLineLength(device);
        const bool sum = options_.replyChecksums;
        for (std::string& l : FormatReply(header, "OK", Status(device, packet.axis, now),
                                          WarningField(device, packet.axis), "0", max, sum))
          bus_.Write(std::move(l), now);
        // The reply has gone out already; Tick sends the info lines numbered 1 to count.
        if (s.count > 0) trickles_.push_back({header, max, sum, now, std::chrono::milliseconds(s.delayMs), 1, s.count});
        return;
      }
    }
  }
  Context ctx{*this, device, packet.axis, SplitWords(packet.text), now, Answer{}, false};
  // A forced answer also comes before the axis check, so it is given even for an axis that does
  // not exist.
  if (forced) {
    ctx.answer = *forced;
  } else if (packet.axis > static_cast<int>(device.axes.size())) {
    ctx.answer.Reject("BADAXIS");
  } else {
    RunCommand(ctx, packet.text);
  }
  if (ctx.answer.silent) return;
  if (ctx.answer.data.empty()) ctx.answer.data = "0";  // a reply always carries data
  const ReplyHeader header{device.number, packet.axis, packet.id};
  const size_t max = MaxLineLength(device);
  const bool sum = options_.replyChecksums;
  // Status and warnings are read after the command has run, so the reply shows the state the
  // command left behind. A warning set in the answer replaces the one looked up.
  for (std::string& l : FormatReply(header, ctx.answer.flag, Status(device, packet.axis, now),
                                    ctx.answer.warning.value_or(WarningField(device, packet.axis)),
                                    ctx.answer.data, max, sum))
    bus_.Write(std::move(l), due);
  // Info lines follow the reply with the same due time. A negative axis keeps the one the command
  // was sent to.
  for (const Answer::InfoLine& info : ctx.answer.infos) {
    ReplyHeader infoHeader = header;
    if (info.axis >= 0) infoHeader.axis = info.axis;
    for (std::string& l : FormatInfo(infoHeader, info.data, max, sum)) bus_.Write(std::move(l), due);
  }
}

// Finishes everything due by now: info lines, scheduled output changes and motions. A new kind of
// timed event needs an entry in NextDeadline too, or the caller may sleep past it.
void Chain::Tick(Clock::time_point now) {
  for (Trickle& t : trickles_) {
    // Loops so that a late call catches up on all the lines that fell due in between.
    for (; t.next <= t.count && t.Due() <= now; t.next++)
      for (std::string& l : FormatInfo(t.header, "trickle " + std::to_string(t.next), t.maxLength, t.checksum))
        bus_.Write(std::move(l), now);
  }
  // Removed after the loop, since erasing inside it would invalidate the iteration.
  std::erase_if(trickles_, [](const Trickle& t) { return t.next > t.count; });
  for (Device& d : devices_) {
    // Only the outputs take scheduled changes; input channels are not looked at.
    for (auto* port : {&d.io.ao, &d.io.dout}) {
      for (IoChannel& ch : *port) {
        if (ch.due && *ch.due <= now) {
          ch.value = ch.next;
          ch.due.reset();
        }
      }
    }
    for (Axis& a : d.axes) {
      if (!a.busy || now < a.end) continue;
      // The target is stored as it is, unwrapped; PositionAt wraps it when asked.
      a.position = a.to;
      a.busy = false;
      // Stopped axes get this alert too, as Stop leaves them busy until their end time.
      if (NumberOf(d.settings, "comm.alert", 0) == 1) SendAlert(d, a.number, "IDLE", WarningField(d, a.number));
    }
  }
}

std::optional<Clock::time_point> Chain::NextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const Trickle& t : trickles_)
    if (!next || t.Due() < *next) next = t.Due();
  for (const Device& d : devices_) {
    for (const Axis& a : d.axes)
      if (a.busy && (!next || a.end < *next)) next = a.end;
    for (auto* port : {&d.io.ao, &d.io.dout})
      for (const IoChannel& ch : *port)
        if (ch.due && (!next || *ch.due < *next)) next = ch.due;
  }
  return next;
}

// For axis 0 a device value wins; failing that, the values of the axes are joined by spaces, so
// "maxspeed" on a new two-axis device reads "153600 153600". On failure the result is empty and
// *reason, which must not be null, holds the error word.
std::optional<std::string> Chain::ReadSetting(Device& device, int axis, const std::string& settingName,
                                              Clock::time_point now, std::string* reason) {
  // "device.id" is another name of "deviceid", "peripheral.id" of "peripheralid".
  const std::string& name = settingName == "device.id"       ? std::string("deviceid")
                            : settingName == "peripheral.id" ? std::string("peripheralid")
                                                             : settingName;
  // Position, parking, driver state and index number come from the axis itself; the text stored
  // under such a name is not what is returned.
  auto axisValue = [&](Axis& a) -> std::optional<std::string> {
    if (name == "driver.enabled") return std::string(a.driverEnabled ? "1" : "0");
    if (name == "pos" || name == "encoder.pos") return FormatInteger(a.PositionAt(now));
    // Only an axis that has the setting reports it, hence the look into the map before the live
    // value.
    if (name == "parking.state" && a.settings.count(name)) return std::string(a.parked ? "1" : "0");
    if (name == "motion.index.num" && a.settings.count(name)) {
      // The number of the index position the axis stands on, 0 between two.
      const double dist = NumberOf(a.settings, "motion.index.dist", 0);
      const double here = std::round(a.PositionAt(now));
      if (!(dist > 0) || std::fmod(here, dist) != 0) return std::string("0");
      // Index positions count from 1: with a distance of 100, position 0 is number 1 and position
      // 300 is number 4.
      return FormatInteger(here / dist + 1);
    }
    auto it = a.settings.find(name);
    if (it == a.settings.end()) return std::nullopt;
    return it->second;
  };
  if (axis == 0) {
    auto it = device.settings.find(name);
    if (it != device.settings.end()) return it->second;
    if (name == "parking.state" && !device.axes.empty()) {
      // The device is parked when all of its axes are.
      bool all = true;
      for (Axis& a : device.axes) all = all && a.parked;
      return std::string(all ? "1" : "0");
    }
    bool any = false;
    std::string values;
    for (Axis& a : device.axes) {
      std::optional<std::string> v = axisValue(a);
      if (v) any = true;
      if (!values.empty()) values += ' ';
      // "NA" holds the place of an axis without the setting, so that the words still line up with
      // the axis numbers.
      values += v ? *v : "NA";
    }
    if (any) return values;
    *reason = "BADCOMMAND";
    return std::nullopt;
  }
  Axis* a = device.AxisAt(axis);
  if (!a) {
    *reason = "BADAXIS";
    return std::nullopt;
  }
  if (std::optional<std::string> v = axisValue(*a)) return v;
  *reason = device.settings.count(name) ? "DEVICEONLY" : "BADCOMMAND";
  return std::nullopt;
}

// Checks first, then stores. With `forced`, the checks for existence, write access and value are
// skipped, which is how read-only settings can be changed. On failure *reason holds the error
// word.
bool Chain::WriteSetting(Device& device, int axis, const std::string& name,
                         const std::string& value, Clock::time_point now, std::string* reason,
                         bool forced) {
  const SettingDef* def = FindDef(name);
  bool isAxisSetting = false;
  // One axis having the setting is enough, as axes may differ in what they have.
  for (Axis& a : device.axes) isAxisSetting = isAxisSetting || a.settings.count(name) > 0;
  const bool isDeviceSetting = device.settings.count(name) > 0;
  if (!forced) {
    if (!isAxisSetting && !isDeviceSetting) {
      *reason = "BADCOMMAND";
      return false;
    }
    if (def && !def->writable) {
      *reason = "BADCOMMAND";
      return false;
    }
    double v = 0;
    // Text settings take anything but an empty value. All others must be numbers, including those
    // without a table row.
    if (def && def->text) {
      if (value.empty()) {
        *reason = "BADDATA";
        return false;
      }
    } else if (!ParseNumber(value, &v) || (def && def->integer && v != std::floor(v))) {
      *reason = "BADDATA";
      return false;
    }
    if (name == "maxspeed" && v <= 0) {
      *reason = "BADDATA";
      return false;
    }
    if (name == "comm.alert" && v != 0 && v != 1) {
      *reason = "BADDATA";
      return false;
    }
  }
  // A forced write to axis 0 of a name nobody has lands here as well and creates a device setting.
  if (axis == 0 && (isDeviceSetting || !isAxisSetting)) {
    device.settings[name] = value;
    return true;
  }
  if (axis > 0 && isDeviceSetting && !isAxisSetting && !forced) {
    *reason = "DEVICEONLY";
    return false;
  }
  std::vector<Axis*> targets;
  if (axis == 0) {
    for (Axis& a : device.axes) targets.push_back(&a);
  } else if (Axis* a = device.AxisAt(axis)) {
    targets.push_back(a);
  } else {
    *reason = "BADAXIS";
    return false;
  }
  for (Axis* a : targets) {
    // The position lives in the axis, not in the map, and has to be a number even when forced.
    if (name == "pos") {
      double v = 0;
      if (!ParseNumber(value, &v)) {
        *reason = "BADDATA";
        return false;
      }
      // Ends a running motion on the spot; since Tick then finds the axis idle, no alert is sent.
      a->busy = false;
      a->position = std::round(v);
      continue;
    }
    a->settings[name] = value;
  }
  (void)now;
  return true;
}

void Chain::StartMove(Axis& axis, double target, Clock::time_point now, double speedOverride) {
  const double lo = NumberOf(axis.settings, "limit.min", 0);
  const double hi = NumberOf(axis.settings, "limit.max", 0);
  // Limits given in the wrong order are swapped, because std::clamp requires the lower bound
  // first. A cyclic axis has no limits here.
  if (!axis.Cyclic()) target = std::clamp(target, std::min(lo, hi), std::max(lo, hi));
  // Replacing a running motion raises "NI"; this has to be asked before the fields below are
  // overwritten.
  if (axis.BusyAt(now)) RaiseWarning(axis.warnings, "NI");
  const double here = axis.PositionAt(now);
  // The default maxspeed of 153600 is 93750 units per second, so the full default range of 305381
  // takes about 3.3 seconds. The lower bound keeps the division below away from zero.
  const double speed = std::max(
      (speedOverride > 0 ? speedOverride : NumberOf(axis.settings, "maxspeed", 1)) * kSpeedUnitsPerSecond, 1e-3);
  Clock::duration d = options_.motionMs > 0 ? Clock::duration(std::chrono::milliseconds(options_.motionMs))
                                            : Seconds(std::abs(target - here) / speed);
  // Applies to the fixed duration as well: a motionMs of 10 still takes 50 ms.
  d = std::clamp<Clock::duration>(d, kMinMotion, kMaxMotion);
  axis.busy = true;
  axis.from = here;
  axis.to = target;
  axis.start = now;
  axis.end = now + d;
}

// The sign of the velocity gives the direction. An axis with limits runs to the one on that side,
// a cyclic one keeps turning.
void Chain::StartVelocity(Axis& axis, double velocity, Clock::time_point now) {
  if (velocity == 0) {
    Stop(axis, now, false);
    return;
  }
  const double lo = NumberOf(axis.settings, "limit.min", 0);
  const double hi = NumberOf(axis.settings, "limit.max", 0);
  if (axis.BusyAt(now)) RaiseWarning(axis.warnings, "NI");
  const double here = axis.PositionAt(now);
  const double speed = std::abs(velocity) * kSpeedUnitsPerSecond;
  axis.busy = true;
  axis.from = here;
  axis.start = now;
  if (axis.Cyclic()) {
    // Round and round until stopped (or for the longest motion there is).
    axis.to = here + std::copysign(speed * std::chrono::duration<double>(kMaxMotion).count(), velocity);
    axis.end = now + kMaxMotion;
    return;
  }
  const double target = velocity > 0 ? std::max(lo, hi) : std::min(lo, hi);
  axis.to = target;
  // No minimum time here: an axis already at its limit is finished at the next Tick.
  axis.end = now + std::clamp<Clock::duration>(Seconds(std::abs(target - here) / speed),
                                               Clock::duration::zero(), kMaxMotion);
}

// Keeps the axis busy without moving it, as start and target are the same. A negative time counts
// as 0.
void Chain::MakeBusy(Axis& axis, int ms, Clock::time_point now) {
  const double here = axis.PositionAt(now);
  axis.busy = true;
  axis.from = axis.to = here;
  axis.start = now;
  axis.end = now + std::chrono::milliseconds(std::max(ms, 0));
}

// Holds the axis at its current position, rounded to a whole unit. It stays marked busy, even with
// `immediately`, so that Tick closes the motion and sends the alert.
void Chain::Stop(Axis& axis, Clock::time_point now, bool immediately) {
  if (!axis.busy || axis.ignoresStop) return;
  const double here = std::round(axis.PositionAt(now));
  axis.from = axis.to = here;
  axis.start = now;
  axis.end = immediately ? now : now + kDeceleration;
}

// For axis 0 one busy axis makes the device busy; an axis that does not exist counts as idle.
std::string Chain::Status(Device& device, int axis, Clock::time_point now) {
  if (axis > 0) {
    Axis* a = device.AxisAt(axis);
    return a && a->BusyAt(now) ? "BUSY" : "IDLE";
  }
  for (Axis& a : device.axes)
    if (a.BusyAt(now)) return "BUSY";
  return "IDLE";
}

std::vector<std::string> Chain::Warnings(Device& device, int axis) {
  if (axis > 0) {
    Axis* a = device.AxisAt(axis);
    return a ? a->warnings : std::vector<std::string>{};
  }
  // Starts from the device's own flags and adds those of the axes through RaiseWarning, which
  // leaves out duplicates.
  std::vector<std::string> all = device.warnings;
  for (Axis& a : device.axes)
    for (const std::string& f : a.warnings) RaiseWarning(all, f);
  return all;
}

// The one flag shown in replies and alerts, or "--" for none. The strict comparison keeps the
// earliest among equals: "NI" then "WR" gives "WR".
std::string Chain::WarningField(Device& device, int axis) {
  const std::vector<std::string> flags = Warnings(device, axis);
  const std::string* best = nullptr;
  for (const std::string& f : flags)
    if (!best || Priority(f) < Priority(*best)) best = &f;
  return best ? *best : "--";
}

void Chain::ClearWarnings(Device& device, int axis) {
  if (axis > 0) {
    if (Axis* a = device.AxisAt(axis)) a->warnings.clear();
    return;
  }
  device.warnings.clear();
  for (Axis& a : device.axes) a.warnings.clear();
}

// A flag already present is not added twice, and a list holding 64 flags takes no more.
void Chain::RaiseWarning(std::vector<std::string>& flags, const std::string& flag) {
  if (std::find(flags.begin(), flags.end(), flag) == flags.end() && flags.size() < 64)
    flags.push_back(flag);
}

void Chain::DropWarning(std::vector<std::string>& flags, const std::string& flag) {
  flags.erase(std::remove(flags.begin(), flags.end(), flag), flags.end());
}

// Stamped with the clock's present time, not with the time the caller is working with.
void Chain::SendAlert(Device& device, int axis, const std::string& status,
                      const std::string& warning, const std::string& data) {
  bus_.Write(FormatAlert(device.number, axis, status, warning, data, options_.replyChecksums),
             Clock::now());
}

// The caller decides about the checksum here; the chain's replyChecksums option is not consulted.
void Chain::SendRaw(const std::string& line, bool checksum) {
  bus_.Write(checksum ? WithChecksum(line) : line, Clock::now());
}

std::string Chain::Control(std::string_view line, Clock::time_point now) {
  Tick(now);
  std::string text(line);
  // Lets senders end their lines with "\r\n" without the "\r" sticking to the last word.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return RunControl(*this, SplitWords(text), now);
}

}  // namespace sim
