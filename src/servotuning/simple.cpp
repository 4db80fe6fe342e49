// Simple servo tuning: a few user values between 0 and 1 and the moved
// inertias, turned by the product's guidance into a complete paramset of a
// feed-forward PID controller of version 4; the user's inputs are recorded
// in axis storage under keys of the paramset.
#include <cctype>
#include <cmath>

#include "servotuning/servo_tuning.h"
#include "utils/format.h"

namespace servotuning {
namespace {

constexpr const char* kNoGuidance = "This device has no guidance data to use with the simple tuning method";
constexpr const char* kSupportedGuidance = "servoPIDFFv1";
constexpr const char* kKilograms = "Inertia:kilograms";
constexpr const char* kKilogramSquareMetres = "Rotational Inertia:kilogram-square metre";

using Guidance = dbservice::dto::ServoTuningSimpleGuidance;
using GuidanceParam = dbservice::dto::ServoTuningSimpleParam;

// Sets the named entry in place, or appends it.
void SetParam(Params& params, const std::string& name, double value) {
  // Entries are matched by exact name and keep their place, so a second value for a name replaces
  // the first. calculateSimpleParams relies on this to overwrite guidance values while holding the
  // device's parameter order.
  for (auto& p : params) {
    if (p.name == name) {
      p.value = value;
      return;
    }
  }
  dto::AsciiServoTuningParam p;
  p.name = name;
  p.value = value;
  params.push_back(std::move(p));
}

// Turns one user value x into the controller values it governs. Each point list is sampled at the
// same x, and a list of one point gives a constant. An empty list or a data type other than
// "Interpolated" fails the call, so no partial set gets out.
std::pair<Params, errors::Err> getRawParamsOfSimpleParam(const GuidanceParam& param, double x) {
  if (param.DataType != "Interpolated")
    return {{}, errors::ErrNotSupported("No support for parameters of data type " + param.DataType)};
  Params out;
  for (const auto& [name, points] : param.Values) {
    if (points.empty())
      return {{}, errors::ErrNotSupported("No interpolation values provided for parameter" + name)};
    SetParam(out, name, points.size() == 1 ? points.front() : interpolateValue(x, points));
  }
  return {std::move(out), nullptr};
}

// Checks the given values before computing anything, then walks the guidance, so the result
// follows the guidance's order and not the caller's. Each guidance parameter needs a value, and a
// name given twice counts with its first. Where two user parameters govern the same controller
// value, the later one in the guidance wins.
std::pair<Params, errors::Err> getRawParamsOfSimpleParams(const std::vector<dto::value_ptr<dto::AsciiServoTuningParam>>& given,
                                                          const std::vector<GuidanceParam>& guidance) {
  for (const auto& p : given) {
    if (!p) continue;
    // The negated form also turns away NaN, which a plain test for below 0 or above 1 would let
    // through.
    if (!(p->value >= 0 && p->value <= 1))
      return {{}, errors::ErrInvalidArgument(
                      utils::Sprintf("Invalid value %f for passed parameter %s. These values must be between 0 and 1.",
                                     p->value, p->name.c_str()))};
    bool known = false;
    for (const auto& g : guidance) known = known || g.ParameterName == p->name;
    if (!known) return {{}, errors::ErrInvalidArgument("No tuning guidance for passed parameter: " + p->name)};
  }
  Params out;
  for (const auto& g : guidance) {
    const dto::AsciiServoTuningParam* value = nullptr;
    for (const auto& p : given)
      if (p && p->name == g.ParameterName && !value) value = p.get();
    if (!value) return {{}, errors::ErrInvalidArgument("No tuning provided for " + g.ParameterName)};
    auto [raw, err] = getRawParamsOfSimpleParam(g, value->value);
    if (err) return {{}, err};
    for (const auto& r : raw) SetParam(out, r.name, r.value);
  }
  return {std::move(out), nullptr};
}

bool IsNoValue(const errors::Err& err) { return err && err->Type() == dto::Errors::NoValueForKey; }

}  // namespace

// ---- calculations -----------------------------------------------------------------------------

double interpolateValue(double x, const std::vector<double>& points) {
  const size_t n = points.size();
  if (n == 0) return 0;
  // The n points divide [0, 1] into n - 1 equal steps. With points 10, 20, 40 and x = 0.75, p is
  // 1.5 and f is 1, so the result lies halfway from 20 to 40, at 30.
  const double p = x * static_cast<double>(n - 1);
  // At x = 1, f equals n - 1 and there is no next point to move towards, so the last point is
  // returned. A NaN or negative x falls back to the first.
  const double f = std::floor(p);
  // x is checked to lie in [0, 1]: f is a valid index.
  if (!(f >= 0) || f >= static_cast<double>(n - 1)) return f >= 0 ? points[n - 1] : points[0];
  const auto i = static_cast<size_t>(f);
  return points[i] + (points[i + 1] - points[i]) * (p - f);
}

// The result becomes part of a storage key, so a change to these rules would leave recorded values
// under keys that are no longer looked up.
std::string kebabCase(const std::string& name) {
  size_t begin = 0, end = name.size();
  while (begin < end && name[begin] == ' ') begin++;
  while (end > begin && name[end - 1] == ' ') end--;
  // Reading past the end yields 0, which belongs to none of the character classes tested. The cast
  // matters because the cctype functions are undefined for negative char values.
  auto at = [&](size_t i) -> unsigned char { return i < end ? static_cast<unsigned char>(name[i]) : 0; };
  std::string out;
  for (size_t i = begin; i < end; i++) {
    const unsigned char cur = at(i);
    // A dash goes between a small letter and a capital, between letters and digits, and before the
    // last capital of a run when a small letter follows. So "PIDGain" becomes "pid-gain" and
    // "Fc2Hs" becomes "fc-2-hs".
    if (i > begin) {
      const unsigned char prev = at(i - 1), next = at(i + 1);
      if ((std::islower(prev) && std::isupper(cur)) || (std::isalpha(prev) && std::isdigit(cur)) ||
          (std::isdigit(prev) && std::isalpha(cur)) ||
          (std::isupper(prev) && std::isupper(cur) && std::islower(next)))
        out += '-';
    }
    if (cur == ' ' || cur == '_' || cur == '.' || cur == '-')
      out += '-';
    else
      out += static_cast<char>(std::tolower(cur));
  }
  return out;
}

std::string simpleTuneParamKey(int32_t paramset, const std::string& name) {
  return utils::Sprintf("quarn.servo-tune.%d.%s", paramset, kebabCase(name).c_str());
}

// Starts from the guidance values that the paramset knows, then writes the scaled values over
// them. SetParam appends names the paramset lacks, so the output may hold more than paramNames.
std::pair<Params, errors::Err> calculateSimpleParams(const simpleCalcInput& in) {
  // A name the guidance lacks reads as 0 here; hasRaw serves where absence has to be told from a
  // real zero.
  auto raw = [&](const char* name) {
    for (const auto& p : in.raw)
      if (p.name == name) return p.value;
    return 0.0;
  };
  auto hasRaw = [&](const char* name) {
    for (const auto& p : in.raw)
      if (p.name == name) return true;
    return false;
  };
  Params out;
  for (const auto& name : in.paramNames)
    for (const auto& p : in.raw)
      if (p.name == name) {
        out.push_back(p);
        break;
      }
  // The inertia is a divisor below, and a zero or negative total would give infinite or NaN
  // values. The negated test catches NaN too.
  if (!(in.j > 0)) return {{}, errors::ErrInvalidArgument("Total system inertia must be greater than zero.")};
  // With j = 2, u = 1000 and forque = 10 this gives 1e9 * 2 / 10000 = 200000. The gain grows in
  // step with the total inertia.
  const double g = 1000 * 1e6 * (in.j / (in.u * in.forque));
  // Dividing by g cancels j, u and forque, so with feed-forward on the result is 1e5 / 16384,
  // about 6.1035, whatever the inertia.
  const double finv2 = in.feedForward ? 1e6 * (1e4 * 1e4 * in.j / (16384 * in.forque * in.u)) / g : 0;
  // The first name found, in the order fc1, fc, tf, decides which one is written below along with
  // its .hs twin. The first two are scaled by r, tf is taken as it is.
  const char* mode = hasRaw("fc1") ? "fc1" : hasRaw("fc") ? "fc" : hasRaw("tf") ? "tf" : nullptr;
  if (!mode) return {{}, errors::ErrNotSupported("This device's guidance did not include a value for fc1, fc, or tf")};
  // This is 1 when the system matches the guidance and below 1 when it is heavier. With j0 = 1 and
  // j = 4, r is 0.5, so raw values of 8000 for kd, kp and ki become 8 * 0.5 = 4, 8 * 0.25 = 2 and
  // 8 * 0.125 = 1.
  const double r = std::sqrt(in.j0 / in.j);
  SetParam(out, "gain", g);
  SetParam(out, "finv2", finv2);
  SetParam(out, "kd", raw("kd") / 1000 * r);
  SetParam(out, "ki", raw("ki") / 1000 * r * r * r);
  SetParam(out, "kp", raw("kp") / 1000 * r * r);
  SetParam(out, "fcla", raw("fcla"));
  SetParam(out, "fclg", raw("fclg"));
  SetParam(out, "kd.hs", raw("kd.hs") / 1000 * r);
  SetParam(out, "ki.hs", raw("ki.hs") / 1000 * r * r * r);
  SetParam(out, "kp.hs", raw("kp.hs") / 1000 * r * r);
  SetParam(out, "fcla.hs", raw("fcla.hs"));
  SetParam(out, "fclg.hs", raw("fclg.hs"));
  const std::string m = mode;
  if (m == "tf") {
    SetParam(out, "tf", raw("tf"));
    SetParam(out, "tf.hs", raw("tf.hs"));
  } else {
    SetParam(out, m, raw(mode) * r);
    SetParam(out, m + ".hs", raw((m + ".hs").c_str()) * r);
  }
  if (hasRaw("fc2")) {
    SetParam(out, "fc2", raw("fc2") * r);
    SetParam(out, "fc2.hs", raw("fc2.hs") * r);
  }
  return {std::move(out), nullptr};
}

// ---- definitions ------------------------------------------------------------------------------

std::pair<dto::GetSimpleTuningParamDefinitionResponse, errors::Err> servoTuningManager::getSimpleTuningParams(
    const common::AxisTargetImpl& target) {
  auto [info, err] = getInfo(target);
  if (err) return {{}, err};
  if (info.Guidance.empty()) return {{}, errors::ErrNotSupported(kNoGuidance)};
  dto::GetSimpleTuningParamDefinitionResponse out;
  // The definitions come from the first guidance entry. A default may be empty, in which case
  // getSimpleTuning uses 0.5.
  for (const auto& g : info.Guidance.front().UserParameters) {
    auto& d = out.params.emplace_back().emplace();
    d.name = g.ParameterName;
    d.minLabel = g.MinValueLabel;
    d.maxLabel = g.MaxValueLabel;
    d.dataType = g.DataType;
    d.defaultValue = g.DefaultValue;
  }
  return {std::move(out), nullptr};
}

// ---- applying ---------------------------------------------------------------------------------

std::pair<dto::AsciiSimpleTuning, errors::Err> servoTuningManager::convertSimpleTuningToExpectedUnits(
    const dto::SetSimpleTuning& request) {
  const common::AxisTargetImpl axis(request);
  auto [device, devErr] = deviceManager_.GetIdentifiedDeviceInfo(axis);
  if (devErr) return {{}, devErr};
  auto [motor, motorErr] = getMotorInfo(*device, axis);
  if (motorErr) return {{}, motorErr};
  const char* massUnit = motor.linear ? kKilograms : kKilogramSquareMetres;
  auto convert = [&](double value, const std::string& from, const char* to) -> std::pair<double, errors::Err> {
    // An empty unit means the value is already in the expected one. isUsingProvidedSimpleTuning
    // depends on this, since it feeds recorded values back without units.
    if (from.empty()) return {value, nullptr};
    return units_.ConvertStaticUnit(value, from, to);
  };
  dto::AsciiSimpleTuning out;
  auto [load, loadErr] = convert(request.loadInertia, request.loadInertiaUnits, massUnit);
  if (loadErr) return {{}, loadErr};
  out.loadInertia = load;
  if (request.carriageInertia) {
    auto [carriage, err] = convert(*request.carriageInertia, request.carriageInertiaUnits, massUnit);
    if (err) return {{}, err};
    out.carriageInertia = carriage;
  }
  // The motor's inertia is rotational on linear axes as well, so its unit does not follow the axis
  // type.
  if (request.motorInertia) {
    auto [m, err] = convert(*request.motorInertia, request.motorInertiaUnits, kKilogramSquareMetres);
    if (err) return {{}, err};
    out.motorInertia = m;
  }
  out.tuningParams = request.tuningParams;
  out.enableFeedForward = request.enableFeedForward;
  return {std::move(out), nullptr};
}

std::pair<Params, errors::Err> servoTuningManager::calculateSimpleTuningParams(
    const paramsetTarget& target, const dto::AsciiSimpleTuning& tuning, const Guidance& guidance,
    const dbservice::dto::ServoTuningInfo& info) {
  // Expects inertias already converted by convertSimpleTuningToExpectedUnits. It only calculates,
  // so the same numbers serve simple4Tune for writing and isUsingProvidedSimpleTuning for
  // comparing.
  auto [raw, rawErr] = getRawParamsOfSimpleParams(tuning.tuningParams, guidance.UserParameters);
  if (rawErr) return {{}, rawErr};
  auto [names, namesErr] = getParamNames(target);
  if (namesErr) return {{}, namesErr};
  auto [device, devErr] = deviceManager_.GetIdentifiedDeviceInfo(target.AxisTarget());
  if (devErr) return {{}, devErr};
  auto [motor, motorErr] = getMotorInfo(*device, target.AxisTarget());
  if (motorErr) return {{}, motorErr};
  const double ratio = info.DriveRatio;
  const double s = motor.unitsPerMetreOrDegree;
  simpleCalcInput in;
  in.raw = std::move(raw);
  in.paramNames = std::move(names);
  // The rotary case turns units per degree into units per radian. With s = 100 and ratio = 2, a
  // linear axis gets 200 and a rotary one 72000 / 6.2832, about 11459.
  in.u = motor.linear ? s * ratio : 360 * s * ratio / 6.283185307179586;
  in.forque = info.Forque;
  in.feedForward = tuning.enableFeedForward;
  // The inertias the guidance was made for, and those of this system.
  auto [mdef, mErr] = units_.ConvertStaticUnitFromDimensionBase(info.MotorInertia, kKilogramSquareMetres);
  if (mErr) return {{}, mErr};
  auto [cdef, cErr] =
      units_.ConvertStaticUnitFromDimensionBase(info.CarriageInertia, motor.linear ? kKilograms : kKilogramSquareMetres);
  if (cErr) return {{}, cErr};
  // Carriage and load count with the square of the drive ratio. With ratio 0.5, motor 1, carriage
  // 2 and load 6, j0 is 2 * 0.25 + 1 = 1.5 and j is 1 + 8 * 0.25 = 3.
  in.j0 = cdef * ratio * ratio + mdef;
  // Inertias left out fall back to the database's values, so without them and without a load j
  // equals j0 and nothing is rescaled.
  const double m = tuning.motorInertia.value_or(mdef);
  const double c = tuning.carriageInertia.value_or(cdef);
  in.j = m + (c + tuning.loadInertia) * ratio * ratio;
  return calculateSimpleParams(in);
}

errors::Err servoTuningManager::simple4Tune(const paramsetTarget& target, const dto::AsciiSimpleTuning& tuning,
                                            const Guidance& guidance, const dbservice::dto::ServoTuningInfo& info) {
  auto [params, err] = calculateSimpleTuningParams(target, tuning, guidance, info);
  if (err) return err;
  dto::SetServoTuningRequest write;
  write.interfaceId = target.InterfaceID;
  write.device = target.Device;
  write.axis = target.Axis;
  write.paramset = target.Paramset;
  // Parameters the calculation does not yield are to take their defaults instead of keeping values
  // from an earlier tuning. isUsingProvidedSimpleTuning mirrors this with addDefaultsToParams, so
  // the two must change together.
  write.setUnspecifiedToDefault = true;
  for (auto& p : params) write.tuningParams.push_back(dto::make_value<dto::AsciiServoTuningParam>(std::move(p)));
  return setTuning(write);
}

// Applies the first guidance entry with a supported algorithm, then records the user's inputs.
// Entries passed over are collected so that the final error can name them.
errors::Err servoTuningManager::setSimpleTuningParams(const dto::SetSimpleTuning& request) {
  dto::SetSimpleTuning req = request;
  // A negative carriage inertia counts as not given: the calculation takes the database's value
  // and the recorded key is erased.
  if (req.carriageInertia && *req.carriageInertia < 0) req.carriageInertia.reset();
  const paramsetTarget target(req);
  auto [info, err] = getInfo(target.AxisTarget());
  if (err) return err;
  if (info.Guidance.empty()) return errors::ErrNotSupported(kNoGuidance);
  std::string unsupported;
  for (const auto& guidance : info.Guidance) {
    auto [tuning, convErr] = convertSimpleTuningToExpectedUnits(req);
    if (convErr) return convErr;
    if (guidance.Algorithm == kSupportedGuidance && info.AlgorithmVersion == 4) {
      // The device is tuned before the record is written, so a refused tuning returns without
      // recording these inputs. A device without storage commands still counts as tuned, just
      // without a record.
      if (auto tuneErr = simple4Tune(target, tuning, guidance, info)) return tuneErr;
      auto [storage, storageErr] = storageCommandsSupported(target.AxisTarget());
      if (storageErr) return storageErr;
      if (!storage) return nullptr;
      return writeSimpleTuningToStorage(target, tuning);
    }
    if (!unsupported.empty()) unsupported += ", ";
    unsupported += utils::Sprintf("%s %d", guidance.Algorithm.c_str(), info.AlgorithmVersion);
  }
  return errors::ErrNotSupported("Guidance data included only unsupported algorithms: " + unsupported);
}

// ---- the storage record -----------------------------------------------------------------------

errors::Err servoTuningManager::writeSimpleTuningToStorage(const paramsetTarget& target,
                                                           const dto::AsciiSimpleTuning& tuning) {
  const common::AxisTargetImpl axis = target.AxisTarget();
  const auto n = static_cast<int32_t>(target.Paramset);
  auto key = [n](const char* suffix) { return utils::Sprintf("quarn.servo-tune.%d.%s", n, suffix); };
  // The user values go before the load inertia. getSimpleTuning takes the load-inertia key as the
  // sign that a record exists and then requires each user value, so a first write that breaks off
  // among them still reads as never tuned.
  for (const auto& p : tuning.tuningParams) {
    if (!p) continue;
    if (auto err = storageManager_.SetNumber(axis, simpleTuneParamKey(n, p->name), p->value)) return err;
  }
  if (auto err = storageManager_.SetNumber(axis, key("load-inertia"), tuning.loadInertia)) return err;
  // An absent inertia must erase its key, or a value from an earlier tuning would be read back as
  // part of this one.
  auto setOrErase = [&](const std::optional<double>& value, const std::string& k) -> errors::Err {
    if (value) return storageManager_.SetNumber(axis, k, *value);
    return storageManager_.Erase(axis, k).second;
  };
  if (auto err = setOrErase(tuning.carriageInertia, key("car-inertia"))) return err;
  if (auto err = setOrErase(tuning.motorInertia, key("motor-inertia"))) return err;
  return storageManager_.SetNumber(axis, key("feed-forward"), tuning.enableFeedForward ? 1 : 0);
}

errors::Err servoTuningManager::eraseSimpleTuningFromStorage(const paramsetTarget& target) {
  const common::AxisTargetImpl axis = target.AxisTarget();
  // The dot at the end keeps paramset 1 from matching the keys of paramset 10.
  const std::string prefix = utils::Sprintf("quarn.servo-tune.%d.", static_cast<int32_t>(target.Paramset));
  auto [pairs, err] = storageManager_.ListKeyValuePairs(axis, prefix, false);
  if (err) return err;
  for (const auto& [key, value] : pairs) {
    // Keys ending in "label" are kept. The size test comes first because the subtraction would
    // wrap for shorter keys and compare would throw.
    if (key.size() >= 5 && key.compare(key.size() - 5, 5, "label") == 0) continue;
    if (auto eraseErr = storageManager_.Erase(axis, key).second) return eraseErr;
  }
  return nullptr;
}

// Rebuilds the user's inputs from storage, then tests whether the device still runs on them. isSet
// and isUsed are assigned only when a record was found.
std::pair<dto::AsciiSimpleTuning, errors::Err> servoTuningManager::getSimpleTuning(const paramsetTarget& target) {
  const common::AxisTargetImpl axis = target.AxisTarget();
  auto [storage, storageErr] = storageCommandsSupported(axis);
  if (storageErr) return {{}, storageErr};
  if (!storage)
    return {{}, errors::ErrNotSupported(
                    "Simple tuning cannot be fetched from a device that does not support storage commands")};
  auto [definitions, defErr] = getSimpleTuningParams(axis);
  if (defErr) return {{}, defErr};
  const auto n = static_cast<int32_t>(target.Paramset);
  auto key = [n](const char* suffix) { return utils::Sprintf("quarn.servo-tune.%d.%s", n, suffix); };
  dto::AsciiSimpleTuning out;
  auto [load, loadErr] = storageManager_.GetNumber(axis, key("load-inertia"));
  if (IsNoValue(loadErr)) {
    // Never tuned this way: the defaults.
    out.enableFeedForward = true;
    for (const auto& d : definitions.params) {
      auto& p = out.tuningParams.emplace_back().emplace();
      p.name = d->name;
      p.value = d->defaultValue.value_or(0.5);
    }
    return {std::move(out), nullptr};
  }
  if (loadErr) return {{}, loadErr};
  out.loadInertia = load;
  // These two stay empty when their key is missing, matching the erase in
  // writeSimpleTuningToStorage. A missing user value, by contrast, is an error further down.
  for (auto [suffix, field] : {std::pair{"car-inertia", &out.carriageInertia},
                               std::pair{"motor-inertia", &out.motorInertia}}) {
    auto [value, err] = storageManager_.GetNumber(axis, key(suffix));
    if (err && !IsNoValue(err)) return {{}, err};
    if (!err) *field = value;
  }
  for (const auto& d : definitions.params) {
    auto [value, err] = storageManager_.GetNumber(axis, simpleTuneParamKey(n, d->name));
    if (err) return {{}, err};
    auto& p = out.tuningParams.emplace_back().emplace();
    p.name = d->name;
    p.value = value;
  }
  auto [ff, ffErr] = storageManager_.GetNumber(axis, key("feed-forward"));
  if (ffErr && !IsNoValue(ffErr)) return {{}, ffErr};
  // A record without this key counts as feed-forward on, like the default for a paramset never
  // tuned.
  out.enableFeedForward = ffErr ? true : ff != 0;
  auto [used, usedErr] = isUsingProvidedSimpleTuning(target, out);
  if (usedErr) return {{}, usedErr};
  out.isUsed = used;
  out.isSet = true;
  return {std::move(out), nullptr};
}

std::pair<bool, errors::Err> servoTuningManager::isUsingProvidedSimpleTuning(const paramsetTarget& target,
                                                                             const dto::AsciiSimpleTuning& recorded) {
  // Repeats the calculation from the recorded inputs and compares it with the paramset now in the
  // device, so a later change to those parameters shows up as false. The unit fields stay unset
  // because the record holds converted values.
  dto::SetSimpleTuning request;
  request.interfaceId = target.InterfaceID;
  request.device = target.Device;
  request.axis = target.Axis;
  request.paramset = target.Paramset;
  request.loadInertia = recorded.loadInertia;
  request.carriageInertia = recorded.carriageInertia;
  request.motorInertia = recorded.motorInertia;
  request.tuningParams = recorded.tuningParams;
  request.enableFeedForward = recorded.enableFeedForward;
  auto [info, err] = getInfo(target.AxisTarget());
  if (err) return {false, err};
  if (info.Guidance.empty()) return {false, errors::ErrNotSupported(kNoGuidance)};
  std::string unsupported;
  for (const auto& guidance : info.Guidance) {
    auto [tuning, convErr] = convertSimpleTuningToExpectedUnits(request);
    if (convErr) return {false, convErr};
    if (guidance.Algorithm != kSupportedGuidance || info.AlgorithmVersion != 4) {
      if (!unsupported.empty()) unsupported += ", ";
      unsupported += utils::Sprintf("%s %d", guidance.Algorithm.c_str(), info.AlgorithmVersion);
      continue;
    }
    auto [calculated, calcErr] = calculateSimpleTuningParams(target, tuning, guidance, info);
    if (calcErr) return {false, calcErr};
    auto [expected, defaultsErr] = addDefaultsToParams(target, std::move(calculated));
    if (defaultsErr) return {false, defaultsErr};
    auto [actual, readErr] = getTuning(target);
    if (readErr) return {false, readErr};
    for (const auto& e : expected) {
      for (const auto& a : actual.params) {
        if (!a || a->name != e.name) continue;
        const double diff = std::fabs(e.value - a->value);
        // The deviation is relative, or absolute when the expected value is 0, to avoid dividing
        // by it. Against an expected 200, a reading of 200.001 gives 5e-6 and passes, while 200.01
        // gives 5e-5 and fails. NaN counts as a mismatch.
        const double deviation = e.value == 0 ? diff : diff / std::fabs(e.value);
        if (!(deviation <= 1e-5)) return {false, nullptr};
        break;
      }
    }
    return {true, nullptr};
  }
  return {false, errors::ErrNotSupported("Guidance data included only unsupported algorithms: " + unsupported)};
}

}  // namespace servotuning
