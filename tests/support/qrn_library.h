// The shared object as a host sees it: loaded with dlopen, driven through its
// exported functions only, with helpers to build request buffers and read
// answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dto/gateway.h"
#include "dto/message.h"

namespace testsupport {

using HostFn = void (*)(void*, long long);

struct QrnLibrary {
  void* handle = nullptr;
  int32_t (*call)(void*, long long, HostFn, uint8_t) = nullptr;
  void* (*call_sync)(void*) = nullptr;
  void* (*poll_events)() = nullptr;
  void (*free_buf)(void*) = nullptr;
  void (*set_serialization_mode)(int32_t) = nullptr;
  void (*set_event_mode)(uint8_t) = nullptr;
  void (*set_event_handler)(long long, HostFn) = nullptr;
  HostFn* event_handler = nullptr;
  long long* event_handler_tag = nullptr;
};

// The library at QRN_LIBRARY_PATH, loaded once per process. Fails the
// current test (and returns an empty struct) when it cannot be loaded.
const QrnLibrary& Qrn();

// Puts the library back into its initial settings: BSON, immediate events,
// no handler, an empty event queue.
void ResetLibrary();

using Bytes = std::vector<uint8_t>;

// A call buffer holding the given parts.
Bytes MakeBuffer(const std::vector<Bytes>& parts);
// A record in the given mode (0 BSON, 1 JSON); fails the test on error.
Bytes Encode(dto::Message& record, int mode);
Bytes Text(const std::string& s);
// A request buffer for `path`, with the record as part 2 when not null.
Bytes Request(const std::string& path, dto::Message* record, int mode);

// The parts of a buffer the library returned; total is its first word.
struct Parts {
  uint32_t total = 0;
  std::vector<Bytes> parts;
};
// Splits a returned buffer, checking that its parts fill it exactly.
Parts Split(const void* buffer);

// The answer of one synchronous call, already released.
struct Answer {
  Parts raw;
  dto::GatewayResponse envelope;
  bool ok() const { return envelope.response == dto::ResponseType::Ok; }
  // Decodes part 2 into the record; fails the test when absent or invalid.
  void Record(dto::Message& out, int mode) const;
};

Answer Decode(const void* buffer, int mode);
Answer CallSync(const Bytes& request, int mode);
Answer CallPath(const std::string& path, dto::Message* record, int mode);

// Tests through the shared object, which start and end with the library in
// its initial settings.
class QrnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Qrn().handle, nullptr);
    ResetLibrary();
  }
  void TearDown() override { ResetLibrary(); }
};

// The same, run once in BSON (0) and once in JSON (1) mode.
class QrnModeTest : public QrnTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    QrnTest::SetUp();
    Qrn().set_serialization_mode(GetParam());
  }
  int mode() const { return GetParam(); }
};

std::string ModeName(const ::testing::TestParamInfo<int>& info);

}  // namespace testsupport
