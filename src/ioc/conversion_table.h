// A device's (or axis's) conversion table: converts values of its
// contextual dimensions (its position, velocity, current ...) between units
// of the unit registry and the device's native units. Built once per
// identification, read-only afterwards, shared by every thread that sends
// commands to the device.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/params.h"
#include "dto/common.h"
#include "errors/errors.h"
#include "ioc/device_db_tables.h"
#include "ioc/units.h"

namespace dbservice::dto {
struct ConversionTable;
}  // namespace dbservice::dto

namespace ioc {

class ConversionTable {
 public:
  virtual ~ConversionTable() = default;

  // True when the id has a usable conversion.
  virtual bool CanConvert(common::ContextualDimensionID id) const = 0;
  // A value in `unit` (a unit key) expressed in native units.
  virtual std::pair<double, errors::Err> Convert(double value, const std::string& unit,
                                                 common::ContextualDimensionID id) const = 0;
  // A native value expressed in `unit`.
  virtual std::pair<double, errors::Err> ConvertBack(double value, const std::string& unit,
                                                     common::ContextualDimensionID id) const = 0;
  // A setting's value in native units, rounded to its type's decimal places;
  // an empty unit returns the value as it is.
  virtual std::pair<double, errors::Err> ConvertSettingValue(const SettingsTable& settings,
                                                             const std::string& setting, double value,
                                                             const std::string& unit) const = 0;
  // Key of the base unit of the id's dimension.
  virtual std::pair<std::string, errors::Err> GetBaseUnits(common::ContextualDimensionID id) const = 0;
  // Every id of the table, usable or not, in no particular order.
  virtual std::vector<common::ContextualDimensionID> GetContextualDimensionIDs() const = 0;
  virtual std::pair<std::string, bool> GetContextualDimensionName(common::ContextualDimensionID id) const = 0;
  // An independent copy of the id's conversion descriptor.
  virtual std::pair<dto::UnitConversionDescriptor, errors::Err> GetConversionData(
      common::ContextualDimensionID id) const = 0;
  virtual std::pair<std::string, bool> GetDimensionName(common::ContextualDimensionID id) const = 0;
  // The descriptor scale under which the base-unit value x is exactly one
  // native unit, for a conversion function.
  virtual std::pair<double, errors::Err> GetScale(const std::string& function, double x) const = 0;
  // The rows the table was built from.
  virtual const dbservice::dto::ConversionTable& GetSourceData() const = 0;
  virtual const Units& GetUnits() const = 0;
};

// What issuing commands to one identified device (axis 0) or axis needs.
// Built during identification and only read afterwards. A missing table
// (null) behaves as an empty one.
struct CommandIssuingInfo {
  std::shared_ptr<const ::ioc::ConversionTable> ConversionTable;
  std::shared_ptr<const ::ioc::CommandTree> CommandTree;
  std::shared_ptr<const ::ioc::SettingsTable> SettingsTable;
};

}  // namespace ioc
