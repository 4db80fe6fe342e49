// Hand-made stream axes for G-code translators, shared by the translator
// tests and the G-code fuzzer (header only, so that the fuzzer, built apart
// from the tests, needs no support source):
//
//   units::units registry;
//   std::vector<ioc::CommandIssuingInfo> infos = {testsupport::GcodeAxis(registry, 'l'),
//                                                 testsupport::GcodeAxis(registry, 'r', "Int32")};
//
// Kinds: 'l' a linear axis (1 mm = 1000 native units, 1 mm/s = 1000), 'r' a
// rotary axis (1 degree = 100 native units, 1 degree/s = 100), 'n' a linear
// axis without a position setting. The "pos" and "maxspeed" settings have
// the given parameter type.
#pragma once

#include <cstdint>
#include <memory>
#include <numbers>
#include <string>

#include "devicedb/tables.h"
#include "ioc/conversion_table.h"
#include "units/units.h"

namespace testsupport {

inline ioc::CommandIssuingInfo GcodeAxis(const units::units& registry, char kind,
                                         const std::string& settingType = "Int64") {
  namespace dbdto = dbservice::dto;
  auto setting = [&](const char* name, int32_t dimension) {
    dbdto::SettingsTableRow r;
    r.Name = name;
    r.ParamType = settingType;
    r.ContextualDimensionID = dimension;
    return r;
  };
  ioc::CommandIssuingInfo info;
  info.ConversionTable = registry.GetConversionTable(
      dbdto::ConversionTable{{{1, "position", "Length", "linear", 1e6},
                              {2, "velocity", "Velocity", "linear", 1e6},
                              {5, "angular position", "Angle", "linear", 100 * 180 / std::numbers::pi},
                              {6, "angular velocity", "Angular Velocity", "linear", 100 * 180 / std::numbers::pi}}},
      0);
  auto settings = std::make_shared<dbdto::SettingsTable>();
  if (kind == 'l') settings->Rows = {setting("pos", 1), setting("maxspeed", 2)};
  if (kind == 'r') settings->Rows = {setting("pos", 5), setting("maxspeed", 6)};
  if (kind == 'n') settings->Rows = {setting("maxspeed", 2)};
  info.SettingsTable = devicedb::NewSettingsTable(settings);
  info.CommandTree = devicedb::NewCommandTree(std::make_shared<dbdto::CommandNode>());
  return info;
}

}  // namespace testsupport
