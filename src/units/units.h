// The unit registry: 95 units in 26 dimensions, their symbols, conversions
// between units of one dimension, and conversions between a unit and a
// device's native units described by a dto::UnitConversionDescriptor.
// Built once, read-only afterwards, usable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dto/common.h"
#include "ioc/gateway_manager.h"
#include "ioc/units.h"

namespace units {

// One row of the unit table as written in the library.
struct StaticUnitRow {
  std::string_view DimensionName;
  int32_t DimensionId;
  std::string_view LongName;
  std::string_view ShortNames[2];  // the second may be empty
  std::string_view DefaultShortName;
  double Scale;   // units of this kind in one base unit
  double Offset;  // the value of this unit at the base unit's zero
};

// The 95 rows in their fixed order; the order decides the base units and
// which unit GetScaledUnitForDimension finds first.
std::span<const StaticUnitRow> StaticUnitRows();

// A unit as the registry keeps it. A value v in it is (v - Offset) / Scale
// in the dimension's base unit.
struct staticUnit {
  std::string DimensionName;
  std::string UnitLongName;
  std::vector<std::string> UnitShortNames;
  std::string DefaultShortName;
  double Scale = 1;
  double Offset = 0;

  std::string Key() const { return DimensionName + ":" + UnitLongName; }
};

// The indexes built from the table.
struct Indexes {
  std::map<std::string, staticUnit, std::less<>> byKey;
  std::map<std::string, std::string, std::less<>> baseUnitKey;       // dimension -> key
  std::map<std::string, std::string, std::less<>> bySymbol;          // symbol -> key
  std::map<std::string, std::vector<std::pair<std::string, double>>, std::less<>> scales;
};

// Builds the indexes from rows; the text is empty, or tells why the rows
// cannot be used (a base unit of Time or Frequency other than seconds and
// hertz).
std::pair<Indexes, std::string> BuildIndexes(std::span<const StaticUnitRow> rows);

// A symbol and its plain-ASCII variant ("²" as "^2", "°" as "deg", "µ" as
// "u"), the variant only when it differs.
std::vector<std::string> getShortNameVariations(const std::vector<std::string>& shortNames);

// Direction of a native-unit conversion.
enum Direction : int { kToNative = 0, kFromNative = 1 };

class units final : public ioc::Units {
 public:
  // Uses the indexes of the built-in table (built on first use).
  units();

  errors::Err AreUnitsCompatible(const std::string& a, const std::string& b) const override;
  errors::Err CheckDimension(const std::string& unit, const std::string& dimension) const override;
  std::pair<double, errors::Err> ConvertStaticUnit(double value, const std::string& from,
                                                   const std::string& to) const override;
  std::pair<ioc::StaticConversion, errors::Err> GetStaticConversion(const std::string& from,
                                                                    const std::string& to) const override;
  std::pair<double, errors::Err> ConvertStaticUnitFromDimensionBase(
      double value, const std::string& unit) const override;
  std::pair<double, errors::Err> ConvertStaticUnitToDimensionBase(
      double value, const std::string& unit) const override;
  std::pair<std::string, errors::Err> GetBaseUnits(const std::string& dimension) const override;
  std::pair<std::string, errors::Err> GetByShortName(const std::string& symbol) const override;
  std::shared_ptr<ioc::ConversionTable> GetConversionTable(const dbservice::dto::ConversionTable& source,
                                                           int32_t resolution) const override;
  std::pair<std::string, errors::Err> GetDimensionName(const std::string& unit) const override;
  std::pair<std::string, errors::Err> GetScaledUnitForDimension(
      const std::string& dimension, const std::string& unit) const override;
  std::pair<std::string, errors::Err> GetSymbol(const std::string& unit) const override;

  // Between `unit` and native units as the descriptor says; direction
  // kToNative takes a value in `unit`, kFromNative a native value.
  std::pair<double, errors::Err> ConvertUnitsUsingData(const dto::UnitConversionDescriptor& d,
                                                       double value, const std::string& unit,
                                                       Direction direction) const;

  // Registers the seven "units/" request paths.
  void register_(ioc::GatewayManager& gateway) const;

 private:
  std::pair<const staticUnit*, errors::Err> find(std::string_view key) const;
  // AreUnitsCompatible, handing out the two units when they are.
  errors::Err Compatible(const std::string& a, const std::string& b, const staticUnit** ua,
                         const staticUnit** ub) const;

  const Indexes& idx_;
  // The units of idx_.byKey by key, for the lookups of every conversion.
  std::unordered_map<std::string_view, const staticUnit*> byKeyHashed_;
};

// Applies a descriptor to a value in the dimension's base unit (towards
// native units) or to a native value (from native units).
std::pair<double, errors::Err> convertBaseUsingDescriptor(const dto::UnitConversionDescriptor& d,
                                                          double value, Direction direction);

// Builds the registry and registers its paths.
std::unique_ptr<units> NewUnits(ioc::GatewayManager& gateway);

}  // namespace units
