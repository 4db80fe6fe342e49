// Constant tables of the device protocol that hold for every device: the
// parameter types of the device database, the settings of the older binary
// protocol, the warning flags of the ASCII protocol, and a few small maps
// other packages share.
//
// Everything is built on first use (a function-local static) and is
// read-only afterwards, except the memo of the decimal-places rule, which
// only ever adds rows and is safe to use from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dto/enums.h"
#include "errors/errors.h"

namespace generated {

// The kind of value a parameter type carries: "Bool", "Int", "Float",
// "String", or "Unknown" for types understood only by the decimal-places rule.
using SettingType = std::string_view;
inline constexpr SettingType kSettingTypeBool = "Bool";
inline constexpr SettingType kSettingTypeInt = "Int";
inline constexpr SettingType kSettingTypeFloat = "Float";
inline constexpr SettingType kSettingTypeString = "String";
inline constexpr SettingType kSettingTypeUnknown = "Unknown";

// One row of the parameter-type table.
struct ParamTypeInfo {
  std::string Name;        // exactly as the device database spells it
  int32_t DecimalPlaces = 0;  // digits after the decimal point on the wire
  ::generated::SettingType SettingType;  // one of the constants above (static storage)

  bool operator==(const ParamTypeInfo&) const = default;
};

// The row of a parameter type name. Names not in the table that match
// "^(Ui|I)nt(8|16|32|64|96)?DP(\d+)$" are understood too: they carry the
// number after "DP" as decimal places and kind "Unknown", and are remembered
// so that later lookups find them directly. Digits beyond the int32 range
// make the name unknown. Never fails; found is false for unknown names.
std::pair<ParamTypeInfo, bool> GetParamTypeInfo(std::string_view name);

// As GetParamTypeInfo; an unknown name fails with NotSupported
// "Unknown argument type '<name>' received from database. Please update the library."
std::pair<ParamTypeInfo, errors::Err> GetParamTypeInfoOrError(std::string_view name);

// The 32 parameter types of the fixed table, in name order.
std::span<const ParamTypeInfo> FixedParamTypes();

// One setting of the older binary protocol. A setting with GetCommand 0 is
// read through the generic return-setting command 53 with SetCommand as
// data; SetCommand 0 means it cannot be written.
struct BinarySetting {
  std::string_view Name;
  int32_t GetCommand = 0;
  int32_t SetCommand = 0;

  bool operator==(const BinarySetting&) const = default;
};

// The 65 binary settings; the position of a row is the value of
// dto::BinaryBinarySettings that names it.
std::span<const BinarySetting> BinarySettings();
// The row at that position; nullopt outside 0..64.
std::optional<BinarySetting> GetBinarySetting(int64_t index);

// The binary command that returns a setting without a read command of its own.
inline constexpr int32_t kBinaryReturnSettingCommand = 53;

// One warning or fault flag of the ASCII protocol.
struct WarningFlag {
  std::string_view Flag;  // two letters, e.g. "FF"
  std::string_view Description;
};

// The 34 flags in their fixed order.
std::span<const WarningFlag> WarningFlags();
// The description of a flag; nullopt for an unknown flag.
std::optional<std::string_view> WarningFlagDescription(std::string_view flag);

// ---- small shared maps ---------------------------------------------------------------

// The axis type of an axis whose position has this dimension: "Length" is
// Linear, "Angle" Rotary, anything else Unknown.
dto::AsciiAxisType AxisTypeForDimension(std::string_view dimensionName);

// The word a digital output action is written as in commands ("0", "1",
// "t", "k"); empty for a number that is no action.
std::string_view DigitalOutputActionWord(dto::AsciiDigitalOutputAction action);
// "0" or "1".
inline std::string_view BoolWord(bool value) { return value ? "1" : "0"; }

// Binary move commands: "abs" 20, "rel" 21, "vel" 22; 0 for other words.
int32_t BinaryMoveCommand(std::string_view moveType);
// The binary device type of the dimension that command 20 moves in:
// "Length" Linear, "Angle" Rotary, anything else Unknown.
dto::BinaryDeviceType BinaryDeviceTypeForDimension(std::string_view dimensionName);

namespace detail {

// Builds the parameter-type table from its two halves: the kind of each
// name and the decimal places of each name. A name without a kind is a
// fault of the tables; the text then says which one.
struct SettingTypePair {
  std::string_view Name;
  SettingType Type;
};
struct DecimalPlacesPair {
  std::string_view Name;
  int32_t DecimalPlaces;
};
std::pair<std::vector<ParamTypeInfo>, std::string> BuildParamTypeTable(
    std::span<const SettingTypePair> kinds, std::span<const DecimalPlacesPair> places);

}  // namespace detail

}  // namespace generated
