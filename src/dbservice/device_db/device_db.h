// The device-database file reader: read-only access to a SQLite file that
// holds the product catalogue. The file is opened on first use, its schema
// version checked, and its MD5 checksum computed by one background worker.
// Every statement goes through one query frame that reads the published
// "SwWeb_" views, or, when QUARN_DEVICE_DB_BYPASS_VIEWS was "1" at load, the
// "Data_" tables behind them.
//
// The reader may be used from several threads at once: concurrent queries run
// on connections of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbservice/api/api.h"
#include "dbservice/dto/records.h"
#include "dbservice/errors/errors.h"

namespace dbservice::device_db {

// The schema version this reader understands.
inline constexpr int kSchemaVersion = 101;

// Hardware-modification flags of a subject.
struct Modified {
  bool Self = false;    // the product reports a modification
  bool Parent = false;  // the device the peripheral is attached to reports one
};

// A product row a lookup resolved; later queries take it as their subject.
struct DeviceInternal {
  int32_t DeviceID = 0;  // device id, or peripheral id for a peripheral
  std::optional<dto::FirmwareVersion> Fw;  // absent on a peripheral row
  std::string Name;
  int32_t ProductID = 0;
  int32_t FwID = 0;  // a peripheral carries its parent's
  int32_t ParentProductID = 0;  // 0 for a device
  Modified Mod;
};

template <class T>
using Result = std::pair<T, errors::Err>;

class DeviceDB {
 public:
  virtual ~DeviceDB() = default;
  virtual errors::Err CheckDB() = 0;
  virtual errors::Err Close() = 0;
  virtual Result<dto::BinaryCommandsTable> GetBinaryCommandsTable(const DeviceInternal& d) = 0;
  virtual Result<dto::BinaryRepliesTable> GetBinaryRepliesTable(const DeviceInternal& d) = 0;
  virtual Result<dto::BinarySettingsTable> GetBinarySettingsTable(const DeviceInternal& d) = 0;
  virtual Result<std::vector<std::string>> GetCapabilities(const DeviceInternal& d) = 0;
  virtual Result<dto::CommandNode> GetCommandTree(const DeviceInternal& d) = 0;
  virtual Result<dto::ConversionTable> GetConversionTable(const DeviceInternal& d) = 0;
  virtual Result<dto::AnyValueMap> GetDefaultSettings(const DeviceInternal& d) = 0;
  virtual Result<std::string> GetFileChecksum() = 0;
  virtual Result<DeviceInternal> GetPeripheralProduct(int32_t peripheralID, const DeviceInternal& parent) = 0;
  virtual Result<DeviceInternal> GetProduct(int32_t deviceID, const std::optional<dto::FirmwareVersion>& fw) = 0;
  virtual Result<int32_t> GetSaveRestoreVersion(const DeviceInternal& d) = 0;
  virtual Result<dto::ServoTuningInfo> GetServoTuningInfo(const api::ProductInfo& q) = 0;
  virtual Result<dto::SettingsTable> GetSettingsTable(const DeviceInternal& d) = 0;
  virtual Result<std::vector<dto::SupportedPeripheral>> GetSupportedPeripherals(const api::ProductInfo& q) = 0;
  virtual Result<dto::FoundProducts> SearchProduct(const api::ProductSearchQuery& q) = 0;
};

// A reader for the file at path. Opens nothing yet.
std::unique_ptr<DeviceDB> NewDeviceDB(const std::string& path);

// Whether the views are read (false when QUARN_DEVICE_DB_BYPASS_VIEWS was
// exactly "1" when the library loaded). Fixed for the life of the process.
bool UseViews();

// ---- building blocks shared by the statements (exposed for tests) ----------

// " AND (V.Minor < 95 OR V.Minor = 98)" without a version, else the major
// and minor conditions of the parts that are not negative.
std::string getFirmwareVersionFilter(const std::optional<dto::FirmwareVersion>& fw, const std::string& alias);
// "ORDER BY [V.Build=n DESC, ]V.Major DESC, V.Minor < 95 DESC, V.Minor DESC, V.Build DESC"
std::string getFirmwareOrderByClause(const std::optional<dto::FirmwareVersion>& fw, const std::string& alias);
// The join and filter that keep a peripheral's rows under its parent.
std::pair<std::string, std::string> getParentJoinAndFilter(int32_t parentProductID);
std::string getModRestrict(const std::string& alias, Modified mod);
// The statement text as it runs: "SwWeb_" replaced by "Data_" when the views
// are bypassed. Stops the process in test mode (QUARN_DEVICE_DB_TEST "1") when
// the text names a "Data_" or "Console_" table.
std::string q(const std::string& statement);

}  // namespace dbservice::device_db
