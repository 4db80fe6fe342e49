/*
 * Packs a failed binary command and its reply into one error value that travels as a general
 * errors::Err. BinaryCommandErr creates it and AsBinaryCommandError gets it back, with both
 * messages intact.
 */
#include "binarycommands/binary_command_error.h"

#include "dto/error_data.h"
#include "utils/format.h"

namespace binarycommands {
namespace {

std::shared_ptr<dto::Message> ErrorCodeDetail(int32_t code) {
  auto data = std::make_shared<dto::ExceptionsBinaryCommandFailedExceptionData>();
  data->responseData = code;
  return data;
}

}  // namespace

// The base is built first, so its message and detail come from the parameters, not from the
// members.
BinaryCommandError::BinaryCommandError(communication::BinaryMessage command,
                                       communication::BinaryMessage reply)
    : errors::sdkError(dto::Errors::BinaryCommandFailed,
                       utils::Sprintf("Command %d with data %d resulted in error code %d.",
                                      command.CommandNumber(), command.Data, reply.Data),
                       ErrorCodeDetail(reply.Data)),
      command_(command),
      reply_(reply) {}

errors::Err BinaryCommandErr(const communication::BinaryMessage& command,
                             const communication::BinaryMessage& reply) {
  return std::make_shared<BinaryCommandError>(command, reply);
}

const BinaryCommandError* AsBinaryCommandError(const errors::Err& err) {
  // An empty error gives null too.
  return dynamic_cast<const BinaryCommandError*>(err.get());
}

}  // namespace binarycommands
