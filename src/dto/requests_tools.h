// Requests and responses of the library's tool paths and of the log switch.
#pragma once

#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// The version check a host binding makes right after loading the library.
#define QRN_FIELDS_CheckVersionRequest(X) \
  X(std::string, version, Version)        \
  X(std::string, host, Host)
QRN_RECORD(CheckVersionRequest)

#define QRN_FIELDS_SetInternalModeRequest(X) X(bool, mode, Mode)
QRN_RECORD(SetInternalModeRequest)

// "duration" in milliseconds (0 listens for 1 s); no interface address
// queries every suitable interface.
#define QRN_FIELDS_DiscoverMdnsRequest(X) \
  X(int32_t, duration, Duration)          \
  X(std::optional<std::string>, interfaceIpAddress, InterfaceIpAddress)
QRN_RECORD(DiscoverMdnsRequest)

#define QRN_FIELDS_DiscoverTCPDevicesResponse(X) \
  X(std::vector<value_ptr<DeviceDiscoveryResult>>, result, Result)
QRN_RECORD(DiscoverTCPDevicesResponse)

#define QRN_FIELDS_ToolsListSerialPortsResponse(X) X(std::vector<std::string>, ports, Ports)
QRN_RECORD(ToolsListSerialPortsResponse)

#define QRN_FIELDS_SetLogOutputRequest(X) \
  X(LogOutputMode, mode, Mode)            \
  X(std::optional<std::string>, filePath, FilePath)
QRN_RECORD(SetLogOutputRequest)

}  // namespace dto
