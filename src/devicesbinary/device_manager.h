// Devices that speak the older six-byte binary protocol: one device table per
// binary connection, detection, renumbering and identification from the
// database's binary tables, moves, waits, parking, settings and any command
// with its data and reply converted between units and native units.
//
// Locks, top-down and never two at once: the manager lock (its map of
// connection tables), a table's lock (its map of device records), a record's
// lock (what identification stored). None is held while a device command is
// outstanding, so a long move on one device does not hold up another.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "communication/binary_protocol.h"
#include "communication/binary_request_manager.h"
#include "dbservice/dto/records.h"
#include "dto/binary.h"
#include "dto/common.h"
#include "dto/requests_binary_device.h"
#include "dto/requests_device.h"
#include "errors/errors.h"
#include "generated/protocol_tables.h"
#include "ioc/conversion_table.h"
#include "ioc/device_db_tables.h"
#include "ioc/devicedb.h"
#include "ioc/gateway_manager.h"
#include "ioc/interfaces.h"
#include "ioc/units.h"

namespace devicesbinary {

// Binary command numbers.
inline constexpr int32_t kHome = 1;
inline constexpr int32_t kRenumber = 2;
inline constexpr int32_t kMoveAbsolute = 20;
inline constexpr int32_t kStop = 23;
inline constexpr int32_t kReturnDeviceID = 50;
inline constexpr int32_t kReturnSetting = 53;
inline constexpr int32_t kReturnFirmwareVersion = 51;
inline constexpr int32_t kReturnStatus = 54;
inline constexpr int32_t kReturnFirmwareBuild = 56;
inline constexpr int32_t kReturnSerialNumber = 63;
inline constexpr int32_t kSetParkState = 65;
// Settings read through "return setting" during identification.
inline constexpr int32_t kSettingResolution = 37;
inline constexpr int32_t kSettingPeripheralID = 66;
inline constexpr int32_t kSettingAutoReplyDisabled = 101;
// Status values of an idle device; 65 also means parked.
inline constexpr int32_t kStatusIdle = 0;
inline constexpr int32_t kStatusParked = 65;
inline constexpr int32_t kStatusIdleInactive = 90;

// What identification learns about one device; never changed once stored.
struct DeviceData {
  dto::FirmwareVersion fw;
  int32_t deviceID = 0;
  uint32_t serialNumber = 0;
  int32_t peripheralID = 0;
  bool hasPeripheral = false;
  int32_t resolution = 1;
  dbservice::dto::Device product;
  dbservice::dto::Device peripheralProduct;
  std::shared_ptr<const ioc::ConversionTable> conversions;
  std::shared_ptr<const ioc::BinaryCommandTable> commands;
  std::shared_ptr<const ioc::BinarySettingsTable> settings;
  dto::BinaryDeviceIdentity identity;
};

// One device number on one connection.
class deviceRecord {
 public:
  explicit deviceRecord(int32_t number) : number_(number) {}
  int32_t Number() const { return number_; }
  // What identification stored; null while the record is not identified.
  std::shared_ptr<const DeviceData> Identified() const;
  void SetIdentified(std::shared_ptr<const DeviceData> data);

 private:
  const int32_t number_;
  mutable std::mutex lock_;
  std::shared_ptr<const DeviceData> data_;
};

// The device table of one binary connection.
struct connectionRecord {
  explicit connectionRecord(std::shared_ptr<ioc::BinaryCommunicationInterface> c)
      : communication(std::move(c)) {}
  const std::shared_ptr<ioc::BinaryCommunicationInterface> communication;
  std::mutex lock;
  std::map<int32_t, std::shared_ptr<deviceRecord>> devices;
};

// A device with a readable peripheral id is a controller with a peripheral
// unless its firmware is 6.00 to 6.04 (which reports the id of an integrated
// stage); device 30111 always is one.
bool IsControllerWithPeripheral(const dto::FirmwareVersion& fw, int32_t deviceID);
// Whether a status reply means the device is idle (0, 65 parked, 90).
bool IsIdleStatus(int32_t status);
// "SN: 1234 (Product)", "SN: 1234 (Peripheral -> Controller)" or "(Unknown)".
std::string DescribeDevice(const DeviceData* data);

class deviceManager {
 public:
  deviceManager(ioc::GatewayManager& gateway, ioc::InterfaceManager& interfaces, ioc::DeviceDb& deviceDb,
                const ioc::Units& units);

  std::pair<std::vector<int32_t>, errors::Err> Detect(const dto::BinaryDeviceDetectRequest& req);
  std::pair<int32_t, errors::Err> Renumber(int32_t interfaceId);
  std::pair<dto::BinaryDeviceIdentity, errors::Err> Identify(int32_t interfaceId, int32_t device,
                                                              const dto::FirmwareVersion* assumeVersion);
  std::pair<dto::BinaryDeviceIdentity, errors::Err> GetIdentity(int32_t interfaceId, int32_t device);
  std::pair<bool, errors::Err> IsIdentified(int32_t interfaceId, int32_t device);

  std::pair<double, errors::Err> Home(const dto::BinaryDeviceHomeRequest& req);
  std::pair<double, errors::Err> Move(const dto::BinaryDeviceMoveRequest& req);
  std::pair<double, errors::Err> Stop(const dto::BinaryDeviceStopRequest& req);
  errors::Err WaitUntilIdle(int32_t interfaceId, int32_t device);
  std::pair<int32_t, errors::Err> GetStatus(int32_t interfaceId, int32_t device);
  errors::Err SetParked(int32_t interfaceId, int32_t device, bool parked);
  std::pair<std::string, errors::Err> DeviceToString(int32_t interfaceId, int32_t device);

  std::pair<double, errors::Err> GetSetting(const dto::BinaryDeviceGetSettingRequest& req);
  errors::Err SetSetting(const dto::BinaryDeviceSetSettingRequest& req);
  std::pair<double, errors::Err> GenericCommandWithUnits(const dto::BinaryGenericWithUnitsRequest& req);

  // Sends one command to one device and answers its reply: a reply from
  // another device fails with InvalidData, an error reply with
  // BinaryCommandFailed. Command numbers outside 0..255 are refused.
  static std::pair<communication::BinaryMessage, errors::Err> SingleCommand(
      communication::BinaryRequestManager& requests, int32_t device, int32_t command, int32_t data,
      std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));

  struct tables {
    std::mutex lock;
    std::map<const ioc::CommunicationInterface*, std::shared_ptr<connectionRecord>> byConnection;
  };

 private:
  friend std::unique_ptr<deviceManager> NewBinaryDeviceManager(ioc::GatewayManager&, ioc::InterfaceManager&,
                                                              ioc::DeviceDb&, const ioc::Units&);

  // The connection's table (created on first use) and its request manager.
  std::pair<std::shared_ptr<connectionRecord>, errors::Err> table(int32_t interfaceId);
  // The device's record, created unidentified when there is none; fresh
  // replaces whatever record the table held.
  std::pair<std::shared_ptr<deviceRecord>, errors::Err> record(int32_t interfaceId, int32_t device,
                                                               bool fresh = false);

  // A device, its request manager and what identification stored (null when
  // the device is not identified).
  struct target {
    std::shared_ptr<connectionRecord> connection;
    std::shared_ptr<communication::BinaryRequestManager> requests;
    std::shared_ptr<deviceRecord> record;
    std::shared_ptr<const DeviceData> data;
  };
  std::pair<target, errors::Err> resolve(int32_t interfaceId, int32_t device);

  // One movement command (home, moves, stop) with its argument and reply
  // in `unit`.
  std::pair<double, errors::Err> movement(int32_t interfaceId, int32_t device, int32_t command, double arg,
                                          const std::string& unit, std::chrono::nanoseconds timeout);

  void register_();

  ioc::GatewayManager& gateway_;
  ioc::InterfaceManager& interfaces_;
  ioc::DeviceDb& deviceDb_;
  const ioc::Units& units_;
  std::shared_ptr<tables> tables_ = std::make_shared<tables>();
};

// Builds the manager, registers its paths and drops a connection's table
// when the connection is freed.
std::unique_ptr<deviceManager> NewBinaryDeviceManager(ioc::GatewayManager& gateway,
                                                      ioc::InterfaceManager& interfaces,
                                                      ioc::DeviceDb& deviceDb, const ioc::Units& units);

}  // namespace devicesbinary
