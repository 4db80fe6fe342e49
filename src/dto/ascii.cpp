/*
 * Expands the implementation macros for the record and variant types that the header declares, so
 * the field lists stay in the header and are not repeated here. Each type declared there has one
 * matching line here, in the same order. The field list shared by AsciiResponse and
 * AsciiUnknownResponseEvent is not a type of its own and so has no line.
 */
#include "dto/ascii.h"

#include "dto/field_ops.h"

namespace dto {

// The quoted name is the type name without its Ascii prefix. The macro has to match the
// declaration: AsciiTypedSetting is declared with QRN_VARIANT and therefore takes the variant
// form.
QRN_RECORD_IMPL(AsciiDeviceIdentity, "DeviceIdentity")
QRN_RECORD_IMPL(AsciiAxisIdentity, "AxisIdentity")
QRN_RECORD_IMPL(AsciiDeviceIOInfo, "DeviceIOInfo")
QRN_RECORD_IMPL(AsciiGetSetting, "GetSetting")
QRN_RECORD_IMPL(AsciiGetAxisSetting, "GetAxisSetting")
QRN_RECORD_IMPL(AsciiGetSettingResult, "GetSettingResult")
QRN_RECORD_IMPL(AsciiGetAxisSettingResult, "GetAxisSettingResult")
QRN_RECORD_IMPL(AsciiGetSettingIntResult, "GetSettingIntResult")
QRN_RECORD_IMPL(AsciiGetSettingBoolResult, "GetSettingBoolResult")
QRN_RECORD_IMPL(AsciiGetSettingStringResult, "GetSettingStringResult")
QRN_RECORD_IMPL(AsciiGetSettingsByTypeResult, "GetSettingsByTypeResult")
QRN_VARIANT_IMPL(AsciiTypedSetting, "TypedSetting")
QRN_RECORD_IMPL(AsciiGetSettingTypedResult, "GetSettingTypedResult")
QRN_RECORD_IMPL(AsciiGetAxisSettingTypedResult, "GetAxisSettingTypedResult")
QRN_RECORD_IMPL(AsciiConversionFactor, "ConversionFactor")
QRN_RECORD_IMPL(AsciiIoPortLabel, "IoPortLabel")
QRN_RECORD_IMPL(AsciiMockPeripheral, "MockPeripheral")
QRN_RECORD_IMPL(AsciiMockDevice, "MockDevice")
QRN_RECORD_IMPL(AsciiResponse, "Response")
QRN_RECORD_IMPL(AsciiAlertEvent, "AlertEvent")
QRN_RECORD_IMPL(AsciiUnknownResponseEvent, "UnknownResponseEvent")
QRN_RECORD_IMPL(AsciiMeasurementSequence, "MeasurementSequence")
QRN_RECORD_IMPL(AsciiOscilloscopeCaptureProperties, "OscilloscopeCaptureProperties")
QRN_RECORD_IMPL(AsciiStreamAxisDefinition, "StreamAxisDefinition")
QRN_RECORD_IMPL(AsciiTriggerState, "TriggerState")
QRN_RECORD_IMPL(AsciiTriggerEnabledState, "TriggerEnabledState")

}  // namespace dto
