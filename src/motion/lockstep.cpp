// Lockstep groups: the per-device cache of enabled groups, the "info"
// reply, enabling and disabling, the read-only queries, the tolerance, the
// description and the registration of the "device/lockstep_" paths.
#include "motion/lockstep.h"

#include <cmath>
#include <cstdlib>

#include "commands/building.h"
#include "commands/command_error.h"
#include "commands/singles.h"
#include "dto/requests_settings.h"
#include "utils/format.h"
#include "utils/helpers.h"
#include "utils/utf8.h"

namespace motion {
namespace {

constexpr const char* kRegistrySlot = ioc::kLockstepSlot;

// Accepts a word only if it is a decimal number as a whole, and writes out only on success.
bool ParseInt32Word(const std::string& word, int32_t* out) {
  // Eleven characters fit the longest value, -2147483648, and keep the number far inside the range
  // of long long, so strtoll cannot overflow before the range check.
  if (word.empty() || word.size() > 11) return false;
  char* end = nullptr;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  if (end != word.c_str() + word.size() || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// A finite number filling the whole word ("nan" and "inf" are none).
bool ParseDoubleWord(const std::string& word, double* out) {
  if (word.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  // The end pointer must reach the end of the word, so "1.5x" fails at the x. An overflowing value
  // such as "1e999" becomes infinity and is refused as well.
  if (end != word.c_str() + word.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

std::pair<lockstepInfo, errors::Err> ParseLockstepInfo(const std::string& data) {
  const std::vector<std::string> words = utils::SplitAtSpaces(data);
  lockstepInfo info;
  // A disabled group is a valid answer and not an error; callers tell it by info.enabled, which is
  // set only further down.
  if (words[0] == "disabled") return {info, nullptr};
  auto failed = [&data]() {
    return std::pair<lockstepInfo, errors::Err>{{}, errors::ErrInvalidData("Failed to parse lockstepInfoResponseParts: " + utils::PeerText(data))};
  };
  if (!ParseInt32Word(words[0], &info.primaryAxis)) return failed();
  info.enabled = true;
  // For the four words of "1 2 0.5 0" the loop runs at i = 1, since 1 + 3 <= 4, and stops at i =
  // 4.
  for (size_t i = 1; i + 3 <= words.size(); i += 3) {
    lockstepSecondaryAxisInfo axis;
    if (!ParseInt32Word(words[i], &axis.axis) || !ParseDoubleWord(words[i + 1], &axis.offset) ||
        !ParseDoubleWord(words[i + 2], &axis.twist))
      return failed();
    info.secondaryAxes.push_back(axis);
  }
  return {std::move(info), nullptr};
}

// ---- the cache ---------------------------------------------------------------------------------

std::pair<communication::Response, errors::Err> lockstepManager::singleCommandLockstep(
    communication::RequestManager& requests, const moveable::MoverEmptyRequest& target, const std::string& command) {
  // Group 1 with the command "info" is sent as "lockstep 1 info"; the group number travels in the
  // text while the target names only the device.
  return commands::SingleCommandDevice(requests, {target.InterfaceID, target.Device},
                                       utils::Sprintf("lockstep %d %s", target.MoverNumber, command.c_str()));
}

// Asks the device each time and leaves the cache alone. Callers that want the cache kept in step
// go through getCachedOrQueryLockstepInfo().
std::pair<lockstepInfo, errors::Err> lockstepManager::lockstepGetInfo(communication::RequestManager& requests,
                                                                      const moveable::MoverEmptyRequest& target) {
  auto [reply, err] = singleCommandLockstep(requests, target, "info");
  if (err) return {{}, err};
  return ParseLockstepInfo(reply.Data);
}

std::pair<std::shared_ptr<lockstepRegistry>, errors::Err> lockstepManager::registryOf(
    const moveable::MoverEmptyRequest& target) {
  auto [info, err] = devices_.GetDeviceInfo({target.InterfaceID, target.Device});
  if (err) return {nullptr, err};
  // The registry hangs on the device info and is created on first use, so callers that reach the
  // same info share one lock and one map of groups.
  auto slot = info->GetOrCreateAssociatedStruct(kRegistrySlot, [] { return std::make_shared<lockstepRegistry>(); });
  return {ioc::SlotAs<lockstepRegistry>(slot), nullptr};
}

// The central lookup: answers from the cache unless fresh is set, and otherwise asks the device
// and stores what it says. A group that is not enabled comes back as found = false without an
// error, and each caller decides what that means.
std::pair<lockstepManager::cachedGroup, errors::Err> lockstepManager::getCachedOrQueryLockstepInfo(
    const moveable::MoverEmptyRequest& target, bool fresh) {
  auto [registry, err] = registryOf(target);
  if (err) return {{}, err};
  // Held across the query as well. A second caller that misses the same group waits and then finds
  // the entry, and an info reply cannot overwrite the result of an enable or disable that ran in
  // between. The price is that lookups on one device wait for each other.
  std::lock_guard<std::mutex> hold(registry->lock);
  if (!fresh) {
    auto it = registry->groups.find(target.MoverNumber);
    if (it != registry->groups.end()) return {{it->second, true}, nullptr};
  }
  auto [requests, rerr] = devices_.GetRequests(target.InterfaceID);
  if (rerr) return {{}, rerr};
  auto [info, ierr] = lockstepGetInfo(*requests, target);
  // A failed query leaves an existing entry as it was, even when fresh was asked for.
  if (ierr) return {{}, ierr};
  if (!info.enabled) {
    // Removes an entry that the device no longer confirms. The disabled state itself is not
    // cached, so the next lookup asks the device again.
    registry->groups.erase(target.MoverNumber);
    return {{}, nullptr};
  }
  moveable::LockstepGroup group;
  // The primary axis goes first with offset 0, which keeps both lists aligned by index and lets
  // other methods take Axes.front() as the primary. The reply "1 2 0.5 0" becomes axes 1, 2 and
  // offsets 0, 0.5.
  group.Axes.push_back(info.primaryAxis);
  group.Offsets.push_back(0);
  for (const auto& secondary : info.secondaryAxes) {
    group.Axes.push_back(secondary.axis);
    group.Offsets.push_back(secondary.offset);
  }
  registry->groups[target.MoverNumber] = group;
  return {{std::move(group), true}, nullptr};
}

// For callers that cannot work without an enabled group: turns found = false into the not-enabled
// error. On success the axes hold at least the primary when they come from the device.
std::pair<moveable::LockstepGroup, errors::Err> lockstepManager::getValidatedLockstepInfo(
    const moveable::MoverEmptyRequest& target, bool fresh) {
  auto [cached, err] = getCachedOrQueryLockstepInfo(target, fresh);
  if (err) return {{}, err};
  if (!cached.found) return {{}, errors::ErrLockstepNotEnabled()};
  return {std::move(cached.group), nullptr};
}

std::pair<moveable::LockstepGroup, errors::Err> lockstepManager::GetValidatedInfo(
    const moveable::MoverEmptyRequest& request, bool fresh) {
  return getValidatedLockstepInfo(request, fresh);
}

// Normally answered from the cache; the device is asked only when the group has no entry.
std::pair<int32_t, errors::Err> lockstepManager::GetPrimaryAxis(const moveable::MoverEmptyRequest& request) {
  auto [group, err] = getValidatedLockstepInfo(request, false);
  if (err) return {0, err};
  return {group.Axes.front(), nullptr};
}

// Here a group that is not enabled is an empty list and not an error, unlike in
// getValidatedLockstepInfo().
std::pair<std::vector<int32_t>, errors::Err> lockstepManager::getLockstepAxes(const common::DeviceTargetImpl& target,
                                                                              int32_t lockstepGroupId) {
  auto [cached, err] = getCachedOrQueryLockstepInfo({target.InterfaceID, target.Device, lockstepGroupId}, false);
  if (err) return {{}, err};
  if (!cached.found) return {{}, nullptr};
  return {cached.group.Axes, nullptr};
}

// ---- enable, disable and the queries -----------------------------------------------------------

errors::Err lockstepManager::lockstepEnable(const dto::LockstepEnableRequest& request) {
  if (request.axes.size() < 2)
    return errors::ErrInvalidArgument(utils::Sprintf(
        "Lockstep must be enabled on at least two axes (provided: %d).", static_cast<int>(request.axes.size())));
  const moveable::MoverEmptyRequest target(request);
  auto [requests, rerr] = devices_.GetRequests(target.InterfaceID);
  if (rerr) return rerr;
  auto [registry, err] = registryOf(target);
  if (err) return err;
  // Covers both the command and the cache update, so no lookup sees the device and the cache
  // disagree in between. The mutex is not recursive: getCachedOrQueryLockstepInfo() locks it too
  // and must not be called from here.
  std::lock_guard<std::mutex> hold(registry->lock);
  std::string command = "setup enable";
  // Axes 1 and 2 on group 1 produce "lockstep 1 setup enable 1 2". The request's order is kept,
  // both in the command and in the cached axes.
  for (int32_t axis : request.axes) command += " " + std::to_string(axis);
  // Returns before the cache is written, so a refused command leaves the earlier entry in place.
  if (auto cerr = singleCommandLockstep(*requests, target, command).second) return cerr;
  moveable::LockstepGroup group;
  group.Axes = request.axes;
  registry->groups[target.MoverNumber] = std::move(group);
  return nullptr;
}

errors::Err lockstepManager::lockstepDisable(const dto::LockstepEmptyRequest& request) {
  const moveable::MoverEmptyRequest target(request);
  auto [requests, rerr] = devices_.GetRequests(target.InterfaceID);
  if (rerr) return rerr;
  auto [registry, err] = registryOf(target);
  if (err) return err;
  std::lock_guard<std::mutex> hold(registry->lock);
  // Dropped before the command is sent. Whether the command succeeds, fails or gets no answer, the
  // next lookup then has to ask the device. The lock keeps a lookup from refilling the entry
  // before the command is done.
  registry->groups.erase(target.MoverNumber);
  errors::Err cerr = singleCommandLockstep(*requests, target, "setup disable").second;
  // Null when the error is not a rejected command, so a connection failure falls through and is
  // returned as it is.
  const commands::CommandFailedErr* failed = commands::AsCommandFailed(cerr);
  if (failed && failed->Data() == "BADDATA") return nullptr;  // not enabled on the device either
  return cerr;
}

// Reads the device directly, since the cache stores no twists. The result has one value per
// secondary axis in the order of the reply and none for the primary: a group of three axes gives
// two values.
std::pair<dto::DoubleArrayResponse, errors::Err> lockstepManager::lockstepGetOffsetsOrTwists(
    const dto::LockstepGetRequest& request, bool twists) {
  const moveable::MoverEmptyRequest target(request);
  auto [requests, rerr] = devices_.GetRequests(target.InterfaceID);
  if (rerr) return {{}, rerr};
  auto [info, err] = lockstepGetInfo(*requests, target);
  if (err) return {{}, err};
  if (!info.enabled) return {{}, errors::ErrLockstepNotEnabled()};
  dto::DoubleArrayResponse out;
  for (const auto& secondary : info.secondaryAxes) {
    // Both offsets and twists are converted as positions of the primary axis, whatever secondary
    // axis they belong to. One failed conversion drops the whole result.
    auto [value, cerr] =
        devices_.ConvertUnitSetting({request.interfaceId, request.device, info.primaryAxis}, "pos",
                                    twists ? secondary.twist : secondary.offset, request.unit,
                                    common::ConversionMode::FromNative);
    if (cerr) return {{}, cerr};
    out.values.push_back(value);
  }
  return {std::move(out), nullptr};
}

// Reports the position of the primary axis as that of the group. Only the group's membership may
// come from the cache; the position goes through GetSetting().
std::pair<dto::DoubleResponse, errors::Err> lockstepManager::lockstepGetPosition(
    const dto::LockstepGetRequest& request) {
  auto [group, err] = getValidatedLockstepInfo(request, false);
  if (err) return {{}, err};
  dto::DeviceGetSettingRequest get;
  get.interfaceId = request.interfaceId;
  get.device = request.device;
  get.axis = group.Axes.front();
  get.setting = "pos";
  get.unit = request.unit;
  return devices_.GetSetting(get);
}

// Sets the tolerance in native units, either without naming an axis or for the axis that axisIndex
// picks. The index counts within the group and is not a device axis number.
errors::Err lockstepManager::lockstepSetTolerance(const dto::LockstepSetRequest& request) {
  auto [group, err] = getValidatedLockstepInfo(request, false);
  if (err) return err;
  std::vector<std::string> words = {"lockstep", "?", "set"};
  int32_t axis = group.Axes.front();
  // An index of zero or below adds no letter, and the primary axis serves for the unit conversion.
  if (request.axisIndex > 0) {
    // A letter names the axis: a is the primary axis, b the next, ...
    if (static_cast<size_t>(request.axisIndex) >= group.Axes.size() || request.axisIndex >= 26)
      return errors::ErrInvalidArgument("Axis index is out of range.");
    // In a group of axes 1, 3 and 4, index 2 selects axis 4 for the conversion and adds the letter
    // c. The limit of 26 above keeps the letter within a to z.
    axis = group.Axes[static_cast<size_t>(request.axisIndex)];
    words.push_back(std::string(1, static_cast<char>('a' + request.axisIndex)));
  }
  words.push_back("tolerance");
  words.push_back("?");
  // Converted with the chosen axis, as the native size of a position can differ from one axis to
  // the next.
  auto [native, cerr] = devices_.ConvertUnitSetting({request.interfaceId, request.device, axis}, "pos", request.value,
                                                    request.unit, common::ConversionMode::ToNative);
  if (cerr) return cerr;
  // The two arguments stand in the order of the two "?" words, group first and tolerance second.
  // They are passed by address, so they must live until BuildCommand() has returned.
  const commands::CommandArgImpl groupArg(static_cast<double>(request.lockstepGroupId));
  const commands::CommandArgImpl toleranceArg(native);
  auto [command, berr] =
      devices_.BuildCommand({request.interfaceId, request.device, 0}, words, {&groupArg, &toleranceArg});
  if (berr) return berr;
  return commands::SingleRequestDevice(devices_, {request.interfaceId, request.device}, command).second;
}

// Describes the group without asking the device whether it is enabled. A closed connection still
// yields a text; other errors are returned.
std::pair<dto::StringResponse, errors::Err> lockstepManager::lockstepToString(
    const dto::LockstepEmptyRequest& request) {
  dto::StringResponse out;
  auto [info, err] = devices_.GetDeviceInfo({request.interfaceId, request.device});
  std::shared_ptr<ioc::ASCIICommunicationInterface> connection;
  if (!err) {
    connection = info->GetInterface();
    // A missing connection is given the same error type as a lookup on a closed one, so that the
    // branch below handles both.
    if (!connection) err = errors::ErrConnectionClosed();
  }
  if (err) {
    if (err->Type() != dto::Errors::ConnectionClosed) return {{}, err};
    // Uses only numbers from the request, because info may be unset here. Group 1 on device 3
    // reads "Lockstep 1 -> Device 3 -> Connection Closed".
    out.value = utils::Sprintf("Lockstep %d -> Device %d -> Connection Closed", request.lockstepGroupId,
                               request.device);
    return {std::move(out), nullptr};
  }
  out.value = utils::Sprintf("Lockstep %d -> %s -> %s", request.lockstepGroupId, info->ToString("").c_str(),
                             connection->ToString().c_str());
  return {std::move(out), nullptr};
}

// ---- paths -------------------------------------------------------------------------------------

void lockstepManager::Register() {
  auto none = [](errors::Err err) -> gateway::Reply { return err; };
  // Unpacks a result pair into a reply, with the error taking precedence over the response.
  auto value = [](auto result) -> gateway::Reply {
    if (result.second) return result.second;
    return std::make_unique<decltype(result.first)>(std::move(result.first));
  };
  using namespace dto;
  gateway_.Register<LockstepEnableRequest>(
      "device/lockstep_enable", [this, none](LockstepEnableRequest& req) { return none(lockstepEnable(req)); });
  gateway_.Register<LockstepEmptyRequest>(
      "device/lockstep_disable", [this, none](LockstepEmptyRequest& req) { return none(lockstepDisable(req)); });
  gateway_.Register<LockstepStopRequest>("device/lockstep_stop",
                                         [this, none](LockstepStopRequest& req) { return none(Stop(req)); });
  gateway_.Register<LockstepHomeRequest>("device/lockstep_home",
                                         [this, none](LockstepHomeRequest& req) { return none(Home(req)); });
  gateway_.Register<LockstepMoveRequest>("device/lockstep_move",
                                         [this, none](LockstepMoveRequest& req) { return none(Move(req)); });
  gateway_.Register<LockstepMoveSinRequest>(
      "device/lockstep_move_sin", [this, none](LockstepMoveSinRequest& req) { return none(MoveSin(req)); });
  gateway_.Register<LockstepStopRequest>(
      "device/lockstep_move_sin_stop", [this, none](LockstepStopRequest& req) { return none(MoveSinStop(req)); });
  gateway_.Register<LockstepEmptyRequest, dto::BoolResponse>("device/lockstep_is_busy",
                                          [this, value](LockstepEmptyRequest& req) { return value(IsBusy(req)); });
  gateway_.Register<LockstepWaitUntilIdleRequest>(
      "device/lockstep_wait_until_idle",
      [this, none](LockstepWaitUntilIdleRequest& req) { return none(WaitUntilIdle(req)); });
  gateway_.Register<LockstepEmptyRequest, dto::LockstepGetAxisNumbersResponse>(
      "device/lockstep_get_axis_numbers", [this](LockstepEmptyRequest& req) -> gateway::Reply {
        // Asks for a fresh answer, so the numbers reflect the device even if the group was changed
        // by other means; the cache is updated on the way.
        auto [group, err] = getValidatedLockstepInfo(req, true);
        if (err) return err;
        auto out = std::make_unique<LockstepGetAxisNumbersResponse>();
        out->axes = std::move(group.Axes);
        return out;
      });
  // The offsets and twists paths share one method and differ only in the flag.
  gateway_.Register<LockstepGetRequest, dto::DoubleArrayResponse>(
      "device/lockstep_get_offsets", [this, value](LockstepGetRequest& req) {
        return value(lockstepGetOffsetsOrTwists(req, false));
      });
  gateway_.Register<LockstepGetRequest, dto::DoubleArrayResponse>(
      "device/lockstep_get_twists", [this, value](LockstepGetRequest& req) {
        return value(lockstepGetOffsetsOrTwists(req, true));
      });
  gateway_.Register<LockstepGetRequest, dto::DoubleResponse>(
      "device/lockstep_get_pos", [this, value](LockstepGetRequest& req) { return value(lockstepGetPosition(req)); });
  gateway_.Register<LockstepSetRequest>("device/lockstep_set_tolerance", [this, none](LockstepSetRequest& req) {
    return none(lockstepSetTolerance(req));
  });
  gateway_.Register<LockstepEmptyRequest, dto::BoolResponse>(
      "device/lockstep_is_enabled", [this](LockstepEmptyRequest& req) -> gateway::Reply {
        // Uses the lookup that does not validate, because a group that is not enabled is the
        // answer false here and not an error. Being fresh, the call also brings the cache entry in
        // line with the device.
        auto [cached, err] = getCachedOrQueryLockstepInfo(req, true);
        if (err) return err;
        auto out = std::make_unique<BoolResponse>();
        out->value = cached.found;
        return out;
      });
  gateway_.Register<LockstepEmptyRequest, dto::StringResponse>(
      "device/lockstep_to_string", [this, value](LockstepEmptyRequest& req) { return value(lockstepToString(req)); });
  gateway_.Register<LockstepEmptyRequest>("device/lockstep_park",
                                          [this, none](LockstepEmptyRequest& req) { return none(Park(req)); });
  gateway_.Register<LockstepEmptyRequest>("device/lockstep_unpark",
                                          [this, none](LockstepEmptyRequest& req) { return none(Unpark(req)); });
  gateway_.Register<LockstepEmptyRequest, dto::BoolResponse>(
      "device/lockstep_is_parked", [this, value](LockstepEmptyRequest& req) { return value(IsParked(req)); });
}

}  // namespace motion
