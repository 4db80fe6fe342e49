// Requests of the paths that choose where device data comes from: one
// device-database source, an ordered list of sources, and the on-disk store
// of device-database answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// An absent "urlOrFilePath" means the same as an empty one: for the web
// service, the built-in default address.
#define QRN_FIELDS_SetDeviceDbSourceRequest(X)    \
  X(DeviceDbSourceType, sourceType, SourceType)   \
  X(std::optional<std::string>, urlOrFilePath, UrlOrFilePath)
QRN_RECORD(SetDeviceDbSourceRequest)

// Sources in the order lookups try them.
#define QRN_FIELDS_SetDeviceDbLayeredSourcesRequest(X) \
  X(std::vector<value_ptr<DeviceDbSource>>, sources, Sources)
QRN_RECORD(SetDeviceDbLayeredSourcesRequest)

// "storeLocation" is read only when turning the store on; absent or empty
// selects the default directory under the library data directory.
#define QRN_FIELDS_ToggleDeviceDbStoreRequest(X) \
  X(bool, toggleOn, ToggleOn)                     \
  X(std::optional<std::string>, storeLocation, StoreLocation)
QRN_RECORD(ToggleDeviceDbStoreRequest)

}  // namespace dto
