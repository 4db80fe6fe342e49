// Requests and responses of the device paths that wait for a device or
// axis, read its warning flags, and drive the processes of a process
// controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dto/common.h"
#include "dto/message.h"
#include "dto/product.h"

namespace dto {

// Longest wait a request can ask for; longer ones, +inf included, are cut
// to it. Well inside the range of a nanosecond clock, so adding it to the
// current time cannot overflow.
inline constexpr std::chrono::hours kMaxWaitTimeout{24 * 365 * 10};

// Milliseconds (with a fraction) to a duration in whole nanoseconds, cut
// toward zero. Zero, negative and NaN give zero: no time beyond the first
// attempt or check.
std::chrono::nanoseconds WaitTimeoutFromMillis(double ms);

// "axis" 0 waits for the whole device.
#define QRN_FIELDS_DeviceWaitUntilIdleRequest(X) \
  X(int32_t, interfaceId, InterfaceId)           \
  X(int32_t, device, Device)                     \
  X(int32_t, axis, Axis)                         \
  X(bool, throwErrorOnFault, ThrowErrorOnFault)
QRN_RECORD_BEGIN(DeviceWaitUntilIdleRequest)
QRN_MOVER(axis)
QRN_RECORD_END

// "timeout" (ms): how long after the start new attempts may still begin.
#define QRN_FIELDS_WaitToRespondRequest(X) \
  X(int32_t, interfaceId, InterfaceId)     \
  X(int32_t, device, Device)               \
  X(double, timeout, Timeout)
QRN_RECORD_BEGIN(WaitToRespondRequest)
  std::chrono::nanoseconds TimeoutDuration() const { return WaitTimeoutFromMillis(timeout); }
QRN_RECORD_END

// "clear" also asks the device to clear the flags it reports.
#define QRN_FIELDS_DeviceGetWarningsRequest(X) \
  X(int32_t, interfaceId, InterfaceId)         \
  X(int32_t, device, Device)                   \
  X(int32_t, axis, Axis)                       \
  X(bool, clear, Clear)
QRN_RECORD(DeviceGetWarningsRequest)

#define QRN_FIELDS_DeviceGetWarningsResponse(X) X(std::vector<std::string>, flags, Flags)
QRN_RECORD(DeviceGetWarningsResponse)

// Waits until none of "warningFlags" is reported; "timeout" in ms.
#define QRN_FIELDS_WaitToClearWarningsRequest(X) \
  X(int32_t, interfaceId, InterfaceId)           \
  X(int32_t, device, Device)                     \
  X(int32_t, axis, Axis)                         \
  X(double, timeout, Timeout)                    \
  X(std::vector<std::string>, warningFlags, WarningFlags)
QRN_RECORD_BEGIN(WaitToClearWarningsRequest)
  std::chrono::nanoseconds TimeoutDuration() const { return WaitTimeoutFromMillis(timeout); }
  // The listed flags that `present` still holds, in the order of the list
  // (a flag listed twice is returned twice).
  std::vector<std::string> PendingFlags(const std::vector<std::string>& present) const;
QRN_RECORD_END

// One switch of a process ("axis" is the process number); "duration" (in
// "unit") is read only when turning a process on.
#define QRN_FIELDS_ProcessOn(X)        \
  X(int32_t, interfaceId, InterfaceId) \
  X(int32_t, device, Device)           \
  X(int32_t, axis, Axis)               \
  X(bool, on, On)                      \
  X(double, duration, Duration)        \
  X(std::string, unit, Unit)
QRN_RECORD(ProcessOn)

#define QRN_FIELDS_SetProcessControllerSource(X) \
  X(int32_t, interfaceId, InterfaceId)           \
  X(int32_t, device, Device)                     \
  X(int32_t, axis, Axis)                         \
  X(required<ProductProcessControllerSource>, source, Source)
QRN_RECORD(SetProcessControllerSource)

}  // namespace dto
