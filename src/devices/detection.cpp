// Finding the devices on a connection, giving them new addresses,
// forgetting what is known about them, and the device paths that act on a
// device as a whole: waiting for it to answer, activating it, restoring it.
#include <algorithm>

#include "commands/command_error.h"
#include "commands/replies.h"
#include "commands/singles.h"
#include "devices/device_manager.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_tuning.h"
#include "dto/requests_wait.h"
#include "errors/errors_detail.h"
#include "logging/log.h"
#include "utils/format.h"

namespace devices {
namespace {

// Used by determinePacketSize when no device has reported a usable size.
constexpr int32_t kDefaultPacketSize = 80;
// A packet must hold a command's header, its checksum and a word; a size
// beyond 16 bits is no device's.
constexpr int32_t kLeastPacketSize = 20;
constexpr int32_t kMostPacketSize = 65535;

// A rejection whose reason word is the one given.
bool RejectedFor(const errors::Err& err, const char* reason) {
  // Compares the reason word itself, so it can single out one reason, such as "BADCOMMAND", while
  // other rejections are still treated as errors.
  const commands::CommandFailedErr* rejection = commands::AsCommandFailed(err);
  return rejection && rejection->Data() == reason;
}

// A broadcast that collects every answer until the devices fall silent for
// the connection's default time-out.
communication::RequestOptions BroadcastCollect() {
  communication::RequestOptions options;
  options.CollectMultiple = true;
  options.Timeout = std::chrono::nanoseconds::zero();
  return options;
}

}  // namespace

// ---- detection ------------------------------------------------------------------------------

std::pair<dto::DeviceDetectResponse, errors::Err> deviceManager::detect(const dto::DeviceDetectRequest& request) {
  auto [connection, cerr] = GetInterface(request.interfaceId);
  if (cerr) return {{}, cerr};
  dto::DeviceDetectResponse out;
  // A mock connection is not asked anything: its devices count as addresses 1 to n, so three mock
  // devices give 1, 2 and 3. The process controller filter and the packet size step are left out
  // too.
  if (connection->IsMockConnection()) {
    const size_t count = connection->GetMockDevices().size();
    for (size_t n = 1; n <= count; n++) out.devices.push_back(static_cast<int32_t>(n));
  } else {
    auto [addresses, err] = broadcastForAddresses(*connection);
    if (err) return {{}, err};
    // The filter runs before the packet size is determined, so devices that are dropped here are
    // not asked for their size and do not influence it.
    if (request.OnlyProcessControllers()) {
      std::vector<int32_t> controllers;
      for (int32_t address : addresses) {
        auto [is, perr] = processControllers_.isUnidentifiedDeviceProcessController(*connection->Requests(), address);
        if (perr) return {{}, perr};
        if (is) controllers.push_back(address);
      }
      addresses = std::move(controllers);
    }
    // Must come before the addresses are moved into the response, which would leave the list
    // empty.
    if (auto perr = determinePacketSize(*connection, addresses)) return {{}, perr};
    out.devices = std::move(addresses);
  }
  if (request.identifyDevices) {
    // Devices are identified one after another, and the first failure ends the detection with that
    // error instead of the address list.
    for (int32_t address : out.devices) {
      if (auto ierr = identifyDetected(request.interfaceId, address)) return {{}, ierr};
    }
  }
  return {std::move(out), nullptr};
}

errors::Err deviceManager::identifyDetected(int32_t interfaceId, int32_t address) {
  // Goes through the ordinary identify request with only the interface and the address filled in.
  // The identity itself is not passed back, because detection returns addresses alone.
  dto::DeviceIdentifyRequest request;
  request.interfaceId = interfaceId;
  request.device = address;
  return identifyDevice(request).second;
}

std::pair<std::vector<int32_t>, errors::Err> deviceManager::broadcastForAddresses(
    ioc::ASCIICommunicationInterface& connection) {
  // A device too old to know message ids rejects the broadcast without one;
  // its answer matches no request.
  auto unsupported = connection.SubscribeForUnknownResponse(
      [](const communication::Response& r) { return r.ReplyFlag == "RJ" && r.ID < 0; });
  // The subscription above is made before this broadcast goes out, so that an early answer from an
  // old device is not missed.
  auto [replies, err] = connection.Requests()->Request({0, 0, 0, ""}, BroadcastCollect());
  // By now the broadcast has finished collecting, so looking without waiting is enough. The
  // subscription is cancelled before the first return below, so none of the paths leaves it
  // behind.
  auto seen = unsupported->Channel().TryReceive();
  unsupported->Cancel();
  // Tested before err on purpose: an old device alone on the line matches no request, and the
  // resulting time-out would otherwise be reported as no device found.
  if (seen.item) {
    return {{}, errors::ErrNotSupported(utils::Sprintf(
                    "Unsupported device with number %d detected. Please contact Quarn support to upgrade your device.",
                    seen.item->Device))};
  }
  if (err) {
    // A time-out on a broadcast means that nobody answered, which deserves a clearer error than
    // the time-out itself.
    if (err->Type() == dto::Errors::RequestTimeout) return {{}, errors::ErrNoDeviceFound()};
    return {{}, err};
  }
  std::vector<int32_t> addresses;
  for (const communication::Response& r : replies)
    if (r.Type == communication::ResponseType::Reply) addresses.push_back(r.Device);
  // Sorting puts equal addresses side by side for adjacent_find and the lowest one in front for
  // the check for 0. Answers from 2, 1 and 2 become 1, 2, 2 and are reported as a conflict.
  std::sort(addresses.begin(), addresses.end());
  if (std::adjacent_find(addresses.begin(), addresses.end()) != addresses.end())
    return {{}, errors::ErrDeviceAddressConflict(addresses)};
  if (!addresses.empty() && addresses.front() == 0)
    return {{}, errors::ErrInvalidData("Invalid device address: 0")};
  return {std::move(addresses), nullptr};
}

errors::Err deviceManager::determinePacketSize(ioc::ASCIICommunicationInterface& connection,
                                               const std::vector<int32_t>& addresses) {
  // Asks the devices in turn and keeps the smallest size reported, since the connection has one
  // packet size for all of them. Reports of 120 and 200 give 120; a report of 10 is below the
  // least size and is logged and passed over.
  int32_t smallest = 0;
  bool any = false;
  for (int32_t address : addresses) {
    auto [reply, err] = commands::SingleCommandDevice(*connection.Requests(), {0, address}, "get comm.packet.size.max");
    if (RejectedFor(err, "BADCOMMAND")) continue;  // the device keeps to the default
    // The missing setting was let through above, so what remains here is a real failure, and the
    // connection's packet size stays as it was.
    if (err) return err;
    auto [size, perr] = reply.DataAsInt();
    if (perr) return perr;
    if (size < kLeastPacketSize || size > kMostPacketSize) {
      // No packet of that size can carry a command: the device keeps to
      // the default as far as the connection is concerned.
      logging::Println(utils::Sprintf("Device %d reports a packet size of %d, outside %d to %d; ignored.", address,
                                      size, kLeastPacketSize, kMostPacketSize));
      continue;
    }
    if (!any || size < smallest) smallest = size;
    any = true;
  }
  // An empty address list, or one without a usable report, ends here with the default of 80.
  connection.SetPacketSize(any ? smallest : kDefaultPacketSize);
  return nullptr;
}

// ---- renumbering and forgetting -------------------------------------------------------------

std::pair<dto::IntResponse, errors::Err> deviceManager::renumberAll(const dto::RenumberRequest& request) {
  // What is known is stored by address, and after the renumbering an address may belong to another
  // device. Clearing comes first, so the records are gone even if the broadcast then fails.
  if (auto err = clearAllDeviceInfo(request.interfaceId, {})) return {{}, err};
  auto [requests, rerr] = GetRequests(request.interfaceId);
  if (rerr) return {{}, rerr};
  const communication::Command command{0, 0, 0, utils::Sprintf("renumber %d", request.address)};
  auto [replies, err] = requests->Request(command, BroadcastCollect());
  if (err) {
    if (err->Type() == dto::Errors::RequestTimeout) return {{}, errors::ErrNoDeviceFound()};
    return {{}, err};
  }
  dto::IntResponse out;
  for (const communication::Response& r : replies) {
    // A single rejection turns the whole result into an error, and the count so far is not
    // returned. Devices that had accepted the command keep their new addresses.
    if (auto cerr = commands::CheckOk(r, command)) return {{}, cerr};
    out.value++;
  }
  return {out, nullptr};
}

std::pair<dto::IntResponse, errors::Err> deviceManager::renumberDevice(const dto::RenumberRequest& request) {
  auto [requests, rerr] = GetRequests(request.interfaceId);
  if (rerr) return {{}, rerr};
  const communication::Command command{request.device, 0, 0, utils::Sprintf("renumber %d", request.address)};
  auto [replies, err] = requests->Request(command);
  if (err) return {{}, err};
  // The device answers from its new address, so only the reply itself is
  // checked, not where it came from.
  const communication::Response& reply = replies.front();
  if (auto cerr = commands::CheckOk(reply, command)) return {{}, cerr};
  dto::IntResponse out;
  // The caller receives the address the device really answered from, not the one that was
  // requested.
  out.value = reply.Device;
  return {out, nullptr};
}

errors::Err deviceManager::clearAllDeviceInfo(int32_t interfaceId, const std::vector<int32_t>& keep) {
  auto [t, err] = table(interfaceId);
  if (err) return err;
  // Being declared before the lock guard, this map is destroyed after it. The last reference to a
  // record may go here, and its clean-up then runs without holding up other users of the table.
  std::map<int32_t, std::shared_ptr<deviceInfo>> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(t->lock);
  std::map<int32_t, std::shared_ptr<deviceInfo>> kept;
  for (int32_t address : keep) {
    auto it = t->devices.find(address);
    // Addresses without a record are ignored. With records for 1 and 2 and a keep list of 2 and 5,
    // only the record of 2 remains.
    if (it != t->devices.end()) kept.emplace(address, it->second);
  }
  // The first swap leaves the table empty and the second fills it with the kept records. Both
  // happen under the lock, so others using that lock never see the table in between.
  dropped.swap(t->devices);
  t->devices.swap(kept);
  return nullptr;
}

// ---- one device as a whole ------------------------------------------------------------------

errors::Err deviceManager::waitToRespond(const dto::WaitToRespondRequest& request) {
  // Sends an empty command again and again until the device answers. The limit is checked only
  // after an attempt, so at least one is made even with a limit of zero, and the wait can run over
  // by the length of the last attempt.
  const std::chrono::nanoseconds limit = request.TimeoutDuration();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto [reply, err] = commands::SingleRequestDevice(*this, request, "");
    if (!err) return nullptr;
    // Only a time-out means that the device may still be starting. Another error, including a
    // rejection, is returned at once.
    if (err->Type() != dto::Errors::RequestTimeout) return err;
    if (std::chrono::steady_clock::now() - start >= limit) return err;
  }
}

errors::Err deviceManager::activate(const dto::AxisEmptyRequest& request) {
  auto [reply, err] = commands::SingleRequestAxis(*this, request, "activate");
  if (err) return err;
  // Reached only if the device accepted the command. What was known of it may no longer hold, so
  // it has to be looked up afresh.
  return ForgetDevice(request);
}

errors::Err deviceManager::RestoreDeviceAxis(const dto::DeviceRestoreRequest& request) {
  // Looks up the interface just for its error, so that a bad id fails before anything is erased or
  // sent.
  if (auto [t, err] = table(request.interfaceId); err) return err;
  if (request.hard) {
    // A hard reset skips the separate erasing of stored entries that the other branch does first.
    auto [reply, err] = commands::SingleRequestAxis(*this, request, "system factoryreset");
    if (err) return err;
  } else {
    ioc::StorageManager* storage = Storage();
    if (!storage) return errors::ErrInternal("Device storage is not available.");
    // The library's own entries go with the settings they describe; a
    // device without storage has none.
    errors::Err eerr = storage->EraseWithPrefix(request, "quarn.", request.axis == 0);
    // Erasing happens before the restore, so a real storage error stops here with the settings
    // still untouched.
    if (eerr && !RejectedFor(eerr, "BADCOMMAND")) return eerr;
    auto [reply, err] =
        commands::SingleRequestAxis(*this, request, request.axis == 0 ? "system restore" : "axis restore");
    if (err) return err;
  }
  // Both branches meet here, so cached knowledge is dropped after a hard and a soft restore alike,
  // but not after a failed one.
  return ForgetDevice(request);
}

std::pair<dto::StringResponse, errors::Err> deviceManager::AxisToString(const dto::AxisToStringRequest& request) {
  auto [text, err] = axisText(request, request.typeOverride);
  if (err) {
    // A closed connection still gives readable text instead of an error, such as "Axis 1 -> Device
    // 3 -> Connection Closed". Other errors are passed on.
    if (err->Type() != dto::Errors::ConnectionClosed) return {{}, err};
    text = utils::Sprintf("Axis %d -> Device %d -> Connection Closed", request.axis, request.device);
  }
  dto::StringResponse out;
  out.value = std::move(text);
  return {std::move(out), nullptr};
}

// ---- paths ----------------------------------------------------------------------------------

void deviceManager::registerDetectionPaths() {
  // The handlers capture this, so the manager must outlive their use by the gateway. Methods that
  // return only an error are handed straight back as the reply.
  gateway_.Register<dto::RenumberRequest, dto::IntResponse>(
      "device/renumber_all", [this](dto::RenumberRequest& req) -> gateway::Reply {
        auto [out, err] = renumberAll(req);
        if (err) return err;
        return std::make_unique<dto::IntResponse>(out);
      });
  gateway_.Register<dto::DeviceDetectRequest, dto::DeviceDetectResponse>(
      "device/detect", [this](dto::DeviceDetectRequest& req) -> gateway::Reply {
        auto [out, err] = detect(req);
        if (err) return err;
        return std::make_unique<dto::DeviceDetectResponse>(std::move(out));
      });
  gateway_.Register<dto::ForgetDevicesRequest>(
      "device/forget", [this](dto::ForgetDevicesRequest& req) -> gateway::Reply {
        return clearAllDeviceInfo(req.interfaceId, req.exceptDevices);
      });
  gateway_.Register<dto::WaitToRespondRequest>(
      "device/wait_to_respond", [this](dto::WaitToRespondRequest& req) -> gateway::Reply { return waitToRespond(req); });
  gateway_.Register<dto::AxisEmptyRequest>(
      "device/activate", [this](dto::AxisEmptyRequest& req) -> gateway::Reply { return activate(req); });
  gateway_.Register<dto::RenumberRequest, dto::IntResponse>(
      "device/renumber", [this](dto::RenumberRequest& req) -> gateway::Reply {
        auto [out, err] = renumberDevice(req);
        if (err) return err;
        return std::make_unique<dto::IntResponse>(out);
      });
}

}  // namespace devices
