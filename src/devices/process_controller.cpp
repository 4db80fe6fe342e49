/*
 * Turns process controller requests into text commands for a device and its replies into typed
 * answers. The registration at the end binds gateway paths to the manager's methods, which send
 * their commands through the device manager and hand back the device's error or one of their own.
 * A process is addressed as an axis, so its number travels in the request's axis field, while
 * sensor readings are asked of the device as a whole. Reading an input takes two exchanges: the
 * source setting first, then the sensor it points to.
 */
#include "devices/process_controller.h"

#include <chrono>
#include <limits>

#include "commands/building.h"
#include "commands/command_error.h"
#include "commands/singles.h"
#include "devices/device_manager.h"
#include "utils/format.h"

namespace devices {
namespace {

// Labels for the two readings getInput can give; the number goes out as the device reported it,
// with no conversion.
constexpr const char* kThermistorUnit = "Absolute Temperature:degrees Celsius";
constexpr const char* kAnalogInputUnit = "Voltage:volts";

// Matches a rejection by its exact reason text. powerProcess calls this before it has looked at
// err, so a null error has to come out as false.
bool IsRejectedWith(const errors::Err& err, const char* reason) {
  const commands::CommandFailedErr* rejected = commands::AsCommandFailed(err);
  return rejected && rejected->Data() == reason;
}

}  // namespace

// Probes by reading a setting: a successful reply means yes whatever its value, and BADCOMMAND
// means no. Another failure leaves the question open, so it is returned as an error and the false
// beside it is no verdict.
std::pair<bool, errors::Err> IsUnidentifiedDeviceProcessController(communication::RequestManager& requests,
                                                                   int32_t device) {
  auto [reply, err] = commands::SingleCommand(requests, {device, 1, 0, "get process.control.mode"});
  if (!err) return {true, nullptr};
  if (IsRejectedWith(err, "BADCOMMAND")) return {false, nullptr};
  return {false, err};
}

std::pair<bool, errors::Err> processControllerManager::isDeviceProcessController(
    const common::DeviceTargetImpl& target) {
  auto [info, err] = device_.GetDeviceInfo(target);
  if (err) return {false, err};
  // Without identification there is no command tree to consult, so the device is let through; true
  // here does not prove that it has processes.
  if (!info->IsIdentified()) return {true, nullptr};
  const auto axes = info->GetAxes();
  if (axes.empty()) return {false, nullptr};
  // The first axis stands for the whole device. A missing tree counts as no.
  const auto& tree = axes.front()->GetCommandIssuingInfo().CommandTree;
  return {tree && tree->GetParamsInfo({"process", "on"}).second, nullptr};
}

errors::Err processControllerManager::errIfNotDeviceProcessController(const common::DeviceTargetImpl& target) {
  auto [is, err] = isDeviceProcessController(target);
  // The lookup error goes first: is comes back false on failure too, and would otherwise be
  // reported as the wrong kind of device.
  if (err) return err;
  if (!is) return errors::ErrInvalidArgument("This device is not a Process Controller");
  return nullptr;
}

errors::Err processControllerManager::enableProcess(const dto::ProcessOn& request) {
  return commands::SingleRequestAxis(device_, request, request.on ? "driver enable" : "driver disable").second;
}

// A duration of 0 means on without a time limit and sends the plain "process on". Another duration
// is filled into the "?" of "process on ?" together with its unit. When switching off, the
// duration is ignored.
errors::Err processControllerManager::powerProcess(const dto::ProcessOn& request) {
  std::string command = "process off";
  if (request.on && request.duration == 0) {
    command = "process on";
  } else if (request.on) {
    const commands::CommandArgImpl duration(request.duration, request.unit);
    auto [built, berr] = device_.BuildCommand(request, {"process", "on", "?"}, {&duration});
    if (berr) return berr;
    command = std::move(built);
  }
  auto [reply, err] = commands::SingleRequestAxis(device_, request, command);
  // One rejection is reworded to name the settings to correct; other outcomes, success included,
  // fall through unchanged.
  if (IsRejectedWith(err, "INVALIDLIMITS")) {
    return errors::ErrNotSupported(
        "You cannot turn this process on. Ensure 'process.control.voltage.min' is less than "
        "'process.control.voltage.max'.");
  }
  return err;
}

std::pair<dto::ProductProcessControllerSource, errors::Err> processControllerManager::getSource(
    const common::AxisTargetImpl& target) {
  auto [reply, err] = commands::SingleRequestAxis(device_, target, "get process.control.source");
  if (err) return {{}, err};
  auto [value, perr] = reply.DataAsInt();
  if (perr) return {{}, perr};
  // An integer that maps to no known source is answered as NotSupported, with the number in the
  // message, instead of being read as some default sensor.
  auto source = dto::ProductProcessControllerSource::FromSettingValue(value);
  if (!source) {
    return {{},
            errors::ErrNotSupported(utils::Sprintf(
                "Unexpected process control source %d. You may need a newer version of QRN to support this product.",
                value))};
  }
  return {std::move(*source), nullptr};
}

std::pair<dto::Measurement, errors::Err> processControllerManager::getInput(const common::AxisTargetImpl& target) {
  auto [source, err] = getSource(target);
  if (err) return {{}, err};
  // Whatever is not a thermistor is read as an analog input, so a further sensor kind needs its
  // own branch for command and unit. Port 2 gives "get sensor.temperature.2" for a thermistor and
  // "io get ai 2" otherwise.
  const bool thermistor = source.sensor == dto::ProductProcessControllerSourceSensor::Thermistor;
  const std::string command = thermistor ? utils::Sprintf("get sensor.temperature.%d", source.port)
                                         : utils::Sprintf("io get ai %d", source.port);
  // The sensors belong to the device, not to the process.
  auto [reply, rerr] = commands::SingleRequestDevice(device_, target, command);
  if (rerr) return {{}, rerr};
  auto [value, perr] = reply.DataAsFloat();
  if (perr) return {{}, perr};
  dto::Measurement m;
  m.value = value;
  m.unit = thermistor ? kThermistorUnit : kAnalogInputUnit;
  return {std::move(m), nullptr};
}

errors::Err processControllerManager::setSource(const dto::SetProcessControllerSource& request) {
  if (!request.source) return errors::ErrInvalidArgument("The process control source is missing.");
  return commands::SingleRequestAxis(
             device_, request,
             utils::Sprintf("set process.control.source %lld", static_cast<long long>(request.source->SettingValue())))
      .second;
}

errors::Err processControllerManager::bridge(const dto::ProcessOn& request) {
  // Applies to removing a bridge as well: process 2 is refused before anything is sent, whether on
  // is true or false.
  if (request.axis % 2 == 0) {
    return errors::ErrInvalidArgument(utils::Sprintf(
        "Cannot create a bridge from process %d. Bridges must be created from odd-numbered processes", request.axis));
  }
  return commands::SingleRequestAxis(device_, request, utils::Sprintf("set driver.bipolar %d", request.on ? 1 : 0))
      .second;
}

std::pair<bool, errors::Err> processControllerManager::isBridge(const common::AxisTargetImpl& target) {
  // Works on a copy because target is const. Process 4 is asked as 3 and 3 stays 3, so both halves
  // of a bridge give the same answer. Subtracting from the lowest int32_t would overflow, hence
  // the bound.
  common::AxisTargetImpl odd = target;
  // A bridge is kept by its odd process. (The lowest number stays as it is
  // and is refused when sent.)
  if (odd.Axis % 2 == 0 && odd.Axis > std::numeric_limits<int32_t>::min()) odd.Axis -= 1;
  auto [reply, err] = commands::SingleRequestAxis(device_, odd, "get driver.bipolar");
  if (err) return {false, err};
  auto [value, perr] = reply.DataAsInt();
  if (perr) return {false, perr};
  return {value == 1, nullptr};
}

// The handlers capture this, so the manager must outlive the gateway's use of them.
void processControllerManager::register_(ioc::GatewayManager& gateway) {
  gateway.Register<dto::DeviceEmptyRequest>(
      "process_controller/verify",
      [this](dto::DeviceEmptyRequest& req) -> gateway::Reply { return errIfNotDeviceProcessController(req); });
  gateway.Register<dto::ProcessOn>("process-controller/enable",
                                   [this](dto::ProcessOn& req) -> gateway::Reply { return enableProcess(req); });
  gateway.Register<dto::ProcessOn>("process-controller/on",
                                   [this](dto::ProcessOn& req) -> gateway::Reply { return powerProcess(req); });
  gateway.Register<dto::AxisEmptyRequest, dto::Measurement>(
      "process_controller/get_input", [this](dto::AxisEmptyRequest& req) -> gateway::Reply {
        // On failure m is just an empty placeholder, so err is checked before it is moved into the
        // reply.
        auto [m, err] = getInput(req);
        if (err) return err;
        return std::make_unique<dto::Measurement>(std::move(m));
      });
  gateway.Register<dto::AxisEmptyRequest, dto::ProductProcessControllerSource>(
      "process_controller/get_source", [this](dto::AxisEmptyRequest& req) -> gateway::Reply {
        auto [source, err] = getSource(req);
        if (err) return err;
        return std::make_unique<dto::ProductProcessControllerSource>(std::move(source));
      });
  gateway.Register<dto::SetProcessControllerSource>(
      "process_controller/set_source",
      [this](dto::SetProcessControllerSource& req) -> gateway::Reply { return setSource(req); });
  gateway.Register<dto::ProcessOn>("process_controller/bridge",
                                   [this](dto::ProcessOn& req) -> gateway::Reply { return bridge(req); });
  gateway.Register<dto::AxisEmptyRequest, dto::BoolResponse>(
      "process_controller/is_bridge", [this](dto::AxisEmptyRequest& req) -> gateway::Reply {
        auto [is, err] = isBridge(req);
        if (err) return err;
        auto out = std::make_unique<dto::BoolResponse>();
        out->value = is;
        return out;
      });
}

}  // namespace devices
