#include "errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dto/message.h"

namespace {

using dto::Errors;
using errors::Err;

TEST(ErrorMessage, AddToMessageAppendsOneBlankThenText) {
  Err err = errors::ErrInvalidArgument("abc");
  err->AddToMessage("x");
  EXPECT_EQ(err->Message(), "abc x");
  err->AddToMessage("y");
  EXPECT_EQ(err->Message(), "abc x y");
  EXPECT_EQ(err->Type(), Errors::InvalidArgument);

  Err empty = errors::ErrInvalidData("");
  empty->AddToMessage("x");
  EXPECT_EQ(empty->Message(), " x");
}

TEST(ErrorMessage, AddToMessagefFormatsThenAppends) {
  Err err = errors::ErrDeviceBusy("abc");
  err->AddToMessagef("axis %d of %s", 2, "dev");
  EXPECT_EQ(err->Message(), "abc axis 2 of dev");
  EXPECT_EQ(err->Type(), Errors::DeviceBusy);

  // Long texts are not cut.
  std::string longText(1000, 'q');
  err->AddToMessagef("%s", longText.c_str());
  EXPECT_EQ(err->Message(), "abc axis 2 of dev " + longText);
}

TEST(ErrorText, StringIsKindNameColonMessage) {
  EXPECT_EQ(errors::ErrRequestTimeout()->String(),
            "RequestTimeout: Device has not responded in given timeout");

  auto unknown = errors::NewError(static_cast<Errors>(99), "msg");
  EXPECT_EQ(unknown->String(), ": msg");
  EXPECT_EQ(static_cast<int32_t>(unknown->Type()), 99);
  EXPECT_EQ(std::static_pointer_cast<errors::sdkError>(unknown)->TypeStr(), "");

  auto known = std::static_pointer_cast<errors::sdkError>(errors::ErrConnectionClosed());
  EXPECT_EQ(known->TypeStr(), "ConnectionClosed");
}

TEST(ErrorKinds, NamesAreAlphabeticalUpTo60Then61IsGripper) {
  std::string previous;
  for (int32_t v = 0; v <= 60; ++v) {
    std::string name(dto::EnumName(static_cast<Errors>(v)));
    ASSERT_FALSE(name.empty()) << v;
    EXPECT_LT(previous, name) << v;
    previous = name;
  }
  EXPECT_EQ(dto::EnumName(static_cast<Errors>(60)), "UnknownRequest");
  EXPECT_EQ(dto::EnumName(static_cast<Errors>(61)), "Ge1xGripperMovementFailed");
  EXPECT_EQ(dto::EnumName(static_cast<Errors>(62)), "");
  EXPECT_EQ(dto::EnumName(static_cast<Errors>(-1)), "");

  struct Row {
    int32_t value;
    const char* name;
  } rows[] = {{0, "BadCommand"},       {15, "DriverDisabled"},      {17, "GCodeSyntax"},
              {18, "IncompatibleSharedLibrary"}, {29, "IoFailed"}, {38, "OsFailed"},
              {39, "OutOfRequestIds"}, {47, "RemoteMode"},          {59, "TransportAlreadyUsed"}};
  for (const Row& r : rows) EXPECT_EQ(dto::EnumName(static_cast<Errors>(r.value)), r.name);
}

TEST(ErrorConstructors, KindAndExactMessage) {
  const std::string discontinuityTail =
      " That may have been caused by exceeding communication bandwidth to the device or by the "
      "host program not sending actions fast enough. If the interruption is expected, call "
      "ignore_current_discontinuity before resuming the streaming.";
  struct Row {
    Err err;
    int32_t kind;
    std::string message;
  };
  const std::vector<Row> rows = {
      {errors::ErrRequestTimeout(), 48, "Device has not responded in given timeout"},
      {errors::ErrConnectionClosed(), 6, "Connection has been closed"},
      {errors::ErrInvalidArgument("m1"), 20, "m1"},
      {errors::ErrOutOfRequestIDs(), 39, "Maximum number of simultaneous requests was reached"},
      {errors::ErrConnectionFailed("m2"), 7, "m2"},
      {errors::ErrSerialPortBusy("m3"), 49, "m3"},
      {errors::ErrUnknownRequest("foo/bar"), 60, "UnknownRequest: foo/bar"},
      {errors::ErrInvalidRequestData("bad key"), 26, "Invalid request data: bad key"},
      {errors::ErrInvalidCsvData("row 3"), 21, "Invalid CSV data: row 3"},
      {errors::ErrInvalidData("m4"), 22, "m4"},
      {errors::ErrDeviceNotIdentified(7), 14,
       "Cannot perform this operation. Device number 7 is not identified. Call "
       "device.identify() to enable this operation."},
      {errors::ErrConversionFailed("m5"), 8, "m5"},
      {errors::ErrNoDeviceFound(), 34,
       "Cannot find any device on the port. Make sure that you have opened correct port and "
       "devices are powered on."},
      {errors::ErrIOError("open", "/tmp/x.log", "permission denied"), 29,
       "IO operation open failed on \"/tmp/x.log\": permission denied."},
      {errors::ErrNotSupported("m6"), 36, "m6"},
      {errors::ErrDeviceFailed("m7"), 13, "m7"},
      {errors::ErrOSError("m8"), 38, "m8"},
      {errors::ErrInternal("m9"), 19, "m9"},
      {errors::ErrCommandPreEmpted(-20), 4,
       "Command -20 was pre-empted by a subsequent command or interrupted by the device."},
      {errors::ErrLockstepNotEnabled(), 31,
       "Command has failed because the lockstep group is not enabled."},
      {errors::ErrChannelOutOfRange(9, "DigitalInput"), 28,
       "Channel number 9 is out of range for channel type 'DigitalInput'. Please check the "
       "number of io channels for this device."},
      {errors::ErrDeviceNoAutoResponse(3), 36,
       "The library cannot communicate with device 3 because it has Auto-Reply disabled. "
       "Please enable Auto-Reply on this device."},
      {errors::ErrStreamMode("m10"), 54, "m10"},
      {errors::ErrPvtMode("m11"), 42, "m11"},
      {errors::ErrPvtDiscontinuity(), 40,
       "The sequence has encountered discontinuity and movement was interrupted." +
           discontinuityTail},
      {errors::ErrStreamDiscontinuity(), 52,
       "The stream has encountered discontinuity and movement was interrupted." +
           discontinuityTail},
      {errors::ErrStreamSetupFailed("m12"), 57, "m12"},
      {errors::ErrPvtSequenceGenerationFailed("too short"), 45,
       "PVT sequence generation failed: too short"},
      {errors::ErrPvtSetupFailed("m13"), 46, "m13"},
      {errors::ErrDeviceBusy("m14"), 10, "m14"},
      {errors::ErrInvalidParkState(), 25,
       "The requested park state is invalid or the device cannot park/unpark because it is in "
       "motion."},
      {errors::ErrTransportAlreadyUsed(), 59,
       "The transport has already been used to open another connection. Create new transport."},
      {errors::ErrInvalidOperation("m15"), 23, "m15"},
      {errors::ErrNoValueForKey("speed"), 35, "No value has been stored with key 'speed'"},
      {errors::ErrDeviceDetectionFailed("m16", 0), 12, "m16"},
      {errors::ErrTimeout("m17"), 58, "m17"},
      {errors::ErrIncompatibleSharedLibrary("m18"), 18, "m18"},
      {errors::ErrGe1xGripperMovementFailed("Overcurrent"), 61, "Overcurrent"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    ASSERT_NE(r.err, nullptr);
    EXPECT_EQ(static_cast<int32_t>(r.err->Type()), r.kind);
    EXPECT_EQ(r.err->Message(), r.message);
    EXPECT_EQ(r.err->CustomData(), nullptr);
  }
}

TEST(ErrorConstructors, TextArgumentsAreNotFormatDirectives) {
  EXPECT_EQ(errors::ErrUnknownRequest("a%sb")->Message(), "UnknownRequest: a%sb");
  EXPECT_EQ(errors::ErrNoValueForKey("%d")->Message(), "No value has been stored with key '%d'");
  EXPECT_EQ(errors::ErrIOError("%s", "%d", "%%")->Message(), "IO operation %s failed on \"%d\": %%.");
}

struct StubRecord : dto::Message {
  const dto::RecordInfo& record_info() const override {
    static const dto::RecordInfo info{"StubRecord", "stub", nullptr, 0, nullptr, nullptr};
    return info;
  }
};

TEST(ErrorDetail, NewErrorKeepsTheDetailRecord) {
  auto detail = std::make_shared<StubRecord>();
  Err err = errors::NewError(Errors::MovementFailed, "stalled", detail);
  EXPECT_EQ(err->CustomData(), detail);
  err->AddToMessage("on axis 1");
  EXPECT_EQ(err->CustomData(), detail);
  EXPECT_EQ(err->String(), "MovementFailed: stalled on axis 1");
}

TEST(DeviceDetectionFailed, DowncastGivesReason) {
  for (int reason : {0, 1, 2}) {
    Err err = errors::ErrDeviceDetectionFailed("not found", reason);
    auto* detection = dynamic_cast<errors::DeviceDetectionFailedError*>(err.get());
    ASSERT_NE(detection, nullptr);
    EXPECT_EQ(detection->ErrType(), reason);
    EXPECT_EQ(err->Type(), Errors::DeviceDetectionFailed);
    EXPECT_EQ(err->CustomData(), nullptr);
    EXPECT_EQ(err->String(), "DeviceDetectionFailed: not found");
  }
  Err other = errors::NewError(Errors::DeviceDetectionFailed, "plain");
  EXPECT_EQ(dynamic_cast<errors::DeviceDetectionFailedError*>(other.get()), nullptr);
}

TEST(IsAnyOf, MatchesOnlyListedKinds) {
  Err closed = errors::ErrConnectionClosed();
  Err timeout = errors::ErrRequestTimeout();
  EXPECT_TRUE(errors::IsAnyOf(closed, {Errors::ConnectionClosed}));
  EXPECT_FALSE(errors::IsAnyOf(timeout, {Errors::ConnectionClosed}));
  EXPECT_TRUE(errors::IsAnyOf(timeout, {Errors::ConnectionClosed, Errors::RequestTimeout}));
  EXPECT_FALSE(errors::IsAnyOf(closed, {Errors::Timeout, Errors::RequestTimeout}));
  EXPECT_FALSE(errors::IsAnyOf(closed, {}));
}

}  // namespace
