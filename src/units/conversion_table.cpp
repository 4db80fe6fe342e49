/*
 * Turns per-device conversion rows into descriptors, keyed by contextual dimension ID, and uses
 * them to convert values between named units and native units. The constructor fills the map once,
 * and the const methods then only read it. Conversions fetch the descriptor for an ID and leave
 * the arithmetic to the units registry; setting values first go from setting name to ID and are
 * rounded at the end. A row that yields no descriptor keeps its names, so name lookups still work
 * for it while conversions fail.
 */
#include "units/conversion_table.h"
#include "dbservice/dto/records.h"

#include <cmath>
#include <numbers>

#include "generated/protocol_tables.h"
#include "logging/log.h"
#include "units/units.h"
#include "utils/helpers.h"

namespace units {

// The body runs after the members are initialised, which loadTable relies on: it reads both
// source_ and resolution_.
conversionTable::conversionTable(const units& registry, dbservice::dto::ConversionTable source,
                                 int32_t resolution)
    : resolution_(resolution), units_(registry), source_(std::move(source)) {
  loadTable();
}

void conversionTable::loadTable() {
  for (const auto& row : source_.Rows) {
    // Starts without conversion data. Each failing branch below only logs and leaves it so, and
    // the entry is stored anyway, which lets descriptor() tell an unavailable conversion from an
    // unknown ID.
    conversionTableEntry entry{row.DimensionName, row.ContextualDimensionName, std::nullopt};
    if (!row.Scale) {
      logging::Println("No scale for: " + row.ContextualDimensionName);
    } else {
      dto::UnitConversionDescriptor d;
      d.dimension = row.DimensionName;
      d.conversionFunction = row.FunctionName;
      d.scale = *row.Scale;
      d.decimalPlaces = -1;
      if (row.FunctionName == "linear" || row.FunctionName == "reciprocal") {
        entry.data = std::move(d);
      } else if (row.FunctionName == "linear-resolution" || row.FunctionName == "tangential-resolution") {
        // These two functions depend on the resolution, so with zero or less the entry stays
        // without data. Linear and reciprocal rows load whatever the resolution is.
        if (resolution_ > 0) {
          d.resolution = resolution_;
          entry.data = std::move(d);
        } else {
          logging::Println(
              "Cannot use linear-resolution or tangential-resolution functions when resolution is 0.");
        }
      } else {
        logging::Println("Unknown conversion function: " + row.FunctionName);
      }
    }
    // A later row with the same id replaces the earlier one.
    dimensionConversions_[row.ContextualDimensionID] = std::move(entry);
  }
}

// Shared lookup behind the conversions and GetConversionData. The pointer refers into the map
// entry and is null exactly when an error is returned, so check the error before dereferencing.
std::pair<const dto::UnitConversionDescriptor*, errors::Err> conversionTable::descriptor(
    common::ContextualDimensionID id) const {
  auto it = dimensionConversions_.find(id);
  if (it == dimensionConversions_.end())
    return {nullptr, errors::ErrConversionFailed("Invalid dimension ID: " + std::to_string(id) + ".")};
  if (!it->second.data)
    return {nullptr, errors::ErrConversionFailed("Conversion not available for dimension: " +
                                                 it->second.contextualDimensionName +
                                                 ". Setup custom unit conversions.")};
  return {&*it->second.data, nullptr};
}

// True in exactly the cases where descriptor() succeeds.
bool conversionTable::CanConvert(common::ContextualDimensionID id) const {
  auto it = dimensionConversions_.find(id);
  return it != dimensionConversions_.end() && it->second.data.has_value();
}

// Direction 0 converts from the unit to native; any other value converts from native to the unit.
std::pair<double, errors::Err> conversionTable::ConvertDimension(double value, const std::string& unit,
                                                                 common::ContextualDimensionID id,
                                                                 int direction) const {
  auto [d, err] = descriptor(id);
  if (err) return {0, err};
  return units_.ConvertUnitsUsingData(*d, value, unit, direction == 0 ? kToNative : kFromNative);
}

std::pair<double, errors::Err> conversionTable::Convert(double value, const std::string& unit,
                                                        common::ContextualDimensionID id) const {
  return ConvertDimension(value, unit, id, 0);
}

std::pair<double, errors::Err> conversionTable::ConvertBack(double value, const std::string& unit,
                                                            common::ContextualDimensionID id) const {
  return ConvertDimension(value, unit, id, 1);
}

std::pair<double, errors::Err> conversionTable::ConvertSettingValue(const ioc::SettingsTable& settings,
                                                                    const std::string& setting,
                                                                    double value,
                                                                    const std::string& unit) const {
  // An empty unit means the value is already native: it is returned unrounded, and the setting
  // name is not even looked up, so an unknown setting succeeds here.
  if (unit.empty()) return {value, nullptr};
  auto [info, found] = settings.GetParamInfo(setting);
  if (!found)
    return {0, errors::ErrNotSupported("Unable to convert setting value: Setting " + setting + " not found.")};
  auto [native, err] = Convert(value, unit, info.ContextualDimensionID);
  if (err) return {0, err};
  auto [type, typeErr] = generated::GetParamTypeInfoOrError(info.ParamType);
  if (typeErr) return {0, typeErr};
  // Rounding comes last because the decimal places belong to the setting's native type, not to the
  // caller's unit.
  return {utils::RoundNumber(native, type.DecimalPlaces), nullptr};
}

std::pair<std::string, errors::Err> conversionTable::GetBaseUnits(common::ContextualDimensionID id) const {
  auto [dimension, found] = GetDimensionName(id);
  (void)found;  // no entry asks for the empty dimension, which has no base unit
  return units_.GetBaseUnits(dimension);
}

// Includes IDs that have no usable conversion; CanConvert tells them apart.
std::vector<common::ContextualDimensionID> conversionTable::GetContextualDimensionIDs() const {
  std::vector<common::ContextualDimensionID> ids;
  ids.reserve(dimensionConversions_.size());
  for (const auto& [id, entry] : dimensionConversions_) ids.push_back(id);
  return ids;
}

std::pair<std::string, bool> conversionTable::GetContextualDimensionName(
    common::ContextualDimensionID id) const {
  auto it = dimensionConversions_.find(id);
  if (it == dimensionConversions_.end()) return {{}, false};
  return {it->second.contextualDimensionName, true};
}

std::pair<std::string, bool> conversionTable::GetDimensionName(common::ContextualDimensionID id) const {
  auto it = dimensionConversions_.find(id);
  if (it == dimensionConversions_.end()) return {{}, false};
  return {it->second.dimensionName, true};
}

std::pair<dto::UnitConversionDescriptor, errors::Err> conversionTable::GetConversionData(
    common::ContextualDimensionID id) const {
  auto [d, err] = descriptor(id);
  if (err) return {dto::UnitConversionDescriptor{}, err};
  return {*d, nullptr};  // a copy: callers may change it
}

// Computes a scale from x, the size of one native unit, using the table's resolution where the
// function needs it. With resolution 64 and x = 0.5, "linear" gives 1 / 0.5 = 2 and
// "linear-resolution" gives 1 / (64 * 0.5) = 0.03125.
std::pair<double, errors::Err> conversionTable::GetScale(const std::string& function, double x) const {
  const double n = resolution_;
  double divisor = 0;
  if (function == "linear") {
    divisor = x;
  } else if (function == "reciprocal") {
    // Here x is already the scale, so it skips the inversion and the zero check below.
    return {x, nullptr};
  } else if (function == "linear-resolution") {
    divisor = n * x;
  } else if (function == "tangential-resolution") {
    // x is an angle in degrees, converted to radians for tan. At 45 degrees and resolution 64 the
    // divisor is about 64, giving a scale of about 0.015625.
    divisor = std::tan(std::numbers::pi * x / 180) * n;
  } else {
    return {0, errors::ErrInternal("Unknown conversion function: " + function)};
  }
  // A native unit of size 0 (or a resolution of 0) has no scale.
  if (divisor == 0 || !std::isfinite(divisor))
    return {0, errors::ErrConversionFailed("Cannot compute the scale of a " + function +
                                           " conversion: the size of one native unit is 0.")};
  return {1 / divisor, nullptr};
}

const ioc::Units& conversionTable::GetUnits() const { return units_; }

}  // namespace units
