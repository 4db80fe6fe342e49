// Requests and responses of the single-axis movement paths (move, home,
// stop, sinusoidal moves, the broadcast home and stop, drivers) and of the
// lockstep-group paths ("device/lockstep_...").
//
// Every request that moves or addresses one mover answers GetMoverNumber:
// the axis number of an axis request, the group number of a lockstep
// request, so that one moveable feature drives either. Ranges and
// enumeration values are not checked here; the handlers do.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// Seconds (with a fraction) to a duration in whole nanoseconds, cut toward
// zero. Zero, negative and NaN give zero (no time beyond the first attempt);
// +inf and anything beyond kMaxWaitTimeout give that maximum.
std::chrono::nanoseconds DurationFromSeconds(double seconds);

// ---- single axis -------------------------------------------------------------------------------

// "arg" is the position (Abs), distance (Rel) or speed (Vel) in "unit", not
// sent for Max, Min and Index; "argInt" the index of an Index move.
// "velocity" and "acceleration" of 0 mean none given. "cyclicDirection" and
// "extraCycles" are sent only when present.
#define QRN_FIELDS_DeviceMoveRequest(X)                         \
  X(int32_t, interfaceId, InterfaceId)                          \
  X(int32_t, device, Device)                                    \
  X(int32_t, axis, Axis)                                        \
  X(bool, waitUntilIdle, WaitUntilIdle)                         \
  X(AxisMoveType, type, Type)                                   \
  X(double, arg, Arg)                                           \
  X(int32_t, argInt, ArgInt)                                    \
  X(std::string, unit, Unit)                                    \
  X(double, velocity, Velocity)                                 \
  X(std::string, velocityUnit, VelocityUnit)                    \
  X(double, acceleration, Acceleration)                         \
  X(std::string, accelerationUnit, AccelerationUnit)            \
  X(std::optional<CyclicDirection>, cyclicDirection, CyclicDirection) \
  X(std::optional<int32_t>, extraCycles, ExtraCycles)
QRN_RECORD_BEGIN(DeviceMoveRequest)
QRN_MOVER(axis)
QRN_RECORD_END

// "count" of 0 means none given.
#define QRN_FIELDS_DeviceMoveSinRequest(X)         \
  X(int32_t, interfaceId, InterfaceId)             \
  X(int32_t, device, Device)                       \
  X(int32_t, axis, Axis)                           \
  X(double, amplitude, Amplitude)                  \
  X(std::string, amplitudeUnits, AmplitudeUnits)   \
  X(double, period, Period)                        \
  X(std::string, periodUnits, PeriodUnits)         \
  X(double, count, Count)                          \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD_BEGIN(DeviceMoveSinRequest)
QRN_MOVER(axis)
QRN_RECORD_END

#define QRN_FIELDS_DeviceHomeRequest(X) \
  X(int32_t, interfaceId, InterfaceId)  \
  X(int32_t, device, Device)            \
  X(int32_t, axis, Axis)                \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD_BEGIN(DeviceHomeRequest)
QRN_MOVER(axis)
QRN_RECORD_END

// Also the request of "device/move_sin_stop".
#define QRN_FIELDS_DeviceStopRequest(X) \
  X(int32_t, interfaceId, InterfaceId)  \
  X(int32_t, device, Device)            \
  X(int32_t, axis, Axis)                \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD_BEGIN(DeviceStopRequest)
QRN_MOVER(axis)
QRN_RECORD_END

// "timeout" (s): how long "driver enable" is retried while the device
// answers DRIVERDISABLED.
#define QRN_FIELDS_DriverEnableRequest(X) \
  X(int32_t, interfaceId, InterfaceId)    \
  X(int32_t, device, Device)              \
  X(int32_t, axis, Axis)                  \
  X(double, timeout, Timeout)
QRN_RECORD_BEGIN(DriverEnableRequest)
QRN_MOVER(axis)
  std::chrono::nanoseconds TimeoutDuration() const { return DurationFromSeconds(timeout); }
QRN_RECORD_END

// "device/home_all" and "device/stop_all": every device on the connection.
#define QRN_FIELDS_DeviceOnAllRequest(X) \
  X(int32_t, interfaceId, InterfaceId)   \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD(DeviceOnAllRequest)

// The devices that took the command, in the order of their replies.
#define QRN_FIELDS_DeviceOnAllResponse(X) X(std::vector<int32_t>, deviceAddresses, DeviceAddresses)
QRN_RECORD(DeviceOnAllResponse)

// ---- lockstep groups ---------------------------------------------------------------------------

#define QRN_FIELDS_LockstepEmptyRequest(X) \
  X(int32_t, interfaceId, InterfaceId)     \
  X(int32_t, device, Device)               \
  X(int32_t, lockstepGroupId, LockstepGroupId)
QRN_RECORD_BEGIN(LockstepEmptyRequest)
QRN_MOVER(lockstepGroupId)
QRN_RECORD_END

// "axes" in the order they are sent to the device.
#define QRN_FIELDS_LockstepEnableRequest(X)      \
  X(int32_t, interfaceId, InterfaceId)           \
  X(int32_t, device, Device)                     \
  X(int32_t, lockstepGroupId, LockstepGroupId)   \
  X(std::vector<int32_t>, axes, Axes)
QRN_RECORD_BEGIN(LockstepEnableRequest)
QRN_MOVER(lockstepGroupId)
QRN_RECORD_END

#define QRN_FIELDS_LockstepGetRequest(X)       \
  X(int32_t, interfaceId, InterfaceId)         \
  X(int32_t, device, Device)                   \
  X(int32_t, lockstepGroupId, LockstepGroupId) \
  X(std::string, unit, Unit)
QRN_RECORD_BEGIN(LockstepGetRequest)
QRN_MOVER(lockstepGroupId)
QRN_RECORD_END

// "axisIndex" 0 or less: every axis of the group.
#define QRN_FIELDS_LockstepSetRequest(X)       \
  X(int32_t, interfaceId, InterfaceId)         \
  X(int32_t, device, Device)                   \
  X(int32_t, lockstepGroupId, LockstepGroupId) \
  X(double, value, Value)                      \
  X(std::string, unit, Unit)                   \
  X(int32_t, axisIndex, AxisIndex)
QRN_RECORD_BEGIN(LockstepSetRequest)
QRN_MOVER(lockstepGroupId)
QRN_RECORD_END

#define QRN_FIELDS_LockstepHomeRequest(X)      \
  X(int32_t, interfaceId, InterfaceId)         \
  X(int32_t, device, Device)                   \
  X(int32_t, lockstepGroupId, LockstepGroupId) \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD_BEGIN(LockstepHomeRequest)
QRN_MOVER(lockstepGroupId)
QRN_RECORD_END

// Also the request of "device/lockstep_move_sin_stop".
#define QRN_FIELDS_LockstepStopRequest(X)      \
  X(int32_t, interfaceId, InterfaceId)         \
  X(int32_t, device, Device)                   \
  X(int32_t, lockstepGroupId, LockstepGroupId) \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD_BEGIN(LockstepStopRequest)
QRN_MOVER(lockstepGroupId)
QRN_RECORD_END

#define QRN_FIELDS_LockstepWaitUntilIdleRequest(X) \
  X(int32_t, interfaceId, InterfaceId)             \
  X(int32_t, device, Device)                       \
  X(int32_t, lockstepGroupId, LockstepGroupId)     \
  X(bool, throwErrorOnFault, ThrowErrorOnFault)
QRN_RECORD_BEGIN(LockstepWaitUntilIdleRequest)
QRN_MOVER(lockstepGroupId)
QRN_RECORD_END

// The fields of DeviceMoveRequest with the group number in place of the
// axis; the group move does not read "argInt", "cyclicDirection" or
// "extraCycles", which still travel.
#define QRN_FIELDS_LockstepMoveRequest(X)                       \
  X(int32_t, interfaceId, InterfaceId)                          \
  X(int32_t, device, Device)                                    \
  X(int32_t, lockstepGroupId, LockstepGroupId)                  \
  X(bool, waitUntilIdle, WaitUntilIdle)                         \
  X(AxisMoveType, type, Type)                                   \
  X(double, arg, Arg)                                           \
  X(int32_t, argInt, ArgInt)                                    \
  X(std::string, unit, Unit)                                    \
  X(double, velocity, Velocity)                                 \
  X(std::string, velocityUnit, VelocityUnit)                    \
  X(double, acceleration, Acceleration)                         \
  X(std::string, accelerationUnit, AccelerationUnit)            \
  X(std::optional<CyclicDirection>, cyclicDirection, CyclicDirection) \
  X(std::optional<int32_t>, extraCycles, ExtraCycles)
QRN_RECORD_BEGIN(LockstepMoveRequest)
QRN_MOVER(lockstepGroupId)
QRN_RECORD_END

#define QRN_FIELDS_LockstepMoveSinRequest(X)       \
  X(int32_t, interfaceId, InterfaceId)             \
  X(int32_t, device, Device)                       \
  X(int32_t, lockstepGroupId, LockstepGroupId)     \
  X(double, amplitude, Amplitude)                  \
  X(std::string, amplitudeUnits, AmplitudeUnits)   \
  X(double, period, Period)                        \
  X(std::string, periodUnits, PeriodUnits)         \
  X(double, count, Count)                          \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD_BEGIN(LockstepMoveSinRequest)
QRN_MOVER(lockstepGroupId)
QRN_RECORD_END

// The axes of an enabled group, in the order the group holds them.
#define QRN_FIELDS_LockstepGetAxisNumbersResponse(X) X(std::vector<int32_t>, axes, Axes)
QRN_RECORD(LockstepGetAxisNumbersResponse)

}  // namespace dto
