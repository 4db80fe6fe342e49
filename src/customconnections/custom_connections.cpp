#include "customconnections/custom_connections.h"

#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "utils/utf8.h"

namespace customconnections {
namespace {

// The plain closed state becomes the closed-connection failure, any other
// closing error (the transport's errorMessage, quoted as a peer's text) a
// failed connection with its text.
communication::CommErr PipeFailure(const utils::PlainErr& err) {
  if (err == utils::ErrPipeClosed()) return communication::ErrConnectionClosed();
  return communication::ErrConnectionFailed(err->Message());
}

}  // namespace

transport::transport() = default;

errors::Err transport::BindToConnection() {
  if (rx_.IsClosed()) return errors::ErrConnectionClosed();
  if (isBound_.exchange(true)) return errors::ErrTransportAlreadyUsed();
  return nullptr;
}

void transport::CloseWith(utils::PlainErr err) {
  std::lock_guard guard(closeLock_);
  tx_.Close(err);
  rx_.Close(err);
}

std::pair<std::string, communication::CommErr> transport::ReadFromTransport() {
  auto result = tx_.Read();
  if (result.err) return {std::string(), PipeFailure(result.err)};
  return {std::move(*result.item), nullptr};
}

communication::CommErr transport::WriteFromTransport(const std::string& message) {
  if (message.empty()) return communication::ErrInvalidArgument("Message is an empty string");
  if (auto err = rx_.Write(message)) return PipeFailure(err);
  return nullptr;
}

communication::CommErr transport::Close() {
  CloseWith(nullptr);
  return nullptr;
}

bool transport::IsClosed() { return rx_.IsClosed(); }

communication::CommErr transport::Read(int32_t, std::vector<uint8_t>* out) {
  out->clear();
  return communication::ErrNotSupported("Not implemented");
}

communication::CommErr transport::ReadLine(std::string* line) {
  auto result = rx_.Read();
  if (result.err) {
    line->clear();
    return PipeFailure(result.err);
  }
  // Like the stream transports: no terminator, no surrounding white space.
  line->assign(communication::TrimSpace(*result.item));
  return nullptr;
}

communication::CommErr transport::Write(std::span<const uint8_t>) {
  return communication::ErrNotSupported("Not implemented");
}

communication::CommErr transport::WriteLines(const std::vector<std::string>& lines) {
  return WriteLinesUntil(lines, communication::kNoDeadline);
}

communication::CommErr transport::WriteLinesUntil(const std::vector<std::string>& lines,
                                                  communication::Deadline deadline) {
  for (size_t i = 0; i < lines.size(); i++) {
    auto err = tx_.WriteUntil(lines[i], deadline);
    if (!err) continue;
    if (err != utils::ErrPipeTimeout()) return PipeFailure(err);
    // A line the host did not fetch in time was taken back. When it was the
    // first, nothing went out and the transport goes on as it was; after
    // part of a command went out the device would wait for the rest, so the
    // transport closes, as a stream cut off part way does.
    if (i == 0) return communication::ErrWriteTimeout("The host did not fetch the line before the time-out");
    const std::string reason = "The host did not fetch the line before the time-out (" +
                               std::to_string(i) + " of " + std::to_string(lines.size()) +
                               " lines sent); the connection was closed, since a partly written "
                               "command leaves the stream undefined";
    CloseWith(utils::NewPlainError(reason));
    return communication::ErrWriteCutOff(reason);
  }
  return nullptr;
}

std::pair<std::shared_ptr<transport>, errors::Err> customConnections::getTransport(int32_t id) const {
  auto found = transports_.Load(id);
  if (!found) return {nullptr, errors::ErrConnectionClosed()};
  return {*found, nullptr};
}

std::pair<std::shared_ptr<communication::IO>, errors::Err> customConnections::GetAndBindTransport(
    int32_t transportId) {
  auto [t, err] = getTransport(transportId);
  if (err) return {nullptr, err};
  if (auto bindErr = t->BindToConnection()) return {nullptr, bindErr};
  return {t, nullptr};
}

void customConnections::register_() {
  gateway_.Register<dto::EmptyRequest, dto::CustomInterfaceOpenResponse>(
      "custom/interface/open", [this](dto::EmptyRequest&) -> gateway::Reply {
        auto t = std::make_shared<transport>();
        // The id is set before anyone can look the transport up by it.
        std::shared_ptr<transport> stored = t;
        const int32_t id = transports_.Store(std::move(stored));
        t->SetID(id);
        auto r = std::make_unique<dto::CustomInterfaceOpenResponse>();
        r->transportId = id;
        return r;
      });
  gateway_.Register<dto::CustomInterfaceCloseRequest>(
      "custom/interface/close", [this](dto::CustomInterfaceCloseRequest& req) -> gateway::Reply {
        auto found = transports_.Load(req.transportId);
        if (!found) return {};
        (*found)->CloseWith(req.errorMessage.empty() ? nullptr
                                                     : utils::NewPlainError(utils::PeerText(req.errorMessage)));
        return {};
      });
  gateway_.Register<dto::CustomInterfaceCloseRequest>(
      "custom/interface/free", [this](dto::CustomInterfaceCloseRequest& req) -> gateway::Reply {
        auto found = transports_.Delete(req.transportId);
        // Closing wakes every blocked read and write at once and waits only
        // for them to leave, so it is done here rather than on a worker.
        if (found) (*found)->CloseWith(nullptr);
        return {};
      });
  gateway_.Register<dto::CustomInterfaceReadRequest, dto::StringResponse>(
      "custom/interface/read", [this](dto::CustomInterfaceReadRequest& req) -> gateway::Reply {
        auto [t, err] = getTransport(req.transportId);
        if (err) return err;
        auto [line, readErr] = t->ReadFromTransport();
        if (readErr) return communication::ConvertCommErr(readErr);
        auto r = std::make_unique<dto::StringResponse>();
        r->value = std::move(line);
        return r;
      });
  gateway_.Register<dto::CustomInterfaceWriteRequest>(
      "custom/interface/write", [this](dto::CustomInterfaceWriteRequest& req) -> gateway::Reply {
        auto [t, err] = getTransport(req.transportId);
        if (err) return err;
        if (auto writeErr = t->WriteFromTransport(req.message)) {
          return communication::ConvertCommErr(writeErr);
        }
        return {};
      });
}

std::unique_ptr<customConnections> NewCustomConnections(ioc::GatewayManager& gateway) {
  auto m = std::make_unique<customConnections>(gateway);
  m->register_();
  return m;
}

}  // namespace customconnections
