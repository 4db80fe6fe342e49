/*
 * Builds errors that carry a typed detail record beside the message. A builder fills the record
 * while it holds the only pointer to it, then moves that pointer into NewError, after which the
 * record is reachable only as const. Builders whose records are filled with the same fields share
 * a template that takes the record type as its explicit argument, while the builder supplies the
 * kind and the message. The lists of inner errors, PVT points and peripherals lose their null
 * items before the record is handed on.
 */
#include "errors/errors_detail.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "utils/utf8.h"

namespace errors {

using dto::Errors;

namespace {

// remove_if moves the kept items to the front in their old order and erase cuts off the rest, so
// [a, null, b] becomes [a, b]. An empty list stays empty.
template <class P>
void DropNullItems(std::vector<P>& items) {
  items.erase(std::remove_if(items.begin(), items.end(), [](const P& p) { return !p; }),
              items.end());
}

// Nulls must go first because the loop dereferences each item that is left. The recursion ends at
// items without inner errors; a value_ptr owns its record, so the nesting is a tree, and the call
// depth follows the depth of that tree.
void DropNullInnerErrors(InnerErrorList& items) {
  DropNullItems(items);
  for (auto& item : items) DropNullInnerErrors(item->innerErrors);
}

// R cannot be deduced from the arguments, so callers must name it; it needs the fields warnings,
// reason, device and axis. The reason is stored bare, while message is the finished sentence
// around it.
template <class R>
Err WithAxisFault(Errors kind, std::string message, const std::string& reason,
                  std::vector<std::string> warnings, int32_t device, int32_t axis) {
  auto data = std::make_shared<R>();
  data->warnings = std::move(warnings);
  data->reason = reason;
  data->device = device;
  data->axis = axis;
  return NewError(kind, std::move(message), std::move(data));
}

// Like WithAxisFault, but sets no device or axis. The warnings are copied because the builders
// that call this receive them by const reference.
template <class R>
Err WithSequenceFault(Errors kind, std::string message, const std::string& reason,
                      const std::vector<std::string>& warnings) {
  auto data = std::make_shared<R>();
  data->warnings = warnings;
  data->reason = reason;
  return NewError(kind, std::move(message), std::move(data));
}

template <class R>
Err WithBlocks(Errors kind, const std::string& message, int32_t fromBlock, int32_t toBlock) {
  auto data = std::make_shared<R>();
  data->fromBlock = fromBlock;
  data->toBlock = toBlock;
  return NewError(kind, message, std::move(data));
}

}  // namespace

// The record keeps packet as it was given; only the copy quoted in the message passes through
// PeerText.
Err ErrInvalidPacket(const std::string& packet, const std::string& reason) {
  auto data = std::make_shared<dto::ExceptionsInvalidPacketExceptionData>();
  data->packet = packet;
  data->reason = reason;
  return NewError(Errors::InvalidPacket,
                  "Cannot parse incoming packet: \"" + utils::PeerText(packet) + "\" (" + reason + ")",
                  std::move(data));
}

// Builds only the sentence, such as "Received a different message type (alert) when expecting a
// reply.", and leaves the kind and the record to ErrInvalidResponseWith.
Err ErrInvalidResponse(const std::string& messageType, const std::string& response) {
  return ErrInvalidResponseWith("Received a different message type (" + messageType + ") when expecting a reply.",
                                response);
}

Err ErrInvalidResponseWith(std::string message, const std::string& response) {
  auto data = std::make_shared<dto::ExceptionsInvalidResponseExceptionData>();
  data->response = response;
  return NewError(Errors::InvalidResponse, std::move(message), std::move(data));
}

Err ErrDeviceDbFailed(const std::string& message, const std::string& code) {
  auto data = std::make_shared<dto::ExceptionsDeviceDbFailedExceptionData>();
  data->code = code;
  return NewError(Errors::DeviceDbFailed, message, std::move(data));
}

// innerErrors is this function's own list, so dropping nulls at every level does not touch a list
// the caller still holds. The code is "multiple" even if no inner error is left after that.
Err ErrDeviceDbFailedWithFallbacks(const std::string& message, InnerErrorList innerErrors) {
  auto data = std::make_shared<dto::ExceptionsDeviceDbFailedExceptionData>();
  data->code = "multiple";
  DropNullInnerErrors(innerErrors);
  data->innerErrors = std::move(innerErrors);
  return NewError(Errors::DeviceDbFailed, message, std::move(data));
}

Err ErrDeviceAddressConflict(std::vector<int32_t> deviceAddresses) {
  auto data = std::make_shared<dto::ExceptionsDeviceAddressConflictExceptionData>();
  data->deviceAddresses = std::move(deviceAddresses);
  return NewError(Errors::DeviceAddressConflict,
                  "There are multiple devices present with same device number. This prevents "
                  "addressing each device separately. Please renumber the devices.",
                  std::move(data));
}

// The sentence adds its own period, so reason should come without one: "stall" gives "Movement was
// interrupted by: stall."
Err ErrMovementInterrupted(const std::string& reason, std::vector<std::string> warnings,
                           int32_t device, int32_t axis) {
  return WithAxisFault<dto::ExceptionsMovementInterruptedExceptionData>(
      Errors::MovementInterrupted, "Movement was interrupted by: " + reason + ".", reason,
      std::move(warnings), device, axis);
}

Err ErrMovementFailed(const std::string& reason, std::vector<std::string> warnings,
                      int32_t device, int32_t axis) {
  return WithAxisFault<dto::ExceptionsMovementFailedExceptionData>(
      Errors::MovementFailed,
      "Movement may have failed because fault was observed: " + reason + ".", reason,
      std::move(warnings), device, axis);
}

Err ErrOperationFailed(const std::string& reason, std::vector<std::string> warnings,
                       int32_t device, int32_t axis) {
  return WithAxisFault<dto::ExceptionsOperationFailedExceptionData>(
      Errors::OperationFailed,
      "Operation may have failed because fault was observed: " + reason + ".", reason,
      std::move(warnings), device, axis);
}

// The reason ends the message with no period added, unlike in the movement errors, and errorFlag
// goes into the record only.
Err ErrStreamExecution(const std::string& errorFlag, const std::string& reason) {
  auto data = std::make_shared<dto::ExceptionsStreamExecutionExceptionData>();
  data->errorFlag = errorFlag;
  data->reason = reason;
  return NewError(Errors::StreamExecution,
                  "The device has indicated that a previously executed stream action has "
                  "failed. The reason for the failure is: " +
                      reason,
                  std::move(data));
}

// Null points are dropped before the list moves into the record, so a point's position there may
// differ from its position in the caller's list.
Err ErrPvtExecution(const std::string& errorFlag, const std::string& reason,
                    InvalidPvtPointList invalidPoints) {
  auto data = std::make_shared<dto::ExceptionsPvtExecutionExceptionData>();
  data->errorFlag = errorFlag;
  data->reason = reason;
  DropNullItems(invalidPoints);
  data->invalidPoints = std::move(invalidPoints);
  return NewError(Errors::PvtExecution,
                  "The device has indicated that a previously executed PVT action has failed. "
                  "The reason for the failure is: " +
                      reason,
                  std::move(data));
}

Err ErrStreamMovementFailed(const std::string& reason, const std::vector<std::string>& warnings) {
  return WithSequenceFault<dto::ExceptionsStreamMovementFailedExceptionData>(
      Errors::StreamMovementFailed,
      "The stream movement may have failed because a fault was observed: " + reason + ".",
      reason, warnings);
}

Err ErrPvtMovementFailed(const std::string& reason, const std::vector<std::string>& warnings) {
  return WithSequenceFault<dto::ExceptionsPvtMovementFailedExceptionData>(
      Errors::PvtMovementFailed,
      "The PVT movement may have failed because a fault was observed: " + reason + ".", reason,
      warnings);
}

Err ErrStreamMovementInterrupted(const std::string& reason,
                                 const std::vector<std::string>& warnings) {
  return WithSequenceFault<dto::ExceptionsStreamMovementInterruptedExceptionData>(
      Errors::StreamMovementInterrupted,
      "The stream movement was interrupted due to a fault: " + reason + ".", reason, warnings);
}

Err ErrPvtMovementInterrupted(const std::string& reason, const std::vector<std::string>& warnings) {
  return WithSequenceFault<dto::ExceptionsPvtMovementInterruptedExceptionData>(
      Errors::PvtMovementInterrupted,
      "The PVT movement was interrupted due to a fault: " + reason + ".", reason, warnings);
}

Err ErrCouldNotSetPeripheralState(dto::ExceptionsSetPeripheralStateExceptionData state) {
  return NewError(Errors::SetPeripheralStateFailed, "Could not set the axis to the requested state",
                  std::make_shared<dto::ExceptionsSetPeripheralStateExceptionData>(std::move(state)));
}

// The peripherals are filtered while state is still local and writable; once the error is made,
// the record is reachable only as const.
Err ErrCouldNotSetDeviceState(dto::ExceptionsSetDeviceStateExceptionData state) {
  DropNullItems(state.peripherals);
  return NewError(Errors::SetDeviceStateFailed, "Could not set the device to the requested state",
                  std::make_shared<dto::ExceptionsSetDeviceStateExceptionData>(std::move(state)));
}

// The block range goes into the record and is not added to the message, so a caller that wants it
// shown must write it there.
Err ErrGCodeSyntax(const std::string& message, int32_t fromBlock, int32_t toBlock) {
  return WithBlocks<dto::ExceptionsGCodeSyntaxExceptionData>(Errors::GCodeSyntax, message,
                                                             fromBlock, toBlock);
}

Err ErrGCodeExecution(const std::string& message, int32_t fromBlock, int32_t toBlock) {
  return WithBlocks<dto::ExceptionsGCodeExecutionExceptionData>(Errors::GCodeExecution, message,
                                                                fromBlock, toBlock);
}

// The message is fixed, so all four values travel in the record alone. The two strings share a
// type, as do the two numbers, so a swapped pair would still compile.
Err ErrCommandTooLong(const std::string& fit, const std::string& remainder, int32_t packetSize,
                      int32_t packetsMax) {
  auto data = std::make_shared<dto::ExceptionsCommandTooLongExceptionData>();
  data->fit = fit;
  data->remainder = remainder;
  data->packetSize = packetSize;
  data->packetsMax = packetsMax;
  return NewError(Errors::CommandTooLong, "Your command was too long to be written to this device",
                  std::move(data));
}

// The numbers are captured by value, so the function may outlive this call, and calling it changes
// nothing it holds. After BindErrMovementFailed(2, 1), each call makes a new error whose record
// has device 2 and axis 1.
WarningErrorFn BindErrMovementFailed(int32_t device, int32_t axis) {
  return [device, axis](const std::string& reason, const std::vector<std::string>& warnings) {
    return ErrMovementFailed(reason, warnings, device, axis);
  };
}

}  // namespace errors
