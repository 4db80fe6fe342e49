// Servo tuning of an axis: twelve parameter sets of a feed-forward PID
// controller, read and written by name.
//
//   servo <set> get all            reply, then "type <type>" and one
//                                  "parameter <name> <value>" info each
//   servo <set> get type           the set's type word
//   servo <set> get <name>         one value
//   servo <set> set <name> <value> ("default" cannot be written)
//   servo <set> load <from>        copies <from> over <set>
//   servo get startup | servo set startup <set>
//   servo print params <type>      one "<type> <name>" info per parameter
//
// <set> is "live", "1".."9", "staging" or "default".
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "commands.h"

namespace sim {
namespace {

// The controller's parameters in the order the device prints them, with
// their factory values.
const std::pair<const char*, double> kDefaults[] = {
    {"gain", 1000000}, {"finv1", 0},     {"finv2", 0},      {"kd", 2},          {"ki", 0.5},
    {"kp", 1.5},       {"fc1", 1000},    {"fc2", 1000},     {"fcla", 0},        {"fclg", 0},
    {"kd.hs", 2},      {"ki.hs", 0.5},   {"kp.hs", 1.5},    {"fc1.hs", 1000},   {"fc2.hs", 1000},
    {"fcla.hs", 0},    {"fclg.hs", 0},   {"ilim", 50},      {"deadband", 0.25},
};

const char* const kSetNames[] = {"live", "1", "2", "3", "4", "5", "6", "7", "8", "9", "staging", "default"};

bool IsSetName(const std::string& word) {
  return std::find(std::begin(kSetNames), std::end(kSetNames), word) != std::end(kSetNames);
}

using Params = std::vector<std::pair<std::string, double>>;

void FillSets(Axis& a) {
  if (!a.paramsets.empty()) return;
  Params defaults;
  for (const auto& [name, value] : kDefaults) defaults.emplace_back(name, value);
  for (const char* set : kSetNames) a.paramsets[set] = defaults;
}

// The shortest plain decimal text that reads back as the same number.
std::string Plain(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : FormatNumber(value);
}

Params::iterator FindParam(Params& params, const std::string& name) {
  return std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

void Servo(Context& c) {
  Axis* a = TheAxis(c);
  if (!a || c.args.empty()) return c.answer.Reject("BADDATA");
  FillSets(*a);
  const std::vector<std::string>& w = c.args;
  if (w[0] == "get" && w.size() == 2 && w[1] == "startup") return c.answer.Data(a->servoStartup);
  if (w[0] == "set" && w.size() == 3 && w[1] == "startup") {
    if (!IsSetName(w[2])) return c.answer.Reject("BADDATA");
    a->servoStartup = w[2];
    return;
  }
  if (w[0] == "print" && w.size() == 3 && w[1] == "params") {
    if (w[2] != a->servoType) return c.answer.Reject("BADDATA");
    for (const auto& p : a->paramsets["live"]) c.answer.Info(w[2] + " " + p.first);
    return;
  }
  if (!IsSetName(w[0]) || w.size() < 2) return c.answer.Reject("BADDATA");
  Params& params = a->paramsets[w[0]];
  if (w[1] == "get" && w.size() == 3) {
    if (w[2] == "type") return c.answer.Data(a->servoType);
    if (w[2] == "all") {
      c.answer.Info("type " + a->servoType);
      for (const auto& p : params) c.answer.Info("parameter " + p.first + " " + Plain(p.second));
      return;
    }
    auto it = FindParam(params, w[2]);
    if (it == params.end()) return c.answer.Reject("BADDATA");
    return c.answer.Data(Plain(it->second));
  }
  if (w[1] == "set" && w.size() == 4) {
    double value = 0;
    auto it = FindParam(params, w[2]);
    if (w[0] == "default" || it == params.end() || !ParseDouble(w[3], &value)) return c.answer.Reject("BADDATA");
    it->second = value;
    return;
  }
  if (w[1] == "load" && w.size() == 3) {
    if (!IsSetName(w[2]) || w[0] == "default") return c.answer.Reject("BADDATA");
    params = a->paramsets[w[2]];
    return;
  }
  c.answer.Reject("BADDATA");
}

const CommandDef kServo[] = {
    {"servo", Scope::Axis, Servo},
};

}  // namespace

std::span<const CommandDef> ServoCommands() { return kServo; }

// servo <device> <axis> type <word>         the type word the sets report
// servo <device> <axis> drop <name>         removes a parameter from every set
// servo <device> <axis> value <set> <name>  -> "OK <value>"
// servo <device> <axis> put <set> <name> <v> stores any number strtod reads,
//                                           "nan" and "inf" too (a faulty device)
std::string ServoControl(Chain& chain, const std::vector<std::string>& args) {
  if (args.size() < 4) return "ERR expected <device> <axis> type|drop|value|put ...";
  Device* device = chain.FindDevice(std::atoi(args[0].c_str()));
  if (!device) return "ERR no device " + args[0];
  Axis* a = device->AxisAt(std::atoi(args[1].c_str()));
  if (!a) return "ERR no axis " + args[1];
  FillSets(*a);
  if (args[2] == "type" && args.size() == 4) {
    a->servoType = args[3];
    return "OK";
  }
  if (args[2] == "drop" && args.size() == 4) {
    for (auto& [set, params] : a->paramsets) {
      auto it = FindParam(params, args[3]);
      if (it != params.end()) params.erase(it);
    }
    return "OK";
  }
  if (args[2] == "put" && args.size() == 6) {
    auto found = a->paramsets.find(args[3]);
    if (found == a->paramsets.end()) return "ERR no set " + args[3];
    auto it = FindParam(found->second, args[4]);
    if (it == found->second.end()) return "ERR no parameter " + args[4];
    it->second = std::strtod(args[5].c_str(), nullptr);
    return "OK";
  }
  if (args[2] == "value" && args.size() == 5) {
    auto found = a->paramsets.find(args[3]);
    if (found == a->paramsets.end()) return "ERR no set " + args[3];
    auto it = FindParam(found->second, args[4]);
    if (it == found->second.end()) return "ERR no parameter " + args[4];
    return "OK " + Plain(it->second);
  }
  return "ERR expected <device> <axis> type|drop|value|put ...";
}

}  // namespace sim
