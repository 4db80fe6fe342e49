// The device database as other managers see it: product data for a device
// and its peripherals, binary-protocol devices and servo tuning, from the
// store or the selected source. Failures are DeviceDbFailed errors with a
// code in their detail record.
#pragma once

#include <memory>
#include <utility>

#include "errors/errors.h"
#include "ioc/device_db_tables.h"

// The queries and records below are only named here; a caller includes
// dbservice/api/api.h to use them.
namespace dbservice::api {
struct GetBinaryDeviceInfoQuery;
struct GetDeviceInfoQuery;
struct ProductInfo;
}  // namespace dbservice::api
namespace dbservice::dto {
struct BinaryCommandsTable;
struct BinaryDeviceInfo;
struct BinarySettingsTable;
struct CommandNode;
struct DeviceInfo;
struct ServoTuningInfo;
struct SettingsTable;
}  // namespace dbservice::dto

namespace ioc {

class DeviceDb {
 public:
  virtual ~DeviceDb() = default;
  virtual std::pair<dbservice::dto::BinaryDeviceInfo, errors::Err> GetBinaryDeviceInfo(
      const dbservice::api::GetBinaryDeviceInfoQuery& query) = 0;
  virtual std::pair<dbservice::dto::DeviceInfo, errors::Err> GetDeviceInfo(
      const dbservice::api::GetDeviceInfoQuery& query) = 0;
  virtual std::pair<dbservice::dto::ServoTuningInfo, errors::Err> GetServoTuningInfo(
      const dbservice::api::ProductInfo& query) = 0;
  // Lookup objects over the tables of an answer (no source is asked).
  virtual std::shared_ptr<const CommandTree> GetCommandTree(const dbservice::dto::CommandNode& root) const = 0;
  virtual std::shared_ptr<const SettingsTable> GetSettingsTable(
      const dbservice::dto::SettingsTable& settings) const = 0;

  // Lookups over the binary tables of a product's answer; each keeps its own
  // copy of the table.
  virtual std::shared_ptr<const BinaryCommandTable> GetBinaryCommandTable(
      const dbservice::dto::BinaryCommandsTable& table) const = 0;
  virtual std::shared_ptr<const BinarySettingsTable> GetBinarySettingsTable(
      const dbservice::dto::BinarySettingsTable& table) const = 0;
};

}  // namespace ioc
