// The table of request and response records of the core device paths.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dto/core_paths.h"

namespace {
using namespace dto;

// Returns "" for an empty factory, otherwise builds a record, reads its name and drops the record
// again. The result is a std::string, so the comparisons with the tables' C strings below compare
// text and not pointers.
std::string NameOf(RecordFactory f) { return f ? f()->MessageName() : ""; }

// Walks the whole table rather than a sample, so each newly added path is checked for uniqueness,
// lookup and a working request factory without any change here.
TEST(CorePaths, PathsAreUniqueAndFoundByName) {
  // The set holds views and not copies, so it relies on the path text of the table staying in
  // place while the loop runs.
  std::set<std::string_view> seen;
  for (const CorePath& p : CorePaths()) {
    // insert reports false in second when an equal path is already in the set, which is how a
    // duplicate is noticed at its second appearance.
    EXPECT_TRUE(seen.insert(p.path).second) << "listed twice: " << p.path;
    // Addresses are compared, not contents: the lookup has to return this very entry of the table.
    // A copy with equal fields, or another entry with the same path, would fail.
    EXPECT_EQ(FindCorePath(p.path), &p) << p.path;
    // A request factory is required for each path, while a response may be empty. ASSERT is needed
    // because the factory is called right after, and calling an empty one must not happen.
    ASSERT_TRUE(p.request) << p.path;
    // A factory makes a fresh record each time.
    auto a = p.request();
    // The first record is still alive while the second is made, so different addresses prove two
    // separate objects. If the first had been released already, its address could be used again
    // and the comparison would mean nothing.
    auto b = p.request();
    EXPECT_NE(a.get(), b.get());
  }
  // Lookup needs an exact match and answers null otherwise: an unknown name, an empty path, and a
  // known path with one extra slash at the end all find nothing.
  EXPECT_EQ(FindCorePath("device/unknown"), nullptr);
  EXPECT_EQ(FindCorePath(""), nullptr);
  EXPECT_EQ(FindCorePath("device/detect/"), nullptr);
}

// Checks a selection of paths against the record names their factories produce. Different paths
// may share a record, as device/identify and binary/device/identify do, so the path is the key
// here and not the record.
TEST(CorePaths, EachPathNamesItsRecords) {
  struct Case {
    const char* path;
    const char* request;
    const char* response;  // "" = envelope only
    // Filled in just two rows, device/get_many_settings and device/get_sync_axis_settings, which
    // name GetAxisSettingResults next to GetSettingResults. The typed variant instead has its axis
    // record as the plain response and leaves this empty.
    const char* axisResponse;
  } cases[] = {
      {"device/detect", "DeviceDetectRequest", "DeviceDetectResponse", ""},
      {"device/identify", "DeviceIdentifyRequest", "DeviceIdentity", ""},
      {"binary/device/identify", "DeviceIdentifyRequest", "DeviceIdentity", ""},
      {"device/forget", "ForgetDevicesRequest", "", ""},
      {"device/renumber_all", "RenumberRequest", "IntResponse", ""},
      {"device/activate", "AxisEmptyRequest", "", ""},
      {"device/get_command_unit_conversion", "PrepareCommandRequest",
       "GetCommandUnitConversionResponse", ""},
      {"device/get_setting_unit_conversion", "DeviceGetSettingRequest",
       "UnitConversionDescriptor", ""},
      {"device/get_setting_int", "DeviceGetSettingRequest", "Int64Response", ""},
      {"oscilloscope/get_frequency", "DeviceGetSettingRequest", "DoubleResponse", ""},
      {"triggers/get_setting", "DeviceGetSettingRequest", "IntResponse", ""},
      {"trigger/get_state", "TriggerEmptyRequest", "TriggerState", ""},
      {"trigger/fire_when_distance_travelled", "TriggerFireWhenDistanceTravelledRequest", "", ""},
      {"trigger/set_label", "TriggerSetLabelRequest", "", ""},
      {"triggers/get_trigger_states", "DeviceEmptyRequest", "TriggerStates", ""},
      {"triggers/get_all_labels", "DeviceEmptyRequest", "StringArrayResponse", ""},
      {"oscilloscope/stop", "OscilloscopeRequest", "", ""},
      {"oscilloscope/clear_channels", "DeviceEmptyRequest", "", ""},
      {"oscilloscope/read", "DeviceEmptyRequest", "OscilloscopeReadResponse", ""},
      {"oscilloscopedata/get_properties", "OscilloscopeDataIdentifier", "OscilloscopeCaptureProperties", ""},
      {"oscilloscopedata/get_sample_times", "OscilloscopeDataGetSampleTimeRequest", "DoubleArrayResponse", ""},
      {"oscilloscopedata/free", "OscilloscopeDataIdentifier", "", ""},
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
      {"process_controller/get_input", "AxisEmptyRequest", "Measurement", ""},
      {"process_controller/get_source", "AxisEmptyRequest", "ProcessControllerSource", ""},
      {"binary/device/detect", "BinaryDeviceDetectRequest", "BinaryDeviceDetectResponse", ""},
      {"binary/device/set_setting", "BinaryDeviceSetSettingRequest", "", ""},
      {"binary/device/generic_command_with_units", "BinaryGenericWithUnitsRequest",
       "DoubleResponse", ""},
  };
  for (const auto& c : cases) {
    const CorePath* p = FindCorePath(c.path);
    // Stops at the first path that is not found, since the entry is read below. The path is added
    // to each message because the line number is the same for all rows.
    ASSERT_NE(p, nullptr) << c.path;
    // An empty factory gives "", so the same comparison covers both a wrong record and a record
    // where none is expected, such as a response added to device/forget.
    EXPECT_EQ(NameOf(p->request), c.request) << c.path;
    EXPECT_EQ(NameOf(p->response), c.response) << c.path;
    EXPECT_EQ(NameOf(p->axisResponse), c.axisResponse) << c.path;
  }
  // The process paths are registered with exactly one spelling each.
  EXPECT_EQ(FindCorePath("process_controller/on"), nullptr);
  // The lookup does not treat a hyphen and an underscore as equal. The rows above find "on" under
  // process-controller and "bridge" under process_controller, so the swapped spellings must give
  // null; making the two prefixes uniform in the table would break these checks.
  EXPECT_EQ(FindCorePath("process-controller/bridge"), nullptr);
}

// Looks from the record side: a record that is listed here but that no path names any more makes
// the test fail, even if no row above mentions that path.
TEST(CorePaths, EveryDeviceRequestAndResponseRecordHasAPath) {
  std::set<std::string> used;
  for (const CorePath& p : CorePaths()) {
    // The axis response has to be included here. In the rows above, GetAxisSettingResults appears
    // only in that place, and it is one of the names required below.
    for (RecordFactory f : {p.request, p.response, p.axisResponse})
      if (f) used.insert(NameOf(f));
  }
  // Names are compared as text with what MessageName returns, so renaming a record means changing
  // it here too. Records used by the table but not listed here are not reported.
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
  // A set count is 1 or 0, which reads as found or not found. The loop goes on after a failure, so
  // all records without a path show up in one run.
  for (const char* r : records) EXPECT_TRUE(used.count(r)) << r;
}

// Does for the stream, PVT and G-code paths what the two tests above do for the device paths:
// first the rows from path to records, then the list from records back to paths.
TEST(CorePaths, StreamPvtAndGcodePathsNameTheirRecords) {
  // This table has no axis response column, because the loop expects that factory to be empty for
  // each row. Paths can differ while the request is shared: stream_arc and stream_helix both take
  // StreamArcRequest.
  struct Case {
    const char* path;
    const char* request;
    const char* response;  // "" = envelope only
  } cases[] = {
      {"device/stream_setup_live", "StreamSetupLiveRequest", ""},
      {"device/stream_get_axes", "StreamEmptyRequest", "StreamGetAxesResponse"},
      {"device/stream_get_mode", "StreamEmptyRequest", "StreamModeResponse"},
      {"device/stream_check_disabled", "StreamEmptyRequest", "BoolResponse"},
      {"device/stream_to_string", "StreamEmptyRequest", "StringResponse"},
      {"device/stream_ignore_discontinuity", "StreamEmptyRequest", ""},
      {"device/stream_buffer_list", "StreamBufferList", "IntArrayResponse"},
      {"device/stream_buffer_get_content", "StreamBufferGetContentRequest",
       "StreamBufferGetContentResponse"},
      {"device/stream_arc", "StreamArcRequest", ""},
      {"device/stream_helix", "StreamArcRequest", ""},
      {"device/stream_get_max_centripetal_acceleration",
       "StreamGetMaxCentripetalAccelerationRequest", "DoubleResponse"},
      {"device/stream_point", "PvtPointRequest", ""},
      {"device/pvt_buffer_get_data", "PvtBufferGetSequenceDataRequest",
       "PvtBufferGetSequenceDataResponse"},
      {"device/stream_pvt_convert_time_partial", "PvtPartialConvertTimeRequest",
       "PvtPartialConvertTimeResponse"},
      {"device/pvt_generate_positions", "PvtGeneratePositionsRequest", "PvtGenerateSequenceResponse"},
      {"device/stream_pvt_load_csv", "PvtLoadCsvRequest", "PvtCsvData"},
      {"device/stream_pvt_load_partial_csv", "PvtLoadCsvRequest", "PvtPartialCsvData"},
      {"gcode/create_live", "TranslatorCreateLiveRequest", "TranslatorCreateResponse"},
      {"gcode/translate_live", "TranslatorTranslateRequest", "TranslateResult"},
      {"gcode/flush", "TranslatorEmptyRequest", "TranslatorFlushResponse"},
      {"gcode/flush_live", "TranslatorFlushLiveRequest", "TranslatorFlushResponse"},
      {"gcode/set_axis_secondary_home", "TranslatorSetAxisPositionRequest", ""},
      {"gcode/get_axis_offset", "TranslatorGetAxisOffsetRequest", "DoubleResponse"},
      {"gcode/get_current_coordinate_system", "TranslatorEmptyRequest", "StringResponse"},
      {"gcode/reset_position_from_stream", "TranslatorEmptyRequest", ""},
  };
  for (const auto& c : cases) {
    const CorePath* p = FindCorePath(c.path);
    // Guards the reads of the entry below; a missing path ends the test before the record list
    // further down is checked.
    ASSERT_NE(p, nullptr) << c.path;
    EXPECT_EQ(NameOf(p->request), c.request) << c.path;
    EXPECT_EQ(NameOf(p->response), c.response) << c.path;
    // Tests the factory itself and not the name it yields, which is stricter than comparing names:
    // a factory that is set but whose record has an empty name would pass a comparison with "" and
    // fail here.
    EXPECT_EQ(p->axisResponse, nullptr) << c.path;
  }

  // Every request and response record of these paths has its path; the
  // internal PvtItemsRequest has none.
  std::set<std::string> used;
  // Collects over the whole table, not just the stream and G-code paths, so a shared record such
  // as IntArrayResponse counts as used whichever path names it. The set keeps each name once.
  for (const CorePath& p : CorePaths())
    for (RecordFactory f : {p.request, p.response})
      if (f) used.insert(NameOf(f));
  // Wider than the rows above, which pick out single paths: StreamLineRequest and
  // PvtSaveCsvRequest, for example, are checked only here, and just for being used, not for which
  // path uses them.
  const char* records[] = {
      "StreamSetupLiveRequest", "StreamSetupLiveCompositeRequest", "StreamSetupStoreRequest",
      "StreamSetupStoreCompositeRequest", "StreamSetupStoreArbitraryAxesRequest",
      "StreamEmptyRequest", "StreamGetAxesResponse", "StreamModeResponse", "StreamBufferList",
      "StreamBufferGetContentRequest", "StreamBufferGetContentResponse", "StreamBufferEraseRequest",
      "StreamGenericCommandRequest", "StreamGenericCommandBatchRequest", "StreamLineRequest",
      "StreamArcRequest", "StreamCircleRequest", "StreamWaitRequest", "StreamWaitUntilIdleRequest",
      "StreamCallRequest", "StreamSetDigitalOutputRequest", "StreamSetAllDigitalOutputsRequest",
      "StreamSetDigitalOutputScheduleRequest", "StreamSetAllDigitalOutputsScheduleRequest",
      "StreamSetAnalogOutputRequest", "StreamSetAllAnalogOutputsRequest",
      "StreamSetAnalogOutputScheduleRequest", "StreamSetAllAnalogOutputsScheduleRequest",
      "StreamCancelOutputScheduleRequest", "StreamCancelAllOutputsScheduleRequest",
      "StreamWaitDigitalInputRequest", "StreamWaitAnalogInputRequest", "StreamSetHoldRequest",
      "StreamGetMaxSpeedRequest", "StreamGetMaxTangentialAccelerationRequest",
      "StreamGetMaxCentripetalAccelerationRequest", "StreamSetMaxSpeedRequest",
      "StreamSetMaxTangentialAccelerationRequest", "StreamSetMaxCentripetalAccelerationRequest",
      "PvtPointRequest", "PvtPointsRequest", "PvtSubmitSequenceDataRequest",
      "PvtBufferGetSequenceDataRequest", "PvtBufferGetSequenceDataResponse",
      "PvtConvertTimeRequest", "PvtPartialConvertTimeRequest", "PvtConvertTimeResponse",
      "PvtPartialConvertTimeResponse", "PvtGenerateVelocitiesRequest", "PvtGeneratePositionsRequest",
      "PvtGenerateVelocitiesAndTimesRequest", "PvtGenerateSequenceResponse", "PvtSaveCsvRequest",
      "PvtLoadCsvRequest", "IntArrayResponse", "TranslatorCreateRequest",
      "TranslatorCreateFromDeviceRequest", "TranslatorCreateLiveRequest", "TranslatorCreateResponse",
      "TranslatorEmptyRequest", "TranslatorTranslateRequest", "TranslatorFlushLiveRequest",
      "TranslatorFlushResponse", "TranslatorSetTraverseRateRequest",
      "TranslatorSetAxisPositionRequest", "TranslatorGetAxisPositionRequest",
      "TranslatorGetAxisOffsetRequest", "TranslatorSetFeedRateOverrideRequest",
  };
  for (const char* r : records) EXPECT_TRUE(used.count(r)) << r;
  // The one negative check: giving PvtItemsRequest a path as its request or response would put the
  // name in the set and fail here.
  EXPECT_FALSE(used.count("PvtItemsRequest"));
}

}  // namespace
