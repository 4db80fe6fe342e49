// Records of devices that speak the six-byte binary protocol.
#pragma once

#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// Identity of one identified binary-protocol device.
#define QRN_FIELDS_BinaryDeviceIdentity(X)            \
  X(int32_t, deviceId, DeviceId)                      \
  X(uint32_t, serialNumber, SerialNumber)             \
  X(std::string, name, Name)                          \
  X(required<FirmwareVersion>, firmwareVersion, FirmwareVersion) \
  X(bool, isPeripheral, IsPeripheral)                 \
  X(int32_t, peripheralId, PeripheralId)              \
  X(std::string, peripheralName, PeripheralName)      \
  X(BinaryDeviceType, deviceType, DeviceType)
QRN_RECORD(BinaryDeviceIdentity)

// One packet: the device that sent it, its command number and its data.
#define QRN_FIELDS_BinaryMessage(X)     \
  X(int32_t, deviceAddress, DeviceAddress) \
  X(int32_t, command, Command)          \
  X(int32_t, data, Data)
QRN_RECORD(BinaryMessage)

// A packet a device sent on its own (move tracking, limit reached, ...).
#define QRN_FIELDS_BinaryReplyOnlyEvent(X) QRN_FIELDS_BinaryMessage(X)
QRN_RECORD(BinaryReplyOnlyEvent)

// A packet that no waiting request claimed.
#define QRN_FIELDS_BinaryUnknownResponseEvent(X) QRN_FIELDS_BinaryMessage(X)
QRN_RECORD(BinaryUnknownResponseEvent)

}  // namespace dto
