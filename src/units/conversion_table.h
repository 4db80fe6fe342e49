// A device's conversion table over the unit registry (see
// ioc/conversion_table.h): one entry per row of the product's table, each
// with a conversion descriptor when the row can be used.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "dbservice/dto/records.h"
#include "ioc/conversion_table.h"

namespace units {

class units;

struct conversionTableEntry {
  std::string dimensionName;
  std::string contextualDimensionName;
  // Absent when the row has no scale or a function that cannot be used.
  std::optional<dto::UnitConversionDescriptor> data;
};

class conversionTable final : public ioc::ConversionTable {
 public:
  // Builds the entries; problems of rows are logged, never reported.
  conversionTable(const units& registry, dbservice::dto::ConversionTable source, int32_t resolution);

  bool CanConvert(common::ContextualDimensionID id) const override;
  std::pair<double, errors::Err> Convert(double value, const std::string& unit,
                                         common::ContextualDimensionID id) const override;
  std::pair<double, errors::Err> ConvertBack(double value, const std::string& unit,
                                             common::ContextualDimensionID id) const override;
  std::pair<double, errors::Err> ConvertSettingValue(const ioc::SettingsTable& settings,
                                                     const std::string& setting, double value,
                                                     const std::string& unit) const override;
  std::pair<std::string, errors::Err> GetBaseUnits(common::ContextualDimensionID id) const override;
  std::vector<common::ContextualDimensionID> GetContextualDimensionIDs() const override;
  std::pair<std::string, bool> GetContextualDimensionName(common::ContextualDimensionID id) const override;
  std::pair<dto::UnitConversionDescriptor, errors::Err> GetConversionData(
      common::ContextualDimensionID id) const override;
  std::pair<std::string, bool> GetDimensionName(common::ContextualDimensionID id) const override;
  std::pair<double, errors::Err> GetScale(const std::string& function, double x) const override;
  const dbservice::dto::ConversionTable& GetSourceData() const override { return source_; }
  const ioc::Units& GetUnits() const override;

  // The common step of Convert (direction 0) and ConvertBack (direction 1).
  std::pair<double, errors::Err> ConvertDimension(double value, const std::string& unit,
                                                  common::ContextualDimensionID id, int direction) const;

 private:
  void loadTable();
  std::pair<const dto::UnitConversionDescriptor*, errors::Err> descriptor(
      common::ContextualDimensionID id) const;

  int32_t resolution_;
  const units& units_;
  std::map<common::ContextualDimensionID, conversionTableEntry> dimensionConversions_;
  dbservice::dto::ConversionTable source_;
};

}  // namespace units
