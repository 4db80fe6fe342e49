// The device paths that need no identification, through the C boundary in
// both encodings against the simulated chain: identity queries of records
// never identified, and the text descriptions of devices and axes, also
// once the connection is gone.
#include <gtest/gtest.h>

#include "dto/ascii.h"
#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "support/device_chain.h"
#include "support/host_calls.h"

namespace devicepathstest {
using namespace testsupport;

// Each test runs once per encoding, with mode() passed to every call. The fixture opens one
// connection to its own chain for each test and frees it afterwards unless the test has done so.
class DevicePaths : public QrnModeTest {
 protected:
  void SetUp() override {
    QrnModeTest::SetUp();
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = chain_.Port();
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    // If opening fails, gtest skips the test body but still runs TearDown. id_ is then still 0, so
    // nothing is freed.
    ASSERT_TRUE(r.ok()) << r.message();
    id_ = r.record.interfaceId;
  }
  void TearDown() override {
    if (id_) Free();
    QrnModeTest::TearDown();
  }
  void Free() {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id_;
    EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
    // Zero marks the connection as already freed, which stops TearDown from freeing it a second
    // time after a test has called Free itself.
    id_ = 0;
  }
  std::string ConnectionText(int32_t id) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    return CallFor<dto::StringResponse>("interface/to_string", &req, mode()).record.value;
  }
  // The device and all-axes paths are sent the same request type as the axis path; the tests pass
  // axis 0 for them. An empty typeOverride leaves the default word, such as "Device", in the text.
  CallResult<dto::StringResponse> Text(const std::string& path, int32_t id, int32_t device, int32_t axis,
                                       const std::string& typeOverride = "") {
    dto::AxisToStringRequest req;
    req.interfaceId = id;
    req.device = device;
    req.axis = axis;
    req.typeOverride = typeOverride;
    return CallFor<dto::StringResponse>(path, &req, mode());
  }

  DeviceChain chain_;
  int32_t id_ = 0;
};

TEST_P(DevicePaths, IdentityQueriesOfANeverIdentifiedDeviceSendNothing) {
  // The chain's whole statistics text is compared before and after, so a command reaching the
  // chain through one of the three queries would show up as a difference.
  const std::string before = chain_.Control("stats");
  dto::DeviceEmptyRequest req;
  req.interfaceId = id_;
  req.device = 4;
  auto is = CallFor<dto::BoolResponse>("device/get_is_identified", &req, mode());
  ASSERT_TRUE(is.ok()) << is.message();
  EXPECT_FALSE(is.record.value);
  // Asking whether the device is identified succeeds with false, but asking for the identity
  // itself is an error that names the device number.
  auto identity = CallFor<dto::AsciiDeviceIdentity>("device/get_identity", &req, mode());
  EXPECT_EQ(identity.error(), dto::Errors::DeviceNotIdentified);
  EXPECT_NE(identity.message().find("Device number 4 is not identified"), std::string::npos);
  dto::AxisEmptyRequest axisReq;
  axisReq.interfaceId = id_;
  axisReq.device = 4;
  axisReq.axis = 1;
  auto axis = CallFor<dto::AsciiAxisIdentity>("device/get_axis_identity", &axisReq, mode());
  EXPECT_EQ(axis.error(), dto::Errors::DeviceNotIdentified);
  EXPECT_EQ(chain_.Control("stats"), before);
}

TEST_P(DevicePaths, TextsOfDevicesAndAxes) {
  // Read while the connection is open, because the expected texts below end with it. A description
  // runs from the inside out: axis, then device, then connection.
  const std::string conn = ConnectionText(id_);
  ASSERT_FALSE(conn.empty());
  EXPECT_EQ(Text("device/device_to_string", id_, 3, 0).record.value, "Device 3 (Unknown) -> " + conn);
  EXPECT_EQ(Text("device/device_to_string", id_, 3, 0, "Stage").record.value, "Stage 3 (Unknown) -> " + conn);
  EXPECT_EQ(Text("device/axis_to_string", id_, 1, 2).record.value,
            "Axis 2 -> Device 1 (Unknown) -> " + conn);
  EXPECT_EQ(Text("device/all_axes_to_string", id_, 1, 0).record.value,
            "All Axes -> Device 1 (Unknown) -> " + conn);

  // Free resets id_ to 0, so the old id has to be copied first for the calls below.
  const int32_t gone = id_;
  Free();
  // Without the connection there is no record to consult, so the "(Unknown)" part disappears and
  // the text is built from the numbers in the request. The call itself still succeeds.
  EXPECT_EQ(Text("device/device_to_string", gone, 3, 0).record.value, "Device 3 -> Connection Closed");
  EXPECT_EQ(Text("device/axis_to_string", gone, 1, 2).record.value,
            "Axis 2 -> Device 1 -> Connection Closed");
  EXPECT_EQ(Text("device/all_axes_to_string", gone, 1, 0).record.value,
            "All Axes -> Device 1 -> Connection Closed");
  // Other failures stay failures.
  dto::DeviceEmptyRequest req;
  req.interfaceId = gone;
  req.device = 1;
  EXPECT_EQ(CallPath("device/get_is_identified", &req, mode()).envelope.errorType, dto::Errors::ConnectionClosed);
}

// The values 0 and 1 are the two encodings, so each TEST_P above runs twice, and ModeName supplies
// the suffix that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Modes, DevicePaths, ::testing::Values(0, 1), ModeName);

}  // namespace devicepathstest
