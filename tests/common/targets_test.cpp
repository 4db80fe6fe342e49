// Request records are targets through their getters alone.
#include "common/targets.h"

#include <gtest/gtest.h>

#include "dto/field_ops.h"
#include "dto/message.h"

namespace targetstest {

// Checks, partly at compile time and partly by running, which request records count as device,
// axis or stream targets. Small records with different sets of fields are tested against the
// target concepts by static_assert. The tests then convert such records to the value types and
// read the numbers back through the getters.
#define QRN_FIELDS_DeviceLevelRequest(X) \
  X(int32_t, interfaceId, InterfaceId)   \
  X(int32_t, device, Device)             \
  X(std::string, command, Command)
QRN_RECORD(DeviceLevelRequest)
QRN_RECORD_IMPL(DeviceLevelRequest, "DeviceLevelRequest")

#define QRN_FIELDS_AxisLevelRequest(X) \
  X(int32_t, interfaceId, InterfaceId) \
  X(int32_t, device, Device)           \
  X(int32_t, axis, Axis)               \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD(AxisLevelRequest)
QRN_RECORD_IMPL(AxisLevelRequest, "AxisLevelRequest")

#define QRN_FIELDS_StreamLevelRequest(X) \
  X(int32_t, interfaceId, InterfaceId)   \
  X(int32_t, device, Device)             \
  X(int32_t, streamId, StreamId)         \
  X(bool, pvt, Pvt)
QRN_RECORD(StreamLevelRequest)
QRN_RECORD_IMPL(StreamLevelRequest, "StreamLevelRequest")

// A field of the wrong kind does not make a target.
#define QRN_FIELDS_OptionalAxisRequest(X)      \
  X(int32_t, interfaceId, InterfaceId)         \
  X(int32_t, device, Device)                   \
  X(std::optional<int32_t>, axis, Axis)
QRN_RECORD(OptionalAxisRequest)
QRN_RECORD_IMPL(OptionalAxisRequest, "OptionalAxisRequest")

static_assert(common::DeviceTarget<DeviceLevelRequest> && !common::AxisTarget<DeviceLevelRequest>);
static_assert(common::WaitUntilIdleTarget<AxisLevelRequest>);
static_assert(common::StreamTarget<StreamLevelRequest> && !common::AxisTarget<StreamLevelRequest>);
// This record does have an axis field, but an optional int32_t does not convert implicitly to
// int32_t, so the concept has to look at the field's type and not just its presence.
static_assert(common::DeviceTarget<OptionalAxisRequest> && !common::AxisTarget<OptionalAxisRequest>);
// The conversion has to be ruled out in the constructor's signature: an unconstrained template
// would make this trait true and fail only once instantiated.
static_assert(!std::is_convertible_v<DeviceLevelRequest, common::AxisTargetImpl>);

// Code that takes the value types accepts records directly.
std::string Describe(const common::AxisTargetImpl& t) {
  return std::to_string(t.GetInterfaceId()) + "/" + std::to_string(t.GetDevice()) + "/" +
         std::to_string(t.GetAxis());
}

TEST(Targets, ValueTypesAreBuiltFromRecordGetters) {
  AxisLevelRequest axis;
  axis.interfaceId = 7;
  axis.device = 2;
  axis.axis = 3;
  // The call builds a temporary AxisTargetImpl from the record. The three values differ, so a
  // mixed-up getter would change the text.
  EXPECT_EQ(Describe(axis), "7/2/3");

  StreamLevelRequest stream;
  stream.interfaceId = 1;
  stream.device = 4;
  stream.streamId = 2;
  stream.pvt = true;
  // Copy-initialisation compiles only while the conversion is implicit; an explicit constructor
  // would break this line.
  common::StreamTargetImpl s = stream;
  EXPECT_EQ(s.GetInterfaceId(), 1);
  EXPECT_EQ(s.GetDevice(), 4);
  EXPECT_EQ(s.GetStreamId(), 2);
  EXPECT_TRUE(s.GetPvt());

  common::DeviceTargetImpl d = axis;  // an axis target is also a device target
  EXPECT_EQ(d.GetInterfaceId(), 7);
  EXPECT_EQ(d.GetDevice(), 2);
}

TEST(Targets, AxisFromDeviceTargetKeepsInterfaceAndDevice) {
  DeviceLevelRequest req;
  req.interfaceId = 3;
  req.device = 2;
  common::AxisTargetImpl a = common::AxisFromDeviceTarget(req, 1);
  EXPECT_EQ(Describe(a), "3/2/1");
  // The source may also be a value type, and axis 0 is kept as given.
  EXPECT_EQ(Describe(common::AxisFromDeviceTarget(common::DeviceTargetImpl(9, 8), 0)), "9/8/0");
}

}  // namespace targetstest
