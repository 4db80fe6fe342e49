// Single-axis movements: moves of every kind, sinusoids, homing, stopping,
// the broadcast home and stop of a whole connection, and the busy and
// homed queries; the motion root and the registration of the paths.
#include <charconv>
#include <cmath>
#include <limits>

#include "commands/building.h"
#include "commands/command_error.h"
#include "commands/replies.h"
#include "commands/singles.h"
#include "dto/requests_motion.h"
#include "dto/requests_wait.h"
#include "motion/motion.h"
#include "utils/format.h"
#include "utils/number_format.h"

namespace motion {
namespace {

// Turns motion requests into ASCII command text, sends it and maps the replies to errors or
// response objects. Single-axis movements build their text here and go through moveCommand, which
// looks up the connection and leaves sending, fault checks and waiting to MoveCommand. The
// broadcast commands collect a reply from several devices and check and wait for them one after
// another. Registration binds gateway paths to these methods with handlers that hold a pointer to
// the manager, so the manager has to live as long as the gateway can call them.
constexpr const char* kCyclicOnly =
    "Cyclic Direction and Extra Cycles arguments are only supported on devices in Cyclic mode. Consult the "
    "ASCII protocol manual for more information.";
constexpr const char* kCyclesWithoutDirection = "Cyclic Direction must be specified when Extra Cycles is used.";

// A plain range test, which holds only while Abs is the lowest and Index the highest value of the
// enum and there are no gaps between them.
bool IsKnownMoveType(dto::AxisMoveType type) {
  const auto n = static_cast<int32_t>(type);
  return n >= static_cast<int32_t>(dto::AxisMoveType::Abs) && n <= static_cast<int32_t>(dto::AxisMoveType::Index);
}

// Positions and distances go to the device as integers; a native value that
// is no number or beyond the widest integer a device takes has no text
// that means it.
errors::Err CheckNativeArgument(double native, double given, const std::string& unit) {
  // The largest 64-bit integer has no exact double and would round up to 2^63, so the bound is
  // 2^63 itself and the comparison is strict. The greatest double that passes is
  // 9223372036854774784.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isfinite(native) && native > -kLimit && native < kLimit) return nullptr;
  // The message shows the value as the caller gave it, with its unit, and not the converted one
  // that was tested.
  std::string what = utils::FormatShortest(given);
  if (!unit.empty()) what += " " + unit;
  return errors::ErrInvalidArgument("The move argument " + what +
                                    " is not a finite number within the device's integer range.");
}

// An error of another kind than a failed command yields null from AsCommandFailed and so counts as
// no match.
bool IsRejection(const errors::Err& err, const char* reason) {
  const commands::CommandFailedErr* failed = commands::AsCommandFailed(err);
  return failed && failed->Data() == reason;
}

}  // namespace

// Picks plain or scientific notation by the decimal exponent: from -4 to 5 the count is written
// plainly, outside that range scientifically. 250000 is "2.5e+05" with exponent 5 and goes out as
// plain digits; 1000000 has exponent 6 and stays "1e+06"; 0.00001 has exponent -5 and stays
// "1e-05".
std::string FormatSinCount(double count) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, count, std::chars_format::scientific);
  if (ec != std::errc()) return utils::FormatShortest(count);
  const std::string scientific(buf, end);
  const size_t e = scientific.find('e');
  if (e == std::string::npos) return scientific;  // nan, inf
  // The exponent is read back from the text, so it is the one left after rounding to the shortest
  // form, and no logarithm can be off by one at a power of ten.
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  if (exponent >= -4 && exponent <= 5) return utils::FormatShortestPlain(count);
  return scientific;  // "1e+06": a sign and at least two digits
}

// ---- movement commands -------------------------------------------------------------------------

errors::Err movementManager::moveCommand(const moveable::WaitUntilIdleMoverRequest& request,
                                         const std::string& command) {
  auto [connection, err] = devices_.GetInterface(request.InterfaceID);
  if (err) return err;
  return MoveCommand(*connection,
                     {request.InterfaceID, request.Device, request.MoverNumber, request.WaitUntilIdle}, command);
}

// Builds the words and their arguments side by side: the nth "?" in words is filled by the nth
// entry of args, so the two must be extended together and in the order argument, speed,
// acceleration. An absolute move with all three becomes "move abs ? ? ?", with direction and
// cycles, if given, between the first and the second "?".
errors::Err movementManager::Move(const moveable::MoveRequest& request) {
  // Tested first, because the type is later turned into a command word and an unknown number has
  // none.
  if (!IsKnownMoveType(request.Type))
    return errors::ErrInvalidArgument(utils::Sprintf("Move type %d is not one of the move types.",
                                                     static_cast<int32_t>(request.Type)));
  const bool hasArg = request.Type != dto::AxisMoveType::Max && request.Type != dto::AxisMoveType::Min;
  // An index move carries its argument in the integer field; the other types that take one use the
  // floating-point field.
  const double arg = request.Type == dto::AxisMoveType::Index ? static_cast<double>(request.ArgInt) : request.Arg;
  // A value that is not finite fails the check whatever its unit, so this return always carries an
  // error and nothing is built or sent.
  if (hasArg && !std::isfinite(arg)) return CheckNativeArgument(arg, arg, request.Unit);

  std::vector<std::string> words = {"move", dto::AxisMoveTypeWord(request.Type)};
  std::vector<commands::CommandArgImpl> args;
  if (hasArg) {
    words.push_back("?");
    args.emplace_back(arg, request.Unit);
  }
  const bool cyclic = request.CyclicDirection.has_value();
  if (cyclic) {
    switch (*request.CyclicDirection) {
      case dto::CyclicDirection::Positive:
        words.push_back("pos");
        break;
      case dto::CyclicDirection::Negative:
        words.push_back("neg");
        break;
      case dto::CyclicDirection::Shortest:
        words.push_back("shortest");
        break;
      default:
        break;  // no word, but still a direction given
    }
  }
  if (request.ExtraCycles) {
    // Extra cycles need a direction in the request, even one that adds no word, since only its
    // presence is tested.
    if (!cyclic) return errors::ErrInvalidArgument(kCyclesWithoutDirection);
    words.push_back("cycles");
    words.push_back(std::to_string(*request.ExtraCycles));
  }

  double speed = request.Velocity;
  std::string speedUnit = request.VelocityUnit;
  // Acceleration comes after the speed in the command, so it cannot be sent alone: without a speed
  // in between, the device would read it as the speed. The axis's own maxspeed fills the gap. A
  // velocity move needs no filler, because its main argument is already the speed.
  if (request.Acceleration != 0 && speed == 0 && request.Type != dto::AxisMoveType::Vel) {
    auto [reply, err] = commands::SingleRequestAxisNumber(devices_, {request.InterfaceID, request.Device},
                                                          request.MoverNumber, "get maxspeed");
    if (err) return err;
    auto [maxspeed, perr] = reply.DataAsFloat();
    if (perr) return perr;
    speed = maxspeed;
    // The setting was read in the device's native units, so a unit left over from the request
    // would convert it a second time.
    speedUnit.clear();
  }
  if (speed != 0) {
    words.push_back("?");
    args.emplace_back(speed, speedUnit);
  }
  if (request.Acceleration != 0) {
    words.push_back("?");
    // An infinite acceleration is sent as 0, as infinity has no text in the command.
    const double accel = request.Acceleration > std::numeric_limits<double>::max() ? 0 : request.Acceleration;
    args.emplace_back(accel, request.AccelerationUnit);
  }

  const common::AxisTargetImpl target = request.AsAxis();
  // BuildCommand takes pointers into args, so they are gathered only once args is complete; a
  // later emplace_back could move the elements and leave them dangling.
  std::vector<const common::CommandArg*> pointers;
  for (const auto& a : args) pointers.push_back(&a);
  auto [command, berr] = devices_.BuildCommand(target, words, pointers);
  if (berr) {
    // With a direction given, a command the device does not know is put down to the cyclic
    // arguments. The same message is used below when the device itself answers CYCLICONLY.
    if (cyclic && berr->Type() == dto::Errors::NotSupported) return errors::ErrInvalidArgument(kCyclicOnly);
    return berr;
  }
  if (hasArg) {
    // Repeats the conversion of the first "?" to see the number behind the text. A finite argument
    // can still leave the integer range once its unit is applied, and this stops it before
    // anything is sent.
    auto [native, cerr] =
        devices_.ConvertUnitForCommandArg(target, words, 0, arg, request.Unit, common::ConversionMode::ToNative);
    if (cerr) return cerr;
    if (auto rangeErr = CheckNativeArgument(native, arg, request.Unit)) return rangeErr;
  }
  errors::Err err = moveCommand(request, command);
  if (err && cyclic && IsRejection(err, "CYCLICONLY")) return errors::ErrInvalidArgument(kCyclicOnly);
  return err;
}

errors::Err movementManager::MoveSin(const moveable::MoveSinRequest& request) {
  std::vector<std::string> words = {"move", "sin", "?", "?"};
  const commands::CommandArgImpl amplitude(request.Amplitude, request.AmplitudeUnits);
  const commands::CommandArgImpl period(request.Period, request.PeriodUnits);
  // A count of zero is left out of the command altogether.
  if (request.Count != 0) words.push_back(FormatSinCount(request.Count));
  auto [command, err] = devices_.BuildCommand(request.AsAxis(), words, {&amplitude, &period});
  if (err) return err;
  return moveCommand(request, command);
}

errors::Err movementManager::Home(const moveable::WaitUntilIdleMoverRequest& request) {
  return moveCommand(request, "home");
}

errors::Err movementManager::Stop(const moveable::WaitUntilIdleMoverRequest& request) {
  return moveCommand(request, "stop");
}

errors::Err movementManager::MoveSinStop(const moveable::WaitUntilIdleMoverRequest& request) {
  return moveCommand(request, "move sin stop");
}

std::pair<dto::BoolResponse, errors::Err> movementManager::IsBusy(const moveable::MoverEmptyRequest& request) {
  auto [reply, err] =
      commands::SingleRequestAxisNumber(devices_, {request.InterfaceID, request.Device}, request.MoverNumber, "");
  if (err) return {{}, err};
  dto::BoolResponse out;
  // Any status other than IDLE counts as busy.
  out.value = reply.Status != "IDLE";
  return {out, nullptr};
}

std::pair<dto::BoolResponse, errors::Err> movementManager::IsHomed(const moveable::MoverEmptyRequest& request) {
  auto [requests, err] = devices_.GetRequests(request.InterfaceID);
  if (err) return {{}, err};
  auto [flags, reply, werr] = devices::GetAxisWarnings(*requests, request.Device, request.MoverNumber, false);
  if (werr) return {{}, werr};
  dto::BoolResponse out;
  // Homed means that neither "WR" nor "WH" is set; either one alone makes the answer false.
  out.value = flags.Check.count("WR") == 0 && flags.Check.count("WH") == 0;
  return {out, nullptr};
}

errors::Err movementManager::WaitUntilIdle(const moveable::WaitUntilIdleRequest& request) {
  dto::DeviceWaitUntilIdleRequest wait;
  wait.interfaceId = request.InterfaceID;
  wait.device = request.Device;
  wait.axis = request.MoverNumber;
  wait.throwErrorOnFault = request.ThrowErrorOnFault;
  return devices_.WaitUntilIdleRequest(wait);
}

// Sends one broadcast and works through the collected replies. A failing device does not end the
// loop, so the others are still checked and waited for, but a single failure makes the whole call
// return an error without the address list. With several failures the last one is reported.
std::pair<std::unique_ptr<dto::Message>, errors::Err> movementManager::moveAllCommand(int32_t interfaceId,
                                                                                      bool waitUntilIdle,
                                                                                      const std::string& text) {
  auto [connection, err] = devices_.GetInterface(interfaceId);
  if (err) return {nullptr, err};
  auto requests = connection->Requests();
  communication::RequestOptions collect;
  collect.CollectMultiple = true;
  collect.Timeout = std::chrono::nanoseconds::zero();  // the connection's default
  const communication::Command command{0, 0, 0, text};
  auto [replies, rerr] = requests->Request(command, collect);
  if (rerr) return {nullptr, rerr};

  auto out = std::make_unique<dto::DeviceOnAllResponse>();
  errors::Err last;  // the error of the last failing reply
  for (const communication::Response& reply : replies) {
    if (errors::Err rejected = commands::CheckOk(reply, command)) {
      // Such a device is skipped without an error and without an entry in the address list. If
      // every reply is of this kind, the call succeeds with an empty list.
      if (IsRejection(rejected, "BADCOMMAND")) continue;  // a device without the command
      last = rejected;
      out->deviceAddresses.push_back(reply.Device);
      continue;
    }
    auto [flags, cerr] = CheckMoveReplyErrors(*requests, reply);
    if (cerr) {
      last = cerr;
    } else if (waitUntilIdle) {
      // Devices are waited for in turn. They move at the same time, so a later one has often
      // finished when its wait begins. Axis 0 stands for the whole device.
      if (errors::Err werr = WaitForMovementToComplete(*connection, {interfaceId, reply.Device, 0}, flags))
        last = werr;
    }
    out->deviceAddresses.push_back(reply.Device);
  }
  if (last) return {nullptr, last};
  return {std::move(out), nullptr};
}

// ---- the motion root and its paths -------------------------------------------------------------

MotionManager::MotionManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices)
    : movement(std::make_unique<movementManager>(gateway, devices)),
      lockstep(std::make_unique<lockstepManager>(gateway, devices)),
      axisGroups(std::make_unique<independentAxesManager>(gateway, devices, *movement)) {}

errors::Err MotionManager::DriverDisable(const common::AxisTargetImpl& target) {
  return movement->DriverDisable(moveable::MoverEmptyRequest(target.InterfaceID, target.Device, target.Axis));
}

errors::Err MotionManager::DriverEnable(const common::AxisTargetImpl& target, std::chrono::nanoseconds timeout) {
  return movement->DriverEnable(moveable::MoverEmptyRequest(target.InterfaceID, target.Device, target.Axis),
                                timeout);
}

std::pair<std::vector<int32_t>, errors::Err> MotionManager::GetLockstepAxes(const common::DeviceTargetImpl& target,
                                                                           int32_t lockstepGroupId) {
  return lockstep->getLockstepAxes(target, lockstepGroupId);
}

// The managers live on the heap behind the root, so the addresses their handlers capture stay
// valid when the returned pointer is moved. They stop being valid when the root is destroyed.
std::unique_ptr<MotionManager> NewMotionManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices) {
  auto m = std::make_unique<MotionManager>(gateway, devices);
  m->movement->Register();
  m->lockstep->Register();
  m->axisGroups->Register();  // after the single-axis and lockstep paths
  return m;
}

void movementManager::Register() {
  auto none = [](errors::Err err) -> gateway::Reply { return err; };
  // Wraps a result pair for the gateway: the error wins if there is one, otherwise the value moves
  // into a heap object of its own type.
  auto value = [](auto result) -> gateway::Reply {
    if (result.second) return result.second;
    return std::make_unique<decltype(result.first)>(std::move(result.first));
  };
  gateway_.Register<dto::AxisEmptyRequest>("device/driver_disable", [this, none](dto::AxisEmptyRequest& req) {
    return none(DriverDisable(req));
  });
  gateway_.Register<dto::DriverEnableRequest>("device/driver_enable", [this, none](dto::DriverEnableRequest& req) {
    return none(DriverEnable(req, req.TimeoutDuration()));
  });
  gateway_.Register<dto::DeviceHomeRequest>("device/home",
                                            [this, none](dto::DeviceHomeRequest& req) { return none(Home(req)); });
  gateway_.Register<dto::DeviceOnAllRequest, dto::DeviceOnAllResponse>(
      "device/home_all", [this](dto::DeviceOnAllRequest& req) -> gateway::Reply {
        auto [out, err] = moveAllCommand(req.interfaceId, req.waitUntilIdle, "home");
        if (err) return err;
        // The explicit move is needed, because a structured binding is not moved implicitly on
        // return and a unique_ptr cannot be copied.
        return std::move(out);
      });
  gateway_.Register<dto::DeviceMoveRequest>("device/move",
                                            [this, none](dto::DeviceMoveRequest& req) { return none(Move(req)); });
  gateway_.Register<dto::DeviceMoveSinRequest>(
      "device/move_sin", [this, none](dto::DeviceMoveSinRequest& req) { return none(MoveSin(req)); });
  gateway_.Register<dto::DeviceStopRequest>(
      "device/move_sin_stop", [this, none](dto::DeviceStopRequest& req) { return none(MoveSinStop(req)); });
  gateway_.Register<dto::AxisEmptyRequest, dto::BoolResponse>("device/is_busy",
                                           [this, value](dto::AxisEmptyRequest& req) { return value(IsBusy(req)); });
  gateway_.Register<dto::AxisEmptyRequest, dto::BoolResponse>("device/is_homed",
                                           [this, value](dto::AxisEmptyRequest& req) { return value(IsHomed(req)); });
  gateway_.Register<dto::DeviceStopRequest>("device/stop",
                                            [this, none](dto::DeviceStopRequest& req) { return none(Stop(req)); });
  gateway_.Register<dto::DeviceOnAllRequest, dto::DeviceOnAllResponse>(
      "device/stop_all", [this](dto::DeviceOnAllRequest& req) -> gateway::Reply {
        auto [out, err] = moveAllCommand(req.interfaceId, req.waitUntilIdle, "stop");
        if (err) return err;
        return std::move(out);
      });
  gateway_.Register<dto::AxisEmptyRequest, dto::IntResponse>(
      "device/get_index_position", [this, value](dto::AxisEmptyRequest& req) { return value(GetIndexPosition(req)); });
  gateway_.Register<dto::AxisEmptyRequest, dto::IntResponse>(
      "device/get_index_count", [this, value](dto::AxisEmptyRequest& req) { return value(GetNumberOfIndices(req)); });
  gateway_.Register<dto::AxisEmptyRequest, dto::BoolResponse>("device/is_parked",
                                           [this, value](dto::AxisEmptyRequest& req) { return value(IsParked(req)); });
  gateway_.Register<dto::AxisEmptyRequest>("device/park",
                                           [this, none](dto::AxisEmptyRequest& req) { return none(Park(req)); });
  gateway_.Register<dto::AxisEmptyRequest>("device/unpark",
                                           [this, none](dto::AxisEmptyRequest& req) { return none(Unpark(req)); });
}

}  // namespace motion
