/*
 * Builds the field tables of the G-code records; their message names drop the Gcode prefix, so
 * GcodeAxisMapping goes by AxisMapping.
 */
#include "dto/gcode.h"

#include "dto/field_ops.h"

namespace dto {

QRN_RECORD_IMPL(GcodeAxisMapping, "AxisMapping")
QRN_RECORD_IMPL(GcodeAxisTransformation, "AxisTransformation")
QRN_RECORD_IMPL(GcodeTranslatorConfig, "TranslatorConfig")
QRN_RECORD_IMPL(GcodeAxisDefinition, "AxisDefinition")
QRN_RECORD_IMPL(GcodeDeviceDefinition, "DeviceDefinition")
QRN_RECORD_IMPL(GcodeTranslateMessage, "TranslateMessage")
QRN_RECORD_IMPL(GcodeTranslateResult, "TranslateResult")

}  // namespace dto
