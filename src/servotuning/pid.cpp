// PID values of feed-forward PID controllers: the four physical values
// P, I, D and the filter cut-off Fc, turned into the controller's
// parameters (forward) and back (reverse), for controller versions 3 and 4.
#include "servotuning/servo_tuning.h"

#include <cmath>

#include "utils/format.h"
#include "utils/number_format.h"

namespace servotuning {
namespace {

// The parameters a PID tuning writes, in the order they are written.
constexpr const char* kPidParamOrder[] = {"gain",  "finv1", "finv2", "kd",     "ki",     "kp",
                                          "fc1",   "fc2",   "fcla",  "fclg",   "kd.hs",  "ki.hs",
                                          "kp.hs", "fc1.hs", "fc2.hs", "fcla.hs", "fclg.hs"};

// Both public PID methods pass this gate before any paramset is read or written. The later
// calculations rely on it: they test for version 3 and treat everything else as version 4, so a
// further version let through here would be scaled with the version 4 factors.
errors::Err CheckSupported(const dbservice::dto::ServoTuningInfo& info) {
  if (info.Algorithm == "ffpid" && (info.AlgorithmVersion == 3 || info.AlgorithmVersion == 4)) return nullptr;
  return errors::ErrNotSupported(utils::Sprintf("QRN does not support tuning devices with the %s %d algorithm",
                                                info.Algorithm.c_str(), info.AlgorithmVersion));
}

// The value of the first parameter of that name.
std::pair<double, errors::Err> Find(const dto::AsciiParamsetInfo& paramset, const char* name) {
  // Entries are optional, so empty ones are skipped. A missing name is an error and not a default
  // of 0, because 0 would pass as a real tuning value in the results.
  for (const auto& p : paramset.params)
    if (p && p->name == name) return {p->value, nullptr};
  return {0, errors::ErrInternal(utils::Sprintf(
                 "Cannot calculate device's PID values. No value for %s available on the device's current tuning.",
                 name))};
}

}  // namespace

// Cut-offs below 100 stay as they are; from 100 up the result is a quarter, but at least 100. So
// 80 gives 80, 200 gives 100 (its quarter, 50, is too low) and 1000 gives 250. The floor keeps the
// curve free of a jump at 100.
double highSpeedCutoff(double fc) {
  if (fc < 100) return fc;
  const double quarter = 0.25 * fc;
  return quarter < 100 ? 100 : quarter;
}

// Finds the scale between the axis's own position units and metres or degrees by looking up the
// "pos" setting and its dimension. Both calculation directions need the same scale, otherwise a
// written tuning would not read back as the values requested.
std::pair<motorInfo, errors::Err> servoTuningManager::getMotorInfo(ioc::DeviceInfo& device,
                                                                   const common::AxisTargetImpl& target) {
  auto [issuing, err] = device.GetCommandIssuingInfo(target.Axis);
  if (err) return {{}, err};
  // Built up front because three separate checks return it: no tables, no "pos" setting, and a
  // "pos" without a named dimension.
  const errors::Err immobile = errors::ErrInvalidArgument("Cannot get tuning information for an immobile axis.");
  if (!issuing.SettingsTable || !issuing.ConversionTable) return {{}, immobile};
  auto [pos, known] = issuing.SettingsTable->GetParamInfo("pos");
  if (!known) return {{}, immobile};
  auto [dimension, hasDimension] = issuing.ConversionTable->GetDimensionName(pos.ContextualDimensionID);
  if (!hasDimension) return {{}, immobile};
  motorInfo out;
  std::string unit;
  if (dimension == "Angle") {
    unit = "Angle:degrees";
  } else if (dimension == "Length") {
    unit = "Length:metres";
    // setPIDTuning reads this flag to choose the high-speed cut-off of version 4.
    out.linear = true;
  } else {
    return {{}, errors::ErrInternal(utils::Sprintf(
                    "Cannot get tuning information for an axes with position units %s.", dimension.c_str()))};
  }
  // Converting the quantity 1 yields the scale factor itself.
  auto [s, convErr] = issuing.ConversionTable->Convert(1, unit, pos.ContextualDimensionID);
  if (convErr) return {{}, convErr};
  out.unitsPerMetreOrDegree = s;
  return {out, nullptr};
}

std::pair<dto::AsciiPidTuning, errors::Err> servoTuningManager::reverseCalculation(
    const paramsetTarget& target, const dbservice::dto::ServoTuningInfo& info) {
  auto [paramset, readErr] = getTuning(target);
  if (readErr) return {{}, readErr};
  double k = 1;
  if (info.AlgorithmVersion == 4) {
    auto [device, devErr] = deviceManager_.GetIdentifiedDeviceInfo(target.AxisTarget());
    if (devErr) return {{}, devErr};
    auto [motor, motorErr] = getMotorInfo(*device, target.AxisTarget());
    if (motorErr) return {{}, motorErr};
    // The same formula as the version 4 gain in setPIDTuning, and the two must change together.
    // For a paramset written there, gain / k is about 1 and drops out. With a gain of twice k and
    // a kp of 0.005, P becomes 2 * 0.005 / 0.001 = 10.
    k = 1000 * 1e6 * info.DriveRatio / (info.Forque * motor.unitsPerMetreOrDegree);
  }
  auto [kp, e1] = Find(paramset, "kp");
  if (e1) return {{}, e1};
  auto [ki, e2] = Find(paramset, "ki");
  if (e2) return {{}, e2};
  auto [kd, e3] = Find(paramset, "kd");
  if (e3) return {{}, e3};
  auto [fc1, e4] = Find(paramset, "fc1");
  if (e4) return {{}, e4};
  dto::AsciiPidTuning out;
  out.type = paramset.type;
  out.version = paramset.version;
  if (info.AlgorithmVersion == 3) {
    out.p = kp / 1e6;
    out.i = ki / 1e6;
    out.d = kd / 1e6;
    out.fc = fc1 / 1e9;
  } else {
    auto [gain, e5] = Find(paramset, "gain");
    if (e5) return {{}, e5};
    const double r = gain / k;
    out.p = r * kp / 0.001;
    out.i = r * ki / 5e-8;
    out.d = r * kd / 20;
    // The cut-off is independent of the gain, so it is not multiplied by r, and version 4 stores
    // it unscaled.
    out.fc = fc1;
  }
  // The device's parameters are finite each, but their products (and a
  // drive ratio or force constant of 0 in the database) need not be.
  for (double v : {out.p, out.i, out.d, out.fc}) {
    if (!std::isfinite(v)) {
      return {{}, errors::ErrInvalidData(utils::Sprintf(
                      "The PID values of this paramset are no finite numbers (P %s, I %s, D %s, Fc %s).",
                      utils::FormatShortest(out.p).c_str(), utils::FormatShortest(out.i).c_str(),
                      utils::FormatShortest(out.d).c_str(), utils::FormatShortest(out.fc).c_str()))};
    }
  }
  return {out, nullptr};
}

std::pair<dto::AsciiPidTuning, errors::Err> servoTuningManager::getPIDTuning(const dto::ServoTuningRequest& request) {
  const paramsetTarget target(request);
  auto [info, err] = getInfo(target.AxisTarget());
  if (err) return {{}, err};
  if (auto unsupported = CheckSupported(info)) return {{}, unsupported};
  return reverseCalculation(target, info);
}

// Turns the request into a full set of controller parameters, writes them through setTuning and
// then reads the paramset again. The returned values are therefore computed from what the device
// holds after formatting, and are not an echo of the request.
std::pair<dto::AsciiPidTuning, errors::Err> servoTuningManager::setPIDTuning(
    const dto::SetServoTuningPIDRequest& request) {
  const paramsetTarget target(request);
  auto [info, err] = getInfo(target.AxisTarget());
  if (err) return {{}, err};
  if (auto unsupported = CheckSupported(info)) return {{}, unsupported};
  auto [device, devErr] = deviceManager_.GetIdentifiedDeviceInfo(target.AxisTarget());
  if (devErr) return {{}, devErr};
  auto [motor, motorErr] = getMotorInfo(*device, target.AxisTarget());
  if (motorErr) return {{}, motorErr};
  const double f = info.Forque, r = info.DriveRatio, s = motor.unitsPerMetreOrDegree;
  // Taken from the unscaled cut-off, because the limit of 100 is in the request's units; the
  // version 3 factor of 1e9 is applied afterwards.
  const double h = highSpeedCutoff(request.fc);
  double gain = 0, kp = 0, ki = 0, kd = 0, fc = 0, fcHs = 0;
  if (info.AlgorithmVersion == 3) {
    // Version 3 carries an additional 1e9 in the gain. With r = 1, f = 2 and s = 1e6 this gives
    // 5e11, where version 4 gives 500.
    gain = 1000 * 1e6 * 1e9 * r / (f * s);
    kp = 1e6 * request.p;
    ki = 1e6 * request.i;
    kd = 1e6 * request.d;
    fc = 1e9 * request.fc;
    fcHs = 1e9 * h;
  } else {
    gain = 1000 * 1e6 * r / (f * s);
    kp = 0.001 * request.p;
    ki = 5e-8 * request.i;
    kd = 20 * request.d;
    fc = request.fc;
    // Version 4 lowers the high-speed cut-off only for a linear axis with a drive ratio of exactly
    // 1. A request of 1000 then writes 250 to the ".hs" cut-offs, and 1000 on other axes. Version
    // 3 lowers it regardless of the motor.
    fcHs = motor.linear && r == 1 ? h : request.fc;
  }
  // Matched to kPidParamOrder by index, so both lists must keep the same length and order. The
  // zeros are written on purpose: a parameter named here is not filled in from the defaults.
  const double values[] = {gain, 0, 0, kd, ki, kp, fc, fc, 0, 0, kd, ki, kp, fcHs, fcHs, 0, 0};
  dto::SetServoTuningRequest write;
  write.interfaceId = request.interfaceId;
  write.device = request.device;
  write.axis = request.axis;
  write.paramset = request.paramset;
  // Parameters outside the list take their default values, so nothing from an earlier tuning of
  // this paramset remains in effect.
  write.setUnspecifiedToDefault = true;
  for (size_t i = 0; i < std::size(kPidParamOrder); i++) {
    auto& p = write.tuningParams.emplace_back().emplace();
    p.name = kPidParamOrder[i];
    p.value = values[i];
  }
  if (auto writeErr = setTuning(write)) return {{}, writeErr};
  return reverseCalculation(target, info);
}

}  // namespace servotuning
