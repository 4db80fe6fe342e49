/*
 * Loads the shared library under test, resolves its C functions and exchanges length-prefixed
 * buffers with it. A call runs from Request, which encodes an envelope and an optional record,
 * through MakeBuffer and CallSync to Decode, which splits the returned buffer and parses its
 * envelope; Answer::Record parses the record when a test asks for it. Mode 0 means the binary
 * encoding and any other value JSON. It only chooses the encoding on this side: CallSync does not
 * switch the library's own mode.
 */
#include "support/qrn_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

namespace testsupport {
namespace {

uint32_t Rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <class F>
bool Load(void* handle, const char* name, F* out) {
  void* p = dlsym(handle, name);
  *out = reinterpret_cast<F>(p);
  return p != nullptr;
}

QrnLibrary LoadLibrary() {
  QrnLibrary q;
  q.handle = dlopen(QRN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!q.handle) {
    ADD_FAILURE() << "cannot load " << QRN_LIBRARY_PATH << ": " << dlerror();
    return {};
  }
  // The chain stops at the first symbol not found, so dlerror below reports that one.
  bool ok = Load(q.handle, "qrn_call", &q.call) && Load(q.handle, "qrn_call_sync", &q.call_sync) &&
            Load(q.handle, "qrn_poll_events", &q.poll_events) &&
            Load(q.handle, "qrn_free", &q.free_buf) &&
            Load(q.handle, "qrn_set_serialization_mode", &q.set_serialization_mode) &&
            Load(q.handle, "qrn_set_event_mode", &q.set_event_mode) &&
            Load(q.handle, "qrn_setEventHandler", &q.set_event_handler) &&
            Load(q.handle, "eventHandler", &q.event_handler) &&
            Load(q.handle, "eventHandlerTag", &q.event_handler_tag);
  if (!ok) {
    ADD_FAILURE() << "missing symbol: " << dlerror();
    return {};
  }
  return q;
}

}  // namespace

const QrnLibrary& Qrn() {
  // Loaded once, on first use. A failed load is kept too, so it is reported once and later callers
  // must check for a null handle.
  static const QrnLibrary lib = LoadLibrary();
  return lib;
}

void ResetLibrary() {
  const QrnLibrary& q = Qrn();
  if (!q.handle) return;
  q.set_serialization_mode(0);
  q.set_event_mode(0);
  q.set_event_handler(0, nullptr);
  // Events still waiting are taken and freed unread, so that they do not turn up in a later test.
  q.free_buf(q.poll_events());
}

// Lays out a total, then each part behind its own length. The total counts itself and the length
// fields: parts of 3 and 5 bytes give 4 + 4 + 3 + 4 + 5 = 20.
Bytes MakeBuffer(const std::vector<Bytes>& parts) {
  Bytes b;
  Put32(b, 0);
  for (const Bytes& p : parts) {
    Put32(b, static_cast<uint32_t>(p.size()));
    b.insert(b.end(), p.begin(), p.end());
  }
  uint32_t total = static_cast<uint32_t>(b.size());
  std::memcpy(b.data(), &total, 4);  // little-endian host
  return b;
}

Bytes Encode(dto::Message& record, int mode) {
  auto r = mode == 0 ? record.ToBytes() : record.ToBytesJson();
  EXPECT_TRUE(r.ok()) << r.status.text();
  return r.value;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Request(const std::string& path, dto::Message* record, int mode) {
  dto::GatewayRequest env;
  env.request = path;
  std::vector<Bytes> parts{Encode(env, mode)};
  if (record) parts.push_back(Encode(*record, mode));
  return MakeBuffer(parts);
}

Parts Split(const void* buffer) {
  Parts out;
  if (!buffer) {
    ADD_FAILURE() << "the library returned no buffer";
    return out;
  }
  const auto* p = static_cast<const uint8_t*>(buffer);
  out.total = Rd32(p);
  uint32_t pos = 4;
  while (pos < out.total) {
    // pos never exceeds the total here, so the subtraction cannot wrap, while pos + len could for
    // a huge length.
    if (out.total - pos < 4) {
      ADD_FAILURE() << "stray bytes at the end of a returned buffer";
      break;
    }
    uint32_t len = Rd32(p + pos);
    pos += 4;
    if (len > out.total - pos) {
      ADD_FAILURE() << "a returned part reaches past the total";
      break;
    }
    out.parts.emplace_back(p + pos, p + pos + len);
    pos += len;
  }
  return out;
}

// Part 0 is the envelope and part 1 the record. On a missing part the test fails and out is left
// as it was.
void Answer::Record(dto::Message& out, int mode) const {
  if (raw.parts.size() < 2) {
    ADD_FAILURE() << "the answer has no record part";
    return;
  }
  const Bytes& b = raw.parts[1];
  dto::Status s = mode == 0 ? out.FromBytes(b) : out.FromBytesJson(b.data(), b.size());
  EXPECT_TRUE(s.ok()) << s.text();
}

Answer Decode(const void* buffer, int mode) {
  Answer a;
  a.raw = Split(buffer);
  if (a.raw.parts.empty()) {
    ADD_FAILURE() << "the answer has no envelope";
    return a;
  }
  const Bytes& env = a.raw.parts[0];
  dto::Status s = mode == 0 ? a.envelope.FromBytes(env) : a.envelope.FromBytesJson(env.data(), env.size());
  EXPECT_TRUE(s.ok()) << s.text();
  return a;
}

Answer CallSync(const Bytes& request, int mode) {
  const QrnLibrary& q = Qrn();
  if (!q.handle) return {};
  Bytes copy = request;  // the library may only read it
  void* res = q.call_sync(copy.data());
  Answer a = Decode(res, mode);
  // Split has copied the parts into the answer, so the library's buffer can be given back here.
  q.free_buf(res);
  return a;
}

Answer CallPath(const std::string& path, dto::Message* record, int mode) {
  return CallSync(Request(path, record, mode), mode);
}

std::string ModeName(const ::testing::TestParamInfo<int>& info) {
  return info.param == 0 ? "Bson" : "Json";
}

}  // namespace testsupport
