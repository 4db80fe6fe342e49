/*
 * Supplies the compiled part of the device-database source and store records, with no hand-written
 * logic.
 */
#include "dto/requests_devicedb.h"

#include "dto/field_ops.h"

namespace dto {

QRN_RECORD_IMPL(SetDeviceDbSourceRequest, "SetDeviceDbSourceRequest")
QRN_RECORD_IMPL(SetDeviceDbLayeredSourcesRequest, "SetDeviceDbLayeredSourcesRequest")
QRN_RECORD_IMPL(ToggleDeviceDbStoreRequest, "ToggleDeviceDbStoreRequest")

}  // namespace dto
