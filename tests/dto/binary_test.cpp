// Records of binary-protocol devices.
#include <gtest/gtest.h>

#include "dto/binary.h"
#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::JsonOf;

// The serial number is the largest unsigned 32-bit value, so a narrowing to signed 32 bits
// anywhere on the way to JSON, BSON or back would turn 4294967295 into -1 and fail here.
TEST(BinaryRecords, DeviceIdentityKeepsTheFullUnsignedSerialInBothModes) {
  BinaryDeviceIdentity id;
  id.deviceId = 50081;
  id.serialNumber = 4294967295u;
  id.name = "T-LSM050A";
  // Only major is set on the newly created version; minor and build keep their default 0 and are
  // still written out.
  id.firmwareVersion.emplace().major = 6;
  id.isPeripheral = true;
  id.peripheralId = 44;
  id.peripheralName = "X-LSM";
  id.deviceType = BinaryDeviceType::Rotary;

  EXPECT_EQ(JsonOf(id),
            R"({"deviceId":50081,"serialNumber":4294967295,"name":"T-LSM050A",)"
            R"("firmwareVersion":{"major":6,"minor":0,"build":0},"isPeripheral":true,)"
            R"("peripheralId":44,"peripheralName":"X-LSM","deviceType":2})");
  // BSON's int32 is signed and ends at 2147483647, which is why the serial number is expected as
  // int64 beside the int32 fields.
  EXPECT_EQ(testsupport::DescribeBson(id.ToBytes().value),
            "deviceId int32 50081\n"
            "serialNumber int64 4294967295\n"
            "name string T-LSM050A\n"
            "firmwareVersion document\n"
            "firmwareVersion.major int32 6\n"
            "firmwareVersion.minor int32 0\n"
            "firmwareVersion.build int32 0\n"
            "isPeripheral bool true\n"
            "peripheralId int32 44\n"
            "peripheralName string X-LSM\n"
            "deviceType int32 2");
  EXPECT_EQ(testsupport::RoundTripProblems(id), "");

  // Decoding must succeed before the field is read, hence ASSERT rather than EXPECT.
  BinaryDeviceIdentity back;
  ASSERT_TRUE(back.FromBytes(id.ToBytes().value).ok());
  EXPECT_EQ(back.serialNumber, 4294967295u);
}

TEST(BinaryRecords, DeviceIdentityRequiresItsFirmwareVersion) {
  // A default-built record holds no firmware version, and an explicit JSON null below ends in the
  // same error.
  BinaryDeviceIdentity id;
  EXPECT_EQ(id.Sanitize().text(), "Required property FirmwareVersion of DeviceIdentity is nil");
  EXPECT_EQ(id.ToBytesJson().status.text(), "Required property FirmwareVersion of DeviceIdentity is nil");
  EXPECT_EQ(testsupport::ReencodeJson<BinaryDeviceIdentity>(R"({"deviceId":1,"firmwareVersion":null})"),
            "FAIL Required property FirmwareVersion of DeviceIdentity is nil");
}

// Returning the base pointer gives the lambdas of all three packet types one return type for the
// table.
template <class T>
std::unique_ptr<Message> Packet(int32_t device, int32_t command, int32_t data) {
  auto p = std::make_unique<T>();
  p->deviceAddress = device;
  p->command = command;
  p->data = data;
  return p;
}

TEST(BinaryRecords, PacketsKeepTheSignOfTheirData) {
  const std::string types = "deviceAddress:int32 command:int32 data:int32";
  // The smallest int32 is written as -2147483647 - 1 because 2147483648 by itself does not fit a
  // 32-bit int.
  testsupport::ExpectRecordTable({
      {"message", [] { return Packet<dto::BinaryMessage>(1, 255, -2147483647 - 1); },
       R"({"deviceAddress":1,"command":255,"data":-2147483648})", types},
      {"reply only", [] { return Packet<BinaryReplyOnlyEvent>(3, 8, -12345); },
       R"({"deviceAddress":3,"command":8,"data":-12345})", types},
      {"unknown response", [] { return Packet<BinaryUnknownResponseEvent>(2, 60, 2147483647); },
       R"({"deviceAddress":2,"command":60,"data":2147483647})", types},
  });
}

}  // namespace
