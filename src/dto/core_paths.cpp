#include "dto/core_paths.h"

#include "dto/ascii.h"
#include "dto/binary.h"
#include "dto/common.h"
#include "dto/requests_binary_device.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_gcode.h"
#include "dto/requests_generic.h"
#include "dto/requests_io.h"
#include "dto/requests_pvt.h"
#include "dto/requests_settings.h"
#include "dto/requests_storage.h"
#include "dto/requests_stream.h"
#include "dto/requests_stream_io.h"
#include "dto/requests_units.h"
#include "dto/requests_wait.h"

namespace dto {

namespace {

template <class R>
constexpr RecordFactory F = &MakeRecord<R>;
constexpr RecordFactory kNone = nullptr;

constexpr CorePath kCorePaths[] = {
    // Detection, identity, descriptions and commands.
    {"device/detect", F<DeviceDetectRequest>, F<DeviceDetectResponse>},
    {"device/identify", F<DeviceIdentifyRequest>, F<AsciiDeviceIdentity>},
    {"binary/device/identify", F<DeviceIdentifyRequest>, F<BinaryDeviceIdentity>},
    {"device/forget", F<ForgetDevicesRequest>, kNone},
    {"device/renumber_all", F<RenumberRequest>, F<IntResponse>},
    {"device/renumber", F<RenumberRequest>, F<IntResponse>},
    {"device/device_to_string", F<AxisToStringRequest>, F<StringResponse>},
    {"device/axis_to_string", F<AxisToStringRequest>, F<StringResponse>},
    {"device/has_command", F<DeviceHasCommandRequest>, F<BoolResponse>},
    {"device/prepare_command", F<PrepareCommandRequest>, F<StringResponse>},
    {"device/get_command_unit_conversion", F<PrepareCommandRequest>,
     F<GetCommandUnitConversionResponse>},

    // Settings.
    {"device/get_setting", F<DeviceGetSettingRequest>, F<DoubleResponse>},
    {"device/get_setting_str", F<DeviceGetSettingRequest>, F<StringResponse>},
    {"device/get_setting_int", F<DeviceGetSettingRequest>, F<Int64Response>},
    {"device/get_setting_bool", F<DeviceGetSettingRequest>, F<BoolResponse>},
    {"device/get_setting_typed", F<DeviceGetSettingRequest>, F<TypedSettingResponse>},
    {"device/get_setting_default", F<DeviceGetSettingRequest>, F<DoubleResponse>},
    {"device/get_setting_default_str", F<DeviceGetSettingRequest>, F<StringResponse>},
    {"device/get_setting_default_int", F<DeviceGetSettingRequest>, F<Int64Response>},
    {"device/get_setting_default_bool", F<DeviceGetSettingRequest>, F<BoolResponse>},
    {"device/get_setting_from_all_axes", F<DeviceGetSettingRequest>, F<DoubleArrayResponse>},
    {"device/has_setting", F<DeviceGetSettingRequest>, F<BoolResponse>},
    {"device/can_convert_setting", F<DeviceGetSettingRequest>, F<BoolResponse>},
    {"device/get_setting_unit_conversion", F<DeviceGetSettingRequest>,
     F<UnitConversionDescriptor>},
    {"oscilloscope/get_setting", F<DeviceGetSettingRequest>, F<IntResponse>},
    {"oscilloscope/get_frequency", F<DeviceGetSettingRequest>, F<DoubleResponse>},
    {"triggers/get_setting", F<DeviceGetSettingRequest>, F<IntResponse>},
    {"device/set_setting", F<DeviceSetSettingRequest>, kNone},
    {"oscilloscope/set_frequency", F<DeviceSetSettingRequest>, kNone},
    {"device/set_setting_bool", F<DeviceSetSettingBoolRequest>, kNone},
    {"device/set_setting_int", F<DeviceSetSettingIntRequest>, kNone},
    {"device/set_setting_str", F<DeviceSetSettingStrRequest>, kNone},
    {"device/convert_setting", F<DeviceConvertSettingRequest>, F<DoubleResponse>},
    {"device/get_many_settings", F<DeviceMultiGetSettingRequest>, F<GetSettingResults>,
     F<GetAxisSettingResults>},
    {"device/get_many_axis_settings", F<DeviceMultiGetSettingRequest>, F<GetSettingResults>,
     F<GetAxisSettingResults>},
    {"device/get_sync_settings", F<DeviceMultiGetSettingRequest>, F<GetSettingResults>,
     F<GetAxisSettingResults>},
    {"device/get_sync_axis_settings", F<DeviceMultiGetSettingRequest>, F<GetSettingResults>,
     F<GetAxisSettingResults>},
    {"device/get_many_settings_typed", F<DeviceMultiGetSettingRequest>,
     F<GetSettingsTypedResponse>},
    {"device/get_many_axis_settings_typed", F<DeviceMultiGetSettingRequest>,
     F<GetAxisSettingsTypedResponse>},
    {"device/get_many_settings_by_type", F<DeviceGetManyByTypeRequest>,
     F<AsciiGetSettingsByTypeResult>},
    {"device/set_unit_conversions", F<DeviceSetUnitConversionsRequest>, kNone},

    // Device I/O.
    {"device/get_digital_io", F<DeviceGetDigitalIORequest>, F<BoolResponse>},
    {"device/get_all_digital_io", F<DeviceGetAllDigitalIORequest>,
     F<DeviceGetAllDigitalIOResponse>},
    {"device/get_analog_io", F<DeviceGetAnalogIORequest>, F<DoubleResponse>},
    {"device/get_all_analog_io", F<DeviceGetAllAnalogIORequest>, F<DeviceGetAllAnalogIOResponse>},
    {"device/set_digital_output", F<DeviceSetDigitalOutputRequest>, kNone},
    {"device/set_all_digital_outputs", F<DeviceSetAllDigitalOutputsRequest>, kNone},
    {"device/set_digital_output_schedule", F<DeviceSetDigitalOutputScheduleRequest>, kNone},
    {"device/set_all_digital_outputs_schedule", F<DeviceSetAllDigitalOutputsScheduleRequest>,
     kNone},
    {"device/set_analog_output", F<DeviceSetAnalogOutputRequest>, kNone},
    {"device/set_all_analog_outputs", F<DeviceSetAllAnalogOutputsRequest>, kNone},
    {"device/set_analog_output_schedule", F<DeviceSetAnalogOutputScheduleRequest>, kNone},
    {"device/set_all_analog_outputs_schedule", F<DeviceSetAllAnalogOutputsScheduleRequest>,
     kNone},
    {"device/cancel_output_schedule", F<DeviceCancelOutputScheduleRequest>, kNone},
    {"device/cancel_all_outputs_schedule", F<DeviceCancelAllOutputsScheduleRequest>, kNone},
    {"device/set_lowpass_filter", F<DeviceSetLowpassFilterRequest>, kNone},
    {"device/get_io_info", F<DeviceEmptyRequest>, F<AsciiDeviceIOInfo>},
    {"device/get_io_label", F<GetIoPortLabelRequest>, F<StringResponse>},
    {"device/set_io_label", F<SetIoPortLabelRequest>, kNone},
    {"device/get_all_io_labels", F<DeviceEmptyRequest>, F<GetAllIoPortLabelsResponse>},

    // Key-value storage and labels.
    {"device/set_storage", F<DeviceSetStorageRequest>, kNone},
    {"device/get_storage", F<DeviceGetStorageRequest>, F<StringResponse>},
    {"device/set_storage_number", F<DeviceSetStorageNumberRequest>, kNone},
    {"device/get_storage_number", F<DeviceStorageRequest>, F<DoubleResponse>},
    {"device/set_storage_bool", F<DeviceSetStorageBoolRequest>, kNone},
    {"device/get_storage_bool", F<DeviceStorageRequest>, F<BoolResponse>},
    {"device/erase_storage", F<DeviceStorageRequest>, F<BoolResponse>},
    {"device/storage_list_keys", F<DeviceStorageListKeysRequest>, F<StringArrayResponse>},
    {"device/storage_key_exists", F<DeviceStorageRequest>, F<BoolResponse>},
    {"device/set_label", F<DeviceSetStorageRequest>, kNone},
    {"device/get_label", F<AxisEmptyRequest>, F<StringResponse>},

    // Device database and units.
    {"device_db/set_source", F<SetDeviceDbSourceRequest>, kNone},
    {"device_db/set_sources", F<SetDeviceDbLayeredSourcesRequest>, kNone},
    {"device_db/toggle_store", F<ToggleDeviceDbStoreRequest>, kNone},
    {"units/get_symbol", F<UnitGetSymbolRequest>, F<UnitGetSymbolResponse>},
    {"units/get_enum", F<UnitGetEnumRequest>, F<UnitGetEnumResponse>},
    {"units/convert_unit", F<UnitConvertUnitRequest>, F<DoubleResponse>},
    {"units/convert_to_native_unit", F<UnitConvertNativeRequest>, F<DoubleResponse>},
    {"units/convert_from_native_unit", F<UnitConvertNativeRequest>, F<DoubleResponse>},
    {"units/convert_to_native_unit_batch", F<UnitConvertNativeRequest>, F<DoubleArrayResponse>},
    {"units/convert_from_native_unit_batch", F<UnitConvertNativeRequest>,
     F<DoubleArrayResponse>},

    // Waits, warnings and process controllers. Two process paths are
    // written with a hyphen and two with an underscore; each exactly so.
    {"device/wait_until_idle", F<DeviceWaitUntilIdleRequest>, kNone},
    {"device/wait_to_respond", F<WaitToRespondRequest>, kNone},
    {"device/get_warnings", F<DeviceGetWarningsRequest>, F<DeviceGetWarningsResponse>},
    {"device/wait_to_clear_warnings", F<WaitToClearWarningsRequest>, kNone},
    {"process-controller/enable", F<ProcessOn>, kNone},
    {"process-controller/on", F<ProcessOn>, kNone},
    {"process_controller/bridge", F<ProcessOn>, kNone},
    {"process_controller/set_source", F<SetProcessControllerSource>, kNone},

    // Binary-protocol devices.
    {"binary/device/detect", F<BinaryDeviceDetectRequest>, F<BinaryDeviceDetectResponse>},
    {"binary/device/home", F<BinaryDeviceHomeRequest>, F<DoubleResponse>},
    {"binary/device/stop", F<BinaryDeviceStopRequest>, F<DoubleResponse>},
    {"binary/device/move", F<BinaryDeviceMoveRequest>, F<DoubleResponse>},
    {"binary/device/get_setting", F<BinaryDeviceGetSettingRequest>, F<DoubleResponse>},
    {"binary/device/set_setting", F<BinaryDeviceSetSettingRequest>, kNone},
    {"binary/device/generic_command_with_units", F<BinaryGenericWithUnitsRequest>,
     F<DoubleResponse>},

    // Streams and PVT sequences: setup, information, buffers, raw commands,
    // movements, I/O, settings and PVT points; PVT sequence data, time
    // conversion, generation and CSV files; the G-code translators.
    {"device/stream_setup_live", F<StreamSetupLiveRequest>, kNone},
    {"device/stream_setup_live_composite", F<StreamSetupLiveCompositeRequest>, kNone},
    {"device/stream_setup_store", F<StreamSetupStoreRequest>, kNone},
    {"device/stream_setup_store_composite", F<StreamSetupStoreCompositeRequest>, kNone},
    {"device/stream_setup_store_arbitrary_axes", F<StreamSetupStoreArbitraryAxesRequest>, kNone},
    {"device/stream_get_axes", F<StreamEmptyRequest>, F<StreamGetAxesResponse>},
    {"device/stream_get_mode", F<StreamEmptyRequest>, F<StreamModeResponse>},
    {"device/stream_check_disabled", F<StreamEmptyRequest>, F<BoolResponse>},
    {"device/stream_disable", F<StreamEmptyRequest>, kNone},
    {"device/stream_cork", F<StreamEmptyRequest>, kNone},
    {"device/stream_uncork", F<StreamEmptyRequest>, kNone},
    {"device/stream_is_busy", F<StreamEmptyRequest>, F<BoolResponse>},
    {"device/stream_to_string", F<StreamEmptyRequest>, F<StringResponse>},
    {"device/stream_treat_discontinuities", F<StreamEmptyRequest>, kNone},
    {"device/stream_ignore_discontinuity", F<StreamEmptyRequest>, kNone},
    {"device/stream_buffer_list", F<StreamBufferList>, F<IntArrayResponse>},
    {"device/stream_buffer_get_content", F<StreamBufferGetContentRequest>,
     F<StreamBufferGetContentResponse>},
    {"device/stream_buffer_erase", F<StreamBufferEraseRequest>, kNone},
    {"device/stream_generic_command", F<StreamGenericCommandRequest>, kNone},
    {"device/stream_generic_command_batch", F<StreamGenericCommandBatchRequest>, kNone},
    {"device/stream_line", F<StreamLineRequest>, kNone},
    {"device/stream_arc", F<StreamArcRequest>, kNone},
    {"device/stream_helix", F<StreamArcRequest>, kNone},
    {"device/stream_circle", F<StreamCircleRequest>, kNone},
    {"device/stream_wait", F<StreamWaitRequest>, kNone},
    {"device/stream_wait_until_idle", F<StreamWaitUntilIdleRequest>, kNone},
    {"device/stream_call", F<StreamCallRequest>, kNone},
    {"device/stream_set_digital_output", F<StreamSetDigitalOutputRequest>, kNone},
    {"device/stream_set_all_digital_outputs", F<StreamSetAllDigitalOutputsRequest>, kNone},
    {"device/stream_set_digital_output_schedule", F<StreamSetDigitalOutputScheduleRequest>, kNone},
    {"device/stream_set_all_digital_outputs_schedule",
     F<StreamSetAllDigitalOutputsScheduleRequest>, kNone},
    {"device/stream_set_analog_output", F<StreamSetAnalogOutputRequest>, kNone},
    {"device/stream_set_all_analog_outputs", F<StreamSetAllAnalogOutputsRequest>, kNone},
    {"device/stream_set_analog_output_schedule", F<StreamSetAnalogOutputScheduleRequest>, kNone},
    {"device/stream_set_all_analog_outputs_schedule", F<StreamSetAllAnalogOutputsScheduleRequest>,
     kNone},
    {"device/stream_cancel_output_schedule", F<StreamCancelOutputScheduleRequest>, kNone},
    {"device/stream_cancel_all_outputs_schedule", F<StreamCancelAllOutputsScheduleRequest>, kNone},
    {"device/stream_wait_digital_input", F<StreamWaitDigitalInputRequest>, kNone},
    {"device/stream_wait_analog_input", F<StreamWaitAnalogInputRequest>, kNone},
    {"device/stream_set_hold", F<StreamSetHoldRequest>, kNone},
    {"device/stream_get_max_speed", F<StreamGetMaxSpeedRequest>, F<DoubleResponse>},
    {"device/stream_get_max_tangential_acceleration", F<StreamGetMaxTangentialAccelerationRequest>,
     F<DoubleResponse>},
    {"device/stream_get_max_centripetal_acceleration",
     F<StreamGetMaxCentripetalAccelerationRequest>, F<DoubleResponse>},
    {"device/stream_set_max_speed", F<StreamSetMaxSpeedRequest>, kNone},
    {"device/stream_set_max_tangential_acceleration", F<StreamSetMaxTangentialAccelerationRequest>,
     kNone},
    {"device/stream_set_max_centripetal_acceleration",
     F<StreamSetMaxCentripetalAccelerationRequest>, kNone},
    {"device/stream_point", F<PvtPointRequest>, kNone},
    {"device/stream_points", F<PvtPointsRequest>, kNone},
    {"device/stream_pvt_submit_sequence_data", F<PvtSubmitSequenceDataRequest>, kNone},
    {"device/pvt_buffer_get_data", F<PvtBufferGetSequenceDataRequest>,
     F<PvtBufferGetSequenceDataResponse>},
    {"device/stream_pvt_convert_time", F<PvtConvertTimeRequest>, F<PvtConvertTimeResponse>},
    {"device/stream_pvt_convert_time_partial", F<PvtPartialConvertTimeRequest>,
     F<PvtPartialConvertTimeResponse>},
    {"device/pvt_generate_velocities", F<PvtGenerateVelocitiesRequest>,
     F<PvtGenerateSequenceResponse>},
    {"device/pvt_generate_positions", F<PvtGeneratePositionsRequest>,
     F<PvtGenerateSequenceResponse>},
    {"device/pvt_generate_velocities_and_times", F<PvtGenerateVelocitiesAndTimesRequest>,
     F<PvtGenerateSequenceResponse>},
    {"device/stream_pvt_save_csv", F<PvtSaveCsvRequest>, kNone},
    {"device/stream_pvt_load_csv", F<PvtLoadCsvRequest>, F<AsciiPvtCsvData>},
    {"device/stream_pvt_load_partial_csv", F<PvtLoadCsvRequest>, F<AsciiPvtPartialCsvData>},
    {"gcode/create", F<TranslatorCreateRequest>, F<TranslatorCreateResponse>},
    {"gcode/create_from_device", F<TranslatorCreateFromDeviceRequest>, F<TranslatorCreateResponse>},
    {"gcode/create_live", F<TranslatorCreateLiveRequest>, F<TranslatorCreateResponse>},
    {"gcode/free", F<TranslatorEmptyRequest>, kNone},
    {"gcode/translate", F<TranslatorTranslateRequest>, F<GcodeTranslateResult>},
    {"gcode/translate_live", F<TranslatorTranslateRequest>, F<GcodeTranslateResult>},
    {"gcode/flush", F<TranslatorEmptyRequest>, F<TranslatorFlushResponse>},
    {"gcode/flush_live", F<TranslatorFlushLiveRequest>, F<TranslatorFlushResponse>},
    {"gcode/set_traverse_rate", F<TranslatorSetTraverseRateRequest>, kNone},
    {"gcode/set_axis_position", F<TranslatorSetAxisPositionRequest>, kNone},
    {"gcode/get_axis_position", F<TranslatorGetAxisPositionRequest>, F<DoubleResponse>},
    {"gcode/set_axis_home", F<TranslatorSetAxisPositionRequest>, kNone},
    {"gcode/set_axis_secondary_home", F<TranslatorSetAxisPositionRequest>, kNone},
    {"gcode/get_axis_offset", F<TranslatorGetAxisOffsetRequest>, F<DoubleResponse>},
    {"gcode/get_current_coordinate_system", F<TranslatorEmptyRequest>, F<StringResponse>},
    {"gcode/reset_after_stream_error", F<TranslatorEmptyRequest>, kNone},
    {"gcode/set_feed_rate_override", F<TranslatorSetFeedRateOverrideRequest>, kNone},
    {"gcode/reset_position_from_stream", F<TranslatorEmptyRequest>, kNone},
};

}  // namespace

std::span<const CorePath> CorePaths() { return kCorePaths; }

const CorePath* FindCorePath(std::string_view path) {
  for (const CorePath& p : kCorePaths)
    if (p.path == path) return &p;
  return nullptr;
}

}  // namespace dto
