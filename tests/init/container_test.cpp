// Start-up: the managers built so far, in order, with their paths; the
// start-up line; calls that arrive while the library is still loading.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include "dto/gateway.h"
#include "init/container.h"
#include "init/startup.h"
#include "support/child_process.h"
#include "support/qrn_library.h"

namespace containertest {

// The whole library registers 422 paths once every manager is built.
constexpr size_t kAllPaths = 422;

// Starts the library inside the test process, checks that the managers exist, then compares the
// registered request paths with a full list. A path that is added, removed or renamed in the
// library has to be changed in the list here as well, and the total in kAllPaths must follow when
// the number of paths changes.
TEST(Container, RegistersThePathsOfEveryManagerBuiltSoFar) {
  // The test binary links the library's objects directly: start it here.
  static void (*handler)(void*, long long) = nullptr;
  // The host object is given the addresses of the handler and the tag, not their values. All three
  // are static so that those addresses stay valid after the test body returns, since the started
  // library lives on in this process.
  static long long tag = 0;
  static gateway::HostHandler host(&handler, &tag);
  // Filled in by the wait when start-up fails. It begins as null and is tested before use, so a
  // failure without a text prints an empty message instead of dereferencing null.
  const std::string* error = nullptr;
  ASSERT_NE(init::WaitForStartup(host, nullptr, &error), nullptr) << (error ? *error : "");
  // Fetched only after the wait has succeeded, because the container is a product of start-up.
  const init::Container* c = init::GetContainer();
  // A fatal check, since the lines below read members through this pointer.
  ASSERT_NE(c, nullptr);
  // One check for each manager, so that a failure names the member that was not built. They are
  // fatal: the first null pointer ends the test before the long path comparison, whose differences
  // would only be a consequence of the missing manager.
  ASSERT_NE(c->log, nullptr);
  ASSERT_NE(c->tools, nullptr);
  ASSERT_NE(c->testRequests, nullptr);
  ASSERT_NE(c->units, nullptr);
  ASSERT_NE(c->customConnections, nullptr);
  ASSERT_NE(c->interfaceManager, nullptr);
  ASSERT_NE(c->deviceDb, nullptr);
  ASSERT_NE(c->deviceManager, nullptr);
  ASSERT_NE(c->storageManager, nullptr);
  ASSERT_NE(c->motion, nullptr);
  ASSERT_NE(c->deviceIO, nullptr);
  ASSERT_NE(c->binaryDeviceManager, nullptr);
  ASSERT_NE(c->oscilloscopeManager, nullptr);
  ASSERT_NE(c->triggersManager, nullptr);
  ASSERT_NE(c->moveableManager, nullptr);
  ASSERT_NE(c->servoTuningManager, nullptr);
  ASSERT_NE(c->saveStateManager, nullptr);
  ASSERT_NE(c->microscopy, nullptr);
  ASSERT_NE(c->gcode, nullptr);
  // Kept in plain byte order, because the comparison below is sensitive to position. A slash sorts
  // before an underscore, so the device/ paths come before device_db/, and a hyphen sorts before
  // an underscore, so process-controller/ comes before process_controller/. A new path has to go
  // in at its sorted place, not at the end of its group.
  const std::vector<std::string> expected = {
      "autofocus/focus_once",
      "autofocus/get_objective_params",
      "autofocus/get_status",
      "autofocus/set_objective_params",
      "autofocus/set_zero",
      "autofocus/start_focus_loop",
      "autofocus/stop_focus_loop",
      "autofocus/sync_params",
      "autofocus/to_string",
      "axes/get_setting",
      "axes/home",
      "axes/is_busy",
      "axes/is_homed",
      "axes/move_absolute",
      "axes/move_max",
      "axes/move_min",
      "axes/move_relative",
      "axes/stop",
      "axes/to_string",
      "axes/wait_until_idle",
      "binary/device/detect",
      "binary/device/device_to_string",
      "binary/device/generic_command_with_units",
      "binary/device/get_identity",
      "binary/device/get_is_identified",
      "binary/device/get_setting",
      "binary/device/home",
      "binary/device/identify",
      "binary/device/is_busy",
      "binary/device/is_parked",
      "binary/device/move",
      "binary/device/park",
      "binary/device/renumber",
      "binary/device/set_setting",
      "binary/device/stop",
      "binary/device/unpark",
      "binary/device/wait_until_idle",
      "binary/interface/generic_command",
      "binary/interface/generic_command_multi_response",
      "binary/interface/generic_command_no_response",
      "binary/interface/open",
      "custom/interface/close",
      "custom/interface/free",
      "custom/interface/open",
      "custom/interface/read",
      "custom/interface/write",
      "device/activate",
      "device/all_axes_to_string",
      "device/axis_to_string",
      "device/can_convert_setting",
      "device/can_set_axis_state",
      "device/can_set_state",
      "device/cancel_all_outputs_schedule",
      "device/cancel_output_schedule",
      "device/convert_setting",
      "device/detect",
      "device/device_to_string",
      "device/driver_disable",
      "device/driver_enable",
      "device/erase_storage",
      "device/forget",
      "device/get_all_analog_io",
      "device/get_all_digital_io",
      "device/get_all_io_labels",
      "device/get_analog_io",
      "device/get_axis_identity",
      "device/get_command_unit_conversion",
      "device/get_digital_io",
      "device/get_identity",
      "device/get_index_count",
      "device/get_index_position",
      "device/get_io_info",
      "device/get_io_label",
      "device/get_is_identified",
      "device/get_label",
      "device/get_many_axis_settings",
      "device/get_many_axis_settings_typed",
      "device/get_many_settings",
      "device/get_many_settings_by_type",
      "device/get_many_settings_typed",
      "device/get_setting",
      "device/get_setting_bool",
      "device/get_setting_default",
      "device/get_setting_default_bool",
      "device/get_setting_default_int",
      "device/get_setting_default_str",
      "device/get_setting_from_all_axes",
      "device/get_setting_int",
      "device/get_setting_str",
      "device/get_setting_typed",
      "device/get_setting_unit_conversion",
      "device/get_state",
      "device/get_storage",
      "device/get_storage_bool",
      "device/get_storage_number",
      "device/get_sync_axis_settings",
      "device/get_sync_settings",
      "device/get_warnings",
      "device/has_command",
      "device/has_setting",
      "device/home",
      "device/home_all",
      "device/identify",
      "device/is_busy",
      "device/is_homed",
      "device/is_parked",
      "device/lockstep_disable",
      "device/lockstep_enable",
      "device/lockstep_get_axis_numbers",
      "device/lockstep_get_offsets",
      "device/lockstep_get_pos",
      "device/lockstep_get_twists",
      "device/lockstep_home",
      "device/lockstep_is_busy",
      "device/lockstep_is_enabled",
      "device/lockstep_is_parked",
      "device/lockstep_move",
      "device/lockstep_move_sin",
      "device/lockstep_move_sin_stop",
      "device/lockstep_park",
      "device/lockstep_set_tolerance",
      "device/lockstep_stop",
      "device/lockstep_to_string",
      "device/lockstep_unpark",
      "device/lockstep_wait_until_idle",
      "device/move",
      "device/move_sin",
      "device/move_sin_stop",
      "device/park",
      "device/prepare_command",
      "device/pvt_buffer_get_data",
      "device/pvt_generate_positions",
      "device/pvt_generate_velocities",
      "device/pvt_generate_velocities_and_times",
      "device/renumber",
      "device/renumber_all",
      "device/restore",
      "device/set_all_analog_outputs",
      "device/set_all_analog_outputs_schedule",
      "device/set_all_digital_outputs",
      "device/set_all_digital_outputs_schedule",
      "device/set_analog_output",
      "device/set_analog_output_schedule",
      "device/set_axis_state",
      "device/set_device_state",
      "device/set_digital_output",
      "device/set_digital_output_schedule",
      "device/set_io_label",
      "device/set_label",
      "device/set_lowpass_filter",
      "device/set_setting",
      "device/set_setting_bool",
      "device/set_setting_int",
      "device/set_setting_str",
      "device/set_storage",
      "device/set_storage_bool",
      "device/set_storage_number",
      "device/set_unit_conversions",
      "device/stop",
      "device/stop_all",
      "device/storage_key_exists",
      "device/storage_list_keys",
      "device/stream_arc",
      "device/stream_buffer_erase",
      "device/stream_buffer_get_content",
      "device/stream_buffer_list",
      "device/stream_call",
      "device/stream_cancel_all_outputs_schedule",
      "device/stream_cancel_output_schedule",
      "device/stream_check_disabled",
      "device/stream_circle",
      "device/stream_cork",
      "device/stream_disable",
      "device/stream_generic_command",
      "device/stream_generic_command_batch",
      "device/stream_get_axes",
      "device/stream_get_max_centripetal_acceleration",
      "device/stream_get_max_speed",
      "device/stream_get_max_tangential_acceleration",
      "device/stream_get_mode",
      "device/stream_helix",
      "device/stream_ignore_discontinuity",
      "device/stream_is_busy",
      "device/stream_line",
      "device/stream_point",
      "device/stream_points",
      "device/stream_pvt_convert_time",
      "device/stream_pvt_convert_time_partial",
      "device/stream_pvt_load_csv",
      "device/stream_pvt_load_partial_csv",
      "device/stream_pvt_save_csv",
      "device/stream_pvt_submit_sequence_data",
      "device/stream_set_all_analog_outputs",
      "device/stream_set_all_analog_outputs_schedule",
      "device/stream_set_all_digital_outputs",
      "device/stream_set_all_digital_outputs_schedule",
      "device/stream_set_analog_output",
      "device/stream_set_analog_output_schedule",
      "device/stream_set_digital_output",
      "device/stream_set_digital_output_schedule",
      "device/stream_set_hold",
      "device/stream_set_max_centripetal_acceleration",
      "device/stream_set_max_speed",
      "device/stream_set_max_tangential_acceleration",
      "device/stream_setup_live",
      "device/stream_setup_live_composite",
      "device/stream_setup_store",
      "device/stream_setup_store_arbitrary_axes",
      "device/stream_setup_store_composite",
      "device/stream_to_string",
      "device/stream_treat_discontinuities",
      "device/stream_uncork",
      "device/stream_wait",
      "device/stream_wait_analog_input",
      "device/stream_wait_digital_input",
      "device/stream_wait_until_idle",
      "device/unpark",
      "device/wait_to_clear_warnings",
      "device/wait_to_respond",
      "device/wait_until_idle",
      "device_db/check_store",
      "device_db/clear_store",
      "device_db/set_source",
      "device_db/set_sources",
      "device_db/toggle_store",
      "gcode/create",
      "gcode/create_from_device",
      "gcode/create_live",
      "gcode/flush",
      "gcode/flush_live",
      "gcode/free",
      "gcode/get_axis_offset",
      "gcode/get_axis_position",
      "gcode/get_current_coordinate_system",
      "gcode/reset_after_stream_error",
      "gcode/reset_position_from_stream",
      "gcode/set_axis_home",
      "gcode/set_axis_position",
      "gcode/set_axis_secondary_home",
      "gcode/set_feed_rate_override",
      "gcode/set_traverse_rate",
      "gcode/translate",
      "gcode/translate_live",
      "ge1x_gripper/activate_preset",
      "ge1x_gripper/calibrate",
      "ge1x_gripper/clear_error",
      "ge1x_gripper/close_connection",
      "ge1x_gripper/driver_disable",
      "ge1x_gripper/driver_enable",
      "ge1x_gripper/free_connection",
      "ge1x_gripper/get_current",
      "ge1x_gripper/get_error",
      "ge1x_gripper/get_io_input_preset_number",
      "ge1x_gripper/get_position",
      "ge1x_gripper/get_state",
      "ge1x_gripper/home",
      "ge1x_gripper/is_homed",
      "ge1x_gripper/move",
      "ge1x_gripper/open_connection",
      "ge1x_gripper/read_register",
      "ge1x_gripper/set_auto_home",
      "ge1x_gripper/set_force",
      "ge1x_gripper/set_home_direction",
      "ge1x_gripper/set_io_enabled",
      "ge1x_gripper/set_io_input_filter",
      "ge1x_gripper/set_preset",
      "ge1x_gripper/set_speed",
      "ge1x_gripper/stop",
      "ge1x_gripper/wait_until_idle",
      "ge1x_gripper/write_register",
      "illuminator/all_off",
      "illuminator/detect",
      "illuminator/get_intensity",
      "illuminator/is_on",
      "illuminator/on",
      "illuminator/set_intensity",
      "illuminator/verify",
      "interface/close",
      "interface/free",
      "interface/generic_command",
      "interface/generic_command_multi_response",
      "interface/generic_command_no_response",
      "interface/get_checksum_enabled",
      "interface/get_is_open",
      "interface/get_timeout",
      "interface/open",
      "interface/reopen",
      "interface/reset_ids",
      "interface/set_checksum_enabled",
      "interface/set_timeout",
      "interface/to_string",
      "library/check_version",
      "library/set_host_application",
      "library/set_idle_polling_period",
      "library/set_internal_mode",
      "logging/set_output",
      "microscope/detect",
      "microscope/initialize",
      "microscope/is_initialized",
      "microscope/to_string",
      "microscope/trigger_camera",
      "moveable/driver_disable",
      "moveable/driver_enable",
      "moveable/free",
      "moveable/get_axis",
      "moveable/get_encoder_position",
      "moveable/get_limit_max",
      "moveable/get_limit_min",
      "moveable/get_lockstep",
      "moveable/get_max_acceleration",
      "moveable/get_max_speed",
      "moveable/get_position",
      "moveable/get_velocity",
      "moveable/home",
      "moveable/is_busy",
      "moveable/is_homed",
      "moveable/is_parked",
      "moveable/move_abs",
      "moveable/move_max",
      "moveable/move_min",
      "moveable/move_rel",
      "moveable/move_sin",
      "moveable/move_sin_stop",
      "moveable/move_vel",
      "moveable/park",
      "moveable/set_max_acceleration",
      "moveable/set_max_speed",
      "moveable/setup",
      "moveable/stop",
      "moveable/unpark",
      "moveable/wait_until_idle",
      "objective_changer/change",
      "objective_changer/detect",
      "objective_changer/get_datum",
      "objective_changer/release",
      "objective_changer/set_datum",
      "objective_changer/verify",
      "oscilloscope/add_io_channel",
      "oscilloscope/add_setting_channel",
      "oscilloscope/clear_channels",
      "oscilloscope/get_frequency",
      "oscilloscope/get_setting",
      "oscilloscope/read",
      "oscilloscope/set_frequency",
      "oscilloscope/start",
      "oscilloscope/stop",
      "oscilloscopedata/free",
      "oscilloscopedata/get_delay",
      "oscilloscopedata/get_frequency",
      "oscilloscopedata/get_properties",
      "oscilloscopedata/get_sample_time",
      "oscilloscopedata/get_sample_times",
      "oscilloscopedata/get_samples",
      "oscilloscopedata/get_timebase",
      "process-controller/enable",
      "process-controller/on",
      "process_controller/bridge",
      "process_controller/get_input",
      "process_controller/get_source",
      "process_controller/is_bridge",
      "process_controller/set_source",
      "process_controller/verify",
      "servotuning/get_pid",
      "servotuning/get_raw",
      "servotuning/get_simple_params_definition",
      "servotuning/get_simple_tuning",
      "servotuning/get_startup_set",
      "servotuning/load_paramset",
      "servotuning/set_pid",
      "servotuning/set_raw",
      "servotuning/set_simple_tuning",
      "servotuning/set_startup_set",
      "test/emit_event",
      "test/emit_event_sync",
      "test/get_host_language",
      "test/mutate_variant",
      "test/request",
      "test/request_complex",
      "test/request_long",
      "test/request_no_response",
      "tools/discover_tcp_devices",
      "tools/get_db_service_pipe",
      "tools/get_message_router_pipe",
      "tools/list_serial_ports",
      "trigger/clear_action",
      "trigger/disable",
      "trigger/enable",
      "trigger/fire_at_interval",
      "trigger/fire_when",
      "trigger/fire_when_distance_travelled",
      "trigger/fire_when_encoder_distance_travelled",
      "trigger/fire_when_io",
      "trigger/fire_when_setting",
      "trigger/fire_when_setting_absolute",
      "trigger/get_enabled_state",
      "trigger/get_label",
      "trigger/get_state",
      "trigger/on_fire",
      "trigger/on_fire_set",
      "trigger/on_fire_set_to_setting",
      "trigger/set_label",
      "triggers/get_all_labels",
      "triggers/get_enabled_states",
      "triggers/get_setting",
      "triggers/get_trigger_states",
      "units/convert_from_native_unit",
      "units/convert_from_native_unit_batch",
      "units/convert_to_native_unit",
      "units/convert_to_native_unit_batch",
      "units/convert_unit",
      "units/get_enum",
      "units/get_symbol",
      "wdi/close",
      "wdi/free",
      "wdi/get_firmware_version",
      "wdi/get_status",
      "wdi/open",
      "wdi/read",
      "wdi/read_float",
      "wdi/to_string",
      "wdi/write",
      "wdi/write_float",
  };

  std::vector<std::string> paths = c->gatewayManager->Paths();
  // Compares length, content and order in one step. It is not fatal, so the loops below still run
  // and print which paths differ; the message from comparing two vectors this long is hard to read
  // by itself.
  EXPECT_EQ(paths, expected);
  // The difference, one path a line, when the lists disagree.
  for (const std::string& p : paths)
    if (std::find(expected.begin(), expected.end(), p) == expected.end()) std::cout << "not expected: " << p << "\n";
  // The opposite direction of the loop above. A renamed path shows up in both, once under its new
  // name as not expected and once under its old name as not registered.
  for (const std::string& p : expected)
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) std::cout << "not registered: " << p << "\n";
  std::cout << "registered paths: " << paths.size() << " of " << kAllPaths << "\n";
  // Guards the total separately from the list. If a path were dropped from both the library and
  // the list, the vectors would still be equal, and only this count would fail.
  EXPECT_EQ(paths.size(), kAllPaths);
}

// Returns the whole file as one string. A file that is missing or empty gives an empty string and
// no error, so callers see it as a search that finds nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The children below load the shared object into a fresh process with the
// environment their parent test chose.

// A second thread calls the library while the first is loading it; its
// answer must come after start-up, so the start-up line is already in the
// log when the answer arrives.
TEST(StartupChild, DISABLED_CallWhileLoading) {
  // The parent test must set this variable to the log's plain path. A null result from getenv
  // cannot be turned into a string, so this test is meant to be run only through its parent.
  std::string log = std::getenv("QRN_TEST_LOG");
  // Starts as false and is set as the caller's last step, so it shows that the thread went through
  // the whole exchange, including the release of the answer.
  std::atomic<bool> answered{false};
  std::string logWhenAnswered;
  // The lambda captures the locals by reference, so the thread has to be joined before this
  // function returns by any route.
  std::thread caller([&] {
    // RTLD_NOLOAD yields a handle only when the library is already present in the process and
    // never loads it. The loading is therefore left to the main thread, and this one polls, giving
    // up its time slice between attempts, until the handle appears.
    void* h = nullptr;
    while (!(h = dlopen(QRN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD))) std::this_thread::yield();
    // dlsym returns an untyped pointer, so the signatures in these casts must be kept in step by
    // hand with the exported functions. The compiler cannot notice a mismatch.
    auto sync = reinterpret_cast<void* (*)(void*)>(dlsym(h, "qrn_call_sync"));
    auto release = reinterpret_cast<void (*)(void*)>(dlsym(h, "qrn_free"));
    // A request that carries only a path, with no body after it. What the call returns does not
    // matter here, only the moment at which it returns.
    dto::GatewayRequest env;
    env.request = "test/request_no_response";
    // Kept in a local variable so that the bytes stay alive for the whole of the call below, which
    // is given only a raw pointer to them.
    testsupport::Bytes request = testsupport::MakeBuffer({env.ToBytes().value});
    void* answer = sync(request.data());
    // Read straight after the answer arrives and before anything else is done. A later read could
    // find a start-up line written after the answer, and the test would then pass without proving
    // the order.
    logWhenAnswered = ReadFile(log);
    // The answer was allocated on the library's side, so it goes back through the library's own
    // release function and not through free or delete.
    release(answer);
    answered = true;
  });
  // Loads the library on this thread while the other one polls for it. The caller is started first
  // so that it is likely to be waiting already when loading begins.
  void* h = dlopen(QRN_LIBRARY_PATH, RTLD_NOW);
  // Comes before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the process. The join also makes the string written by the caller
  // visible here without a lock.
  caller.join();
  ASSERT_NE(h, nullptr) << dlerror();
  ASSERT_TRUE(answered);
  // Looks at the copy taken by the caller, not at the log as it is now, since by this point the
  // line could have been written late. The full text is printed on failure.
  EXPECT_NE(logWhenAnswered.find("QuarnKit Library 9.3.2 init..."), std::string::npos) << logWhenAnswered;
}

// The DISABLED_ prefix makes GoogleTest skip this in a normal run; a parent test names it
// explicitly to run it in a child process. A failed assertion makes the child exit with a nonzero
// code, which is how the parent learns of it.
TEST(StartupChild, DISABLED_Load) { ASSERT_NE(dlopen(QRN_LIBRARY_PATH, RTLD_NOW), nullptr) << dlerror(); }

// Parent of the loading race: it picks a log file, runs the child, then inspects the same file for
// a single start-up line. The child checks the order of events and this test checks the count.
TEST(Startup, CallsDuringLoadWaitForStartupAndTheLineIsWrittenOnce) {
  // The process id keeps test runs that are going on at the same time from sharing a log.
  std::string log = "/tmp/qrn_startup_" + std::to_string(getpid()) + ".log";
  // Process ids are reused, so a file left by an earlier run may have this name. Its start-up line
  // would be counted along with the new one.
  unlink(log.c_str());
  // The same path is passed twice in different forms: with the file: prefix as the library's log
  // setting, and bare for the child, which opens the file itself.
  auto r = testsupport::RunSelfTest("StartupChild.DISABLED_CallWhileLoading",
                                    {"QUARNKIT_LOG=file:" + log, "QRN_TEST_LOG=" + log});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::string text = ReadFile(log);
  size_t first = text.find("QuarnKit Library 9.3.2 init...");
  // Must be fatal. If the line were absent, first would be npos, and first + 1 would wrap round to
  // 0, so the next search would cover the whole text, find nothing and pass.
  ASSERT_NE(first, std::string::npos) << text;
  // Starting one character past the first match keeps that match from being found again, so any
  // hit here is a second start-up line.
  EXPECT_EQ(text.find("QuarnKit Library 9.3.2 init...", first + 1), std::string::npos);
  unlink(log.c_str());
}

// Runs one child for each log setting. A fresh process is needed every time because the line
// belongs to loading the library, which happens once in a process.
TEST(Startup, TheStartupLineFollowsTheLogSetting) {
  struct Case {
    std::vector<std::string> env;
    // True when the line must appear in the child's output. An unset variable and the upper-case
    // STDOUT both expect silence, while stdout and stderr expect the line, so the setting is
    // matched with regard to case.
    bool written;
  } cases[] = {{{}, false}, {{"QUARNKIT_LOG=STDOUT"}, false}, {{"QUARNKIT_LOG=stdout"}, true},
               {{"QUARNKIT_LOG=stderr"}, true}};
  for (const auto& c : cases) {
    auto r = testsupport::RunSelfTest("StartupChild.DISABLED_Load", c.env);
    // Matters most for the silent cases: without it, a child that failed to load the library would
    // also print no line and would count as correct.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Compares found with expected, so one check covers both presence and absence. The leading
    // space requires something to stand before the text on its line, and the newline requires the
    // text to end it. Both the stdout and the stderr case are looked up in the same captured
    // output.
    EXPECT_EQ(r.output.find(" QuarnKit Library 9.3.2 init...\n") != std::string::npos, c.written)
        << (c.env.empty() ? "(unset)" : c.env[0]) << ": " << r.output;
  }
}

}  // namespace containertest
