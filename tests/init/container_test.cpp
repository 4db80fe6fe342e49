// Start-up: the managers built so far, in order, with their paths; the
// start-up line; calls that arrive while the library is still loading.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "dto/gateway.h"
#include "init/container.h"
#include "init/startup.h"
#include "support/child_process.h"
#include "support/qrn_library.h"

namespace containertest {

// The whole library registers 422 paths once every manager is built.
constexpr size_t kAllPaths = 422;

TEST(Container, RegistersThePathsOfEveryManagerBuiltSoFar) {
  // The test binary links the library's objects directly: start it here.
  static void (*handler)(void*, long long) = nullptr;
  static long long tag = 0;
  static gateway::HostHandler host(&handler, &tag);
  const std::string* error = nullptr;
  ASSERT_NE(init::WaitForStartup(host, nullptr, &error), nullptr) << (error ? *error : "");
  const init::Container* c = init::GetContainer();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->log, nullptr);
  ASSERT_NE(c->tools, nullptr);
  ASSERT_NE(c->testRequests, nullptr);
  const std::vector<std::string> expected = {
      "library/check_version",
      "library/set_host_application",
      "library/set_idle_polling_period",
      "library/set_internal_mode",
      "logging/set_output",
      "test/emit_event",
      "test/emit_event_sync",
      "test/get_host_language",
      "test/mutate_variant",
      "test/request",
      "test/request_complex",
      "test/request_long",
      "test/request_no_response",
      "tools/get_db_service_pipe",
      "tools/get_message_router_pipe",
      "tools/list_serial_ports",
  };
  std::vector<std::string> paths = c->gatewayManager->Paths();
  EXPECT_EQ(paths, expected);
  std::cout << "registered paths: " << paths.size() << " of " << kAllPaths << "\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Loads the shared object in a child process with the given environment.
// A second thread calls the library while the first is loading it; its
// answer must come after start-up, so the start-up line is already in the
// log when the answer arrives.
TEST(Startup, CallsDuringLoadWaitForStartupAndTheLineIsWrittenOnce) {
  std::string log = "/tmp/qrn_startup_" + std::to_string(getpid()) + ".log";
  unlink(log.c_str());
  auto r = testsupport::RunInChild([&] {
    setenv("QUARNKIT_LOG", ("file:" + log).c_str(), 1);
    std::atomic<bool> answered{false};
    std::string logWhenAnswered;
    std::thread caller([&] {
      void* h = nullptr;
      while (!(h = dlopen(QRN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD))) std::this_thread::yield();
      auto sync = reinterpret_cast<void* (*)(void*)>(dlsym(h, "qrn_call_sync"));
      auto release = reinterpret_cast<void (*)(void*)>(dlsym(h, "qrn_free"));
      dto::GatewayRequest env;
      env.request = "test/request_no_response";
      auto bytes = env.ToBytes().value;
      std::vector<uint8_t> buf(8);
      uint32_t total = static_cast<uint32_t>(8 + bytes.size()), part = static_cast<uint32_t>(bytes.size());
      memcpy(buf.data(), &total, 4);
      memcpy(buf.data() + 4, &part, 4);
      buf.insert(buf.end(), bytes.begin(), bytes.end());
      void* answer = sync(buf.data());
      logWhenAnswered = ReadFile(log);
      release(answer);
      answered = true;
    });
    void* h = dlopen(QRN_LIBRARY_PATH, RTLD_NOW);
    caller.join();
    if (!h || !answered) return 1;
    if (logWhenAnswered.find("QuarnKit Library 9.3.2 init...") == std::string::npos) return 2;
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::string text = ReadFile(log);
  size_t first = text.find("QuarnKit Library 9.3.2 init...");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("QuarnKit Library 9.3.2 init...", first + 1), std::string::npos);
  unlink(log.c_str());
}

TEST(Startup, NothingIsWrittenWithLoggingOff) {
  auto r = testsupport::RunInChild([] {
    unsetenv("QUARNKIT_LOG");
    return dlopen(QRN_LIBRARY_PATH, RTLD_NOW) ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "");
}

TEST(Startup, StdoutLoggingCarriesTheStartupLine) {
  auto r = testsupport::RunInChild([] {
    setenv("QUARNKIT_LOG", "stdout", 1);
    return dlopen(QRN_LIBRARY_PATH, RTLD_NOW) ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find(" QuarnKit Library 9.3.2 init...\n"), std::string::npos) << r.output;
}

}  // namespace containertest
