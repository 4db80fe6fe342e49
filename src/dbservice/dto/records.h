// The records of the device-database module: what every database source
// answers for a product (identity, unit conversion table, ASCII command tree,
// settings, binary-protocol tables, servo-tuning data) and the records of the
// file service's further operations.
//
// These are not the library's API records of the same names (namespace
// ::dto): their JSON form, with the keys below in the order below, is the
// format of the web service and of the cache store's files, written and read
// by dbservice/dto/json.h. Maps are written with their keys sorted. Fields
// marked kOmitEmpty are left out when empty; an absent optional value that is
// not left out is written as null. Lists and maps are written as arrays and
// objects (empty ones as [] and {}); null reads as empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbservice/dto/record.h"

namespace dbservice::dto {

// A database value of whichever kind the database holds. At most one part is
// set; a value with none is empty. Its JSON form is a bare number or string:
// an integer literal reads as IntValue, any other number as FloatValue (so
// 7.0 stays a double), a string as StrValue ("42" in quotes stays text).
// FloatValue is written with ".0" added when it has no fractional part.
struct AnyValue {
  std::optional<int64_t> IntValue;
  std::optional<double> FloatValue;
  std::optional<std::string> StrValue;

  static AnyValue Int(int64_t v) { return AnyValue{v, std::nullopt, std::nullopt}; }
  static AnyValue Float(double v) { return AnyValue{std::nullopt, v, std::nullopt}; }
  static AnyValue Str(std::string v) { return AnyValue{std::nullopt, std::nullopt, std::move(v)}; }
  bool Empty() const { return !IntValue && !FloatValue && !StrValue; }
  bool operator==(const AnyValue&) const = default;
};

// Firmware of a product. Minor 99 marks firmware of a development device;
// a negative Build means the build is not given.
#define QDB_FIELDS_FirmwareVersion(X)             \
  X(int32_t, Major, "major", nullptr, kPlain)     \
  X(int32_t, Minor, "minor", nullptr, kPlain)     \
  X(int32_t, Build, "build", nullptr, kPlain)
QDB_RECORD_BEGIN(FirmwareVersion)
  // "" when Major is negative; else "7", "7.38" or "7.38.15566" as far as
  // the parts are not negative.
  std::string String() const;
  // False for an absent other version; else all three parts equal.
  bool Equals(const FirmwareVersion* other) const;
  // This version is at least `other` (major, then minor, then build).
  bool IsHigherOrSame(const FirmwareVersion& other) const;
QDB_RECORD_END

// Splits the text at "." and reads the first three parts as decimal
// integers; missing parts are -1. The first part that is not a decimal
// integer stops the parse: it and the later parts are -1 and the second
// result tells why (empty when the parse succeeded).
std::pair<FirmwareVersion, std::string> ParseFWVersion(std::string_view text);

// True when the double has a fractional part.
bool HasDecimal(double value);

#define QDB_FIELDS_Device(X)                                          \
  X(int32_t, DeviceID, "device_id", nullptr, kPlain)                  \
  X(std::optional<FirmwareVersion>, Fw, "fw", nullptr, kOmitEmpty)    \
  X(std::string, Name, "name", nullptr, kPlain)
QDB_RECORD(Device)

#define QDB_FIELDS_ConversionTableRow(X)                                         \
  X(int32_t, ContextualDimensionID, "contextual_dimension_id", nullptr, kPlain)  \
  X(std::string, ContextualDimensionName, "contextual_dimension_name", nullptr, kPlain) \
  X(std::string, DimensionName, "dimension_name", nullptr, kPlain)               \
  X(std::string, FunctionName, "function_name", nullptr, kPlain)                 \
  X(std::optional<double>, Scale, "scale", nullptr, kPlain)
QDB_RECORD(ConversionTableRow)

#define QDB_FIELDS_ConversionTable(X) X(std::vector<ConversionTableRow>, Rows, "rows", nullptr, kPlain)
QDB_RECORD(ConversionTable)

#define QDB_FIELDS_SettingsTableRow(X)                                               \
  X(std::string, Name, "name", nullptr, kPlain)                                      \
  X(int32_t, ContextualDimensionID, "contextual_dimension_id", nullptr, kOmitEmpty)  \
  X(std::string, ParamType, "param_type", nullptr, kPlain)                           \
  X(int32_t, DecimalPlaces, "decimal_places", nullptr, kOmitEmpty)                   \
  X(int32_t, ReadAccessLevel, "read_access_level", nullptr, kPlain)                  \
  X(int32_t, WriteAccessLevel, "write_access_level", nullptr, kOmitEmpty)            \
  X(std::string, Visibility, "visibility", nullptr, kPlain)                          \
  X(std::optional<AnyValue>, DefaultValue, "default_value", nullptr, kOmitEmpty)     \
  X(bool, Realtime, "real_time_safe", nullptr, kPlain)
QDB_RECORD(SettingsTableRow)

#define QDB_FIELDS_SettingsTable(X) X(std::vector<SettingsTableRow>, Rows, "rows", nullptr, kPlain)
QDB_RECORD(SettingsTable)

// One node of an ASCII command tree. The root has an empty Command and the
// first command words as children. A parameter node (IsParam) of type
// "Token" takes any word, of type "Enum" one of Values, of any other type a
// number; ParamArity -1 repeats the parameter without limit.
#define QDB_FIELDS_CommandNode(X)                                                   \
  X(std::string, Command, "command", nullptr, kPlain)                               \
  X(bool, IsParam, "is_param", nullptr, kOmitEmpty)                                 \
  X(bool, IsCommand, "is_command", nullptr, kOmitEmpty)                             \
  X(int32_t, ContextualDimensionID, "contextual_dimension_id", nullptr, kOmitEmpty) \
  X(std::string, ParamType, "param_type", nullptr, kOmitEmpty)                      \
  X(int32_t, ParamArity, "param_arity", nullptr, kOmitEmpty)                        \
  X(std::vector<std::string>, Values, "values", nullptr, kOmitEmpty)                \
  X(std::vector<CommandNode>, Nodes, "nodes", nullptr, kOmitEmpty)
QDB_RECORD(CommandNode)

#define QDB_FIELDS_Peripheral(X)                                               \
  X(::dbservice::dto::Device, Device, "device", nullptr, kPlain)                                 \
  X(std::vector<std::string>, Capabilities, "capabilities", nullptr, kPlain)   \
  X(::dbservice::dto::ConversionTable, ConversionTable, "conversion_table", nullptr, kPlain)     \
  X(CommandNode, CommandTree, "command_tree", nullptr, kPlain)                 \
  X(SettingsTable, Settings, "settings", nullptr, kPlain)
QDB_RECORD(Peripheral)

// The answer for an ASCII device; Peripherals follow the request's order.
#define QDB_FIELDS_DeviceInfo(X)                                                 \
  X(::dbservice::dto::Device, Device, "device", nullptr, kPlain)                                   \
  X(std::vector<std::string>, Capabilities, "capabilities", nullptr, kPlain)     \
  X(int32_t, SaveStateVersion, "save_state_version", nullptr, kOmitEmpty)        \
  X(::dbservice::dto::ConversionTable, ConversionTable, "conversion_table", nullptr, kPlain)       \
  X(CommandNode, CommandTree, "command_tree", nullptr, kPlain)                   \
  X(SettingsTable, Settings, "settings", nullptr, kPlain)                        \
  X(std::vector<Peripheral>, Peripherals, "peripherals", nullptr, kOmitEmpty)
QDB_RECORD(DeviceInfo)

#define QDB_FIELDS_BinaryCommandsTableRow(X)                                                  \
  X(std::string, Name, "name", nullptr, kPlain)                                               \
  X(int32_t, Command, "command", nullptr, kPlain)                                             \
  X(bool, HasParam, "has_param", nullptr, kOmitEmpty)                                         \
  X(int32_t, ParamContextualDimensionID, "param_contextual_dimension_id", nullptr, kOmitEmpty) \
  X(int32_t, ReturnContextualDimensionID, "return_contextual_dimension_id", nullptr, kOmitEmpty)
QDB_RECORD(BinaryCommandsTableRow)

#define QDB_FIELDS_BinaryCommandsTable(X) \
  X(std::vector<BinaryCommandsTableRow>, Rows, "rows", nullptr, kPlain)
QDB_RECORD(BinaryCommandsTable)

#define QDB_FIELDS_BinaryRepliesTableRow(X)                     \
  X(std::string, Name, "name", nullptr, kPlain)                 \
  X(int32_t, Reply, "reply", nullptr, kPlain)                   \
  X(int32_t, ContextualDimensionID, "contextual_dimension_id", nullptr, kOmitEmpty)
QDB_RECORD(BinaryRepliesTableRow)

#define QDB_FIELDS_BinaryRepliesTable(X) \
  X(std::vector<BinaryRepliesTableRow>, Rows, "rows", nullptr, kPlain)
QDB_RECORD(BinaryRepliesTable)

// SetCommand / GetCommand 0: the setting cannot be written / read.
#define QDB_FIELDS_BinarySettingsTableRow(X)                                        \
  X(std::string, Name, "name", nullptr, kPlain)                                     \
  X(int32_t, ContextualDimensionID, "contextual_dimension_id", nullptr, kOmitEmpty) \
  X(int32_t, SetCommand, "set_command", nullptr, kOmitEmpty)                        \
  X(int32_t, GetCommand, "get_command", nullptr, kOmitEmpty)
QDB_RECORD(BinarySettingsTableRow)

#define QDB_FIELDS_BinarySettingsTable(X) \
  X(std::vector<BinarySettingsTableRow>, Rows, "rows", nullptr, kPlain)
QDB_RECORD(BinarySettingsTable)

#define QDB_FIELDS_BinaryPeripheral(X)                                              \
  X(::dbservice::dto::Device, Device, "device", nullptr, kPlain)                                      \
  X(std::vector<std::string>, Capabilities, "capabilities", nullptr, kPlain)        \
  X(::dbservice::dto::ConversionTable, ConversionTable, "conversion_table", nullptr, kPlain)          \
  X(std::optional<BinaryCommandsTable>, Commands, "commands", nullptr, kOmitEmpty)  \
  X(std::optional<BinaryRepliesTable>, Replies, "replies", nullptr, kOmitEmpty)     \
  X(BinarySettingsTable, Settings, "settings", nullptr, kPlain)
QDB_RECORD(BinaryPeripheral)

// The answer for a binary-protocol device.
#define QDB_FIELDS_BinaryDeviceInfo(X)                                              \
  X(::dbservice::dto::Device, Device, "device", nullptr, kPlain)                                      \
  X(std::vector<std::string>, Capabilities, "capabilities", nullptr, kPlain)        \
  X(::dbservice::dto::ConversionTable, ConversionTable, "conversion_table", nullptr, kPlain)          \
  X(std::optional<BinaryCommandsTable>, Commands, "commands", nullptr, kOmitEmpty)  \
  X(std::optional<BinaryRepliesTable>, Replies, "replies", nullptr, kOmitEmpty)     \
  X(BinarySettingsTable, Settings, "settings", nullptr, kPlain)                     \
  X(std::optional<BinaryPeripheral>, Peripheral, "peripheral", nullptr, kOmitEmpty)
QDB_RECORD(BinaryDeviceInfo)

using DoubleListMap = std::map<std::string, std::vector<double>>;
using AnyValueMap = std::map<std::string, AnyValue>;

// Servo tuning. The guidance records also carry the capitalised keys under
// which the database file stores the guidance as JSON text.
#define QDB_FIELDS_ServoTuningSimpleParam(X)                                                  \
  X(std::string, DataType, "data_type", "DataType", kPlain)                                   \
  X(std::string, MaxValueLabel, "max_value_label", "MaxValueLabel", kPlain)                   \
  X(std::string, MinValueLabel, "min_value_label", "MinValueLabel", kPlain)                   \
  X(std::string, ParameterName, "parameter_name", "ParameterName", kPlain)                    \
  X(DoubleListMap, Values, "values", "Values", kPlain)                                         \
  X(std::optional<double>, DefaultValue, "default_value", "DefaultValue", kOmitEmpty)
QDB_RECORD(ServoTuningSimpleParam)

#define QDB_FIELDS_ServoTuningSimpleGuidance(X)                                                    \
  X(std::string, Algorithm, "algorithm", "Algorithm", kPlain)                                     \
  X(std::vector<ServoTuningSimpleParam>, UserParameters, "user_parameters", "UserParameters", kPlain) \
  X(std::string, Version, "version", "Version", kPlain)
QDB_RECORD(ServoTuningSimpleGuidance)

#define QDB_FIELDS_ServoTuningSimpleGuidanceEncoded(X) \
  X(std::vector<ServoTuningSimpleGuidance>, GuidanceData, "guidance_data", "GuidanceData", kPlain)
QDB_RECORD(ServoTuningSimpleGuidanceEncoded)

// Forque: the force or torque constant.
#define QDB_FIELDS_ServoTuningInfo(X)                                                  \
  X(std::string, Algorithm, "algorithm", nullptr, kPlain)                              \
  X(int32_t, AlgorithmVersion, "algorithm_version", nullptr, kPlain)                   \
  X(double, Forque, "forque", nullptr, kPlain)                                         \
  X(double, CarriageInertia, "carriage_inertia", nullptr, kPlain)                      \
  X(double, MotorInertia, "motor_inertia", nullptr, kPlain)                            \
  X(double, DriveRatio, "drive_ratio", nullptr, kPlain)                                \
  X(std::vector<ServoTuningSimpleGuidance>, Guidance, "guidance", nullptr, kPlain)
QDB_RECORD(ServoTuningInfo)

// ---- records of the file service's further operations ----------------------------------

#define QDB_FIELDS_SupportedPeripheral(X)                   \
  X(int32_t, PeripheralID, "peripheral_id", nullptr, kPlain) \
  X(std::string, Name, "name", nullptr, kPlain)
QDB_RECORD(SupportedPeripheral)

#define QDB_FIELDS_SupportedPeripherals(X) \
  X(std::vector<SupportedPeripheral>, Peripherals, "peripherals", nullptr, kPlain)
QDB_RECORD(SupportedPeripherals)

#define QDB_FIELDS_PeripheralDefaultSettings(X)              \
  X(int32_t, PeripheralID, "peripheral_id", nullptr, kPlain) \
  X(AnyValueMap, Defaults, "defaults", nullptr, kPlain)
QDB_RECORD(PeripheralDefaultSettings)

#define QDB_FIELDS_DefaultSettings(X)                                                        \
  X(int32_t, DeviceID, "device_id", nullptr, kPlain)                                         \
  X(std::optional<FirmwareVersion>, Fw, "fw", nullptr, kPlain)                               \
  X(AnyValueMap, Defaults, "defaults", nullptr, kPlain)                                      \
  X(std::vector<PeripheralDefaultSettings>, Peripherals, "peripherals", nullptr, kOmitEmpty)
QDB_RECORD(DefaultSettings)

#define QDB_FIELDS_FoundProduct(X)                                \
  X(int32_t, DeviceID, "device_id", nullptr, kOmitEmpty)         \
  X(int32_t, PeripheralID, "peripheral_id", nullptr, kOmitEmpty) \
  X(std::string, Name, "name", nullptr, kPlain)
QDB_RECORD(FoundProduct)

#define QDB_FIELDS_FoundProducts(X) X(std::vector<FoundProduct>, Products, "products", nullptr, kPlain)
QDB_RECORD(FoundProducts)

}  // namespace dbservice::dto
