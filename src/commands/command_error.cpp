/*
 * Turns a rejecting reply and its command into a CommandFailedErr. Both factories end in Build,
 * which derives the error's kind, its stored reply and its detail record from one and the same
 * reply, so these cannot disagree. The factories differ in the message alone: one composes it from
 * the reason word, the other takes the caller's.
 */
#include "commands/command_error.h"

#include "commands/replies.h"
#include "dto/error_data.h"
#include "utils/utf8.h"

namespace commands {
namespace {

// The reply's data goes into the record as received; only the message text passes it through
// PeerText.
std::shared_ptr<dto::Message> Detail(const communication::Response& reply,
                                     const communication::Command& command) {
  auto data = std::make_shared<dto::ExceptionsCommandFailedExceptionData>();
  data->command = command.Command;
  data->responseData = reply.Data;
  data->replyFlag = reply.ReplyFlag;
  data->status = reply.Status;
  data->warningFlag = reply.WarningFlag;
  data->deviceAddress = reply.Device;
  data->axisNumber = reply.Axis;
  data->id = reply.ID;
  return data;
}

constexpr const char* kRemoteAdvice =
    " (Change the comm.ethercat.remote device setting to 0 to switch to local control.)";

std::shared_ptr<CommandFailedErr> Build(std::string message, const communication::Response& reply,
                                        const communication::Command& command) {
  // Compares the whole data field, the same word that ReasonKind maps to RemoteMode.
  // NewErrFromExisting comes through here too, so its caller's message should not already contain
  // the advice.
  if (reply.Data == "REMOTE") message += kRemoteAdvice;
  return std::make_shared<CommandFailedErr>(ReasonKind(reply.Data), reply, command,
                                            std::move(message), Detail(reply, command));
}

}  // namespace

CommandFailedErr::CommandFailedErr(dto::Errors kind, communication::Response reply,
                                   communication::Command command, std::string message,
                                   std::shared_ptr<dto::Message> detail)
    : errors::sdkError(kind, std::move(message), std::move(detail)),
      reply_(std::move(reply)),
      command_(std::move(command)) {}

std::shared_ptr<CommandFailedErr> NewCommandFailedErr(const communication::Response& reply,
                                                     const communication::Command& command) {
  std::string message = "Command \"" + command.Command + "\" rejected: " + utils::PeerText(reply.Data) + ": " +
                        std::string(ReasonDescription(reply.Data));
  return Build(std::move(message), reply, command);
}

std::shared_ptr<CommandFailedErr> NewErrFromExisting(const std::string& message,
                                                    const CommandFailedErr& existing) {
  return Build(message, existing.Response(), existing.Command());
}

// An empty err gives null as well. The result points into the error that err owns and must not
// outlive it.
const CommandFailedErr* AsCommandFailed(const errors::Err& err) {
  return dynamic_cast<const CommandFailedErr*>(err.get());
}

}  // namespace commands
