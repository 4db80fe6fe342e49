/*
 * Serves fixed protocol lookups: parameter types, binary settings, warning flags, and the small
 * mappings from dimension names, output actions and move types to protocol values. Most answers
 * come straight from constexpr arrays or comparisons and need no locking. Parameter types are the
 * exception: two arrays are joined by name into one shared table on first use, and that table
 * grows when a name outside it fits the decimal-places pattern. Its lookups therefore take a
 * reader/writer lock, while the list of fixed rows stays as built. Unknown input gives an empty
 * optional, a false flag, an Unknown value, an empty view or 0, and only GetParamTypeInfoOrError
 * turns it into an error.
 */
#include "generated/protocol_tables.h"

#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "utils/format.h"
#include "utils/regex.h"

namespace generated {
namespace {

// The kind of value of each parameter type name.
constexpr detail::SettingTypePair kParamSettingTypes[] = {
    {"Bool", kSettingTypeBool},
    {"Enum", kSettingTypeInt},
    {"IPv4Address", kSettingTypeString},
    {"IPv4Mask", kSettingTypeString},
    {"Int8", kSettingTypeInt},
    {"Int16", kSettingTypeInt},
    {"Int16DP1", kSettingTypeFloat},
    {"Int16DP3", kSettingTypeFloat},
    {"Int32", kSettingTypeInt},
    {"Int32DP2", kSettingTypeFloat},
    {"Int32DP3", kSettingTypeFloat},
    {"Int64", kSettingTypeInt},
    {"Int64DP9", kSettingTypeFloat},
    {"MACAddress", kSettingTypeString},
    {"Tenths", kSettingTypeFloat},
    {"Token", kSettingTypeString},
    {"UTenths", kSettingTypeFloat},
    {"Uhalves32", kSettingTypeFloat},
    {"Uint", kSettingTypeInt},
    {"Uint8", kSettingTypeInt},
    {"Uint16", kSettingTypeInt},
    {"Uint16DP1", kSettingTypeFloat},
    {"Uint16DP2", kSettingTypeFloat},
    {"Uint16DP3", kSettingTypeFloat},
    {"Uint32", kSettingTypeInt},
    {"Uint32DP1", kSettingTypeFloat},
    {"Uint32DP3", kSettingTypeFloat},
    {"Uint64", kSettingTypeInt},
    {"Uint64DP1", kSettingTypeFloat},
    {"Uint64DP9", kSettingTypeFloat},
    {"UintDP1", kSettingTypeFloat},
    {"Utenths", kSettingTypeFloat},
};

// The decimal places of each parameter type name.
constexpr detail::DecimalPlacesPair kParamDecimalPlaces[] = {
    {"Bool", 0},
    {"Enum", 0},
    {"IPv4Address", 0},
    {"IPv4Mask", 0},
    {"Int8", 0},
    {"Int16", 0},
    {"Int16DP1", 1},
    {"Int16DP3", 3},
    {"Int32", 0},
    {"Int32DP2", 2},
    {"Int32DP3", 3},
    {"Int64", 0},
    {"Int64DP9", 9},
    {"MACAddress", 0},
    {"Tenths", 1},
    {"Token", 0},
    {"UTenths", 1},
    {"Uhalves32", 1},
    {"Uint", 0},
    {"Uint8", 0},
    {"Uint16", 0},
    {"Uint16DP1", 1},
    {"Uint16DP2", 2},
    {"Uint16DP3", 3},
    {"Uint32", 0},
    {"Uint32DP1", 1},
    {"Uint32DP3", 3},
    {"Uint64", 0},
    {"Uint64DP1", 1},
    {"Uint64DP9", 9},
    {"UintDP1", 1},
    {"Utenths", 1},
};

// Row order is part of the interface: GetBinarySetting uses the row number as its index, and the
// trailing comments repeat that number. A row inserted in the middle shifts each later one, so
// index 17 would no longer be "Current Position".
constexpr BinarySetting kBinarySettings[] = {
    {"Acceleration", 0, 43},  // 0
    {"Acceleration Only", 0, 113},  // 1
    {"Active Axis", 0, 25},  // 2
    {"Alias Number", 0, 48},  // 3
    {"Analog Input Count", 75, 0},  // 4
    {"Analog Output Count", 77, 0},  // 5
    {"Auto-Home Disabled Mode", 0, 105},  // 6
    {"Auto-Reply Disabled Mode", 0, 101},  // 7
    {"Axis Device Number", 0, 26},  // 8
    {"Axis Inversion", 0, 27},  // 9
    {"Axis Velocity Profile", 0, 28},  // 10
    {"Axis Velocity Scale", 0, 29},  // 11
    {"Baud Rate", 0, 122},  // 12
    {"Calibrated Encoder Count", 83, 0},  // 13
    {"Calibration Error", 85, 0},  // 14
    {"Calibration Type", 84, 0},  // 15
    {"Closed-Loop Mode", 0, 118},  // 16
    {"Current Position", 60, 45},  // 17
    {"Cycle Distance", 0, 80},  // 18
    {"Deceleration Only", 0, 114},  // 19
    {"Device Direction", 0, 121},  // 20
    {"Device ID", 50, 0},  // 21
    {"Device Mode", 0, 40},  // 22
    {"Digital Input Count", 67, 0},  // 23
    {"Digital Output Count", 70, 0},  // 24
    {"Encoder Count", 82, 0},  // 25
    {"Encoder Position", 89, 0},  // 26
    {"Filter Holder ID", 0, 81},  // 27
    {"Firmware Build", 56, 0},  // 28
    {"Firmware Version", 51, 0},  // 29
    {"Hold Current", 0, 39},  // 30
    {"Home Offset", 0, 47},  // 31
    {"Home Sensor Type", 0, 104},  // 32
    {"Home Speed", 0, 41},  // 33
    {"Home Status", 0, 103},  // 34
    {"Index Distance", 0, 79},  // 35
    {"Joystick Calibration Mode", 0, 33},  // 36
    {"Knob Direction", 0, 108},  // 37
    {"Knob Disabled Mode", 0, 107},  // 38
    {"Knob Jog Size", 0, 110},  // 39
    {"Knob Movement Mode", 0, 109},  // 40
    {"Knob Velocity Profile", 0, 112},  // 41
    {"Knob Velocity Scale", 0, 111},  // 42
    {"Lock State", 0, 49},  // 43
    {"Manual Move Tracking Disabled Mode", 0, 116},  // 44
    {"Maximum Position", 0, 44},  // 45
    {"Maximum Relative Move", 0, 46},  // 46
    {"Message ID Mode", 0, 102},  // 47
    {"Microstep Resolution", 0, 37},  // 48
    {"Minimum Position", 0, 106},  // 49
    {"Move Tracking Mode", 0, 115},  // 50
    {"Move Tracking Period", 0, 117},  // 51
    {"Park State", 0, 65},  // 52
    {"Peripheral ID", 0, 66},  // 53
    {"Peripheral ID Pending", 91, 0},  // 54
    {"Peripheral Serial Number", 86, 86},  // 55
    {"Peripheral Serial Pending", 92, 0},  // 56
    {"Power Supply Voltage", 52, 0},  // 57
    {"Protocol", 0, 123},  // 58
    {"Running Current", 0, 38},  // 59
    {"Serial Number", 63, 0},  // 60
    {"Slip Tracking Period", 0, 119},  // 61
    {"Stall Timeout", 0, 120},  // 62
    {"Status", 54, 0},  // 63
    {"Target Speed", 0, 42},  // 64
};
// Checks only the number of rows; two swapped rows would still compile.
static_assert(std::size(kBinarySettings) == 65);

constexpr WarningFlag kWarningFlags[] = {
    {"FF", "Critical System Error"},
    {"FN", "Peripheral Not Supported"},
    {"FZ", "Peripheral Inactive"},
    {"FH", "Hardware Emergency Stop Driver Disabled"},
    {"FV", "Overvoltage or Undervoltage Driver Disabled"},
    {"FO", "Driver Disabled on Startup or by Command"},
    {"FC", "Current Inrush Error"},
    {"FM", "Motor Temperature Error"},
    {"FD", "Driver Disabled"},
    {"FQ", "Encoder Error"},
    {"FI", "Index Error"},
    {"FA", "Analog Encoder Sync Error"},
    {"FR", "Overdrive Limit Exceeded"},
    {"FS", "Stalled and Stopped"},
    {"FB", "Stream Bounds Error"},
    {"FP", "Interpolated Path Deviation"},
    {"FE", "Limit Error"},
    {"FT", "Excessive Twist"},
    {"WL", "Unexpected Limit Trigger"},
    {"WV", "Voltage Out of Range"},
    {"WT", "Controller Temperature High"},
    {"WS", "Stalled with Recovery"},
    {"WM", "Displaced When Stationary"},
    {"WP", "Invalid Calibration Type"},
    {"WR", "No Reference Position"},
    {"WH", "Device Not Homed"},
    {"NC", "Manual Control"},
    {"NI", "Movement Interrupted"},
    {"ND", "Stream Discontinuity"},
    {"NR", "Value Rounded"},
    {"NT", "Value Truncated"},
    {"NU", "Setting Update Pending"},
    {"NJ", "Joystick Calibrating"},
    {"NB", "Device in Firmware Update Mode"},
};
static_assert(std::size(kWarningFlags) == 34);

// The fixed rows, and the rows the decimal-places rule added since.
class ParamTypeTable {
 public:
  // Joins the two arrays once. A name that has decimal places but no kind makes construction
  // throw, so the mismatch shows at the first parameter type lookup rather than as a missing row
  // later.
  ParamTypeTable() {
    auto [rows, fault] = detail::BuildParamTypeTable(kParamSettingTypes, kParamDecimalPlaces);
    if (!fault.empty()) throw std::logic_error(fault);
    fixed_ = std::move(rows);
    // The map gets its own copies, so rows added to it later leave fixed_ as it was.
    for (const ParamTypeInfo& row : fixed_) byName_.emplace(row.Name, row);
  }

  // Needs no lock, because fixed_ is not changed after construction.
  std::span<const ParamTypeInfo> Fixed() const { return fixed_; }

  // Looks the name up under a shared lock, and on a miss tries to derive a row from the name
  // itself and stores it for next time. "Int16DP3" is found as a fixed row, with 3 places and the
  // float kind; "Int16DP2" is not, so it is derived with 2 places and the unknown kind. The row is
  // returned by value, so the caller holds nothing that depends on the lock.
  std::pair<ParamTypeInfo, bool> Get(std::string_view name) {
    {
      // Held for this block only: std::shared_mutex cannot be upgraded, so taking the exclusive
      // lock below while still holding this one would deadlock.
      std::shared_lock lock(mu_);
      auto it = byName_.find(name);
      if (it != byName_.end()) return {it->second, true};
    }
    utils::RegexMatch m;
    if (!dpRule_.Search(name, &m)) return {ParamTypeInfo{}, false};
    // Group 3 is the digits after "DP"; the size before it is optional, so "UintDP4" matches too
    // and gives 4.
    const std::string_view digits = m.Group(3);
    int32_t places = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), places);
    // The pattern admits any number of digits, so a count above 2147483647 fails here and the name
    // is reported as not found.
    if (ec != std::errc() || end != digits.data() + digits.size()) return {ParamTypeInfo{}, false};
    // The name tells the decimal places but not the kind of value, so callers must be ready for
    // kSettingTypeUnknown on a row that was found.
    ParamTypeInfo row{std::string(name), places, kSettingTypeUnknown};
    std::unique_lock lock(mu_);
    // A second thread that made the same row first stored an equal one.
    auto [it, inserted] = byName_.emplace(row.Name, row);
    (void)inserted;
    return {it->second, true};
  }

 private:
  std::vector<ParamTypeInfo> fixed_;
  utils::Regex dpRule_{"^(Ui|I)nt(8|16|32|64|96)?DP(\\d+)$"};
  std::shared_mutex mu_;
  // std::less<> lets find take a string_view without building a std::string for each lookup.
  std::map<std::string, ParamTypeInfo, std::less<>> byName_;
};

// The first call builds the table, and C++ makes concurrent first calls wait for it. If the
// constructor throws, the next call tries again.
ParamTypeTable& ParamTypes() {
  static ParamTypeTable& table = *new ParamTypeTable();  // never freed
  return table;
}

}  // namespace

namespace detail {

// Returns one row per entry of places, in that order, with the kind found by name. The second
// value is empty on success; otherwise it describes the first name without a kind, and no rows are
// returned. A kind without decimal places is left out, and of duplicate kinds the first counts.
std::pair<std::vector<ParamTypeInfo>, std::string> BuildParamTypeTable(
    std::span<const SettingTypePair> kinds, std::span<const DecimalPlacesPair> places) {
  std::map<std::string_view, SettingType> kindOf;
  for (const SettingTypePair& k : kinds) kindOf.emplace(k.Name, k.Type);
  std::vector<ParamTypeInfo> rows;
  rows.reserve(places.size());
  for (const DecimalPlacesPair& p : places) {
    auto it = kindOf.find(p.Name);
    if (it == kindOf.end())
      return {{},
              "missing SettingType mapping for DB param type \"" + std::string(p.Name) +
                  "\" (add it to dbParamTypeToSettingType in setting_type)"};
    rows.push_back(ParamTypeInfo{std::string(p.Name), p.DecimalPlaces, it->second});
  }
  return {std::move(rows), {}};
}

}  // namespace detail

std::pair<ParamTypeInfo, bool> GetParamTypeInfo(std::string_view name) {
  return ParamTypes().Get(name);
}

std::pair<ParamTypeInfo, errors::Err> GetParamTypeInfoOrError(std::string_view name) {
  auto [info, found] = GetParamTypeInfo(name);
  if (!found)
    return {ParamTypeInfo{}, errors::ErrNotSupported("Unknown argument type '" + std::string(name) +
                                                    "' received from database. Please update the library.")};
  return {std::move(info), nullptr};
}

std::span<const ParamTypeInfo> FixedParamTypes() { return ParamTypes().Fixed(); }

std::span<const BinarySetting> BinarySettings() { return kBinarySettings; }

// Valid indexes are 0 to 64. The check is done in 64 bits before indexing, so negative or huge
// values give nullopt.
std::optional<BinarySetting> GetBinarySetting(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(std::size(kBinarySettings))) return std::nullopt;
  return kBinarySettings[index];
}

std::span<const WarningFlag> WarningFlags() { return kWarningFlags; }

// Scans the rows for an exact, case-sensitive match: "WR" gives "No Reference Position", "wr"
// gives nullopt.
std::optional<std::string_view> WarningFlagDescription(std::string_view flag) {
  for (const WarningFlag& f : kWarningFlags)
    if (f.Flag == flag) return f.Description;
  return std::nullopt;
}

dto::AsciiAxisType AxisTypeForDimension(std::string_view dimensionName) {
  if (dimensionName == "Length") return dto::AsciiAxisType::Linear;
  if (dimensionName == "Angle") return dto::AsciiAxisType::Rotary;
  return dto::AsciiAxisType::Unknown;
}

std::string_view DigitalOutputActionWord(dto::AsciiDigitalOutputAction action) {
  switch (action) {
    case dto::AsciiDigitalOutputAction::Off: return "0";
    case dto::AsciiDigitalOutputAction::On: return "1";
    case dto::AsciiDigitalOutputAction::Toggle: return "t";
    case dto::AsciiDigitalOutputAction::Keep: return "k";
  }
  // Reached only by a value outside the four enumerators; callers get an empty word.
  return {};
}

int32_t BinaryMoveCommand(std::string_view moveType) {
  if (moveType == "abs") return 20;
  if (moveType == "rel") return 21;
  if (moveType == "vel") return 22;
  // 0 means the move type was not recognised, so test for it before using the result as a command
  // number.
  return 0;
}

dto::BinaryDeviceType BinaryDeviceTypeForDimension(std::string_view dimensionName) {
  if (dimensionName == "Length") return dto::BinaryDeviceType::Linear;
  if (dimensionName == "Angle") return dto::BinaryDeviceType::Rotary;
  return dto::BinaryDeviceType::Unknown;
}

}  // namespace generated
