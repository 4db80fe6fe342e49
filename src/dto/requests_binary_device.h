// Requests and responses of the binary-protocol device paths: detection,
// homing, moving and stopping, settings, and any command with conversion of
// its data and reply between units and native units.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dto/enums.h"
#include "dto/message.h"
#include "errors/errors.h"

namespace dto {

// Binary command numbers these requests send.
inline constexpr BinaryCommandCode kBinaryHome{1};
inline constexpr BinaryCommandCode kBinaryMoveAbsolute{20};
inline constexpr BinaryCommandCode kBinaryMoveRelative{21};
inline constexpr BinaryCommandCode kBinaryMoveAtConstantSpeed{22};
inline constexpr BinaryCommandCode kBinaryStop{23};
inline constexpr BinaryCommandCode kBinaryReturnDeviceId{50};
inline constexpr BinaryCommandCode kBinaryReturnSetting{53};

// A request's "timeout" in seconds as the wait for the reply: cut to whole
// milliseconds; what is then 0 or less (NaN too) selects the binary default
// of 500 ms, and huge values are cut to the longest request time-out.
std::chrono::nanoseconds BinaryRequestTimeout(double seconds);

// A native value as the signed 32-bit data of a packet: rounded to the
// nearest integer, halves away from zero. A value whose rounded form is
// outside the int32 range, or NaN, fails with InvalidArgument: it is never
// wrapped into an unrelated number.
std::pair<int32_t, errors::Err> BinaryDataFromNative(double native);

// The get and set command of one row of the binary settings table, the row
// index being the setting's number; 0 means the row has no such command.
struct BinarySettingCommands {
  int32_t getCommand = 0;
  int32_t setCommand = 0;
};

// ---- detection ----------------------------------------------------------------------

#define QRN_FIELDS_BinaryDeviceDetectRequest(X) \
  X(int32_t, interfaceId, InterfaceId)          \
  X(bool, identifyDevices, IdentifyDevices)
QRN_RECORD(BinaryDeviceDetectRequest)

#define QRN_FIELDS_BinaryDeviceDetectResponse(X) X(std::vector<int32_t>, devices, Devices)
QRN_RECORD(BinaryDeviceDetectResponse)

// ---- movement -------------------------------------------------------------------------

// Home, stop and move share interfaceId, device, timeout (seconds) and
// unit (of the returned value; empty: native).
#define QRN_FIELDS_BinaryDeviceHomeRequest(X) \
  X(int32_t, interfaceId, InterfaceId)        \
  X(int32_t, device, Device)                  \
  X(double, timeout, Timeout)                 \
  X(std::string, unit, Unit)
QRN_RECORD_BEGIN(BinaryDeviceHomeRequest)
  std::chrono::nanoseconds EffectiveTimeout() const { return BinaryRequestTimeout(timeout); }
QRN_RECORD_END

#define QRN_FIELDS_BinaryDeviceStopRequest(X) \
  X(int32_t, interfaceId, InterfaceId)        \
  X(int32_t, device, Device)                  \
  X(double, timeout, Timeout)                 \
  X(std::string, unit, Unit)
QRN_RECORD_BEGIN(BinaryDeviceStopRequest)
  std::chrono::nanoseconds EffectiveTimeout() const { return BinaryRequestTimeout(timeout); }
QRN_RECORD_END

// "arg" in "unit": a position (Abs), distance (Rel) or velocity (Vel).
#define QRN_FIELDS_BinaryDeviceMoveRequest(X) \
  X(int32_t, interfaceId, InterfaceId)        \
  X(int32_t, device, Device)                  \
  X(double, timeout, Timeout)                 \
  X(AxisMoveType, type, Type)                 \
  X(double, arg, Arg)                         \
  X(std::string, unit, Unit)
QRN_RECORD_BEGIN(BinaryDeviceMoveRequest)
  std::chrono::nanoseconds EffectiveTimeout() const { return BinaryRequestTimeout(timeout); }
  // The move command of "type"; nothing for the kinds that have none
  // (Max, Min, Index and unnamed numbers), which must not be sent.
  std::optional<BinaryCommandCode> MoveCommand() const;
QRN_RECORD_END

// ---- settings ----------------------------------------------------------------------------

#define QRN_FIELDS_BinaryDeviceGetSettingRequest(X) \
  X(int32_t, interfaceId, InterfaceId)              \
  X(int32_t, device, Device)                        \
  X(BinaryBinarySettings, setting, Setting)         \
  X(std::string, unit, Unit)
QRN_RECORD(BinaryDeviceGetSettingRequest)

#define QRN_FIELDS_BinaryDeviceSetSettingRequest(X) \
  X(int32_t, interfaceId, InterfaceId)              \
  X(int32_t, device, Device)                        \
  X(BinaryBinarySettings, setting, Setting)         \
  X(double, value, Value)                           \
  X(std::string, unit, Unit)
QRN_RECORD(BinaryDeviceSetSettingRequest)

// ---- any command with units -----------------------------------------------------------------

// Which setting of the binary settings table converts the data and the
// reply of a generic command; nothing means the command's own argument or
// reply conversion applies.
struct BinaryGenericConversion {
  std::optional<BinaryBinarySettings> dataSetting;
  std::optional<BinaryBinarySettings> replySetting;
};

#define QRN_FIELDS_BinaryGenericWithUnitsRequest(X) \
  X(int32_t, interfaceId, InterfaceId)              \
  X(int32_t, device, Device)                        \
  X(BinaryCommandCode, command, Command)            \
  X(double, data, Data)                             \
  X(std::string, fromUnit, FromUnit)                \
  X(std::string, toUnit, ToUnit)                    \
  X(double, timeout, Timeout)
QRN_RECORD_BEGIN(BinaryGenericWithUnitsRequest)
  std::chrono::nanoseconds EffectiveTimeout() const { return BinaryRequestTimeout(timeout); }
  // The row of `settings` (indexed by setting number) that the command
  // concerns is the first whose get or set command equals the command, or
  // for "return setting" (53) equals "data" cut to a whole number. The data
  // converts for that row's setting when the command is its set command;
  // the reply when the command is its get command or is 53. Data is
  // converted before sending, the reply after it arrives.
  BinaryGenericConversion ConversionPlan(std::span<const BinarySettingCommands> settings) const;
QRN_RECORD_END

}  // namespace dto
