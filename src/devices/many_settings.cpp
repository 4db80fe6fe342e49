// Reading many settings of a device in one request. The entries are merged
// into one read per setting name (a scope: the whole device, or a set of
// axes), the scopes are read in as few "get" commands as the device allows
// (its "get.settings.max"), a command that turns out too long is split, and
// firmware that reads one setting per command is asked one by one. The raw
// texts are then mapped back to the entries, parsed and converted.
//
//   entries "pos" on the device, "encoder.pos" and "maxspeed" on axes 1 and 2
//   -> "get pos 1 2 encoder.pos maxspeed"
//   <- "1000 2000 ; 1000 2000 ; 153600 153600"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_error.h"
#include "commands/singles.h"
#include "devices/device_manager.h"
#include "devices/settings_common.h"
#include "dto/requests_settings.h"
#include "generated/protocol_tables.h"
#include "utils/format.h"

namespace devices {
namespace manyget {
namespace {

// One requested setting: device scope, or the listed axes in request order.
struct Entry {
  std::string setting;
  bool deviceScope = false;
  std::vector<int32_t> axes;
  std::string unit;
};

// One read of a setting for every entry that names it.
struct settingScope {
  std::string setting;
  bool readDeviceScope = false;
  std::set<int32_t> axes;

  void add(const Entry& e) {
    if (readDeviceScope) return;
    if (e.deviceScope) {
      readDeviceScope = true;
      axes.clear();
      return;
    }
    axes.insert(e.axes.begin(), e.axes.end());
  }
  // Device scope first; scopes of one axis set become neighbours.
  int32_t sortingValue() const {
    if (readDeviceScope) return 1;
    uint32_t sum = 0;
    for (int32_t a : axes)
      if (a < 32) sum += uint32_t{1} << a;
    return static_cast<int32_t>(sum);
  }
  // Whether the axis list of the earlier scope in a command also serves
  // this one. Only the same set does: the device answers one word per axis
  // of the list, mapped to this scope's axes in order.
  bool equals(const settingScope& earlier) const {
    if (readDeviceScope || earlier.readDeviceScope) return readDeviceScope == earlier.readDeviceScope;
    return axes == earlier.axes;
  }
  std::string print() const {
    std::string out;
    for (int32_t a : axes) {
      if (!out.empty()) out += ' ';
      out += std::to_string(a);
    }
    return out;
  }
};

// Setting name -> axis -> text; an absent text is a value the device did
// not give ("NA", or a rejected read).
using RawResults = std::map<std::string, std::map<int32_t, std::optional<std::string>>>;

struct RawRead {
  RawResults raw;
  // The rejection remembered by a one-by-one read.
  errors::Err readErr;
  bool anyValue() const {
    for (const auto& [setting, values] : raw)
      for (const auto& [axis, text] : values)
        if (text) return true;
    return false;
  }
};

std::vector<std::string> SplitWhite(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) i++;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::optional<std::string> ValueOf(std::string word) {
  if (word == "NA") return std::nullopt;
  return word;
}

errors::Err MissingEntry() { return errors::ErrInvalidArgument("A setting entry is missing."); }

std::pair<std::vector<Entry>, errors::Err> EntriesOfList(const std::vector<dto::value_ptr<dto::AsciiGetSetting>>& list) {
  std::vector<Entry> out;
  for (const auto& s : list) {
    if (!s) return {{}, MissingEntry()};
    Entry e;
    e.setting = s->setting;
    if (s->axes) e.axes = *s->axes;
    e.unit = s->unit.value_or("");
    out.push_back(std::move(e));
  }
  return {std::move(out), nullptr};
}

// The request's settings, then its axis settings on the request's axis.
std::pair<std::vector<Entry>, errors::Err> EntriesOf(const dto::DeviceMultiGetSettingRequest& request) {
  auto [out, err] = EntriesOfList(request.settings);
  if (err) return {{}, err};
  for (const auto& s : request.axisSettings) {
    if (!s) return {{}, MissingEntry()};
    Entry e;
    e.setting = s->setting;
    e.axes = {request.axis};
    e.unit = s->unit.value_or("");
    out.push_back(std::move(e));
  }
  return {std::move(out), nullptr};
}

// Checks the axis list of an entry and marks device-scope entries.
errors::Err validateAxes(Entry& e, int32_t axisCount) {
  if (e.axes.empty() || (e.axes.size() == 1 && e.axes[0] == 0)) {
    e.deviceScope = true;
    return nullptr;
  }
  for (int32_t a : e.axes) {
    if (a < 0) return errors::ErrInvalidArgument(utils::Sprintf("Invalid axis number %d", a));
    if (a == 0) {
      return errors::ErrInvalidArgument(
          "Invalid 0 in list of axis numbers. To read device scope settings, pass [] or [0]");
    }
    if (axisCount > 0 && a > axisCount) {
      return errors::ErrInvalidArgument(
          utils::Sprintf("Invalid axis number %d on a device with %d axes", a, axisCount));
    }
  }
  return nullptr;
}

errors::Err NoValue(const std::string& setting) {
  return errors::ErrInvalidData(utils::Sprintf("Setting \"%s\" returned no value", setting.c_str()));
}

errors::Err NotParsable(const std::string& text, const char* kind, const std::string& setting) {
  return errors::ErrInvalidData(utils::Sprintf("Cannot parse response data \"%s\" as %s for setting \"%s\"",
                                               text.c_str(), kind, setting.c_str()));
}

// ---- value readers ---------------------------------------------------------------------------

// A value the device did not give fails the read: a host is never answered
// a number that is not one.
std::pair<double, errors::Err> rawToFloat(const std::optional<std::string>& text, const std::string& setting) {
  if (!text) return {0, NoValue(setting)};
  communication::Response r;
  r.Data = *text;
  auto [v, err] = r.DataAsFloat();
  if (err) return {0, NotParsable(*text, "float", setting)};
  return {v, nullptr};
}

std::pair<int64_t, errors::Err> rawToInt64(const std::optional<std::string>& text, const std::string& setting) {
  if (!text) return {0, NoValue(setting)};
  communication::Response r;
  r.Data = *text;
  auto [v, err] = r.DataAsInt64();
  if (err) return {0, NotParsable(*text, "integer", setting)};
  return {v, nullptr};
}

std::pair<dto::qbool, errors::Err> rawToBool(const std::optional<std::string>& text, const std::string& setting) {
  if (!text) return {false, NoValue(setting)};
  if (*text == "1") return {true, nullptr};
  if (*text == "0") return {false, nullptr};
  return {false, NotParsable(*text, "boolean", setting)};
}

std::pair<std::string, errors::Err> rawToString(const std::optional<std::string>& text, const std::string& setting) {
  if (!text) return {"", NoValue(setting)};
  return {*text, nullptr};
}

// The raw values of one entry with the axis each belongs to: for a device-
// scope entry every value the read recorded, axis by axis from 1; for an
// axis entry one per listed axis.
std::vector<std::pair<int32_t, std::optional<std::string>>> ValuesOf(const Entry& e, const RawResults& raw) {
  std::vector<std::pair<int32_t, std::optional<std::string>>> out;
  auto it = raw.find(e.setting);
  if (e.deviceScope) {
    if (it == raw.end()) return out;
    const int32_t count = static_cast<int32_t>(it->second.size());
    for (int32_t a = 1; a <= count; a++) {
      auto v = it->second.find(a);
      out.emplace_back(a, v == it->second.end() ? std::nullopt : v->second);
    }
    return out;
  }
  for (int32_t a : e.axes) {
    std::optional<std::string> text;
    if (it != raw.end()) {
      auto v = it->second.find(a);
      if (v != it->second.end()) text = v->second;
    }
    out.emplace_back(a, text);
  }
  return out;
}

template <class T, class Reader>
std::pair<std::vector<T>, errors::Err> parseValues(const Entry& e, const RawResults& raw, Reader reader) {
  std::vector<T> values;
  for (const auto& [axis, text] : ValuesOf(e, raw)) {
    auto [v, err] = reader(text, e.setting);
    if (err) return {{}, err};
    values.push_back(v);
  }
  return {std::move(values), nullptr};
}

// One request's reading of many settings.
class multiGet {
 public:
  multiGet(deviceManager& devices, common::DeviceTargetImpl target) : devices_(devices), target_(target) {}

  // Validates the entries (marking device-scope ones) and merges them.
  std::pair<std::vector<settingScope>, errors::Err> buildSettingScopes(std::vector<Entry>& entries) {
    auto [r, err] = devices_.GetDeviceInfo(target_);
    if (err) return {{}, err};
    const int32_t axisCount = r->IsIdentified() ? static_cast<int32_t>(r->GetAxes().size()) : 0;
    std::vector<settingScope> scopes;
    std::map<std::string, size_t> byName;
    for (Entry& e : entries) {
      if (auto nerr = CheckSettingName(e.setting)) return {{}, nerr};
      if (auto verr = validateAxes(e, axisCount)) return {{}, verr};
      auto found = byName.find(e.setting);
      if (found != byName.end()) {
        scopes[found->second].add(e);
        continue;
      }
      settingScope s;
      s.setting = e.setting;
      s.readDeviceScope = e.deviceScope;
      if (!e.deviceScope) s.axes.insert(e.axes.begin(), e.axes.end());
      byName[e.setting] = scopes.size();
      scopes.push_back(std::move(s));
    }
    std::stable_sort(scopes.begin(), scopes.end(), [](const settingScope& a, const settingScope& b) {
      const int32_t va = a.sortingValue(), vb = b.sortingValue();
      if (va != vb) return va < vb;
      return a.setting < b.setting;
    });
    return {std::move(scopes), nullptr};
  }

  // The device's limit of settings in one command.
  std::pair<int32_t, errors::Err> maxSyncSettings() {
    auto [info, err] = devices_.GetProtocolInfo(target_);
    if (err) return {0, err};
    return {info.first.MaxSyncSettings, nullptr};
  }

  // Reads every scope. A failure that ends the read is returned; a
  // rejection a one-by-one read went past is kept in out.readErr.
  errors::Err read(const std::vector<settingScope>& scopes, bool synchronized, RawRead& out) {
    auto [limit, err] = maxSyncSettings();
    if (err) return err;
    if (synchronized) {
      if (limit == 0) return errors::ErrNotSupported("This device does not support synchronized getting.");
      if (static_cast<int64_t>(scopes.size()) > limit) {
        return errors::ErrNotSupported(utils::Sprintf(
            "This device does not support getting %d synchronized settings. Max synchronized settings: %d.",
            static_cast<int>(scopes.size()), limit));
      }
    }
    if (limit <= 0) return getNonSyncSettings(scopes, out);
    return getSyncSettings(scopes, limit, out.raw);
  }

  errors::Err getSyncSettings(const std::vector<settingScope>& scopes, int32_t limit, RawResults& raw) {
    const size_t n = scopes.size();
    const size_t m = static_cast<size_t>(limit);
    const size_t batches = (n + m - 1) / m;
    for (size_t i = 0; i < batches; i++) {
      const size_t from = i * n / batches;
      const size_t to = (i + 1) * n / batches;
      if (auto err = runSyncBatch(std::span<const settingScope>(scopes).subspan(from, to - from), raw)) return err;
    }
    return nullptr;
  }

  errors::Err runSyncBatch(std::span<const settingScope> batch, RawResults& raw) {
    std::string command = "get";
    const settingScope* previous = nullptr;
    for (const settingScope& s : batch) {
      const bool sameAxes = previous ? s.equals(*previous) : s.readDeviceScope;
      if (!sameAxes) command += " " + s.print();
      command += " " + s.setting;
      previous = &s;
    }
    auto [reply, err] = commands::SingleRequestDevice(devices_, target_, command);
    if (err) {
      if (err->Type() == dto::Errors::CommandTooLong && batch.size() > 1) {
        const size_t half = batch.size() / 2;
        if (auto ferr = runSyncBatch(batch.first(half), raw)) return ferr;
        return runSyncBatch(batch.subspan(half), raw);
      }
      return err;
    }
    // One part per scope; a shorter reply leaves the rest without values.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      const size_t semi = reply.Data.find(';', start);
      parts.push_back(reply.Data.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    for (size_t i = 0; i < batch.size() && i < parts.size(); i++) {
      const settingScope& s = batch[i];
      const std::vector<std::string> words = SplitWhite(parts[i]);
      auto& values = raw[s.setting];
      if (s.readDeviceScope) {
        for (size_t k = 0; k < words.size(); k++) values[static_cast<int32_t>(k + 1)] = ValueOf(words[k]);
      } else {
        size_t k = 0;
        for (int32_t a : s.axes) {
          if (k >= words.size()) break;
          values[a] = ValueOf(words[k++]);
        }
      }
    }
    return nullptr;
  }

  // Whether a rejection of a one-by-one read is passed over, and its rank.
  static int passedOver(const errors::Err& err) {
    const commands::CommandFailedErr* rejection = commands::AsCommandFailed(err);
    if (!rejection) return 0;
    if (rejection->Data() == "DEVICEONLY") return 2;
    if (rejection->Data() == "BADCOMMAND") return 1;
    return 0;
  }

  void remember(const errors::Err& err, const std::string& setting, int rank, int& bestRank, RawRead& out) {
    if (rank <= bestRank) return;
    bestRank = rank;
    const std::string message =
        rank == 2 ? utils::Sprintf(
                        "DEVICEONLY: requested setting %s is device scope but was requested with axis number.",
                        setting.c_str())
                  : std::string("BADCOMMAND: All requested setting were incorrect or invalid; a firmware update "
                                "may be required.");
    out.readErr = commands::NewErrFromExisting(message, *commands::AsCommandFailed(err));
  }

  errors::Err getNonSyncSettings(const std::vector<settingScope>& scopes, RawRead& out) {
    int bestRank = 0;
    for (const settingScope& s : scopes) {
      auto& values = out.raw[s.setting];
      const std::string command = "get " + s.setting;
      if (s.readDeviceScope) {
        auto [reply, err] = commands::SingleRequestDevice(devices_, target_, command);
        if (err) {
          const int rank = passedOver(err);
          if (!rank) return err;
          values[1] = std::nullopt;
          remember(err, s.setting, rank, bestRank, out);
          continue;
        }
        const std::vector<std::string> words = SplitWhite(reply.Data);
        for (size_t k = 0; k < words.size(); k++) values[static_cast<int32_t>(k + 1)] = ValueOf(words[k]);
        continue;
      }
      for (int32_t a : s.axes) {
        auto [reply, err] = commands::SingleRequestAxisNumber(devices_, target_, a, command);
        if (err) {
          const int rank = passedOver(err);
          if (!rank) return err;
          values[a] = std::nullopt;
          remember(err, s.setting, rank, bestRank, out);
          continue;
        }
        values[a] = reply.Data;
      }
    }
    return nullptr;
  }

  // Converts the numbers of an entry with a unit from native units.
  errors::Err convertFloatSettingUnits(const Entry& e, std::vector<double>& values) {
    if (e.unit.empty()) return nullptr;
    for (size_t i = 0; i < values.size(); i++) {
      const int32_t axis = e.deviceScope ? static_cast<int32_t>(i + 1) : e.axes[i];
      auto [v, err] = multiGetConvertUnit(e.setting, axis, values[i], e.unit);
      if (err) return err;
      values[i] = v;
    }
    return nullptr;
  }

  std::pair<double, errors::Err> multiGetConvertUnit(const std::string& setting, int32_t axis, double value,
                                                     const std::string& unit) {
    auto [r, err] = devices_.GetIdentifiedDeviceInfo(target_);
    if (err) return {0, err};
    bool deviceSetting = false;
    if (axis == 1) {
      auto [info, ierr] = r->GetCommandIssuingInfo(0);
      deviceSetting = !ierr && info.SettingsTable && info.SettingsTable->GetParamInfo(setting).second;
    }
    const int32_t on = deviceSetting ? 0 : axis;
    auto [v, cerr] = devices_.ConvertUnitSetting({target_.InterfaceID, target_.Device, on}, setting, value, unit,
                                                 common::ConversionMode::FromNative);
    if (cerr) {
      const std::string what = deviceSetting ? utils::Sprintf("setting \"%s\" of device", setting.c_str())
                                             : utils::Sprintf("setting \"%s\" of axis %d", setting.c_str(), axis);
      return {0, errors::ErrConversionFailed(
                     utils::Sprintf("Could not convert %s to \"%s\"", what.c_str(), unit.c_str()))};
    }
    return {v, nullptr};
  }

  // Reads the entries and parses them as numbers; a rejection passed over
  // is answered only when the read gave no value at all.
  std::pair<std::vector<std::vector<double>>, errors::Err> readNumbers(std::vector<Entry>& entries,
                                                                       bool synchronized, RawRead& read) {
    auto [scopes, err] = buildSettingScopes(entries);
    if (err) return {{}, err};
    if (auto rerr = this->read(scopes, synchronized, read)) return {{}, rerr};
    if (read.readErr && !read.anyValue()) return {{}, read.readErr};
    std::vector<std::vector<double>> out;
    for (const Entry& e : entries) {
      auto [values, perr] = parseValues<double>(e, read.raw, rawToFloat);
      if (perr) return {{}, perr};
      out.push_back(std::move(values));
    }
    for (size_t i = 0; i < entries.size(); i++)
      if (auto cerr = convertFloatSettingUnits(entries[i], out[i])) return {{}, cerr};
    return {std::move(out), nullptr};
  }

 private:
  deviceManager& devices_;
  const common::DeviceTargetImpl target_;
};

std::vector<dto::value_ptr<dto::AsciiGetSettingResult>> NumericResults(const std::vector<Entry>& entries,
                                                                        std::vector<std::vector<double>> values) {
  std::vector<dto::value_ptr<dto::AsciiGetSettingResult>> out;
  for (size_t i = 0; i < entries.size(); i++) {
    auto& r = out.emplace_back().emplace();
    r.setting = entries[i].setting;
    r.values = std::move(values[i]);
    r.unit = entries[i].unit;
  }
  return out;
}

// The typed values of every entry.
struct TypedRead {
  std::vector<Entry> entries;
  std::vector<std::vector<dto::value_ptr<dto::AsciiTypedSetting>>> values;
};

}  // namespace
}  // namespace manyget

// ---- request paths ---------------------------------------------------------------------------

void deviceManager::registerManySettingPaths() {
  using namespace manyget;  // this file's helpers, for this function alone
  using Multi = dto::DeviceMultiGetSettingRequest;

  auto getManySettings = [this](const Multi& req, bool synchronized) -> gateway::Reply {
    auto [entries, err] = EntriesOf(req);
    if (err) return err;
    multiGet get(*this, req);
    RawRead read;
    auto [values, verr] = get.readNumbers(entries, synchronized, read);
    if (verr) return verr;
    dto::GetSettingResults all;
    all.results = NumericResults(entries, std::move(values));
    if (!req.AnswersAxisResults()) return std::make_unique<dto::GetSettingResults>(std::move(all));
    auto [axisResults, aerr] = dto::GetAxisSettingResults::FromSettingResults(all);
    if (aerr) return aerr;
    return std::make_unique<dto::GetAxisSettingResults>(std::move(axisResults));
  };
  for (const char* path : {"device/get_many_settings", "device/get_many_axis_settings"}) {
    gateway_.Register<Multi, dto::GetSettingResults, dto::GetAxisSettingResults>(
        path, [getManySettings](Multi& req) { return getManySettings(req, false); });
  }

  // Typed reads: the type of each setting from the tables, the values read
  // as the device allows, each parsed as a typed single read would.
  auto fetchSettingsTyped = [this](const Multi& req, TypedRead& out) -> errors::Err {
    auto [entries, err] = EntriesOf(req);
    if (err) return err;
    multiGet get(*this, req);
    auto [scopes, serr] = get.buildSettingScopes(entries);
    if (serr) return serr;
    std::map<std::string, std::string> types;
    for (const Entry& e : entries) {
      if (types.count(e.setting)) continue;
      const int32_t axis = e.deviceScope ? 0 : e.axes.front();
      auto [type, terr] = getTypeOfSetting({req.interfaceId, req.device, axis}, e.setting);
      if (terr) return terr;
      if (e.deviceScope && type == generated::kSettingTypeUnknown) {
        auto [axisType, aerr] = getTypeOfSetting({req.interfaceId, req.device, 1}, e.setting);
        if (aerr) return aerr;
        type = axisType;
      }
      if (!e.unit.empty() && type != generated::kSettingTypeFloat && type != generated::kSettingTypeInt)
        return ErrUnitNotSupported(e.setting, type);
      types[e.setting] = type;
    }
    RawRead read;
    auto [limit, lerr] = get.maxSyncSettings();
    if (lerr) return lerr;
    if (limit <= 0) {
      // A failure that ended the read is answered for each value it left
      // missing, like a rejection passed over.
      if (auto rerr = get.getNonSyncSettings(scopes, read)) read.readErr = rerr;
    } else if (auto rerr = get.getSyncSettings(scopes, limit, read.raw)) {
      return rerr;
    }
    for (const Entry& e : entries) {
      const auto values = ValuesOf(e, read.raw);
      // No value recorded for a device-scope entry: the read never reached
      // its setting, so its failure is the answer.
      if (values.empty() && e.deviceScope && read.readErr) return read.readErr;
      auto& typed = out.values.emplace_back();
      for (const auto& [axis, text] : values) {
        if (!text) return read.readErr ? read.readErr : NoValue(e.setting);
        auto [v, perr] = parseSettingTyped({req.interfaceId, req.device, axis}, e.setting, e.unit,
                                           types[e.setting], *text);
        if (perr) return perr;
        typed.push_back(dto::make_value<dto::AsciiTypedSetting>(std::move(v)));
      }
    }
    out.entries = std::move(entries);
    return nullptr;
  };

  gateway_.Register<Multi, dto::GetAxisSettingsTypedResponse>("device/get_many_axis_settings_typed",
                           [fetchSettingsTyped](Multi& req) -> gateway::Reply {
                             TypedRead read;
                             if (auto err = fetchSettingsTyped(req, read)) return err;
                             auto out = std::make_unique<dto::GetAxisSettingsTypedResponse>();
                             // Only the axis settings are answered; they follow the settings.
                             for (size_t i = req.settings.size(); i < read.entries.size(); i++) {
                               if (read.values[i].empty()) return NoValue(read.entries[i].setting);
                               auto& r = out->values.emplace_back().emplace();
                               r.setting = read.entries[i].setting;
                               r.value = std::move(read.values[i].front());
                               r.unit = read.entries[i].unit;
                             }
                             return out;
                           });

  gateway_.Register<Multi, dto::GetSettingsTypedResponse>(
      "device/get_many_settings_typed", [fetchSettingsTyped](Multi& req) -> gateway::Reply {
        TypedRead read;
        if (auto err = fetchSettingsTyped(req, read)) return err;
        auto out = std::make_unique<dto::GetSettingsTypedResponse>();
        for (size_t i = 0; i < read.entries.size(); i++) {
          auto& r = out->values.emplace_back().emplace();
          r.setting = read.entries[i].setting;
          r.values = std::move(read.values[i]);
          r.unit = read.entries[i].unit;
        }
        return out;
      });

  gateway_.Register<dto::DeviceGetManyByTypeRequest, dto::AsciiGetSettingsByTypeResult>(
      "device/get_many_settings_by_type", [this](dto::DeviceGetManyByTypeRequest& req) -> gateway::Reply {
        if (auto err = req.CheckUnits()) return err;
        std::vector<Entry> lists[4];
        const std::vector<dto::value_ptr<dto::AsciiGetSetting>>* sources[4] = {
            &req.floatSettings, &req.intSettings, &req.boolSettings, &req.stringSettings};
        std::vector<Entry> all;
        for (int i = 0; i < 4; i++) {
          auto [entries, err] = EntriesOfList(*sources[i]);
          if (err) return err;
          lists[i] = std::move(entries);
          all.insert(all.end(), lists[i].begin(), lists[i].end());
        }
        multiGet get(*this, req);
        auto [scopes, serr] = get.buildSettingScopes(all);
        if (serr) return serr;
        RawRead read;
        if (auto rerr = get.read(scopes, false, read)) return rerr;
        if (read.readErr && !read.anyValue()) return read.readErr;
        // The lists were validated as part of all; copy the device-scope marks back.
        size_t k = 0;
        for (auto& list : lists)
          for (Entry& e : list) e = all[k++];

        auto out = std::make_unique<dto::AsciiGetSettingsByTypeResult>();
        for (const Entry& e : lists[0]) {
          auto [values, err] = parseValues<double>(e, read.raw, rawToFloat);
          if (err) return err;
          if (auto cerr = get.convertFloatSettingUnits(e, values)) return cerr;
          auto& r = out->floatSettings.emplace_back().emplace();
          r.setting = e.setting;
          r.values = std::move(values);
          r.unit = e.unit;
        }
        for (const Entry& e : lists[1]) {
          auto [values, err] = parseValues<int64_t>(e, read.raw, rawToInt64);
          if (err) return err;
          auto& r = out->intSettings.emplace_back().emplace();
          r.setting = e.setting;
          r.values = std::move(values);
        }
        for (const Entry& e : lists[2]) {
          auto [values, err] = parseValues<dto::qbool>(e, read.raw, rawToBool);
          if (err) return err;
          auto& r = out->boolSettings.emplace_back().emplace();
          r.setting = e.setting;
          r.values = std::move(values);
        }
        for (const Entry& e : lists[3]) {
          auto [values, err] = parseValues<std::string>(e, read.raw, rawToString);
          if (err) return err;
          auto& r = out->stringSettings.emplace_back().emplace();
          r.setting = e.setting;
          r.values = std::move(values);
        }
        return out;
      });

  for (const char* path : {"device/get_sync_settings", "device/get_sync_axis_settings"}) {
    gateway_.Register<Multi, dto::GetSettingResults, dto::GetAxisSettingResults>(
        path, [getManySettings](Multi& req) { return getManySettings(req, true); });
  }
}

}  // namespace devices
