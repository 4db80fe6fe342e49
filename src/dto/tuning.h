// Records of servo tuning and of checking and restoring a saved device state.
#pragma once

#include "dto/message.h"

namespace dto {

// One named tuning parameter and its value.
#define QRN_FIELDS_AsciiServoTuningParam(X) \
  X(std::string, name, Name)                \
  X(double, value, Value)
QRN_RECORD(AsciiServoTuningParam)

// The whole content of one paramset.
#define QRN_FIELDS_AsciiParamsetInfo(X) \
  X(std::string, type, Type)            \
  X(int32_t, version, Version)          \
  X(std::vector<value_ptr<AsciiServoTuningParam>>, params, Params)
QRN_RECORD(AsciiParamsetInfo)

// A paramset as PID gains and a filter cut-off frequency.
#define QRN_FIELDS_AsciiPidTuning(X) \
  X(std::string, type, Type)         \
  X(int32_t, version, Version)       \
  X(double, p, P)                    \
  X(double, i, I)                    \
  X(double, d, D)                    \
  X(double, fc, Fc)
QRN_RECORD(AsciiPidTuning)

// The simple tuning recorded for one paramset.
#define QRN_FIELDS_AsciiSimpleTuning(X)                          \
  X(bool, isUsed, IsUsed)                                        \
  X(bool, isSet, IsSet)                                          \
  X(std::optional<double>, carriageInertia, CarriageInertia)     \
  X(std::optional<double>, motorInertia, MotorInertia)           \
  X(double, loadInertia, LoadInertia)                            \
  X(std::vector<value_ptr<AsciiServoTuningParam>>, tuningParams, TuningParams) \
  X(bool, enableFeedForward, EnableFeedForward)
QRN_RECORD(AsciiSimpleTuning)

// Definition of one simple-tuning parameter.
#define QRN_FIELDS_AsciiSimpleTuningParamDefinition(X) \
  X(std::string, name, Name)                           \
  X(std::string, minLabel, MinLabel)                   \
  X(std::string, maxLabel, MaxLabel)                   \
  X(std::string, dataType, DataType)                   \
  X(std::optional<double>, defaultValue, DefaultValue)
QRN_RECORD(AsciiSimpleTuningParamDefinition)

// Whether the saved state of one axis can be applied; "error" says why not.
#define QRN_FIELDS_AsciiCanSetStateAxisResponse(X) \
  X(std::optional<std::string>, error, Error)      \
  X(int32_t, axisNumber, AxisNumber)
QRN_RECORD(AsciiCanSetStateAxisResponse)

// Whether a saved state can be applied to a device and each of its axes.
#define QRN_FIELDS_AsciiCanSetStateDeviceResponse(X) \
  X(std::optional<std::string>, error, Error)        \
  X(std::vector<value_ptr<AsciiCanSetStateAxisResponse>>, axisResponses, AxisResponses)
QRN_RECORD(AsciiCanSetStateDeviceResponse)

// Problems met while restoring one axis that did not stop the restore.
#define QRN_FIELDS_AsciiSetStateAxisResponse(X) \
  X(std::vector<std::string>, warnings, Warnings) \
  X(int32_t, axisNumber, AxisNumber)
QRN_RECORD(AsciiSetStateAxisResponse)

// Outcome of restoring a device and each restored axis.
#define QRN_FIELDS_AsciiSetStateDeviceResponse(X)  \
  X(std::vector<std::string>, warnings, Warnings)  \
  X(std::vector<value_ptr<AsciiSetStateAxisResponse>>, axisResponses, AxisResponses)
QRN_RECORD(AsciiSetStateDeviceResponse)

}  // namespace dto
