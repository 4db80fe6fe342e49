/*
 * Supplies the source-side half of the servo-tuning and saved-state records, whose fields the
 * header lists.
 */
#include "dto/requests_tuning.h"

#include "dto/field_ops.h"

namespace dto {

// The text repeats the type name exactly, including for SetSimpleTuning and LoadParamset, which
// are requests although their names do not end in "Request".
QRN_RECORD_IMPL(ServoTuningRequest, "ServoTuningRequest")
QRN_RECORD_IMPL(SetServoTuningRequest, "SetServoTuningRequest")
QRN_RECORD_IMPL(SetServoTuningPIDRequest, "SetServoTuningPIDRequest")
QRN_RECORD_IMPL(SetSimpleTuning, "SetSimpleTuning")
QRN_RECORD_IMPL(LoadParamset, "LoadParamset")
QRN_RECORD_IMPL(GetSimpleTuningParamDefinitionResponse, "GetSimpleTuningParamDefinitionResponse")
QRN_RECORD_IMPL(ServoTuningParamsetResponse, "ServoTuningParamsetResponse")
QRN_RECORD_IMPL(SetStateRequest, "SetStateRequest")
QRN_RECORD_IMPL(CanSetStateRequest, "CanSetStateRequest")
QRN_RECORD_IMPL(CanSetStateAxisResponse, "CanSetStateAxisResponse")
QRN_RECORD_IMPL(DeviceRestoreRequest, "DeviceRestoreRequest")

}  // namespace dto
