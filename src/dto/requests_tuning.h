// Requests and responses of the servo-tuning paths and of the paths that
// read, check, apply and restore a device's saved state.
//
// "paramset" and its kin name a parameter set: 0 live, 1..9 numbered,
// 10 staging, 11 default. Any number decodes; the handlers refuse the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"
#include "dto/tuning.h"

namespace dto {

// ---- servo tuning ---------------------------------------------------------------

// The axis of a servo and one of its parameter sets.
#define QRN_SERVO_PARAMSET_FIELDS_(X)  \
  X(int32_t, interfaceId, InterfaceId) \
  X(int32_t, device, Device)           \
  X(int32_t, axis, Axis)               \
  X(AsciiServoTuningParamset, paramset, Paramset)

// Names one set: the one read, or the one to load at start-up.
#define QRN_FIELDS_ServoTuningRequest(X) QRN_SERVO_PARAMSET_FIELDS_(X)
QRN_RECORD(ServoTuningRequest)

// Writes raw parameters into a set; "setUnspecifiedToDefault" first adds
// every parameter of the default set that the list does not name.
#define QRN_FIELDS_SetServoTuningRequest(X)                                   \
  QRN_SERVO_PARAMSET_FIELDS_(X)                                               \
  X(std::vector<value_ptr<AsciiServoTuningParam>>, tuningParams, TuningParams) \
  X(bool, setUnspecifiedToDefault, SetUnspecifiedToDefault)
QRN_RECORD(SetServoTuningRequest)

// Writes a set from PID gains and a filter cut-off frequency.
#define QRN_FIELDS_SetServoTuningPIDRequest(X) \
  QRN_SERVO_PARAMSET_FIELDS_(X)                \
  X(double, p, P)                              \
  X(double, i, I)                              \
  X(double, d, D)                              \
  X(double, fc, Fc)
QRN_RECORD(SetServoTuningPIDRequest)

// Writes a set computed from simple-tuning values (each 0..1) and the moved
// inertias. An absent carriage or motor inertia takes the product's default;
// an empty unit means kilograms (kilogram-square metres for rotary inertia).
#define QRN_FIELDS_SetSimpleTuning(X)                                         \
  QRN_SERVO_PARAMSET_FIELDS_(X)                                               \
  X(double, loadInertia, LoadInertia)                                         \
  X(std::string, loadInertiaUnits, LoadInertiaUnits)                          \
  X(std::optional<double>, carriageInertia, CarriageInertia)                  \
  X(std::string, carriageInertiaUnits, CarriageInertiaUnits)                  \
  X(std::optional<double>, motorInertia, MotorInertia)                        \
  X(std::string, motorInertiaUnits, MotorInertiaUnits)                        \
  X(std::vector<value_ptr<AsciiServoTuningParam>>, tuningParams, TuningParams) \
  X(bool, enableFeedForward, EnableFeedForward)
QRN_RECORD(SetSimpleTuning)

// Copies "fromParamset" over "toParamset".
#define QRN_FIELDS_LoadParamset(X)                    \
  X(int32_t, interfaceId, InterfaceId)                \
  X(int32_t, device, Device)                          \
  X(int32_t, axis, Axis)                              \
  X(AsciiServoTuningParamset, toParamset, ToParamset) \
  X(AsciiServoTuningParamset, fromParamset, FromParamset)
QRN_RECORD(LoadParamset)

#define QRN_FIELDS_GetSimpleTuningParamDefinitionResponse(X) \
  X(std::vector<value_ptr<AsciiSimpleTuningParamDefinition>>, params, Params)
QRN_RECORD(GetSimpleTuningParamDefinitionResponse)

// The set an axis loads at start-up.
#define QRN_FIELDS_ServoTuningParamsetResponse(X) \
  X(AsciiServoTuningParamset, paramset, Paramset)
QRN_RECORD(ServoTuningParamsetResponse)

// ---- saved state ----------------------------------------------------------------

// Applies a saved state (the JSON text "device/get_state" answers) to a
// device (axis 0) or one axis. "deviceOnly" leaves the device's axes alone.
#define QRN_FIELDS_SetStateRequest(X)  \
  X(int32_t, interfaceId, InterfaceId) \
  X(int32_t, device, Device)           \
  X(int32_t, axis, Axis)               \
  X(std::string, state, State)         \
  X(bool, deviceOnly, DeviceOnly)
QRN_RECORD(SetStateRequest)

// Asks whether a saved state can be applied; a present "firmwareVersion"
// judges the device as if it ran that firmware.
#define QRN_FIELDS_CanSetStateRequest(X) \
  X(int32_t, interfaceId, InterfaceId)   \
  X(int32_t, device, Device)             \
  X(int32_t, axis, Axis)                 \
  X(std::string, state, State)           \
  X(value_ptr<FirmwareVersion>, firmwareVersion, FirmwareVersion)
QRN_RECORD(CanSetStateRequest)

// The verdict for one axis: "error" absent when the state can be applied.
#define QRN_FIELDS_CanSetStateAxisResponse(X) \
  X(std::optional<std::string>, error, Error) \
  X(int32_t, axisNumber, AxisNumber)
QRN_RECORD(CanSetStateAxisResponse)

// Restores the defaults of a device (axis 0) or an axis; "hard" resets the
// device to its factory state instead.
#define QRN_FIELDS_DeviceRestoreRequest(X) \
  X(int32_t, interfaceId, InterfaceId)     \
  X(int32_t, device, Device)               \
  X(int32_t, axis, Axis)                   \
  X(bool, hard, Hard)
QRN_RECORD(DeviceRestoreRequest)

}  // namespace dto
