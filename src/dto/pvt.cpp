/*
 * Generates the out-of-line code of the PVT records and of the two sequence item variants, whose
 * fields and alternatives are listed by macros in the header. Each type is paired with a name
 * lacking its "Ascii" prefix.
 */
#include "dto/pvt.h"

#include "dto/field_ops.h"

namespace dto {

// The quoted name is separate from the type, so renaming one leaves the other unchanged.
QRN_RECORD_IMPL(AsciiPvtPoint, "PvtPoint")
QRN_RECORD_IMPL(AsciiPvtPartialPoint, "PvtPartialPoint")
QRN_RECORD_IMPL(AsciiPvtCallAction, "PvtCallAction")
QRN_RECORD_IMPL(AsciiPvtSetDigitalOutputAction, "PvtSetDigitalOutputAction")
QRN_RECORD_IMPL(AsciiPvtSetAllDigitalOutputsAction, "PvtSetAllDigitalOutputsAction")
QRN_RECORD_IMPL(AsciiPvtSetAnalogOutputAction, "PvtSetAnalogOutputAction")
QRN_RECORD_IMPL(AsciiPvtSetAllAnalogOutputsAction, "PvtSetAllAnalogOutputsAction")
QRN_RECORD_IMPL(AsciiPvtCancelOutputScheduleAction, "PvtCancelOutputScheduleAction")
QRN_RECORD_IMPL(AsciiPvtCancelAllOutputsScheduleAction, "PvtCancelAllOutputsScheduleAction")
QRN_VARIANT_IMPL(AsciiPvtSequenceItem, "PvtSequenceItem")
QRN_VARIANT_IMPL(AsciiPvtPartialSequenceItem, "PvtPartialSequenceItem")
QRN_RECORD_IMPL(AsciiPvtCsvData, "PvtCsvData")
QRN_RECORD_IMPL(AsciiPvtPartialCsvData, "PvtPartialCsvData")
QRN_RECORD_IMPL(AsciiPvtAxisDefinition, "PvtAxisDefinition")
QRN_RECORD_IMPL(AsciiPvtBufferAxisUnits, "PvtBufferAxisUnits")

}  // namespace dto
