// The 18 request paths of connections: opening, closing, reopening and
// freeing, the per-connection settings, and the generic commands that send
// a command given as text (ASCII) or as numbers (binary); and the events of
// connections.
#include <limits>

#include "binarycommands/binary_command_error.h"
#include "commands/replies.h"
#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "interfaces/interface_manager.h"
#include "utils/format.h"

namespace interfaces {
namespace {

// The message's texts move into the record.
std::unique_ptr<dto::AsciiResponse> ToAsciiResponse(communication::Response&& r) {
  // Only the three texts and the data are taken over by move; the numbers are copied and the type
  // is translated by ToMessageType. The caller gives the response up, so its texts must not be
  // read after this call.
  auto out = std::make_unique<dto::AsciiResponse>();
  out->deviceAddress = r.Device;
  out->axisNumber = r.Axis;
  out->replyFlag = std::move(r.ReplyFlag);
  out->status = std::move(r.Status);
  out->warningFlag = std::move(r.WarningFlag);
  out->data = std::move(r.Data);
  out->messageType = communication::ToMessageType(r.Type);
  return out;
}

// Takes the message by const reference and copies it, unlike ToAsciiResponse, since it holds only
// numbers. The command is read through CommandNumber(), the same accessor the error check in
// genericBinaryCommandImpl uses.
std::unique_ptr<dto::BinaryMessage> ToBinaryMessage(const communication::BinaryMessage& m) {
  auto out = std::make_unique<dto::BinaryMessage>();
  out->deviceAddress = m.Device;
  out->command = m.CommandNumber();
  out->data = m.Data;
  return out;
}

// The binary protocol carries device and command in one byte each; a larger
// number would go out cut to its low byte, as another command or to another
// device.
errors::Err CheckBinaryAddress(const dto::GenericBinaryRequest& req) {
  // The command is brought to a signed 32-bit number first, so that one comparison catches
  // negative values and the %d in the message fits. Both ends are valid: 0 and 255 pass, while 256
  // is refused because its low byte would be 0, and 300 because its low byte would be 44.
  const int32_t command = static_cast<int32_t>(req.command);
  if (command < 0 || command > 255) {
    return errors::ErrInvalidArgument(
        utils::Sprintf("Binary command number %d is out of range (0 to 255).", command));
  }
  if (req.device < 0 || req.device > 255) {
    return errors::ErrInvalidArgument(
        utils::Sprintf("Binary device number %d is out of range (0 to 255).", req.device));
  }
  return nullptr;
}

// Makes the reply of a path that has no data to return: a null error gives the default reply,
// which stands for success, and any other error is moved into the reply.
gateway::Reply Empty(errors::Err err) { return err ? gateway::Reply(std::move(err)) : gateway::Reply(); }

}  // namespace

// Each handler captures this as a plain pointer, so the manager must still exist whenever the
// gateway runs one. Where a step can fail, the handler returns its error before it builds the
// response record, so a caller gets either an error or a filled record.
void interfaceManager::register_() {
  gateway_.DeclareEvent<dto::AlertEventWrapper>(kAlertEvent);
  gateway_.DeclareEvent<dto::UnknownResponseEventWrapper>(kUnknownResponseEvent);
  gateway_.DeclareEvent<dto::DisconnectedEvent>(kDisconnectedEvent);
  gateway_.DeclareEvent<dto::UnknownBinaryResponseEventWrapper>(kBinaryUnknownResponseEvent);
  gateway_.DeclareEvent<dto::BinaryReplyOnlyEventWrapper>(kBinaryReplyOnlyEvent);
  gateway_.Register<dto::OpenInterfaceRequest, dto::OpenInterfaceResponse>(
      "interface/open", [this](dto::OpenInterfaceRequest& req) -> gateway::Reply {
        auto [id, err] = openInterface(req);
        if (err) return err;
        auto r = std::make_unique<dto::OpenInterfaceResponse>();
        r->interfaceId = id;
        return r;
      });
  gateway_.Register<dto::OpenBinaryInterfaceRequest, dto::OpenInterfaceResponse>(
      "binary/interface/open", [this](dto::OpenBinaryInterfaceRequest& req) -> gateway::Reply {
        auto [id, err] = openBinaryInterface(req);
        if (err) return err;
        auto r = std::make_unique<dto::OpenInterfaceResponse>();
        r->interfaceId = id;
        return r;
      });
  gateway_.Register<dto::InterfaceEmptyRequest>(
      "interface/close", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        return Empty(closeInterface(req.interfaceId));
      });
  gateway_.Register<dto::InterfaceEmptyRequest, dto::IntResponse>(
      "interface/reopen", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        auto [session, err] = reopenInterface(req.interfaceId);
        if (err) return err;
        auto r = std::make_unique<dto::IntResponse>();
        // The value is the session that reopenInterface returned, not the interface id: the caller
        // already has the id and goes on using it.
        r->value = session;
        return r;
      });
  gateway_.Register<dto::InterfaceEmptyRequest>(
      "interface/free", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        // Inside the lambda the name free finds the member function before the one of the C
        // library. No result is taken from it, so the reply is empty whatever the id was.
        free(req.interfaceId);
        return {};
      });
  gateway_.Register<dto::InterfaceEmptyRequest>(
      "interface/reset_ids", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        // The ids belong to the request manager of an ASCII connection, so the record is looked up
        // with lookupAscii, and its error is returned before requests_ is touched.
        auto [rec, err] = lookupAscii(req.interfaceId);
        if (err) return err;
        rec->requests_->ResetIDs();
        return {};
      });
  gateway_.Register<dto::InterfaceEmptyRequest, dto::IntResponse>(
      "interface/get_timeout", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        auto [rec, err] = lookupAscii(req.interfaceId);
        if (err) return err;
        // The cast to milliseconds cuts off fractions, so a default of 1500 microseconds is
        // reported as 1.
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               rec->requests_->GetDefaultTimeout())
                               .count();
        auto r = std::make_unique<dto::IntResponse>();
        // The count is 64 bits wide but the response field has 32. A longer timeout is reported as
        // 2147483647 ms, about 24.8 days, instead of wrapping to a wrong or negative number.
        r->value = static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
        return r;
      });
  gateway_.Register<dto::SetInterfaceTimeoutRequest>(
      "interface/set_timeout", [this](dto::SetInterfaceTimeoutRequest& req) -> gateway::Reply {
        auto [rec, err] = lookupAscii(req.interfaceId);
        if (err) return err;
        // Zero is refused here although a generic command accepts it: there it means "use the
        // connection's default", which is the very value being set. The check follows the lookup,
        // so an unusable connection is reported before a bad timeout.
        if (req.timeout <= 0) {
          return errors::ErrInvalidArgument(
              utils::Sprintf("The timeout must be greater than 0 (provided %d).", req.timeout));
        }
        rec->requests_->SetDefaultTimeout(req.TimeoutDuration());
        return {};
      });
  gateway_.Register<dto::InterfaceEmptyRequest, dto::BoolResponse>(
      "interface/get_checksum_enabled", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        auto [rec, err] = lookupAscii(req.interfaceId);
        if (err) return err;
        auto r = std::make_unique<dto::BoolResponse>();
        r->value = rec->protocol_->GetTxChecksumEnabled();
        return r;
      });
  gateway_.Register<dto::SetInterfaceChecksumEnabledRequest>(
      "interface/set_checksum_enabled",
      [this](dto::SetInterfaceChecksumEnabledRequest& req) -> gateway::Reply {
        auto [rec, err] = lookupAscii(req.interfaceId);
        if (err) return err;
        rec->protocol_->SetTxChecksumEnabled(req.isEnabled);
        return {};
      });
  gateway_.Register<dto::InterfaceEmptyRequest, dto::BoolResponse>(
      "interface/get_is_open", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        auto r = std::make_unique<dto::BoolResponse>();
        // Reads the table directly instead of going through lookupAscii, so an id that is not in
        // it answers false rather than an error. The test of found must come first, because it
        // guards the dereference.
        auto found = communications_.Load(req.interfaceId);
        r->value = found && (*found)->IsOpen();
        return r;
      });
  gateway_.Register<dto::GenericCommandRequest, dto::AsciiResponse>(
      "interface/generic_command", [this](dto::GenericCommandRequest& req) -> gateway::Reply {
        auto [responses, err] = genericCommandImpl(req, false);
        if (err) return err;
        // front() needs a non-empty list. genericCommandImpl returns an empty one with every
        // error, so the error check above has to stay ahead of this line.
        return ToAsciiResponse(std::move(responses.front()));
      });
  gateway_.Register<dto::GenericCommandRequest>(
      "interface/generic_command_no_response",
      [this](dto::GenericCommandRequest& req) -> gateway::Reply {
        auto [rec, err] = lookupAscii(req.interfaceId);
        if (err) return err;
        // Nothing is waited for, so the timeout and checkErrors of the request are not read on
        // this path; an error in the reply reports the sending only.
        return Empty(rec->requests_->RequestNoResponse({req.device, req.axis, 0, req.command}));
      });
  gateway_.Register<dto::GenericCommandRequest, dto::GenericCommandResponseCollection>(
      "interface/generic_command_multi_response",
      [this](dto::GenericCommandRequest& req) -> gateway::Reply {
        auto [responses, err] = genericCommandImpl(req, true);
        if (err) return err;
        auto r = std::make_unique<dto::GenericCommandResponseCollection>();
        // The responses keep the order in which the request manager returned them. The loop
        // variable is a non-const reference because each response's texts are moved out.
        for (auto& m : responses) r->responses.emplace_back(ToAsciiResponse(std::move(m)));
        return r;
      });
  gateway_.Register<dto::GenericBinaryRequest, dto::BinaryMessage>(
      "binary/interface/generic_command", [this](dto::GenericBinaryRequest& req) -> gateway::Reply {
        auto [messages, err] = genericBinaryCommandImpl(req, false);
        if (err) return err;
        return ToBinaryMessage(messages.front());
      });
  gateway_.Register<dto::GenericBinaryRequest>(
      "binary/interface/generic_command_no_response",
      [this](dto::GenericBinaryRequest& req) -> gateway::Reply {
        auto [rec, err] = lookupBinary(req.interfaceId);
        if (err) return err;
        // This path does not pass through genericBinaryCommandImpl, so it has to make the range
        // check itself before the numbers are put into a message. As there, the connection is
        // looked up first and its error wins.
        if (auto rangeErr = CheckBinaryAddress(req)) return rangeErr;
        communication::BinaryMessage message;
        message.Device = req.device;
        message.Command = req.command;
        message.Data = req.data;
        return Empty(rec->binaryRequests_->RequestNoResponse(message));
      });
  gateway_.Register<dto::GenericBinaryRequest, dto::BinaryMessageCollection>(
      "binary/interface/generic_command_multi_response",
      [this](dto::GenericBinaryRequest& req) -> gateway::Reply {
        auto [messages, err] = genericBinaryCommandImpl(req, true);
        if (err) return err;
        auto r = std::make_unique<dto::BinaryMessageCollection>();
        for (const auto& m : messages) r->messages.emplace_back(ToBinaryMessage(m));
        return r;
      });
  gateway_.Register<dto::InterfaceEmptyRequest, dto::StringResponse>(
      "interface/to_string", [this](dto::InterfaceEmptyRequest& req) -> gateway::Reply {
        auto r = std::make_unique<dto::StringResponse>();
        auto found = communications_.Load(req.interfaceId);
        // An id that is not in the table still gets a readable text and no error: id 7 gives
        // "Connection 7 (Closed)". A connection that is in the table describes itself.
        r->value = found ? (*found)->ToString()
                         : utils::Sprintf("Connection %d (Closed)", req.interfaceId);
        return r;
      });
}

// Shared by the single and the multi-response path, which differ only in collect. An error at any
// stage returns an empty list with it, so responses collected before the failure are not handed
// out.
std::pair<std::vector<communication::Response>, errors::Err> interfaceManager::genericCommandImpl(
    const dto::GenericCommandRequest& req, bool collect) {
  auto [rec, err] = lookupAscii(req.interfaceId);
  if (err) return {{}, err};
  const communication::Command command{req.device, req.axis, 0, req.command};
  communication::RequestOptions options;
  options.CollectMultiple = collect;
  options.Timeout = req.TimeoutDuration();  // zero: the connection's default
  auto [responses, requestErr] = rec->requests_->Request(command, options);
  if (requestErr) return {{}, requestErr};
  if (req.checkErrors) {
    for (const auto& r : responses) {
      // Only messages of type Reply are checked; others that were collected, which CheckOk is not
      // meant to judge, stay in the result untouched.
      if (r.Type != communication::ResponseType::Reply) continue;
      // The address is compared only for a command to a specific device. With device 3 a reply
      // must pass CheckDeviceAndAxis and then CheckOk; with device 0 it goes straight to CheckOk,
      // whatever device number it carries. The address goes first, so a reply from elsewhere is
      // reported as such and not as a rejected command.
      if (command.Device != 0) {
        if (auto checkErr = commands::CheckDeviceAndAxis(command, r)) return {{}, checkErr};
      }
      if (auto checkErr = commands::CheckOk(r, command)) return {{}, checkErr};
    }
  }
  // The list is a structured binding, which is not moved out implicitly, so without std::move
  // every response would be copied.
  return {std::move(responses), nullptr};
}

std::pair<std::vector<communication::BinaryMessage>, errors::Err>
interfaceManager::genericBinaryCommandImpl(const dto::GenericBinaryRequest& req, bool collect) {
  auto [rec, err] = lookupBinary(req.interfaceId);
  if (err) return {{}, err};
  // Must run before the message is filled and sent, since the request manager is given the numbers
  // as they are.
  if (auto rangeErr = CheckBinaryAddress(req)) return {{}, rangeErr};
  communication::BinaryMessage message;
  message.Device = req.device;
  message.Command = req.command;
  message.Data = req.data;
  communication::RequestOptions options;
  options.CollectMultiple = collect;
  options.Timeout = req.TimeoutDuration();  // zero: the binary default
  auto [messages, requestErr] = rec->binaryRequests_->Request(message, options);
  if (requestErr) return {{}, requestErr};
  // A binary device reports an error as an ordinary message with a special command number, so the
  // request itself succeeds. With checkErrors the first such message turns the whole result into
  // an error built from the sent message and the reply; without it the caller receives the message
  // as data and must recognise it.
  if (req.checkErrors) {
    for (const auto& m : messages) {
      if (m.CommandNumber() == binarycommands::kErrorReplyCommand) {
        return {{}, binarycommands::BinaryCommandErr(message, m)};
      }
    }
  }
  return {std::move(messages), nullptr};
}

}  // namespace interfaces
