#include "dto/core_paths.h"

#include "dto/ascii.h"
#include "dto/binary.h"
#include "dto/common.h"
#include "dto/requests_binary_device.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "dto/requests_io.h"
#include "dto/requests_settings.h"
#include "dto/requests_storage.h"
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
};

}  // namespace

std::span<const CorePath> CorePaths() { return kCorePaths; }

const CorePath* FindCorePath(std::string_view path) {
  for (const CorePath& p : kCorePaths)
    if (p.path == path) return &p;
  return nullptr;
}

}  // namespace dto
