// The microscope: its parts are ordinary devices on one connection (an
// objective changer made of a turret and a focus drive, an illuminator with
// lamp channels, a filter changer, the stage's X and Y axes, a camera
// trigger wired to a digital output) plus an autofocus that joins the focus
// axis's tracking mode with an external sensor, an autofocus provider.
//
// The manager owns the registry of providers and answers the
// "objective_changer/", "illuminator/", "microscope/" and "autofocus/"
// paths on the calling thread. What it keeps per device lives in data slots
// of the device records: "objective_changer" on the turret,
// "autofocus_<axis>" on the focus device, "lamp.channel<n>" on the
// illuminator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/targets.h"
#include "communication/request_manager.h"
#include "dto/requests_generic.h"
#include "dto/requests_microscopy.h"
#include "errors/errors.h"
#include "ioc/device_io.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"
#include "ioc/microscopy.h"
#include "ioc/units.h"
#include "utils/token_map.h"

namespace microscopy {

// The turret of the objective changer and the focus drive that lifts the
// objective, as detection knows them.
inline constexpr const char* kTurretName = "K-VTR";
inline constexpr int32_t kTurretDeviceID = 53115;
inline constexpr const char* kFocusName = "K-PNB";
inline const std::vector<int32_t>& kFocusDeviceIDs = *new const std::vector<int32_t>{50852, 53217};  // never freed
inline constexpr const char* kIlluminatorName = "Illuminator";
inline constexpr const char* kLampStatusSetting = "lamp.status";

// One lamp channel: its maximum flux in device units.
struct IlluminatorChannel {
  double fluxMax = 0;
};

// The objective changer of one turret.
struct objectiveChanger {
  std::mutex lock;  // guards focusDatum
  common::WaitUntilIdleTargetImpl focusTarget;
  double focusDatum = 0;  // native units of the focus axis
  common::WaitUntilIdleTargetImpl turretTarget;
};

// The stored tracking gains of one objective.
struct autofocusObjective {
  int32_t number = 0;
  std::optional<double> kp;
  std::optional<double> ki;
};

// The autofocus of one focus axis.
struct autofocus {
  dto::EmptyAutofocusRequest target;
  std::mutex lock;  // guards objectives
  std::map<int32_t, autofocusObjective> objectives;
};

// How an objective change treats the axes.
enum class ChangeMode { Change = 0, HomeIfUnreferenced = 1, HomeAlways = 2 };

// The address fields every objective changer request shares.
struct objectiveChangerTarget {
  int32_t interfaceId = 0;
  int32_t turretAddress = 0;
  int32_t focusAddress = 0;
  int32_t focusAxis = 0;

  template <class R>
  static objectiveChangerTarget Of(const R& r) {
    return {r.interfaceId, r.turretAddress, r.focusAddress, r.focusAxis};
  }
};

class microscopyManager final : public ioc::Microscopy {
 public:
  microscopyManager(ioc::GatewayManager& gateway, ioc::Units& units, ioc::DeviceManager& devices,
                    ioc::DeviceIO& deviceIO, ioc::StorageManager& storage)
      : gateway_(gateway), units_(units), devices_(devices), deviceIO_(deviceIO), storage_(storage) {}

  // ---- provider registry ----
  std::pair<std::shared_ptr<ioc::AutofocusProvider>, bool> GetAutofocusProvider(int32_t handle) override;
  int32_t RegisterAutofocusProvider(std::shared_ptr<ioc::AutofocusProvider> provider) override;
  std::pair<std::shared_ptr<ioc::AutofocusProvider>, bool> RemoveAutofocusProvider(int32_t handle) override;

  // Registers the 27 paths.
  void registerCallbacks();

  // ---- location ----
  // The address of the one device whose product is among ids; address 0
  // searches the connection, any other address is checked.
  std::pair<int32_t, errors::Err> locateDevice(communication::RequestManager& requests,
                                               const std::vector<std::shared_ptr<ioc::DeviceInfo>>& identified,
                                               const std::string& name, const std::vector<int32_t>& ids,
                                               int32_t address);
  // The same for the one device that knows the setting; the record comes
  // back when the device was found among the identified ones.
  std::tuple<int32_t, std::shared_ptr<ioc::DeviceInfo>, errors::Err> locateDeviceBasedOnSetting(
      communication::RequestManager& requests, const std::vector<std::shared_ptr<ioc::DeviceInfo>>& identified,
      const std::string& name, const std::string& setting, int32_t address);

  // ---- autofocus ----
  errors::Err autofocusFocus(const dto::AutofocusFocusRequest& request);
  errors::Err autofocusStopLoop(const dto::EmptyAutofocusRequest& request);
  std::pair<dto::MicroscopyAutofocusStatus, errors::Err> autofocusGetStatus(const dto::EmptyAutofocusRequest& request);
  errors::Err autofocusSetZero(const dto::EmptyAutofocusRequest& request);
  errors::Err autofocusSyncParamsRequest(const dto::EmptyAutofocusRequest& request);
  std::string autofocusToString(const dto::EmptyAutofocusRequest& request);
  std::pair<std::vector<dto::NamedParameter>, errors::Err> autofocusGetObjectiveParams(
      const dto::AutofocusGetObjectiveParamsRequest& request);
  errors::Err autofocusSetObjectiveParams(const dto::AutofocusSetObjectiveParamsRequest& request);

  // ---- objective changer ----
  std::pair<dto::ObjectiveChangerCreateResponse, errors::Err> objectiveChangeDetect(
      const dto::ObjectiveChangerRequest& request);
  errors::Err objectiveChangerChangeRequest(const dto::ObjectiveChangerChangeRequest& request);
  errors::Err objectiveChangerRelease(const dto::ObjectiveChangerRequest& request);
  std::pair<double, errors::Err> objectiveChangerGetDatum(const dto::ObjectiveChangerSetRequest& request);
  errors::Err objectiveChangerSetDatum(const dto::ObjectiveChangerSetRequest& request);
  errors::Err objectiveChangerVerify(const dto::ObjectiveChangerRequest& request);

  // ---- illuminator and camera trigger ----
  std::pair<int32_t, errors::Err> illuminatorDetectRequest(const dto::FindDeviceRequest& request);
  errors::Err illuminatorOn(const dto::ChannelOn& request);
  errors::Err illuminatorAllOff(const dto::DeviceEmptyRequest& request);
  std::pair<bool, errors::Err> illuminatorIsOn(const dto::AxisEmptyRequest& request);
  errors::Err illuminatorSetIntensity(const dto::ChannelSetIntensity& request);
  std::pair<double, errors::Err> illuminatorGetIntensity(const dto::AxisEmptyRequest& request);
  errors::Err illuminatorVerify(const dto::DeviceEmptyRequest& request);
  errors::Err triggerCamera(const dto::MicroscopeTriggerCameraRequest& request);

  // ---- microscope ----
  std::pair<dto::MicroscopyMicroscopeConfig, errors::Err> microscopeDetect(const dto::MicroscopeFindRequest& request);
  errors::Err microscopeInitialize(const dto::MicroscopeInitRequest& request);
  std::pair<bool, errors::Err> microscopeIsInitialized(const dto::MicroscopeEmptyRequest& request);
  std::pair<std::string, errors::Err> microscopeToString(const dto::MicroscopeEmptyRequest& request);

 private:
  // InvalidOperation unless the handle names a registered provider.
  std::pair<std::shared_ptr<ioc::AutofocusProvider>, errors::Err> getAutofocusProvider(int32_t handle);

  // autofocus
  std::tuple<std::shared_ptr<autofocus>, std::shared_ptr<ioc::AutofocusProvider>, errors::Err> getAutofocus(
      communication::RequestManager& requests, const dto::EmptyAutofocusRequest& view, bool force);
  std::pair<std::vector<autofocusObjective>, errors::Err> loadAutofocusObjectives(
      communication::RequestManager& requests, autofocus& af, int32_t objective);
  std::pair<int32_t, errors::Err> autofocusGetCurrentObjective(communication::RequestManager& requests,
                                                               const dto::EmptyAutofocusRequest& view);
  errors::Err autofocusSyncCurrentObjective(communication::RequestManager& requests, autofocus& af,
                                            ioc::AutofocusProvider& provider);
  errors::Err autofocusSyncTrackingParams(communication::RequestManager& requests, autofocus& af,
                                          const autofocusObjective& objective);
  // The autofocus set up on the changer's focus axis for its turret, when
  // there is one whose provider is still registered.
  std::pair<std::shared_ptr<autofocus>, std::shared_ptr<ioc::AutofocusProvider>> getAutofocusFromObjectiveChanger(
      const objectiveChangerTarget& target);

  // objective changer
  std::pair<std::shared_ptr<objectiveChanger>, errors::Err> getObjectiveChangerBase(
      communication::RequestManager& requests, const objectiveChangerTarget& target, bool reload);
  errors::Err objectiveChangerChange(ioc::ASCIICommunicationInterface& connection, const objectiveChangerTarget& target,
                                     int32_t objective, const dto::Measurement* focusOffset, ChangeMode mode);
  errors::Err moveFocusMin(ioc::ASCIICommunicationInterface& connection, objectiveChanger& changer,
                           bool focusReferenced);
  errors::Err moveFocusMinCompatible(ioc::ASCIICommunicationInterface& connection, objectiveChanger& changer);
  std::pair<std::tuple<int32_t, bool>, errors::Err> getCurrentIndexPosition(communication::RequestManager& requests,
                                                                            objectiveChanger& changer, bool clear);
  std::pair<int32_t, errors::Err> illuminatorDetect(communication::RequestManager& requests, int32_t interfaceId,
                                                    int32_t address);
  std::pair<IlluminatorChannel, errors::Err> illuminatorGetChannelInfoBase(communication::RequestManager& requests,
                                                                           const common::AxisTargetImpl& channel,
                                                                           bool force);
  errors::Err homeAxis(ioc::ASCIICommunicationInterface& connection, const common::AxisTargetImpl& axis, bool force);

  ioc::GatewayManager& gateway_;
  ioc::Units& units_;
  ioc::DeviceManager& devices_;
  ioc::DeviceIO& deviceIO_;
  ioc::StorageManager& storage_;
  utils::TokenMap<std::shared_ptr<ioc::AutofocusProvider>> autofocusProviders_;
};

// Builds the manager and registers its paths.
std::unique_ptr<microscopyManager> NewMicroscopy(ioc::GatewayManager& gateway, ioc::Units& units,
                                                 ioc::DeviceManager& devices, ioc::DeviceIO& deviceIO,
                                                 ioc::StorageManager& storage);

}  // namespace microscopy
