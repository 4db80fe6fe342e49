// The commands the simulated devices understand. Each command is one row of
// the table at the end of this file and one small handler; the longest row
// whose words start the command wins, so "move abs" and "move vel" can live
// beside each other.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "chain.h"

namespace sim {
namespace {

enum class Scope {
  Any,     // device or axis
  Device,  // the device only: an axis number is refused with DEVICEONLY
  Axis,    // one axis: axis 0 means axis 1 on a one-axis device, else AXISONLY
  Axes,    // one axis, or every axis at axis 0
};

bool ParseInt(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 18) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

bool ParseFloat(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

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

Axis* TheAxis(Context& c) { return c.axis == 0 ? c.device.AxisAt(1) : c.device.AxisAt(c.axis); }

void MoveAbs(Context& c) {
  double target = 0;
  if (c.args.size() != 1 || !ParseFloat(c.args[0], &target)) return c.answer.Reject("BADDATA");
  Axis& a = *TheAxis(c);
  const double lo = NumberOf(a.settings, "limit.min", 0);
  const double hi = NumberOf(a.settings, "limit.max", 0);
  if (target < lo || target > hi) return c.answer.Reject("BADDATA");
  c.chain.StartMove(a, target, c.now);
}

void MoveRel(Context& c) {
  double delta = 0;
  if (c.args.size() != 1 || !ParseFloat(c.args[0], &delta)) return c.answer.Reject("BADDATA");
  Axis& a = *TheAxis(c);
  const double lo = NumberOf(a.settings, "limit.min", 0);
  const double hi = NumberOf(a.settings, "limit.max", 0);
  const double target = std::round(a.PositionAt(c.now)) + delta;
  if (target < lo || target > hi) return c.answer.Reject("BADDATA");
  c.chain.StartMove(a, target, c.now);
}

void MoveVel(Context& c) {
  double v = 0;
  if (c.args.size() != 1 || !ParseFloat(c.args[0], &v)) return c.answer.Reject("BADDATA");
  Axis& a = *TheAxis(c);
  const double maxspeed = NumberOf(a.settings, "maxspeed", 0);
  if (std::abs(v) > maxspeed) return c.answer.Reject("BADDATA");
  c.chain.StartVelocity(a, v, c.now);
}

void MoveLimit(Context& c, const char* setting) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  Axis& a = *TheAxis(c);
  const double target = NumberOf(a.settings, setting, 0);
  c.chain.StartMove(a, target, c.now);
}
void MoveMin(Context& c) { MoveLimit(c, "limit.min"); }
void MoveMax(Context& c) { MoveLimit(c, "limit.max"); }

void Home(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  for (Axis* a : c.Axes()) {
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
  if (c.args.size() != 1 || !ParseInt(c.args[0], &first) || first < 1 || first > 99)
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

void SystemRestore(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  c.chain.ResetDevice(c.device);
}

// "tools echo words...": the words come back as the data.
void ToolsEcho(Context& c) { c.answer.Data(JoinWords(c.args)); }

// ---- key-value storage: "storage [axis |all ]set|append|get|erase|exists|print ..." ------------

// A device's store is small; so is each of the simulated ones.
constexpr size_t kMaxStoredKeys = 512;
constexpr size_t kMaxStoredBytes = 32 * 1024;

size_t StoredBytes(const std::map<std::string, std::string>& store) {
  size_t n = 0;
  for (const auto& [key, value] : store) n += key.size() + value.size();
  return n;
}

bool ValidKey(const std::string& key) { return !key.empty() && key.size() <= 256; }

// The store a command works on: the device's, or the addressed axis's.
std::map<std::string, std::string>* StoreOf(Context& c, bool axisStore) {
  if (!axisStore) return &c.device.storage;
  Axis* a = TheAxis(c);
  return a ? &a->storage : nullptr;
}

void StorageWrite(Context& c, bool axisStore, bool append) {
  if (c.args.size() < 2 || !ValidKey(c.args[0])) return c.answer.Reject("BADDATA");
  auto& store = *StoreOf(c, axisStore);
  const std::string value = JoinWords(c.args, 1);
  auto it = store.find(c.args[0]);
  if (append) {
    if (it == store.end()) return c.answer.Reject("BADDATA");
    if (StoredBytes(store) + 1 + value.size() > kMaxStoredBytes) return c.answer.Reject("FULL");
    it->second += " " + value;
    return;
  }
  const size_t replaced = it == store.end() ? 0 : c.args[0].size() + it->second.size();
  if (StoredBytes(store) - replaced + c.args[0].size() + value.size() > kMaxStoredBytes ||
      (it == store.end() && store.size() >= kMaxStoredKeys))
    return c.answer.Reject("FULL");
  store[c.args[0]] = value;
}

void StorageSet(Context& c) { StorageWrite(c, false, false); }
void StorageAxisSet(Context& c) { StorageWrite(c, true, false); }
void StorageAppend(Context& c) { StorageWrite(c, false, true); }
void StorageAxisAppend(Context& c) { StorageWrite(c, true, true); }

void StorageRead(Context& c, bool axisStore) {
  if (c.args.size() != 1) return c.answer.Reject("BADDATA");
  auto& store = *StoreOf(c, axisStore);
  auto it = store.find(c.args[0]);
  if (it == store.end()) return c.answer.Reject("BADDATA");
  c.answer.Data(it->second);
}
void StorageGet(Context& c) { StorageRead(c, false); }
void StorageAxisGet(Context& c) { StorageRead(c, true); }

void StorageEraseKey(Context& c, bool axisStore) {
  if (c.args.size() != 1) return c.answer.Reject("BADDATA");
  if (StoreOf(c, axisStore)->erase(c.args[0]) == 0) c.answer.Reject("BADDATA");
}
void StorageErase(Context& c) { StorageEraseKey(c, false); }
void StorageAxisErase(Context& c) { StorageEraseKey(c, true); }

void StorageExistsKey(Context& c, bool axisStore) {
  if (c.args.size() != 1) return c.answer.Reject("BADDATA");
  c.answer.Data(StoreOf(c, axisStore)->count(c.args[0]) ? "1" : "0");
}
void StorageExists(Context& c) { StorageExistsKey(c, false); }
void StorageAxisExists(Context& c) { StorageExistsKey(c, true); }

// "print [keys ][prefix P]": the reply, then one info per key:
// "set <key> <value>" (or "set <key>"). The info's header names the store's
// axis, 0 for the device's own.
struct PrintedStore {
  int axis;
  std::map<std::string, std::string>* store;
};

void StoragePrintStores(Context& c, const std::vector<PrintedStore>& stores) {
  size_t i = 0;
  bool keysOnly = false;
  std::string prefix;
  if (i < c.args.size() && c.args[i] == "keys") {
    keysOnly = true;
    i++;
  }
  if (i + 1 < c.args.size() && c.args[i] == "prefix") {
    prefix = c.args[i + 1];
    i += 2;
  }
  if (i != c.args.size()) return c.answer.Reject("BADDATA");
  for (const PrintedStore& s : stores) {
    for (const auto& [key, value] : *s.store) {
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      c.answer.InfoFrom(s.axis, keysOnly ? "set " + key : "set " + key + " " + value);
    }
  }
}

void StoragePrint(Context& c) { StoragePrintStores(c, {{0, &c.device.storage}}); }

void StorageAxisPrint(Context& c) {
  std::vector<PrintedStore> stores;
  for (Axis* a : c.Axes()) stores.push_back({a->number, &a->storage});
  StoragePrintStores(c, stores);
}

void StorageAllPrint(Context& c) {
  std::vector<PrintedStore> stores = {{0, &c.device.storage}};
  for (Axis& a : c.device.axes) stores.push_back({a.number, &a.storage});
  StoragePrintStores(c, stores);
}

struct CommandDef {
  const char* name;
  Scope scope;
  void (*handler)(Context&);
};

const CommandDef kCommands[] = {
    {"", Scope::Any, Poll},
    {"get", Scope::Any, Get},
    {"set", Scope::Any, Set},
    {"move abs", Scope::Axis, MoveAbs},
    {"move rel", Scope::Axis, MoveRel},
    {"move vel", Scope::Axis, MoveVel},
    {"move min", Scope::Axis, MoveMin},
    {"move max", Scope::Axis, MoveMax},
    {"home", Scope::Axes, Home},
    {"stop", Scope::Axes, Stop},
    {"estop", Scope::Axes, EStop},
    {"warnings", Scope::Any, Warnings},
    {"warnings clear", Scope::Any, WarningsClear},
    {"renumber", Scope::Device, Renumber},
    {"system restore", Scope::Device, SystemRestore},
    {"tools echo", Scope::Any, ToolsEcho},
    {"storage set", Scope::Any, StorageSet},
    {"storage append", Scope::Any, StorageAppend},
    {"storage get", Scope::Any, StorageGet},
    {"storage erase", Scope::Any, StorageErase},
    {"storage exists", Scope::Any, StorageExists},
    {"storage print", Scope::Any, StoragePrint},
    {"storage axis set", Scope::Axis, StorageAxisSet},
    {"storage axis append", Scope::Axis, StorageAxisAppend},
    {"storage axis get", Scope::Axis, StorageAxisGet},
    {"storage axis erase", Scope::Axis, StorageAxisErase},
    {"storage axis exists", Scope::Axis, StorageAxisExists},
    {"storage axis print", Scope::Axes, StorageAxisPrint},
    {"storage all print", Scope::Device, StorageAllPrint},
};

}  // namespace

void RunCommand(Context& c, const std::string& text) {
  const std::vector<std::string> words = SplitWords(text);
  const CommandDef* best = nullptr;
  size_t bestLength = 0;
  for (const CommandDef& def : kCommands) {
    const std::vector<std::string> name = SplitWords(def.name);
    if (name.size() > words.size() || (best && name.size() <= bestLength)) continue;
    if (std::equal(name.begin(), name.end(), words.begin())) {
      best = &def;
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
