// Requests and responses of the device paths that find, identify, forget,
// renumber and describe devices, and that check or build ASCII commands from
// command templates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// Which devices answer on a connection. "type" ProcessController keeps only
// process controllers; every other value keeps all devices found.
#define QRN_FIELDS_DeviceDetectRequest(X)    \
  X(int32_t, interfaceId, InterfaceId)       \
  X(bool, identifyDevices, IdentifyDevices)  \
  X(DeviceType, type, Type)
QRN_RECORD_BEGIN(DeviceDetectRequest)
  bool OnlyProcessControllers() const { return type == DeviceType::ProcessController; }
QRN_RECORD_END

// Device numbers found, ascending, each once.
#define QRN_FIELDS_DeviceDetectResponse(X) X(std::vector<int32_t>, devices, Devices)
QRN_RECORD(DeviceDetectResponse)

// "assumeVersion" replaces the version the device reports, but only when it
// is present and not 0.0.0.
#define QRN_FIELDS_DeviceIdentifyRequest(X) \
  X(int32_t, interfaceId, InterfaceId)      \
  X(int32_t, device, Device)                \
  X(value_ptr<FirmwareVersion>, assumeVersion, AssumeVersion)
QRN_RECORD_BEGIN(DeviceIdentifyRequest)
  // The version to assume, or null when the device must be asked.
  const FirmwareVersion* AssumedVersion() const;
QRN_RECORD_END

// Drops every cached device record of the connection except those listed.
#define QRN_FIELDS_ForgetDevicesRequest(X) \
  X(int32_t, interfaceId, InterfaceId)     \
  X(std::vector<int32_t>, exceptDevices, ExceptDevices)
QRN_RECORD(ForgetDevicesRequest)

// "address" is the new number; "device" is read only when one device is
// renumbered.
#define QRN_FIELDS_RenumberRequest(X) \
  X(int32_t, interfaceId, InterfaceId) \
  X(int32_t, device, Device)           \
  X(int32_t, address, Address)
QRN_RECORD(RenumberRequest)

// "typeOverride" replaces the opening word ("Device" or "Axis") of the
// description; empty keeps it.
#define QRN_FIELDS_AxisToStringRequest(X) \
  X(int32_t, interfaceId, InterfaceId)    \
  X(int32_t, device, Device)              \
  X(int32_t, axis, Axis)                  \
  X(std::string, typeOverride, TypeOverride)
QRN_RECORD(AxisToStringRequest)

#define QRN_FIELDS_DeviceHasCommandRequest(X) \
  X(int32_t, interfaceId, InterfaceId)        \
  X(int32_t, device, Device)                  \
  X(int32_t, axis, Axis)                      \
  X(std::string, command, Command)            \
  X(bool, allowPartial, AllowPartial)
QRN_RECORD(DeviceHasCommandRequest)

// A command template ("?" marks an argument slot) and one argument per slot.
#define QRN_FIELDS_PrepareCommandRequest(X)     \
  X(int32_t, interfaceId, InterfaceId)          \
  X(int32_t, device, Device)                    \
  X(int32_t, axis, Axis)                        \
  X(std::string, commandTemplate, CommandTemplate) \
  X(std::vector<value_ptr<Measurement>>, parameters, Parameters)
QRN_RECORD(PrepareCommandRequest)

// One conversion per argument slot; null where the slot has none.
#define QRN_FIELDS_GetCommandUnitConversionResponse(X) \
  X(std::vector<nullable<UnitConversionDescriptor>>, value, Value)
QRN_RECORD(GetCommandUnitConversionResponse)

}  // namespace dto
