// The saved-state manager: the context of a state, the checks that a state
// fits a device or a peripheral axis, and restoring defaults.
#include "savestate/save_state.h"

#include <algorithm>
#include <charconv>

#include "commands/singles.h"
#include "utils/format.h"
#include "utils/utf8.h"

namespace savestate {
namespace {

// Names are matched whole, so "pos" does not cover "pos.cycles" and each member of a family is
// listed on its own. setSettings passes over these names when a state happens to hold them,
// without counting a failure.
constexpr const char* kUnsavedSettings[] = {
    "io.do.port",    "lamp.current",   "lamp.flux",     "lamp.pwm",          "pos",
    "pos.cycles",    "scope.delay",    "scope.timebase", "user.vdata.0",     "user.vdata.1",
    "user.vdata.2",  "user.vdata.3",   "peripheral.id", "device.id",         "accel",
    "comm.address",  "comm.protocol",  "comm.rs232.baud", "comm.rs232.protocol", "comm.usb.protocol",
};

// A 98 or 99 on either side, state or device, switches off the minor version comparison in
// checkContext.
bool IsDevelopmentMinor(int32_t minor) { return minor == 98 || minor == 99; }

// The whole text as a base-10 signed 32-bit integer.
bool ParseInt32(const std::string& text, int32_t* out) {
  // from_chars works on a pointer range and needs no terminator, so the end is computed once and
  // compared with the stopping point below.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  // Stopping short of the end refuses text such as "12a", and a number beyond 32 bits comes back
  // as an error code. Leading blanks and a plus sign are refused too, while "-1" parses, so the
  // range of an axis number is left to the caller.
  return ec == std::errc() && ptr == end && !text.empty();
}

// Flattens an error to its text for the response fields, so its kind is lost there;
// canSetToPeripheral keeps the error itself in axisErr where the kind matters.
std::string Message(const errors::Err& err) { return err->Message(); }

}  // namespace

// The linear search is exact and case sensitive.
bool isUnsavedSetting(const std::string& name) {
  return std::find(std::begin(kUnsavedSettings), std::end(kUnsavedSettings), name) != std::end(kUnsavedSettings);
}

// The registered handlers capture the manager's address. Moving the returned pointer is fine
// because the object stays in place, but the manager has to live as long as the gateway can still
// call those handlers.
std::unique_ptr<saveStateManager> NewSaveStateManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                      ioc::StorageManager& storage, ioc::Triggers& triggers,
                                                      ioc::Motion& motion) {
  auto m = std::make_unique<saveStateManager>(gateway, devices, storage, triggers, motion);
  m->registerCallbacks();
  return m;
}

// ---- context ------------------------------------------------------------------------------------

SaveStateContext saveStateManager::makeSaveStateContext(ioc::DeviceInfo& device, bool axis) {
  // Type is what setDeviceState later branches on: "controller" sends it to the saved axes,
  // "device" to the tuning, positions and storage written to axis 1.
  SaveStateContext out;
  if (axis) {
    out.Type = "peripheral";
  } else {
    out.Type = "device";
    // One peripheral-like axis is enough to make the whole device a controller, and null entries
    // in the axis list are passed over.
    for (const auto& a : device.GetAxes())
      if (a && a->IsPeripheralLike()) out.Type = "controller";
  }
  // The version comes from the product's own record rather than from kMaxSaveStateVersion, so a
  // product that uses version 3 yields a state marked 3.
  out.Version = device.GetProductInfo().SaveStateVersion;
  const dto::FirmwareVersion fw = device.GetFirmwareVersion();
  out.FirmwareVersion.Major = fw.major;
  out.FirmwareVersion.Minor = fw.minor;
  out.FirmwareVersion.Build = fw.build;
  return out;
}

// Tests that need nothing but the state come first, so a state without a context or with too high
// a version is refused before any device lookup. The first failure wins, and judged is left
// untouched on failure.
errors::Err saveStateManager::checkContext(const setStateTarget& target, const dto::FirmwareVersion* firmware,
                                           const std::optional<SaveStateContext>& context,
                                           std::shared_ptr<ioc::DeviceInfo>* judged) {
  if (!context)
    return errors::ErrInvalidArgument("Invalid save state. The state does not say what it was made from.");
  // With the maximum at 4, a version 5 state is refused, while 4 and anything lower goes on.
  if (context->Version > kMaxSaveStateVersion)
    return errors::ErrNotSupported(utils::Sprintf(
        "No support for save files with version %d. Try upgrading to the newest version of QuarnKit Library.",
        context->Version));
  const common::DeviceTargetImpl deviceTarget(target.InterfaceID, target.Device);
  std::shared_ptr<ioc::DeviceInfo> device;
  errors::Err err;
  // A given firmware version makes the check run against a record made for that version instead of
  // the one GetDeviceInfo returns. The two restores pass null and so take the second way.
  if (firmware) {
    std::tie(device, err) = devices_.NewIdentifiedDevice(deviceTarget, firmware);
  } else {
    std::tie(device, err) = devices_.GetDeviceInfo(deviceTarget);
  }
  if (err) return err;
  // The product info and firmware version read below belong to an identified device, so this has
  // to come first.
  if (auto verr = device->VerifyIdentified()) return verr;
  const SaveStateFirmwareVersion& state = context->FirmwareVersion;
  // The message spells out the major version as text, so it must change together with
  // kSupportedFirmwareMajor.
  if (state.Major != kSupportedFirmwareMajor)
    return errors::ErrNotSupported("No support for setting state with major firmware versions other than 7.");
  const int32_t productVersion = device->GetProductInfo().SaveStateVersion;
  if (productVersion > kMaxSaveStateVersion)
    return errors::ErrNotSupported(utils::Sprintf(
        "No support for setting state with save state version %d. Upgrade to the newest version of QRN.",
        productVersion));
  const dto::FirmwareVersion fw = device->GetFirmwareVersion();
  // A 7.35 state passes on 7.38 firmware, but a 7.38 state is refused on 7.35. Equal minors pass,
  // and the build number is not compared.
  if (!IsDevelopmentMinor(fw.minor) && !IsDevelopmentMinor(state.Minor) && state.Minor > fw.minor)
    return errors::ErrNotSupported(utils::Sprintf(
        "Cannot set a version %d.%d state to a version %d.%d product. Use a saved state that targets the "
        "product's version or earlier.",
        state.Major, state.Minor, fw.major, fw.minor));
  // Handed over at the very end, so a caller that sees no error can use the record without a null
  // test.
  if (judged) *judged = std::move(device);
  return nullptr;
}

// ---- device and peripheral ids ------------------------------------------------------------------

errors::Err saveStateManager::checkDevice(const setStateTarget& target, const DeviceState* state) {
  // The device is asked before the state is looked at, so a device that gives no ID is reported as
  // such even when the state has none either. The request's own error is replaced by the fixed
  // text.
  auto [reply, err] =
      commands::SingleRequestDevice(devices_, common::DeviceTargetImpl(target.InterfaceID, target.Device), "get deviceid");
  if (err) return errors::ErrNotSupported("Cannot set state to a device with no ID.");
  // An empty ID is what a state made for an axis looks like when it is decoded as a device state,
  // hence the wording of the message.
  if (!state || state->DeviceID.empty())
    return errors::ErrInvalidArgument(
        "Invalid save state. This save state cannot be set to a device, are you sure it's for devices?");
  // IDs are compared as text, exactly as the device sent them, with no number parsing.
  if (reply.Data != state->DeviceID)
    return errors::ErrInvalidArgument(utils::Sprintf("Cannot set a state with device ID %s to a device with ID %s",
                                                     state->DeviceID.c_str(), utils::PeerText(reply.Data).c_str()));
  return nullptr;
}

errors::Err saveStateManager::checkPeripheral(const setStateTarget& target, const PeripheralState* peripheral) {
  // The counterpart of checkDevice for one axis, with the same order of tests. A null peripheral
  // is accepted as input and refused below, so callers need not test for it.
  auto [reply, err] = commands::SingleRequestAxis(
      devices_, common::AxisTargetImpl(target.InterfaceID, target.Device, target.Axis), "get peripheralid");
  if (err) return errors::ErrNotSupported("Cannot set state to an axis with no peripheral ID.");
  if (!peripheral || peripheral->PeripheralID.empty())
    return errors::ErrInvalidArgument(
        "Invalid save state. This save state cannot be set to an axis, are you sure it's for axes?");
  if (reply.Data != peripheral->PeripheralID)
    return errors::ErrInvalidArgument(
        utils::Sprintf("Cannot set a state with peripheral ID %s to a peripheral with ID %s.",
                       peripheral->PeripheralID.c_str(), utils::PeerText(reply.Data).c_str()));
  return nullptr;
}

// ---- can-set checks -----------------------------------------------------------------------------

saveStateManager::deviceCheck saveStateManager::canSetToDevice(const setStateTarget& target,
                                                               const dto::FirmwareVersion* firmware,
                                                               bool deviceOnly) {
  // The result shows how far the check got: no state means the text did not decode, and a state
  // without peripherals means it was device-only or stopped early. A present state is no approval,
  // since response.error has to be empty as well.
  deviceCheck out;
  DeviceState state;
  if (auto err = dbservice::dto::FromJson(target.State, state)) {
    out.response.error = "Could not deserialize the provided state: " + err->Text();
    return out;
  }
  // Stored before the checks run, so the decoded state is there for the caller even after a
  // refusal; the local copy serves the rest of the method.
  out.state = state;
  std::shared_ptr<ioc::DeviceInfo> device;
  // This failure ends the check because device stays null, and the axis loop below needs it.
  if (auto err = checkContext(target, firmware, state.Context, &device)) {
    out.response.error = Message(err);
    return out;
  }
  // A wrong device ID does not end the check, so the axes are still judged and one answer can
  // carry both kinds of error.
  if (auto err = checkDevice(target, &state)) out.response.error = Message(err);
  if (deviceOnly) return out;
  std::map<int32_t, PeripheralState> peripherals;
  for (const auto& [key, peripheral] : state.Axes) {
    int32_t axis = 0;
    // One bad key such as "x1" replaces the whole response, dropping the axis results and any
    // device ID error gathered so far, and leaves peripherals absent.
    if (!ParseInt32(key, &axis)) {
      out.response = dto::AsciiCanSetStateDeviceResponse{};
      out.response.error = utils::Sprintf("Could not parse peripheral address %s as an integer", key.c_str());
      return out;
    }
    // The first call appends an empty entry and the second creates its value. The reference is
    // valid for this pass alone, as the next append may move the vector's contents.
    auto& axisResponse = out.response.axisResponses.emplace_back().emplace();
    axisResponse.axisNumber = axis;
    // Kept even when the axis is refused below; setDeviceState turns down the restore on any axis
    // error before it uses this map.
    peripherals[axis] = peripheral;
    setStateTarget axisTarget = target;
    axisTarget.Axis = axis;
    // Only an axis the device has: axis 0 is the device itself, whose
    // "get peripheralid" can answer as its only axis would.
    if (auto err = device->GetAxisInfo(axis).second) {
      axisResponse.error = Message(err);
    } else if (auto perr = checkPeripheral(axisTarget, &peripheral)) {
      axisResponse.error = Message(perr);
    }
  }
  // Assigned after the loop, so its presence means that every key was parsed as a number.
  out.peripherals = std::move(peripherals);
  return out;
}

saveStateManager::axisCheck saveStateManager::canSetToPeripheral(const setStateTarget& target,
                                                                 const dto::FirmwareVersion* firmware) {
  axisCheck out;
  // Filled in before anything can fail, so refusals name their axis too.
  out.response.axisNumber = target.Axis;
  AxisState state;
  if (auto err = dbservice::dto::FromJson(target.State, state)) {
    out.response.error = "Could not deserialize the provided state: " + err->Text();
    return out;
  }
  out.state = state;
  std::shared_ptr<ioc::DeviceInfo> device;
  if (auto err = checkContext(target, firmware, state.Context, &device)) {
    out.response.error = Message(err);
    return out;
  }
  if (auto err = device->GetAxisInfo(target.Axis).second) {
    out.response.error = Message(err);
    out.axisErr = err;
    return out;
  }
  // A state with no axis part is passed on as null, which checkPeripheral turns into the message
  // that the state is not meant for an axis.
  if (auto err = checkPeripheral(target, state.Axis ? &*state.Axis : nullptr)) out.response.error = Message(err);
  return out;
}

// ---- request paths ------------------------------------------------------------------------------

void saveStateManager::registerCallbacks() {
  // The two check paths put a refusal in the response's error field and reply normally. The get
  // and set paths below reply with the error itself.
  gateway_.Register<dto::CanSetStateRequest, dto::AsciiCanSetStateDeviceResponse>(
      "device/can_set_state", [this](dto::CanSetStateRequest& req) -> gateway::Reply {
        return std::make_unique<dto::AsciiCanSetStateDeviceResponse>(
            canSetToDevice(req, req.firmwareVersion.get(), false).response);
      });
  gateway_.Register<dto::CanSetStateRequest, dto::CanSetStateAxisResponse>(
      "device/can_set_axis_state", [this](dto::CanSetStateRequest& req) -> gateway::Reply {
        return std::make_unique<dto::CanSetStateAxisResponse>(canSetToPeripheral(req, req.firmwareVersion.get()).response);
      });
  gateway_.Register<dto::AxisEmptyRequest, dto::StringResponse>(
      "device/get_state", [this](dto::AxisEmptyRequest& req) -> gateway::Reply {
        auto [out, err] = getState(req);
        if (err) return err;
        return std::make_unique<dto::StringResponse>(std::move(out));
      });
  gateway_.Register<dto::SetStateRequest, dto::AsciiSetStateDeviceResponse>(
      "device/set_device_state", [this](dto::SetStateRequest& req) -> gateway::Reply {
        auto [out, err] = setDeviceState(req);
        if (err) return err;
        return std::make_unique<dto::AsciiSetStateDeviceResponse>(std::move(out));
      });
  gateway_.Register<dto::SetStateRequest, dto::AsciiSetStateAxisResponse>(
      "device/set_axis_state", [this](dto::SetStateRequest& req) -> gateway::Reply {
        auto [out, err] = setPeripheralState(req);
        if (err) return err;
        return std::make_unique<dto::AsciiSetStateAxisResponse>(std::move(out));
      });
  // No response type is registered here, so success is an empty reply.
  gateway_.Register<dto::DeviceRestoreRequest>(
      "device/restore", [this](dto::DeviceRestoreRequest& req) -> gateway::Reply {
        if (auto err = devices_.RestoreDeviceAxis(req)) return err;
        return gateway::Reply{};
      });
}

}  // namespace savestate
