// Records of G-code translation: translator options, offline device
// definitions and translation results.
#pragma once

#include "dto/common.h"
#include "dto/message.h"

namespace dto {

// One G-code axis letter assigned to one translator axis (zero-based).
#define QRN_FIELDS_GcodeAxisMapping(X) \
  X(std::string, axisLetter, AxisLetter) \
  X(int32_t, axisIndex, AxisIndex)
QRN_RECORD(GcodeAxisMapping)

// Scaling and offset applied to the coordinates of one G-code axis letter.
#define QRN_FIELDS_GcodeAxisTransformation(X) \
  X(std::string, axisLetter, AxisLetter)      \
  X(std::optional<double>, scaling, Scaling)  \
  X(value_ptr<Measurement>, translation, Translation)
QRN_RECORD(GcodeAxisTransformation)

// Options of a new translator; absent lists mean "none given".
#define QRN_FIELDS_GcodeTranslatorConfig(X)                                           \
  X(std::optional<std::vector<value_ptr<GcodeAxisMapping>>>, axisMappings, AxisMappings) \
  X(std::optional<std::vector<value_ptr<GcodeAxisTransformation>>>, axisTransformations, \
    AxisTransformations)
QRN_RECORD(GcodeTranslatorConfig)

// One axis of an offline device definition.
#define QRN_FIELDS_GcodeAxisDefinition(X) \
  X(int32_t, peripheralId, PeripheralId)  \
  X(std::optional<int32_t>, microstepResolution, MicrostepResolution)
QRN_RECORD(GcodeAxisDefinition)

// A target device for a translator created without a connection.
#define QRN_FIELDS_GcodeDeviceDefinition(X)                  \
  X(int32_t, deviceId, DeviceId)                             \
  X(std::vector<value_ptr<GcodeAxisDefinition>>, axes, Axes) \
  X(required<Measurement>, maxSpeed, MaxSpeed)
QRN_RECORD(GcodeDeviceDefinition)

// A warning about the word between two positions of a translated block.
#define QRN_FIELDS_GcodeTranslateMessage(X) \
  X(std::string, message, Message)          \
  X(int32_t, fromBlock, FromBlock)          \
  X(int32_t, toBlock, ToBlock)
QRN_RECORD(GcodeTranslateMessage)

// Stream commands and warnings produced by one block.
#define QRN_FIELDS_GcodeTranslateResult(X)    \
  X(std::vector<std::string>, commands, Commands) \
  X(std::vector<value_ptr<GcodeTranslateMessage>>, warnings, Warnings)
QRN_RECORD(GcodeTranslateResult)

}  // namespace dto
