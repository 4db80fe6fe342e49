// Devices on ASCII connections as other managers see them: the device
// manager, which keeps one table of device records per connection, and the
// records of one device and of one axis.
//
// A lookup of an address never seen gives an empty, unidentified record.
// Records are shared: a caller may keep using one after it was replaced in
// its table (by a new identification, a restore, or the connection being
// freed); the replaced record is simply no longer found.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/params.h"
#include "common/targets.h"
#include "communication/ascii.h"
#include "communication/request_manager.h"
#include "errors/errors.h"
#include "ioc/conversion_table.h"
#include "ioc/interfaces.h"

// The records below are only named here; a caller includes those it uses.
namespace dbservice::dto {
struct Device;
struct DeviceInfo;
}  // namespace dbservice::dto
namespace dto {
class Message;
struct AsciiAxisIdentity;
struct AsciiDeviceIdentity;
struct AsciiServoTuningParam;
struct AxisToStringRequest;
struct BoolResponse;
struct DeviceGetSettingRequest;
struct DeviceRestoreRequest;
struct DeviceSetSettingRequest;
struct DeviceWaitUntilIdleRequest;
struct DoubleArrayResponse;
struct DoubleResponse;
struct FirmwareVersion;
struct Int64Response;
struct StringResponse;
}  // namespace dto

namespace ioc {

class AxisInfo;
class DeviceInfo;
class StorageManager;

// The value kept in a named data slot of a record; the owner of the slot
// name knows its real type (see SlotAs).
using SlotValue = std::shared_ptr<void>;

// The slots that hold live state of the device rather than a copy of what
// it reports: a device's streams and PVT sequences, and its lockstep
// groups. When the address is identified again, the new record starts with
// these, and only these, of the record it replaces, and keeps them if it
// turns out to be the same device (also past an identification that fails).
inline constexpr const char* kStreamsSlot = "streams";
inline constexpr const char* kLockstepSlot = "lockstep";

// The operations that also work on a record that is not identified yet.
class UnidentifiedDeviceInfo {
 public:
  virtual ~UnidentifiedDeviceInfo() = default;

  // Stores the value in the named slot, replacing any earlier value.
  virtual void AssociateStruct(const std::string& name, SlotValue value) = 0;
  virtual int32_t GetAddress() const = 0;
  // The slot's value; found is false when the slot was never set.
  virtual std::pair<SlotValue, bool> GetAssociatedStruct(const std::string& name) const = 0;
  // The record itself when identified, else null.
  virtual std::shared_ptr<DeviceInfo> GetIdentified() = 0;
  virtual std::shared_ptr<ASCIICommunicationInterface> GetInterface() const = 0;
  // The slot's value, or the result of create stored under the name. For
  // one record and one name create runs at most once, also when several
  // threads ask at the same time; it must not use slots of this record.
  virtual SlotValue GetOrCreateAssociatedStruct(const std::string& name,
                                                const std::function<SlotValue()>& create) = 0;
  // Waits while an identification of this record is under way (the record
  // is then still being filled), until the deadline; false when one still
  // is then.
  virtual bool WaitWhileIdentifying(std::chrono::steady_clock::time_point deadline) const = 0;
  // "Device 1 SN: 1234 Left stage (X)", "Device 3 (Unknown)"; the override
  // replaces the word "Device" when not empty.
  virtual std::string ToString(const std::string& typeOverride) const = 0;
  // "Axis 2", followed for a peripheral by its label and product name.
  virtual std::pair<std::string, errors::Err> ToStringAxis(int32_t axis,
                                                           const std::string& typeOverride) const = 0;
};

// Typed access to a data slot:
//   auto reg = ioc::SlotAs<StreamRegistry>(info.GetOrCreateAssociatedStruct(
//       "streams", [] { return std::make_shared<StreamRegistry>(); }));
template <class T>
std::shared_ptr<T> SlotAs(const SlotValue& value) {
  return std::static_pointer_cast<T>(value);
}

class DeviceInfo : public virtual UnidentifiedDeviceInfo {
 public:
  // Axis records in axis order; empty before identification.
  virtual std::vector<std::shared_ptr<AxisInfo>> GetAxes() const = 0;
  // DeviceNotIdentified, or InvalidArgument "Target axis out of range: %d"
  // for an axis number below 1 or above the axis count.
  virtual std::pair<std::shared_ptr<AxisInfo>, errors::Err> GetAxisInfo(int32_t axis) const = 0;
  // The tables of the device (axis 0) or of an axis; errors as GetAxisInfo.
  virtual std::pair<CommandIssuingInfo, errors::Err> GetCommandIssuingInfo(int32_t axis) const = 0;
  virtual dto::FirmwareVersion GetFirmwareVersion() const = 0;
  // Empty before identification.
  virtual dto::AsciiDeviceIdentity GetIdentity() const = 0;
  // The device label (axis 0) or an axis label; errors as GetAxisInfo.
  virtual std::pair<std::string, errors::Err> GetLabel(int32_t axis) const = 0;
  virtual dbservice::dto::Device GetProduct() const = 0;
  virtual dbservice::dto::DeviceInfo GetProductInfo() const = 0;
  // The cached list, or what load answers (cached only on success).
  virtual std::pair<std::vector<dto::AsciiServoTuningParam>, errors::Err> GetServoTuningDefaultParams(
      const std::function<std::pair<std::vector<dto::AsciiServoTuningParam>, errors::Err>()>& load) = 0;
  virtual bool IsIdentified() const = 0;
  // False for axis numbers outside 1 to the axis count.
  virtual bool IsPeripheralLikeAxis(int32_t axis) const = 0;
  // Axis 0 sets the device label, 1 to the axis count an axis label; other
  // numbers fail with InvalidArgument "Axis number %d out of range". Only
  // the cached label changes; device storage is not written.
  virtual errors::Err SetLabel(int32_t axis, const std::string& label) = 0;
  // DeviceNotIdentified unless identified.
  virtual errors::Err VerifyIdentified() const = 0;
};

class AxisInfo {
 public:
  virtual ~AxisInfo() = default;
  virtual const CommandIssuingInfo& GetCommandIssuingInfo() const = 0;
  virtual const dto::AsciiAxisIdentity& GetIdentity() const = 0;
  // The peripheral's product; empty for an axis that is not peripheral-like.
  virtual const dbservice::dto::Device& GetProduct() const = 0;
  virtual bool IsPeripheralLike() const = 0;
};

class DeviceManager {
 public:
  virtual ~DeviceManager() = default;

  // The command text of a template with one argument per "?" slot, for the
  // target device or axis. Without identification only arguments in native
  // units (empty unit) are accepted.
  virtual std::pair<std::string, errors::Err> BuildCommand(
      const common::AxisTargetImpl& target, const std::vector<std::string>& words,
      const std::vector<const common::CommandArg*>& args) = 0;
  // One argument of a template, or one setting value, converted; an empty
  // unit returns the value unchanged without looking anything up.
  virtual std::pair<double, errors::Err> ConvertUnitForCommandArg(
      const common::AxisTargetImpl& target, const std::vector<std::string>& words, int32_t index,
      double value, const std::string& unit, common::ConversionMode mode) = 0;
  virtual std::pair<double, errors::Err> ConvertUnitSetting(const common::AxisTargetImpl& target,
                                                            const std::string& setting, double value,
                                                            const std::string& unit,
                                                            common::ConversionMode mode) = 0;
  // The identified records of the connection, in no defined order.
  virtual std::pair<std::vector<std::shared_ptr<DeviceInfo>>, errors::Err> GetAllIdentifiedDevices(
      int32_t interfaceId) = 0;
  // The record of the address, created empty when missing.
  virtual std::pair<std::shared_ptr<DeviceInfo>, errors::Err> GetDeviceInfo(
      const common::DeviceTargetImpl& target) = 0;
  // As GetDeviceInfo, then DeviceNotIdentified unless identified.
  virtual std::pair<std::shared_ptr<DeviceInfo>, errors::Err> GetIdentifiedDeviceInfo(
      const common::DeviceTargetImpl& target) = 0;
  virtual std::pair<std::shared_ptr<ASCIICommunicationInterface>, errors::Err> GetInterface(
      int32_t interfaceId) = 0;
  // The device's protocol limits (read from the device once, then kept by
  // the connection) and the connection's packet size.
  virtual std::pair<std::pair<communication::DeviceProtocolInfo, int32_t>, errors::Err> GetProtocolInfo(
      const common::DeviceTargetImpl& target) = 0;
  virtual std::pair<std::shared_ptr<communication::RequestManager>, errors::Err> GetRequests(
      int32_t interfaceId) = 0;
  virtual std::pair<std::shared_ptr<UnidentifiedDeviceInfo>, errors::Err> GetUnidentifiedDeviceInfo(
      const common::DeviceTargetImpl& target) = 0;
  // Identifies the device into a new record of the caller's own, which is
  // not entered in the connection's table (the table's record of the
  // address is not touched). A version other than null or 0.0.0 is used in
  // place of the one the device reports.
  virtual std::pair<std::shared_ptr<DeviceInfo>, errors::Err> NewIdentifiedDevice(
      const common::DeviceTargetImpl& target, const dto::FirmwareVersion* assumeVersion) = 0;
  // Called once by the storage manager when it is built.
  virtual void SetStorageManager(StorageManager* storage) = 0;

  // The numeric setting the request names, converted to its unit (native
  // units when the unit is empty).
  virtual std::pair<dto::DoubleResponse, errors::Err> GetSetting(const dto::DeviceGetSettingRequest& request) = 0;
  // Writes the numeric setting, the value converted from its unit.
  virtual errors::Err SetSetting(const dto::DeviceSetSettingRequest& request) = 0;
  // The reply data of "get <setting>" unchanged (the unit is not read).
  virtual std::pair<dto::StringResponse, errors::Err> GetSettingStr(
      const dto::DeviceGetSettingRequest& request) = 0;
  // The setting as a 64-bit integer, without conversion.
  virtual std::pair<dto::Int64Response, errors::Err> GetSettingInt(
      const dto::DeviceGetSettingRequest& request) = 0;
  // The setting "1" or "0" as a boolean.
  virtual std::pair<dto::BoolResponse, errors::Err> GetSettingBool(
      const dto::DeviceGetSettingRequest& request) = 0;
  // One native value per axis ("NA" as not-a-number), read with one
  // command to the device; the axis and unit are not read.
  virtual std::pair<dto::DoubleArrayResponse, errors::Err> GetSettingFromAllAxes(
      const dto::DeviceGetSettingRequest& request) = 0;
  // "Axis 1 -> Device 1 ... -> <connection>", or the connection-closed text.
  virtual std::pair<dto::StringResponse, errors::Err> AxisToString(const dto::AxisToStringRequest& request) = 0;
  // Waits until the axis (or device, axis 0) is idle; the fault check runs
  // exactly when the request asks for it.
  virtual errors::Err WaitUntilIdleRequest(const dto::DeviceWaitUntilIdleRequest& request) = 0;
  // "system factoryreset" when hard, else erases the "quarn." keys and
  // sends "system restore" / "axis restore"; the device must then be
  // identified again.
  virtual errors::Err RestoreDeviceAxis(const dto::DeviceRestoreRequest& request) = 0;
};

// Device and axis key-value storage. Axis 0 of a target is the device's own
// storage, any other axis number that axis's.
class StorageManager {
 public:
  virtual ~StorageManager() = default;

  // True when erased, false when there was no such key.
  virtual std::pair<bool, errors::Err> Erase(const common::AxisTargetImpl& target,
                                             const std::string& key) = 0;
  // Erases every key starting with the prefix; with allAxes on a device
  // target the keys of every axis too.
  virtual errors::Err EraseWithPrefix(const common::AxisTargetImpl& target, const std::string& prefix,
                                      bool allAxes) = 0;
  virtual std::pair<double, errors::Err> GetNumber(const common::AxisTargetImpl& target,
                                                   const std::string& key) = 0;
  virtual std::pair<std::string, errors::Err> GetStorage(const common::AxisTargetImpl& target,
                                                         const std::string& key, bool decode) = 0;
  // Reads an encoded JSON value into out; found is false (without error)
  // when there is none.
  virtual std::pair<bool, errors::Err> GetStoredStructure(const common::AxisTargetImpl& target,
                                                          const std::string& key, dto::Message& out) = 0;
  virtual std::pair<std::map<std::string, std::string>, errors::Err> ListKeyValuePairs(
      const common::AxisTargetImpl& target, const std::string& prefix, bool decode) = 0;
  virtual errors::Err SetNumber(const common::AxisTargetImpl& target, const std::string& key,
                                double value) = 0;
  virtual errors::Err SetStorage(const common::AxisTargetImpl& target, const std::string& key,
                                 const std::string& value, bool encode) = 0;
  virtual errors::Err SetStorageStructure(const common::AxisTargetImpl& target, const std::string& key,
                                          dto::Message& value) = 0;
};

}  // namespace ioc
