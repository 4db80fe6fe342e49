// Identification: what a device and its axes are, from their answers and
// the device database, with the tables that commands to them are built
// with, the custom unit conversions stored on the device and the labels.
#include <charconv>
#include <limits>

#include "commands/replies.h"
#include "commands/singles.h"
#include "devicedb/tables.h"
#include "devices/device_manager.h"
#include "dto/requests_device.h"
#include "dto/requests_settings.h"
#include "dto/requests_storage.h"
#include "utils/format.h"
#include "utils/helpers.h"
#include "utils/utf8.h"

namespace devices {
namespace {

// Sorts out the one failure callers can go on from: a command rejected as BadCommand is read as a
// setting this device does not have, and the caller falls back to a default. A null error gives
// false, so a successful reply never counts as lacking.
bool LacksSetting(const errors::Err& err) { return err && err->Type() == dto::Errors::BadCommand; }

// The whole text as a decimal integer of the type's range.
template <class T>
bool ParseWholeDecimal(const std::string& text, T* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, 10);
  // Reaching the end of the text is what rejects trailing characters: for "12a" the parse stops at
  // the "a" and the result is false, though *out already holds 12. Callers must therefore use *out
  // only after true. A number too large for T fails through ec.
  return ec == std::errc() && ptr == end && !text.empty();
}

// "0" is the only answer of an unmodified product.
bool AnswersModified(const std::string& data) { return data != "0"; }

dbservice::dto::FirmwareVersion DbFirmware(const dto::FirmwareVersion& v) {
  dbservice::dto::FirmwareVersion out;
  out.Major = v.major;
  out.Minor = v.minor;
  out.Build = v.build;
  return out;
}

dto::FirmwareVersion ApiFirmware(const dbservice::dto::FirmwareVersion& v) {
  dto::FirmwareVersion out;
  out.major = v.Major;
  out.minor = v.Minor;
  out.build = v.Build;
  return out;
}

// The comparison is exact, including case, and an empty list gives false.
bool ProductHasCapability(const std::vector<std::string>& capabilities, const std::string& name) {
  for (const std::string& c : capabilities)
    if (c == name) return true;
  return false;
}

// The type of an axis: from the dimension of its "pos" setting, else from
// the commands it knows.
dto::AsciiAxisType AxisTypeOf(const ioc::CommandIssuingInfo& info) {
  if (info.SettingsTable) {
    auto [param, found] = info.SettingsTable->GetParamInfo("pos");
    // Once "pos" exists the answer is settled inside this block: a missing conversion table or any
    // dimension other than Length and Angle gives Unknown, and the commands below are not
    // consulted.
    if (found) {
      if (!info.ConversionTable) return dto::AsciiAxisType::Unknown;
      auto [dimension, known] = info.ConversionTable->GetDimensionName(param.ContextualDimensionID);
      if (known && dimension == "Length") return dto::AsciiAxisType::Linear;
      if (known && dimension == "Angle") return dto::AsciiAxisType::Rotary;
      return dto::AsciiAxisType::Unknown;
    }
  }
  if (info.CommandTree) {
    // Process is tested before Lamp, so an axis that knows both commands is reported as Process.
    if (info.CommandTree->GetParamsInfo({"process", "on"}).second) return dto::AsciiAxisType::Process;
    if (info.CommandTree->GetParamsInfo({"lamp", "on"}).second) return dto::AsciiAxisType::Lamp;
  }
  return dto::AsciiAxisType::Unknown;
}

// The database default of "resolution" in a settings table, or 1.
int32_t DatabaseDefaultResolution(const ioc::SettingsTable& settings) {
  auto [value, found] = settings.GetDefaultValue("resolution");
  if (!found || !value) return 1;
  auto [n, ok] = devicedb::AnyValueToInt(&*value);
  // The range is checked before narrowing: a default of 2147483648 does not fit int32_t and gives
  // 1 instead of a wrapped negative number.
  if (!ok || n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return 1;
  return static_cast<int32_t>(n);
}

}  // namespace

// ---- the sequence of a real device ---------------------------------------------------------------

errors::Err deviceManager::identifyDeviceInfo(const common::DeviceTargetImpl& target,
                                              const dto::FirmwareVersion* assumeVersion, deviceInfo& record) {
  const auto& communication = record.GetInterface();
  auto requests = communication->Requests();
  if (!requests) return errors::ErrInternal("The ASCII protocol device manager was given a Binary interface. This is a bug.");
  // Axis 0 addresses the device itself, while real axes count from 1. All the questions below go
  // through this helper, apart from the protocol info.
  auto ask = [&](int32_t axis, const std::string& command) {
    return commands::SingleCommandAxisNumber(*requests, target, axis, command);
  };

  dbservice::api::GetDeviceInfoQuery query;
  auto [idReply, idErr] = ask(0, "get deviceid");
  // Unlike most settings below, the device ID has no fallback: even a BadCommand ends the
  // identification, since the database lookup is keyed on it.
  if (idErr) return idErr;
  if (!ParseWholeDecimal(idReply.Data, &query.DeviceID))
    return errors::ErrInvalidData(utils::Sprintf("Cannot parse device ID: %s", utils::PeerText(idReply.Data).c_str()));

  // Stays 0 when the device does not have the setting. Any other error, such as a failed exchange,
  // ends the identification.
  uint32_t serialNumber = 0;
  {
    auto [reply, err] = ask(0, "get system.serial");
    if (err && !LacksSetting(err)) return err;
    if (!err) {
      int64_t serial = 0;
      if (!ParseWholeDecimal(reply.Data, &serial))
        return errors::ErrInvalidData(utils::Sprintf("Cannot parse serial number: %s", utils::PeerText(reply.Data).c_str()));
      serialNumber = static_cast<uint32_t>(serial);
    }
  }

  dto::FirmwareVersion fw;
  // A version given by the caller replaces both version questions, so neither "get version" nor
  // "get version.build" is sent. An empty version counts as none given.
  if (assumeVersion && !utils::IsEmptyFirmwareVersion(assumeVersion)) {
    fw = *assumeVersion;
  } else {
    auto [reply, err] = ask(0, "get version");
    if (err) return err;
    auto [parsed, why] = dbservice::dto::ParseFWVersion(reply.Data);
    if (!why.empty()) return errors::ErrInvalidData(utils::Sprintf("Cannot parse fw: %s", utils::PeerText(reply.Data).c_str()));
    fw = ApiFirmware(parsed);
    // The build is asked for separately and overrides the one parsed above: an answer of 1234 sets
    // fw.build to 1234 whatever "get version" yielded. Without this setting the parsed build
    // stays.
    auto [buildReply, buildErr] = ask(0, "get version.build");
    if (buildErr && !LacksSetting(buildErr)) return buildErr;
    if (!buildErr) {
      auto [build, perr] = buildReply.DataAsInt();
      if (perr) return perr;
      fw.build = build;
    }
  }

  {
    auto [reply, err] = ask(0, "get device.hw.modified");
    if (err && !LacksSetting(err)) return err;
    // A device without the setting counts as unmodified. The error is tested first, so the data of
    // a rejected command is not interpreted.
    query.Modified = !err && AnswersModified(reply.Data);
  }

  if (auto [limits, err] = readDeviceProtocolInfo(*communication, *requests, target.Device); err) return err;

  auto [countReply, countErr] = ask(0, "get system.axiscount");
  if (countErr) return countErr;
  // Every axis costs commands and a record: only a count the protocol can
  // address is taken.
  auto [axisCount, perr] = commands::ReadDeviceCount(countReply, "number of axes", commands::kMostAxes);
  if (perr) return perr;

  // Holds only the raw answers at this stage, with axis n at index n - 1. getDeviceInfoFromDb
  // later fills in the products, tables and identities, and derives axis numbers from these
  // positions.
  std::vector<AxisData> axes;
  for (int32_t n = 1; n <= axisCount; n++) {
    AxisData axis;
    {
      auto [reply, err] = ask(n, "get resolution");
      // An axis without a resolution setting keeps the value AxisData starts with.
      if (err && !LacksSetting(err)) return err;
      if (!err) {
        auto [resolution, rerr] = reply.DataAsInt();
        if (rerr) return rerr;
        axis.resolution = resolution;
      }
    }
    auto [periReply, periErr] = ask(n, "get peripheralid");
    if (periErr && !LacksSetting(periErr)) return periErr;
    // Answering "peripheralid" is what makes an axis peripheral-like, whatever the ID is. The
    // other axes add nothing to query.Peripherals, so that list can be shorter than axes: if only
    // axes 1 and 3 of three answer, it has two entries, in axis order.
    if (!periErr) {
      dbservice::api::Peripheral peripheral;
      if (!ParseWholeDecimal(periReply.Data, &peripheral.PeripheralID))
        return errors::ErrInvalidData(utils::Sprintf("Cannot parse peripheral ID: %s", utils::PeerText(periReply.Data).c_str()));
      axis.isPeripheralLike = true;
      auto [serialReply, serialErr] = ask(n, "get peripheral.serial");
      if (serialErr && !LacksSetting(serialErr)) return serialErr;
      if (!serialErr) {
        auto [serial, serr] = serialReply.DataAsInt64();
        if (serr) return serr;
        axis.peripheralSerialNumber = static_cast<uint32_t>(serial);
      }
      auto [modReply, modErr] = ask(n, "get peripheral.hw.modified");
      if (modErr && !LacksSetting(modErr)) return modErr;
      peripheral.Modified = !modErr && AnswersModified(modReply.Data);
      query.Peripherals.push_back(peripheral);
    }
    axes.push_back(std::move(axis));
  }
  query.FW = DbFirmware(fw);

  auto [data, dbErr] = getDeviceInfoFromDb(target, query, fw, serialNumber, std::move(axes), false);
  if (dbErr) return dbErr;
  data.deviceID = query.DeviceID;
  // The record has to be filled before loadLabels runs, because loadLabels takes the command tree
  // and the axes from it.
  record.SetIdentified(std::move(data));
  return loadLabels(target, record);
}

// ---- the database step -----------------------------------------------------------------------

std::pair<DeviceData, errors::Err> deviceManager::getDeviceInfoFromDb(const common::DeviceTargetImpl& target,
                                                                      const dbservice::api::GetDeviceInfoQuery& query,
                                                                      const dto::FirmwareVersion& fw,
                                                                      uint32_t serialNumber, std::vector<AxisData> axes,
                                                                      bool mock) {
  // Shared by real and mock devices. The mock flag changes two things: where the firmware version
  // comes from, and that no custom conversions are read.
  auto [info, err] = deviceDb_.GetDeviceInfo(query);
  if (err) return {{}, err};
  // The loop below indexes info.Peripherals by position in the query, so a shorter answer must be
  // refused here to keep that index in range.
  if (info.Peripherals.size() < query.Peripherals.size())
    return {{}, errors::ErrInternal("Peripheral ID not found in device DB lookup")};
  const bool controller = ProductHasCapability(info.Capabilities, "controller");

  DeviceData data;
  // A real device keeps the version it reported or the caller assumed. A mock takes the version of
  // the product the database chose, or an empty one if the product has none.
  data.fwVersion = mock ? (info.Device.Fw ? ApiFirmware(*info.Device.Fw) : dto::FirmwareVersion{}) : fw;
  data.serialNumber = serialNumber;
  data.product = info.Device;

  size_t k = 0;  // peripheral-like axes so far
  // i walks all axes while k moves on only for peripheral-like ones. With axes 1 and 3
  // peripheral-like, axis 1 uses entry 0, axis 2 uses the device's own tables and axis 3 uses
  // entry 1.
  for (size_t i = 0; i < axes.size(); i++) {
    AxisData& axis = axes[i];
    const int32_t number = static_cast<int32_t>(i + 1);
    dbservice::dto::ConversionTable conversions;
    // These pointers refer into info and are the defaults for an axis without a peripheral. They
    // stay valid because info is moved away only after the loop.
    const dbservice::dto::CommandNode* tree = &info.CommandTree;
    const dbservice::dto::SettingsTable* settings = &info.Settings;
    bool modified = false;
    if (axis.isPeripheralLike) {
      const dbservice::dto::Peripheral& peripheral = info.Peripherals[k];
      axis.product = peripheral.Device;
      // The axis gets the peripheral's rows followed by the device's: 3 and 5 rows make a table of
      // 8, with the peripheral's at positions 0 to 2.
      conversions.Rows = peripheral.ConversionTable.Rows;
      conversions.Rows.insert(conversions.Rows.end(), info.ConversionTable.Rows.begin(),
                              info.ConversionTable.Rows.end());
      tree = &peripheral.CommandTree;
      settings = &peripheral.Settings;
      modified = query.Peripherals[k].Modified;
      axis.identity.peripheralId = peripheral.Device.DeviceID;
      axis.identity.peripheralName = peripheral.Device.Name;
      axis.identity.peripheralSerialNumber = axis.peripheralSerialNumber;
      // Being peripheral-like is not enough to be reported as a peripheral: an axis of a product
      // without the "controller" capability may have answered "peripheralid" and still gets false
      // here.
      axis.identity.isPeripheral = controller;
      axis.identity.isModified = modified;
      k++;
    } else {
      conversions = info.ConversionTable;
      // An axis without a peripheral has no flag of its own and follows that of the device.
      modified = query.Modified;
    }
    // Must come before the conversion table is built from these rows. The extra reading is done
    // only for modified products, and a failure here fails the whole identification.
    if (!mock && modified) {
      if (auto cerr = loadCustomConversions({target.InterfaceID, target.Device, number}, conversions))
        return {{}, cerr};
    }
    // The resolution goes into the table, so two axes with equal rows but resolutions of 64 and
    // 200 each need their own request.
    axis.commandIssuingInfo.ConversionTable = units_.GetConversionTable(conversions, axis.resolution);
    axis.commandIssuingInfo.CommandTree = deviceDb_.GetCommandTree(*tree);
    axis.commandIssuingInfo.SettingsTable = deviceDb_.GetSettingsTable(*settings);
    // AxisTypeOf reads the three tables just assigned, so it has to follow them.
    axis.axisType = AxisTypeOf(axis.commandIssuingInfo);
    axis.identity.axisType = axis.axisType;
    axis.identity.resolution = static_cast<uint32_t>(axis.resolution);
  }

  // With peripherals, or with no axes, the device gets tables of its own at resolution 1.
  // Otherwise device-level commands share the tables of the first axis, including its resolution
  // and any custom conversions.
  if (!query.Peripherals.empty() || axes.empty()) {
    data.commandIssuingInfo.ConversionTable = units_.GetConversionTable(info.ConversionTable, 1);
    data.commandIssuingInfo.CommandTree = deviceDb_.GetCommandTree(info.CommandTree);
    data.commandIssuingInfo.SettingsTable = deviceDb_.GetSettingsTable(info.Settings);
  } else {
    data.commandIssuingInfo = axes.front().commandIssuingInfo;
  }

  // This is the ID of the product found in the database. The ID that was asked for is stored
  // separately by the callers, in data.deviceID.
  data.identity.deviceId = info.Device.DeviceID;
  data.identity.serialNumber = serialNumber;
  data.identity.name = info.Device.Name;
  data.identity.axisCount = static_cast<int32_t>(axes.size());
  data.identity.firmwareVersion = dto::make_value<dto::FirmwareVersion>(data.fwVersion);
  data.identity.isModified = query.Modified;
  data.identity.isIntegrated = !controller;
  // axes and info are moved last, since the lines above still read the axis count, the product and
  // the first axis's tables from them.
  data.axes = std::move(axes);
  data.productInfo = std::move(info);
  return {std::move(data), nullptr};
}

// ---- labels --------------------------------------------------------------------------------------

errors::Err deviceManager::loadLabels(const common::DeviceTargetImpl& target, deviceInfo& record) {
  auto [info, ierr] = record.GetCommandIssuingInfo(0);
  if (ierr) return ierr;
  // A device whose command tree lacks this command has no labels to read. That is a success, and
  // no command is sent.
  if (!info.CommandTree || !info.CommandTree->GetParamsInfo({"storage", "get", "?"}).second) return nullptr;
  ioc::StorageManager* storage = Storage();
  if (!storage) return nullptr;
  // Target 0 is the device's own label. With three axes of which only the second is
  // peripheral-like, the list becomes 0 and 2.
  std::vector<int32_t> targets = {0};
  const auto axes = record.GetAxes();
  for (size_t i = 0; i < axes.size(); i++)
    if (axes[i]->IsPeripheralLike()) targets.push_back(static_cast<int32_t>(i + 1));
  for (int32_t axis : targets) {
    auto [label, err] = storage->GetStorage({target.InterfaceID, target.Device, axis}, dto::kLabelStorageKey, true);
    if (err) {
      // A target without a stored label is skipped and the remaining ones are still read. Any
      // other error stops the loop, leaving the labels set so far in the record.
      if (errors::IsAnyOf(err, {dto::Errors::NotSupported, dto::Errors::NoValueForKey})) continue;
      return err;
    }
    if (auto serr = record.SetLabel(axis, label)) return serr;
  }
  return nullptr;
}

// ---- mock devices --------------------------------------------------------------------------------

errors::Err deviceManager::identifyMockDeviceInfo(const dto::AsciiMockDevice& mock, deviceInfo& record) {
  dbservice::api::GetDeviceInfoQuery query;
  query.DeviceID = mock.deviceId;
  // Without a version in the mock, the query keeps its default one, and the database's choice
  // becomes the device's version in getDeviceInfoFromDb.
  if (mock.firmwareVersion) query.FW = DbFirmware(*mock.firmwareVersion);
  query.Modified = mock.isModified.value_or(false);
  std::vector<const dto::AsciiMockPeripheral*> peripherals;
  // Null entries are dropped here, so the pointers and query.Peripherals built from them match
  // position by position. The pointers refer into mock and are used only during this call.
  if (mock.peripherals)
    for (const auto& p : *mock.peripherals)
      if (p) peripherals.push_back(p.get());
  for (const dto::AsciiMockPeripheral* p : peripherals)
    query.Peripherals.push_back({p->peripheralId, p->isModified.value_or(false)});

  // Default resolutions of the device and of each peripheral.
  auto [defaults, err] = deviceDb_.GetDeviceInfo(query);
  // This first lookup serves only the default resolutions. The axes must have theirs before
  // getDeviceInfoFromDb builds conversion tables, and that method then does its own lookup with
  // the same query.
  if (err) return err;
  std::vector<AxisData> axes;
  // Without peripherals, a single axis that is not peripheral-like stands for the device's own
  // axis and uses the device's tables.
  if (peripherals.empty()) {
    AxisData axis;
    axis.resolution = mock.resolution ? *mock.resolution : DatabaseDefaultResolution(*deviceDb_.GetSettingsTable(defaults.Settings));
    axes.push_back(std::move(axis));
  }
  for (const dto::AsciiMockPeripheral* p : peripherals) {
    const dbservice::dto::Peripheral* found = nullptr;
    // Matched by ID, not by position, so two mock peripherals with the same ID both find the first
    // such entry.
    for (const auto& candidate : defaults.Peripherals)
      if (candidate.Device.DeviceID == p->peripheralId) {
        found = &candidate;
        break;
      }
    if (!found) return errors::ErrInternal("Peripheral ID not found in device DB lookup");
    AxisData axis;
    axis.isPeripheralLike = true;
    axis.peripheralID = p->peripheralId;
    // A resolution given in the mock wins over the database. The test is for presence, not for the
    // value.
    axis.resolution = p->resolution ? *p->resolution : DatabaseDefaultResolution(*deviceDb_.GetSettingsTable(found->Settings));
    axes.push_back(std::move(axis));
  }

  const common::DeviceTargetImpl target{record.GetInterface()->ID(), record.GetAddress()};
  auto [data, dbErr] = getDeviceInfoFromDb(target, query, {}, 0, std::move(axes), true);
  if (dbErr) return dbErr;
  data.deviceID = mock.deviceId;
  if (peripherals.empty()) {
    const bool controller = !data.identity.isIntegrated;
    // A controller without peripherals, or a device whose one axis has neither a known dimension
    // nor a process or lamp command, reports no axes. Only the reported count changes: the axis
    // stays in data.axes.
    if (controller || (data.axes.size() == 1 && data.axes.front().axisType == dto::AsciiAxisType::Unknown))
      data.identity.axisCount = 0;
  }
  record.SetIdentified(std::move(data));
  return nullptr;
}

// ---- entry points --------------------------------------------------------------------------------

std::pair<dto::AsciiDeviceIdentity, errors::Err> deviceManager::identifyDevice(
    const dto::DeviceIdentifyRequest& request) {
  const common::DeviceTargetImpl target(request);
  // The fresh record starts with the live state (streams, lockstep groups)
  // of the record it replaces, so that a host's live stream is not
  // forgotten, and disabled by the next stream request, just because the
  // device is identified again: not by a request made while the
  // identification runs, nor after one that fails. Once the device is
  // known, the live state stays only if it is the device it belonged to
  // (deviceInfo::SetIdentified).
  auto [r, err] = NewDeviceRecord(target);
  if (err) return {{}, err};
  // Requests that wait for this identification go on once it has ended,
  // whichever way it ends.
  struct identificationEnd {
    deviceInfo& record;
    // Runs on every return below, including the early one for an unknown mock. As ended is
    // declared after r, it is destroyed first, so the record still exists here.
    ~identificationEnd() { record.EndIdentification(); }
  } ended{*r};
  errors::Err failed;
  const auto& communication = r->GetInterface();
  if (communication->IsMockConnection()) {
    const std::vector<dto::AsciiMockDevice> mocks = communication->GetMockDevices();
    // Mock devices are addressed by their place in the list, counted from 1: with two mocks,
    // addresses 1 and 2 map to indexes 0 and 1, and 0 or 3 is refused.
    if (target.Device < 1 || target.Device > static_cast<int32_t>(mocks.size()))
      return {{}, errors::ErrInvalidArgument(utils::Sprintf("Mock device with ID %d not found", target.Device))};
    failed = identifyMockDeviceInfo(mocks[static_cast<size_t>(target.Device - 1)], *r);
  } else {
    failed = identifyDeviceInfo(target, request.AssumedVersion(), *r);
  }
  if (failed) return {{}, failed};
  return {r->GetIdentity(), nullptr};
}

std::pair<std::shared_ptr<ioc::DeviceInfo>, errors::Err> deviceManager::NewIdentifiedDevice(
    const common::DeviceTargetImpl& target, const dto::FirmwareVersion* assumeVersion) {
  auto [t, err] = table(target.InterfaceID);
  if (err) return {nullptr, err};
  // This record is made directly, not through NewDeviceRecord as in identifyDevice, and is handed
  // to the caller. The questions go to target, and there is no mock branch: the sequence of a real
  // device is always run.
  auto r = std::make_shared<deviceInfo>(0, t->communication);
  if (auto ierr = identifyDeviceInfo(target, assumeVersion, *r)) return {nullptr, ierr};
  return {r, nullptr};
}

void deviceManager::registerIdentificationPaths() {
  // The handlers capture this, so the manager must outlive any call the gateway makes to them.
  gateway_.Register<dto::DeviceIdentifyRequest, dto::AsciiDeviceIdentity>(
      "device/identify", [this](dto::DeviceIdentifyRequest& req) -> gateway::Reply {
        auto [identity, err] = identifyDevice(req);
        if (err) return err;
        return std::make_unique<dto::AsciiDeviceIdentity>(std::move(identity));
      });
  gateway_.Register<dto::DeviceSetUnitConversionsRequest>(
      "device/set_unit_conversions",
      [this](dto::DeviceSetUnitConversionsRequest& req) -> gateway::Reply { return setUnitConversions(req); });
}

}  // namespace devices
