// The oscilloscope: "scope add <setting>" (at an axis or the device),
// "scope add io <port> <n>", "scope clear", "scope start [count]",
// "scope stop" and "scope print". A capture takes count × "scope.timebase"
// milliseconds after "scope.delay"; until then "scope print" is refused
// with STATUSBUSY. The control socket can hold a capture, refuse prints and
// replace the next print-out.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commands.h"

namespace sim {
namespace {

bool Capturing(const ScopeState& s, Clock::time_point now) { return s.captured && (s.held || now < s.end); }

// A sample as the device prints it: fixed notation, trailing zeros cut.
std::string SampleText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s = buf;
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

void ScopeAdd(Context& c) {
  ScopeState& s = c.device.scope;
  if (Capturing(s, c.now)) return c.answer.Reject("STATUSBUSY");
  const double max = NumberOf(c.device.settings, "scope.numchannels", 6);
  if (static_cast<double>(s.channels.size()) >= max) return c.answer.Reject("BADDATA");
  ScopeChannel ch;
  if (c.args.size() == 3 && c.args[0] == "io") {
    long long n = 0;
    std::vector<IoChannel>* port = c.device.io.Port(c.args[1]);
    if (c.axis != 0 || !port || !ParseInteger(c.args[2], &n) || n < 1 || n > static_cast<long long>(port->size()))
      return c.answer.Reject("BADDATA");
    ch.io = true;
    ch.port = c.args[1];
    ch.channel = static_cast<int>(n);
  } else if (c.args.size() == 1) {
    std::string reason;
    const std::optional<std::string> v = c.chain.ReadSetting(c.device, c.axis, c.args[0], c.now, &reason);
    double number = 0;
    if (!v || !ParseDouble(*v, &number)) return c.answer.Reject("BADDATA");
    ch.setting = c.args[0];
    ch.axis = c.axis;
  } else {
    return c.answer.Reject("BADDATA");
  }
  s.channels.push_back(std::move(ch));
}

void ScopeClear(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  if (Capturing(c.device.scope, c.now)) return c.answer.Reject("STATUSBUSY");
  c.device.scope.channels.clear();
}

// The value a channel has at the time of one sample.
double SampleOf(Context& c, const ScopeChannel& ch, Clock::time_point at) {
  if (ch.io) {
    std::vector<IoChannel>* port = c.device.io.Port(ch.port);
    return port ? (*port)[static_cast<size_t>(ch.channel - 1)].value : 0;
  }
  std::string reason;
  double v = 0;
  const std::optional<std::string> text = c.chain.ReadSetting(c.device, ch.axis, ch.setting, at, &reason);
  if (text) ParseDouble(*text, &v);
  return v;
}

void ScopeStart(Context& c) {
  ScopeState& s = c.device.scope;
  const double size = NumberOf(c.device.settings, "scope.channel.size", 1024);
  long long count = static_cast<long long>(size);
  if (c.args.size() > 1 || (c.args.size() == 1 && (!ParseInteger(c.args[0], &count) || count < 1)))
    return c.answer.Reject("BADDATA");
  if (Capturing(s, c.now)) return c.answer.Reject("STATUSBUSY");
  const double max = NumberOf(c.device.settings, "scope.channel.size.max", 1024);
  if (s.channels.empty() || static_cast<double>(count) > max) return c.answer.Reject("BADDATA");
  const double timebase = NumberOf(c.device.settings, "scope.timebase", 0.1);
  const double delay = NumberOf(c.device.settings, "scope.delay", 0);
  const double ms = std::clamp(delay + static_cast<double>(count) * timebase, 0.0, 600000.0);
  s.captured = true;
  s.end = c.now + std::chrono::microseconds(static_cast<long long>(ms * 1000));
  s.count = count;
  s.capturedChannels = s.channels;
  s.samples.assign(s.channels.size(), {});
  // The values are taken now; a stationary simulated axis does not change.
  for (size_t i = 0; i < s.channels.size(); i++) {
    const double v = SampleOf(c, s.channels[i], c.now);
    for (long long k = 0; k < count; k++) s.samples[i].push_back(v);
  }
}

void ScopeStop(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  ScopeState& s = c.device.scope;
  if (!Capturing(s, c.now)) return;
  s.held = false;
  s.end = c.now;
}

void ScopePrint(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  ScopeState& s = c.device.scope;
  s.prints++;
  if (s.busyPrints > 0) {
    s.busyPrints--;
    return c.answer.Reject("STATUSBUSY");
  }
  if (s.printout) {
    for (std::string& line : *s.printout) c.answer.Info(std::move(line));
    s.printout.reset();
    return;
  }
  if (Capturing(s, c.now)) return c.answer.Reject("STATUSBUSY");
  if (!s.captured) return c.answer.Reject("BADDATA");
  c.answer.Info("count " + std::to_string(s.count) + " chan " + std::to_string(s.capturedChannels.size()));
  for (size_t i = 0; i < s.capturedChannels.size(); i++) {
    const ScopeChannel& ch = s.capturedChannels[i];
    const std::string n = std::to_string(i + 1);
    if (ch.io) {
      c.answer.Info("chan " + n + " io " + ch.port + " " + std::to_string(ch.channel));
    } else {
      c.answer.Info("chan " + n + " " + ch.setting + (ch.axis > 0 ? " axis " + std::to_string(ch.axis) : ""));
    }
    for (double v : s.samples[i]) c.answer.Info("data " + SampleText(v));
  }
}

const CommandDef kScope[] = {
    {"scope add", Scope::Any, ScopeAdd},
    {"scope clear", Scope::Device, ScopeClear},
    {"scope start", Scope::Device, ScopeStart},
    {"scope stop", Scope::Device, ScopeStop},
    {"scope print", Scope::Device, ScopePrint},
};

bool ParseControlCount(const std::string& text, int* out) {
  long long v = 0;
  if (!ParseInteger(text, &v) || v < 0 || v > 100000) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

std::span<const CommandDef> ScopeCommands() { return kScope; }

// scope <device> busy <n>       the next n prints are refused with STATUSBUSY
// scope <device> hold           the running capture never ends until stopped
// scope <device> printout <l1>|<l2>|...   the next print answers these infos
// scope <device> prints         how many prints came so far
std::string ScopeControl(Chain& chain, const std::vector<std::string>& args, Clock::time_point now) {
  long long d = 0;
  if (args.size() < 2 || !ParseInteger(args[0], &d)) return "ERR expected <device> <action>";
  Device* device = chain.FindDevice(static_cast<int>(d));
  if (!device) return "ERR no device " + args[0];
  ScopeState& s = device->scope;
  if (args[1] == "busy" && args.size() == 3) {
    if (!ParseControlCount(args[2], &s.busyPrints)) return "ERR expected a count";
    return "OK";
  }
  if (args[1] == "hold" && args.size() == 2) {
    if (!Capturing(s, now)) return "ERR no capture running";
    s.held = true;
    return "OK";
  }
  if (args[1] == "printout" && args.size() >= 3) {
    std::vector<std::string> lines;
    const std::string all = JoinWords(args, 2);
    size_t start = 0;
    for (;;) {
      const size_t bar = all.find('|', start);
      std::string line = all.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      while (!line.empty() && line.front() == ' ') line.erase(0, 1);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(std::move(line));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    s.printout = std::move(lines);
    return "OK";
  }
  if (args[1] == "prints" && args.size() == 2) return "OK " + std::to_string(s.prints);
  return "ERR unknown scope action";
}

}  // namespace sim
