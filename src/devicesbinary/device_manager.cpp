/*
 * Drives devices that speak the Binary protocol: it detects, renumbers and identifies them, moves
 * them, and reads and writes their settings, with optional unit conversion. A request is resolved
 * to a connection record, a device record and a snapshot of the identification data; its
 * conversions are worked out, and one command is sent through SingleCommand. Identify must have
 * succeeded before a unit can be used, while native values work without it. The manager's lock
 * guards the table of connections, each connection record's lock guards its devices, and no lock
 * is held during an exchange with a device.
 */
#include "devicesbinary/device_manager.h"
#include "dbservice/api/api.h"

#include <algorithm>
#include <thread>

#include "binarycommands/binary_command_error.h"
#include "communication/library_settings.h"
#include "errors/errors_detail.h"
#include "logging/log.h"
#include "utils/format.h"

namespace devicesbinary {
namespace {

// Answered when an interface is not a Binary one or has no Binary request manager.
constexpr const char* kAsciiGiven =
    "The Binary protocol device manager was given a ASCII interface. This is a bug.";

// The setting-number table of the generated binary settings, in the shape
// the generic command's conversion plan reads.
const std::vector<dto::BinarySettingCommands>& SettingCommands() {
  // The lambda runs once, on the first call, and its rows keep the order of BinarySettings().
  static const std::vector<dto::BinarySettingCommands>& table = *new std::vector<dto::BinarySettingCommands>([] {
    std::vector<dto::BinarySettingCommands> out;
    for (const auto& s : generated::BinarySettings()) out.push_back({s.GetCommand, s.SetCommand});
    return out;
  }());  // never freed
  return table;
}

// The row of a setting named by the host; the number is only ever used to
// index the table after this check.
std::pair<generated::BinarySetting, errors::Err> SettingRow(dto::BinaryBinarySettings setting) {
  // The number comes from the host and may be anything, so a missing row is an ordinary argument
  // error. With 10 rows the message says 0 to 9.
  const auto row = generated::GetBinarySetting(static_cast<int64_t>(setting));
  if (!row) {
    return {{}, errors::ErrInvalidArgument(utils::Sprintf(
                    "Binary setting %d does not exist (settings are numbered 0 to %d).",
                    static_cast<int32_t>(setting),
                    static_cast<int32_t>(generated::BinarySettings().size()) - 1))};
  }
  return {*row, nullptr};
}

// A binary command error with one of the given codes.
bool HasErrorCode(const errors::Err& err, std::initializer_list<int32_t> codes) {
  // An error that is not a device's error reply has no code and matches nothing, so time-outs and
  // connection failures are not mistaken for a refused command.
  const auto* b = binarycommands::AsBinaryCommandError(err);
  return b && std::find(codes.begin(), codes.end(), b->ErrCode()) != codes.end();
}

// A setting or command the device does not have.
bool IsUnsupported(const errors::Err& err) { return HasErrorCode(err, {53, 64}); }

// Without identification data there are no conversion tables, so this check has to come before
// data is dereferenced.
errors::Err NeedsIdentified(const DeviceData* data, int32_t device) {
  return data ? nullptr : errors::ErrDeviceNotIdentified(device);
}

// The contextual dimensions of a command, for a conversion to or from unit.
std::pair<common::BinaryCommandDimensions, errors::Err> CommandDimensions(const DeviceData& data,
                                                                          int32_t command) {
  // A command missing from the table is reported as unsupported. One that is present may still
  // have dimension 0, which ForCommand refuses separately.
  auto [dims, found] = data.commands->GetContextualDimensions(command);
  if (!found) return {{}, errors::ErrNotSupported(utils::Sprintf("Command code %d not supported.", command))};
  return {dims, nullptr};
}

std::pair<common::ContextualDimensionID, errors::Err> SettingDimension(const DeviceData& data,
                                                                       const generated::BinarySetting& s) {
  auto [dim, found] = data.settings->GetContextualDimension(s);
  // A setting without an entry and one with dimension 0 are treated alike: neither can be
  // converted.
  if (!found || dim == 0) {
    return {0, errors::ErrConversionFailed(utils::Sprintf("Conversion information not found for setting \"%s\".",
                                                          std::string(s.Name).c_str()))};
  }
  return {dim, nullptr};
}

// How a value is converted: not at all (empty unit), or along a contextual
// dimension. Worked out before anything is sent.
struct Conversion {
  // When empty, values stay in native units and neither the dimension nor the device data is read.
  // That is why ToData and FromData accept a null data pointer in that case.
  std::string unit;
  // Nonzero whenever unit is set, because ForCommand and ForSetting refuse a dimension of 0.
  common::ContextualDimensionID dimension = 0;
};

// The conversion of a command's argument (argument true) or reply.
std::pair<Conversion, errors::Err> ForCommand(const DeviceData* data, int32_t device, int32_t command,
                                              const std::string& unit, bool argument) {
  // This comes before the identification check, so that a device which was never identified can
  // still be commanded in native units.
  if (unit.empty()) return {{}, nullptr};
  if (auto err = NeedsIdentified(data, device)) return {{}, err};
  auto [dims, err] = CommandDimensions(*data, command);
  if (err) return {{}, err};
  // Argument and reply of one command can have different dimensions, so a caller that needs both
  // asks twice.
  const common::ContextualDimensionID dim =
      argument ? dims.ParamContextualDimension : dims.ReturnContextualDimension;
  if (dim == 0) {
    return {{}, errors::ErrConversionFailed(argument ? "Command argument does not support unit conversion."
                                                     : "Command reply does not support unit conversion.")};
  }
  return {{unit, dim}, nullptr};
}

std::pair<Conversion, errors::Err> ForSetting(const DeviceData* data, int32_t device,
                                              const generated::BinarySetting& s, const std::string& unit) {
  // As with commands, native units need neither an identified device nor a dimension for the
  // setting.
  if (unit.empty()) return {{}, nullptr};
  if (auto err = NeedsIdentified(data, device)) return {{}, err};
  auto [dim, err] = SettingDimension(*data, s);
  if (err) return {{}, err};
  return {{unit, dim}, nullptr};
}

// A value in the conversion's unit as the data of a packet: converted,
// rounded half away from zero, and refused when it is not a signed 32-bit
// number (never wrapped into another one).
std::pair<int32_t, errors::Err> ToData(const DeviceData* data, const Conversion& c, double value) {
  // Native values take the same way out as converted ones, so a plain 3000000000 is refused too:
  // it exceeds 2147483647.
  double native = value;
  if (!c.unit.empty()) {
    auto [v, err] = data->conversions->Convert(value, c.unit, c.dimension);
    if (err) return {0, err};
    native = v;
  }
  return dto::BinaryDataFromNative(native);
}

std::pair<double, errors::Err> FromData(const DeviceData* data, const Conversion& c, int32_t value) {
  // The reverse of ToData. Every 32-bit integer fits a double exactly, so a native reply loses
  // nothing.
  if (c.unit.empty()) return {static_cast<double>(value), nullptr};
  return data->conversions->ConvertBack(static_cast<double>(value), c.unit, c.dimension);
}

}  // namespace

// ---- records -----------------------------------------------------------------------------

std::shared_ptr<const DeviceData> deviceRecord::Identified() const {
  // The caller gets its own shared pointer, so the data stays alive and unchanged for it even if
  // another thread replaces the record's data meanwhile.
  std::lock_guard<std::mutex> lock(lock_);
  return data_;
}

void deviceRecord::SetIdentified(std::shared_ptr<const DeviceData> data) {
  std::lock_guard<std::mutex> lock(lock_);
  data_ = std::move(data);
}

bool IsControllerWithPeripheral(const dto::FirmwareVersion& fw, int32_t deviceID) {
  // False only for firmware 6.0 to 6.4 on a device ID other than 30111. So 6.04 gives false, while
  // 5.20, 6.05 and 7.01 give true.
  return fw.major != 6 || fw.minor > 4 || deviceID == 30111;
}

bool IsIdleStatus(int32_t status) {
  // Parked and inactive count as idle; otherwise WaitUntilIdle would poll such a device without
  // end.
  return status == kStatusIdle || status == kStatusParked || status == kStatusIdleInactive;
}

std::string DescribeDevice(const DeviceData* data) {
  if (!data) return "(Unknown)";
  // With a peripheral, its name comes first and the controller's second, as in "SN: 1234 (stage ->
  // controller)".
  if (data->hasPeripheral) {
    return utils::Sprintf("SN: %u (%s -> %s)", data->serialNumber, data->peripheralProduct.Name.c_str(),
                          data->product.Name.c_str());
  }
  return utils::Sprintf("SN: %u (%s)", data->serialNumber, data->product.Name.c_str());
}

// ---- the manager -------------------------------------------------------------------------

deviceManager::deviceManager(ioc::GatewayManager& gateway, ioc::InterfaceManager& interfaces,
                             ioc::DeviceDb& deviceDb, const ioc::Units& units)
    : gateway_(gateway), interfaces_(interfaces), deviceDb_(deviceDb), units_(units) {}

std::unique_ptr<deviceManager> NewBinaryDeviceManager(ioc::GatewayManager& gateway,
                                                      ioc::InterfaceManager& interfaces,
                                                      ioc::DeviceDb& deviceDb, const ioc::Units& units) {
  auto m = std::make_unique<deviceManager>(gateway, interfaces, deviceDb, units);
  // The callback holds the tables, not the manager: it may run on the
  // thread that frees a connection at any time.
  std::weak_ptr<deviceManager::tables> weak = m->tables_;
  interfaces.OnInterfaceRemoved([weak](const std::shared_ptr<ioc::CommunicationInterface>& c) {
    auto t = weak.lock();
    if (!t) return;
    std::shared_ptr<connectionRecord> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(t->lock);
    auto it = t->byConnection.find(c.get());
    if (it == t->byConnection.end()) return;
    // Locals are destroyed in reverse order, so declaring dropped ahead of the lock guard lets the
    // mutex go first. The record's destructor then never runs under the manager's lock.
    dropped = std::move(it->second);
    t->byConnection.erase(it);
  });
  m->register_();
  return m;
}

std::pair<std::shared_ptr<connectionRecord>, errors::Err> deviceManager::table(int32_t interfaceId) {
  // Resolved before the manager lock is taken: the interface manager calls
  // the removal callback (which takes that lock) while it frees.
  auto [c, err] = interfaces_.GetInterface(interfaceId);
  if (err) return {nullptr, err};
  auto binary = std::dynamic_pointer_cast<ioc::BinaryCommunicationInterface>(c);
  if (!binary || !binary->BinaryRequests()) return {nullptr, errors::ErrInternal(kAsciiGiven)};
  std::lock_guard<std::mutex> lock(tables_->lock);
  // The key is the interface's address. The removal callback erases the entry, so a later
  // interface at the same address does not inherit old device records.
  auto& slot = tables_->byConnection[c.get()];
  // Created on first use; later calls share this record and with it the devices known on the
  // connection.
  if (!slot) slot = std::make_shared<connectionRecord>(binary);
  return {slot, nullptr};
}

std::pair<std::shared_ptr<deviceRecord>, errors::Err> deviceManager::record(int32_t interfaceId, int32_t device,
                                                                            bool fresh) {
  // table() has released the manager's lock by the time it returns, so the two locks are not
  // nested.
  auto [t, err] = table(interfaceId);
  if (err) return {nullptr, err};
  std::lock_guard<std::mutex> lock(t->lock);
  auto& slot = t->devices[device];
  // With fresh set, the old record is replaced rather than emptied. A call that already holds it
  // keeps its data, while later lookups see an unidentified device.
  if (!slot || fresh) slot = std::make_shared<deviceRecord>(device);
  return {slot, nullptr};
}

std::pair<deviceManager::target, errors::Err> deviceManager::resolve(int32_t interfaceId, int32_t device) {
  target t;
  auto [conn, err] = table(interfaceId);
  if (err) return {t, err};
  t.connection = conn;
  // Asked for again although table() has checked it, because the value is fetched anew and is
  // dereferenced by the callers.
  t.requests = conn->communication->BinaryRequests();
  if (!t.requests) return {t, errors::ErrInternal(kAsciiGiven)};
  {
    std::lock_guard<std::mutex> lock(conn->lock);
    auto& slot = conn->devices[device];
    if (!slot) slot = std::make_shared<deviceRecord>(device);
    t.record = slot;
  }
  // Taken once per request, so that the argument and the reply are converted with the same tables
  // even if the device is identified again in between. It is null for a device that is not
  // identified.
  t.data = t.record->Identified();
  return {t, nullptr};
}

std::pair<communication::BinaryMessage, errors::Err> deviceManager::SingleCommand(
    communication::BinaryRequestManager& requests, int32_t device, int32_t command, int32_t data,
    std::chrono::nanoseconds timeout) {
  // The packet carries the command in one byte: a larger number would go
  // out as another command.
  if (command < 0 || command > 255) {
    return {{}, errors::ErrInvalidArgument(
                    utils::Sprintf("Binary command number %d is out of range (0 to 255).", command))};
  }
  // With message ids the data has 24 bits. Refused here, before the request
  // manager, which reports an encoding failure as a transport failure and
  // so ends the connection.
  constexpr int32_t kMin24 = -(1 << 23), kMax24 = (1 << 23) - 1;
  const auto& protocol = requests.Protocol();
  if (protocol && protocol->Options().UseMessageIDs && (data < kMin24 || data > kMax24)) {
    return {{}, errors::ErrInvalidArgument("Data value is too large for the Binary Protocol with IDs enabled.")};
  }
  communication::BinaryMessage message;
  message.Device = device;
  message.Command = static_cast<dto::BinaryCommandCode>(command);
  message.Data = data;
  communication::RequestOptions options;
  // One device is addressed, so a single reply is expected.
  options.CollectMultiple = false;
  options.Timeout = timeout;  // zero or less: the manager's default
  auto [replies, err] = requests.Request(message, options);
  if (err) return {{}, err};
  // An empty list without an error is turned into a time-out, because front() needs at least one
  // reply.
  if (replies.empty()) return {{}, errors::ErrRequestTimeout()};
  const communication::BinaryMessage& reply = replies.front();
  // This also rules out broadcasts: device 0 would be answered under the devices' own numbers.
  // Detect and Renumber therefore call the request manager directly.
  if (reply.Device != device) {
    return {{}, errors::ErrInvalidData(
                    utils::Sprintf("Response device does not match: %d != %d", reply.Device, device))};
  }
  // An error reply is a valid packet, so it is recognised by its command number. The error built
  // here is the one HasErrorCode later reads the code from.
  if (reply.CommandNumber() == binarycommands::kErrorReplyCommand) {
    return {{}, binarycommands::BinaryCommandErr(message, reply)};
  }
  return {reply, nullptr};
}

// ---- detection and renumbering -------------------------------------------------------------

std::pair<std::vector<int32_t>, errors::Err> deviceManager::Detect(const dto::BinaryDeviceDetectRequest& req) {
  auto [conn, err] = table(req.interfaceId);
  if (err) return {{}, err};
  auto requests = conn->communication->BinaryRequests();
  communication::BinaryMessage message;
  // Address 0 reaches all devices on the connection, and with CollectMultiple their replies are
  // gathered into one list.
  message.Device = 0;
  message.Command = dto::kBinaryReturnDeviceId;
  communication::RequestOptions options;
  options.CollectMultiple = true;
  options.Timeout = std::chrono::nanoseconds(0);  // the manager's default
  auto [replies, rerr] = requests->Request(message, options);
  if (rerr) {
    // Silence is the normal outcome of a broadcast on a connection without devices, so it gets an
    // error of its own.
    if (rerr->Type() == dto::Errors::RequestTimeout) return {{}, errors::ErrNoDeviceFound()};
    return {{}, rerr};
  }
  std::vector<int32_t> devices;
  devices.reserve(replies.size());
  for (const auto& r : replies) devices.push_back(r.Device);
  // Both checks below rely on the sorting: it brings an address 0 to the front and puts equal
  // addresses side by side. Replies from 3, 1 and 3 become 1, 3, 3 and are reported as a conflict.
  std::sort(devices.begin(), devices.end());
  if (!devices.empty() && devices.front() == 0) return {{}, errors::ErrInvalidData("Invalid device address: 0")};
  if (std::adjacent_find(devices.begin(), devices.end()) != devices.end())
    return {{}, errors::ErrDeviceAddressConflict(devices)};
  if (req.identifyDevices) {
    for (int32_t d : devices) {
      // The first device that cannot be identified fails the whole detection; those identified
      // before it keep their data.
      auto [identity, ierr] = Identify(req.interfaceId, d, nullptr);
      if (ierr) return {{}, ierr};
    }
  }
  return {devices, nullptr};
}

std::pair<int32_t, errors::Err> deviceManager::Renumber(int32_t interfaceId) {
  auto [conn, err] = table(interfaceId);
  if (err) return {0, err};
  std::map<int32_t, std::shared_ptr<deviceRecord>> forgotten;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(conn->lock);
    // The records go before the command is sent, since afterwards a number may belong to another
    // device. They stay forgotten if the command fails, as some devices may have changed their
    // number already. The swap keeps the time under the lock short.
    forgotten.swap(conn->devices);
  }
  communication::BinaryMessage message;
  message.Device = 0;
  message.Command = static_cast<dto::BinaryCommandCode>(kRenumber);
  communication::RequestOptions options;
  options.CollectMultiple = true;
  options.Timeout = std::chrono::seconds(1);
  auto [replies, rerr] = conn->communication->BinaryRequests()->Request(message, options);
  if (rerr) {
    if (rerr->Type() == dto::Errors::RequestTimeout) return {0, errors::ErrNoDeviceFound()};
    return {0, rerr};
  }
  // The number of replies is taken as the number of devices.
  return {static_cast<int32_t>(replies.size()), nullptr};
}

// ---- identification ----------------------------------------------------------------------

std::pair<dto::BinaryDeviceIdentity, errors::Err> deviceManager::Identify(int32_t interfaceId, int32_t device,
                                                                          const dto::FirmwareVersion* assumeVersion) {
  // The fresh record makes the device count as unidentified until the last step, so a failure on
  // the way leaves no outdated data behind.
  auto [rec, err] = record(interfaceId, device, true);
  if (err) return {{}, err};
  auto [conn, cerr] = table(interfaceId);
  if (cerr) return {{}, cerr};
  auto requestsPtr = conn->communication->BinaryRequests();
  if (!requestsPtr) return {{}, errors::ErrInternal(kAsciiGiven)};
  auto& requests = *requestsPtr;
  auto single = [&](int32_t command, int32_t data) { return SingleCommand(requests, device, command, data); };

  auto data = std::make_shared<DeviceData>();

  // A device that does not answer on its own cannot be driven.
  {
    auto [reply, e] = single(kReturnSetting, kSettingAutoReplyDisabled);
    // A device without this setting is accepted. Through the whole sequence an unsupported
    // optional query is passed over, while another failure, such as a time-out, ends the
    // identification.
    if (e && !IsUnsupported(e)) return {{}, e};
    if (!e && reply.Data == 1) return {{}, errors::ErrDeviceNoAutoResponse(device)};
  }
  {
    auto [reply, e] = single(kReturnDeviceID, 0);
    if (e) return {{}, e};
    data->deviceID = reply.Data;
  }
  {
    auto [reply, e] = single(kReturnSerialNumber, 0);
    if (e && !IsUnsupported(e)) return {{}, e};
    // Packet data is signed; the cast keeps the bits, so a serial number above 2147483647 does not
    // turn negative. A device that has no such command gets 0.
    data->serialNumber = e ? 0 : static_cast<uint32_t>(reply.Data);
  }
  // A missing version and 0.0.0 both mean that nothing is assumed and the device is asked.
  if (assumeVersion && !(assumeVersion->major == 0 && assumeVersion->minor == 0 && assumeVersion->build == 0)) {
    data->fw = *assumeVersion;
  } else {
    auto [reply, e] = single(kReturnFirmwareVersion, 0);
    if (e) return {{}, e};
    // The reply holds the version as major * 100 + minor: 605 gives major 6 and minor 5.
    data->fw.major = reply.Data / 100;
    data->fw.minor = reply.Data % 100;
    data->fw.build = 0;
    // The build is asked for only from major version 6 on; below that, or where the device does
    // not support the query, it stays 0.
    if (data->fw.major >= 6) {
      auto [build, be] = single(kReturnFirmwareBuild, 0);
      if (be && !IsUnsupported(be)) return {{}, be};
      if (!be) data->fw.build = build.Data;
    }
  }
  {
    auto [reply, e] = single(kReturnSetting, kSettingResolution);
    if (e && !IsUnsupported(e)) return {{}, e};
    // A device without a resolution setting gets 1. The value goes into the conversion table
    // below, so it has to be read before that is built.
    data->resolution = e ? 1 : reply.Data;
  }
  {
    auto [reply, e] = single(kReturnSetting, kSettingPeripheralID);
    if (e && !IsUnsupported(e)) return {{}, e};
    if (!e) {
      data->peripheralID = reply.Data;
      // This needs the firmware version and device ID read above. The peripheral ID is stored even
      // when the answer is false, but the database query then leaves it out.
      data->hasPeripheral = IsControllerWithPeripheral(data->fw, data->deviceID);
    }
  }

  dbservice::api::GetBinaryDeviceInfoQuery query;
  query.DeviceID = data->deviceID;
  query.FW = dbservice::dto::FirmwareVersion{data->fw.major, data->fw.minor, data->fw.build};
  if (data->hasPeripheral) query.PeripheralID = data->peripheralID;
  auto [info, dberr] = deviceDb_.GetBinaryDeviceInfo(query);
  if (dberr) return {{}, dberr};
  // Must come before info.Peripheral is dereferenced below.
  if (data->hasPeripheral && !info.Peripheral) {
    return {{}, errors::ErrInvalidData(utils::Sprintf(
                    "The device database gave no data of peripheral %d of device %d.", data->peripheralID,
                    data->deviceID))};
  }

  data->product = info.Device;
  // These pointers refer into info, which lives until the function returns. The peripheral's
  // tables replace the device's own as a set, so commands, settings and conversions match each
  // other.
  const dbservice::dto::ConversionTable* conversion = &info.ConversionTable;
  const std::optional<dbservice::dto::BinaryCommandsTable>* commands = &info.Commands;
  const dbservice::dto::BinarySettingsTable* settings = &info.Settings;
  if (data->hasPeripheral) {
    data->peripheralProduct = info.Peripheral->Device;
    conversion = &info.Peripheral->ConversionTable;
    commands = &info.Peripheral->Commands;
    settings = &info.Peripheral->Settings;
  }
  data->conversions = units_.GetConversionTable(*conversion, data->resolution);
  // A missing command table becomes an empty one.
  data->commands = deviceDb_.GetBinaryCommandTable(commands->value_or(dbservice::dto::BinaryCommandsTable{}));
  data->settings = deviceDb_.GetBinarySettingsTable(*settings);

  // The type follows from the dimension of the move-absolute argument. It stays Unknown if the
  // command or the name of its dimension is not found.
  dto::BinaryDeviceType type = dto::BinaryDeviceType::Unknown;
  if (auto [dims, found] = data->commands->GetContextualDimensions(kMoveAbsolute); found) {
    if (auto [name, ok] = data->conversions->GetDimensionName(dims.ParamContextualDimension); ok)
      type = generated::BinaryDeviceTypeForDimension(name);
  }

  dto::BinaryDeviceIdentity& id = data->identity;
  id.deviceId = data->deviceID;
  id.serialNumber = data->serialNumber;
  id.name = data->product.Name;
  id.firmwareVersion = dto::value_ptr<dto::FirmwareVersion>(std::make_unique<dto::FirmwareVersion>(data->fw));
  id.isPeripheral = data->hasPeripheral;
  id.peripheralId = data->peripheralID;
  id.peripheralName = data->hasPeripheral ? data->peripheralProduct.Name : std::string();
  id.deviceType = type;

  // Published last and complete: from here on other threads may read the data, so it must not be
  // changed afterwards.
  rec->SetIdentified(data);
  return {data->identity, nullptr};
}

std::pair<dto::BinaryDeviceIdentity, errors::Err> deviceManager::GetIdentity(int32_t interfaceId, int32_t device) {
  // This lookup creates an empty record for a number not seen before, so an unknown device is
  // answered as not identified.
  auto [rec, err] = record(interfaceId, device);
  if (err) return {{}, err};
  auto data = rec->Identified();
  if (!data) return {{}, errors::ErrDeviceNotIdentified(device)};
  return {data->identity, nullptr};
}

std::pair<bool, errors::Err> deviceManager::IsIdentified(int32_t interfaceId, int32_t device) {
  auto [rec, err] = record(interfaceId, device);
  if (err) return {false, err};
  return {rec->Identified() != nullptr, nullptr};
}

// ---- movement, status and parking ----------------------------------------------------------

std::pair<double, errors::Err> deviceManager::movement(int32_t interfaceId, int32_t device, int32_t command,
                                                       double arg, const std::string& unit,
                                                       std::chrono::nanoseconds timeout) {
  auto [t, err] = resolve(interfaceId, device);
  if (err) return {0, err};
  const DeviceData* data = t.data.get();
  // Home and stop take no argument: theirs is 0 in native units.
  const bool hasArgument = command != kHome && command != kStop;
  auto [argConversion, aerr] = ForCommand(data, device, command, hasArgument ? unit : "", true);
  if (aerr) return {0, aerr};
  // Both conversions are settled before the command goes out. If the reply's unit were checked
  // only afterwards, the call could fail with the device already moving.
  auto [replyConversion, rerr] = ForCommand(data, device, command, unit, false);
  if (rerr) return {0, rerr};
  auto [value, verr] = ToData(data, argConversion, arg);
  if (verr) return {0, verr};
  auto [reply, serr] = SingleCommand(*t.requests, device, command, value, timeout);
  if (serr) return {0, serr};
  return FromData(data, replyConversion, reply.Data);
}

std::pair<double, errors::Err> deviceManager::Home(const dto::BinaryDeviceHomeRequest& req) {
  return movement(req.interfaceId, req.device, kHome, 0, req.unit, req.EffectiveTimeout());
}

std::pair<double, errors::Err> deviceManager::Stop(const dto::BinaryDeviceStopRequest& req) {
  return movement(req.interfaceId, req.device, kStop, 0, req.unit, req.EffectiveTimeout());
}

std::pair<double, errors::Err> deviceManager::Move(const dto::BinaryDeviceMoveRequest& req) {
  // Empty for a move type that has no Binary command.
  const auto command = req.MoveCommand();
  if (!command) {
    // A type without a word is shown by its number, so that the message still names what was asked
    // for.
    std::string name = dto::AxisMoveTypeWord(req.type);
    if (name.empty()) name = std::to_string(static_cast<int32_t>(req.type));
    return {0, errors::ErrInvalidArgument(utils::Sprintf(
                   "Binary devices have no move of type \"%s\"; use abs, rel or vel.", name.c_str()))};
  }
  return movement(req.interfaceId, req.device, static_cast<int32_t>(*command), req.arg, req.unit, req.EffectiveTimeout());
}

std::pair<int32_t, errors::Err> deviceManager::GetStatus(int32_t interfaceId, int32_t device) {
  auto [t, err] = resolve(interfaceId, device);
  if (err) return {0, err};
  auto [reply, serr] = SingleCommand(*t.requests, device, kReturnStatus, 0);
  if (serr) return {0, serr};
  // The raw status code is returned; IsIdleStatus tells which codes count as idle.
  return {reply.Data, nullptr};
}

errors::Err deviceManager::WaitUntilIdle(int32_t interfaceId, int32_t device) {
  auto [t, err] = resolve(interfaceId, device);
  if (err) return err;
  // Every query has its own time limit; a closed connection or a device
  // that stops answering ends the wait with that failure.
  while (true) {
    auto [reply, serr] = SingleCommand(*t.requests, device, kReturnStatus, 0);
    if (serr) return serr;
    // Tested before the sleep, so a device that is already idle costs one exchange and no delay.
    // There is no overall time limit.
    if (IsIdleStatus(reply.Data)) return nullptr;
    std::this_thread::sleep_for(communication::GetIdlePollingPeriod());
  }
}

errors::Err deviceManager::SetParked(int32_t interfaceId, int32_t device, bool parked) {
  auto [t, err] = resolve(interfaceId, device);
  if (err) return err;
  auto [reply, serr] = SingleCommand(*t.requests, device, kSetParkState, parked ? 1 : 0);
  // The device refuses a park state with an error code equal to the command's own number, hence
  // the same constant here. Other errors are returned as they are.
  if (HasErrorCode(serr, {kSetParkState})) return errors::ErrInvalidParkState();
  return serr;
}

std::pair<std::string, errors::Err> deviceManager::DeviceToString(int32_t interfaceId, int32_t device) {
  auto [t, err] = resolve(interfaceId, device);
  if (err) {
    // A closed connection is still described in words, as in "Device 2 -> Connection Closed";
    // other failures are passed on as errors.
    if (err->Type() == dto::Errors::ConnectionClosed)
      return {utils::Sprintf("Device %d -> Connection Closed", device), nullptr};
    return {{}, err};
  }
  return {utils::Sprintf("Device %d %s -> %s", device, DescribeDevice(t.data.get()).c_str(),
                         t.connection->communication->ToString().c_str()),
          nullptr};
}

// ---- settings and any command -----------------------------------------------------------------

std::pair<double, errors::Err> deviceManager::GetSetting(const dto::BinaryDeviceGetSettingRequest& req) {
  auto [row, rowErr] = SettingRow(req.setting);
  if (rowErr) return {0, rowErr};
  int32_t command = 0, data = 0;
  // A setting's own get command is preferred. Without one, the general return-setting command is
  // used, with the number of the set command as its data. A setting with neither cannot be read.
  if (row.GetCommand != 0) {
    command = row.GetCommand;
  } else if (row.SetCommand != 0) {
    command = kReturnSetting;
    data = row.SetCommand;
  } else {
    return {0, errors::ErrNotSupported(utils::Sprintf("Get setting command not found for setting \"%s\".",
                                                      std::string(row.Name).c_str()))};
  }
  auto [t, err] = resolve(req.interfaceId, req.device);
  if (err) return {0, err};
  // Worked out before the exchange, so a unit that does not fit the setting costs no traffic.
  auto [conversion, cerr] = ForSetting(t.data.get(), req.device, row, req.unit);
  if (cerr) return {0, cerr};
  auto [reply, serr] = SingleCommand(*t.requests, req.device, command, data);
  if (serr) return {0, serr};
  return FromData(t.data.get(), conversion, reply.Data);
}

errors::Err deviceManager::SetSetting(const dto::BinaryDeviceSetSettingRequest& req) {
  auto [row, rowErr] = SettingRow(req.setting);
  if (rowErr) return rowErr;
  // Zero marks a setting without a set command, that is, one that cannot be written.
  if (row.SetCommand == 0) {
    return errors::ErrNotSupported(
        utils::Sprintf("Set setting command not found for setting \"%s\".", std::string(row.Name).c_str()));
  }
  auto [t, err] = resolve(req.interfaceId, req.device);
  if (err) return err;
  auto [conversion, cerr] = ForSetting(t.data.get(), req.device, row, req.unit);
  if (cerr) return cerr;
  auto [value, verr] = ToData(t.data.get(), conversion, req.value);
  if (verr) return verr;
  // Only the error is kept; the value the device sends back is dropped.
  return SingleCommand(*t.requests, req.device, row.SetCommand, value).second;
}

std::pair<double, errors::Err> deviceManager::GenericCommandWithUnits(const dto::BinaryGenericWithUnitsRequest& req) {
  const int32_t command = static_cast<int32_t>(req.command);
  // SingleCommand checks this too, but only after the conversions. Checked here, a number out of
  // range is reported as such and not as an unsupported command.
  if (command < 0 || command > 255) {
    return {0, errors::ErrInvalidArgument(
                   utils::Sprintf("Binary command number %d is out of range (0 to 255).", command))};
  }
  auto [t, err] = resolve(req.interfaceId, req.device);
  if (err) return {0, err};
  const DeviceData* data = t.data.get();
  // Unlike the other calls, this one needs an identified device even when both units are empty.
  if (auto ierr = NeedsIdentified(data, req.device)) return {0, ierr};

  // The plan tells whether the data or the reply carries the value of a setting. That setting's
  // dimension is then used instead of the command's own, and the two sides are decided
  // independently.
  const dto::BinaryGenericConversion plan = req.ConversionPlan(SettingCommands());
  Conversion dataConversion, replyConversion;
  if (plan.dataSetting) {
    auto [row, rowErr] = SettingRow(*plan.dataSetting);
    if (rowErr) return {0, rowErr};
    auto [c, cerr] = ForSetting(data, req.device, row, req.fromUnit);
    if (cerr) return {0, cerr};
    dataConversion = c;
  } else {
    auto [c, cerr] = ForCommand(data, req.device, command, req.fromUnit, true);
    if (cerr) return {0, cerr};
    dataConversion = c;
  }
  // The reply's conversion follows the same pattern with toUnit, and is also settled before
  // anything is sent.
  if (plan.replySetting) {
    auto [row, rowErr] = SettingRow(*plan.replySetting);
    if (rowErr) return {0, rowErr};
    auto [c, cerr] = ForSetting(data, req.device, row, req.toUnit);
    if (cerr) return {0, cerr};
    replyConversion = c;
  } else {
    auto [c, cerr] = ForCommand(data, req.device, command, req.toUnit, false);
    if (cerr) return {0, cerr};
    replyConversion = c;
  }
  auto [value, verr] = ToData(data, dataConversion, req.data);
  if (verr) return {0, verr};
  auto [reply, serr] = SingleCommand(*t.requests, req.device, command, value, req.EffectiveTimeout());
  if (serr) return {0, serr};
  return FromData(data, replyConversion, reply.Data);
}

}  // namespace devicesbinary
