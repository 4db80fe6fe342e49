// Two database sources besides the web client: the file service, which
// answers from a database file through the file reader, and the layered
// service, which asks an ordered list of sources and answers from the first
// that succeeds.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbservice/api/api.h"
#include "dbservice/device_db/device_db.h"

namespace dbservice::service {

class FileService : public api::BaseServiceBasic {
 public:
  virtual std::pair<dto::SupportedPeripherals, errors::Err> GetSupportedPeripherals(const api::ProductInfo& q) = 0;
  virtual std::pair<dto::DefaultSettings, errors::Err> GetDefaultSettings(const api::GetDefaultSettingsQuery& q) = 0;
  virtual std::pair<dto::FoundProducts, errors::Err> SearchProduct(const api::ProductSearchQuery& q) = 0;
  virtual errors::Err GetHealth() = 0;
  virtual std::pair<std::string, errors::Err> GetFileChecksum() = 0;
};

// Opens nothing: a missing or unreadable file shows at the first lookup.
std::unique_ptr<FileService> NewService(std::string sourceFile, std::unique_ptr<device_db::DeviceDB> reader);

std::unique_ptr<api::BaseServiceBasic> NewLayeredService(std::vector<std::shared_ptr<api::BaseServiceBasic>> services);

}  // namespace dbservice::service
