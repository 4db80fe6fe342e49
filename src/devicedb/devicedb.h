// The library's device-database manager: owns the current source (web
// service, database file or a layered list) and the optional cache store in
// front of it, registers the "device_db/" request paths, and turns every
// failure of the database module into a DeviceDbFailed error with a code.
//
// Lookups hold the reader-writer lock shared for their whole run; selecting
// sources and toggling or clearing the store hold it exclusively. A replaced
// source is closed by the manager's closing worker, outside the lock (by the
// call that replaced it when the worker could not start).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "dbservice/api/api.h"
#include "dbservice/client/client.h"
#include "dbservice/store/store.h"
#include "dto/enums.h"
#include "dto/error_data.h"
#include "dto/requests_devicedb.h"
#include "errors/errors.h"
#include "ioc/devicedb.h"
#include "ioc/gateway_manager.h"

namespace devicedb {

// The public device-database web service.
inline constexpr const char* kDefaultUrl = "https://api.quarnkit.example/device-db/v2/public";
// The page on database sources for development devices.
inline constexpr const char* kDevelopmentDeviceDocUrl =
    "https://docs.quarnkit.example/device-database/development-devices";

// The error report of one module error (code, source type, message, inner
// reports) for the firmware of the query, if any.
dto::ExceptionsDeviceDbInnerError getErrorInfo(const dbservice::errors::Err& err,
                                               const std::optional<dbservice::dto::FirmwareVersion>& fw);

// "QuarnKit v9.3.2 <host language>[ <host application>]", control
// characters of the host texts left out.
std::string UserAgent();

class deviceDb final : public ioc::DeviceDb {
 public:
  // Web requests of the sources this manager makes use these limits.
  explicit deviceDb(ioc::GatewayManager& gateway, dbservice::client::Limits limits = {});
  // Waits for the closing worker.
  ~deviceDb() override;

  std::pair<dbservice::dto::BinaryDeviceInfo, errors::Err> GetBinaryDeviceInfo(
      const dbservice::api::GetBinaryDeviceInfoQuery& query) override;
  std::pair<dbservice::dto::DeviceInfo, errors::Err> GetDeviceInfo(
      const dbservice::api::GetDeviceInfoQuery& query) override;
  std::pair<dbservice::dto::ServoTuningInfo, errors::Err> GetServoTuningInfo(
      const dbservice::api::ProductInfo& query) override;
  std::shared_ptr<const ioc::CommandTree> GetCommandTree(const dbservice::dto::CommandNode& root) const override;
  std::shared_ptr<const ioc::SettingsTable> GetSettingsTable(
      const dbservice::dto::SettingsTable& settings) const override;
  std::shared_ptr<const ioc::BinaryCommandTable> GetBinaryCommandTable(
      const dbservice::dto::BinaryCommandsTable& table) const override;
  std::shared_ptr<const ioc::BinarySettingsTable> GetBinarySettingsTable(
      const dbservice::dto::BinarySettingsTable& table) const override;

  errors::Err setSource(dto::DeviceDbSourceType type, const std::string& urlOrPath);
  errors::Err setLayeredSources(const dto::SetDeviceDbLayeredSourcesRequest& request);
  errors::Err toggleStore(bool on, const std::string& location);
  errors::Err clearStoreRequest();
  bool checkStoreRequest();
  // The description of what lookups ask: the store or the source.
  std::string Describe();

  void register_();

 private:
  std::pair<std::shared_ptr<dbservice::api::BaseServiceBasic>, errors::Err> getServiceOfSource(
      dto::DeviceDbSourceType type, const std::string& urlOrPath);
  void setNewService(std::shared_ptr<dbservice::api::BaseServiceBasic> source);
  errors::Err handleError(const dbservice::errors::Err& err,
                          const std::optional<dbservice::dto::FirmwareVersion>& fw);
  void closeLater(std::shared_ptr<dbservice::api::BaseServiceBasic> source);
  void closerLoop();

  ioc::GatewayManager& gateway_;
  dbservice::client::Limits limits_;
  std::shared_mutex lock_;
  std::shared_ptr<dbservice::api::BaseServiceBasic> service_;
  std::shared_ptr<dbservice::store::ServiceStore> serviceStore_;

  std::mutex closeMu_;
  std::condition_variable closeCv_;
  std::deque<std::shared_ptr<dbservice::api::BaseServiceBasic>> toClose_;
  bool stopping_ = false;
  std::thread closer_;
};

// Builds the manager: registers the paths, selects the public web service
// and turns the store on in the default directory (left off when there is
// no library data directory).
std::pair<std::unique_ptr<deviceDb>, errors::Err> NewDeviceDb(ioc::GatewayManager& gateway,
                                                              dbservice::client::Limits limits = {});

}  // namespace devicedb
