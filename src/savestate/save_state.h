// Saved device state: checks whether a saved state (the JSON text of a
// DeviceState or AxisState) fits a device or one of its peripheral axes,
// and restores a device's defaults. The manager keeps no state of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/targets.h"
#include "communication/ascii.h"
#include "dto/common.h"
#include "dto/error_data.h"
#include "dto/requests_generic.h"
#include "dto/requests_tuning.h"
#include "dto/tuning.h"
#include "errors/errors.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"
#include "ioc/motion.h"
#include "ioc/triggers.h"
#include "savestate/records.h"

namespace savestate {

// The highest save-state version this library reads and writes.
constexpr int32_t kMaxSaveStateVersion = 4;
// States are made and accepted for this firmware major version only.
constexpr int32_t kSupportedFirmwareMajor = 7;

// Settings that a state never holds nor writes.
bool isUnsavedSetting(const std::string& name);

// The view of a request that the set and check operations take.
struct setStateTarget {
  int32_t InterfaceID = 0;
  int32_t Device = 0;
  int32_t Axis = 0;
  std::string State;

  setStateTarget() = default;
  template <class R>
    requires requires(const R& r) { r.GetState(); }
  setStateTarget(const R& r)
      : InterfaceID(r.GetInterfaceId()), Device(r.GetDevice()), Axis(r.GetAxis()), State(r.GetState()) {}

  int32_t GetAxis() const { return Axis; }
  int32_t GetDevice() const { return Device; }
  int32_t GetInterfaceId() const { return InterfaceID; }
  const std::string& GetState() const { return State; }
};

class saveStateManager {
 public:
  saveStateManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices, ioc::StorageManager& storage,
                   ioc::Triggers& triggers, ioc::Motion& motion)
      : gateway_(gateway), devices_(devices), storage_(storage), triggers_(triggers), motion_(motion) {}

  void registerCallbacks();

  struct deviceCheck {
    dto::AsciiCanSetStateDeviceResponse response;
    std::optional<DeviceState> state;  // absent when the text did not decode
    // The peripherals of "axes" by axis number; absent for a device-only
    // check or when a check stopped early.
    std::optional<std::map<int32_t, PeripheralState>> peripherals;
  };
  deviceCheck canSetToDevice(const setStateTarget& target, const dto::FirmwareVersion* firmware, bool deviceOnly);

  struct axisCheck {
    dto::CanSetStateAxisResponse response;
    std::optional<AxisState> state;
    // The refusal of an axis number the device does not have (its message
    // is also the response's error); a restore returns it as it is.
    errors::Err axisErr;
  };
  axisCheck canSetToPeripheral(const setStateTarget& target, const dto::FirmwareVersion* firmware);

  // A new context describing the device (or, with the axis flag, one of its peripherals).
  SaveStateContext makeSaveStateContext(ioc::DeviceInfo& device, bool axis);

  // With judged given, it receives the device record the context was judged
  // against when the check passes.
  errors::Err checkContext(const setStateTarget& target, const dto::FirmwareVersion* firmware,
                           const std::optional<SaveStateContext>& context,
                           std::shared_ptr<ioc::DeviceInfo>* judged = nullptr);
  errors::Err checkDevice(const setStateTarget& target, const DeviceState* state);
  errors::Err checkPeripheral(const setStateTarget& target, const PeripheralState* peripheral);

  // Reading a state (axis 0: the whole device, else one peripheral axis).
  std::pair<dto::StringResponse, errors::Err> getState(const dto::AxisEmptyRequest& request);
  std::pair<std::string, errors::Err> getControllerState(const common::DeviceTargetImpl& target);
  std::pair<std::string, errors::Err> getAxisState(const common::AxisTargetImpl& target);

  // The readers. Each leaves its part absent (empty) when the device does
  // not support it.
  std::pair<TriggerMap, errors::Err> getTriggers(const common::DeviceTargetImpl& target);
  std::pair<BufferMap, errors::Err> getStreamBuffers(const common::DeviceTargetImpl& target, bool pvt);
  std::pair<std::vector<int32_t>, errors::Err> listStreamBuffers(const common::DeviceTargetImpl& target, bool pvt);
  // found is false when the device has nothing in the buffer.
  struct bufferRead {
    std::vector<std::string> lines;
    bool found = false;
  };
  std::pair<bufferRead, errors::Err> getStreamBuffer(const common::DeviceTargetImpl& target, bool pvt, int32_t buffer);
  std::pair<StringMap, errors::Err> getStorage(const common::AxisTargetImpl& target);
  std::pair<std::optional<ServoTuningRecord>, errors::Err> getServoTunings(const common::AxisTargetImpl& target);
  std::pair<PositionMap, errors::Err> getStoredPositions(const common::AxisTargetImpl& target);
  // Absent when no peripheral is attached to the axis.
  std::pair<std::optional<PeripheralState>, errors::Err> getAxis(const common::AxisTargetImpl& target,
                                                                 const dbservice::dto::Peripheral& product,
                                                                 const ioc::AxisInfo& axis);

  // Restoring a state; every writer gathers its failures and goes on.
  std::pair<dto::AsciiSetStateDeviceResponse, errors::Err> setDeviceState(const dto::SetStateRequest& request);
  std::pair<dto::AsciiSetStateAxisResponse, errors::Err> setPeripheralState(const dto::SetStateRequest& request);

 private:
  struct settingsResult {
    std::vector<std::string> warnings;
    std::vector<std::string> failed;
  };
  settingsResult setSettings(const common::AxisTargetImpl& target, const StringMap& settings);
  void writeListOfSettings(const common::AxisTargetImpl& target, const std::vector<std::string>& names,
                           const StringMap& settings, std::vector<std::string>& failed);
  std::vector<std::string> setTriggers(const common::DeviceTargetImpl& target, const TriggerMap& triggers);
  std::string setAction(const common::DeviceTargetImpl& target, int32_t trigger, bool actionB, const std::string& saved);
  std::vector<std::string> setStreamBuffers(const common::DeviceTargetImpl& target, const BufferMap& buffers, bool pvt);
  std::vector<std::string> setStorage(const common::AxisTargetImpl& target, const StringMap& storage);
  std::string setServoTuning(const common::AxisTargetImpl& target, const std::optional<ServoTuningRecord>& tuning);
  std::vector<std::string> setStoredPositions(const common::AxisTargetImpl& target, const PositionMap& positions);
  // The failures of one axis (absent when clean) and its settings warnings.
  std::optional<dto::ExceptionsSetPeripheralStateExceptionData> setStateToPeripheral(
      const common::AxisTargetImpl& target, const PeripheralState& peripheral, std::vector<std::string>& warnings);

  // One command to the target (axis 0: the device), its reply; and the same
  // collecting every info line after the reply.
  std::pair<communication::Response, errors::Err> single(const common::AxisTargetImpl& target,
                                                         const std::string& command);
  std::pair<std::vector<communication::Response>, errors::Err> multi(const common::AxisTargetImpl& target,
                                                                     const std::string& command);
  // A trigger's condition without its first word, "none" when it has none.
  static std::string triggerCondition(const dto::AsciiTriggerState& state);
  // The settings of a table a state holds, each read from the target.
  std::pair<StringMap, errors::Err> readSettings(const common::AxisTargetImpl& target,
                                                 const dbservice::dto::SettingsTable& table, bool modified);

  ioc::GatewayManager& gateway_;
  ioc::DeviceManager& devices_;
  ioc::StorageManager& storage_;
  ioc::Triggers& triggers_;
  ioc::Motion& motion_;
};

// Builds the manager and registers its request paths.
std::unique_ptr<saveStateManager> NewSaveStateManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                      ioc::StorageManager& storage, ioc::Triggers& triggers,
                                                      ioc::Motion& motion);

}  // namespace savestate
