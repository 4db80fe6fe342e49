// The reader behind NewDeviceDB.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "dbservice/device_db/device_db.h"
#include "dbservice/device_db/sqlite.h"

namespace dbservice::device_db {

// The MD5 of the whole file as 32 lower-case hexadecimal digits. Gives up
// early (with an error) when stop becomes true.
std::pair<std::string, errors::Err> calculateChecksum(const std::string& path, const std::atomic<bool>* stop);

class deviceDB final : public DeviceDB {
 public:
  explicit deviceDB(std::string path);
  // Waits for the checksum worker (which stops early) and closes the file.
  ~deviceDB() override;

  errors::Err CheckDB() override;
  errors::Err Close() override;
  Result<dto::BinaryCommandsTable> GetBinaryCommandsTable(const DeviceInternal& d) override;
  Result<dto::BinaryRepliesTable> GetBinaryRepliesTable(const DeviceInternal& d) override;
  Result<dto::BinarySettingsTable> GetBinarySettingsTable(const DeviceInternal& d) override;
  Result<std::vector<std::string>> GetCapabilities(const DeviceInternal& d) override;
  Result<dto::CommandNode> GetCommandTree(const DeviceInternal& d) override;
  Result<dto::ConversionTable> GetConversionTable(const DeviceInternal& d) override;
  Result<dto::AnyValueMap> GetDefaultSettings(const DeviceInternal& d) override;
  Result<std::string> GetFileChecksum() override;
  Result<DeviceInternal> GetPeripheralProduct(int32_t peripheralID, const DeviceInternal& parent) override;
  Result<DeviceInternal> GetProduct(int32_t deviceID, const std::optional<dto::FirmwareVersion>& fw) override;
  Result<int32_t> GetSaveRestoreVersion(const DeviceInternal& d) override;
  Result<dto::ServoTuningInfo> GetServoTuningInfo(const api::ProductInfo& q) override;
  Result<dto::SettingsTable> GetSettingsTable(const DeviceInternal& d) override;
  Result<std::vector<dto::SupportedPeripheral>> GetSupportedPeripherals(const api::ProductInfo& q) override;
  Result<dto::FoundProducts> SearchProduct(const api::ProductSearchQuery& q) override;

  // Runs the open step; the connection pool or the open error.
  std::pair<sqlite::Pool*, errors::Err> DB();

 private:
  void ensureOpen();
  errors::Err open();
  static errors::Err checkCompatible(sqlite::Pool& pool);
  void calculateChecksum();

  const std::string filePath_;
  std::once_flag openOnce_;
  errors::Err openErr_;
  std::unique_ptr<sqlite::Pool> db_;
  std::mutex checksumLock_;
  std::string checksum_;
  errors::Err checksumErr_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// Firmware resolution for a device or peripheral id.
struct firmwareVersionData {
  int32_t FwID = 0;
  dto::FirmwareVersion Fw;
};
Result<firmwareVersionData> getVersionDataFromProductInfo(sqlite::Pool& db, const api::ProductInfo& q);

}  // namespace dbservice::device_db
