// Key-value storage: "storage [axis |all ]set|append|get|erase|exists|print ...",
// one store per device and one per axis.
#include <map>

#include "commands.h"

namespace sim {
namespace {

// A device's store is small; so is each of the simulated ones.
constexpr size_t kMaxStoredKeys = 512;
// Counts the bytes of keys and values as StoredBytes adds them up, 32768 in all; the map's own
// overhead is left out.
constexpr size_t kMaxStoredBytes = 32 * 1024;

// Walks the whole store at each call. No running total is kept, so erasing or replacing a key
// needs no bookkeeping.
size_t StoredBytes(const std::map<std::string, std::string>& store) {
  size_t n = 0;
  for (const auto& [key, value] : store) n += key.size() + value.size();
  return n;
}

// The length is in bytes, 1 to 256. Writes check it; a read or erase with an impossible key simply
// finds nothing.
bool ValidKey(const std::string& key) { return !key.empty() && key.size() <= 256; }

// The store a command works on: the device's, or the addressed axis's.
std::map<std::string, std::string>* StoreOf(Context& c, bool axisStore) {
  if (!axisStore) return &c.device.storage;
  Axis* a = TheAxis(c);
  return a ? &a->storage : nullptr;
}

// Shared by set and append, for either kind of store. All checks come before the change, so a
// rejected write leaves the store as it was.
void StorageWrite(Context& c, bool axisStore, bool append) {
  if (c.args.size() < 2 || !ValidKey(c.args[0])) return c.answer.Reject("BADDATA");
  auto& store = *StoreOf(c, axisStore);
  const std::string value = JoinWords(c.args, 1);
  auto it = store.find(c.args[0]);
  if (append) {
    // Append extends an existing key and does not create one.
    if (it == store.end()) return c.answer.Reject("BADDATA");
    // The 1 is the space put between the old value and the new words. With 32760 bytes stored, 7
    // more bytes make exactly 32768 and fit; 8 are refused.
    if (StoredBytes(store) + 1 + value.size() > kMaxStoredBytes) return c.answer.Reject("FULL");
    it->second += " " + value;
    return;
  }
  // Bytes that the overwrite frees. Replacing "xyz" under key "ab" frees 5, and a new value "q"
  // costs 3. StoredBytes already includes the freed bytes, so the unsigned subtraction below
  // cannot wrap.
  const size_t replaced = it == store.end() ? 0 : c.args[0].size() + it->second.size();
  // The key limit applies to new keys alone: a store holding 512 keys still accepts new values for
  // them.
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
  // The map's erase returns how many entries it removed, so 0 means that the key was missing.
  if (StoreOf(c, axisStore)->erase(c.args[0]) == 0) c.answer.Reject("BADDATA");
}
void StorageErase(Context& c) { StorageEraseKey(c, false); }
void StorageAxisErase(Context& c) { StorageEraseKey(c, true); }

// A missing key is a normal answer here, "0", where get and erase reject it.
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

// Parses all options before sending any info, so a bad command prints nothing. The order is fixed:
// "prefix P keys" leaves a word over and is rejected.
void StoragePrintStores(Context& c, const std::vector<PrintedStore>& stores) {
  size_t i = 0;
  bool keysOnly = false;
  std::string prefix;
  if (i < c.args.size() && c.args[i] == "keys") {
    keysOnly = true;
    i++;
  }
  // Needs a word after "prefix"; a lone "prefix" stays unread and fails the check below.
  if (i + 1 < c.args.size() && c.args[i] == "prefix") {
    prefix = c.args[i + 1];
    i += 2;
  }
  if (i != c.args.size()) return c.answer.Reject("BADDATA");
  for (const PrintedStore& s : stores) {
    // The map iterates in key order, so the lines of one store come out sorted.
    for (const auto& [key, value] : *s.store) {
      // An empty prefix compares zero characters and so matches each key. A key shorter than the
      // prefix compares unequal and is skipped.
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
  // The device's store goes first under axis 0, then those of the axes in the device's order.
  std::vector<PrintedStore> stores = {{0, &c.device.storage}};
  for (Axis& a : c.device.axes) stores.push_back({a.number, &a.storage});
  StoragePrintStores(c, stores);
}

const CommandDef kStorage[] = {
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

std::span<const CommandDef> StorageCommands() { return kStorage; }

}  // namespace sim
