// Records of the ASCII-protocol domain: identities, setting reads and their
// results, typed setting values, mock devices, raw protocol messages and
// their events, stream axes, oscilloscope captures and trigger states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// ---- identities -------------------------------------------------------------

#define QRN_FIELDS_AsciiDeviceIdentity(X)                \
  X(int32_t, deviceId, DeviceId)                         \
  X(uint32_t, serialNumber, SerialNumber)                \
  X(std::string, name, Name)                             \
  X(int32_t, axisCount, AxisCount)                       \
  X(required<FirmwareVersion>, firmwareVersion, FirmwareVersion) \
  X(bool, isModified, IsModified)                        \
  X(bool, isIntegrated, IsIntegrated)
// The macro receives only the type name, so the field list above must carry the same name after
// QRN_FIELDS_. Each row gives the C++ type, the member name and its capitalised form, as in
// int32_t, deviceId, DeviceId. Every row but the last ends in a backslash; one after the last row
// would pull this line into the list's definition. A type with a comma outside parentheses, such
// as a two-parameter template, would be split into extra arguments. The serial number is unsigned,
// so values above 2147483647 still fit.
QRN_RECORD(AsciiDeviceIdentity)

#define QRN_FIELDS_AsciiAxisIdentity(X)                    \
  X(int32_t, peripheralId, PeripheralId)                   \
  X(std::string, peripheralName, PeripheralName)           \
  X(uint32_t, peripheralSerialNumber, PeripheralSerialNumber) \
  X(bool, isPeripheral, IsPeripheral)                      \
  X(AsciiAxisType, axisType, AxisType)                     \
  X(bool, isModified, IsModified)                          \
  X(uint32_t, resolution, Resolution)
QRN_RECORD(AsciiAxisIdentity)

#define QRN_FIELDS_AsciiDeviceIOInfo(X)                  \
  X(int32_t, numberAnalogOutputs, NumberAnalogOutputs)   \
  X(int32_t, numberAnalogInputs, NumberAnalogInputs)     \
  X(int32_t, numberDigitalOutputs, NumberDigitalOutputs) \
  X(int32_t, numberDigitalInputs, NumberDigitalInputs)
QRN_RECORD(AsciiDeviceIOInfo)

// ---- settings ---------------------------------------------------------------

// "axes" absent, empty or starting with 0 reads the setting at device scope.
#define QRN_FIELDS_AsciiGetSetting(X)                 \
  X(std::string, setting, Setting)                    \
  X(std::optional<std::vector<int32_t>>, axes, Axes)  \
  X(std::optional<std::string>, unit, Unit)
QRN_RECORD(AsciiGetSetting)

#define QRN_FIELDS_AsciiGetAxisSetting(X) \
  X(std::string, setting, Setting)        \
  X(std::optional<std::string>, unit, Unit)
QRN_RECORD(AsciiGetAxisSetting)

#define QRN_FIELDS_AsciiGetSettingResult(X) \
  X(std::string, setting, Setting)          \
  X(std::vector<double>, values, Values)    \
  X(std::string, unit, Unit)
QRN_RECORD(AsciiGetSettingResult)

#define QRN_FIELDS_AsciiGetAxisSettingResult(X) \
  X(std::string, setting, Setting)              \
  X(double, value, Value)                       \
  X(std::string, unit, Unit)
QRN_RECORD(AsciiGetAxisSettingResult)

#define QRN_FIELDS_AsciiGetSettingIntResult(X) \
  X(std::string, setting, Setting)             \
  X(std::vector<int64_t>, values, Values)
QRN_RECORD(AsciiGetSettingIntResult)

#define QRN_FIELDS_AsciiGetSettingBoolResult(X) \
  X(std::string, setting, Setting)              \
  X(std::vector<qbool>, values, Values)
QRN_RECORD(AsciiGetSettingBoolResult)

#define QRN_FIELDS_AsciiGetSettingStringResult(X) \
  X(std::string, setting, Setting)                \
  X(std::vector<std::string>, values, Values)
QRN_RECORD(AsciiGetSettingStringResult)

#define QRN_FIELDS_AsciiGetSettingsByTypeResult(X)                                \
  X(std::vector<value_ptr<AsciiGetSettingResult>>, floatSettings, FloatSettings)  \
  X(std::vector<value_ptr<AsciiGetSettingIntResult>>, intSettings, IntSettings)   \
  X(std::vector<value_ptr<AsciiGetSettingBoolResult>>, boolSettings, BoolSettings) \
  X(std::vector<value_ptr<AsciiGetSettingStringResult>>, stringSettings, StringSettings)
QRN_RECORD(AsciiGetSettingsByTypeResult)

// A setting value whose kind follows the setting's type.
#define QRN_ALTS_AsciiTypedSetting(X)         \
  X(double, double, Double, doubleValue)      \
  X(int64_t, int64, Int64, int64Value)        \
  X(bool, bool, Bool, boolValue)              \
  X(std::string, string, String, stringValue)
QRN_VARIANT(AsciiTypedSetting)

#define QRN_FIELDS_AsciiGetSettingTypedResult(X)             \
  X(std::string, setting, Setting)                           \
  X(std::vector<value_ptr<AsciiTypedSetting>>, values, Values) \
  X(std::string, unit, Unit)
QRN_RECORD(AsciiGetSettingTypedResult)

#define QRN_FIELDS_AsciiGetAxisSettingTypedResult(X) \
  X(std::string, setting, Setting)                   \
  X(required<AsciiTypedSetting>, value, Value)       \
  X(std::string, unit, Unit)
QRN_RECORD(AsciiGetAxisSettingTypedResult)

// ---- unit conversions and labels ---------------------------------------------

#define QRN_FIELDS_AsciiConversionFactor(X) \
  X(std::string, setting, Setting)          \
  X(double, value, Value)                   \
  X(std::string, unit, Unit)
QRN_RECORD(AsciiConversionFactor)

#define QRN_FIELDS_AsciiIoPortLabel(X)      \
  X(AsciiIoPortType, portType, PortType)    \
  X(int32_t, channelNumber, ChannelNumber)  \
  X(std::string, label, Label)
QRN_RECORD(AsciiIoPortLabel)

// ---- mock devices -------------------------------------------------------------

#define QRN_FIELDS_AsciiMockPeripheral(X)      \
  X(int32_t, peripheralId, PeripheralId)       \
  X(std::optional<bool>, isModified, IsModified) \
  X(std::optional<int32_t>, resolution, Resolution)
QRN_RECORD(AsciiMockPeripheral)

// Device number n of a mock connection is simulated by the n-th item of the
// connection's list; "peripherals" stays absent when not given.
#define QRN_FIELDS_AsciiMockDevice(X)                                           \
  X(int32_t, deviceId, DeviceId)                                                \
  X(value_ptr<FirmwareVersion>, firmwareVersion, FirmwareVersion)               \
  X(std::optional<bool>, isModified, IsModified)                                \
  X(std::optional<int32_t>, resolution, Resolution)                             \
  X(std::optional<std::vector<value_ptr<AsciiMockPeripheral>>>, peripherals, Peripherals)
QRN_RECORD(AsciiMockDevice)

// ---- protocol messages and events -------------------------------------------

#define QRN_FIELDS_QrnAsciiMessage_(X)        \
  X(int32_t, deviceAddress, DeviceAddress)    \
  X(int32_t, axisNumber, AxisNumber)          \
  X(std::string, replyFlag, ReplyFlag)        \
  X(std::string, status, Status)              \
  X(std::string, warningFlag, WarningFlag)    \
  X(std::string, data, Data)                  \
  X(AsciiMessageType, messageType, MessageType)

#define QRN_FIELDS_AsciiResponse(X) QRN_FIELDS_QrnAsciiMessage_(X)
QRN_RECORD(AsciiResponse)

#define QRN_FIELDS_AsciiAlertEvent(X)        \
  X(int32_t, deviceAddress, DeviceAddress)   \
  X(int32_t, axisNumber, AxisNumber)         \
  X(std::string, status, Status)             \
  X(std::string, warningFlag, WarningFlag)   \
  X(std::string, data, Data)
QRN_RECORD(AsciiAlertEvent)

#define QRN_FIELDS_AsciiUnknownResponseEvent(X) QRN_FIELDS_QrnAsciiMessage_(X)
QRN_RECORD(AsciiUnknownResponseEvent)

// ---- sequences, oscilloscope, streams and triggers ---------------------------

#define QRN_FIELDS_AsciiMeasurementSequence(X) \
  X(std::vector<double>, values, Values)       \
  X(std::optional<std::string>, unit, Unit)
QRN_RECORD(AsciiMeasurementSequence)

#define QRN_FIELDS_AsciiOscilloscopeCaptureProperties(X) \
  X(AsciiOscilloscopeDataSource, dataSource, DataSource) \
  X(std::string, setting, Setting)                       \
  X(int32_t, axisNumber, AxisNumber)                     \
  X(AsciiIoPortType, ioType, IoType)                     \
  X(int32_t, ioChannel, IoChannel)
QRN_RECORD(AsciiOscilloscopeCaptureProperties)

// An absent axis type means Physical.
#define QRN_FIELDS_AsciiStreamAxisDefinition(X) \
  X(int32_t, axisNumber, AxisNumber)            \
  X(std::optional<AsciiStreamAxisType>, axisType, AxisType)
QRN_RECORD(AsciiStreamAxisDefinition)

#define QRN_FIELDS_AsciiTriggerState(X)        \
  X(std::string, condition, Condition)         \
  X(std::vector<std::string>, actions, Actions) \
  X(bool, enabled, Enabled)                    \
  X(int32_t, firesTotal, FiresTotal)           \
  X(int32_t, firesRemaining, FiresRemaining)
QRN_RECORD(AsciiTriggerState)

#define QRN_FIELDS_AsciiTriggerEnabledState(X) \
  X(bool, enabled, Enabled)                    \
  X(int32_t, firesRemaining, FiresRemaining)
QRN_RECORD(AsciiTriggerEnabledState)

}  // namespace dto
