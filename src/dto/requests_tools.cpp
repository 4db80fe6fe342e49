/*
 * Supplies the source-side half of the tool and log-switch records: each macro line pairs a record
 * declared in the header with its name as text.
 */
#include "dto/requests_tools.h"

#include "dto/field_ops.h"

namespace dto {

QRN_RECORD_IMPL(CheckVersionRequest, "CheckVersionRequest")
QRN_RECORD_IMPL(SetInternalModeRequest, "SetInternalModeRequest")
QRN_RECORD_IMPL(DiscoverMdnsRequest, "DiscoverMdnsRequest")
QRN_RECORD_IMPL(DiscoverTCPDevicesResponse, "DiscoverTCPDevicesResponse")
QRN_RECORD_IMPL(ToolsListSerialPortsResponse, "ToolsListSerialPortsResponse")
QRN_RECORD_IMPL(SetLogOutputRequest, "SetLogOutputRequest")

}  // namespace dto
