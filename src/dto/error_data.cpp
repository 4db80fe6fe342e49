/*
 * Defines the detail records of errors and pairs error kinds with the record that follows them.
 * The pairs sit in one constant table, whose order is checked at compile time. Callers either walk
 * the whole table through ErrorDetails or look up a single kind with DetailRecordOf. A new record
 * needs its definition here, and also a table entry if it follows an error directly and is not
 * just nested in another record.
 */
#include "dto/error_data.h"

#include <iterator>

#include "dto/field_ops.h"

namespace dto {

// The quoted name is the C++ name without its Exceptions prefix. ExceptionsDeviceDbInnerError and
// ExceptionsInvalidPvtPoint are defined here but have no entry in kErrorDetails, since they occur
// only as list items inside other records.
QRN_RECORD_IMPL(ExceptionsBinaryCommandFailedExceptionData, "BinaryCommandFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsCommandFailedExceptionData, "CommandFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsCommandTooLongExceptionData, "CommandTooLongExceptionData")
QRN_RECORD_IMPL(ExceptionsDeviceAddressConflictExceptionData, "DeviceAddressConflictExceptionData")
QRN_RECORD_IMPL(ExceptionsDeviceDbInnerError, "DeviceDbInnerError")
QRN_RECORD_IMPL(ExceptionsDeviceDbFailedExceptionData, "DeviceDbFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsGCodeExecutionExceptionData, "GCodeExecutionExceptionData")
QRN_RECORD_IMPL(ExceptionsGCodeSyntaxExceptionData, "GCodeSyntaxExceptionData")
QRN_RECORD_IMPL(ExceptionsInvalidPacketExceptionData, "InvalidPacketExceptionData")
QRN_RECORD_IMPL(ExceptionsInvalidResponseExceptionData, "InvalidResponseExceptionData")
QRN_RECORD_IMPL(ExceptionsMovementFailedExceptionData, "MovementFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsMovementInterruptedExceptionData, "MovementInterruptedExceptionData")
QRN_RECORD_IMPL(ExceptionsOperationFailedExceptionData, "OperationFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsPvtMovementFailedExceptionData, "PvtMovementFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsPvtMovementInterruptedExceptionData,
                "PvtMovementInterruptedExceptionData")
QRN_RECORD_IMPL(ExceptionsStreamMovementFailedExceptionData, "StreamMovementFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsStreamMovementInterruptedExceptionData,
                "StreamMovementInterruptedExceptionData")
QRN_RECORD_IMPL(ExceptionsStreamExecutionExceptionData, "StreamExecutionExceptionData")
QRN_RECORD_IMPL(ExceptionsInvalidPvtPoint, "InvalidPvtPoint")
QRN_RECORD_IMPL(ExceptionsPvtExecutionExceptionData, "PvtExecutionExceptionData")
QRN_RECORD_IMPL(ExceptionsSetPeripheralStateExceptionData, "SetPeripheralStateExceptionData")
QRN_RECORD_IMPL(ExceptionsSetDeviceStateExceptionData, "SetDeviceStateExceptionData")

namespace {

// A rejection by an ASCII device comes under the kind its reason names.
constexpr const char* kRejected = "when a device rejected the command";

// Each entry holds the address of a Descriptor function, not a descriptor, so the table can be a
// compile-time constant and the function runs only when a caller asks for the record. Five kinds
// share the CommandFailed record. Four of them carry it only after a rejection and say so with
// kRejected; CommandFailed itself leaves the condition null, which means the record is always
// there.
constexpr ErrorDetail kErrorDetails[] = {
    {Errors::BadCommand, &ExceptionsCommandFailedExceptionData::Descriptor, kRejected},
    {Errors::BadData, &ExceptionsCommandFailedExceptionData::Descriptor, kRejected},
    {Errors::BinaryCommandFailed, &ExceptionsBinaryCommandFailedExceptionData::Descriptor},
    {Errors::CommandFailed, &ExceptionsCommandFailedExceptionData::Descriptor},
    {Errors::CommandTooLong, &ExceptionsCommandTooLongExceptionData::Descriptor},
    {Errors::DeviceAddressConflict, &ExceptionsDeviceAddressConflictExceptionData::Descriptor},
    {Errors::DeviceDbFailed, &ExceptionsDeviceDbFailedExceptionData::Descriptor},
    {Errors::DriverDisabled, &ExceptionsCommandFailedExceptionData::Descriptor, kRejected},
    {Errors::GCodeExecution, &ExceptionsGCodeExecutionExceptionData::Descriptor},
    {Errors::GCodeSyntax, &ExceptionsGCodeSyntaxExceptionData::Descriptor},
    {Errors::InvalidPacket, &ExceptionsInvalidPacketExceptionData::Descriptor},
    {Errors::InvalidResponse, &ExceptionsInvalidResponseExceptionData::Descriptor},
    {Errors::MovementFailed, &ExceptionsMovementFailedExceptionData::Descriptor},
    {Errors::MovementInterrupted, &ExceptionsMovementInterruptedExceptionData::Descriptor},
    {Errors::OperationFailed, &ExceptionsOperationFailedExceptionData::Descriptor},
    {Errors::PvtExecution, &ExceptionsPvtExecutionExceptionData::Descriptor},
    {Errors::PvtMovementFailed, &ExceptionsPvtMovementFailedExceptionData::Descriptor},
    {Errors::PvtMovementInterrupted, &ExceptionsPvtMovementInterruptedExceptionData::Descriptor},
    {Errors::RemoteMode, &ExceptionsCommandFailedExceptionData::Descriptor, kRejected},
    {Errors::SetDeviceStateFailed, &ExceptionsSetDeviceStateExceptionData::Descriptor},
    {Errors::SetPeripheralStateFailed, &ExceptionsSetPeripheralStateExceptionData::Descriptor},
    {Errors::StreamExecution, &ExceptionsStreamExecutionExceptionData::Descriptor},
    {Errors::StreamMovementFailed, &ExceptionsStreamMovementFailedExceptionData::Descriptor},
    {Errors::StreamMovementInterrupted, &ExceptionsStreamMovementInterruptedExceptionData::Descriptor},
};

constexpr bool InKindOrder() {
  // Starts at 1 to compare each entry with the one before it. Equal numbers fail as well as
  // falling ones, so one test covers both order and duplicates.
  for (size_t i = 1; i < std::size(kErrorDetails); i++)
    if (static_cast<int32_t>(kErrorDetails[i - 1].kind) >= static_cast<int32_t>(kErrorDetails[i].kind)) return false;
  return true;
}
// Putting RemoteMode (47) behind SetDeviceStateFailed (50), for example, stops the build. Kinds
// left out of the table pass, as many have no record.
static_assert(InKindOrder(), "the pairings go in the order of the kinds' numbers, each kind once");

}  // namespace

// The span views the constant table itself, so it stays valid for the whole run and nothing is
// copied.
std::span<const ErrorDetail> ErrorDetails() { return kErrorDetails; }

const RecordInfo* DetailRecordOf(Errors kind) {
  // The condition in d.when is not looked at: BadCommand gives the CommandFailed record even for
  // an error that did not come from a device's rejection. A caller that cares has to read the
  // entry through ErrorDetails.
  for (const ErrorDetail& d : kErrorDetails)
    if (d.kind == kind) return &d.record();
  // Reached for kinds such as Timeout (58), and for numbers that name no kind.
  return nullptr;
}

}  // namespace dto
