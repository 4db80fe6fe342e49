// Servo tuning: a servo axis keeps its control-loop parameters in numbered
// parameter sets ("paramsets") inside the device. The manager reads and
// writes them as raw parameters, as PID values of a feed-forward PID
// controller, and through the simple-tuning method (a few normalised user
// values and the moved inertias, turned into controller parameters by the
// guidance of the device database, and recorded in axis storage under the
// "quarn.servo-tune." keys). It keeps no state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/targets.h"
#include "communication/ascii.h"
#include "dbservice/dto/records.h"
#include "dto/enums.h"
#include "dto/requests_generic.h"
#include "dto/requests_tuning.h"
#include "dto/tuning.h"
#include "errors/errors.h"
#include "ioc/device_manager.h"
#include "ioc/devicedb.h"
#include "ioc/gateway_manager.h"
#include "ioc/units.h"

namespace servotuning {

// An axis and one of its paramsets.
struct paramsetTarget {
  int32_t InterfaceID = 0;
  int32_t Device = 0;
  int32_t Axis = 0;
  dto::AsciiServoTuningParamset Paramset{};

  paramsetTarget() = default;
  paramsetTarget(const common::AxisTargetImpl& axis, dto::AsciiServoTuningParamset paramset)
      : InterfaceID(axis.InterfaceID), Device(axis.Device), Axis(axis.Axis), Paramset(paramset) {}
  template <class R>
    requires requires(const R& r) { r.GetParamset(); }
  paramsetTarget(const R& r)
      : InterfaceID(r.GetInterfaceId()), Device(r.GetDevice()), Axis(r.GetAxis()), Paramset(r.GetParamset()) {}

  int32_t GetAxis() const { return Axis; }
  int32_t GetDevice() const { return Device; }
  int32_t GetInterfaceId() const { return InterfaceID; }
  dto::AsciiServoTuningParamset GetParamset() const { return Paramset; }
  common::AxisTargetImpl AxisTarget() const { return {InterfaceID, Device, Axis}; }
};

// The word of a paramset in device commands, and back.
std::pair<std::string, errors::Err> getParamsetNameFromEnum(dto::AsciiServoTuningParamset paramset);
std::pair<dto::AsciiServoTuningParamset, errors::Err> getParamsetEnumFromName(const std::string& name);

// How an axis moves: linear (S native position units per metre) or rotary
// (S per degree).
struct motorInfo {
  bool linear = false;
  double unitsPerMetreOrDegree = 0;
};

using Params = std::vector<dto::AsciiServoTuningParam>;

// ---- calculations without a device ----------------------------------------------------------

// The high-speed cut-off frequency that goes with a cut-off Fc.
double highSpeedCutoff(double fc);
// Linear interpolation over evenly spaced points for x in [0, 1].
double interpolateValue(double x, const std::vector<double>& points);
// A user parameter's name as a storage key word ("Settle Time" -> "settle-time").
std::string kebabCase(const std::string& name);
// "quarn.servo-tune.<paramset>.<kebab name>"
std::string simpleTuneParamKey(int32_t paramset, const std::string& name);

// What the simple-tuning calculation needs besides the device.
struct simpleCalcInput {
  Params raw;                          // controller values of the user parameters
  std::vector<std::string> paramNames;  // the paramset's parameters in device order
  double j0 = 0;                        // inertia the guidance was made for
  double j = 0;                         // total system inertia
  double u = 0;                         // native position units per metre (or per radian) at the load
  double forque = 0;
  bool feedForward = false;
};
std::pair<Params, errors::Err> calculateSimpleParams(const simpleCalcInput& in);

class servoTuningManager {
 public:
  servoTuningManager(ioc::GatewayManager& gateway, ioc::DeviceDb& deviceDb, ioc::DeviceManager& deviceManager,
                     ioc::StorageManager& storageManager, ioc::Units& units)
      : gateway_(gateway),
        deviceDb_(deviceDb),
        deviceManager_(deviceManager),
        storageManager_(storageManager),
        units_(units) {}

  void register_();

  // ---- paramsets and raw tuning
  std::pair<dbservice::dto::ServoTuningInfo, errors::Err> getInfo(const common::AxisTargetImpl& target);
  std::pair<dto::AsciiParamsetInfo, errors::Err> getTuning(const paramsetTarget& target);
  errors::Err setTuning(const dto::SetServoTuningRequest& request);
  std::pair<Params, errors::Err> addDefaultsToParams(const paramsetTarget& target, Params params);
  std::pair<std::vector<std::string>, errors::Err> getParamNames(const paramsetTarget& target);
  std::pair<Params, errors::Err> getServoTuningDefaultParams(const common::AxisTargetImpl& target);
  std::pair<communication::Command, errors::Err> createParamsetCommand(const paramsetTarget& target,
                                                                       const std::string& text);
  std::pair<dto::ServoTuningParamsetResponse, errors::Err> getStartupParamset(const dto::AxisEmptyRequest& request);
  errors::Err setStartupParamset(const dto::ServoTuningRequest& request);
  errors::Err loadParamset(const dto::LoadParamset& request);

  // ---- PID values
  std::pair<dto::AsciiPidTuning, errors::Err> getPIDTuning(const dto::ServoTuningRequest& request);
  std::pair<dto::AsciiPidTuning, errors::Err> setPIDTuning(const dto::SetServoTuningPIDRequest& request);
  std::pair<motorInfo, errors::Err> getMotorInfo(ioc::DeviceInfo& device, const common::AxisTargetImpl& target);

  // ---- simple tuning
  std::pair<dto::GetSimpleTuningParamDefinitionResponse, errors::Err> getSimpleTuningParams(
      const common::AxisTargetImpl& target);
  errors::Err setSimpleTuningParams(const dto::SetSimpleTuning& request);
  std::pair<dto::AsciiSimpleTuning, errors::Err> getSimpleTuning(const paramsetTarget& target);
  errors::Err writeSimpleTuningToStorage(const paramsetTarget& target, const dto::AsciiSimpleTuning& tuning);
  errors::Err eraseSimpleTuningFromStorage(const paramsetTarget& target);
  std::pair<bool, errors::Err> storageCommandsSupported(const common::AxisTargetImpl& target);

 private:
  std::pair<dto::AsciiPidTuning, errors::Err> reverseCalculation(const paramsetTarget& target,
                                                                 const dbservice::dto::ServoTuningInfo& info);
  std::pair<dto::AsciiSimpleTuning, errors::Err> convertSimpleTuningToExpectedUnits(
      const dto::SetSimpleTuning& request);
  std::pair<Params, errors::Err> calculateSimpleTuningParams(const paramsetTarget& target,
                                                             const dto::AsciiSimpleTuning& tuning,
                                                             const dbservice::dto::ServoTuningSimpleGuidance& guidance,
                                                             const dbservice::dto::ServoTuningInfo& info);
  errors::Err simple4Tune(const paramsetTarget& target, const dto::AsciiSimpleTuning& tuning,
                          const dbservice::dto::ServoTuningSimpleGuidance& guidance,
                          const dbservice::dto::ServoTuningInfo& info);
  std::pair<bool, errors::Err> isUsingProvidedSimpleTuning(const paramsetTarget& target,
                                                           const dto::AsciiSimpleTuning& tuning);

  ioc::GatewayManager& gateway_;
  ioc::DeviceDb& deviceDb_;
  ioc::DeviceManager& deviceManager_;
  ioc::StorageManager& storageManager_;
  ioc::Units& units_;
};

// Builds the manager and registers its ten request paths.
std::unique_ptr<servoTuningManager> NewServoTuningManager(ioc::GatewayManager& gateway, ioc::DeviceDb& deviceDb,
                                                          ioc::DeviceManager& deviceManager,
                                                          ioc::StorageManager& storageManager, ioc::Units& units);

}  // namespace servotuning
