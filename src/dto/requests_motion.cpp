/*
 * Turns timeouts given in seconds into bounded nanosecond durations and supplies the out-of-line
 * part of the movement and lockstep records. DriverEnableRequest reaches the conversion through
 * its TimeoutDuration method.
 */
#include "dto/requests_motion.h"

#include "common/targets.h"
#include "dto/field_ops.h"
#include "dto/requests_wait.h"

namespace dto {

// Checked while compiling, so a record that stops meeting its target concept fails here by name.
// DeviceOnAllRequest is held only to the interface concept because it carries no device or axis.
static_assert(common::WaitUntilIdleTarget<DeviceMoveRequest> && common::AxisTarget<DeviceMoveSinRequest> &&
              common::WaitUntilIdleTarget<DeviceHomeRequest> && common::WaitUntilIdleTarget<DeviceStopRequest> &&
              common::AxisTarget<DriverEnableRequest> && common::InterfaceTarget<DeviceOnAllRequest> &&
              common::DeviceTarget<LockstepEmptyRequest> && common::DeviceTarget<LockstepEnableRequest> &&
              common::DeviceTarget<LockstepGetRequest> && common::DeviceTarget<LockstepSetRequest>);

std::chrono::nanoseconds DurationFromSeconds(double seconds) {
  // "!(x > 0)" also catches NaN.
  if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
  // The typed copy puts the limit in nanoseconds, the unit of the product it is compared with.
  const std::chrono::nanoseconds max = kMaxWaitTimeout;
  // A huge input may overflow to infinity here, which the next check turns into the maximum.
  const double ns = seconds * 1e9;
  // Compared before converting: a double beyond the integer range would make
  // the conversion undefined.
  if (!(ns < static_cast<double>(max.count()))) return max;
  // The value is now positive and below the maximum, so it fits: 1.5 s gives 1500000000, while
  // 4e-10 s gives 0.
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));  // cuts toward zero
}

// Each record declared in the header has its line here, responses included.
QRN_RECORD_IMPL(DeviceMoveRequest, "DeviceMoveRequest")
QRN_RECORD_IMPL(DeviceMoveSinRequest, "DeviceMoveSinRequest")
QRN_RECORD_IMPL(DeviceHomeRequest, "DeviceHomeRequest")
QRN_RECORD_IMPL(DeviceStopRequest, "DeviceStopRequest")
QRN_RECORD_IMPL(DriverEnableRequest, "DriverEnableRequest")
QRN_RECORD_IMPL(DeviceOnAllRequest, "DeviceOnAllRequest")
QRN_RECORD_IMPL(DeviceOnAllResponse, "DeviceOnAllResponse")
QRN_RECORD_IMPL(LockstepEmptyRequest, "LockstepEmptyRequest")
QRN_RECORD_IMPL(LockstepEnableRequest, "LockstepEnableRequest")
QRN_RECORD_IMPL(LockstepGetRequest, "LockstepGetRequest")
QRN_RECORD_IMPL(LockstepSetRequest, "LockstepSetRequest")
QRN_RECORD_IMPL(LockstepHomeRequest, "LockstepHomeRequest")
QRN_RECORD_IMPL(LockstepStopRequest, "LockstepStopRequest")
QRN_RECORD_IMPL(LockstepWaitUntilIdleRequest, "LockstepWaitUntilIdleRequest")
QRN_RECORD_IMPL(LockstepMoveRequest, "LockstepMoveRequest")
QRN_RECORD_IMPL(LockstepMoveSinRequest, "LockstepMoveSinRequest")
QRN_RECORD_IMPL(LockstepGetAxisNumbersResponse, "LockstepGetAxisNumbersResponse")

}  // namespace dto
