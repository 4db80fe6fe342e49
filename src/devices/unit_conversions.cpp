// Custom unit conversions: scales a modified device or peripheral keeps in
// its own storage, which replace the database's scales of their contextual
// dimensions when the device is identified.
#include <cmath>
#include <map>

#include "devices/device_manager.h"
#include "dto/requests_settings.h"
#include "logging/log.h"
#include "utils/format.h"

namespace devices {
namespace {

// Stores a host's own scales on the device and later puts them in place of the scales in a
// conversion table. setUnitConversions turns each factor, a value with a unit for one setting,
// into a scale for that setting's contextual dimension and writes the rows to storage.
// loadCustomConversions reads them back and patches the rows it is given. Both rely on the same
// key and version, and the dimension's ID links a stored row to a table row. Storing does not
// change the tables already in memory.
constexpr const char* kConversionsKey = "quarn.unit_conversions";
// Written with each stored table and compared for equality on loading, so raising it makes tables
// stored under the old number fail to load.
constexpr int32_t kConversionsVersion = 1;

}  // namespace

errors::Err deviceManager::setUnitConversions(const dto::DeviceSetUnitConversionsRequest& request) {
  const common::AxisTargetImpl target(request.interfaceId, request.device, request.axis);
  ioc::StorageManager* storage = Storage();
  if (!storage) return errors::ErrInternal("Device storage is not available.");
  // An empty list removes the stored table. This happens before the device is looked up, so it
  // needs neither an identified nor a modified device.
  if (request.conversions.empty()) return storage->Erase(target, kConversionsKey).second;

  auto [r, err] = GetIdentifiedDeviceInfo({target.InterfaceID, target.Device});
  if (err) return err;
  auto [axis, aerr] = r->GetAxisInfo(target.Axis);
  if (aerr) return aerr;
  // The identity that counts is the one whose scales are replaced: the peripheral's own on such an
  // axis, otherwise the device's. A modified device does not open an unmodified peripheral to
  // custom conversions.
  if (axis->IsPeripheralLike()) {
    if (!axis->GetIdentity().isModified)
      return errors::ErrInvalidOperation("Unit conversions can only be set on modified peripherals.");
  } else if (!r->GetIdentity().isModified) {
    return errors::ErrInvalidOperation("Unit conversions can only be set on modified devices.");
  }

  const ioc::CommandIssuingInfo& info = axis->GetCommandIssuingInfo();
  static const dbservice::dto::ConversionTable& kNoRows = *new dbservice::dto::ConversionTable();  // never freed
  const dbservice::dto::ConversionTable& rows = info.ConversionTable ? info.ConversionTable->GetSourceData() : kNoRows;
  dto::StoredConversionTable table;
  table.v = kConversionsVersion;
  // Remembers which setting claimed each dimension. Settings that share a dimension also share its
  // one scale, so two factors for it could contradict each other and the second is refused.
  std::map<common::ContextualDimensionID, std::string> settingOf;
  for (const auto& factor : request.conversions) {
    if (!factor) continue;
    const std::string& setting = factor->setting;
    auto [param, found] = info.SettingsTable ? info.SettingsTable->GetParamInfo(setting)
                                             : std::pair<common::ParamInfo, bool>{{}, false};
    if (!found) return errors::ErrNotSupported(utils::Sprintf("Cannot find setting %s.", setting.c_str()));
    const common::ContextualDimensionID id = param.ContextualDimensionID;
    if (id == 0)
      return errors::ErrNotSupported(
          utils::Sprintf("Setting %s cannot be converted as it does not have a dimension.", setting.c_str()));
    if (auto it = settingOf.find(id); it != settingOf.end())
      return errors::ErrInvalidArgument(
          utils::Sprintf("Dimension specified by multiple setting (%s, %s). Specify dimension only once.",
                         it->second.c_str(), setting.c_str()));
    settingOf[id] = setting;
    const dbservice::dto::ConversionTableRow* row = nullptr;
    for (const auto& candidate : rows.Rows)
      if (candidate.ContextualDimensionID == id) {
        row = &candidate;
        break;
      }
    if (!row) return errors::ErrInternal(utils::Sprintf("Cannot find dimension row %d.", id));
    if (auto derr = units_.CheckDimension(factor->unit, row->DimensionName)) return derr;
    auto [base, berr] = units_.ConvertStaticUnitToDimensionBase(factor->value, factor->unit);
    if (berr) return berr;
    // The conversion table is certain to exist here: without one the search above runs over no
    // rows and the function has already returned.
    auto [scale, serr] = info.ConversionTable->GetScale(row->FunctionName, base);
    if (serr) return serr;
    auto stored = dto::make_value<dto::StoredConversionTableRow>();
    stored->contextual_dimension_id = id;
    stored->dimension_name = row->DimensionName;
    stored->function_name = row->FunctionName;
    stored->scale = scale;
    table.rows.push_back(std::move(stored));
  }
  // Reached only when every factor has been accepted, so an error halfway leaves the stored table
  // as it was. The new table holds the rows of this request alone and is not merged with earlier
  // ones.
  return storage->SetStorageStructure(target, kConversionsKey, table);
}

errors::Err deviceManager::loadCustomConversions(const common::AxisTargetImpl& target,
                                                 dbservice::dto::ConversionTable& rows) {
  ioc::StorageManager* storage = Storage();
  if (!storage) return nullptr;
  dto::StoredConversionTable table;
  auto [found, err] = storage->GetStoredStructure(target, kConversionsKey, table);
  if (err) return err;
  if (!found) return nullptr;
  if (table.v != kConversionsVersion)
    return errors::ErrNotSupported("Conversion table in device's storage not compatible with this version of the library.");
  // Only rows already present are changed; a stored row whose dimension is not among them has no
  // effect. If storage holds a dimension twice, the first entry counts.
  for (dbservice::dto::ConversionTableRow& row : rows.Rows) {
    for (const auto& stored : table.rows) {
      if (!stored || stored->contextual_dimension_id != row.ContextualDimensionID) continue;
      // Function and scale are replaced together, because the scale was computed for that function
      // and would be wrong with another.
      row.FunctionName = stored->function_name;
      row.Scale = stored->scale;
      // The device's storage is outside input: a scale no conversion can
      // use leaves the dimension without one, so converting fails with the
      // conversion error instead of answering inf or NaN.
      if (row.Scale && (!std::isfinite(*row.Scale) || *row.Scale == 0)) {
        // Logged before the reset, since the message still reads the scale.
        logging::Println(utils::Sprintf("Custom unit conversion of %s ignored: its scale %g is unusable.",
                                        row.ContextualDimensionName.c_str(), *row.Scale));
        row.Scale.reset();
      }
      break;
    }
  }
  return nullptr;
}

}  // namespace devices
