// Lockstep group motion: commands that move a group or watch its motion,
// built against the group's primary axis, with the fault checks of every
// axis of the group; parking, busy and homed states, waits, drivers and
// travel limits.
#include <cfloat>
#include <cmath>
#include <limits>
#include <thread>

#include "commands/building.h"
#include "commands/command_error.h"
#include "commands/singles.h"
#include "communication/library_settings.h"
#include "dto/requests_settings.h"
#include "errors/errors_detail.h"
#include "motion/lockstep.h"
#include "motion/motion.h"
#include "utils/format.h"
#include "utils/utf8.h"

namespace motion {
namespace {

// Gives the command failure inside err when the device's reason is exactly the given word,
// otherwise null, so that callers can treat one rejection specially and pass other errors on. The
// pointer is not owned: the callers here keep err alive while they use it.
const commands::CommandFailedErr* GroupRejected(const errors::Err& err, const char* reason) {
  const commands::CommandFailedErr* failed = commands::AsCommandFailed(err);
  return failed && failed->Data() == reason ? failed : nullptr;
}

// The fault error of one axis's flags, read with clearing.
std::pair<errors::Err, errors::Err> GroupAxisFault(communication::RequestManager& requests, int32_t device, int32_t axis,
                                              devices::WarningsFlags* flagsOut = nullptr) {
  // The last argument asks for clearing, so a flag reported here is not seen again by the next
  // read. The first of the returned pair is the fault found on the axis, the second a failure to
  // read it, and the two are never both set.
  auto [flags, reply, err] = devices::GetAxisWarnings(requests, device, axis, true);
  if (err) return {nullptr, err};
  errors::Err fault =
      devices::CheckErrorFlags(flags, devices::FaultFlagPattern(), errors::BindErrMovementFailed(device, axis));
  // Moved out only after the fault check has used the flags. The caller gets them even when a
  // fault was found, but not when the read failed.
  if (flagsOut) *flagsOut = std::move(flags);
  return {fault, nullptr};
}

}  // namespace

std::pair<std::vector<errors::Err>, errors::Err> lockstepManager::lockstepGetSecondaryAxesErrors(
    communication::RequestManager& requests, const moveable::LockstepGroup& group,
    const moveable::MoverEmptyRequest& request) {
  std::vector<errors::Err> faults;
  // Starts at 1 because the primary axis stands first and its faults are left to the caller's
  // wait: for axes {1, 3} only axis 3 is read.
  for (size_t i = 1; i < group.Axes.size(); i++) {
    auto [fault, err] = GroupAxisFault(requests, request.Device, group.Axes[i]);
    // A failed read drops the faults gathered so far, and the axes after it keep their flags
    // uncleared.
    if (err) return {{}, err};
    if (fault) faults.push_back(fault);
  }
  return {std::move(faults), nullptr};
}

// Sends the command to the group, looks for faults on its axes when the reply carries a warning,
// and then, if the request asks, waits on the primary axis and checks the secondary ones. Without
// the wait, a fault that arises after the reply is not reported here.
errors::Err lockstepManager::lockstepMoveCommand(const moveable::WaitUntilIdleMoverRequest& request,
                                                 const std::string& command) {
  auto [connection, cerr] = devices_.GetInterface(request.InterfaceID);
  if (cerr) return cerr;
  // With false, a remembered group will do, so a usual movement needs no extra info exchange.
  auto [group, gerr] = getValidatedLockstepInfo(request, false);
  if (gerr) return gerr;
  auto requests = connection->Requests();
  if (!requests) return errors::ErrInternal("A lockstep command was given a connection without ASCII requests.");
  auto [reply, err] = singleCommandLockstep(*requests, request, command);
  if (err) return err;

  // Stays empty when the reply has no warning. The wait below needs it to tell a flag that this
  // command's own reply carried from one that a later command caused.
  devices::WarningsFlags primaryFlags;
  if (reply.WarningFlag != "--") {
    std::vector<errors::Err> faults;
    // Goes on past the first fault so that the flags of the remaining axes are cleared too;
    // otherwise they would turn up in the check of a later command. Only the first fault in group
    // order is returned.
    for (size_t i = 0; i < group.Axes.size(); i++) {
      devices::WarningsFlags flags;
      auto [fault, rerr] = GroupAxisFault(*requests, request.Device, group.Axes[i], &flags);
      if (rerr) return rerr;
      if (i == 0) primaryFlags = std::move(flags);
      if (fault) faults.push_back(fault);
    }
    if (!faults.empty()) return faults.front();
  }
  if (!request.WaitUntilIdle) return nullptr;

  errors::Err waitErr =
      WaitForMovementToComplete(*connection, {request.InterfaceID, request.Device, group.Axes.front()}, primaryFlags);
  // Done even when the wait failed, again to clear the flags. A failed read outranks the wait's
  // error, which in turn outranks a secondary axis's fault.
  auto [faults, ferr] = lockstepGetSecondaryAxesErrors(*requests, group, request);
  if (ferr) return ferr;
  if (waitErr) return waitErr;
  if (!faults.empty()) return faults.front();
  return nullptr;
}

errors::Err lockstepManager::Stop(const moveable::WaitUntilIdleMoverRequest& request) {
  return lockstepMoveCommand(request, "stop");
}

errors::Err lockstepManager::Home(const moveable::WaitUntilIdleMoverRequest& request) {
  return lockstepMoveCommand(request, "home");
}

errors::Err lockstepManager::MoveSinStop(const moveable::WaitUntilIdleMoverRequest& request) {
  if (auto err = getValidatedLockstepInfo(request, false).second) return err;
  return lockstepMoveCommand(request, "move sin stop");
}

// Builds the command text from words and arguments that must stay in step, as each "?" takes the
// next argument. An absolute move with a velocity and no acceleration has the words "move", the
// type's word, "?", "?" and the arguments position and speed.
errors::Err lockstepManager::Move(const moveable::MoveRequest& request) {
  auto [group, gerr] = getValidatedLockstepInfo(request, false);
  if (gerr) return gerr;
  const auto typeNumber = static_cast<int32_t>(request.Type);
  // The enum may hold a number outside its named values, so the range is checked before the type
  // is turned into a word.
  if (typeNumber < static_cast<int32_t>(dto::AxisMoveType::Abs) ||
      typeNumber > static_cast<int32_t>(dto::AxisMoveType::Index))
    return errors::ErrInvalidArgument(utils::Sprintf("Move type %d is not one of the move types.", typeNumber));

  std::vector<std::string> words = {"move", dto::AxisMoveTypeWord(request.Type)};
  std::vector<commands::CommandArgImpl> args;
  // Moves to either end of travel have no target value, so Arg and Unit are ignored for them.
  if (request.Type != dto::AxisMoveType::Max && request.Type != dto::AxisMoveType::Min) {
    words.push_back("?");
    args.emplace_back(request.Arg, request.Unit);
  }

  double speed = request.Velocity;
  std::string speedUnit = request.VelocityUnit;
  // The acceleration follows the speed by position, so giving it alone would make it read as a
  // speed; the speed is filled in from the device. A velocity move is exempt because its own
  // argument is the speed.
  if (request.Acceleration != 0 && speed == 0 && request.Type != dto::AxisMoveType::Vel) {
    // The group moves no faster than its slowest axis.
    auto [reply, err] = commands::SingleRequestDevice(devices_, {request.InterfaceID, request.Device}, "get maxspeed");
    if (err) return err;
    auto [speeds, perr] = communication::DataStringAsFloatArray(reply.Data, true);
    if (perr) return perr;
    double slowest = std::numeric_limits<double>::infinity();
    for (int32_t axis : group.Axes) {
      // Axis numbers start at 1 and the list at 0. For a reply of "NA 5000 3000" and axes 2 and 3,
      // entries 1 and 2 are read and the slowest is 3000.
      if (axis < 1 || static_cast<size_t>(axis) > speeds.size())
        return errors::ErrInvalidData(utils::Sprintf("The device reported no maximum speed for axis %d: %s", axis,
                                                     utils::PeerText(reply.Data).c_str()));
      const double value = speeds[static_cast<size_t>(axis - 1)];
      if (std::isnan(value)) continue;  // "NA"
      slowest = std::min(slowest, value);
    }
    // Still infinite when no axis of the group gave a number.
    if (!std::isfinite(slowest))
      return errors::ErrInvalidData("The device reported no usable maximum speed for the lockstep group: " +
                                    utils::PeerText(reply.Data));
    // The value comes from the device in its native units, so the request's velocity unit must not
    // be applied to it.
    speed = slowest;
    speedUnit.clear();
  }
  if (speed != 0) {
    words.push_back("?");
    args.emplace_back(speed, speedUnit);
  }
  if (request.Acceleration != 0) {
    words.push_back("?");
    // An infinite acceleration is sent as 0. The test above looks at the request's value, so the
    // word is still written.
    const double accel = request.Acceleration > std::numeric_limits<double>::max() ? 0 : request.Acceleration;
    args.emplace_back(accel, request.AccelerationUnit);
  }
  // Collected only once args is complete, since growing the vector could move its elements and
  // leave the pointers dangling.
  std::vector<const common::CommandArg*> pointers;
  for (const auto& a : args) pointers.push_back(&a);
  auto [command, berr] =
      devices_.BuildCommand({request.InterfaceID, request.Device, group.Axes.front()}, words, pointers);
  if (berr) return berr;
  return lockstepMoveCommand(request, command);
}

errors::Err lockstepManager::MoveSin(const moveable::MoveSinRequest& request) {
  auto [group, gerr] = getValidatedLockstepInfo(request, false);
  if (gerr) return gerr;
  std::vector<std::string> words = {"move", "sin", "?", "?"};
  // The count goes in as finished text, not as a "?", because it has no unit to convert; 2.5 adds
  // the word "2.5". A count of 0 adds no word.
  if (request.Count != 0) words.push_back(FormatSinCount(request.Count));
  const commands::CommandArgImpl amplitude(request.Amplitude, request.AmplitudeUnits);
  const commands::CommandArgImpl period(request.Period, request.PeriodUnits);
  auto [command, berr] = devices_.BuildCommand({request.InterfaceID, request.Device, group.Axes.front()}, words,
                                               {&amplitude, &period});
  if (berr) return berr;
  return lockstepMoveCommand(request, command);
}

errors::Err lockstepManager::Park(const moveable::MoverEmptyRequest& request) {
  if (auto err = getValidatedLockstepInfo(request, false).second) return err;
  auto [requests, rerr] = devices_.GetRequests(request.InterfaceID);
  if (rerr) return rerr;
  errors::Err err = singleCommandLockstep(*requests, request, "park").second;
  // Only the busy rejection gets a message of its own; other results, success included, are
  // returned unchanged.
  if (auto* failed = GroupRejected(err, "STATUSBUSY"))
    return commands::NewErrFromExisting("Lockstep group cannot be parked while in motion.", *failed);
  return err;
}

errors::Err lockstepManager::Unpark(const moveable::MoverEmptyRequest& request) {
  if (auto err = getValidatedLockstepInfo(request, false).second) return err;
  auto [requests, rerr] = devices_.GetRequests(request.InterfaceID);
  if (rerr) return rerr;
  return singleCommandLockstep(*requests, request, "unpark").second;
}

std::pair<dto::BoolResponse, errors::Err> lockstepManager::IsParked(const moveable::MoverEmptyRequest& request) {
  if (auto err = getValidatedLockstepInfo(request, false).second) return {{}, err};
  auto [requests, rerr] = devices_.GetRequests(request.InterfaceID);
  if (rerr) return {{}, rerr};
  auto [reply, err] = singleCommandLockstep(*requests, request, "get parking.state");
  if (err) return {{}, err};
  auto [parked, perr] = reply.DataAsBool();
  if (perr) return {{}, perr};
  dto::BoolResponse out;
  out.value = parked;
  return {out, nullptr};
}

std::pair<dto::BoolResponse, errors::Err> lockstepManager::IsBusy(const moveable::MoverEmptyRequest& request) {
  auto [group, gerr] = getValidatedLockstepInfo(request, false);
  if (gerr) return {{}, gerr};
  auto [requests, rerr] = devices_.GetRequests(request.InterfaceID);
  if (rerr) return {{}, rerr};
  // An empty command moves nothing and just fetches the status. The primary axis answers for the
  // group, and any status but "IDLE" counts as busy.
  auto [reply, err] =
      commands::SingleCommandAxis(*requests, {request.InterfaceID, request.Device, group.Axes.front()}, "");
  if (err) return {{}, err};
  dto::BoolResponse out;
  out.value = reply.Status != "IDLE";
  return {out, nullptr};
}

std::pair<dto::BoolResponse, errors::Err> lockstepManager::IsHomed(const moveable::MoverEmptyRequest& request) {
  auto [group, gerr] = getValidatedLockstepInfo(request, false);
  if (gerr) return {{}, gerr};
  auto [requests, rerr] = devices_.GetRequests(request.InterfaceID);
  if (rerr) return {{}, rerr};
  dto::BoolResponse out;
  out.value = true;
  for (int32_t axis : group.Axes) {
    // Read without clearing, so that this query does not swallow flags a later movement check has
    // to report. One axis with either flag is enough to make the whole group not homed.
    auto [flags, reply, err] = devices::GetAxisWarnings(*requests, request.Device, axis, false);
    if (err) return {{}, err};
    if (flags.Check.count("WR") || flags.Check.count("WH")) {
      out.value = false;
      break;
    }
  }
  return {out, nullptr};
}

errors::Err lockstepManager::WaitUntilIdle(const moveable::WaitUntilIdleRequest& request) {
  auto [group, gerr] = getValidatedLockstepInfo(request, false);
  if (gerr) return gerr;
  auto [connection, cerr] = devices_.GetInterface(request.InterfaceID);
  if (cerr) return cerr;
  errors::Err waitErr = devices::WaitUntilIdle(*connection, {request.InterfaceID, request.Device, group.Axes.front()},
                                               request.ThrowErrorOnFault, false, false);
  // When faults are not to be reported, the secondary axes are not read and their flags remain
  // set.
  if (!request.ThrowErrorOnFault) return waitErr;
  auto requests = connection->Requests();
  if (!requests) return errors::ErrInternal("A lockstep wait was given a connection without ASCII requests.");
  auto [faults, ferr] = lockstepGetSecondaryAxesErrors(*requests, group, request);
  if (ferr) return ferr;
  if (waitErr) return waitErr;
  if (!faults.empty()) return faults.front();
  return nullptr;
}

errors::Err lockstepManager::DriverDisable(const moveable::MoverEmptyRequest& request) {
  auto [requests, rerr] = devices_.GetRequests(request.InterfaceID);
  if (rerr) return rerr;
  return singleCommandLockstep(*requests, request, "driver disable").second;
}

// Repeats the command for as long as the device rejects it with "DRIVERDISABLED"; success or any
// other error ends the loop at once. The group is not validated first, so a group that is not
// enabled shows up as the device's own answer.
errors::Err lockstepManager::DriverEnable(const moveable::MoverEmptyRequest& request,
                                          std::chrono::nanoseconds timeout) {
  auto [requests, rerr] = devices_.GetRequests(request.InterfaceID);
  if (rerr) return rerr;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    errors::Err err = singleCommandLockstep(*requests, request, "driver enable").second;
    if (!err || !GroupRejected(err, "DRIVERDISABLED")) return err;
    // Tested after the attempt, so even a timeout of 0 sends the command once, and what comes back
    // on expiry is the last rejection. The call may outlast the timeout by about one polling
    // period and one exchange.
    if (std::chrono::steady_clock::now() - start >= timeout) return err;
    std::this_thread::sleep_for(communication::GetIdlePollingPeriod());
  }
}

std::pair<dto::DoubleResponse, errors::Err> lockstepManager::GetLimitBound(const moveable::MoverEmptyRequest& request,
                                                                           bool max, const std::string& unit) {
  auto [group, gerr] = getValidatedLockstepInfo(request, false);
  if (gerr) return {{}, gerr};
  if (group.Offsets.size() != group.Axes.size()) {
    // Stored by an enable, which does not tell the offsets: ask the device.
    auto [fresh, ferr] = getValidatedLockstepInfo(request, true);
    if (ferr) return {{}, ferr};
    // Replaces the axes together with the offsets, since the loop below pairs them by index.
    group = std::move(fresh);
  }
  // Starts at the widest value so that the first axis sets the bound. The lower end is -DBL_MAX
  // because DBL_MIN is the smallest positive normal number.
  double bound = max ? DBL_MAX : -DBL_MAX;
  for (size_t i = 0; i < group.Axes.size(); i++) {
    dto::DeviceGetSettingRequest get;
    get.interfaceId = request.InterfaceID;
    get.device = request.Device;
    get.axis = group.Axes[i];
    get.setting = max ? "limit.max" : "limit.min";
    auto [limit, err] = devices_.GetSetting(get);
    if (err) return {{}, err};
    // Takes the offset off each axis's limit to compare them as group positions, then keeps the
    // tightest. Upper limits 1000 and 900 with offsets 0 and 50 give 1000 and 850, so the bound is
    // 850; lower limits of 0 give 0 and -50, so it is 0.
    const double value = limit.value - group.Offsets[i];
    bound = max ? std::min(bound, value) : std::max(bound, value);
  }
  dto::DoubleResponse out;
  out.value = bound;
  if (unit.empty()) return {out, nullptr};
  // Converted once, after the comparison in native units, with the primary axis's scale.
  auto [converted, cerr] = devices_.ConvertUnitSetting({request.InterfaceID, request.Device, group.Axes.front()},
                                                       "pos", bound, unit, common::ConversionMode::FromNative);
  if (cerr) return {{}, cerr};
  out.value = converted;
  return {out, nullptr};
}

}  // namespace motion
