// Device key-value storage over the "storage" command family: text values
// (plain, or Base64-encoded and cut into words of the device's word
// length), numbers, booleans, JSON structures, key listings, erasing by key
// or prefix, and the device and axis labels kept under "quarn.label".
//
// Keys and prefixes are one word of the command: white space, control and
// reserved characters are refused before anything is sent. Every write
// checks the device's reply.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "communication/request_manager.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"

namespace storage {

class storageManager final : public ioc::StorageManager {
 public:
  storageManager(ioc::GatewayManager& gateway, ioc::DeviceManager& deviceManager)
      : deviceManager_(deviceManager), gateway_(gateway) {}

  std::pair<bool, errors::Err> Erase(const common::AxisTargetImpl& target, const std::string& key) override;
  errors::Err EraseWithPrefix(const common::AxisTargetImpl& target, const std::string& prefix,
                              bool allAxes) override;
  std::pair<double, errors::Err> GetNumber(const common::AxisTargetImpl& target, const std::string& key) override;
  std::pair<std::string, errors::Err> GetStorage(const common::AxisTargetImpl& target, const std::string& key,
                                                 bool decode) override;
  std::pair<bool, errors::Err> GetStoredStructure(const common::AxisTargetImpl& target, const std::string& key,
                                                  dto::Message& out) override;
  std::pair<std::map<std::string, std::string>, errors::Err> ListKeyValuePairs(
      const common::AxisTargetImpl& target, const std::string& prefix, bool decode) override;
  errors::Err SetNumber(const common::AxisTargetImpl& target, const std::string& key, double value) override;
  errors::Err SetStorage(const common::AxisTargetImpl& target, const std::string& key, const std::string& value,
                         bool encode) override;
  errors::Err SetStorageStructure(const common::AxisTargetImpl& target, const std::string& key,
                                  dto::Message& value) override;

  // "1" or "0" under the key.
  errors::Err SetBool(const common::AxisTargetImpl& target, const std::string& key, bool value);
  std::pair<std::vector<std::string>, errors::Err> ListKeys(const common::AxisTargetImpl& target,
                                                            const std::string& prefix);
  std::pair<bool, errors::Err> KeyExists(const common::AxisTargetImpl& target, const std::string& key);
  // Stores (or, when empty, erases) the label, then gives it to the device
  // record when the device is identified.
  errors::Err SetLabel(const common::AxisTargetImpl& target, const std::string& label);

  void register_();

 private:
  std::pair<int32_t, errors::Err> getMaxWordLen(const common::AxisTargetImpl& target);
  errors::Err setStorageRaw(const common::AxisTargetImpl& target, const std::string& key, std::string value);
  // One write of a single word, whose reply is checked.
  errors::Err setSingleWord(const common::AxisTargetImpl& target, const std::string& key, const std::string& word);
  std::pair<std::string, errors::Err> getStoredValue(const common::AxisTargetImpl& target, const std::string& key);

  ioc::DeviceManager& deviceManager_;
  ioc::GatewayManager& gateway_;
};

// Builds the manager, hands it to the device manager and registers its
// request paths.
std::unique_ptr<storageManager> NewStorageManager(ioc::GatewayManager& gateway, ioc::DeviceManager& deviceManager);

// The first or a later piece of a write: "storage [axis ]set|append <key> <value>".
communication::Command makeStoreCommand(const common::AxisTargetImpl& target, bool first, const std::string& key,
                                        const std::string& value);

}  // namespace storage
