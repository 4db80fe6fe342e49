/*
 * Holds a compile-time table that ties a request path to factories for the records its request and
 * answer use, and gives two ways to read it. The rows store function pointers, so no record exists
 * until a reader calls one. CorePaths hands out the whole table and FindCorePath scans it for one
 * path; both point into the same constant array, so there is nothing to set up, lock or release.
 * The record headers are included because a factory needs the full definition of the record it
 * makes. The managers name the same records where they register a path, so a changed row must be
 * matched there.
 */
#include "dto/core_paths.h"

#include "dto/ascii.h"
#include "dto/binary.h"
#include "dto/common.h"
#include "dto/requests_binary_device.h"
#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "dto/requests_gripper.h"
#include "dto/requests_io.h"
#include "dto/requests_microscopy.h"
#include "dto/requests_settings.h"
#include "dto/requests_storage.h"
#include "dto/requests_tuning.h"
#include "dto/requests_units.h"
#include "dto/requests_wait.h"

namespace dto {

namespace {

// Turns a record type into the address of its MakeRecord instance, so that a row can name a type
// where the struct wants a function pointer. Naming a type here instantiates the factory, which
// default-constructs the record and converts it to a pointer to Message; a type that is
// incomplete, cannot be default-constructed or does not derive from Message therefore stops the
// build instead of failing at run time. The same type gives the same pointer in whichever row it
// stands, so the many paths that answer with BoolResponse share one function. Each call makes a
// new record, owned by the caller.
template <class R>
constexpr RecordFactory F = &MakeRecord<R>;
// Marks a slot that has no record, so that a row says so openly instead of leaving the slot out.
// It is the same null that CorePath gives its factories by default, which is why rows of three
// values need no fourth: the entry for "device/forget" ends up with a request factory, a null
// response from this constant and a null axisResponse from the default. Calling through a null
// function pointer is undefined behaviour, so whoever reads an entry must test a factory before
// calling it.
constexpr RecordFactory kNone = nullptr;

// The values of a row fill CorePath in order: path, request, response, axisResponse. The three
// factories have one type, so the compiler accepts a row with request and response swapped. A
// record's name need not resemble its path, since one request record serves many paths:
// "device/get_setting" and "device/get_setting_str" both take DeviceGetSettingRequest but answer
// with DoubleResponse and StringResponse. A fourth value is for answers that vary by axis:
// "device/get_many_settings" answers with GetSettingResults for axis 0 and GetAxisSettingResults
// for axis 2. The length comes from the rows, so adding one needs no count changed, but nothing
// here rejects a repeated path.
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

    // Microscopes, autofocus sensors, grippers, servo tuning and saved
    // state. The records of the turret and the illuminator name their
    // device differently in request and response ("turretAddress" /
    // "turret", "deviceAddress" / "address"); each as its record says.
    {"objective_changer/detect", F<ObjectiveChangerRequest>, F<ObjectiveChangerCreateResponse>},
    {"objective_changer/change", F<ObjectiveChangerChangeRequest>, kNone},
    {"objective_changer/release", F<ObjectiveChangerRequest>, kNone},
    {"objective_changer/get_datum", F<ObjectiveChangerSetRequest>, F<DoubleResponse>},
    {"objective_changer/set_datum", F<ObjectiveChangerSetRequest>, kNone},
    {"objective_changer/verify", F<ObjectiveChangerRequest>, kNone},
    {"illuminator/detect", F<FindDeviceRequest>, F<FindDeviceResponse>},
    {"illuminator/on", F<ChannelOn>, kNone},
    {"illuminator/all_off", F<DeviceEmptyRequest>, kNone},
    {"illuminator/is_on", F<AxisEmptyRequest>, F<BoolResponse>},
    {"illuminator/set_intensity", F<ChannelSetIntensity>, kNone},
    {"illuminator/get_intensity", F<AxisEmptyRequest>, F<DoubleResponse>},
    {"illuminator/verify", F<DeviceEmptyRequest>, kNone},
    {"microscope/detect", F<MicroscopeFindRequest>, F<MicroscopeConfigResponse>},
    {"microscope/initialize", F<MicroscopeInitRequest>, kNone},
    {"microscope/is_initialized", F<MicroscopeEmptyRequest>, F<BoolResponse>},
    {"microscope/to_string", F<MicroscopeEmptyRequest>, F<StringResponse>},
    {"microscope/trigger_camera", F<MicroscopeTriggerCameraRequest>, kNone},
    {"autofocus/to_string", F<EmptyAutofocusRequest>, F<StringResponse>},
    {"autofocus/set_zero", F<EmptyAutofocusRequest>, kNone},
    {"autofocus/focus_once", F<AutofocusFocusRequest>, kNone},
    {"autofocus/start_focus_loop", F<AutofocusFocusRequest>, kNone},
    {"autofocus/stop_focus_loop", F<EmptyAutofocusRequest>, kNone},
    {"autofocus/get_status", F<EmptyAutofocusRequest>, F<AutofocusGetStatusResponse>},
    {"autofocus/sync_params", F<EmptyAutofocusRequest>, kNone},
    {"autofocus/set_objective_params", F<AutofocusSetObjectiveParamsRequest>, kNone},
    {"autofocus/get_objective_params", F<AutofocusGetObjectiveParamsRequest>,
     F<AutofocusGetObjectiveParamsResponse>},
    {"wdi/open", F<OpenInterfaceRequest>, F<IntResponse>},
    {"wdi/close", F<InterfaceEmptyRequest>, kNone},
    {"wdi/free", F<InterfaceEmptyRequest>, kNone},
    {"wdi/to_string", F<InterfaceEmptyRequest>, F<StringResponse>},
    {"wdi/write", F<WdiGenericRequest>, kNone},
    {"wdi/write_float", F<WdiGenericFloatRequest>, kNone},
    {"wdi/read_float", F<WdiGenericFloatRequest>, F<DoubleArrayResponse>},
    {"wdi/get_status", F<InterfaceEmptyRequest>, F<WdiGetStatusResponse>},
    {"wdi/get_firmware_version", F<InterfaceEmptyRequest>, F<FirmwareVersion>},
    {"ge1x_gripper/open_connection", F<Ge1xGripperOpenConnectionRequest>, F<IntResponse>},
    {"ge1x_gripper/close_connection", F<Ge1xGripperEmptyRequest>, kNone},
    {"ge1x_gripper/free_connection", F<Ge1xGripperEmptyRequest>, kNone},
    {"ge1x_gripper/read_register", F<Ge1xGripperReadRegisterRequest>, F<IntResponse>},
    {"ge1x_gripper/write_register", F<Ge1xGripperWriteRegisterRequest>, kNone},
    {"ge1x_gripper/home", F<Ge1xGripperWaitUntilIdleRequest>, kNone},
    {"ge1x_gripper/wait_until_idle", F<Ge1xGripperEmptyRequest>, kNone},
    {"ge1x_gripper/move", F<Ge1xGripperMoveRequest>, kNone},
    {"ge1x_gripper/stop", F<Ge1xGripperWaitUntilIdleRequest>, kNone},
    {"ge1x_gripper/set_force", F<Ge1xGripperSetForceRequest>, kNone},
    {"ge1x_gripper/set_speed", F<Ge1xGripperSetSpeedRequest>, kNone},
    {"ge1x_gripper/driver_enable", F<Ge1xGripperEmptyRequest>, kNone},
    {"ge1x_gripper/driver_disable", F<Ge1xGripperEmptyRequest>, kNone},
    {"ge1x_gripper/calibrate", F<Ge1xGripperEmptyRequest>, kNone},
    {"ge1x_gripper/get_state", F<Ge1xGripperEmptyRequest>, F<Ge1xGripperGetStateResponse>},
    {"ge1x_gripper/get_error", F<Ge1xGripperEmptyRequest>, F<Ge1xGripperGetErrorResponse>},
    {"ge1x_gripper/clear_error", F<Ge1xGripperEmptyRequest>, kNone},
    {"ge1x_gripper/is_homed", F<Ge1xGripperEmptyRequest>, F<BoolResponse>},
    {"ge1x_gripper/get_position", F<Ge1xGripperEmptyRequest>, F<DoubleResponse>},
    {"ge1x_gripper/get_current", F<Ge1xGripperEmptyRequest>, F<IntResponse>},
    {"ge1x_gripper/set_home_direction", F<Ge1xGripperSetHomeDirectionRequest>, kNone},
    {"ge1x_gripper/set_auto_home", F<Ge1xGripperSetAutoHomeRequest>, kNone},
    {"ge1x_gripper/set_io_enabled", F<Ge1xGripperSetIoEnabledRequest>, kNone},
    {"ge1x_gripper/set_io_input_filter", F<Ge1xGripperSetIoInputFilterRequest>, kNone},
    {"ge1x_gripper/set_preset", F<Ge1xGripperSetPresetRequest>, kNone},
    {"ge1x_gripper/activate_preset", F<Ge1xGripperActivatePresetRequest>, kNone},
    {"ge1x_gripper/get_io_input_preset_number", F<Ge1xGripperEmptyRequest>, F<IntResponse>},
    {"servotuning/get_raw", F<ServoTuningRequest>, F<AsciiParamsetInfo>},
    {"servotuning/set_raw", F<SetServoTuningRequest>, kNone},
    {"servotuning/get_pid", F<ServoTuningRequest>, F<AsciiPidTuning>},
    {"servotuning/set_pid", F<SetServoTuningPIDRequest>, F<AsciiPidTuning>},
    {"servotuning/get_simple_params_definition", F<AxisEmptyRequest>,
     F<GetSimpleTuningParamDefinitionResponse>},
    {"servotuning/set_simple_tuning", F<SetSimpleTuning>, kNone},
    {"servotuning/get_simple_tuning", F<ServoTuningRequest>, F<AsciiSimpleTuning>},
    {"servotuning/get_startup_set", F<AxisEmptyRequest>, F<ServoTuningParamsetResponse>},
    {"servotuning/set_startup_set", F<ServoTuningRequest>, kNone},
    {"servotuning/load_paramset", F<LoadParamset>, kNone},
    {"device/get_state", F<AxisEmptyRequest>, F<StringResponse>},
    {"device/set_device_state", F<SetStateRequest>, F<AsciiSetStateDeviceResponse>},
    {"device/set_axis_state", F<SetStateRequest>, F<AsciiSetStateAxisResponse>},
    {"device/can_set_state", F<CanSetStateRequest>, F<AsciiCanSetStateDeviceResponse>},
    {"device/can_set_axis_state", F<CanSetStateRequest>, F<CanSetStateAxisResponse>},
    {"device/restore", F<DeviceRestoreRequest>, kNone},
};

}  // namespace

// The span takes its length from the array's type, so it covers the whole table and follows it
// when rows are added or removed. Nothing is copied: the elements are the constant entries
// themselves, which live as long as the program, so a caller may keep the span or pointers into
// it. The table is built at compile time, which also makes this usable while other static objects
// are still being initialised. Entries come in table order, and a path written twice would be seen
// twice here, although FindCorePath would only ever give the first.
std::span<const CorePath> CorePaths() { return kCorePaths; }

// Returns a pointer into the constant table, so the caller must not delete it and may keep it for
// the life of the program; the path passed in is only read during the call and is not retained.
// Any number of threads may call this at once, since nothing is written. Two tests are needed
// before a response record is made: the entry itself may be null, and so may its response. For
// "device/set_setting" the entry is found but its response is null, while "device/get_setting"
// gives an entry whose response makes a DoubleResponse.
const CorePath* FindCorePath(std::string_view path) {
  // The entry has to be bound by reference: with a copy, the address returned below would be that
  // of a loop variable that is gone after the return. Paths must be equal in length and in every
  // character, with no folding of case or of separators, and a prefix is no match. Looking up
  // "device/get_setting" (18 characters) thus passes over "device/get_setting_str" (22), whichever
  // stands first, and "process_controller/on" finds nothing because that row is spelled with a
  // hyphen. The scan is linear, so a lookup costs more the further down its row stands, and an
  // unknown path costs a full pass.
  for (const CorePath& p : kCorePaths)
    if (p.path == path) return &p;
  // Reached only after the whole table was compared without a match, which is also where an empty
  // path ends, since no row has one. Null here says that the path has no row, which differs from a
  // row without a response: "illuminator/on" gives an entry whose response is null, and
  // "illuminator/on/" with a slash too many gives no entry at all. Callers that treat the two
  // alike would take an unknown path for one that answers with the envelope alone.
  return nullptr;
}

}  // namespace dto
