// The fixture of the stream tests: a simulated controller with three axes
// (a linear stage on axis 1, rotary stages on axes 2 and 3) as device 1 and
// the integrated stage QK-ILS50 as device 2, identified from the
// device-database fixture, reached through the C boundary in both
// encodings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_pvt.h"
#include "dto/requests_stream.h"
#include "dto/requests_stream_io.h"
#include "support/chain_fixture.h"

namespace streamtest {
using namespace testsupport;

constexpr const char* kMillimetres = "Length:millimetres";
constexpr const char* kDegrees = "Angle:degrees";

inline DeviceChainOptions ThreeAxisController() {
  DeviceChainOptions o;
  o.devices = 2;
  o.axes = 3;
  o.extraArgs = {"--product", "1:stream-controller", "--product", "2:stream-stage"};
  return o;
}

// Both devices are identified, and History starts empty.
class StreamTest : public ChainTest {
 protected:
  StreamTest()
      : ChainTest({.chain = ThreeAxisController(), .fixtureDb = true, .identify = {1, 2}, .clearHistory = true}) {}

  // A request addressed to stream (or PVT sequence) n of device 1.
  template <class R = dto::StreamEmptyRequest>
  R At(int32_t n = 1, bool pvt = false, int32_t device = 1) {
    auto r = To<R>(device);
    r.streamId = n;
    r.pvt = pvt;
    return r;
  }

  template <class R>
  Answer Call(const std::string& path, R r) {
    return CallPath(path, &r, mode());
  }

  template <class Resp, class R>
  CallResult<Resp> Query(const std::string& path, R r) {
    return CallFor<Resp>(path, &r, mode());
  }

  Answer SetupLive(std::vector<int32_t> axes, int32_t n = 1, bool pvt = false) {
    auto r = At<dto::StreamSetupLiveRequest>(n, pvt);
    r.axes = std::move(axes);
    return Call("device/stream_setup_live", r);
  }

  Answer SetupStore(int32_t buffer, std::vector<int32_t> axes, int32_t n = 1, bool pvt = false) {
    auto r = At<dto::StreamSetupStoreRequest>(n, pvt);
    r.streamBuffer = buffer;
    r.pvtBuffer = buffer;
    r.axes = std::move(axes);
    return Call("device/stream_setup_store", r);
  }

  Answer Generic(const std::string& command, int32_t n = 1, bool pvt = false) {
    auto r = At<dto::StreamGenericCommandRequest>(n, pvt);
    r.command = command;
    return Call("device/stream_generic_command", r);
  }

  CallResult<dto::StreamModeResponse> Mode(int32_t n = 1, bool pvt = false) {
    auto r = At(n, pvt);
    return CallFor<dto::StreamModeResponse>("device/stream_get_mode", &r, mode());
  }

  std::string Describe(int32_t n = 1, bool pvt = false) {
    auto r = At(n, pvt);
    auto d = CallFor<dto::StringResponse>("device/stream_to_string", &r, mode());
    EXPECT_TRUE(d.ok()) << d.message();
    return d.record.value;
  }

  // The native value the device's own conversion gives a position of an
  // axis, as the library prints it in "set pos".
  std::string Native(int32_t axis, double value, const std::string& unit, int32_t device = 1) {
    auto r = To<dto::PrepareCommandRequest>(device, axis);
    r.commandTemplate = "set pos ?";
    auto m = dto::make_value<dto::Measurement>();
    m->value = value;
    m->unit = unit;
    r.parameters.push_back(std::move(m));
    auto p = CallFor<dto::StringResponse>("device/prepare_command", &r, mode());
    EXPECT_TRUE(p.ok()) << p.message();
    return p.record.value.size() > 8 ? p.record.value.substr(8) : "";
  }

  static dto::value_ptr<dto::Measurement> M(double value, const std::string& unit = "") {
    auto m = dto::make_value<dto::Measurement>();
    m->value = value;
    if (!unit.empty()) m->unit = unit;
    return m;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

}  // namespace streamtest
