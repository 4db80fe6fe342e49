/*
 * Supplies the compiled part of the device records and proves at compile time that the requests
 * can stand in for connection, device or axis targets. The one hand-written method decides which
 * firmware version identification should assume.
 */
#include "dto/requests_device.h"

#include "common/targets.h"
#include "dto/field_ops.h"
#include "utils/helpers.h"

namespace dto {

// The requests serve as targets of the managers through their getters.
static_assert(common::InterfaceTarget<DeviceDetectRequest> &&
              common::InterfaceTarget<ForgetDevicesRequest>);
static_assert(common::DeviceTarget<DeviceIdentifyRequest> && common::DeviceTarget<RenumberRequest>);
static_assert(common::AxisTarget<AxisToStringRequest> && common::AxisTarget<DeviceHasCommandRequest> &&
              common::AxisTarget<PrepareCommandRequest>);

const FirmwareVersion* DeviceIdentifyRequest::AssumedVersion() const {
  // A missing version and 0.0.0 both end as null, so callers have one case to test. Otherwise the
  // pointer leads into this request's own field and must not be kept longer than the request.
  return utils::IsEmptyFirmwareVersion(assumeVersion) ? nullptr : assumeVersion.get();
}

QRN_RECORD_IMPL(DeviceDetectRequest, "DeviceDetectRequest")
QRN_RECORD_IMPL(DeviceDetectResponse, "DeviceDetectResponse")
QRN_RECORD_IMPL(DeviceIdentifyRequest, "DeviceIdentifyRequest")
QRN_RECORD_IMPL(ForgetDevicesRequest, "ForgetDevicesRequest")
QRN_RECORD_IMPL(RenumberRequest, "RenumberRequest")
QRN_RECORD_IMPL(AxisToStringRequest, "AxisToStringRequest")
QRN_RECORD_IMPL(DeviceHasCommandRequest, "DeviceHasCommandRequest")
QRN_RECORD_IMPL(PrepareCommandRequest, "PrepareCommandRequest")
QRN_RECORD_IMPL(GetCommandUnitConversionResponse, "GetCommandUnitConversionResponse")

}  // namespace dto
