// The stream manager: the registry of stream records in the device's data
// slot, the modes and their checks, and the operations the G-code
// translator uses.
#include <algorithm>

#include "stream/stream.h"
#include "stream/words.h"
#include "utils/format.h"

namespace stream {

namespace {
constexpr const char* kRegistrySlot = ioc::kStreamsSlot;
}  // namespace

// Used in the texts of mode errors. A value outside the enum falls out of the switch and is shown
// as its number, so a message can still be built.
std::string ModeText(StreamMode mode) {
  switch (mode) {
    case StreamMode::Disabled:
      return "Disabled";
    case StreamMode::Store:
      return "Store";
    case StreamMode::StoreArbitrary:
      return "StoreArbitrary";
    case StreamMode::Live:
      return "Live";
  }
  return std::to_string(static_cast<int32_t>(mode));
}

// Lists modes between brackets with single spaces, in the order given: Live and Store give "[Live
// Store]", an empty list gives "[]".
std::string ModesText(const std::vector<StreamMode>& modes) {
  std::string out = "[";
  for (size_t i = 0; i < modes.size(); i++) {
    if (i > 0) out += ' ';
    out += ModeText(modes[i]);
  }
  return out + "]";
}

// Disabled leaves the switch and shares the final return with values outside the enum, so an
// unknown mode is reported as Disabled.
dto::AsciiStreamMode DtoMode(StreamMode mode) {
  switch (mode) {
    case StreamMode::Store:
      return dto::AsciiStreamMode::Store;
    case StreamMode::StoreArbitrary:
      return dto::AsciiStreamMode::StoreArbitraryAxes;
    case StreamMode::Live:
      return dto::AsciiStreamMode::Live;
    case StreamMode::Disabled:
      break;
  }
  return dto::AsciiStreamMode::Disabled;
}

// The PVT mapping has no entry for StoreArbitrary, so that mode is reported as Disabled too,
// unlike in DtoMode.
dto::AsciiPvtMode DtoPvtMode(StreamMode mode) {
  switch (mode) {
    case StreamMode::Store:
      return dto::AsciiPvtMode::Store;
    case StreamMode::Live:
      return dto::AsciiPvtMode::Live;
    case StreamMode::StoreArbitrary:
    case StreamMode::Disabled:
      break;
  }
  return dto::AsciiPvtMode::Disabled;
}

// ---- the record -------------------------------------------------------------------------------

StreamMode stream::Mode() {
  // Takes only dataLock, not the record's main lock, so the mode can be read while another request
  // holds the main lock during an exchange with the device.
  std::lock_guard<std::mutex> hold(dataLock);
  return data.mode;
}

// Swaps in the new setup and clears the runtime state and PVT data under the same lock, so nothing
// gathered under the previous setup carries over into the new one.
void stream::setupWithData(streamData newData) {
  std::lock_guard<std::mutex> hold(dataLock);
  data = std::move(newData);
  runtime = {};
  pvtData.reset();
}

// Returns null when the current mode is in the list, otherwise an error worded for the situation.
// It reads data.mode without taking dataLock; move and GetStreamCommandIssuingInfo call it while
// holding the record's main lock.
errors::Err stream::assureMode(const std::vector<StreamMode>& modes) const {
  const StreamMode current = data.mode;
  if (std::find(modes.begin(), modes.end(), current) != modes.end()) return nullptr;
  const std::string name = Noun(pvt);
  std::string message;
  if (current == StreamMode::Disabled) {
    message = utils::Sprintf(
        "The %s is disabled. Set up the %s in one of the permissable mode(s) for this action, those being: %s.",
        name.c_str(), name.c_str(), ModesText(modes).c_str());
  } else if (modes.size() == 1 && modes[0] == StreamMode::Disabled) {
    // The action needs a disabled stream, as a setup does, and this one is in use. Listing the
    // permitted modes would only say "[Disabled]", so the message tells the user what to do
    // instead.
    message = utils::Sprintf("The %s is already setup. Disable the %s first.", name.c_str(), name.c_str());
  } else {
    // Set up, but in another mode: StoreArbitrary where Live or Store is needed names "[Live
    // Store]" as permissible and StoreArbitrary as current.
    message = utils::Sprintf("The %s is not setup in the right mode. Permissible mode(s) for action: %s. Current mode: %s.",
                             name.c_str(), ModesText(modes).c_str(), ModeText(current).c_str());
  }
  return ModeError(pvt, message);
}

// With two axes, indices 0 and 1 pass while -1 and 2 are refused. The count belongs to the current
// setup, so the mode should be checked first, as move does.
errors::Err stream::checkAxisIndex(int32_t index) const {
  if (index >= 0 && index < data.axesCount) return nullptr;
  return errors::ErrInvalidArgument(utils::Sprintf(
      "The stream has no axis with index %d. Axis indices must be greater than or equal to 0 and less than the "
      "number of axes in the stream (%d).",
      index, data.axesCount));
}

// ---- the registry -----------------------------------------------------------------------------

streamManager::streamManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices, ioc::Motion& motion,
                             const ioc::Units& units)
    : gateway_(gateway), devices_(devices), motion_(motion), units_(units) {}

// Finds the record of a stream or PVT sequence, or makes it when create is set. Without create, an
// unknown stream gives a null record and a null error, so callers must test both. The returned
// record is not locked; callers take its lock themselves.
std::pair<streamManager::StreamPtr, errors::Err> streamManager::getStream(const Target& target, bool create) {
  auto [device, err] = devices_.GetUnidentifiedDeviceInfo({target.InterfaceID, target.Device});
  if (err) return {nullptr, err};
  // The registry hangs on the device, so each device has its own and the key below needs no device
  // or interface number.
  auto registry = ioc::SlotAs<streamRegistry>(
      device->GetOrCreateAssociatedStruct(kRegistrySlot, [] { return std::make_shared<streamRegistry>(); }));
  // The kind word is part of the key because a stream and a PVT sequence may have the same number
  // and still need separate records.
  const std::string key = utils::Sprintf("%s%d", KindWord(target.Pvt), target.StreamID);
  StreamPtr rec;
  {
    std::lock_guard<std::mutex> hold(registry->lock);
    auto it = registry->streams.find(key);
    if (it != registry->streams.end()) return {it->second, nullptr};
    if (!create) return {nullptr, nullptr};
    rec = std::make_shared<stream>(target.StreamID, target.Pvt);
    // Nobody else can hold the lock of a record that is not in the registry
    // yet: the first-use disabling below reaches the device before any other
    // request on the stream does.
    rec->lock.lock();
    // From here other requests can find the record, but those that need its main lock wait until
    // the disabling below is done.
    registry->streams.emplace(key, rec);
  }
  // The mutex is already locked, so the guard adopts it rather than locking again, which would
  // hang or be undefined. It then unlocks on every return. The registry lock is released by now,
  // so other streams of the device need not wait for this reply.
  std::unique_lock<std::mutex> owned(rec->lock, std::adopt_lock);
  auto [reply, serr] = streamRequest(target, "setup disable");
  if (serr) return {nullptr, serr};
  return {rec, nullptr};
}

// For operations that need a stream already set up. A stream without a record was never used
// through this registry, so it is reported as disabled, and neither a record nor a device command
// is created for it.
std::pair<streamManager::StreamPtr, errors::Err> streamManager::getStreamSync(const Target& target) {
  auto [rec, err] = getStream(target, false);
  if (err) return {nullptr, err};
  if (!rec) {
    const std::string name = Noun(target.Pvt);
    return {nullptr, ModeError(target.Pvt, utils::Sprintf("The %s is disabled. Setup the %s first.", name.c_str(),
                                                          name.c_str()))};
  }
  return {rec, nullptr};
}

// A missing record counts as Disabled, not as an error, and asking for the mode does not create
// one.
std::pair<StreamMode, errors::Err> streamManager::getMode(const Target& target) {
  auto [rec, err] = getStream(target, false);
  if (err) return {StreamMode::Disabled, err};
  if (!rec) return {StreamMode::Disabled, nullptr};
  return {rec->Mode(), nullptr};
}

// ---- what the G-code translator uses --------------------------------------------------------------

std::pair<std::vector<double>, errors::Err> streamManager::GetStreamAxisSetting(const common::StreamTargetImpl& target,
                                                                                const std::string& setting,
                                                                                bool verify) {
  // Creates the record if needed, so a setting can be read before the stream is set up; on first
  // use this also sends the disable command.
  auto [rec, err] = getStream(target, true);
  if (err) return {{}, err};
  std::lock_guard<std::mutex> hold(rec->lock);
  return getStreamAxisSetting(*rec, target, setting, verify);
}

// Gives one entry per stream axis, in stream axis order, so a caller can match entries to axes by
// position. A failed lookup drops the entries gathered so far and returns only the error.
std::pair<std::vector<ioc::CommandIssuingInfo>, errors::Err> streamManager::GetStreamCommandIssuingInfo(
    const common::StreamTargetImpl& target) {
  auto [rec, err] = getStreamSync(target);
  if (err) return {{}, err};
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Live, StreamMode::Store})) return {{}, merr};
  std::vector<ioc::CommandIssuingInfo> out;
  for (const streamAxis& axis : rec->data.axes) {
    auto [info, ierr] = devices_.GetDeviceInfo({target.InterfaceID, target.Device});
    if (ierr) return {{}, ierr};
    auto [issuing, cerr] = info->GetCommandIssuingInfo(axis.primaryAxisNumber);
    if (cerr) return {{}, cerr};
    out.push_back(std::move(issuing));
  }
  return {std::move(out), nullptr};
}

std::pair<dto::AsciiStreamMode, errors::Err> streamManager::GetStreamMode(const common::StreamTargetImpl& target) {
  auto [mode, err] = getMode(target);
  if (err) return {dto::AsciiStreamMode::Disabled, err};
  return {DtoMode(mode), nullptr};
}

errors::Err streamManager::StreamCommands(const common::StreamTargetImpl& target,
                                          const std::vector<std::string>& commands) {
  return streamActionsBasic(target, commands, {}, true);
}

// Fills in the same record a gateway request would bring, so both routes run through
// waitUntilIdle. The target's own PVT flag is not consulted: this always waits on a stream.
errors::Err streamManager::StreamWaitUntilIdle(const common::StreamTargetImpl& target) {
  dto::StreamWaitUntilIdleRequest request;
  request.interfaceId = target.InterfaceID;
  request.device = target.Device;
  request.streamId = target.StreamID;
  request.pvt = false;
  request.throwErrorOnFault = true;
  return waitUntilIdle(request);
}

// ---- registration ---------------------------------------------------------------------------------

void streamManager::Register() {
  registerInfoCallbacks();
  registerSetupCallbacks();
  registerStreamMovementCallbacks();
  registerStreamIOCallbacks();
  registerBufferCallbacks();
  registerStreamUtilCallbacks();
  registerPvtCallbacks();
}

// The handlers registered here keep a pointer to the manager. Moving the returned unique_ptr
// leaves the object at the same address, but the manager must live for as long as the gateway can
// call those handlers.
std::unique_ptr<streamManager> NewStreamManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                ioc::Motion& motion, const ioc::Units& units) {
  auto manager = std::make_unique<streamManager>(gateway, devices, motion, units);
  manager->Register();
  return manager;
}

}  // namespace stream
