// Error values. A function that can fail returns an Err next to its result;
// a null Err means success. Every error has a kind, a message and, for some
// kinds, a detail record that travels to the host after the envelope.
//
// An error never changes once made: one failure is often handed to several
// receivers at once (every request waiting on a connection, the connection's
// event), so a receiver that adds context makes a new error of its own
// (AddToMessage below) and the others keep the text they were given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "dto/enums.h"

namespace dto {
class Message;
}  // namespace dto

namespace errors {

class SdkError;
using Err = std::shared_ptr<const SdkError>;

class SdkError {
 public:
  virtual ~SdkError() = default;

  // A new error the same as this one (kind, detail record, concrete type and
  // what that keeps) with another message.
  virtual Err WithMessage(std::string message) const = 0;
  virtual std::shared_ptr<const dto::Message> CustomData() const = 0;
  virtual const std::string& Message() const = 0;
  // "<kind name>: <message>"; the name is empty for a kind without one.
  virtual std::string String() const = 0;
  virtual dto::Errors Type() const = 0;

 protected:
  SdkError() = default;
  SdkError(const SdkError&) = default;
  SdkError& operator=(const SdkError&) = default;
};

// A new error like err (which must not be null) whose message has one blank
// and the text appended; err itself is left as it was.
Err AddToMessage(const Err& err, const std::string& text);
// Formats printf-style, then appends like AddToMessage.
__attribute__((format(printf, 2, 3))) Err AddToMessagef(const Err& err, const char* fmt, ...);

// The basic error value; nearly every constructor below creates one. A
// derived type that keeps more overrides Copy. Its message is always UTF-8:
// bytes of the text given that are not are kept as "\xNN".
class sdkError : public SdkError {
 public:
  sdkError(dto::Errors kind, std::string message, std::shared_ptr<const dto::Message> detail = nullptr);

  Err WithMessage(std::string message) const final;
  std::shared_ptr<const dto::Message> CustomData() const override { return customData_; }
  const std::string& Message() const override { return message_; }
  std::string String() const override;
  dto::Errors Type() const override { return errorType_; }

  // Name of the kind; empty for a number without a name.
  std::string TypeStr() const;

 protected:
  // A copy of this error, of its own concrete type.
  virtual std::shared_ptr<sdkError> Copy() const { return std::make_shared<sdkError>(*this); }

 private:
  dto::Errors errorType_;
  std::string message_;
  std::shared_ptr<const dto::Message> customData_;
};

// Why a search for a device of some role failed.
enum DeviceDetectionFailedErrorType : int {
  kDetectionNotFound = 0,      // no device of the wanted role
  kDetectionMultiple = 1,      // more than one device of the wanted role
  kDetectionWrongDevice = 2,   // the device at the given address is not the wanted one
};

// Kind DeviceDetectionFailed, never a detail record. Callers that must tell
// the reasons apart downcast and read ErrType().
class DeviceDetectionFailedError : public sdkError {
 public:
  DeviceDetectionFailedError(std::string message, int errType);
  int ErrType() const { return errType_; }

 protected:
  std::shared_ptr<sdkError> Copy() const override { return std::make_shared<DeviceDetectionFailedError>(*this); }

 private:
  int errType_;
};

// An sdkError of any kind, optionally with a detail record.
Err NewError(dto::Errors kind, std::string message, std::shared_ptr<const dto::Message> detail = nullptr);

// True when the error's kind is one of the listed kinds. err must not be null.
bool IsAnyOf(const Err& err, std::initializer_list<dto::Errors> kinds);

Err ErrRequestTimeout();
Err ErrConnectionClosed();
Err ErrInvalidArgument(const std::string& message);
Err ErrOutOfRequestIDs();
// No request id could be taken though fewer requests than ids are pending:
// the others are held for replies that devices still owe to requests that
// have ended (a reply that came on a reused id would answer the wrong
// request).
Err ErrOutOfRequestIDsHeld();
Err ErrConnectionFailed(const std::string& message);
Err ErrSerialPortBusy(const std::string& message);
Err ErrUnknownRequest(const std::string& path);
Err ErrInvalidRequestData(const std::string& text);
Err ErrInvalidCsvData(const std::string& text);
Err ErrInvalidData(const std::string& message);
Err ErrDeviceNotIdentified(int32_t device);
Err ErrConversionFailed(const std::string& message);
Err ErrNoDeviceFound();
Err ErrIOError(const std::string& operation, const std::string& path, const std::string& reason);
Err ErrNotSupported(const std::string& message);
Err ErrDeviceFailed(const std::string& message);
Err ErrOSError(const std::string& message);
Err ErrInternal(const std::string& message);
Err ErrCommandPreEmpted(int32_t command);
Err ErrLockstepNotEnabled();
Err ErrChannelOutOfRange(int32_t channel, const std::string& channelType);
Err ErrDeviceNoAutoResponse(int32_t device);
Err ErrStreamMode(const std::string& message);
Err ErrPvtMode(const std::string& message);
Err ErrPvtDiscontinuity();
Err ErrStreamDiscontinuity();
Err ErrStreamSetupFailed(const std::string& message);
Err ErrPvtSequenceGenerationFailed(const std::string& reason);
Err ErrPvtSetupFailed(const std::string& message);
Err ErrDeviceBusy(const std::string& message);
Err ErrInvalidParkState();
Err ErrTransportAlreadyUsed();
Err ErrInvalidOperation(const std::string& message);
Err ErrNoValueForKey(const std::string& key);
Err ErrDeviceDetectionFailed(const std::string& message, int errType);
Err ErrTimeout(const std::string& message);
Err ErrIncompatibleSharedLibrary(const std::string& message);
Err ErrGe1xGripperMovementFailed(const std::string& message);

}  // namespace errors
