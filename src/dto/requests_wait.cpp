/*
 * Turns request timeouts into bounded durations, filters warning flags, and supplies the
 * source-side half of the wait, warning and process records. Both timeout requests convert through
 * the one function here, so they share its limits.
 */
#include "dto/requests_wait.h"

#include <algorithm>
#include <cmath>

#include "common/targets.h"
#include "dto/field_ops.h"

namespace dto {

static_assert(common::AxisTarget<DeviceWaitUntilIdleRequest> &&
              common::AxisTarget<DeviceGetWarningsRequest> &&
              common::AxisTarget<WaitToClearWarningsRequest> && common::AxisTarget<ProcessOn> &&
              common::AxisTarget<SetProcessControllerSource> &&
              common::DeviceTarget<WaitToRespondRequest>);

// Works in double until the value is known to fit: 1.5 ms becomes 1500000 ns, while +inf fails the
// comparison below and gives the maximum.
std::chrono::nanoseconds WaitTimeoutFromMillis(double ms) {
  // "!(x > 0)" also catches NaN.
  if (!(ms > 0)) return std::chrono::nanoseconds::zero();
  // The hours widen to nanoseconds without loss: 87600 h is 3.1536e17 ns, against about 9.22e18
  // for a signed 64-bit count.
  const std::chrono::nanoseconds max = kMaxWaitTimeout;
  const double ns = ms * 1e6;
  // Compare before converting: a double beyond the integer range would make
  // the conversion undefined.
  if (!(ns < static_cast<double>(max.count()))) return max;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));  // cuts toward zero
}

std::vector<std::string> WaitToClearWarningsRequest::PendingFlags(
    const std::vector<std::string>& present) const {
  std::vector<std::string> out;
  // With "A", "B", "A" listed and "A", "C" present, the result is "A", "A"; an empty result means
  // no listed flag remains.
  for (const auto& flag : warningFlags)
    if (std::find(present.begin(), present.end(), flag) != present.end()) out.push_back(flag);
  return out;
}

QRN_RECORD_IMPL(DeviceWaitUntilIdleRequest, "DeviceWaitUntilIdleRequest")
QRN_RECORD_IMPL(WaitToRespondRequest, "WaitToRespondRequest")
QRN_RECORD_IMPL(DeviceGetWarningsRequest, "DeviceGetWarningsRequest")
QRN_RECORD_IMPL(DeviceGetWarningsResponse, "DeviceGetWarningsResponse")
QRN_RECORD_IMPL(WaitToClearWarningsRequest, "WaitToClearWarningsRequest")
QRN_RECORD_IMPL(ProcessOn, "ProcessOn")
QRN_RECORD_IMPL(SetProcessControllerSource, "SetProcessControllerSource")

}  // namespace dto
