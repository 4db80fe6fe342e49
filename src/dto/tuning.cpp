/*
 * Supplies the source-side half of the tuning and saved-state result records.
 */
#include "dto/tuning.h"

#include "dto/field_ops.h"

namespace dto {

// The text drops the "Ascii" of the type name, so "CanSetStateAxisResponse" is also the text of a
// separate record in requests_tuning.cpp and does not identify one type.
QRN_RECORD_IMPL(AsciiServoTuningParam, "ServoTuningParam")
QRN_RECORD_IMPL(AsciiParamsetInfo, "ParamsetInfo")
QRN_RECORD_IMPL(AsciiPidTuning, "PidTuning")
QRN_RECORD_IMPL(AsciiSimpleTuning, "SimpleTuning")
QRN_RECORD_IMPL(AsciiSimpleTuningParamDefinition, "SimpleTuningParamDefinition")
QRN_RECORD_IMPL(AsciiCanSetStateAxisResponse, "CanSetStateAxisResponse")
QRN_RECORD_IMPL(AsciiCanSetStateDeviceResponse, "CanSetStateDeviceResponse")
QRN_RECORD_IMPL(AsciiSetStateAxisResponse, "SetStateAxisResponse")
QRN_RECORD_IMPL(AsciiSetStateDeviceResponse, "SetStateDeviceResponse")

}  // namespace dto
