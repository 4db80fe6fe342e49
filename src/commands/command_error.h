// The error of an ASCII command that a device rejected: an ordinary library
// error whose kind follows from the reason word of the reply, which also
// keeps the command and the rejecting reply for callers that need them.
#pragma once

#include <memory>
#include <string>

#include "communication/ascii.h"
#include "errors/errors.h"

namespace commands {

class CommandFailedErr : public errors::sdkError {
 public:
  CommandFailedErr(dto::Errors kind, communication::Response reply, communication::Command command,
                   std::string message, std::shared_ptr<dto::Message> detail);

  const communication::Command& Command() const { return command_; }
  const communication::Response& Response() const { return reply_; }
  // The reply's data field: the reason word.
  const std::string& Data() const { return reply_.Data; }

 protected:
  std::shared_ptr<errors::sdkError> Copy() const override { return std::make_shared<CommandFailedErr>(*this); }

 private:
  communication::Response reply_;
  communication::Command command_;
};

// The rejection error of a command and its rejecting reply (see CheckOk).
std::shared_ptr<CommandFailedErr> NewCommandFailedErr(const communication::Response& reply,
                                                     const communication::Command& command);

// A new rejection error with the command, reply, kind and detail record of
// an existing one and a message of the caller's.
std::shared_ptr<CommandFailedErr> NewErrFromExisting(const std::string& message,
                                                    const CommandFailedErr& existing);

// The rejection behind an error, or null when the error is of another sort.
const CommandFailedErr* AsCommandFailed(const errors::Err& err);

}  // namespace commands
