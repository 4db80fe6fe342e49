// The error of a binary-protocol command that the device answered with an
// error reply (command 255, the data being the error code). Its kind is
// always BinaryCommandFailed; it keeps the sent command and the reply.
#pragma once

#include <cstdint>
#include <memory>

#include "communication/binary_protocol.h"
#include "errors/errors.h"

namespace binarycommands {

inline constexpr int32_t kErrorReplyCommand = 255;

class BinaryCommandError : public errors::sdkError {
 public:
  BinaryCommandError(communication::BinaryMessage command, communication::BinaryMessage reply);

  const communication::BinaryMessage& Command() const { return command_; }
  const communication::BinaryMessage& Reply() const { return reply_; }
  // The reply's data: the device's error code.
  int32_t Data() const { return reply_.Data; }
  int32_t ErrCode() const { return reply_.Data; }

 protected:
  std::shared_ptr<errors::sdkError> Copy() const override { return std::make_shared<BinaryCommandError>(*this); }

 private:
  communication::BinaryMessage command_;
  communication::BinaryMessage reply_;
};

// "Command <n> with data <d> resulted in error code <code>."
errors::Err BinaryCommandErr(const communication::BinaryMessage& command,
                             const communication::BinaryMessage& reply);

// The binary command error behind an error, or null when it is of another sort.
const BinaryCommandError* AsBinaryCommandError(const errors::Err& err);

}  // namespace binarycommands
