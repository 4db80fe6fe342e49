// The table of request and response records of the core device paths.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dto/core_paths.h"

namespace {
using namespace dto;

std::string NameOf(RecordFactory f) { return f ? f()->MessageName() : ""; }

TEST(CorePaths, PathsAreUniqueAndFoundByName) {
  std::set<std::string_view> seen;
  for (const CorePath& p : CorePaths()) {
    EXPECT_TRUE(seen.insert(p.path).second) << "listed twice: " << p.path;
    EXPECT_EQ(FindCorePath(p.path), &p) << p.path;
    ASSERT_TRUE(p.request) << p.path;
    // A factory makes a fresh record each time.
    auto a = p.request();
    auto b = p.request();
    EXPECT_NE(a.get(), b.get());
  }
  EXPECT_EQ(FindCorePath("device/unknown"), nullptr);
  EXPECT_EQ(FindCorePath(""), nullptr);
  EXPECT_EQ(FindCorePath("device/detect/"), nullptr);
}

TEST(CorePaths, EachPathNamesItsRecords) {
  struct Case {
    const char* path;
    const char* request;
    const char* response;  // "" = envelope only
    const char* axisResponse;
  } cases[] = {
      {"device/detect", "DeviceDetectRequest", "DeviceDetectResponse", ""},
      {"device/identify", "DeviceIdentifyRequest", "DeviceIdentity", ""},
      {"binary/device/identify", "DeviceIdentifyRequest", "DeviceIdentity", ""},
      {"device/forget", "ForgetDevicesRequest", "", ""},
      {"device/renumber_all", "RenumberRequest", "IntResponse", ""},
      {"device/get_command_unit_conversion", "PrepareCommandRequest",
       "GetCommandUnitConversionResponse", ""},
      {"device/get_setting_unit_conversion", "DeviceGetSettingRequest",
       "UnitConversionDescriptor", ""},
      {"device/get_setting_int", "DeviceGetSettingRequest", "Int64Response", ""},
      {"oscilloscope/get_frequency", "DeviceGetSettingRequest", "DoubleResponse", ""},
      {"triggers/get_setting", "DeviceGetSettingRequest", "IntResponse", ""},
      {"oscilloscope/set_frequency", "DeviceSetSettingRequest", "", ""},
      {"device/get_many_settings", "DeviceMultiGetSettingRequest", "GetSettingResults",
       "GetAxisSettingResults"},
      {"device/get_sync_axis_settings", "DeviceMultiGetSettingRequest", "GetSettingResults",
       "GetAxisSettingResults"},
      {"device/get_many_axis_settings_typed", "DeviceMultiGetSettingRequest",
       "GetAxisSettingsTypedResponse", ""},
      {"device/get_many_settings_by_type", "DeviceGetManyByTypeRequest", "GetSettingsByTypeResult",
       ""},
      {"device/get_io_info", "DeviceEmptyRequest", "DeviceIOInfo", ""},
      {"device/get_all_io_labels", "DeviceEmptyRequest", "GetAllIoPortLabelsResponse", ""},
      {"device/set_io_label", "SetIoPortLabelRequest", "", ""},
      {"device/get_storage_bool", "DeviceStorageRequest", "BoolResponse", ""},
      {"device/storage_list_keys", "DeviceStorageListKeysRequest", "StringArrayResponse", ""},
      {"device/set_label", "DeviceSetStorageRequest", "", ""},
      {"device/get_label", "AxisEmptyRequest", "StringResponse", ""},
      {"device_db/set_sources", "SetDeviceDbLayeredSourcesRequest", "", ""},
      {"units/convert_from_native_unit_batch", "UnitConvertNativeRequest", "DoubleArrayResponse",
       ""},
      {"device/get_warnings", "DeviceGetWarningsRequest", "DeviceGetWarningsResponse", ""},
      {"process-controller/on", "ProcessOn", "", ""},
      {"process_controller/bridge", "ProcessOn", "", ""},
      {"process_controller/set_source", "SetProcessControllerSource", "", ""},
      {"binary/device/detect", "BinaryDeviceDetectRequest", "BinaryDeviceDetectResponse", ""},
      {"binary/device/set_setting", "BinaryDeviceSetSettingRequest", "", ""},
      {"binary/device/generic_command_with_units", "BinaryGenericWithUnitsRequest",
       "DoubleResponse", ""},
  };
  for (const auto& c : cases) {
    const CorePath* p = FindCorePath(c.path);
    ASSERT_NE(p, nullptr) << c.path;
    EXPECT_EQ(NameOf(p->request), c.request) << c.path;
    EXPECT_EQ(NameOf(p->response), c.response) << c.path;
    EXPECT_EQ(NameOf(p->axisResponse), c.axisResponse) << c.path;
  }
  // The process paths are registered with exactly one spelling each.
  EXPECT_EQ(FindCorePath("process_controller/on"), nullptr);
  EXPECT_EQ(FindCorePath("process-controller/bridge"), nullptr);
}

TEST(CorePaths, EveryDeviceRequestAndResponseRecordHasAPath) {
  std::set<std::string> used;
  for (const CorePath& p : CorePaths()) {
    for (RecordFactory f : {p.request, p.response, p.axisResponse})
      if (f) used.insert(NameOf(f));
  }
  const char* records[] = {
      "DeviceDetectRequest", "DeviceDetectResponse", "DeviceIdentifyRequest",
      "ForgetDevicesRequest", "RenumberRequest", "AxisToStringRequest", "DeviceHasCommandRequest",
      "PrepareCommandRequest", "GetCommandUnitConversionResponse", "DeviceGetSettingRequest",
      "DeviceSetSettingRequest", "DeviceSetSettingBoolRequest", "DeviceSetSettingIntRequest",
      "DeviceSetSettingStrRequest", "DeviceConvertSettingRequest", "DeviceMultiGetSettingRequest",
      "GetSettingResults", "GetAxisSettingResults", "GetSettingsTypedResponse",
      "GetAxisSettingsTypedResponse", "TypedSettingResponse", "DeviceGetManyByTypeRequest",
      "DeviceSetUnitConversionsRequest", "DeviceGetDigitalIORequest",
      "DeviceGetAllDigitalIORequest", "DeviceGetAllDigitalIOResponse", "DeviceGetAnalogIORequest",
      "DeviceGetAllAnalogIORequest", "DeviceGetAllAnalogIOResponse",
      "DeviceSetDigitalOutputRequest", "DeviceSetAllDigitalOutputsRequest",
      "DeviceSetDigitalOutputScheduleRequest", "DeviceSetAllDigitalOutputsScheduleRequest",
      "DeviceSetAnalogOutputRequest", "DeviceSetAllAnalogOutputsRequest",
      "DeviceSetAnalogOutputScheduleRequest", "DeviceSetAllAnalogOutputsScheduleRequest",
      "DeviceCancelOutputScheduleRequest", "DeviceCancelAllOutputsScheduleRequest",
      "DeviceSetLowpassFilterRequest", "GetIoPortLabelRequest", "SetIoPortLabelRequest",
      "GetAllIoPortLabelsResponse", "DeviceSetStorageRequest", "DeviceGetStorageRequest",
      "DeviceSetStorageNumberRequest", "DeviceSetStorageBoolRequest", "DeviceStorageRequest",
      "DeviceStorageListKeysRequest", "SetDeviceDbSourceRequest",
      "SetDeviceDbLayeredSourcesRequest", "ToggleDeviceDbStoreRequest", "UnitGetSymbolRequest",
      "UnitGetSymbolResponse", "UnitGetEnumRequest", "UnitGetEnumResponse",
      "UnitConvertUnitRequest", "UnitConvertNativeRequest", "DeviceWaitUntilIdleRequest",
      "WaitToRespondRequest", "DeviceGetWarningsRequest", "DeviceGetWarningsResponse",
      "WaitToClearWarningsRequest", "ProcessOn", "SetProcessControllerSource",
      "BinaryDeviceDetectRequest", "BinaryDeviceDetectResponse", "BinaryDeviceHomeRequest",
      "BinaryDeviceStopRequest", "BinaryDeviceMoveRequest", "BinaryDeviceGetSettingRequest",
      "BinaryDeviceSetSettingRequest", "BinaryGenericWithUnitsRequest",
  };
  for (const char* r : records) EXPECT_TRUE(used.count(r)) << r;
}

}  // namespace
