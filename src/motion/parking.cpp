// The operations of one axis that are not movements: parking, index
// positions, travel limits and the driver. None of them reads warning flags
// for faults or waits for the axis.
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "commands/command_error.h"
#include "commands/singles.h"
#include "communication/library_settings.h"
#include "dto/requests_settings.h"
#include "motion/motion.h"
#include "utils/format.h"

namespace motion {
namespace {

// Runs the axis operations that need no wait for a movement: each sends a short command or reads
// settings and turns the reply into a value or an error. Rejections are recognised by the reason
// text in the device's reply, and the ones a caller can act on are replaced by a clearer message
// while the rest pass through unchanged. Counting index positions combines up to four settings,
// and enabling the driver is the one operation that repeats its command, until it is accepted,
// fails for another reason or runs out of time.
const commands::CommandFailedErr* Rejected(const errors::Err& err, const char* reason) {
  const commands::CommandFailedErr* failed = commands::AsCommandFailed(err);
  return failed && failed->Data() == reason ? failed : nullptr;
}

std::pair<communication::Response, errors::Err> SendToMover(ioc::DeviceManager& devices,
                                                            const moveable::MoverEmptyRequest& request,
                                                            const std::string& command) {
  return commands::SingleRequestAxisNumber(devices, {request.InterfaceID, request.Device}, request.MoverNumber,
                                           command);
}

}  // namespace

errors::Err movementManager::Park(const moveable::MoverEmptyRequest& request) {
  auto [reply, err] = SendToMover(devices_, request, "tools parking park");
  if (!err) return nullptr;
  // The order of these tests does not matter, since a rejection carries one reason. This one
  // becomes a "not supported" error of its own; the two below are built from the device's failure
  // and only change the message.
  if (Rejected(err, "DEVICEONLY"))
    return errors::ErrNotSupported(
        "Firmware of a version 6 and lower do not support parking of a specific axis. Park the entire device "
        "using AllAxes.");
  if (auto* failed = Rejected(err, "LOCKSTEP"))
    return commands::NewErrFromExisting(
        "The command has failed because the axis is part of an enabled lockstep group. Park the entire lockstep "
        "group using Lockstep Park.",
        *failed);
  if (auto* failed = Rejected(err, "STATUSBUSY"))
    return commands::NewErrFromExisting("Axis cannot be parked while in motion.", *failed);
  return err;
}

errors::Err movementManager::Unpark(const moveable::MoverEmptyRequest& request) {
  auto [reply, err] = SendToMover(devices_, request, "tools parking unpark");
  if (!err) return nullptr;
  if (Rejected(err, "DEVICEONLY"))
    return errors::ErrNotSupported(
        "Firmware of a version 6 and lower do not support parking of a specific axis. Unpark the entire device "
        "using AllAxes.");
  if (auto* failed = Rejected(err, "LOCKSTEP"))
    return commands::NewErrFromExisting(
        "The command has failed because the axis is part of an enabled lockstep group. Unpark the entire "
        "lockstep group using Lockstep Unpark.",
        *failed);
  // Reasons not listed above, a busy axis among them, reach the caller as the device gave them.
  return err;
}

std::pair<dto::BoolResponse, errors::Err> movementManager::IsParked(const moveable::MoverEmptyRequest& request) {
  auto [reply, err] = SendToMover(devices_, request, "get parking.state");
  if (err) {
    // Only an unknown setting is read as a device without parking; a lost connection or another
    // rejection keeps its own error.
    if (Rejected(err, "BADCOMMAND")) return {{}, errors::ErrNotSupported("This device type does not support parking.")};
    return {{}, err};
  }
  auto [state, perr] = reply.DataAsInt();
  if (perr) return {{}, perr};
  dto::BoolResponse out;
  // Only the value 1 counts as parked.
  out.value = state == 1;
  return {out, nullptr};
}

// Counts the index positions of an axis. A cyclic axis divides its cycle length by the index
// distance, rounded up; any other axis counts the steps that fit between its limits, plus the one
// at the start. Settings that give a negative span, a count below one on a cyclic axis or more
// than 32 bits can hold end in an error that quotes them.
std::pair<dto::IntResponse, errors::Err> movementManager::GetNumberOfIndices(const common::AxisTargetImpl& target) {
  auto [found, err] = devices_.GetRequests(target.InterfaceID);
  if (err) return {{}, err};
  communication::RequestManager& requests = *found;  // a lambda cannot capture the binding
  auto readInt = [&](const char* command) -> std::pair<int64_t, errors::Err> {
    auto [reply, rerr] = commands::SingleCommandAxis(requests, target, command);
    if (rerr) return {0, rerr};
    return reply.DataAsInt64();
  };
  auto [dist, derr] = readInt("get motion.index.dist");
  if (derr) {
    if (Rejected(derr, "BADCOMMAND")) return {{}, errors::ErrNotSupported("Device does not support motion indices.")};
    return {{}, derr};
  }
  dto::IntResponse out;
  // An index distance of zero means no index positions are set up. The response goes out with its
  // default value, and leaving here also keeps zero from becoming a divisor below.
  if (dist == 0) return {out, nullptr};
  // The four settings are the device's numbers: the arithmetic on them is
  // checked, and only a count the response can carry is an answer.
  auto invalid = [](const std::string& settings) {
    return errors::ErrInvalidData("The device's index settings give no valid number of index positions (" +
                                  settings + ").");
  };
  if (dist < 0) return {{}, invalid(utils::Sprintf("motion.index.dist %lld", static_cast<long long>(dist)))};
  auto [cycle, cerr] = readInt("get limit.cycle.dist");
  // A device that does not know the cycle setting is treated like one that reports zero, and its
  // travel limits are used instead.
  if (cerr && !Rejected(cerr, "BADCOMMAND")) return {{}, cerr};
  if (cerr) cycle = 0;
  int64_t count = 0;
  if (cycle != 0) {
    // dist is positive here, so the division cannot overflow.
    int64_t sum = 0;
    // Adding dist - 1 rounds the division up: a cycle of 1000 with a distance of 300 gives 1299 /
    // 300 = 4, the last step being shorter. The sum is tested for overflow first, and count is
    // assigned only if that passes. A negative cycle ends up below 1 and is refused.
    if (__builtin_add_overflow(cycle, dist - 1, &sum) || (count = sum / dist) < 1 ||
        count > std::numeric_limits<int32_t>::max())
      return {{}, invalid(utils::Sprintf("motion.index.dist %lld, limit.cycle.dist %lld", static_cast<long long>(dist),
                                         static_cast<long long>(cycle)))};
  } else {
    auto [min, minErr] = readInt("get limit.min");
    if (minErr) return {{}, minErr};
    auto [max, maxErr] = readInt("get limit.max");
    if (maxErr) return {{}, maxErr};
    int64_t span = 0;
    // Both ends count, so limits of 0 and 1000 with a distance of 300 give 1000 / 300 + 1 = 4
    // positions: 0, 300, 600 and 900. A maximum below the minimum gives a negative span and is
    // refused before the division.
    if (__builtin_sub_overflow(max, min, &span) || span < 0 || (count = span / dist + 1) >
                                                                    std::numeric_limits<int32_t>::max())
      return {{}, invalid(utils::Sprintf("motion.index.dist %lld, limit.min %lld, limit.max %lld",
                                         static_cast<long long>(dist), static_cast<long long>(min),
                                         static_cast<long long>(max)))};
  }
  out.value = static_cast<int32_t>(count);
  return {out, nullptr};
}

std::pair<dto::IntResponse, errors::Err> movementManager::GetIndexPosition(const common::AxisTargetImpl& target) {
  auto [requests, err] = devices_.GetRequests(target.InterfaceID);
  if (err) return {{}, err};
  auto [reply, rerr] = commands::SingleCommandAxis(*requests, target, "get motion.index.num");
  if (rerr) return {{}, rerr};
  auto [number, perr] = reply.DataAsInt();
  if (perr) return {{}, perr};
  dto::IntResponse out;
  out.value = number;
  // "--" means that no warning is active, so the second request can be saved.
  if (reply.WarningFlag == "--") return {out, nullptr};
  // Without a reference position the number means nothing.
  auto [flags, warnReply, werr] = devices::GetAxisWarnings(*requests, target.Device, target.Axis, false);
  if (werr) return {{}, werr};
  // Either flag turns the answer into 0, whatever number the device gave.
  if (flags.Check.count("WR") || flags.Check.count("WH")) out.value = 0;
  return {out, nullptr};
}

// Reads the bound through the general settings path, which is handed the unit as well.
std::pair<dto::DoubleResponse, errors::Err> movementManager::GetLimitBound(const moveable::MoverEmptyRequest& request,
                                                                           bool max, const std::string& unit) {
  dto::DeviceGetSettingRequest get;
  get.interfaceId = request.InterfaceID;
  get.device = request.Device;
  get.axis = request.MoverNumber;
  get.setting = max ? "limit.max" : "limit.min";
  get.unit = unit;
  return devices_.GetSetting(get);
}

errors::Err movementManager::DriverDisable(const moveable::MoverEmptyRequest& request) {
  return SendToMover(devices_, request, "driver disable").second;
}

// Tries at least once, even with a timeout of zero or less. Only the DRIVERDISABLED rejection is
// retried; success and other errors return at once. When time runs out the caller gets that last
// rejection, not a timeout error.
errors::Err movementManager::DriverEnable(const moveable::MoverEmptyRequest& request,
                                          std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    errors::Err err = SendToMover(devices_, request, "driver enable").second;
    if (!err || !Rejected(err, "DRIVERDISABLED")) return err;
    // Compared as elapsed time, so a time limit of any size cannot overflow.
    if (std::chrono::steady_clock::now() - start >= timeout) return err;
    // The pause keeps the loop from flooding the connection. It is not shortened near the end, so
    // the call can outlast its timeout by one pause and one more exchange.
    std::this_thread::sleep_for(communication::GetIdlePollingPeriod());
  }
}

}  // namespace motion
