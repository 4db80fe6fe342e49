// Requests and responses of the paths that read, write and convert device
// and axis settings: single values, several at once, typed values, and the
// custom unit conversions of modified devices.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dto/ascii.h"
#include "dto/message.h"
#include "errors/errors.h"

namespace dto {

// One setting of a device (axis 0) or axis; "unit" empty means native units.
#define QRN_FIELDS_DeviceGetSettingRequest(X) \
  X(int32_t, interfaceId, InterfaceId)        \
  X(int32_t, device, Device)                  \
  X(int32_t, axis, Axis)                      \
  X(std::string, setting, Setting)            \
  X(std::string, unit, Unit)
QRN_RECORD(DeviceGetSettingRequest)

// Writes a number given in "unit" (empty: native units).
#define QRN_FIELDS_DeviceSetSettingRequest(X) \
  X(int32_t, interfaceId, InterfaceId)        \
  X(int32_t, device, Device)                  \
  X(int32_t, axis, Axis)                      \
  X(std::string, setting, Setting)            \
  X(double, value, Value)                     \
  X(std::string, unit, Unit)
QRN_RECORD(DeviceSetSettingRequest)

#define QRN_FIELDS_DeviceSetSettingBoolRequest(X) \
  X(int32_t, interfaceId, InterfaceId)            \
  X(int32_t, device, Device)                      \
  X(int32_t, axis, Axis)                          \
  X(std::string, setting, Setting)                \
  X(bool, value, Value)
QRN_RECORD(DeviceSetSettingBoolRequest)

#define QRN_FIELDS_DeviceSetSettingIntRequest(X) \
  X(int32_t, interfaceId, InterfaceId)           \
  X(int32_t, device, Device)                     \
  X(int32_t, axis, Axis)                         \
  X(std::string, setting, Setting)               \
  X(int64_t, value, Value)
QRN_RECORD(DeviceSetSettingIntRequest)

#define QRN_FIELDS_DeviceSetSettingStrRequest(X) \
  X(int32_t, interfaceId, InterfaceId)           \
  X(int32_t, device, Device)                     \
  X(int32_t, axis, Axis)                         \
  X(std::string, setting, Setting)               \
  X(std::string, value, Value)
QRN_RECORD(DeviceSetSettingStrRequest)

// Converts "value" between "unit" and native units without the device;
// "round" is read only in the direction towards native units.
#define QRN_FIELDS_DeviceConvertSettingRequest(X) \
  X(int32_t, interfaceId, InterfaceId)            \
  X(int32_t, device, Device)                      \
  X(int32_t, axis, Axis)                          \
  X(std::string, setting, Setting)                \
  X(std::string, unit, Unit)                      \
  X(double, value, Value)                         \
  X(bool, fromNative, FromNative)                 \
  X(bool, round, Round)
QRN_RECORD(DeviceConvertSettingRequest)

// Several settings read at once: "settings" with their own axes, then
// "axisSettings", each read on the axis "axis" alone.
#define QRN_FIELDS_DeviceMultiGetSettingRequest(X)                         \
  X(int32_t, interfaceId, InterfaceId)                                     \
  X(int32_t, device, Device)                                               \
  X(int32_t, axis, Axis)                                                   \
  X(std::vector<value_ptr<AsciiGetSetting>>, settings, Settings)           \
  X(std::vector<value_ptr<AsciiGetAxisSetting>>, axisSettings, AxisSettings)
QRN_RECORD_BEGIN(DeviceMultiGetSettingRequest)
  // The plain multi-read paths answer GetSettingResults for axis 0 and
  // GetAxisSettingResults (one value per setting) for any other axis.
  bool AnswersAxisResults() const { return axis != 0; }
QRN_RECORD_END

#define QRN_FIELDS_GetSettingResults(X) \
  X(std::vector<value_ptr<AsciiGetSettingResult>>, results, Results)
QRN_RECORD(GetSettingResults)

#define QRN_FIELDS_GetAxisSettingResults(X) \
  X(std::vector<value_ptr<AsciiGetAxisSettingResult>>, results, Results)
QRN_RECORD_BEGIN(GetAxisSettingResults)
  // Every result reduced to its first value, in order. A result that holds
  // no value has no first value: that fails with InvalidData naming the
  // setting, and the returned record is then empty.
  static std::pair<GetAxisSettingResults, errors::Err> FromSettingResults(
      const GetSettingResults& all);
QRN_RECORD_END

#define QRN_FIELDS_GetSettingsTypedResponse(X) \
  X(std::vector<value_ptr<AsciiGetSettingTypedResult>>, values, Values)
QRN_RECORD(GetSettingsTypedResponse)

#define QRN_FIELDS_GetAxisSettingsTypedResponse(X) \
  X(std::vector<value_ptr<AsciiGetAxisSettingTypedResult>>, values, Values)
QRN_RECORD_BEGIN(GetAxisSettingsTypedResponse)
  // As GetAxisSettingResults::FromSettingResults, for typed values.
  static std::pair<GetAxisSettingsTypedResponse, errors::Err> FromTypedResponse(
      const GetSettingsTypedResponse& all);
QRN_RECORD_END

#define QRN_FIELDS_TypedSettingResponse(X) X(required<AsciiTypedSetting>, value, Value)
QRN_RECORD(TypedSettingResponse)

// Settings of one device grouped by the type they are read as.
#define QRN_FIELDS_DeviceGetManyByTypeRequest(X)                              \
  X(int32_t, interfaceId, InterfaceId)                                        \
  X(int32_t, device, Device)                                                  \
  X(std::vector<value_ptr<AsciiGetSetting>>, floatSettings, FloatSettings)    \
  X(std::vector<value_ptr<AsciiGetSetting>>, intSettings, IntSettings)        \
  X(std::vector<value_ptr<AsciiGetSetting>>, boolSettings, BoolSettings)      \
  X(std::vector<value_ptr<AsciiGetSetting>>, stringSettings, StringSettings)
QRN_RECORD_BEGIN(DeviceGetManyByTypeRequest)
  // Integer, boolean and text settings cannot be converted: an entry of
  // those lists with a non-empty unit fails with NotSupported.
  errors::Err CheckUnits() const;
  // The one multi-setting read of the device (axis 0) that serves the
  // request: the four lists joined in the order float, int, bool, string.
  DeviceMultiGetSettingRequest ToMultiGetRequest() const;
QRN_RECORD_END

// Custom unit conversions of a modified device (axis 0) or peripheral.
// "key" is not read: the conversions always live under one fixed key.
#define QRN_FIELDS_DeviceSetUnitConversionsRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                \
  X(int32_t, device, Device)                          \
  X(int32_t, axis, Axis)                              \
  X(std::string, key, Key)                            \
  X(std::vector<value_ptr<AsciiConversionFactor>>, conversions, Conversions)
QRN_RECORD(DeviceSetUnitConversionsRequest)

// The custom unit conversions kept in a device's (or axis's) storage under
// "quarn.unit_conversions": one row per dimension, with the scale that
// replaces the database's for that contextual dimension.
#define QRN_FIELDS_StoredConversionTableRow(X)                 \
  X(int32_t, contextual_dimension_id, ContextualDimensionId)   \
  X(std::string, dimension_name, DimensionName)                \
  X(std::string, function_name, FunctionName)                  \
  X(std::optional<double>, scale, Scale)
QRN_RECORD(StoredConversionTableRow)

#define QRN_FIELDS_StoredConversionTable(X) \
  X(int32_t, v, V)                          \
  X(std::vector<value_ptr<StoredConversionTableRow>>, rows, Rows)
QRN_RECORD(StoredConversionTable)

}  // namespace dto
