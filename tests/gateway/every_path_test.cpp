// Every registered request path, sent without its record part and with an
// empty record ("{}"), in both encodings: no request may crash the host, and
// a missing record part must be answered exactly like an empty record. The
// paths come from the registry itself, so paths added later are covered
// without a change here.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "init/container.h"
#include "init/startup.h"
#include "support/child_process.h"
#include "support/qrn_library.h"

namespace everypathtest {
using namespace testsupport;

// Every path the library registers, from the registry of a container built
// in this process (the shared object builds an identical one).
std::vector<std::string> RegisteredPaths() {
  static void (*handler)(void*, long long) = nullptr;
  static long long tag = 0;
  static gateway::HostHandler host(&handler, &tag);
  const std::string* error = nullptr;
  if (!init::WaitForStartup(host, nullptr, &error)) {
    ADD_FAILURE() << "start-up failed: " << (error ? *error : "");
    return {};
  }
  return init::GetContainer()->gatewayManager->Paths();
}

Bytes EmptyRecord(int mode) { return mode == 0 ? Bytes{5, 0, 0, 0, 0} : Text("{}"); }

// What a host can see of an answer: its envelope and its record bytes.
struct Seen {
  dto::GatewayResponse envelope;
  std::vector<Bytes> parts;
};

Seen Send(const std::string& path, bool withRecord, int mode) {
  dto::GatewayRequest env;
  env.request = path;
  std::vector<Bytes> parts = {Encode(env, mode)};
  if (withRecord) parts.push_back(EmptyRecord(mode));
  Answer a = CallSync(MakeBuffer(parts), mode);
  return {a.envelope, a.raw.parts};
}

// Runs as a child process: the handlers run with empty records and may change
// process-wide settings (idle polling period, log output) that the other
// tests of the suite must not see. Each path is called twice in each way, so
// that a path whose answer changes from call to call (a new handle each
// time) shows as such instead of as a difference between the two ways.
TEST(EveryPathChild, DISABLED_MissingRecordPartIsAnsweredLikeAnEmptyRecord) {
  ASSERT_NE(Qrn().handle, nullptr);
  const std::vector<std::string> paths = RegisteredPaths();
  ASSERT_FALSE(paths.empty());
  size_t refused = 0;
  for (int mode : {0, 1}) {
    Qrn().set_serialization_mode(mode);
    for (const std::string& path : paths) {
      const auto start = std::chrono::steady_clock::now();
      const Seen missing = Send(path, false, mode);
      const Seen empty = Send(path, true, mode);
      EXPECT_EQ(missing.envelope.response, empty.envelope.response) << path << " mode " << mode;
      EXPECT_EQ(missing.envelope.errorType, empty.envelope.errorType) << path << " mode " << mode;
      EXPECT_EQ(missing.envelope.errorMessage, empty.envelope.errorMessage) << path << " mode " << mode;
      if (missing.envelope.response == dto::ResponseType::Ok) {
        // A success changes nothing the second time only for some paths;
        // compare the records where the path answers the same twice over.
        const Seen again = Send(path, false, mode);
        if (again.parts == missing.parts) {
          EXPECT_EQ(missing.parts, empty.parts) << path << " mode " << mode;
        }
      } else {
        EXPECT_EQ(missing.parts, empty.parts) << path << " mode " << mode;
      }
      // Not even a reply with another record than the path was registered
      // with (the request reference lists them) goes unnoticed.
      EXPECT_FALSE(missing.envelope.response == dto::ResponseType::Error &&
                   missing.envelope.errorType == dto::Errors::InternalError)
          << path << " mode " << mode << ": " << missing.envelope.errorMessage;
      if (missing.envelope.errorType == dto::Errors::InvalidRequestData) refused++;
      const auto took = std::chrono::steady_clock::now() - start;
      if (took > std::chrono::seconds(2))
        std::cout << path << " took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms\n";
    }
  }
  std::cout << paths.size() << " paths; refused as invalid request data: " << refused << "\n";
  // The paths whose empty record lacks a required nested record are refused
  // before their handler runs; these two crashed the host once.
  for (int mode : {0, 1}) {
    Qrn().set_serialization_mode(mode);
    for (const char* path : {"device/stream_arc", "device/stream_circle"}) {
      const Seen missing = Send(path, false, mode);
      EXPECT_EQ(missing.envelope.errorType, dto::Errors::InvalidRequestData) << path;
      EXPECT_TRUE(missing.envelope.errorMessage.starts_with("Invalid request data: Required property "))
          << missing.envelope.errorMessage;
    }
  }
}

TEST(EveryPath, MissingRecordPartIsAnsweredLikeAnEmptyRecord) {
  const ChildResult r =
      RunSelfTest("EveryPathChild.DISABLED_MissingRecordPartIsAnsweredLikeAnEmptyRecord", {}, 240000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace everypathtest
