// Queries of the device-database module and the interface every source
// (web client, file service, layered service) and the cache store offer.
// Queries live in memory only and have no JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbservice/dto/records.h"
#include "dbservice/errors/errors.h"

namespace dbservice::api {

// A peripheral asked for with a device.
struct Peripheral {
  int32_t PeripheralID = 0;
  bool Modified = false;  // a modified product
};

// The answer for an ASCII device. An absent FW means the latest firmware.
struct GetDeviceInfoQuery {
  int32_t DeviceID = 0;
  std::optional<dto::FirmwareVersion> FW;
  bool Modified = false;
  std::vector<Peripheral> Peripherals;
};

struct GetBinaryDeviceInfoQuery {
  int32_t DeviceID = 0;
  std::optional<dto::FirmwareVersion> FW;
  std::optional<int32_t> PeripheralID;
};

// The key of servo-tuning data.
struct ProductInfo {
  int32_t DeviceID = 0;
  std::optional<dto::FirmwareVersion> FW;
  std::optional<int32_t> PeripheralID;
};

struct GetDefaultSettingsQuery {
  int32_t DeviceID = 0;
  std::optional<dto::FirmwareVersion> FW;
  std::vector<int32_t> PeripheralIDs;
};

// "all", "devices" or "peripherals".
using ProductSearchType = std::string;
inline constexpr std::string_view kProductSearchAll = "all";
inline constexpr std::string_view kProductSearchDevices = "devices";
inline constexpr std::string_view kProductSearchPeripherals = "peripherals";
inline bool IsValidProductSearchType(std::string_view t) {
  return t == kProductSearchAll || t == kProductSearchDevices || t == kProductSearchPeripherals;
}

struct ProductSearchQuery {
  std::string Name;
  std::string DevPeriID;
  ::dbservice::api::ProductSearchType ProductSearchType;  // qualified: the member shares the type's name
  std::optional<dto::FirmwareVersion> FW;
  int32_t Limit = 0;
};

// Every database source. Sources may be used from several threads at once.
class BaseServiceBasic {
 public:
  virtual ~BaseServiceBasic() = default;
  // Releases the source; later calls may fail.
  virtual errors::Err Close() = 0;
  virtual std::pair<dto::BinaryDeviceInfo, errors::Err> GetBinaryDeviceInfo(
      const GetBinaryDeviceInfoQuery& query) = 0;
  virtual std::pair<dto::DeviceInfo, errors::Err> GetDeviceInfo(const GetDeviceInfoQuery& query) = 0;
  virtual std::pair<dto::ServoTuningInfo, errors::Err> GetServoTuningInfo(const ProductInfo& query) = 0;
  // A description of the source for logs.
  virtual std::string String() const = 0;
};

}  // namespace dbservice::api
