// Errors that carry a detail record: kind, exact message and every field of
// the record, as the host receives it.
#include "errors/errors_detail.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <type_traits>
#include <vector>

#include "binarycommands/binary_command_error.h"
#include "commands/command_error.h"
#include "dto/error_data.h"
#include "support/record_roundtrip.h"

namespace {

using dto::Errors;
using errors::Err;
using testsupport::JsonOf;

// The detail record as JSON, or a marker when there is none.
std::string DetailJson(const Err& err) {
  // The local variable keeps the record alive while it is encoded and lets an error without a
  // record be told apart before it is dereferenced.
  auto data = err->CustomData();
  return data ? JsonOf(*data) : "<none>";
}

// Makes one inner error whose own list of inner errors is empty. Callers that need a deeper tree
// append to that list afterwards.
dto::value_ptr<dto::ExceptionsDeviceDbInnerError> Inner(const char* code, const char* message,
                                                        dto::DeviceDbSourceType type) {
  auto e = dto::make_value<dto::ExceptionsDeviceDbInnerError>();
  e->code = code;
  e->message = message;
  e->sourceType = type;
  return e;
}

// One row of the constructor table. The detail is compared as complete JSON text, so an extra,
// missing or reordered field fails as surely as a wrong value.
struct Case {
  const char* name;
  Err err;
  Errors kind;
  std::string message;
  std::string detail;
};

// One error of each constructor that attaches a detail record, with what
// the host must receive.
std::vector<Case> ConstructorCases() {
  // Builds a tree of two levels: two errors at the top and one below the second. The expected JSON
  // nests them in the same way, which shows that inner errors are carried along at depth and not
  // just at the top.
  errors::InnerErrorList inner;
  inner.push_back(Inner("not-found", "no such product", dto::DeviceDbSourceType::File));
  inner.push_back(Inner("service-error", "502", dto::DeviceDbSourceType::WebService));
  // Index 1 exists only after both appends above, so this line has to follow them.
  inner[1]->innerErrors.push_back(Inner("no-access", "deep", dto::DeviceDbSourceType::File));

  errors::InvalidPvtPointList points;
  points.push_back(dto::make_value<dto::ExceptionsInvalidPvtPoint>());
  points[0]->index = 4;
  points[0]->point = "p 1 2";

  // This record is used twice: as the detail of the peripheral error and as an entry in the device
  // record below. It leaves storedPositions and storage unset, and these must appear as empty
  // lists.
  dto::ExceptionsSetPeripheralStateExceptionData axis;
  axis.axisNumber = 2;
  axis.settings = {"maxspeed"};
  axis.servoTuning = "bad paramset";

  dto::ExceptionsSetDeviceStateExceptionData device;
  device.triggers = {"trigger 1"};
  // make_value copies the axis record as it is now, so it has to be filled in before this line. A
  // later change to axis would not reach the device record.
  device.peripherals.push_back(dto::make_value<dto::ExceptionsSetPeripheralStateExceptionData>(axis));

  // The message and the record carry different parts of the arguments. For an invalid response the
  // message names the type, Alert, while the record holds the response itself. With fallbacks the
  // code is always "multiple", whereas the plain database error takes its code from the caller.
  // Repeated device addresses are kept, as 1, 2, 2 shows, and an empty reason still gives a full
  // sentence that ends in ": .".
  return {
      {"invalid packet", errors::ErrInvalidPacket("@01 0 OK", "bad checksum"),
       Errors::InvalidPacket, "Cannot parse incoming packet: \"@01 0 OK\" (bad checksum)",
       R"({"packet":"@01 0 OK","reason":"bad checksum"})"},
      {"invalid response", errors::ErrInvalidResponse("Alert", "!01 IDLE --"),
       Errors::InvalidResponse,
       "Received a different message type (Alert) when expecting a reply.",
       R"({"response":"!01 IDLE --"})"},
      {"device db", errors::ErrDeviceDbFailed("Product not found", "not-found"),
       Errors::DeviceDbFailed, "Product not found", R"({"code":"not-found","innerErrors":[]})"},
      {"device db fallbacks", errors::ErrDeviceDbFailedWithFallbacks("All sources failed", inner),
       Errors::DeviceDbFailed, "All sources failed",
       R"({"code":"multiple","innerErrors":[)"
       R"({"code":"not-found","sourceType":1,"message":"no such product","innerErrors":[]},)"
       R"({"code":"service-error","sourceType":0,"message":"502","innerErrors":[)"
       R"({"code":"no-access","sourceType":1,"message":"deep","innerErrors":[]}]}]})"},
      {"address conflict", errors::ErrDeviceAddressConflict({1, 2, 2}),
       Errors::DeviceAddressConflict,
       "There are multiple devices present with same device number. This prevents addressing "
       "each device separately. Please renumber the devices.",
       R"({"deviceAddresses":[1,2,2]})"},
      {"movement interrupted", errors::ErrMovementInterrupted("stop", {"NI"}, 1, 2),
       Errors::MovementInterrupted, "Movement was interrupted by: stop.",
       R"({"warnings":["NI"],"reason":"stop","device":1,"axis":2})"},
      {"movement failed", errors::ErrMovementFailed("stall", {"FS", "WL"}, 1, 2),
       Errors::MovementFailed, "Movement may have failed because fault was observed: stall.",
       R"({"warnings":["FS","WL"],"reason":"stall","device":1,"axis":2})"},
      {"operation failed", errors::ErrOperationFailed("", {}, 0, 0), Errors::OperationFailed,
       "Operation may have failed because fault was observed: .",
       R"({"warnings":[],"reason":"","device":0,"axis":0})"},
      {"stream execution", errors::ErrStreamExecution("FB", "bad arc"), Errors::StreamExecution,
       "The device has indicated that a previously executed stream action has failed. The "
       "reason for the failure is: bad arc",
       R"({"errorFlag":"FB","reason":"bad arc"})"},
      {"pvt execution", errors::ErrPvtExecution("FB", "bad point", points), Errors::PvtExecution,
       "The device has indicated that a previously executed PVT action has failed. The reason "
       "for the failure is: bad point",
       R"({"errorFlag":"FB","reason":"bad point","invalidPoints":[{"index":4,"point":"p 1 2"}]})"},
      {"stream movement failed", errors::ErrStreamMovementFailed("x", {"FS"}),
       Errors::StreamMovementFailed,
       "The stream movement may have failed because a fault was observed: x.",
       R"({"warnings":["FS"],"reason":"x"})"},
      {"pvt movement failed", errors::ErrPvtMovementFailed("x", {}), Errors::PvtMovementFailed,
       "The PVT movement may have failed because a fault was observed: x.",
       R"({"warnings":[],"reason":"x"})"},
      {"stream movement interrupted", errors::ErrStreamMovementInterrupted("y", {"NI"}),
       Errors::StreamMovementInterrupted, "The stream movement was interrupted due to a fault: y.",
       R"({"warnings":["NI"],"reason":"y"})"},
      {"pvt movement interrupted", errors::ErrPvtMovementInterrupted("y", {}),
       Errors::PvtMovementInterrupted, "The PVT movement was interrupted due to a fault: y.",
       R"({"warnings":[],"reason":"y"})"},
      {"peripheral state", errors::ErrCouldNotSetPeripheralState(axis),
       Errors::SetPeripheralStateFailed, "Could not set the axis to the requested state",
       R"({"axisNumber":2,"settings":["maxspeed"],"servoTuning":"bad paramset",)"
       R"("storedPositions":[],"storage":[]})"},
      {"device state", errors::ErrCouldNotSetDeviceState(device), Errors::SetDeviceStateFailed,
       "Could not set the device to the requested state",
       R"({"settings":[],"streamBuffers":[],"pvtBuffers":[],"triggers":["trigger 1"],)"
       R"("servoTuning":"","storedPositions":[],"storage":[],"peripherals":[{"axisNumber":2,)"
       R"("settings":["maxspeed"],"servoTuning":"bad paramset","storedPositions":[],"storage":[]}]})"},
      {"gcode syntax", errors::ErrGCodeSyntax("Unexpected token", 3, 4), Errors::GCodeSyntax,
       "Unexpected token", R"({"fromBlock":3,"toBlock":4})"},
      {"gcode execution", errors::ErrGCodeExecution("Arc too small", 7, 9),
       Errors::GCodeExecution, "Arc too small", R"({"fromBlock":7,"toBlock":9})"},
      {"command too long", errors::ErrCommandTooLong("move abs", "1000", 80, 1),
       Errors::CommandTooLong, "Your command was too long to be written to this device",
       R"({"fit":"move abs","remainder":"1000","packetSize":80,"packetsMax":1})"},
  };
}

TEST(DetailErrors, EachConstructorSetsKindMessageAndEveryDetailField) {
  for (const auto& c : ConstructorCases()) {
    SCOPED_TRACE(c.name);
    // Ends the test on a null error, since the next lines dereference it.
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err->Type(), c.kind);
    EXPECT_EQ(c.err->Message(), c.message);
    EXPECT_EQ(DetailJson(c.err), c.detail);
  }
}

TEST(DetailErrors, MessagesKeepTextsWithPercentSignsAndNulBytesWhole) {
  // The length of 11 takes in the NUL in the middle and the one that closes the literal. Without
  // it the string would end at the first NUL and hold just "50% ".
  std::string reason("50% \0 done", 11);
  Err err = errors::ErrMovementFailed(reason, {}, 1, 1);
  EXPECT_EQ(err->Message(),
            "Movement may have failed because fault was observed: " + reason + ".");
  // The static cast does no check at run time. It is valid because ErrMovementFailed attaches this
  // record type, which the constructor table covers.
  auto data = std::static_pointer_cast<const dto::ExceptionsMovementFailedExceptionData>(err->CustomData());
  EXPECT_EQ(data->reason, reason);
}

// A null item in a list makes a record fail to encode, and the error would then lose its details
// on the way to the host. The constructors therefore drop null items, and the cases below put
// nulls at the top level, in a nested list, in the list of points and in the list of peripherals.
TEST(DetailErrors, NullItemsAreLeftOutSoTheRecordStaysEncodable) {
  errors::InnerErrorList inner;
  inner.push_back(nullptr);
  inner.push_back(Inner("unknown", "a", dto::DeviceDbSourceType::File));
  // The null item above takes index 0, so the real error is at 1. Its nested null checks that the
  // removal goes below the top level.
  inner[1]->innerErrors.push_back(nullptr);
  Err db = errors::ErrDeviceDbFailedWithFallbacks("m", std::move(inner));
  EXPECT_EQ(DetailJson(db),
            R"({"code":"multiple","innerErrors":[{"code":"unknown","sourceType":1,"message":"a","innerErrors":[]}]})");

  // Creates two null points, so that nothing is left after the removal and the list must be
  // written as empty.
  errors::InvalidPvtPointList points(2);
  EXPECT_EQ(DetailJson(errors::ErrPvtExecution("FB", "r", points)),
            R"({"errorFlag":"FB","reason":"r","invalidPoints":[]})");

  dto::ExceptionsSetDeviceStateExceptionData device;
  // Growing the list adds one null peripheral. The record passes the round trip only if that item
  // has been taken out.
  device.peripherals.resize(1);
  EXPECT_EQ(testsupport::RoundTripProblems(*errors::ErrCouldNotSetDeviceState(device)->CustomData()), "");
}

TEST(DetailErrors, DetailRecordsRoundTripThroughTheGatewayEncodings) {
  errors::InnerErrorList inner;
  inner.push_back(Inner("no-access", "x", dto::DeviceDbSourceType::WebService));
  // Picks a record with nested records, one with a list and numbers, and one with an empty list.
  // An empty result from RoundTripProblems means that no difference was found.
  for (const Err& err : {errors::ErrDeviceDbFailedWithFallbacks("m", inner),
                         errors::ErrMovementFailed("r", {"FS"}, 3, 1),
                         errors::ErrDeviceDbFailed("m", "no-access")}) {
    SCOPED_TRACE(err->Message());
    EXPECT_EQ(testsupport::RoundTripProblems(*err->CustomData()), "");
  }
}

// The host decodes a detail record by the error's kind alone, and the
// request reference lists the pairing it decodes by: every error made with
// a record (here, one of every constructor and every kind of rejection a
// device can answer) pairs it with its kind as listed, and every listed
// pairing is one that errors are made with.
TEST(DetailErrors, EveryRecordComesWithTheKindTheReferencePairsItWith) {
  // Collects the errors first and compares them afterwards, because the check runs both ways: from
  // each error to the listed pairing, and from each listed pairing back to the errors.
  std::vector<Err> made;
  for (const Case& c : ConstructorCases()) made.push_back(c.err);
  communication::Command command;
  command.Device = 1;
  command.Axis = 1;
  command.Command = "move abs 500000";
  // Only the data of the reply changes between the rounds, so a difference in kind can come from
  // nothing else.
  for (const char* reason : {"BADCOMMAND", "BADDATA", "DRIVERDISABLED", "REMOTE", "STATUSBUSY"}) {
    communication::Response reply;
    reply.Device = 1;
    reply.Axis = 1;
    reply.ReplyFlag = "RJ";
    reply.Status = "IDLE";
    reply.WarningFlag = "--";
    reply.Data = reason;
    made.push_back(commands::NewCommandFailedErr(reply, command));
    // A feature's own text for a rejection keeps the kind and the record.
    made.push_back(commands::NewErrFromExisting("not now", *commands::NewCommandFailedErr(reply, command)));
  }
  communication::BinaryMessage binaryCommand;
  binaryCommand.Device = 1;
  binaryCommand.Command = dto::BinaryCommandCode{20};
  // The reply starts as a copy of the command, which gives it the same device number, and then
  // gets its own command code and data. The data, 2, is what the resulting error reports as its
  // code.
  communication::BinaryMessage binaryReply = binaryCommand;
  binaryReply.Command = dto::BinaryCommandCode{255};
  binaryReply.Data = 2;
  made.push_back(binarycommands::BinaryCommandErr(binaryCommand, binaryReply));

  // Pairs that occur more than once collapse in the set. Records are identified by the address of
  // their RecordInfo, so a record type must return the same object on every call.
  std::set<std::pair<Errors, const dto::RecordInfo*>> seen;
  for (const Err& err : made) {
    SCOPED_TRACE(err->String());
    // Ends the test when an error has no record, since the next line dereferences it.
    ASSERT_TRUE(err->CustomData());
    const dto::RecordInfo* record = &err->CustomData()->record_info();
    // The lookup gives null for a kind without a listed record, so the failure text checks for
    // that before it reads the type name.
    EXPECT_EQ(dto::DetailRecordOf(err->Type()), record)
        << "the reference pairs " << dto::EnumName(err->Type()) << " with "
        << (dto::DetailRecordOf(err->Type()) ? dto::DetailRecordOf(err->Type())->type_name : "no record");
    seen.emplace(err->Type(), record);
  }
  // The reverse direction: a listed pairing that none of the errors above produced fails here. A
  // new entry in the list therefore needs a matching row in ConstructorCases or a matching error
  // in this test.
  for (const dto::ErrorDetail& d : dto::ErrorDetails()) {
    EXPECT_TRUE(seen.count({d.kind, &d.record()}))
        << dto::EnumName(d.kind) << " with " << d.record().type_name << " is listed but never made";
  }
}

TEST(BindErrMovementFailed, CapturesDeviceAndAxisForEveryCall) {
  // Binding fixes device 3 and axis 0, and leaves a function that takes just the reason and the
  // warnings. Axis 0 must come out as 0 and not be left out.
  errors::WarningErrorFn bound = errors::BindErrMovementFailed(3, 0);
  // The vector gets its full size before the threads start. Each thread then writes to its own
  // element and the vector does not move, so no lock is needed for the results.
  std::vector<Err> made(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < made.size(); i++)
    threads.emplace_back([&, i] { made[i] = bound("r" + std::to_string(i), {"FF"}); });
  // The results may be read only after all threads have been joined.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < made.size(); i++) {
    EXPECT_EQ(made[i]->Type(), Errors::MovementFailed);
    EXPECT_EQ(made[i]->Message(), "Movement may have failed because fault was observed: r" +
                                      std::to_string(i) + ".");
    // The expected JSON is put together around the index: for i = 2 the reason is "r2", followed
    // by device 3 and axis 0. Mixed-up arguments between threads would show here.
    EXPECT_EQ(DetailJson(made[i]), R"({"warnings":["FF"],"reason":"r)" + std::to_string(i) +
                                       R"(","device":3,"axis":0})");
  }
  // Each call makes its own record.
  EXPECT_NE(made[0]->CustomData(), made[1]->CustomData());
}

// The stream and PVT builders are handed to the warning checker as they are.
static_assert(std::is_convertible_v<decltype(&errors::ErrStreamMovementFailed), errors::WarningErrorFn>);
// Checked when compiling: if a builder's parameters stop matching WarningErrorFn, the build stops
// here. The check covers one stream and one PVT builder.
static_assert(std::is_convertible_v<decltype(&errors::ErrPvtMovementInterrupted), errors::WarningErrorFn>);

}  // namespace
