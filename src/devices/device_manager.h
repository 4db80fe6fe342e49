// The ASCII device manager: one device table per ASCII connection, mapping
// device addresses to device records, and one axis record per axis of an
// identified device.
//
// Locks, top-down and never two at once: the manager lock (the map of
// tables), a table's lock (its map of records), a record's lock (its
// identification fields and labels). Data slots, servo-tuning defaults and
// the mark of an identification under way have leaf locks of their own. No
// lock is held while a device command is sent, except a record's lock while
// identification loads its labels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbservice/api/api.h"
#include "devices/process_controller.h"
#include "dto/requests_device.h"
#include "dto/requests_settings.h"
#include "dto/tuning.h"
#include "ioc/device_manager.h"
#include "ioc/devicedb.h"
#include "ioc/gateway_manager.h"
#include "ioc/interfaces.h"
#include "ioc/units.h"

namespace devices {

// What identification learns about one axis.
struct AxisData {
  bool isPeripheralLike = false;
  int32_t peripheralID = 0;
  uint32_t peripheralSerialNumber = 0;
  dbservice::dto::Device product;
  std::string label;
  int32_t resolution = 0;
  dto::AsciiAxisType axisType = dto::AsciiAxisType::Unknown;
  dto::AsciiAxisIdentity identity;
  ioc::CommandIssuingInfo commandIssuingInfo;
};

// What identification learns about one device.
struct DeviceData {
  dto::FirmwareVersion fwVersion;
  int32_t deviceID = 0;
  uint32_t serialNumber = 0;
  std::string label;
  dbservice::dto::Device product;
  std::vector<AxisData> axes;
  dto::AsciiDeviceIdentity identity;
  ioc::CommandIssuingInfo commandIssuingInfo;
  dbservice::dto::DeviceInfo productInfo;
};

class axisInfo final : public ioc::AxisInfo {
 public:
  explicit axisInfo(AxisData data) : data_(std::move(data)) {}
  const ioc::CommandIssuingInfo& GetCommandIssuingInfo() const override { return data_.commandIssuingInfo; }
  const dto::AsciiAxisIdentity& GetIdentity() const override { return data_.identity; }
  const dbservice::dto::Device& GetProduct() const override { return data_.product; }
  bool IsPeripheralLike() const override { return data_.isPeripheralLike; }
  dto::AsciiAxisType AxisType() const { return data_.axisType; }

 private:
  const AxisData data_;  // the label lives in the device record
};

class deviceInfo final : public ioc::DeviceInfo, public std::enable_shared_from_this<deviceInfo> {
 public:
  deviceInfo(int32_t number, std::shared_ptr<ioc::ASCIICommunicationInterface> communication);

  // Fills the record and marks it identified (claiming the live state it
  // carries, see below). Only identification calls it, on a fresh record.
  void SetIdentified(DeviceData data);

  void AssociateStruct(const std::string& name, ioc::SlotValue value) override;
  // Live state (the streams and lockstep slots) across identifications.
  // A fresh record that replaces an earlier one of its address starts with
  // the earlier one's live slots, when the earlier one knows which device
  // they belong to (CarryLiveState; called before the record is shared).
  // As it is identified, the record keeps them when it is that device and
  // drops them when it is another (ClaimLiveState), and from then on they
  // belong to it. A record whose identification fails keeps what it
  // carried, with the device it belongs to. Other slots hold what the
  // device reported and are never carried.
  void CarryLiveState(const deviceInfo& earlier);
  // An identification under way: its fresh record is marked before it is
  // entered in its table, and unmarked when the identification ends,
  // whichever way it ends.
  void BeginIdentification();
  void EndIdentification();
  bool WaitWhileIdentifying(std::chrono::steady_clock::time_point deadline) const override;
  int32_t GetAddress() const override { return number_; }
  std::pair<ioc::SlotValue, bool> GetAssociatedStruct(const std::string& name) const override;
  std::shared_ptr<ioc::DeviceInfo> GetIdentified() override;
  std::shared_ptr<ioc::ASCIICommunicationInterface> GetInterface() const override { return communication_; }
  ioc::SlotValue GetOrCreateAssociatedStruct(const std::string& name,
                                             const std::function<ioc::SlotValue()>& create) override;
  std::string ToString(const std::string& typeOverride) const override;
  std::pair<std::string, errors::Err> ToStringAxis(int32_t axis, const std::string& typeOverride) const override;

  std::vector<std::shared_ptr<ioc::AxisInfo>> GetAxes() const override;
  std::pair<std::shared_ptr<ioc::AxisInfo>, errors::Err> GetAxisInfo(int32_t axis) const override;
  std::pair<ioc::CommandIssuingInfo, errors::Err> GetCommandIssuingInfo(int32_t axis) const override;
  dto::FirmwareVersion GetFirmwareVersion() const override;
  dto::AsciiDeviceIdentity GetIdentity() const override;
  std::pair<std::string, errors::Err> GetLabel(int32_t axis) const override;
  dbservice::dto::Device GetProduct() const override;
  dbservice::dto::DeviceInfo GetProductInfo() const override;
  std::pair<std::vector<dto::AsciiServoTuningParam>, errors::Err> GetServoTuningDefaultParams(
      const std::function<std::pair<std::vector<dto::AsciiServoTuningParam>, errors::Err>()>& load) override;
  bool IsIdentified() const override;
  bool IsPeripheralLikeAxis(int32_t axis) const override;
  errors::Err SetLabel(int32_t axis, const std::string& label) override;
  errors::Err VerifyIdentified() const override;

 private:
  // Under lock_.
  std::pair<std::shared_ptr<axisInfo>, errors::Err> axisLocked(int32_t axis) const;
  // Takes the slots' lock; not under lock_.
  void ClaimLiveState(const dto::AsciiDeviceIdentity& identity);

  const int32_t number_;
  const std::shared_ptr<ioc::ASCIICommunicationInterface> communication_;

  mutable std::mutex lock_;
  bool isIdentified_ = false;
  dto::FirmwareVersion fwVersion_;
  int32_t deviceID_ = 0;
  uint32_t serialNumber_ = 0;
  std::string label_;
  dbservice::dto::Device product_;
  std::vector<std::shared_ptr<axisInfo>> axes_;
  std::vector<std::string> axisLabels_;
  dto::AsciiDeviceIdentity identity_;
  ioc::CommandIssuingInfo commandIssuingInfo_;
  dbservice::dto::DeviceInfo productInfo_;

  // The device (product id, serial number) that live slots belong to.
  struct liveOwner {
    int32_t deviceId = 0;
    uint32_t serialNumber = 0;
  };

  // A leaf lock: nothing else is taken while it is held.
  mutable std::mutex identifyingLock_;
  mutable std::condition_variable identificationEnded_;
  bool identifying_ = false;

  mutable std::mutex associatedDataLock_;
  std::map<std::string, ioc::SlotValue> associatedData_;
  std::optional<liveOwner> liveOwner_;  // unknown until identified or carried

  std::mutex servoTuningDefaultParamsLock_;
  bool servoTuningLoaded_ = false;
  std::vector<dto::AsciiServoTuningParam> servoTuningDefaultParams_;
};

// The device table of one connection.
struct interfaceInfo {
  explicit interfaceInfo(std::shared_ptr<ioc::ASCIICommunicationInterface> c) : communication(std::move(c)) {}
  const std::shared_ptr<ioc::ASCIICommunicationInterface> communication;
  std::mutex lock;
  std::map<int32_t, std::shared_ptr<deviceInfo>> devices;
};

// "Cannot perform this operation. Device number %d is not identified. ..."
errors::Err ErrNotIdentified(int32_t device);

class deviceManager final : public ioc::DeviceManager {
 public:
  deviceManager(ioc::GatewayManager& gateway, ioc::InterfaceManager& interfaces, ioc::DeviceDb& deviceDb,
                const ioc::Units& units);

  std::pair<std::string, errors::Err> BuildCommand(const common::AxisTargetImpl& target,
                                                   const std::vector<std::string>& words,
                                                   const std::vector<const common::CommandArg*>& args) override;
  std::pair<double, errors::Err> ConvertUnitForCommandArg(const common::AxisTargetImpl& target,
                                                          const std::vector<std::string>& words, int32_t index,
                                                          double value, const std::string& unit,
                                                          common::ConversionMode mode) override;
  std::pair<double, errors::Err> ConvertUnitSetting(const common::AxisTargetImpl& target,
                                                    const std::string& setting, double value,
                                                    const std::string& unit, common::ConversionMode mode) override;
  std::pair<std::vector<std::shared_ptr<ioc::DeviceInfo>>, errors::Err> GetAllIdentifiedDevices(
      int32_t interfaceId) override;
  std::pair<std::shared_ptr<ioc::DeviceInfo>, errors::Err> GetDeviceInfo(
      const common::DeviceTargetImpl& target) override;
  std::pair<std::shared_ptr<ioc::DeviceInfo>, errors::Err> GetIdentifiedDeviceInfo(
      const common::DeviceTargetImpl& target) override;
  std::pair<std::shared_ptr<ioc::ASCIICommunicationInterface>, errors::Err> GetInterface(
      int32_t interfaceId) override;
  std::pair<std::pair<communication::DeviceProtocolInfo, int32_t>, errors::Err> GetProtocolInfo(
      const common::DeviceTargetImpl& target) override;
  std::pair<std::shared_ptr<communication::RequestManager>, errors::Err> GetRequests(int32_t interfaceId) override;
  std::pair<std::shared_ptr<ioc::UnidentifiedDeviceInfo>, errors::Err> GetUnidentifiedDeviceInfo(
      const common::DeviceTargetImpl& target) override;
  std::pair<std::shared_ptr<ioc::DeviceInfo>, errors::Err> NewIdentifiedDevice(
      const common::DeviceTargetImpl& target, const dto::FirmwareVersion* assumeVersion) override;
  void SetStorageManager(ioc::StorageManager* storage) override;
  std::pair<dto::DoubleResponse, errors::Err> GetSetting(const dto::DeviceGetSettingRequest& request) override;
  errors::Err SetSetting(const dto::DeviceSetSettingRequest& request) override;
  std::pair<dto::StringResponse, errors::Err> GetSettingStr(const dto::DeviceGetSettingRequest& request) override;
  std::pair<dto::Int64Response, errors::Err> GetSettingInt(const dto::DeviceGetSettingRequest& request) override;
  std::pair<dto::BoolResponse, errors::Err> GetSettingBool(const dto::DeviceGetSettingRequest& request) override;
  std::pair<dto::DoubleArrayResponse, errors::Err> GetSettingFromAllAxes(
      const dto::DeviceGetSettingRequest& request) override;
  std::pair<dto::StringResponse, errors::Err> AxisToString(const dto::AxisToStringRequest& request) override;
  errors::Err WaitUntilIdleRequest(const dto::DeviceWaitUntilIdleRequest& request) override;
  errors::Err RestoreDeviceAxis(const dto::DeviceRestoreRequest& request) override;

  // A new empty record entered in place of any old one of the address,
  // marked as being identified (identification fills it and ends the mark,
  // deviceInfo::EndIdentification); it carries the old one's live state
  // (see deviceInfo::CarryLiveState).
  std::pair<std::shared_ptr<deviceInfo>, errors::Err> NewDeviceRecord(const common::DeviceTargetImpl& target);
  // Drops the cached record of the address, if any.
  errors::Err ForgetDevice(const common::DeviceTargetImpl& target);
  ioc::StorageManager* Storage() const;
  processControllerManager& ProcessControllers() { return processControllers_; }
  const ioc::Units& Units() const { return units_; }

  // Settings (settings.cpp): the setting type of the target's tables
  // ("Unknown" when they do not know it), and the typed value of reply data
  // read from the target, converted to the unit for the types that take one.
  std::pair<std::string, errors::Err> getTypeOfSetting(const common::AxisTargetImpl& target,
                                                       const std::string& setting);
  std::pair<dto::AsciiTypedSetting, errors::Err> parseSettingTyped(const common::AxisTargetImpl& target,
                                                                   const std::string& setting,
                                                                   const std::string& unit,
                                                                   const std::string& type,
                                                                   const std::string& data);
  std::pair<dto::AsciiTypedSetting, errors::Err> getSettingTyped(const common::AxisTargetImpl& target,
                                                                 const std::string& setting,
                                                                 const std::string& unit);

  void register_();
  void registerCommandPaths();
  void registerSettingPaths();
  void registerManySettingPaths();
  // "device/identify": a fresh record for the address, identified.
  std::pair<dto::AsciiDeviceIdentity, errors::Err> identifyDevice(const dto::DeviceIdentifyRequest& request);
  // "device/set_unit_conversions".
  errors::Err setUnitConversions(const dto::DeviceSetUnitConversionsRequest& request);

  void registerIdentificationPaths();
  void registerDetectionPaths();

  // Detection and renumbering (detection.cpp).
  std::pair<dto::DeviceDetectResponse, errors::Err> detect(const dto::DeviceDetectRequest& request);
  // The smallest "comm.packet.size.max" of the devices (80 when none
  // reports one) becomes the connection's packet size.
  errors::Err determinePacketSize(ioc::ASCIICommunicationInterface& connection,
                                  const std::vector<int32_t>& addresses);
  std::pair<dto::IntResponse, errors::Err> renumberAll(const dto::RenumberRequest& request);
  std::pair<dto::IntResponse, errors::Err> renumberDevice(const dto::RenumberRequest& request);
  // Drops every cached record of the connection but those of keep.
  errors::Err clearAllDeviceInfo(int32_t interfaceId, const std::vector<int32_t>& keep);
  errors::Err waitToRespond(const dto::WaitToRespondRequest& request);
  errors::Err activate(const dto::AxisEmptyRequest& request);
  void registerWaitPaths();

 private:
  friend std::unique_ptr<deviceManager> NewDeviceManager(ioc::GatewayManager&, ioc::InterfaceManager&,
                                                         ioc::DeviceDb&, const ioc::Units&);

  // The identification sequence of a real device; fills the record.
  errors::Err identifyDeviceInfo(const common::DeviceTargetImpl& target, const dto::FirmwareVersion* assumeVersion,
                                 deviceInfo& record);
  // The same from the mock device's description; nothing is sent.
  errors::Err identifyMockDeviceInfo(const dto::AsciiMockDevice& mock, deviceInfo& record);
  // The database step: looks the query up and builds what the record
  // gets from the answer; custom conversions are loaded unless mock (whose
  // firmware comes from the answer instead of fw).
  std::pair<DeviceData, errors::Err> getDeviceInfoFromDb(const common::DeviceTargetImpl& target,
                                                         const dbservice::api::GetDeviceInfoQuery& query,
                                                         const dto::FirmwareVersion& fw, uint32_t serialNumber,
                                                         std::vector<AxisData> axes, bool mock);
  // The labels of the device and its peripheral-like axes, from storage.
  errors::Err loadLabels(const common::DeviceTargetImpl& target, deviceInfo& record);
  // Applies the conversions stored on the device for the axis to the rows.
  errors::Err loadCustomConversions(const common::AxisTargetImpl& target, dbservice::dto::ConversionTable& rows);

  struct tables {
    std::mutex lock;
    std::map<const ioc::ASCIICommunicationInterface*, std::shared_ptr<interfaceInfo>> byConnection;
  };

  std::pair<std::shared_ptr<interfaceInfo>, errors::Err> table(int32_t interfaceId);
  // The addresses that answer a broadcast, ascending, each once.
  std::pair<std::vector<int32_t>, errors::Err> broadcastForAddresses(ioc::ASCIICommunicationInterface& connection);
  // Identifies one address that detection found.
  errors::Err identifyDetected(int32_t interfaceId, int32_t address);
  std::pair<std::shared_ptr<deviceInfo>, errors::Err> record(const common::DeviceTargetImpl& target, bool fresh);
  // Text of the path handlers.
  std::pair<std::string, errors::Err> deviceText(const common::DeviceTargetImpl& target,
                                                 const std::string& typeOverride);
  std::pair<std::string, errors::Err> axisText(const common::AxisTargetImpl& target, const std::string& typeOverride);
  // "device/wait_to_clear_warnings".
  errors::Err waitToClearWarnings(const dto::WaitToClearWarningsRequest& request);

  ioc::GatewayManager& gateway_;
  ioc::InterfaceManager& interfaces_;
  ioc::DeviceDb& deviceDb_;
  const ioc::Units& units_;
  // Shared with the removal callback, which may outlive nothing else.
  const std::shared_ptr<tables> tables_ = std::make_shared<tables>();
  mutable std::mutex storageLock_;
  ioc::StorageManager* storage_ = nullptr;
  processControllerManager processControllers_{*this};
};

// Builds the manager, registers its request paths and its callback for
// freed connections.
std::unique_ptr<deviceManager> NewDeviceManager(ioc::GatewayManager& gateway, ioc::InterfaceManager& interfaces,
                                                ioc::DeviceDb& deviceDb, const ioc::Units& units);

// Reads "comm.command.packets.max", "comm.word.size.max" and
// "get.settings.max" from the device (a setting the device lacks keeps its
// default), stores them on the connection for the address and answers them.
std::pair<communication::DeviceProtocolInfo, errors::Err> readDeviceProtocolInfo(
    ioc::ASCIICommunicationInterface& communication, communication::RequestManager& requests, int32_t device);

}  // namespace devices
