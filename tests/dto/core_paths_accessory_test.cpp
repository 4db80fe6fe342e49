// The path table entries of the microscope, autofocus-sensor, gripper,
// servo-tuning and saved-state paths.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dto/core_paths.h"

namespace {
using namespace dto;

// Builds a temporary record just to ask for its name, and maps an empty factory to "". That lets
// the tables below write "" where a path has no record, without a separate null check in each
// comparison.
std::string RecordNameOf(RecordFactory f) { return f ? f()->MessageName() : ""; }

// Looks up each row's path and compares the names of the records its factories build, so a path
// wired to the wrong record type fails even if both types have the same fields.
TEST(AccessoryPaths, EachPathNamesItsRecords) {
  struct Case {
    const char* path;
    const char* request;
    const char* response;  // "" = envelope only
  } cases[] = {
      {"objective_changer/detect", "ObjectiveChangerRequest", "ObjectiveChangerCreateResponse"},
      {"objective_changer/change", "ObjectiveChangerChangeRequest", ""},
      {"objective_changer/get_datum", "ObjectiveChangerSetRequest", "DoubleResponse"},
      {"objective_changer/verify", "ObjectiveChangerRequest", ""},
      {"illuminator/detect", "FindDeviceRequest", "FindDeviceResponse"},
      {"illuminator/all_off", "DeviceEmptyRequest", ""},
      {"illuminator/is_on", "AxisEmptyRequest", "BoolResponse"},
      {"illuminator/get_intensity", "AxisEmptyRequest", "DoubleResponse"},
      {"microscope/detect", "MicroscopeFindRequest", "MicroscopeConfigResponse"},
      {"microscope/to_string", "MicroscopeEmptyRequest", "StringResponse"},
      {"microscope/trigger_camera", "MicroscopeTriggerCameraRequest", ""},
      {"autofocus/focus_once", "AutofocusFocusRequest", ""},
      {"autofocus/start_focus_loop", "AutofocusFocusRequest", ""},
      {"autofocus/get_status", "EmptyAutofocusRequest", "AutofocusGetStatusResponse"},
      {"autofocus/get_objective_params", "AutofocusGetObjectiveParamsRequest",
       "AutofocusGetObjectiveParamsResponse"},
      {"wdi/open", "OpenInterfaceRequest", "IntResponse"},
      {"wdi/read_float", "WdiGenericFloatRequest", "DoubleArrayResponse"},
      {"wdi/read", "WdiGenericRequest", "IntArrayResponse"},
      {"wdi/get_status", "InterfaceEmptyRequest", "WdiGetStatusResponse"},
      {"wdi/get_firmware_version", "InterfaceEmptyRequest", "FirmwareVersion"},
      {"ge1x_gripper/open_connection", "Ge1xGripperOpenConnectionRequest", "IntResponse"},
      {"ge1x_gripper/home", "Ge1xGripperWaitUntilIdleRequest", ""},
      {"ge1x_gripper/wait_until_idle", "Ge1xGripperEmptyRequest", ""},
      {"ge1x_gripper/get_state", "Ge1xGripperEmptyRequest", "Ge1xGripperGetStateResponse"},
      {"ge1x_gripper/get_position", "Ge1xGripperEmptyRequest", "DoubleResponse"},
      {"ge1x_gripper/get_io_input_preset_number", "Ge1xGripperEmptyRequest", "IntResponse"},
      {"servotuning/get_raw", "ServoTuningRequest", "ParamsetInfo"},
      {"servotuning/set_pid", "SetServoTuningPIDRequest", "PidTuning"},
      {"servotuning/get_simple_params_definition", "AxisEmptyRequest",
       "GetSimpleTuningParamDefinitionResponse"},
      {"servotuning/get_simple_tuning", "ServoTuningRequest", "SimpleTuning"},
      {"servotuning/get_startup_set", "AxisEmptyRequest", "ServoTuningParamsetResponse"},
      {"servotuning/set_startup_set", "ServoTuningRequest", ""},
      {"device/get_state", "AxisEmptyRequest", "StringResponse"},
      {"device/set_device_state", "SetStateRequest", "SetStateDeviceResponse"},
      {"device/set_axis_state", "SetStateRequest", "SetStateAxisResponse"},
      {"device/can_set_state", "CanSetStateRequest", "CanSetStateDeviceResponse"},
      {"device/can_set_axis_state", "CanSetStateRequest", "CanSetStateAxisResponse"},
      {"device/restore", "DeviceRestoreRequest", ""},
  };
  for (const auto& c : cases) {
    const CorePath* p = FindCorePath(c.path);
    // The pointer is dereferenced in the next lines, so a missing path has to end the test here.
    // Rows after it are then not checked in that run, while the name mismatches below are only
    // recorded and the loop goes on.
    ASSERT_NE(p, nullptr) << c.path;
    EXPECT_EQ(RecordNameOf(p->request), c.request) << c.path;
    EXPECT_EQ(RecordNameOf(p->response), c.response) << c.path;
    // None of the paths listed here has a separate axis response, so the table needs no column for
    // it and the expected name is fixed.
    EXPECT_EQ(RecordNameOf(p->axisResponse), "") << c.path;
  }
}

// Checks the table from two sides: the number of paths under each prefix, and that each listed
// record is used by at least one path.
TEST(AccessoryPaths, GroupsAreCompleteAndEveryRecordHasAPath) {
  // Paths per prefix: the whole of each group is in the table.
  struct Group {
    const char* prefix;
    // The count must match exactly, so adding or removing a path under one of these prefixes means
    // changing its number here. For example, servotuning/ expects 10 paths although the test above
    // spells out only 6 of them.
    size_t count;
  } groups[] = {{"objective_changer/", 6}, {"illuminator/", 7}, {"microscope/", 5},
                {"autofocus/", 9},         {"ge1x_gripper/", 27}, {"servotuning/", 10}};
  std::set<std::string> used;
  for (const Group& g : groups) {
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start of the path, so this is a
    // starts-with test: a prefix that occurs later in a path does not count.
    for (const CorePath& p : CorePaths())
      if (p.path.rfind(g.prefix, 0) == 0) n++;
    EXPECT_EQ(n, g.count) << g.prefix;
  }
  // Names are collected from the whole table, not just from the counted groups, because the list
  // below also holds records of the wdi/ and device/ paths. Empty factories are skipped, which
  // keeps "" out of the set.
  for (const CorePath& p : CorePaths())
    for (RecordFactory f : {p.request, p.response})
      if (f) used.insert(RecordNameOf(f));
  // The check runs one way: each name here must be used by a path, but a used record that is
  // absent from this list causes no failure. A new record has to be added by hand to be covered.
  const char* records[] = {
      "ObjectiveChangerRequest", "ObjectiveChangerChangeRequest", "ObjectiveChangerSetRequest",
      "ObjectiveChangerCreateResponse", "FindDeviceRequest", "FindDeviceResponse", "ChannelOn",
      "ChannelSetIntensity", "MicroscopeFindRequest", "MicroscopeConfigResponse",
      "MicroscopeInitRequest", "MicroscopeEmptyRequest", "MicroscopeTriggerCameraRequest",
      "EmptyAutofocusRequest", "AutofocusFocusRequest", "AutofocusGetObjectiveParamsRequest",
      "AutofocusGetObjectiveParamsResponse", "AutofocusSetObjectiveParamsRequest",
      "AutofocusGetStatusResponse", "WdiGenericRequest", "WdiGenericFloatRequest",
      "WdiGetStatusResponse", "Ge1xGripperOpenConnectionRequest", "Ge1xGripperEmptyRequest",
      "Ge1xGripperReadRegisterRequest", "Ge1xGripperWriteRegisterRequest",
      "Ge1xGripperWaitUntilIdleRequest", "Ge1xGripperMoveRequest", "Ge1xGripperSetForceRequest",
      "Ge1xGripperSetSpeedRequest", "Ge1xGripperSetHomeDirectionRequest",
      "Ge1xGripperSetAutoHomeRequest", "Ge1xGripperSetIoEnabledRequest",
      "Ge1xGripperSetIoInputFilterRequest", "Ge1xGripperSetPresetRequest",
      "Ge1xGripperActivatePresetRequest", "Ge1xGripperGetStateResponse",
      "Ge1xGripperGetErrorResponse", "ServoTuningRequest", "SetServoTuningRequest",
      "SetServoTuningPIDRequest", "SetSimpleTuning", "LoadParamset",
      "GetSimpleTuningParamDefinitionResponse", "ServoTuningParamsetResponse", "SetStateRequest",
      "CanSetStateRequest", "CanSetStateAxisResponse", "DeviceRestoreRequest",
  };
  // EXPECT lets the loop run on, so one run reports all names that have no path.
  for (const char* r : records) EXPECT_TRUE(used.count(r)) << r;
}

}  // namespace
