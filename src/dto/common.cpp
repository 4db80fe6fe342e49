/*
 * Implements the shared value records that common.h declares, which the generic engine then
 * decodes, validates and encodes.
 */
#include "dto/common.h"

#include "dto/field_ops.h"

namespace dto {

// MeasurementOrValue takes the variant macro because its header lists alternatives, not fields.
QRN_RECORD_IMPL(Measurement, "Measurement")
QRN_VARIANT_IMPL(MeasurementOrValue, "MeasurementOrValue")
QRN_RECORD_IMPL(AxisAddress, "AxisAddress")
QRN_RECORD_IMPL(ChannelAddress, "ChannelAddress")
QRN_RECORD_IMPL(FirmwareVersion, "FirmwareVersion")
QRN_RECORD_IMPL(NamedParameter, "NamedParameter")
QRN_RECORD_IMPL(UnitConversionDescriptor, "UnitConversionDescriptor")
QRN_RECORD_IMPL(DeviceDbSource, "DeviceDbSource")
QRN_RECORD_IMPL(DeviceDiscoveryResult, "DeviceDiscoveryResult")
QRN_RECORD_IMPL(MovementDefaultMotionUnits, "MovementDefaultMotionUnits")

}  // namespace dto
