// The unit registry as managers see it: the physical units the library
// accepts from and returns to the host, named by their key
// "<dimension>:<long name>" ("Length:millimetres"). The empty key means
// native device units and is a unit of no dimension.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "errors/errors.h"

namespace dbservice::dto {
struct ConversionTable;
}  // namespace dbservice::dto

namespace ioc {

class ConversionTable;
class Units;

// A conversion between two units of one dimension, resolved once for the
// many values of a column: Apply gives bit for bit what ConvertStaticUnit
// gives for the same value and units, errors included.
class StaticConversion {
 public:
  StaticConversion() = default;
  StaticConversion(double fromOffset, double fromScale, double toScale, double toOffset)
      : fromOffset_(fromOffset), fromScale_(fromScale), toScale_(toScale), toOffset_(toOffset) {}

  // The registry's chain of operations for one value, unchecked.
  double Of(double value) const { return ((value - fromOffset_) / fromScale_) * toScale_ + toOffset_; }

  // units, from and to are those the conversion was resolved with.
  std::pair<double, errors::Err> Apply(double value, const Units& units, const std::string& from,
                                       const std::string& to) const;

 private:
  double fromOffset_ = 0;
  double fromScale_ = 1;
  double toScale_ = 1;
  double toOffset_ = 0;
};

class Units {
 public:
  virtual ~Units() = default;

  // ConversionFailed when either unit is unknown (the first one reported) or
  // the two are of different dimensions.
  virtual errors::Err AreUnitsCompatible(const std::string& a, const std::string& b) const = 0;
  // ConversionFailed when the unit is unknown or not of the dimension.
  virtual errors::Err CheckDimension(const std::string& unit, const std::string& dimension) const = 0;
  // value in `from` expressed in `to`; both of one dimension.
  virtual std::pair<double, errors::Err> ConvertStaticUnit(double value, const std::string& from,
                                                           const std::string& to) const = 0;
  // The conversion ConvertStaticUnit makes from `from` to `to`, looked up
  // once; the errors are those of ConvertStaticUnit for these units.
  virtual std::pair<StaticConversion, errors::Err> GetStaticConversion(const std::string& from,
                                                                       const std::string& to) const = 0;
  // A value in the dimension's base unit expressed in `unit`.
  virtual std::pair<double, errors::Err> ConvertStaticUnitFromDimensionBase(
      double value, const std::string& unit) const = 0;
  // A value in `unit` expressed in the dimension's base unit.
  virtual std::pair<double, errors::Err> ConvertStaticUnitToDimensionBase(
      double value, const std::string& unit) const = 0;
  // Key of the base unit of a dimension.
  virtual std::pair<std::string, errors::Err> GetBaseUnits(const std::string& dimension) const = 0;
  // Key of the unit with this symbol (or a plain-ASCII variant of it);
  // NoValueForKey when none has it.
  virtual std::pair<std::string, errors::Err> GetByShortName(const std::string& symbol) const = 0;
  // A new conversion table over a product's rows; resolution is the device's
  // or axis's microstep resolution (used by the resolution functions). The
  // table refers to this registry, which must outlive it.
  virtual std::shared_ptr<ConversionTable> GetConversionTable(
      const dbservice::dto::ConversionTable& source, int32_t resolution) const = 0;
  virtual std::pair<std::string, errors::Err> GetDimensionName(const std::string& unit) const = 0;
  // The first unit of `dimension` whose scale equals that of `unit`, e.g.
  // "Velocity" with "Length:millimetres" gives "Velocity:millimetres per second".
  virtual std::pair<std::string, errors::Err> GetScaledUnitForDimension(
      const std::string& dimension, const std::string& unit) const = 0;
  // The symbol a unit is shown with.
  virtual std::pair<std::string, errors::Err> GetSymbol(const std::string& unit) const = 0;
};

// A result that is not finite from a finite value is left to the registry,
// which tells why.
inline std::pair<double, errors::Err> StaticConversion::Apply(double value, const Units& units,
                                                              const std::string& from,
                                                              const std::string& to) const {
  const double result = Of(value);
  if (std::isfinite(result) || !std::isfinite(value)) return {result, nullptr};
  return units.ConvertStaticUnit(value, from, to);
}

}  // namespace ioc
