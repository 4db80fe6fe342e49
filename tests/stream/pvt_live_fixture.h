// The fixture of the live PVT tests: the stream fixture's simulated
// controller with short builders of point and submission requests, the
// device's own native text of a value, and the commands the chain received
// without the position and warning reads of the checks.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "dto/pvt.h"
#include "dto/requests_settings.h"
#include "stream/stream_fixture.h"

namespace streamtest {

inline constexpr const char* kMmPerSecond = "Velocity:millimetres per second";
inline constexpr const char* kMs = "Time:milliseconds";

#define EXPECT_OK(call)                                         \
  do {                                                          \
    auto answer_ = (call);                                      \
    EXPECT_TRUE(answer_.ok()) << answer_.envelope.errorMessage; \
  } while (0)

#define ASSERT_OK(call)                                         \
  do {                                                          \
    auto answer_ = (call);                                      \
    ASSERT_TRUE(answer_.ok()) << answer_.envelope.errorMessage; \
  } while (0)

class PvtLiveTest : public StreamTest {
 protected:
  // The native text the device's own conversion gives a value of an axis
  // setting, as the library prints it in "set <setting>".
  std::string NativeOf(int32_t axis, const std::string& setting, double value, const std::string& unit,
                       int32_t device = 1) {
    dto::PrepareCommandRequest r;
    r.interfaceId = id_;
    r.device = device;
    r.axis = axis;
    r.commandTemplate = "set " + setting + " ?";
    r.parameters.push_back(M(value, unit));
    auto p = CallFor<dto::StringResponse>("device/prepare_command", &r, mode());
    EXPECT_TRUE(p.ok()) << p.message();
    const std::string prefix = "set " + setting + " ";
    return p.record.value.size() > prefix.size() ? p.record.value.substr(prefix.size()) : "";
  }

  dto::PvtPointRequest Point(std::vector<dto::value_ptr<dto::Measurement>> positions,
                             std::vector<dto::nullable<dto::Measurement>> velocities,
                             dto::value_ptr<dto::Measurement> time, int32_t n = 1) {
    auto r = At<dto::PvtPointRequest>(n, true);
    r.positions = std::move(positions);
    r.velocities = std::move(velocities);
    r.time = dto::required<dto::Measurement>(std::move(time));
    return r;
  }

  static dto::nullable<dto::Measurement> V(double value, const std::string& unit = "") {
    return dto::nullable<dto::Measurement>(M(value, unit));
  }
  static dto::nullable<dto::Measurement> NoV() { return dto::nullable<dto::Measurement>(); }

  dto::PvtSubmitSequenceDataRequest Submit(int32_t n = 1) {
    dto::PvtSubmitSequenceDataRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.streamId = n;
    return r;
  }

  Answer WaitIdle(int32_t n = 1, int32_t device = 1) {
    auto r = At<dto::StreamWaitUntilIdleRequest>(n, true, device);
    r.throwErrorOnFault = true;
    return Call("device/stream_wait_until_idle", r);
  }

  // The native position of a device axis.
  double Position(int32_t axis) {
    const std::string reply = chain_.Control("get 1 " + std::to_string(axis) + " pos");
    return reply.size() > 3 ? std::atof(reply.c_str() + 3) : -1;
  }

  // The chain's commands without the position and warning reads of the
  // checks.
  std::string Sent() {
    std::string out;
    for (const std::string& c : Commands()) {
      if (c.find(" get pos") != std::string::npos || c.find("warnings") != std::string::npos) continue;
      if (!out.empty()) out += " | ";
      out += c;
    }
    return out;
  }
};

}  // namespace streamtest
