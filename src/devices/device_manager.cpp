/*
 * Keeps a table of device records for each ASCII connection and answers requests about them.
 * Device lookups go through table(), which resolves the connection and finds or makes its table,
 * and then record(), which finds, makes or replaces the record of one address. The connection is
 * resolved before a lock is taken, and records or tables taken out of a map are let go after the
 * lock is released. A callback on connection removal drops the connection's whole table, and
 * register_ ties request paths to these methods. Protocol limits are stored on the connection, not
 * in the records.
 */
#include "devices/device_manager.h"

#include "commands/singles.h"
#include "dto/ascii.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "utils/format.h"

namespace devices {
namespace {

constexpr const char* kBinaryGiven =
    "The ASCII protocol device manager was given a Binary interface. This is a bug.";

}  // namespace

deviceManager::deviceManager(ioc::GatewayManager& gateway, ioc::InterfaceManager& interfaces,
                             ioc::DeviceDb& deviceDb, const ioc::Units& units)
    : gateway_(gateway), interfaces_(interfaces), deviceDb_(deviceDb), units_(units) {}

std::unique_ptr<deviceManager> NewDeviceManager(ioc::GatewayManager& gateway, ioc::InterfaceManager& interfaces,
                                                ioc::DeviceDb& deviceDb, const ioc::Units& units) {
  auto m = std::make_unique<deviceManager>(gateway, interfaces, deviceDb, units);
  // The callback holds the tables, not the manager: it may run on the
  // thread that frees a connection at any time.
  std::weak_ptr<deviceManager::tables> weak = m->tables_;
  // Once the manager and its tables are gone, the weak pointer gives null and the callback does
  // nothing. While it runs, t keeps the tables alive, and being declared before the guard, it is
  // released after the mutex is unlocked.
  interfaces.OnInterfaceRemoved([weak](const std::shared_ptr<ioc::CommunicationInterface>& c) {
    auto t = weak.lock();
    auto ascii = std::dynamic_pointer_cast<ioc::ASCIICommunicationInterface>(c);
    if (!t || !ascii || !ascii->Requests()) return;
    // Dropping the entry may free the table with its records and their slot values. Moving it out
    // first lets those destructors run without the manager lock.
    std::shared_ptr<interfaceInfo> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(t->lock);
    auto it = t->byConnection.find(ascii.get());
    if (it == t->byConnection.end()) return;
    dropped = std::move(it->second);
    t->byConnection.erase(it);
  });
  // The handlers registered here hold a raw pointer to the manager, so it must outlive the
  // gateway's use of them.
  m->register_();
  return m;
}

// ---- lookups -------------------------------------------------------------------------------

std::pair<std::shared_ptr<ioc::ASCIICommunicationInterface>, errors::Err> deviceManager::GetInterface(
    int32_t interfaceId) {
  auto [c, err] = interfaces_.GetInterface(interfaceId);
  if (err) return {nullptr, err};
  auto ascii = std::dynamic_pointer_cast<ioc::ASCIICommunicationInterface>(c);
  // Covers a connection of another kind, where the cast gives null, as well as an ASCII one
  // without a request manager.
  if (!ascii || !ascii->Requests()) return {nullptr, errors::ErrInternal(kBinaryGiven)};
  return {ascii, nullptr};
}

std::pair<std::shared_ptr<communication::RequestManager>, errors::Err> deviceManager::GetRequests(
    int32_t interfaceId) {
  auto [c, err] = GetInterface(interfaceId);
  if (err) return {nullptr, err};
  auto requests = c->Requests();
  if (!requests) return {nullptr, errors::ErrInternal(kBinaryGiven)};
  return {requests, nullptr};
}

std::pair<std::shared_ptr<interfaceInfo>, errors::Err> deviceManager::table(int32_t interfaceId) {
  // Resolved before the manager lock is taken: the interface manager calls
  // the removal callback (which takes that lock) while it frees.
  auto [c, err] = GetInterface(interfaceId);
  if (err) return {nullptr, err};
  std::lock_guard<std::mutex> lock(tables_->lock);
  // The table holds a shared pointer to its connection, so this raw address cannot pass to another
  // connection while the entry exists. For a new key operator[] leaves null, which the next line
  // fills.
  auto& slot = tables_->byConnection[c.get()];
  if (!slot) slot = std::make_shared<interfaceInfo>(c);
  return {slot, nullptr};
}

// A cached record is returned as it is unless fresh is set; an unknown address gets a new record
// either way. A fresh record comes back marked as being identified, and the caller has to see that
// EndIdentification is called, on failure too, or waiters sit until their deadline.
std::pair<std::shared_ptr<deviceInfo>, errors::Err> deviceManager::record(const common::DeviceTargetImpl& target,
                                                                         bool fresh) {
  auto [t, err] = table(target.InterfaceID);
  if (err) return {nullptr, err};
  std::shared_ptr<deviceInfo> replaced;  // released after the lock
  std::lock_guard<std::mutex> lock(t->lock);
  auto& slot = t->devices[target.Device];
  if (slot && !fresh) return {slot, nullptr};
  auto created = std::make_shared<deviceInfo>(target.Device, t->communication);
  // Under the table's lock, so that no request finds the new record before
  // it holds the live state (and, say, makes an empty stream registry), or
  // before it shows that its identification is under way.
  if (slot) created->CarryLiveState(*slot);
  if (fresh) created->BeginIdentification();
  replaced = std::exchange(slot, created);
  return {std::move(created), nullptr};
}

std::pair<std::shared_ptr<ioc::DeviceInfo>, errors::Err> deviceManager::GetDeviceInfo(
    const common::DeviceTargetImpl& target) {
  auto [r, err] = record(target, false);
  if (err) return {nullptr, err};
  return {r, nullptr};
}

std::pair<std::shared_ptr<ioc::UnidentifiedDeviceInfo>, errors::Err> deviceManager::GetUnidentifiedDeviceInfo(
    const common::DeviceTargetImpl& target) {
  auto [r, err] = record(target, false);
  if (err) return {nullptr, err};
  return {r, nullptr};
}

std::pair<std::shared_ptr<ioc::DeviceInfo>, errors::Err> deviceManager::GetIdentifiedDeviceInfo(
    const common::DeviceTargetImpl& target) {
  auto [r, err] = record(target, false);
  if (err) return {nullptr, err};
  if (auto verr = r->VerifyIdentified()) return {nullptr, verr};
  return {r, nullptr};
}

std::pair<std::shared_ptr<deviceInfo>, errors::Err> deviceManager::NewDeviceRecord(
    const common::DeviceTargetImpl& target) {
  return record(target, true);
}

// Forgetting an address without a record succeeds. Unlike a replacement, this does not pass on the
// live state, so the next record of the address starts with empty slots.
errors::Err deviceManager::ForgetDevice(const common::DeviceTargetImpl& target) {
  auto [t, err] = table(target.InterfaceID);
  if (err) return err;
  std::shared_ptr<deviceInfo> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(t->lock);
  auto it = t->devices.find(target.Device);
  if (it == t->devices.end()) return nullptr;
  dropped = std::move(it->second);
  t->devices.erase(it);
  return nullptr;
}

std::pair<std::vector<std::shared_ptr<ioc::DeviceInfo>>, errors::Err> deviceManager::GetAllIdentifiedDevices(
    int32_t interfaceId) {
  auto [t, err] = table(interfaceId);
  if (err) return {{}, err};
  std::vector<std::shared_ptr<deviceInfo>> all;
  {
    std::lock_guard<std::mutex> lock(t->lock);
    // A snapshot in ascending address order, since the map is sorted by its key. The shared
    // pointers keep the records usable even if another thread replaces or forgets them meanwhile.
    for (auto& [number, r] : t->devices) all.push_back(r);
  }
  // Each record's own lock is taken only after the table's was released.
  std::vector<std::shared_ptr<ioc::DeviceInfo>> identified;
  for (auto& r : all)
    if (r->IsIdentified()) identified.push_back(r);
  return {identified, nullptr};
}

// The pointer is not owned and is null until this is called. The lock covers the pointer, not the
// storage manager behind it.
void deviceManager::SetStorageManager(ioc::StorageManager* storage) {
  std::lock_guard<std::mutex> lock(storageLock_);
  storage_ = storage;
}

ioc::StorageManager* deviceManager::Storage() const {
  std::lock_guard<std::mutex> lock(storageLock_);
  return storage_;
}

// ---- protocol limits -----------------------------------------------------------------------

std::pair<communication::DeviceProtocolInfo, errors::Err> readDeviceProtocolInfo(
    ioc::ASCIICommunicationInterface& communication, communication::RequestManager& requests, int32_t device) {
  communication::DeviceProtocolInfo info;
  info.MaxPackets = 1;
  info.MaxWordLen = 2147483647;
  info.MaxSyncSettings = 0;
  struct Limit {
    const char* setting;
    int32_t* field;
  } limits[] = {{"comm.command.packets.max", &info.MaxPackets},
                {"comm.word.size.max", &info.MaxWordLen},
                {"get.settings.max", &info.MaxSyncSettings}};
  for (const Limit& l : limits) {
    auto [reply, err] = commands::SingleCommandDevice(requests, {0, device}, std::string("get ") + l.setting);
    if (err) {
      // The default stays and the loop goes on: a device that answers 2 to the first setting and
      // rejects the other two ends with 2, 2147483647 and 0. Another error, or a reply that is no
      // integer, ends the read before the limits are stored on the connection.
      if (err->Type() == dto::Errors::BadCommand) continue;  // the device lacks it
      return {{}, err};
    }
    auto [value, perr] = reply.DataAsInt();
    if (perr) return {{}, perr};
    *l.field = value;
  }
  communication.SetDeviceProtocolInfo(device, info);
  return {info, nullptr};
}

std::pair<std::pair<communication::DeviceProtocolInfo, int32_t>, errors::Err> deviceManager::GetProtocolInfo(
    const common::DeviceTargetImpl& target) {
  auto [r, err] = record(target, false);
  if (err) return {{}, err};
  const auto& communication = r->GetInterface();
  auto requests = communication->Requests();
  if (!requests) return {{}, errors::ErrInternal(kBinaryGiven)};
  auto [stored, packetSize] = communication->GetDeviceLimits(target.Device);
  // Limits already stored on the connection are answered without sending. Otherwise they are read
  // from the device, with no table or record lock held.
  if (stored) return {{*stored, packetSize}, nullptr};
  auto [info, rerr] = readDeviceProtocolInfo(*communication, *requests, target.Device);
  if (rerr) return {{}, rerr};
  // The packet size is asked for again, so that it is the connection's value after the reads and
  // not the one from before them.
  return {{info, communication->GetDeviceLimits(target.Device).second}, nullptr};
}

// ---- request paths ---------------------------------------------------------------------------

std::pair<std::string, errors::Err> deviceManager::deviceText(const common::DeviceTargetImpl& target,
                                                              const std::string& typeOverride) {
  auto [r, err] = record(target, false);
  if (err) return {"", err};
  return {r->ToString(typeOverride) + " -> " + r->GetInterface()->ToString(), nullptr};
}

std::pair<std::string, errors::Err> deviceManager::axisText(const common::AxisTargetImpl& target,
                                                            const std::string& typeOverride) {
  auto [r, err] = record({target.InterfaceID, target.Device}, false);
  if (err) return {"", err};
  // For an unidentified device this gives the bare axis, so the whole begins "Axis 1 -> Device 3
  // (Unknown) -> " and ends with the connection's text. For an identified one, an axis out of
  // range fails the call.
  auto [axis, aerr] = r->ToStringAxis(target.Axis, typeOverride);
  if (aerr) return {"", aerr};
  return {axis + " -> " + r->ToString("") + " -> " + r->GetInterface()->ToString(), nullptr};
}

void deviceManager::register_() {
  // Turns a closed connection into a successful reply with closedText, so a device can still be
  // printed afterwards; other errors pass through. The handlers capture it by value because they
  // outlive this call.
  auto text = [](std::pair<std::string, errors::Err> t, const std::string& closedText) -> gateway::Reply {
    if (t.second) {
      if (t.second->Type() != dto::Errors::ConnectionClosed) return t.second;
      t.first = closedText;
    }
    auto r = std::make_unique<dto::StringResponse>();
    r->value = std::move(t.first);
    return r;
  };
  gateway_.Register<dto::AxisToStringRequest, dto::StringResponse>(
      "device/device_to_string", [this, text](dto::AxisToStringRequest& req) -> gateway::Reply {
        return text(deviceText(req, req.typeOverride), utils::Sprintf("Device %d -> Connection Closed", req.device));
      });
  gateway_.Register<dto::AxisEmptyRequest, dto::StringResponse>(
      "device/all_axes_to_string", [this, text](dto::AxisEmptyRequest& req) -> gateway::Reply {
        auto t = deviceText(req, "");
        // The prefix is added just when the lookup succeeded; the closed text brings its own.
        if (!t.second) t.first = "All Axes -> " + t.first;
        return text(std::move(t), utils::Sprintf("All Axes -> Device %d -> Connection Closed", req.device));
      });
  gateway_.Register<dto::AxisToStringRequest, dto::StringResponse>(
      "device/axis_to_string", [this](dto::AxisToStringRequest& req) -> gateway::Reply {
        auto [out, err] = AxisToString(req);
        if (err) return err;
        return std::make_unique<dto::StringResponse>(std::move(out));
      });
  gateway_.Register<dto::DeviceEmptyRequest, dto::BoolResponse>(
      "device/get_is_identified", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        // An unidentified device is an answer of false here, not an error; errors come from
        // resolving the connection.
        auto [r, err] = record(req, false);
        if (err) return err;
        auto out = std::make_unique<dto::BoolResponse>();
        out->value = r->IsIdentified();
        return out;
      });
  gateway_.Register<dto::DeviceEmptyRequest, dto::AsciiDeviceIdentity>(
      "device/get_identity", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        auto [r, err] = GetIdentifiedDeviceInfo(req);
        if (err) return err;
        return std::make_unique<dto::AsciiDeviceIdentity>(r->GetIdentity());
      });
  gateway_.Register<dto::AxisEmptyRequest, dto::AsciiAxisIdentity>(
      "device/get_axis_identity", [this](dto::AxisEmptyRequest& req) -> gateway::Reply {
        // No identified check is needed here, since GetAxisInfo makes it before looking at the
        // axis number.
        auto [r, err] = record(req, false);
        if (err) return err;
        auto [axis, aerr] = r->GetAxisInfo(req.axis);
        if (aerr) return aerr;
        return std::make_unique<dto::AsciiAxisIdentity>(axis->GetIdentity());
      });
  registerCommandPaths();
  registerSettingPaths();
  registerManySettingPaths();
  registerIdentificationPaths();
  registerDetectionPaths();
  registerWaitPaths();
  processControllers_.register_(gateway_);
}

}  // namespace devices
