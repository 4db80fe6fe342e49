/*
 * Holds the logic that settings records carry beyond their fields, plus their out-of-line
 * instantiation. A request grouped by type is checked for unwanted units and flattened into one
 * multi-setting read. In the other direction, results with several values per setting are reduced
 * to one value each for axis answers. Both reductions keep the order of their input and give up at
 * the first bad entry.
 */
#include "dto/requests_settings.h"

#include "common/targets.h"
#include "dto/field_ops.h"
#include "utils/format.h"

namespace dto {

// The requests serve as targets of the managers through their getters.
static_assert(common::AxisTarget<DeviceGetSettingRequest> &&
              common::AxisTarget<DeviceSetUnitConversionsRequest> &&
              common::AxisTarget<DeviceSetSettingRequest> &&
              common::AxisTarget<DeviceSetSettingBoolRequest> &&
              common::AxisTarget<DeviceSetSettingIntRequest> &&
              common::AxisTarget<DeviceSetSettingStrRequest> &&
              common::AxisTarget<DeviceConvertSettingRequest>);
// Asserted as a device target even though it has an axis field; that field selects the form of the
// answer through AnswersAxisResults.
static_assert(common::DeviceTarget<DeviceMultiGetSettingRequest>);

namespace {

// Results are built by the handlers and sanitized on the way out; a null
// one here is a fault of the caller, reported rather than skipped so that
// results never shift against the settings asked for.
errors::Err MissingResult() { return errors::ErrInternal("A setting result is missing."); }

errors::Err NoFirstValue(const std::string& setting) {
  return errors::ErrInvalidData(
      utils::Sprintf("The device returned no value for setting \"%s\".", setting.c_str()));
}

// Integer, boolean and text settings are read without conversion.
errors::Err CheckNoUnit(const std::vector<value_ptr<AsciiGetSetting>>& list, const char* kind) {
  // Null entries are passed over here, and a unit that is absent or empty counts as none. The
  // first entry with a real unit ends the check, so an integer setting asked for in "mm" is named
  // in the error even if later ones are wrong too.
  for (const auto& s : list) {
    if (s && s->unit && !s->unit->empty()) {
      return errors::ErrNotSupported(utils::Sprintf(
          "Unit conversion is not supported for %s settings. Setting \"%s\" requested unit \"%s\".",
          kind, s->setting.c_str(), s->unit->c_str()));
    }
  }
  return nullptr;
}

}  // namespace

// Keeps the first value of each result: values 5 and 7 become 5, with the setting name and unit
// carried over.
std::pair<GetAxisSettingResults, errors::Err> GetAxisSettingResults::FromSettingResults(
    const GetSettingResults& all) {
  GetAxisSettingResults out;
  for (const auto& r : all.results) {
    if (!r) return {GetAxisSettingResults(), MissingResult()};
    // Must come before front() below, which is undefined on an empty vector. Errors return a fresh
    // record, so the entries already gathered in `out` are dropped.
    if (r->values.empty()) return {GetAxisSettingResults(), NoFirstValue(r->setting)};
    auto& item = out.results.emplace_back().emplace();
    item.setting = r->setting;
    item.value = r->values.front();
    item.unit = r->unit;
  }
  return {std::move(out), nullptr};
}

std::pair<GetAxisSettingsTypedResponse, errors::Err>
GetAxisSettingsTypedResponse::FromTypedResponse(const GetSettingsTypedResponse& all) {
  GetAxisSettingsTypedResponse out;
  for (const auto& r : all.values) {
    if (!r) return {GetAxisSettingsTypedResponse(), MissingResult()};
    // A typed value can itself be null, so a null first value is treated like an empty list. The
    // emptiness test has to stay on the left, as it guards front().
    if (r->values.empty() || !r->values.front())
      return {GetAxisSettingsTypedResponse(), NoFirstValue(r->setting)};
    auto& item = out.values.emplace_back().emplace();
    item.setting = r->setting;
    item.value = r->values.front();
    item.unit = r->unit;
  }
  return {std::move(out), nullptr};
}

// Float settings are left out because they may carry units. Lists are checked in the order
// integer, boolean, string, and the first failure is returned.
errors::Err DeviceGetManyByTypeRequest::CheckUnits() const {
  if (auto err = CheckNoUnit(intSettings, "integer")) return err;
  if (auto err = CheckNoUnit(boolSettings, "boolean")) return err;
  return CheckNoUnit(stringSettings, "string");
}

// Does not check units itself; that is left to CheckUnits. With axis 0 and axisSettings left
// empty, the resulting request has AnswersAxisResults false.
DeviceMultiGetSettingRequest DeviceGetManyByTypeRequest::ToMultiGetRequest() const {
  DeviceMultiGetSettingRequest out;
  out.interfaceId = interfaceId;
  out.device = device;
  out.axis = 0;
  // The order fixes where each group starts: with 2 float, 1 integer, 0 boolean and 3 string
  // settings, the integer sits at index 2 and the strings at 3 to 5. Null entries are kept, so
  // these offsets follow from the list sizes alone.
  for (const auto* list : {&floatSettings, &intSettings, &boolSettings, &stringSettings})
    out.settings.insert(out.settings.end(), list->begin(), list->end());
  return out;
}

QRN_RECORD_IMPL(DeviceGetSettingRequest, "DeviceGetSettingRequest")
QRN_RECORD_IMPL(DeviceSetSettingRequest, "DeviceSetSettingRequest")
QRN_RECORD_IMPL(DeviceSetSettingBoolRequest, "DeviceSetSettingBoolRequest")
QRN_RECORD_IMPL(DeviceSetSettingIntRequest, "DeviceSetSettingIntRequest")
QRN_RECORD_IMPL(DeviceSetSettingStrRequest, "DeviceSetSettingStrRequest")
QRN_RECORD_IMPL(DeviceConvertSettingRequest, "DeviceConvertSettingRequest")
QRN_RECORD_IMPL(DeviceMultiGetSettingRequest, "DeviceMultiGetSettingRequest")
QRN_RECORD_IMPL(GetSettingResults, "GetSettingResults")
QRN_RECORD_IMPL(GetAxisSettingResults, "GetAxisSettingResults")
QRN_RECORD_IMPL(GetSettingsTypedResponse, "GetSettingsTypedResponse")
QRN_RECORD_IMPL(GetAxisSettingsTypedResponse, "GetAxisSettingsTypedResponse")
QRN_RECORD_IMPL(TypedSettingResponse, "TypedSettingResponse")
QRN_RECORD_IMPL(DeviceGetManyByTypeRequest, "DeviceGetManyByTypeRequest")
QRN_RECORD_IMPL(DeviceSetUnitConversionsRequest, "DeviceSetUnitConversionsRequest")
QRN_RECORD_IMPL(StoredConversionTableRow, "StoredConversionTableRow")
QRN_RECORD_IMPL(StoredConversionTable, "StoredConversionTable")

}  // namespace dto
