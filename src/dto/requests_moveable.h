// Requests of the axis-group paths ("axes/"), which drive several axes on
// any devices and connections together, and of the moveable-handle paths
// ("moveable/"), whose handles stand for one axis, one lockstep group or a
// one-axis device with default units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// Entry i of the three lists names the i-th axis of the group; the handlers
// refuse lists of different lengths.
#define QRN_FIELDS_AxesEmptyRequest(X)                \
  X(std::vector<int32_t>, interfaces, Interfaces)     \
  X(std::vector<int32_t>, devices, Devices)           \
  X(std::vector<int32_t>, axes, Axes)
QRN_RECORD(AxesEmptyRequest)

// One target position or distance per axis; no unit means native units.
#define QRN_FIELDS_AxesMoveRequest(X)                 \
  X(std::vector<int32_t>, interfaces, Interfaces)     \
  X(std::vector<int32_t>, devices, Devices)           \
  X(std::vector<int32_t>, axes, Axes)                 \
  X(std::vector<value_ptr<Measurement>>, position, Position)
QRN_RECORD(AxesMoveRequest)

// "unit": none (native units), one for every axis, or one per axis.
#define QRN_FIELDS_AxesGetSettingRequest(X)           \
  X(std::vector<int32_t>, interfaces, Interfaces)     \
  X(std::vector<int32_t>, devices, Devices)           \
  X(std::vector<int32_t>, axes, Axes)                 \
  X(std::vector<std::string>, unit, Unit)             \
  X(std::string, setting, Setting)
QRN_RECORD(AxesGetSettingRequest)

// "moveableNumber" is an axis number (Axis, Device) or a lockstep group
// number (Lockstep).
#define QRN_FIELDS_MoveableSetupRequest(X)            \
  X(int32_t, interfaceId, InterfaceId)                \
  X(int32_t, device, Device)                          \
  X(int32_t, moveableNumber, MoveableNumber)          \
  X(MoveableType, moveableType, MoveableType)         \
  X(value_ptr<MovementDefaultMotionUnits>, defaultUnits, DefaultUnits)
QRN_RECORD(MoveableSetupRequest)

#define QRN_FIELDS_MoveableIdRequest(X) X(int32_t, moveableId, MoveableId)
QRN_RECORD(MoveableIdRequest)

// A plain value, or a measurement without a unit, is in the handle's default
// unit for its quantity.
#define QRN_FIELDS_MoveableMoveRequest(X)                            \
  X(int32_t, moveableId, MoveableId)                                 \
  X(value_ptr<MeasurementOrValue>, position, Position)               \
  X(value_ptr<MeasurementOrValue>, velocity, Velocity)               \
  X(value_ptr<MeasurementOrValue>, acceleration, Acceleration)       \
  X(bool, waitUntilIdle, WaitUntilIdle)                              \
  X(std::optional<CyclicDirection>, cyclicDirection, CyclicDirection) \
  X(std::optional<int32_t>, extraCycles, ExtraCycles)
QRN_RECORD(MoveableMoveRequest)

// "count" 0: none given.
#define QRN_FIELDS_MoveableMoveSinRequest(X)          \
  X(int32_t, moveableId, MoveableId)                  \
  X(required<MeasurementOrValue>, amplitude, Amplitude) \
  X(required<MeasurementOrValue>, period, Period)     \
  X(double, count, Count)                             \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD(MoveableMoveSinRequest)

// "timeout": seconds during which the enable is retried.
#define QRN_FIELDS_MoveableDriverEnableRequest(X) \
  X(int32_t, moveableId, MoveableId)              \
  X(double, timeout, Timeout)
QRN_RECORD(MoveableDriverEnableRequest)

// No unit: the handle's default unit for the quantity read.
#define QRN_FIELDS_MoveableGetSettingRequest(X) \
  X(int32_t, moveableId, MoveableId)            \
  X(std::optional<std::string>, unit, Unit)
QRN_RECORD(MoveableGetSettingRequest)

// No "accelType": AccelDecel.
#define QRN_FIELDS_MoveableGetAccelerationRequest(X)    \
  X(int32_t, moveableId, MoveableId)                    \
  X(std::optional<AsciiAccelType>, accelType, AccelType) \
  X(std::optional<std::string>, unit, Unit)
QRN_RECORD(MoveableGetAccelerationRequest)

#define QRN_FIELDS_MoveableSetAccelerationRequest(X) \
  X(int32_t, moveableId, MoveableId)                 \
  X(required<MeasurementOrValue>, accel, Accel)      \
  X(std::optional<AsciiAccelType>, accelType, AccelType)
QRN_RECORD(MoveableSetAccelerationRequest)

#define QRN_FIELDS_MoveableSetSettingRequest(X) \
  X(int32_t, moveableId, MoveableId)            \
  X(required<MeasurementOrValue>, value, Value)
QRN_RECORD(MoveableSetSettingRequest)

#define QRN_FIELDS_MoveableWaitUntilIdleRequest(X) \
  X(int32_t, moveableId, MoveableId)               \
  X(bool, throwErrorOnFault, ThrowErrorOnFault)
QRN_RECORD(MoveableWaitUntilIdleRequest)

}  // namespace dto
