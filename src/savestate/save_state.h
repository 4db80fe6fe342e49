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

#include "common/targets.h"
#include "dto/common.h"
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
  };
  axisCheck canSetToPeripheral(const setStateTarget& target, const dto::FirmwareVersion* firmware);

  // A new context describing the device (or, with the axis flag, one of its peripherals).
  SaveStateContext makeSaveStateContext(ioc::DeviceInfo& device, bool axis);

  errors::Err checkContext(const setStateTarget& target, const dto::FirmwareVersion* firmware,
                           const std::optional<SaveStateContext>& context);
  errors::Err checkDevice(const setStateTarget& target, const DeviceState* state);
  errors::Err checkPeripheral(const setStateTarget& target, const PeripheralState* peripheral);

 private:
  ioc::GatewayManager& gateway_;
  ioc::DeviceManager& devices_;
  // Reading and restoring a state's storage, triggers and stored positions.
  [[maybe_unused]] ioc::StorageManager& storage_;
  [[maybe_unused]] ioc::Triggers& triggers_;
  [[maybe_unused]] ioc::Motion& motion_;
};

// Builds the manager and registers its request paths.
std::unique_ptr<saveStateManager> NewSaveStateManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                      ioc::StorageManager& storage, ioc::Triggers& triggers,
                                                      ioc::Motion& motion);

}  // namespace savestate
