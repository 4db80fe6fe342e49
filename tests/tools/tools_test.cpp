// The library tool paths and the log switch, through the shared object.
#include "tools/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "dto/requests_generic.h"
#include "dto/requests_tools.h"
#include "support/qrn_library.h"

namespace toolstest {
using namespace testsupport;

using ToolPaths = QrnModeTest;

// Asks the library which host code it holds now, decoding the reply in the same serialization mode
// as the call. The call's own outcome is not checked here, so a failure shows up only through the
// value returned.
std::string HostLanguage(int mode) {
  Answer a = CallPath("test/get_host_language", nullptr, mode);
  dto::StringResponse r;
  a.Record(r, mode);
  return r.value;
}

// Sets the host code the library keeps for the whole process; the
// destructor puts back what was there, so that no later test sees it.
class HostCode {
 public:
  // The stored code is read here, before a test can call Set, because nothing else keeps the value
  // that the destructor restores.
  explicit HostCode(int mode) : mode_(mode), before_(HostLanguage(mode)) {}
  // This sends an empty version, which the library answers with a mismatch error. The restore
  // still works because the host code is stored even when the check fails, and the answer is
  // dropped.
  ~HostCode() { Set(before_); }
  Answer Set(const std::string& host, const std::string& version = "") const {
    dto::CheckVersionRequest req;
    req.version = version;
    req.host = host;
    return CallPath("library/check_version", &req, mode_);
  }

 private:
  const int mode_;
  const std::string before_;
};

TEST_P(ToolPaths, CheckVersionStoresTheHostCodeWhateverTheOutcome) {
  // Declared ahead of the loop so that the old host code comes back however the test body ends.
  const HostCode host(mode());
  struct Case {
    const char* version;
    const char* host;
    const char* message;
  } cases[] = {
      {"9.3.2", "py", ""},
      {"9.3.1", "py",
       "The loaded QuarnKit shared library version 9.3.2 does not match expected version 9.3.1. "
       "The installation of the library is corrupt. Reset your virtual environment and reinstall the library."},
      {"9.3.1", "matlab",
       "The loaded QuarnKit shared library version 9.3.2 does not match expected version 9.3.1. "
       "The installation of the library is corrupt. Uninstall the toolbox, restart MATLAB and then reinstall the toolbox."},
      {"", "rust",
       "The loaded QuarnKit shared library version 9.3.2 does not match expected version . "
       "The installation of the library is corrupt. "},
      {"9.3.2 ", "cs",
       "The loaded QuarnKit shared library version 9.3.2 does not match expected version 9.3.2 . "
       "The installation of the library is corrupt. Reinstall the NuGet package and rebuild your project."},
  };
  // The cases run in order against one library. The matlab row shows storage on failure: py is
  // held before it, the version is refused, and matlab is read back. The last row's trailing space
  // shows that versions are compared exactly, without trimming.
  for (const auto& c : cases) {
    Answer a = host.Set(c.host, c.version);
    if (*c.message) {
      EXPECT_EQ(a.envelope.errorType, dto::Errors::IncompatibleSharedLibrary) << c.version;
      EXPECT_EQ(a.envelope.errorMessage, c.message);
    } else {
      EXPECT_TRUE(a.ok()) << a.envelope.errorMessage;
    }
    // Checked outside the branch, so a refused version must store the host just as an accepted one
    // does.
    EXPECT_EQ(HostLanguage(mode()), c.host);
  }
}

TEST_P(ToolPaths, SettersAlwaysSucceed) {
  dto::IntRequest period;
  // Negative, zero and the largest 32-bit value are all accepted. 50 goes last, so an ordinary
  // period is what stays set afterwards.
  for (int32_t v : {-1, 0, 2147483647, 50}) {
    period.value = v;
    EXPECT_TRUE(CallPath("library/set_idle_polling_period", &period, mode()).ok());
  }
  dto::SetInternalModeRequest internal;
  internal.mode = true;
  EXPECT_TRUE(CallPath("library/set_internal_mode", &internal, mode()).ok());
  // Turned off last, so internal mode is not left on for later tests.
  internal.mode = false;
  EXPECT_TRUE(CallPath("library/set_internal_mode", &internal, mode()).ok());
  dto::StringResponse app;
  app.value = "my application";
  EXPECT_TRUE(CallPath("library/set_host_application", &app, mode()).ok());
}

TEST_P(ToolPaths, PipePathsComeFromTheEnvironmentOrTheRuntimeDirectory) {
  // The directory does not exist, yet the call must succeed: the path is handed back as given,
  // without being opened.
  setenv("QUARN_DB_SERVICE_PIPE_NAME", "/no/such/dir/db.sock", 1);
  dto::EmptyRequest empty;
  Answer a = CallPath("tools/get_db_service_pipe", &empty, mode());
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  dto::StringResponse r;
  a.Record(r, mode());
  EXPECT_EQ(r.value, "/no/such/dir/db.sock");
  unsetenv("QUARN_DB_SERVICE_PIPE_NAME");

  // Clears a value inherited from the caller's environment, which would otherwise hide the
  // fallback path.
  unsetenv("QUARN_MESSAGE_ROUTER_PIPE_NAME");
  a = CallPath("tools/get_message_router_pipe", &empty, mode());
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  a.Record(r, mode());
  // Only the ending is compared, since the directory depends on the machine. For user 1000 it is
  // "/quarn-message-router-1000.sock".
  EXPECT_TRUE(r.value.ends_with("/quarn-message-router-" + std::to_string(getuid()) + ".sock")) << r.value;
}

TEST_P(ToolPaths, SerialPortsAreListedAsDevicePaths) {
  dto::EmptyRequest empty;
  Answer a = CallPath("tools/list_serial_ports", &empty, mode());
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  dto::ToolsListSerialPortsResponse r;
  a.Record(r, mode());
  // A machine without serial ports gives an empty list, which passes.
  for (const auto& p : r.ports) EXPECT_TRUE(p.starts_with("/dev/")) << p;
}

TEST_P(ToolPaths, LogSwitchRefusesUnknownModesAndReportsOpenFailures) {
  dto::SetLogOutputRequest req;
  req.mode = dto::LogOutputMode::File;  // no path: opening "" fails
  Answer a = CallPath("logging/set_output", &req, mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::IoFailed);
  // Only the start is compared, because the system's reason for the failure follows it.
  EXPECT_TRUE(a.envelope.errorMessage.starts_with("IO operation open failed on \"\": ")) << a.envelope.errorMessage;

  req.mode = static_cast<dto::LogOutputMode>(9);
  EXPECT_EQ(CallPath("logging/set_output", &req, mode()).envelope.errorType, dto::Errors::InvalidArgument);

  // Leaves logging switched off for the tests that follow.
  req.mode = dto::LogOutputMode::Off;
  EXPECT_TRUE(CallPath("logging/set_output", &req, mode()).ok());
}

// Runs each test above once per serialization mode, 0 and 1, which mode() returns.
INSTANTIATE_TEST_SUITE_P(Modes, ToolPaths, ::testing::Values(0, 1), ModeName);

}  // namespace toolstest
