/*
 * Instantiates the out-of-line part of the oscilloscope records and checks at compile time which
 * of them can address an axis or a device.
 */
#include "dto/requests_oscilloscope.h"

#include "common/targets.h"
#include "dto/field_ops.h"

namespace dto {

// Adding a setting channel needs an axis target because its request carries an axis number; the
// other three stop at the device. The data requests are not listed, since they carry a dataId in
// place of a device address.
static_assert(common::AxisTarget<OscilloscopeAddSettingChannelRequest> &&
              common::DeviceTarget<OscilloscopeAddIoChannelRequest> &&
              common::DeviceTarget<OscilloscopeStartRequest> && common::DeviceTarget<OscilloscopeRequest>);

QRN_RECORD_IMPL(OscilloscopeAddSettingChannelRequest, "OscilloscopeAddSettingChannelRequest")
QRN_RECORD_IMPL(OscilloscopeAddIoChannelRequest, "OscilloscopeAddIoChannelRequest")
QRN_RECORD_IMPL(OscilloscopeStartRequest, "OscilloscopeStartRequest")
QRN_RECORD_IMPL(OscilloscopeRequest, "OscilloscopeRequest")
QRN_RECORD_IMPL(OscilloscopeReadResponse, "OscilloscopeReadResponse")
QRN_RECORD_IMPL(OscilloscopeDataIdentifier, "OscilloscopeDataIdentifier")
QRN_RECORD_IMPL(OscilloscopeDataGetRequest, "OscilloscopeDataGetRequest")
QRN_RECORD_IMPL(OscilloscopeDataGetSampleTimeRequest, "OscilloscopeDataGetSampleTimeRequest")
QRN_RECORD_IMPL(OscilloscopeDataGetSamplesResponse, "OscilloscopeDataGetSamplesResponse")

}  // namespace dto
