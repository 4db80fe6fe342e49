// The axis-group paths: motion on every axis at once, the folded homed and
// busy queries, a setting read on every axis, and the group's description.
#include "motion/axis_groups.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "dto/requests_device.h"
#include "dto/requests_settings.h"
#include "dto/requests_wait.h"
#include "logging/log.h"
#include "motion/motion.h"
#include "utils/format.h"

namespace motion {
namespace {

// What the workers of one run share with the request: the first error and
// the number of axes still running. It lives as long as its last holder.
struct RunState {
  // Guards running and first, which the worker threads and the waiting request both touch.
  std::mutex lock;
  std::condition_variable changed;
  // Raised by request() before each start and lowered by Put(), so zero after the start loop means
  // that no axis of the run is still pending.
  size_t running = 0;
  // Stays empty while every reported axis has succeeded. Once set it is not replaced, so the reply
  // carries the earliest error to arrive, not the one of the lowest axis index.
  errors::Err first;

  // Books the end of one axis; an empty err means success. It must be called exactly once for each
  // increment of running: a missed call leaves the request waiting, and a second one would wrap
  // the unsigned counter below zero.
  void Put(errors::Err err) {
    {
      std::lock_guard<std::mutex> guard(lock);
      running--;
      if (err && !first) first = std::move(err);
    }
    // Notified after the inner block has released the lock, so that the woken request does not run
    // straight into a mutex this thread still holds.
    changed.notify_all();
  }
};

}  // namespace

std::pair<std::vector<common::AxisTargetImpl>, errors::Err> AxisGroupAxes(const std::vector<int32_t>& interfaces,
                                                                         const std::vector<int32_t>& devices,
                                                                         const std::vector<int32_t>& axes) {
  // The group is as large as "interfaces"; entries of the other two lists
  // past it are not read.
  if (devices.size() < interfaces.size() || axes.size() < interfaces.size())
    return {{},
            errors::ErrInvalidArgument(utils::Sprintf(
                "The devices and axes of an axis group need an entry for each of its interfaces (interfaces: %zu, "
                "devices: %zu, axes: %zu).",
                interfaces.size(), devices.size(), axes.size()))};
  std::vector<common::AxisTargetImpl> group;
  group.reserve(interfaces.size());
  for (size_t i = 0; i < interfaces.size(); i++) group.emplace_back(interfaces[i], devices[i], axes[i]);
  return {std::move(group), nullptr};
}

// The body runs before the members are destroyed, so the wait for the workers ends while the
// manager is still whole. Shutdown() returns the number of workers that outlasted it, and zero
// logs nothing.
independentAxesManager::~independentAxesManager() {
  if (const size_t left = workers_.Shutdown())
    logging::Printf("Axis groups: %zu axis worker(s) still running at shutdown, left to finish on their own.", left);
}

// Starts one worker per axis and then blocks until an error arrives or the last axis reports. An
// error from an early axis does not stop the loop, so the later axes are still started. An empty
// group succeeds at once without a thread.
errors::Err independentAxesManager::request(const std::vector<common::AxisTargetImpl>& axes, AxisWork work) {
  if (axes.empty()) return nullptr;
  auto state = std::make_shared<RunState>();
  // One copy of the work serves all workers. It is const and called from several threads at once,
  // so whatever a callback writes to needs its own lock, as the result in fold() has.
  auto shared = std::make_shared<const AxisWork>(std::move(work));
  for (size_t i = 0; i < axes.size(); i++) {
    {
      std::lock_guard<std::mutex> guard(state->lock);
      // Counted before the start and not inside the worker. Otherwise a worker that has not yet
      // been scheduled would be missing from the count, and the wait below could see zero and
      // report success too early.
      state->running++;
    }
    // The axis is captured by value because the caller's vector may be gone before this worker
    // ends: an error on another axis lets the request return early.
    const bool started = workers_.Start([state, shared, i, axis = axes[i]] {
      // Every worker reports, whatever its work throws, so that the request
      // never waits for a result that cannot come.
      errors::Err result;
      try {
        // The index is the axis's place in the group, which Move() uses to pick the position that
        // belongs to it.
        result = (*shared)(i, axis);
      } catch (const std::exception& e) {
        result = errors::ErrInternal(std::string("Axis group worker failed: ") + e.what());
      } catch (...) {
        result = errors::ErrInternal("Axis group worker failed.");
      }
      state->Put(std::move(result));
    });
    // No worker will report for this axis, so the failure is reported here in its place, which
    // also takes back the increment made above. The axes after it are not started.
    if (!started) {
      // The axes already started run on; the request answers now.
      state->Put(errors::ErrOSError("Cannot start a worker for an axis of the group."));
      break;
    }
  }
  std::unique_lock<std::mutex> guard(state->lock);
  // With three axes running, a failure of one takes running from 3 to 2 and sets first, so the
  // wait ends with two workers still busy. Without errors it ends only at 0. The predicate is
  // tested before sleeping, so a notification sent earlier is not lost.
  state->changed.wait(guard, [&] { return state->first || state->running == 0; });
  return state->first;
}

errors::Err independentAxesManager::MoveCommand(const dto::AxesEmptyRequest& request, const std::string& command) {
  auto [axes, err] = AxisGroupAxes(request.interfaces, request.devices, request.axes);
  if (err) return err;
  // Qualified because the parameter named request hides the member function; the other methods do
  // the same.
  return independentAxesManager::request(
      axes, [&devices = devices_, command](size_t, const common::AxisTargetImpl& axis) {
        auto [connection, cerr] = devices.GetInterface(axis.InterfaceID);
        if (cerr) return cerr;
        // The namespace picks the free function, as the plain name would find this class's own
        // member.
        return motion::MoveCommand(*connection, {axis.InterfaceID, axis.Device, axis.Axis, true}, command);
      });
}

errors::Err independentAxesManager::Move(const dto::AxesMoveRequest& request, bool absolute) {
  auto [axes, err] = AxisGroupAxes(request.interfaces, request.devices, request.axes);
  if (err) return err;
  // The callback indexes positions with the axis index, so equal sizes are what keeps that access
  // in range.
  if (request.position.size() != axes.size())
    return errors::ErrInvalidArgument("You must specify a position for each axis in the group.");
  // Entries can be null, and all are checked before the first worker starts, so a gap in the list
  // moves no axis at all.
  for (const auto& p : request.position)
    if (!p) return errors::ErrInvalidArgument("You must specify a position for each axis in the group.");
  // Values and units are copied out of the request, which may be destroyed while workers still
  // read them.
  std::vector<std::pair<double, std::string>> positions;
  positions.reserve(request.position.size());
  for (const auto& p : request.position) positions.emplace_back(p->value, p->unit.value_or(""));
  return independentAxesManager::request(
      axes, [&movement = movement_, positions = std::move(positions), absolute](
                size_t i, const common::AxisTargetImpl& axis) {
        moveable::MoveRequest move;
        move.InterfaceID = axis.InterfaceID;
        move.Device = axis.Device;
        move.MoverNumber = axis.Axis;
        move.WaitUntilIdle = true;
        move.Type = absolute ? dto::AxisMoveType::Abs : dto::AxisMoveType::Rel;
        move.Arg = positions[i].first;
        move.Unit = positions[i].second;
        return movement.Move(move);
      });
}

errors::Err independentAxesManager::WaitUntilIdle(const dto::AxesEmptyRequest& request) {
  auto [axes, err] = AxisGroupAxes(request.interfaces, request.devices, request.axes);
  if (err) return err;
  return independentAxesManager::request(axes, [&devices = devices_](size_t, const common::AxisTargetImpl& axis) {
    dto::DeviceWaitUntilIdleRequest wait;
    wait.interfaceId = axis.InterfaceID;
    wait.device = axis.Device;
    wait.axis = axis.Axis;
    wait.throwErrorOnFault = true;
    return devices.WaitUntilIdleRequest(wait);
  });
}

// Asks the axes in parallel and combines their answers. An error on one axis replaces the answer
// as a whole, so no partial result is returned.
std::pair<dto::BoolResponse, errors::Err> independentAxesManager::fold(const dto::AxesEmptyRequest& request,
                                                                       bool all) {
  auto [axes, err] = AxisGroupAxes(request.interfaces, request.devices, request.axes);
  if (err) return {{}, err};
  struct Fold {
    std::mutex lock;
    bool value;
  };
  // Shared ownership, since a slow worker may still write its answer after an error has ended the
  // request.
  auto result = std::make_shared<Fold>();
  // An empty group starts no worker and keeps this seed, so it counts as homed and as not busy.
  result->value = all;  // homed: true until one is not; busy: false until one is
  err = independentAxesManager::request(
      axes, [&movement = movement_, all, result](size_t, const common::AxisTargetImpl& axis) {
        const moveable::MoverEmptyRequest mover(axis.InterfaceID, axis.Device, axis.Axis);
        auto [answer, aerr] = all ? movement.IsHomed(mover) : movement.IsBusy(mover);
        if (aerr) return aerr;
        // Taken only after the query has returned, so the axes are queried side by side and just
        // the update is serialized.
        std::lock_guard<std::mutex> guard(result->lock);
        // Homed answers true, false, true give true, false, false; busy answers false, true, false
        // give false, true, true. The order of arrival does not change the outcome.
        result->value = all ? (result->value && answer.value) : (result->value || answer.value);
        // Spelled as errors::Err and not nullptr, because both returns of the lambda must deduce
        // the same type.
        return errors::Err();
      });
  if (err) return {{}, err};
  dto::BoolResponse response;
  std::lock_guard<std::mutex> guard(result->lock);
  response.value = result->value;
  return {std::move(response), nullptr};
}

std::pair<dto::BoolResponse, errors::Err> independentAxesManager::IsHomed(const dto::AxesEmptyRequest& request) {
  return fold(request, true);
}

std::pair<dto::BoolResponse, errors::Err> independentAxesManager::IsBusy(const dto::AxesEmptyRequest& request) {
  return fold(request, false);
}

// Reads the axes one after another on the calling thread, so the values come back in group order.
// The first failure ends the loop and drops the values read so far.
std::pair<dto::DoubleArrayResponse, errors::Err> independentAxesManager::GetSetting(
    const dto::AxesGetSettingRequest& request) {
  auto [axes, err] = AxisGroupAxes(request.interfaces, request.devices, request.axes);
  if (err) return {{}, err};
  const size_t units = request.unit.size();
  // For three axes, lists of zero, one or three units pass and a list of two is refused.
  if (units > 1 && units != axes.size())
    return {{},
            errors::ErrInvalidArgument(utils::Sprintf(
                "You must specify a units once or for each axis in the group (expected %zu).", axes.size()))};
  dto::DoubleArrayResponse response;
  for (size_t i = 0; i < axes.size(); i++) {
    dto::DeviceGetSettingRequest get;
    get.interfaceId = axes[i].InterfaceID;
    get.device = axes[i].Device;
    get.axis = axes[i].Axis;
    get.setting = request.setting;
    // A single unit applies to every axis, so it must be told apart before indexing by i, which
    // would run past its end at the second axis.
    get.unit = units == 0 ? "" : units == 1 ? request.unit[0] : request.unit[i];
    auto [value, gerr] = devices_.GetSetting(get);
    if (gerr) return {{}, gerr};
    response.values.push_back(value.value);
  }
  return {std::move(response), nullptr};
}

// Joins the axis descriptions in group order with commas; an empty group yields the bare prefix.
// One failing description fails the whole call.
std::pair<dto::StringResponse, errors::Err> independentAxesManager::ToString(const dto::AxesEmptyRequest& request) {
  auto [axes, err] = AxisGroupAxes(request.interfaces, request.devices, request.axes);
  if (err) return {{}, err};
  dto::StringResponse response;
  response.value = "AxisGroup -> ";
  for (size_t i = 0; i < axes.size(); i++) {
    dto::AxisToStringRequest describe;
    describe.interfaceId = axes[i].InterfaceID;
    describe.device = axes[i].Device;
    describe.axis = axes[i].Axis;
    auto [text, terr] = devices_.AxisToString(describe);
    if (terr) return {{}, terr};
    if (i > 0) response.value += ", ";
    response.value += text.value;
  }
  return {std::move(response), nullptr};
}

// The handlers capture this, so the manager must outlive every call the gateway makes to these
// paths.
void independentAxesManager::Register() {
  auto none = [](errors::Err err) -> gateway::Reply { return err; };
  // Turns a result pair into a reply: the error if there is one, otherwise the response moved to
  // the heap under its own type.
  auto value = [](auto result) -> gateway::Reply {
    if (result.second) return result.second;
    return std::make_unique<decltype(result.first)>(std::move(result.first));
  };
  // Serves the paths that differ only in their command text. The handler keeps the bare pointer,
  // so text must outlive it, as the string literals below do.
  auto command = [this, none](const char* path, const char* text) {
    gateway_.Register<dto::AxesEmptyRequest>(
        path, [this, none, text](dto::AxesEmptyRequest& req) { return none(MoveCommand(req, text)); });
  };
  command("axes/home", "home");
  command("axes/stop", "stop");
  gateway_.Register<dto::AxesMoveRequest>(
      "axes/move_absolute", [this, none](dto::AxesMoveRequest& req) { return none(Move(req, true)); });
  gateway_.Register<dto::AxesMoveRequest>(
      "axes/move_relative", [this, none](dto::AxesMoveRequest& req) { return none(Move(req, false)); });
  command("axes/move_min", "move min");
  command("axes/move_max", "move max");
  gateway_.Register<dto::AxesEmptyRequest>(
      "axes/wait_until_idle", [this, none](dto::AxesEmptyRequest& req) { return none(WaitUntilIdle(req)); });
  gateway_.Register<dto::AxesEmptyRequest, dto::BoolResponse>("axes/is_homed",
                                           [this, value](dto::AxesEmptyRequest& req) { return value(IsHomed(req)); });
  gateway_.Register<dto::AxesEmptyRequest, dto::BoolResponse>("axes/is_busy",
                                           [this, value](dto::AxesEmptyRequest& req) { return value(IsBusy(req)); });
  gateway_.Register<dto::AxesGetSettingRequest, dto::DoubleArrayResponse>(
      "axes/get_setting", [this, value](dto::AxesGetSettingRequest& req) { return value(GetSetting(req)); });
  gateway_.Register<dto::AxesEmptyRequest, dto::StringResponse>(
      "axes/to_string", [this, value](dto::AxesEmptyRequest& req) { return value(ToString(req)); });
}

}  // namespace motion
