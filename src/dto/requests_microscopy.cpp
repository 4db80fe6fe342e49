/*
 * Supplies the out-of-line part of the microscopy records that the header declares with
 * QRN_RECORD, one macro line for each record. The fields are listed in the header's QRN_FIELDS_
 * macros, so a field is added or reordered there and not here. No range or unit is checked at this
 * level.
 */
#include "dto/requests_microscopy.h"

#include "dto/field_ops.h"

namespace dto {

// The string repeats the type name letter for letter, so renaming a record means changing both
// arguments. The lines follow the header's order, which makes a record without its line easy to
// spot.
QRN_RECORD_IMPL(ObjectiveChangerRequest, "ObjectiveChangerRequest")
QRN_RECORD_IMPL(ObjectiveChangerChangeRequest, "ObjectiveChangerChangeRequest")
QRN_RECORD_IMPL(ObjectiveChangerSetRequest, "ObjectiveChangerSetRequest")
QRN_RECORD_IMPL(ObjectiveChangerCreateResponse, "ObjectiveChangerCreateResponse")
QRN_RECORD_IMPL(FindDeviceRequest, "FindDeviceRequest")
QRN_RECORD_IMPL(FindDeviceResponse, "FindDeviceResponse")
QRN_RECORD_IMPL(ChannelOn, "ChannelOn")
QRN_RECORD_IMPL(ChannelSetIntensity, "ChannelSetIntensity")
QRN_RECORD_IMPL(MicroscopeFindRequest, "MicroscopeFindRequest")
QRN_RECORD_IMPL(MicroscopeConfigResponse, "MicroscopeConfigResponse")
QRN_RECORD_IMPL(MicroscopeInitRequest, "MicroscopeInitRequest")
QRN_RECORD_IMPL(MicroscopeEmptyRequest, "MicroscopeEmptyRequest")
QRN_RECORD_IMPL(MicroscopeTriggerCameraRequest, "MicroscopeTriggerCameraRequest")
QRN_RECORD_IMPL(EmptyAutofocusRequest, "EmptyAutofocusRequest")
QRN_RECORD_IMPL(AutofocusFocusRequest, "AutofocusFocusRequest")
QRN_RECORD_IMPL(AutofocusGetObjectiveParamsRequest, "AutofocusGetObjectiveParamsRequest")
QRN_RECORD_IMPL(AutofocusGetObjectiveParamsResponse, "AutofocusGetObjectiveParamsResponse")
QRN_RECORD_IMPL(AutofocusSetObjectiveParamsRequest, "AutofocusSetObjectiveParamsRequest")
QRN_RECORD_IMPL(AutofocusGetStatusResponse, "AutofocusGetStatusResponse")
QRN_RECORD_IMPL(WdiGenericRequest, "WdiGenericRequest")
QRN_RECORD_IMPL(WdiGenericFloatRequest, "WdiGenericFloatRequest")
QRN_RECORD_IMPL(WdiGetStatusResponse, "WdiGetStatusResponse")

}  // namespace dto
