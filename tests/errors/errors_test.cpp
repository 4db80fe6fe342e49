/*
 * Checks what a receiver can read from an error: its numeric kind, its exact message, its optional
 * detail record and the concrete type behind the shared pointer. Errors come from the constructor
 * functions or NewError, and may then pass through AddToMessage or AddToMessagef, which return a
 * new error and leave the given one unchanged. A caller therefore has to keep the returned error
 * to see the added text. Kinds are compared as plain integers in several places, so renumbering
 * the enumeration fails even where the names still match. The tests share no state and can run in
 * any order.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "binarycommands/binary_command_error.h"
#include "commands/command_error.h"
#include "dto/message.h"

namespace {

using dto::Errors;
using errors::Err;

// Adding twice builds on the result of the first call, so each text gets one blank before it. The
// kind stays that of the first error.
TEST(ErrorMessage, AddToMessageAppendsOneBlankThenText) {
  Err err = errors::ErrInvalidArgument("abc");
  err = errors::AddToMessage(err, "x");
  EXPECT_EQ(err->Message(), "abc x");
  err = errors::AddToMessage(err, "y");
  EXPECT_EQ(err->Message(), "abc x y");
  EXPECT_EQ(err->Type(), Errors::InvalidArgument);

  // The blank is added even when there is no text before it, so an empty message and "x" give "
  // x".
  Err empty = errors::ErrInvalidData("");
  EXPECT_EQ(errors::AddToMessage(empty, "x")->Message(), " x");
}

TEST(ErrorMessage, AddToMessagefFormatsThenAppends) {
  Err err = errors::ErrDeviceBusy("abc");
  // The directives are filled in first, then the result is appended like plain text: "axis %d of
  // %s" with 2 and "dev" gives "axis 2 of dev".
  err = errors::AddToMessagef(err, "axis %d of %s", 2, "dev");
  EXPECT_EQ(err->Message(), "abc axis 2 of dev");
  EXPECT_EQ(err->Type(), Errors::DeviceBusy);

  // Long texts are not cut.
  std::string longText(1000, 'q');
  // A thousand characters would show a formatting buffer of fixed size that is too small. The text
  // goes in as an argument of %s and not as the format itself.
  err = errors::AddToMessagef(err, "%s", longText.c_str());
  EXPECT_EQ(err->Message(), "abc axis 2 of dev " + longText);
}

TEST(ErrorText, StringIsKindNameColonMessage) {
  EXPECT_EQ(errors::ErrRequestTimeout()->String(),
            "RequestTimeout: Device has not responded in given timeout");

  // A number outside the enumeration is kept as it is. It has no name, so the text begins with the
  // colon.
  auto unknown = errors::NewError(static_cast<Errors>(99), "msg");
  EXPECT_EQ(unknown->String(), ": msg");
  EXPECT_EQ(static_cast<int32_t>(unknown->Type()), 99);
  // TypeStr belongs to sdkError, so the pointer is cast first. The static cast is unchecked and
  // relies on NewError making that type.
  EXPECT_EQ(std::static_pointer_cast<const errors::sdkError>(unknown)->TypeStr(), "");

  auto known = std::static_pointer_cast<const errors::sdkError>(errors::ErrConnectionClosed());
  EXPECT_EQ(known->TypeStr(), "ConnectionClosed");
}

// The strict comparison also rules out two equal names in a row. A name inserted into this range
// would shift the numbers after it, which the rows at the end would report. Number 61 stands
// outside the alphabetical order, and the numbers on both sides of the range have no name.
TEST(ErrorKinds, NamesAreAlphabeticalUpTo60Then61IsGripper) {
  // Starts empty, and an empty string sorts before every other, so the first name passes the
  // comparison.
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

  // The order alone would still hold if one name were swapped for another that fits between its
  // neighbours. These rows tie single names to their numbers.
  struct Row {
    int32_t value;
    const char* name;
  } rows[] = {{0, "BadCommand"},       {15, "DriverDisabled"},      {17, "GCodeSyntax"},
              {18, "IncompatibleSharedLibrary"}, {29, "IoFailed"}, {38, "OsFailed"},
              {39, "OutOfRequestIds"}, {47, "RemoteMode"},          {59, "TransportAlreadyUsed"}};
  for (const Row& r : rows) EXPECT_EQ(dto::EnumName(static_cast<Errors>(r.value)), r.name);
}

TEST(ErrorConstructors, KindAndExactMessage) {
  // Both discontinuity messages end in this text. It starts with a blank because it is joined
  // directly to the sentence before it.
  const std::string discontinuityTail =
      " That may have been caused by exceeding communication bandwidth to the device or by the "
      "host program not sending actions fast enough. If the interruption is expected, call "
      "ignore_current_discontinuity before resuming the streaming.";
  // The kind is a plain number, so a row checks the value a receiver sees and not just the name in
  // the enumeration.
  struct Row {
    Err err;
    int32_t kind;
    std::string message;
  };
  // Some constructors pass their text through unchanged, others set it into a fixed sentence: "bad
  // key" becomes "Invalid request data: bad key". Kinds are not unique to a constructor, as 36
  // serves both ErrNotSupported and ErrDeviceNoAutoResponse. Negative numbers are printed with
  // their sign, as in "Command -20".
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
    // Ends the test on a null error before the lines below dereference it.
    ASSERT_NE(r.err, nullptr);
    EXPECT_EQ(static_cast<int32_t>(r.err->Type()), r.kind);
    EXPECT_EQ(r.err->Message(), r.message);
    // None of the constructors in this table attaches a detail record.
    EXPECT_EQ(r.err->CustomData(), nullptr);
  }
}

// Texts such as "%d" must reach the message as they are. If one of them were used as a format, it
// would read arguments that do not exist, and "%%" would shrink to a single sign.
TEST(ErrorConstructors, TextArgumentsAreNotFormatDirectives) {
  EXPECT_EQ(errors::ErrUnknownRequest("a%sb")->Message(), "UnknownRequest: a%sb");
  EXPECT_EQ(errors::ErrNoValueForKey("%d")->Message(), "No value has been stored with key '%d'");
  EXPECT_EQ(errors::ErrIOError("%s", "%d", "%%")->Message(), "IO operation %s failed on \"%d\": %%.");
}

// A minimal detail record for tests that look only at which record an error holds. Its description
// has two names and is otherwise null or zero, and the tests below compare it by pointer and do
// not encode it.
struct StubRecord : dto::Message {
  const dto::RecordInfo& record_info() const override {
    // Static, because the function returns a reference that has to stay valid after the call.
    static const dto::RecordInfo info{"StubRecord", "stub", nullptr, 0, nullptr, nullptr};
    return info;
  }
};

TEST(ErrorDetail, NewErrorKeepsTheDetailRecord) {
  auto detail = std::make_shared<StubRecord>();
  Err err = errors::NewError(Errors::MovementFailed, "stalled", detail);
  // Compares the pointers: the error holds the very record it was given, not a copy.
  EXPECT_EQ(err->CustomData(), detail);
  EXPECT_EQ(err->String(), "MovementFailed: stalled");
}

// One failure is often handed to several receivers (every request waiting
// on a connection and the connection's event). A receiver that adds text
// gets an error of its own, of the same kind, concrete type and detail
// record; the others keep the text they were given.
TEST(ErrorMessage, AddingTextMakesANewErrorAndLeavesTheSharedOneAlone) {
  communication::Command command;
  command.Device = 1;
  command.Command = "home";
  communication::Response reply;
  reply.Device = 1;
  reply.ReplyFlag = "RJ";
  reply.Status = "IDLE";
  reply.WarningFlag = "--";
  reply.Data = "BADCOMMAND";
  communication::BinaryMessage binaryCommand;
  binaryCommand.Device = 1;
  binaryCommand.Command = dto::BinaryCommandCode{20};
  binaryCommand.Data = 5;
  // The copy keeps the device number and then gets data of its own. The command keeps 5 and the
  // reply gets 2, so the checks at the end can tell which of the two a value came from.
  communication::BinaryMessage binaryReply = binaryCommand;
  binaryReply.Command = dto::BinaryCommandCode{255};
  binaryReply.Data = 2;

  // One error for each concrete type under test. The order matters, since the checks after the
  // loop pick entries 1, 2 and 3 by index.
  const std::vector<Err> made = {
      errors::NewError(Errors::MovementFailed, "stalled", std::make_shared<StubRecord>()),
      errors::ErrDeviceDetectionFailed("not found", errors::kDetectionMultiple),
      commands::NewCommandFailedErr(reply, command),
      binarycommands::BinaryCommandErr(binaryCommand, binaryReply),
  };
  // The dynamic type of an error.
  auto typeOf = [](const Err& err) -> const std::type_info& {
    // typeid gives the dynamic type only when applied to the object itself through a reference to
    // a polymorphic class. Applied to the shared pointer it would give the same type for every
    // error.
    const errors::SdkError& e = *err;
    return typeid(e);
  };
  for (const Err& original : made) {
    SCOPED_TRACE(original->String());
    // A copy of the text, taken before anything is added, so that the later checks do not depend
    // on the error under test.
    const std::string text = original->Message();
    // A second owner of the same error, in the place of another receiver that must not see the
    // added text.
    const Err otherHolder = original;
    Err added = errors::AddToMessage(original, "It was the first try.");
    ASSERT_NE(added, nullptr);
    EXPECT_NE(added.get(), original.get());
    EXPECT_EQ(added->Message(), text + " It was the first try.");
    EXPECT_EQ(added->Type(), original->Type());
    // The new error shares the detail record with the first one. Only the message differs.
    EXPECT_EQ(added->CustomData(), original->CustomData());
    EXPECT_EQ(typeOf(added), typeOf(original));
    // Adds to an error that is itself the result of an addition, then checks that this middle one
    // keeps its text as well.
    Err formatted = errors::AddToMessagef(added, "(%d of %s)", 1, "2");
    EXPECT_EQ(formatted->Message(), text + " It was the first try. (1 of 2)");
    EXPECT_EQ(typeOf(formatted), typeOf(original));
    EXPECT_EQ(added->Message(), text + " It was the first try.");
    EXPECT_EQ(original->Message(), text);
    EXPECT_EQ(otherHolder->Message(), text);
  }
  // What the concrete types keep comes along.
  Err detected = errors::AddToMessage(made[1], "x");
  // The pointer does not own the error, so detected has to live as long as it is used.
  auto* detection = dynamic_cast<const errors::DeviceDetectionFailedError*>(detected.get());
  ASSERT_NE(detection, nullptr);
  EXPECT_EQ(detection->ErrType(), errors::kDetectionMultiple);
  Err rejected = errors::AddToMessage(made[2], "x");
  const commands::CommandFailedErr* failed = commands::AsCommandFailed(rejected);
  ASSERT_NE(failed, nullptr);
  // The command text comes from the command and the data from the reply, and both must survive the
  // added text.
  EXPECT_EQ(failed->Command().Command, "home");
  EXPECT_EQ(failed->Data(), "BADCOMMAND");
  Err binaryFailed = errors::AddToMessage(made[3], "x");
  const binarycommands::BinaryCommandError* binary = binarycommands::AsBinaryCommandError(binaryFailed);
  ASSERT_NE(binary, nullptr);
  // The code 2 is the data of the reply, while the data 5 belongs to the command that was sent.
  EXPECT_EQ(binary->ErrCode(), 2);
  EXPECT_EQ(binary->Command().Data, 5);
}

TEST(DeviceDetectionFailed, DowncastGivesReason) {
  // The reason is stored as given and affects neither the kind nor the text. It can be read only
  // after the downcast.
  for (int reason : {0, 1, 2}) {
    Err err = errors::ErrDeviceDetectionFailed("not found", reason);
    auto* detection = dynamic_cast<const errors::DeviceDetectionFailedError*>(err.get());
    ASSERT_NE(detection, nullptr);
    EXPECT_EQ(detection->ErrType(), reason);
    EXPECT_EQ(err->Type(), Errors::DeviceDetectionFailed);
    EXPECT_EQ(err->CustomData(), nullptr);
    EXPECT_EQ(err->String(), "DeviceDetectionFailed: not found");
  }
  // The same kind made through NewError has no reason, and the downcast gives null. Code that
  // finds this kind must therefore test the pointer before it asks for the reason.
  Err other = errors::NewError(Errors::DeviceDetectionFailed, "plain");
  EXPECT_EQ(dynamic_cast<const errors::DeviceDetectionFailedError*>(other.get()), nullptr);
}

// Timeout and RequestTimeout are separate kinds, and listing one does not match the other. An
// empty list matches nothing.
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
