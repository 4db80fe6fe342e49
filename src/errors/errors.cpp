/*
 * Makes error values and derives new ones from them. The constructors for single kinds pair a
 * fixed kind with the caller's text, a fixed sentence or a sentence built around the arguments,
 * and all but the device detection one go through NewError, which allocates a plain sdkError.
 * Adding context runs from AddToMessagef to AddToMessage to WithMessage, which alters a private
 * copy. New message text enters an error in the sdkError constructor and in WithMessage, and both
 * pass it through EscapeInvalidUtf8.
 */
#include "errors/errors.h"

#include <cstdarg>
#include <utility>

#include "utils/format.h"
#include "utils/utf8.h"

namespace errors {

using dto::Errors;

// A message may quote what a peer or the host sent (a path, a name, a
// device's text); the host's decoder takes only UTF-8, so bytes that are not
// are written as "\xNN" here, where every error gets its text.
sdkError::sdkError(Errors kind, std::string message, std::shared_ptr<const dto::Message> detail)
    : errorType_(kind), message_(utils::EscapeInvalidUtf8(std::move(message))), customData_(std::move(detail)) {}

// Copy is virtual, so a DeviceDetectionFailedError stays one and keeps its errType_; a derived
// type that added fields without overriding Copy would come back as its base type. The copy shares
// the detail record with this error, which works because both hold it as const.
Err sdkError::WithMessage(std::string message) const {
  std::shared_ptr<sdkError> copy = Copy();
  // Nobody else holds the copy yet, so its message can still be set; returning it as Err makes it
  // read-only. The escaping is repeated because this assignment bypasses the constructor.
  copy->message_ = utils::EscapeInvalidUtf8(std::move(message));
  return copy;
}

// Message() returns a reference into err, so the text is copied before anything is appended. The
// blank goes in even when text is empty. "Connection has been closed" plus "Reopen it." gives
// "Connection has been closed Reopen it."
Err AddToMessage(const Err& err, const std::string& text) {
  std::string message = err->Message();
  message += ' ';
  message += text;
  return err->WithMessage(std::move(message));
}

// The arguments are formatted into a string before va_end, and the result is then appended as
// plain text, so a percent sign that came from an argument is not read as a format again. With
// "(axis %d)" and 2, the message gains " (axis 2)".
Err AddToMessagef(const Err& err, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = utils::VSprintf(fmt, args);
  va_end(args);
  return AddToMessage(err, text);
}

std::string sdkError::TypeStr() const { return std::string(dto::EnumName(errorType_)); }

// For a kind without a name the result starts with ": ", since the separator does not depend on
// what TypeStr returns.
std::string sdkError::String() const { return TypeStr() + ": " + message_; }

DeviceDetectionFailedError::DeviceDetectionFailedError(std::string message, int errType)
    : sdkError(Errors::DeviceDetectionFailed, std::move(message)), errType_(errType) {}

// Takes over the pointer to the detail record, not a copy of the record, so a caller that keeps a
// writable pointer must not change the record afterwards. A null detail means the error has none.
Err NewError(Errors kind, std::string message, std::shared_ptr<const dto::Message> detail) {
  return std::make_shared<sdkError>(kind, std::move(message), std::move(detail));
}

// Compares kinds only, so errors of one kind with different messages all match. An empty list
// gives false.
bool IsAnyOf(const Err& err, std::initializer_list<Errors> kinds) {
  for (Errors kind : kinds) {
    if (err->Type() == kind) return true;
  }
  return false;
}

namespace {

// The three sentences that follow the first one in both discontinuity texts.
constexpr const char* kDiscontinuityTail =
    "That may have been caused by exceeding communication bandwidth to the device "
    "or by the host program not sending actions fast enough. "
    "If the interruption is expected, call ignore_current_discontinuity before resuming the "
    "streaming.";

}  // namespace

Err ErrRequestTimeout() {
  return NewError(Errors::RequestTimeout, "Device has not responded in given timeout");
}

Err ErrConnectionClosed() { return NewError(Errors::ConnectionClosed, "Connection has been closed"); }

Err ErrInvalidArgument(const std::string& message) {
  return NewError(Errors::InvalidArgument, message);
}

Err ErrOutOfRequestIDs() {
  return NewError(Errors::OutOfRequestIds, "Maximum number of simultaneous requests was reached");
}

// Has the same kind as ErrOutOfRequestIDs, so IsAnyOf cannot tell the two apart; only the message
// differs.
Err ErrOutOfRequestIDsHeld() {
  return NewError(Errors::OutOfRequestIds,
                  "No request id is free: the ids are held for replies the devices still owe to requests that "
                  "ended; try again once they have answered or in a few seconds");
}

Err ErrConnectionFailed(const std::string& message) {
  return NewError(Errors::ConnectionFailed, message);
}

Err ErrSerialPortBusy(const std::string& message) {
  return NewError(Errors::SerialPortBusy, message);
}

Err ErrUnknownRequest(const std::string& path) {
  return NewError(Errors::UnknownRequest, "UnknownRequest: " + path);
}

Err ErrInvalidRequestData(const std::string& text) {
  return NewError(Errors::InvalidRequestData, "Invalid request data: " + text);
}

Err ErrInvalidCsvData(const std::string& text) {
  return NewError(Errors::InvalidCsvData, "Invalid CSV data: " + text);
}

Err ErrInvalidData(const std::string& message) { return NewError(Errors::InvalidData, message); }

Err ErrDeviceNotIdentified(int32_t device) {
  return NewError(Errors::DeviceNotIdentified,
                  utils::Sprintf("Cannot perform this operation. Device number %d is not "
                                 "identified. Call device.identify() to enable this operation.",
                                 device));
}

Err ErrConversionFailed(const std::string& message) {
  return NewError(Errors::ConversionFailed, message);
}

Err ErrNoDeviceFound() {
  return NewError(Errors::NoDeviceFound,
                  "Cannot find any device on the port. Make sure that you have opened correct "
                  "port and devices are powered on.");
}

// The arguments go in through c_str(), so each ends at its first zero byte. The closing period is
// added here: "open", "a.csv" and "access denied" give: IO operation open failed on "a.csv":
// access denied.
Err ErrIOError(const std::string& operation, const std::string& path, const std::string& reason) {
  return NewError(Errors::IoFailed,
                  utils::Sprintf("IO operation %s failed on \"%s\": %s.", operation.c_str(),
                                 path.c_str(), reason.c_str()));
}

Err ErrNotSupported(const std::string& message) { return NewError(Errors::NotSupported, message); }

Err ErrDeviceFailed(const std::string& message) { return NewError(Errors::DeviceFailed, message); }

Err ErrOSError(const std::string& message) { return NewError(Errors::OsFailed, message); }

Err ErrInternal(const std::string& message) { return NewError(Errors::InternalError, message); }

Err ErrCommandPreEmpted(int32_t command) {
  return NewError(Errors::CommandPreempted,
                  utils::Sprintf("Command %d was pre-empted by a subsequent command or "
                                 "interrupted by the device.",
                                 command));
}

Err ErrLockstepNotEnabled() {
  return NewError(Errors::LockstepNotEnabled,
                  "Command has failed because the lockstep group is not enabled.");
}

Err ErrChannelOutOfRange(int32_t channel, const std::string& channelType) {
  return NewError(Errors::IoChannelOutOfRange,
                  utils::Sprintf("Channel number %d is out of range for channel type '%s'. "
                                 "Please check the number of io channels for this device.",
                                 channel, channelType.c_str()));
}

Err ErrDeviceNoAutoResponse(int32_t device) {
  return NewError(Errors::NotSupported,
                  utils::Sprintf("The library cannot communicate with device %d because it has "
                                 "Auto-Reply disabled. Please enable Auto-Reply on this device.",
                                 device));
}

Err ErrStreamMode(const std::string& message) { return NewError(Errors::StreamMode, message); }

Err ErrPvtMode(const std::string& message) { return NewError(Errors::PvtMode, message); }

// The first literal is wrapped in std::string because + cannot join two C strings; its trailing
// blank separates it from the shared tail.
Err ErrPvtDiscontinuity() {
  return NewError(Errors::PvtDiscontinuity,
                  std::string("The sequence has encountered discontinuity and movement was "
                              "interrupted. ") +
                      kDiscontinuityTail);
}

Err ErrStreamDiscontinuity() {
  return NewError(Errors::StreamDiscontinuity,
                  std::string("The stream has encountered discontinuity and movement was "
                              "interrupted. ") +
                      kDiscontinuityTail);
}

Err ErrStreamSetupFailed(const std::string& message) {
  return NewError(Errors::StreamSetupFailed, message);
}

Err ErrPvtSequenceGenerationFailed(const std::string& reason) {
  return NewError(Errors::PvtSequenceGenerationFailed,
                  "PVT sequence generation failed: " + reason);
}

Err ErrPvtSetupFailed(const std::string& message) {
  return NewError(Errors::PvtSetupFailed, message);
}

Err ErrDeviceBusy(const std::string& message) { return NewError(Errors::DeviceBusy, message); }

Err ErrInvalidParkState() {
  return NewError(Errors::InvalidParkState,
                  "The requested park state is invalid or the device cannot park/unpark because "
                  "it is in motion.");
}

Err ErrTransportAlreadyUsed() {
  return NewError(Errors::TransportAlreadyUsed,
                  "The transport has already been used to open another connection. Create new "
                  "transport.");
}

Err ErrInvalidOperation(const std::string& message) {
  return NewError(Errors::InvalidOperation, message);
}

Err ErrNoValueForKey(const std::string& key) {
  return NewError(Errors::NoValueForKey, "No value has been stored with key '" + key + "'");
}

// Does not go through NewError, which would make a plain sdkError without errType; callers that
// downcast rely on the concrete type made here.
Err ErrDeviceDetectionFailed(const std::string& message, int errType) {
  return std::make_shared<DeviceDetectionFailedError>(message, errType);
}

// Its kind is Timeout, not the RequestTimeout of ErrRequestTimeout, so a check for one does not
// match the other.
Err ErrTimeout(const std::string& message) { return NewError(Errors::Timeout, message); }

Err ErrIncompatibleSharedLibrary(const std::string& message) {
  return NewError(Errors::IncompatibleSharedLibrary, message);
}

Err ErrGe1xGripperMovementFailed(const std::string& message) {
  return NewError(Errors::Ge1xGripperMovementFailed, message);
}

}  // namespace errors
