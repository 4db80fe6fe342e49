/*
 * Ties the gateway's microscopy paths to the manager's methods, and holds the provider registry
 * and two device searches. A request enters through the lambda registered for its path, which
 * calls one manager method; the method yields an error, a value paired with an error, or in one
 * case a plain string, and the lambda turns this into the reply, with an error taking precedence
 * over a value. The searches consult the records of identified devices first and put a question on
 * the connection only when the records leave the matter open. The lambdas keep the manager's
 * address, so it has to stay alive for as long as the gateway may call them.
 */
#include "microscopy/microscopy.h"
#include "dbservice/dto/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "commands/singles.h"
#include "microscopy/internal.h"
#include "utils/format.h"

namespace microscopy {
namespace {

// Serves the paths that have nothing to return: a null error becomes a default-constructed Reply,
// which stands for success without a payload.
gateway::Reply None(const errors::Err& err) {
  if (err) return err;
  return gateway::Reply{};
}

// Serves the paths that return a single value. Response needs a member called value that can take
// the result. The error is tested first, so the filler value that accompanies a failure never
// reaches the caller.
template <class Response, class Value>
gateway::Reply Answer(std::pair<Value, errors::Err> result) {
  if (result.second) return result.second;
  auto out = std::make_unique<Response>();
  out->value = std::move(result.first);
  return out;
}

// Builds the error for an ambiguous search. The addresses are sorted as text, not as numbers, so
// {2, 10, 1} is listed as "1, 10, 2"; the order is stable whatever order the devices answered in.
errors::Err Multiple(const std::string& name, std::vector<int32_t> addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (int32_t a : addresses) texts.push_back(std::to_string(a));
  std::sort(texts.begin(), texts.end());
  std::string list;
  for (const std::string& t : texts) list += (list.empty() ? "" : ", ") + t;
  return std::make_shared<errors::DeviceDetectionFailedError>(
      utils::Sprintf("Multiple %s devices found on the connection. Provide an address to specify one (found %s).",
                     name.c_str(), list.c_str()),
      errors::kDetectionMultiple);
}

errors::Err Detection(const std::string& message, int type) {
  return std::make_shared<errors::DeviceDetectionFailedError>(message, type);
}

bool Contains(const std::vector<int32_t>& ids, int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Decides from the record alone, without asking the device. Axes count from 1, and one axis that
// knows the setting is enough. A device without axes therefore gives false, even if it has the
// setting at device level.
bool KnowsSetting(const std::shared_ptr<ioc::DeviceInfo>& device, const std::string& setting) {
  for (size_t axis = 1; axis <= device->GetAxes().size(); axis++) {
    // An axis whose command information can't be had, or that has no settings table, is passed
    // over instead of failing the whole check.
    auto [info, err] = device->GetCommandIssuingInfo(static_cast<int32_t>(axis));
    if (!err && info.SettingsTable && info.SettingsTable->GetParamInfo(setting).second) return true;
  }
  return false;
}

}  // namespace

// Without a precision, to_chars writes the fewest digits that read back as the same double, and
// the fixed format rules out an exponent: 0.1 gives "0.1" and 1e6 gives "1000000".
std::string FormatShortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // Fixed notation can outgrow the buffer: 1e100 needs 101 characters. Such a value falls back to
  // six decimals instead of returning a truncated number.
  if (ec != std::errc()) return utils::Sprintf("%f", value);
  return std::string(buf, end);
}

std::unique_ptr<microscopyManager> NewMicroscopy(ioc::GatewayManager& gateway, ioc::Units& units,
                                                 ioc::DeviceManager& devices, ioc::DeviceIO& deviceIO,
                                                 ioc::StorageManager& storage) {
  auto m = std::make_unique<microscopyManager>(gateway, units, devices, deviceIO, storage);
  // The callbacks capture this pointer, so they are registered on the heap object. Its address
  // stays the same when the unique_ptr is handed to the caller.
  m->registerCallbacks();
  return m;
}

// ---- provider registry ----------------------------------------------------------------------------

std::pair<std::shared_ptr<ioc::AutofocusProvider>, bool> microscopyManager::GetAutofocusProvider(int32_t handle) {
  // The caller gets its own shared reference, so a provider that is removed meanwhile stays alive
  // until the caller is done with it.
  auto found = autofocusProviders_.Load(handle);
  if (!found) return {nullptr, false};
  return {*found, true};
}

int32_t microscopyManager::RegisterAutofocusProvider(std::shared_ptr<ioc::AutofocusProvider> provider) {
  // The token made by the store is the handle that the lookup and the removal expect.
  return autofocusProviders_.Store(std::move(provider));
}

std::pair<std::shared_ptr<ioc::AutofocusProvider>, bool> microscopyManager::RemoveAutofocusProvider(int32_t handle) {
  // The removed provider is handed back, so the caller decides when this reference ends. An
  // unknown handle, or one removed before, gives {nullptr, false} and no error.
  auto removed = autofocusProviders_.Delete(handle);
  if (!removed) return {nullptr, false};
  return {*removed, true};
}

std::pair<std::shared_ptr<ioc::AutofocusProvider>, errors::Err> microscopyManager::getAutofocusProvider(
    int32_t handle) {
  // Turns the plain "not found" of the public lookup into an error that a path can return as it
  // is.
  auto [provider, found] = GetAutofocusProvider(handle);
  if (!found)
    return {nullptr, errors::ErrInvalidOperation(utils::Sprintf("Autofocus provider with id %d not found.", handle))};
  return {provider, nullptr};
}

// ---- location ---------------------------------------------------------------------------------------

std::pair<int32_t, errors::Err> microscopyManager::locateDevice(
    communication::RequestManager& requests, const std::vector<std::shared_ptr<ioc::DeviceInfo>>& identified,
    const std::string& name, const std::vector<int32_t>& ids, int32_t address) {
  // Devices whose records already show a wanted product. They settle most questions below without
  // any exchange on the connection.
  std::vector<int32_t> candidates;
  for (const auto& device : identified)
    if (Contains(ids, device->GetProduct().DeviceID)) candidates.push_back(device->GetAddress());

  // Address 0 means that the caller leaves the choice to the search, which succeeds only if
  // exactly one device fits. Two or more are an error, since picking one could move the wrong
  // device.
  if (address == 0) {
    if (candidates.size() == 1) return {candidates[0], nullptr};
    if (candidates.size() > 1) return {0, Multiple(name, candidates)};
    auto notFound = [&] {
      return Detection(utils::Sprintf("Device %s not found on the connection.", name.c_str()),
                       errors::kDetectionNotFound);
    };
    // No record matched, so every device on the connection is asked for its id. This finds devices
    // that have not been identified yet.
    auto [replies, err] = commands::BroadcastCommand(requests, communication::Command{0, 0, 0, "get device.id"});
    // A time-out of a broadcast means that nobody answered, which is reported as a missing device.
    // This test has to come before the general one, which would pass the time-out on.
    if (err && err->Type() == dto::Errors::RequestTimeout) return {0, notFound()};
    if (err) return {0, err};
    std::vector<int32_t> found;
    for (const auto& reply : replies) {
      // A reply that is not an integer, such as a rejection, only drops that device from the
      // search; it must not spoil the answers of the others.
      auto [value, perr] = reply.DataAsInt();
      if (!perr && Contains(ids, value)) found.push_back(reply.Device);
    }
    if (found.size() == 1) return {found[0], nullptr};
    if (found.empty()) return {0, notFound()};
    return {0, Multiple(name, found)};
  }

  // With an explicit address a matching record is enough, and the device is not asked again.
  if (Contains(candidates, address)) return {address, nullptr};
  auto [reply, err] = commands::SingleCommand(requests, communication::Command{address, 0, 0, "get device.id"});
  if (err && err->Type() == dto::Errors::RequestTimeout)
    return {0, Detection(utils::Sprintf("Device %s with address %d not found on the connection.", name.c_str(), address),
                         errors::kDetectionNotFound)};
  if (err) return {0, err};
  auto [value, perr] = reply.DataAsInt();
  if (perr) return {0, perr};
  if (Contains(ids, value)) return {address, nullptr};
  // The device answered but is of another product. Looking for ids {50852, 53217} at an address
  // that replies 53115 ends here, and the message names 53115, so the user sees what is really
  // connected there.
  return {0, Detection(utils::Sprintf("Device %s with address %d does not match (found device with device.id %d).",
                                      name.c_str(), address, value),
                       errors::kDetectionWrongDevice)};
}

std::tuple<int32_t, std::shared_ptr<ioc::DeviceInfo>, errors::Err> microscopyManager::locateDeviceBasedOnSetting(
    communication::RequestManager& requests, const std::vector<std::shared_ptr<ioc::DeviceInfo>>& identified,
    const std::string& name, const std::string& setting, int32_t address) {
  // The same course as locateDevice, but a device qualifies by knowing the setting. Whole records
  // are collected instead of addresses, because the record is part of the result.
  std::vector<std::shared_ptr<ioc::DeviceInfo>> candidates;
  for (const auto& device : identified)
    if (KnowsSetting(device, setting)) candidates.push_back(device);

  if (address == 0) {
    if (candidates.size() == 1) return {candidates[0]->GetAddress(), candidates[0], nullptr};
    if (candidates.size() > 1) {
      std::vector<int32_t> addresses;
      for (const auto& c : candidates) addresses.push_back(c->GetAddress());
      return {0, nullptr, Multiple(name, addresses)};
    }
    auto notFound = [&] {
      return Detection(utils::Sprintf("%s not found on the connection.", name.c_str()), errors::kDetectionNotFound);
    };
    auto [replies, err] = commands::BroadcastCommand(requests, communication::Command{0, 0, 0, "get " + setting});
    if (err && err->Type() == dto::Errors::RequestTimeout) return {0, nullptr, notFound()};
    if (err) return {0, nullptr, err};
    std::vector<int32_t> found;
    // Knowing the setting is judged by the reply flag alone; the value is not looked at. Devices
    // without the setting reject the command and drop out here.
    for (const auto& reply : replies)
      if (reply.ReplyFlag == "OK") found.push_back(reply.Device);
    // The device was found by its answer and not through a record, so the record is null although
    // the search succeeded. Callers have to check it before use.
    if (found.size() == 1) return {found[0], nullptr, nullptr};
    if (found.empty()) return {0, nullptr, notFound()};
    return {0, nullptr, Multiple(name, found)};
  }

  for (const auto& c : candidates)
    if (c->GetAddress() == address) return {address, c, nullptr};
  auto [reply, err] = commands::SingleCommand(requests, communication::Command{address, 0, 0, "get " + setting});
  if (err && err->Type() == dto::Errors::RequestTimeout)
    return {0, nullptr,
            Detection(utils::Sprintf("%s with address %d not found on the connection.", name.c_str(), address),
                      errors::kDetectionNotFound)};
  // This rejection is how a device says that it lacks the setting, so it becomes a wrong-device
  // error that names the setting. It must be tested before the general return, which would pass on
  // the bare rejection.
  if (RejectedWith(err, "BADCOMMAND"))
    return {0, nullptr,
            Detection(utils::Sprintf("Device with address %d does not have setting %s and is not the expected %s.",
                                     address, setting.c_str(), name.c_str()),
                      errors::kDetectionWrongDevice)};
  if (err) return {0, nullptr, err};
  return {address, nullptr, nullptr};
}

// ---- paths ------------------------------------------------------------------------------------------

void microscopyManager::registerCallbacks() {
  // The first template argument is the request type and the second, where given, the response
  // type. Each lambda has to return that response type or an error.
  auto& gw = gateway_;
  gw.Register<dto::ObjectiveChangerRequest, dto::ObjectiveChangerCreateResponse>(
      "objective_changer/detect", [this](dto::ObjectiveChangerRequest& req) -> gateway::Reply {
        auto [found, err] = objectiveChangeDetect(req);
        if (err) return err;
        return std::make_unique<dto::ObjectiveChangerCreateResponse>(std::move(found));
      });
  gw.Register<dto::ObjectiveChangerChangeRequest>(
      "objective_changer/change",
      [this](dto::ObjectiveChangerChangeRequest& req) -> gateway::Reply { return None(objectiveChangerChangeRequest(req)); });
  gw.Register<dto::ObjectiveChangerRequest>(
      "objective_changer/release",
      [this](dto::ObjectiveChangerRequest& req) -> gateway::Reply { return None(objectiveChangerRelease(req)); });
  // Reading and writing the datum share one request type. The getter uses its unit and ignores its
  // value.
  gw.Register<dto::ObjectiveChangerSetRequest, dto::DoubleResponse>(
      "objective_changer/get_datum", [this](dto::ObjectiveChangerSetRequest& req) -> gateway::Reply {
        return Answer<dto::DoubleResponse>(objectiveChangerGetDatum(req));
      });
  gw.Register<dto::ObjectiveChangerSetRequest>(
      "objective_changer/set_datum",
      [this](dto::ObjectiveChangerSetRequest& req) -> gateway::Reply { return None(objectiveChangerSetDatum(req)); });
  gw.Register<dto::ObjectiveChangerRequest>(
      "objective_changer/verify",
      [this](dto::ObjectiveChangerRequest& req) -> gateway::Reply { return None(objectiveChangerVerify(req)); });

  gw.Register<dto::FindDeviceRequest, dto::FindDeviceResponse>(
      "illuminator/detect", [this](dto::FindDeviceRequest& req) -> gateway::Reply {
        auto [address, err] = illuminatorDetectRequest(req);
        if (err) return err;
        auto out = std::make_unique<dto::FindDeviceResponse>();
        out->address = address;
        return out;
      });
  gw.Register<dto::ChannelOn>("illuminator/on",
                              [this](dto::ChannelOn& req) -> gateway::Reply { return None(illuminatorOn(req)); });
  gw.Register<dto::DeviceEmptyRequest>(
      "illuminator/all_off", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply { return None(illuminatorAllOff(req)); });
  gw.Register<dto::AxisEmptyRequest, dto::BoolResponse>(
      "illuminator/is_on", [this](dto::AxisEmptyRequest& req) -> gateway::Reply {
        return Answer<dto::BoolResponse>(illuminatorIsOn(req));
      });
  gw.Register<dto::ChannelSetIntensity>(
      "illuminator/set_intensity",
      [this](dto::ChannelSetIntensity& req) -> gateway::Reply { return None(illuminatorSetIntensity(req)); });
  gw.Register<dto::AxisEmptyRequest, dto::DoubleResponse>(
      "illuminator/get_intensity", [this](dto::AxisEmptyRequest& req) -> gateway::Reply {
        return Answer<dto::DoubleResponse>(illuminatorGetIntensity(req));
      });
  gw.Register<dto::DeviceEmptyRequest>(
      "illuminator/verify", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply { return None(illuminatorVerify(req)); });

  gw.Register<dto::MicroscopeFindRequest, dto::MicroscopeConfigResponse>(
      "microscope/detect", [this](dto::MicroscopeFindRequest& req) -> gateway::Reply {
        auto [config, err] = microscopeDetect(req);
        if (err) return err;
        auto out = std::make_unique<dto::MicroscopeConfigResponse>();
        out->config = dto::value_ptr<dto::MicroscopyMicroscopeConfig>(std::make_unique<dto::MicroscopyMicroscopeConfig>(std::move(config)));
        return out;
      });
  gw.Register<dto::MicroscopeInitRequest>(
      "microscope/initialize",
      [this](dto::MicroscopeInitRequest& req) -> gateway::Reply { return None(microscopeInitialize(req)); });
  gw.Register<dto::MicroscopeEmptyRequest, dto::BoolResponse>(
      "microscope/is_initialized", [this](dto::MicroscopeEmptyRequest& req) -> gateway::Reply {
        return Answer<dto::BoolResponse>(microscopeIsInitialized(req));
      });
  gw.Register<dto::MicroscopeEmptyRequest, dto::StringResponse>("microscope/to_string",
                                           [this](dto::MicroscopeEmptyRequest& req) -> gateway::Reply {
                                             return Answer<dto::StringResponse>(microscopeToString(req));
                                           });

  // The one method here that returns a bare string. It has no way to report an error, so the reply
  // is built directly.
  gw.Register<dto::EmptyAutofocusRequest, dto::StringResponse>(
      "autofocus/to_string", [this](dto::EmptyAutofocusRequest& req) -> gateway::Reply {
        auto out = std::make_unique<dto::StringResponse>();
        out->value = autofocusToString(req);
        return out;
      });
  gw.Register<dto::EmptyAutofocusRequest>(
      "autofocus/set_zero", [this](dto::EmptyAutofocusRequest& req) -> gateway::Reply { return None(autofocusSetZero(req)); });
  gw.Register<dto::AutofocusFocusRequest>(
      "autofocus/focus_once", [this](dto::AutofocusFocusRequest& req) -> gateway::Reply { return None(autofocusFocus(req)); });
  // Runs the same method as "autofocus/focus_once" with the same request type. The path is not
  // passed on, so the method can tell a single focus from a loop only by the contents of the
  // request.
  gw.Register<dto::AutofocusFocusRequest>(
      "autofocus/start_focus_loop",
      [this](dto::AutofocusFocusRequest& req) -> gateway::Reply { return None(autofocusFocus(req)); });
  gw.Register<dto::EmptyAutofocusRequest>(
      "autofocus/stop_focus_loop",
      [this](dto::EmptyAutofocusRequest& req) -> gateway::Reply { return None(autofocusStopLoop(req)); });
  gw.Register<dto::EmptyAutofocusRequest, dto::AutofocusGetStatusResponse>(
      "autofocus/get_status", [this](dto::EmptyAutofocusRequest& req) -> gateway::Reply {
        auto [status, err] = autofocusGetStatus(req);
        if (err) return err;
        auto out = std::make_unique<dto::AutofocusGetStatusResponse>();
        out->status = dto::value_ptr<dto::MicroscopyAutofocusStatus>(std::make_unique<dto::MicroscopyAutofocusStatus>(status));
        return out;
      });
  gw.Register<dto::EmptyAutofocusRequest>(
      "autofocus/sync_params",
      [this](dto::EmptyAutofocusRequest& req) -> gateway::Reply { return None(autofocusSyncParamsRequest(req)); });
  gw.Register<dto::AutofocusSetObjectiveParamsRequest>(
      "autofocus/set_objective_params",
      [this](dto::AutofocusSetObjectiveParamsRequest& req) -> gateway::Reply { return None(autofocusSetObjectiveParams(req)); });
  gw.Register<dto::AutofocusGetObjectiveParamsRequest, dto::AutofocusGetObjectiveParamsResponse>(
      "autofocus/get_objective_params", [this](dto::AutofocusGetObjectiveParamsRequest& req) -> gateway::Reply {
        auto [params, err] = autofocusGetObjectiveParams(req);
        if (err) return err;
        auto out = std::make_unique<dto::AutofocusGetObjectiveParamsResponse>();
        // The response owns each parameter through a pointer of its own, so they are moved out of
        // the result one by one.
        for (auto& p : params)
          out->parameters.emplace_back(std::make_unique<dto::NamedParameter>(std::move(p)));
        return out;
      });
  gw.Register<dto::MicroscopeTriggerCameraRequest>(
      "microscope/trigger_camera",
      [this](dto::MicroscopeTriggerCameraRequest& req) -> gateway::Reply { return None(triggerCamera(req)); });
}

}  // namespace microscopy
