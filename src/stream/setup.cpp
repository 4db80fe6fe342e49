// Setting a stream up (live, storing, storing for a number of unnamed axes)
// and disabling it. The record changes only once the device has accepted
// the setup command.
#include <chrono>

#include "commands/command_error.h"
#include "stream/pvt_live.h"
#include "stream/stream.h"
#include "stream/words.h"
#include "utils/format.h"

namespace stream {

namespace {

// Turns a setup or disable request from the gateway into one "setup ..." command and then replaces
// the stream's record. For live and storing setups the path is: wait for the device's
// identification, check the requested axes, fetch and lock the record, require mode Disabled,
// resolve lockstep groups, prepare PVT state, send, record. What can be refused on the host is
// refused before the send, so such an error leaves device and record alone. The arbitrary-axes
// setup and the disable skip the identification and axis steps, since they name no axes.
struct axisDefinition {
  int32_t number = 0;
  dto::AsciiStreamAxisType type = dto::AsciiStreamAxisType::Physical;
};

// Keeps the request's order and adds a keyword only for lockstep groups: physical axis 1 followed
// by lockstep group 2 gives "setup live 1 lockstep 2".
std::string LiveSetupBody(const std::vector<streamAxis>& axes) {
  std::string body = "setup live";
  for (const streamAxis& axis : axes) {
    if (axis.axisType == dto::AsciiStreamAxisType::Lockstep) body += " lockstep";
    body += " " + std::to_string(axis.streamAxisNumber);
  }
  return body;
}

errors::Err SetupFailed(bool pvt, const std::string& message) {
  return pvt ? errors::ErrPvtSetupFailed(message) : errors::ErrStreamSetupFailed(message);
}

// A live or storing setup the device refused with BADDATA.
errors::Err SetupRejected(bool pvt) {
  return SetupFailed(pvt, utils::Sprintf("%s setup failed. Ensure that the axes and the %s number are correct, that "
                                         "the axes are homed, and that none of the axes are part of another live "
                                         "stream or PVT sequence.",
                                         pvt ? "PVT Sequence" : "Stream", Noun(pvt).c_str()));
}

// The device record a live or storing setup reads the device's
// identification from. An identification of the device under way fills a
// fresh record: the setup waits until it has ended, so that the regime of a
// PVT sequence (and the range of the stream axes) is that of the device as
// the identification leaves it, not that of a record still empty. The wait
// is bounded like a request's own waits: the connection's overall time
// limit.
std::pair<std::shared_ptr<ioc::UnidentifiedDeviceInfo>, errors::Err> DeviceForSetup(
    ioc::DeviceManager& devices, const common::StreamTargetImpl& target) {
  const common::DeviceTargetImpl address{target.InterfaceID, target.Device};
  auto [device, err] = devices.GetUnidentifiedDeviceInfo(address);
  if (err) return {nullptr, err};
  // Fallback for a device whose connection, or the connection's request manager, is not there;
  // otherwise the connection's own default timeout replaces it.
  std::chrono::nanoseconds limit = communication::RequestManager::kBuiltInTimeout;
  if (const auto connection = device->GetInterface())
    if (const auto requests = connection->Requests()) limit = requests->GetDefaultTimeout();
  // Computed once, before the loop, so that several identifications in a row share one limit
  // instead of each starting a new one.
  const auto deadline = std::chrono::steady_clock::now() + communication::RequestManager::kOverallTimeouts * limit;
  auto stillIdentifying = [&] {
    return errors::ErrTimeout(
        utils::Sprintf("Device %d is still being identified. Set up the %s once its identification has ended.",
                       target.Device, Noun(target.Pvt).c_str()));
  };
  // Ends successfully only when the record just waited on is still the one the manager hands out;
  // a replaced record is waited on in its turn.
  for (;;) {
    if (!device->WaitWhileIdentifying(deadline)) return {nullptr, stillIdentifying()};
    // A newer identification may have replaced the record meanwhile.
    auto [current, cerr] = devices.GetUnidentifiedDeviceInfo(address);
    if (cerr) return {nullptr, cerr};
    if (current == device) return {std::move(device), nullptr};
    // Without this test, records that keep being replaced but whose waits end at once could hold
    // the loop past the deadline.
    if (std::chrono::steady_clock::now() > deadline) return {nullptr, stillIdentifying()};
    device = std::move(current);
  }
}

}  // namespace

// Merges both request lists into one, stream axes first, and checks the result. It touches no
// stream record, so callers run it before taking the record's lock.
std::pair<std::vector<streamAxis>, errors::Err> streamManager::processStreamAxes(
    const std::vector<dto::value_ptr<dto::AsciiStreamAxisDefinition>>& axes,
    const std::vector<dto::value_ptr<dto::AsciiPvtAxisDefinition>>& pvtAxes, ioc::UnidentifiedDeviceInfo& device) {
  std::vector<axisDefinition> definitions;
  for (const auto& a : axes) {
    // Null entries are dropped silently, so a list holding nothing else ends in "No axes
    // provided." below.
    if (!a) continue;
    definitions.push_back({a->axisNumber, a->axisType.value_or(dto::AsciiStreamAxisType::Physical)});
  }
  for (const auto& a : pvtAxes) {
    if (!a) continue;
    // The cast carries over the numeric value, so the PVT and stream axis type enums must keep the
    // same numbers for the same types.
    definitions.push_back({a->axisNumber, a->axisType ? static_cast<dto::AsciiStreamAxisType>(*a->axisType)
                                                      : dto::AsciiStreamAxisType::Physical});
  }
  if (definitions.empty()) return {{}, errors::ErrInvalidArgument("No axes provided.")};
  std::shared_ptr<ioc::DeviceInfo> identified = device.GetIdentified();
  // -1 means the axis count is unknown and turns the range check off. With a count of 2, physical
  // axes 1 and 2 pass while 0 and 3 are refused; lockstep numbers name groups and are not compared
  // with it.
  const int32_t axisCount =
      identified && identified->IsIdentified() ? static_cast<int32_t>(identified->GetAxes().size()) : -1;
  std::vector<streamAxis> out;
  for (size_t i = 0; i < definitions.size(); i++) {
    const axisDefinition& d = definitions[i];
    if (axisCount >= 0 && d.type == dto::AsciiStreamAxisType::Physical && (d.number < 1 || d.number > axisCount))
      return {{}, errors::ErrInvalidArgument(utils::Sprintf("Stream axis out of range: %d", d.number))};
    // Type and number must both match to count as a duplicate, so physical 1 and lockstep 1 may
    // stand together. The message gives the zero-based position of the later entry: physical axes
    // 3, 1, 3 report index 2.
    for (size_t j = 0; j < i; j++)
      if (definitions[j].type == d.type && definitions[j].number == d.number)
        return {{}, errors::ErrInvalidArgument(utils::Sprintf("Axis with index %zu is already in the stream.", i))};
    // primaryAxisNumber stays 0 here; determinePhysicalAxes fills it in later.
    streamAxis axis;
    axis.streamAxisNumber = d.number;
    axis.axisType = d.type;
    out.push_back(axis);
  }
  return {std::move(out), nullptr};
}

// Appends to physicalAxesNumbers, so `data` must come in with that list empty. Physical axis 1
// plus lockstep group 2 with members 3 and 4 gives primary axes 1 and 3 and the physical list 1,
// 3, 4. Callers pass a local streamData, so an error halfway leaves the record untouched.
errors::Err streamManager::determinePhysicalAxes(streamData& data, const Target& target) {
  for (streamAxis& axis : data.axes) {
    if (axis.axisType == dto::AsciiStreamAxisType::Physical) {
      axis.primaryAxisNumber = axis.streamAxisNumber;
      data.physicalAxesNumbers.push_back(axis.streamAxisNumber);
    } else if (axis.axisType == dto::AsciiStreamAxisType::Lockstep) {
      auto [members, err] = motion_.GetLockstepAxes({target.InterfaceID, target.Device}, axis.streamAxisNumber);
      if (err) return err;
      if (members.empty())
        return SetupFailed(target.Pvt, utils::Sprintf("Lockstep %d is disabled.", axis.streamAxisNumber));
      // The group's first member stands for the whole group in conversions and settings.
      axis.primaryAxisNumber = members.front();
      data.physicalAxesNumbers.insert(data.physicalAxesNumbers.end(), members.begin(), members.end());
    }
  }
  return nullptr;
}

errors::Err streamManager::setupLive(const dto::StreamSetupLiveCompositeRequest& request) {
  const Target target(request);
  // Done before the record is fetched and locked: the wait can be long and would block other
  // requests on the stream, and the stream record belongs to a device record that may be replaced
  // during the wait.
  auto [device, derr] = DeviceForSetup(devices_, target);
  if (derr) return derr;
  auto [axes, aerr] = processStreamAxes(request.axes, request.pvtAxes, *device);
  if (aerr) return aerr;
  auto [rec, err] = getStream(target, true);
  if (err) return err;
  // Held until return, across the device request, so that no other request holding this lock can
  // come between the mode check and the record's update.
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Disabled})) return merr;
  // Must be built before `axes` is moved into `data` below; the count is read ahead of the move
  // for the same reason.
  const std::string body = LiveSetupBody(axes);
  streamData data;
  data.mode = StreamMode::Live;
  data.axesCount = static_cast<int32_t>(axes.size());
  data.axes = std::move(axes);
  if (auto perr = determinePhysicalAxes(data, target)) return perr;
  std::shared_ptr<pvtStream> pvtState;
  if (target.Pvt) {
    // Prepared before the send, so that a failure here is reported while the device has not yet
    // been set up.
    auto [state, ierr] = initPvtStream(device->GetIdentified(), data, target);
    if (ierr) return ierr;
    pvtState = std::move(state);
  }
  auto [reply, serr] = streamRequest(target, body);
  if (serr) {
    // Only BADDATA gets the longer explanation; any other error, including one that is not a
    // refused command, is passed on unchanged.
    const auto* failed = commands::AsCommandFailed(serr);
    if (failed && failed->Data() == "BADDATA") return SetupRejected(target.Pvt);
    return serr;
  }
  // Has to precede storing the PVT state, because it drops whatever live PVT state the record
  // holds.
  rec->setupWithData(std::move(data));
  if (pvtState) {
    {
      // The inner block releases dataLock right after the assignment, so it is not held while the
      // starting position is dealt with. The pointer is copied, not moved, as it is still read
      // below.
      std::lock_guard<std::mutex> holdData(rec->dataLock);
      rec->pvtData = pvtState;
    }
    // The present position is the previous point of the first absolute
    // point the host sends without velocities.
    if (pvtState->identified) return populatePvtActionBufferFromPosition(*rec, target);
  }
  return nullptr;
}

errors::Err streamManager::setupStore(const dto::StreamSetupStoreCompositeRequest& request) {
  const Target target(request);
  auto [device, derr] = DeviceForSetup(devices_, target);
  if (derr) return derr;
  auto [axes, aerr] = processStreamAxes(request.axes, request.pvtAxes, *device);
  if (aerr) return aerr;
  auto [rec, err] = getStream(target, true);
  if (err) return err;
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Disabled})) return merr;
  const int32_t buffer = request.SelectedBuffer();
  // Only the number of axes goes to the device: two axes into buffer 3 give "setup store 3 2".
  // Which axes they are is kept in the record alone.
  const std::string body = utils::Sprintf("setup store %d %d", buffer, static_cast<int32_t>(axes.size()));
  if (target.Pvt) {
    std::shared_ptr<ioc::DeviceInfo> identified = device->GetIdentified();
    if (identified && identified->IsIdentified()) {
      const dto::FirmwareVersion version = identified->GetFirmwareVersion();
      constexpr int32_t kBufferLimit = 100;
      // Applies to PVT on 7.33 only, and only when the device is identified, as the version is
      // taken from there. Buffer 100 passes and 101 is refused.
      if (version.major == 7 && version.minor == 33 && buffer > kBufferLimit)
        return errors::ErrInvalidArgument(
            utils::Sprintf("For firmware version 7.33 the number of buffers is limited to %d.", kBufferLimit));
    }
  }
  streamData data;
  data.mode = StreamMode::Store;
  data.axesCount = static_cast<int32_t>(axes.size());
  data.axes = std::move(axes);
  data.bufferID = buffer;
  if (auto perr = determinePhysicalAxes(data, target)) return perr;
  std::shared_ptr<pvtStream> pvtState;
  if (target.Pvt) {
    auto [state, ierr] = initPvtStream(device->GetIdentified(), data, target);
    if (ierr) return ierr;
    pvtState = std::move(state);
  }
  auto [reply, serr] = streamRequest(target, body);
  if (serr) {
    const auto* failed = commands::AsCommandFailed(serr);
    // Keeps the device's own message and appends the advice about the buffer.
    if (failed && failed->Data() == "BADDATA")
      return SetupFailed(target.Pvt, utils::Sprintf("%s Make sure that the %s buffer exists on the device and is empty.",
                                                    serr->Message().c_str(), Noun(target.Pvt).c_str()));
    return serr;
  }
  rec->setupWithData(std::move(data));
  // Unlike a live setup, no starting position is put in the PVT state here.
  if (pvtState) {
    std::lock_guard<std::mutex> holdData(rec->dataLock);
    rec->pvtData = std::move(pvtState);
  }
  return nullptr;
}

// Takes the buffer and axis count as given, without waiting for identification or checking a
// range; the device decides whether they are valid.
errors::Err streamManager::setupStoreArbitraryAxes(const dto::StreamSetupStoreArbitraryAxesRequest& request) {
  const Target target(request);
  // StoreArbitrary has no PVT mode to be reported as, so the request is turned down before a
  // record is fetched.
  if (target.Pvt)
    return errors::ErrNotSupported("PVT sequences cannot be set up with arbitrary axes. Set up the PVT sequence "
                                   "with specific axes.");
  auto [rec, err] = getStream(target, true);
  if (err) return err;
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Disabled})) return merr;
  auto [reply, serr] =
      streamRequest(target, utils::Sprintf("setup store %d %d", request.streamBuffer, request.axesCount));
  if (serr) {
    const auto* failed = commands::AsCommandFailed(serr);
    // Reported as invalid data, not as the setup-failed error that setupStore gives for the same
    // refusal.
    if (failed && failed->Data() == "BADDATA")
      return errors::ErrInvalidData(serr->Message() +
                                    " Make sure that the stream buffer exists on the device and is empty.");
    return serr;
  }
  // The axis lists stay empty, so code that needs a particular axis must not expect one in this
  // mode.
  streamData data;
  data.mode = StreamMode::StoreArbitrary;
  data.axesCount = request.axesCount;
  data.bufferID = request.streamBuffer;
  rec->setupWithData(std::move(data));
  return nullptr;
}

// Makes no mode check, so it also goes through when the record already says Disabled, for instance
// for a stream set up on the device by other means.
errors::Err streamManager::disable(const Target& target) {
  auto [rec, err] = getStream(target, true);
  if (err) return err;
  std::lock_guard<std::mutex> hold(rec->lock);
  auto [reply, serr] = streamRequest(target, "setup disable");
  // On an error the record keeps its mode and axes.
  if (serr) return serr;
  // A default streamData has mode Disabled, no axes and buffer 0, which lets the next setup pass
  // its mode check. The runtime flags and live PVT state go too.
  rec->setupWithData({});
  return nullptr;
}

// The plain requests are converted to composite ones, so both forms share the same handlers and
// checks. The callbacks capture `this`, so the manager must outlive their use by the gateway.
void streamManager::registerSetupCallbacks() {
  gateway_.Register<dto::StreamSetupLiveRequest>(
      "device/stream_setup_live",
      [this](dto::StreamSetupLiveRequest& req) -> gateway::Reply { return setupLive(req.ToComposite()); });
  gateway_.Register<dto::StreamSetupStoreRequest>(
      "device/stream_setup_store",
      [this](dto::StreamSetupStoreRequest& req) -> gateway::Reply { return setupStore(req.ToComposite()); });
  gateway_.Register<dto::StreamSetupLiveCompositeRequest>(
      "device/stream_setup_live_composite",
      [this](dto::StreamSetupLiveCompositeRequest& req) -> gateway::Reply { return setupLive(req); });
  gateway_.Register<dto::StreamSetupStoreCompositeRequest>(
      "device/stream_setup_store_composite",
      [this](dto::StreamSetupStoreCompositeRequest& req) -> gateway::Reply { return setupStore(req); });
  gateway_.Register<dto::StreamSetupStoreArbitraryAxesRequest>(
      "device/stream_setup_store_arbitrary_axes",
      [this](dto::StreamSetupStoreArbitraryAxesRequest& req) -> gateway::Reply {
        return setupStoreArbitraryAxes(req);
      });
  gateway_.Register<dto::StreamEmptyRequest>(
      "device/stream_disable", [this](dto::StreamEmptyRequest& req) -> gateway::Reply { return disable(req); });
}

}  // namespace stream
