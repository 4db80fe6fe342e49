#include "communication/routed_connection.h"

#include <atomic>

#include "communication/log.h"
#include "communication/pipe_name.h"

namespace communication {
namespace {

using namespace std::chrono_literals;

constexpr size_t kOrderedBatches = 10;
constexpr auto kRouterTimeout = 10s;

std::atomic<int64_t> gapTimeoutMs{10000};
std::atomic<int64_t> keepAlivePeriodMs{60000};

// Turns every failure of the stream into the close of the connection.
class ConnectionSpy final : public messagerouter::ByteStream {
 public:
  ConnectionSpy(std::unique_ptr<ByteStream> inner, std::shared_ptr<utils::CloseChannel> control)
      : inner_(std::move(inner)), control_(std::move(control)) {}

  long Read(uint8_t* buffer, size_t size, std::string* error) override {
    long n = inner_->Read(buffer, size, error);
    if (n == 0) {
      control_->CloseWithErr(utils::NewPlainError("Connection closed by the remote host"));
    } else if (n < 0) {
      control_->CloseWithErr(utils::NewPlainError("Connection failed: " + *error));
    }
    return n;
  }
  bool Write(const std::string& data, std::string* error) override {
    if (inner_->Write(data, error)) return true;
    control_->CloseWithErr(utils::NewPlainError("Write failed: " + *error));
    return false;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<utils::CloseChannel> control_;
};

}  // namespace

std::chrono::milliseconds RoutedGapTimeout() { return std::chrono::milliseconds(gapTimeoutMs.load()); }
void SetRoutedGapTimeout(std::chrono::milliseconds timeout) { gapTimeoutMs = timeout.count(); }
std::chrono::milliseconds RoutedKeepAlivePeriod() {
  return std::chrono::milliseconds(keepAlivePeriodMs.load());
}
void SetRoutedKeepAlivePeriod(std::chrono::milliseconds period) { keepAlivePeriodMs = period.count(); }

RoutedClient DialRPC(std::unique_ptr<messagerouter::ByteStream> stream,
                     std::chrono::milliseconds apiTimeout, bool reliable) {
  RoutedClient c;
  c.control = std::make_shared<utils::CloseChannel>();
  auto control = c.control;
  c.rpc = std::make_unique<messagerouter::RpcClient>(
      std::make_unique<ConnectionSpy>(std::move(stream), control),
      [control](const std::string& text) {
        control->CloseWithErr(utils::NewPlainError("Connection failed: " + text));
      });
  c.api = std::make_unique<messagerouter::RouterAPI>(*c.rpc, apiTimeout);
  c.isReliable = reliable;
  return c;
}

// Receives the batches and errors the router sends for this connection. It
// lives as long as the JSON-RPC client's handlers, which the connection
// closes (joining the dispatcher) before it goes away.
class RoutedConnection::Listener final : public messagerouter::Receiver {
 public:
  Listener(RoutedConnection& conn) : conn_(conn) {}

  void Reply(const std::string& name, std::vector<std::string> batch, uint32_t batchNo) override {
    if (name != conn_.name_) return;
    if (auto err = conn_.ordering_.Write(std::move(batch), batchNo))
      conn_.client_.control->CloseWithErr(utils::NewPlainError("Write failed: " + err->Message()));
  }
  void Error(const std::string& name, const std::string& message) override {
    if (name != conn_.name_) return;
    conn_.client_.control->CloseWithErr(utils::NewPlainError(message));
  }

 private:
  RoutedConnection& conn_;
};

RoutedConnection::RoutedConnection(RoutedClient client, std::string name)
    : client_(std::move(client)),
      name_(std::move(name)),
      ordering_(kOrderedBatches, RoutedGapTimeout(), [control = client_.control] {
        control->CloseWithErr(utils::NewPlainError("Missing packet caused connection interruption"));
      }) {
  wakeSubscription_ = client_.control->Channel().Subscribe([this] { ordering_.OrderedData().Wake(); });
}

RoutedConnection::~RoutedConnection() {
  (void)Close();
  client_.control->Channel().Unsubscribe(wakeSubscription_);
}

bool RoutedConnection::IsClosed() {
  std::lock_guard lock(lock_);
  return isClosed_;
}

CommErr RoutedConnection::Read(int32_t, std::vector<uint8_t>*) {
  return ErrNotSupported("Read is not supported over routed connection. Use ReadLine instead.");
}

CommErr RoutedConnection::Write(std::span<const uint8_t>) {
  return ErrNotSupported("Write is not supported over routed connection. Use WriteLine instead.");
}

CommErr RoutedConnection::ReadLine(std::string* line) {
  if (IsClosed()) return ErrConnectionClosed();
  std::lock_guard reader(readerLock_);
  for (;;) {
    if (lastBatchIndex_ < lastBatch_.size()) {
      *line = std::string(TrimSpace(lastBatch_[lastBatchIndex_++]));
      return nullptr;
    }
    auto batch = ordering_.OrderedData().Pop([this] { return client_.control->IsClosed(); });
    if (batch) {
      lastBatch_ = std::move(*batch);
      lastBatchIndex_ = 0;
      continue;
    }
    auto err = client_.control->Channel().TryReceive();
    if (err && *err) return ErrConnectionFailed((*err)->Message());
    return ErrConnectionClosed();
  }
}

CommErr RoutedConnection::WriteLines(const std::vector<std::string>& lines) {
  if (IsClosed()) return ErrConnectionClosed();
  std::lock_guard writer(writerLock_);
  for (const auto& line : lines) {
    if (line.empty()) return ErrInvalidArgument("Empty input is invalid");
    if (auto err = client_.api->WriteLine(name_, line, nextMessageID_)) {
      client_.control->CloseWithErr(err);
      return ErrConnectionFailed(err->Message());
    }
    ++nextMessageID_;  // wraps after 4294967295
  }
  return nullptr;
}

CommErr RoutedConnection::Close() {
  std::lock_guard lock(lock_);
  if (isClosed_) return nullptr;
  isClosed_ = true;
  {
    std::lock_guard closing(closingLock_);
    closing_ = true;
  }
  closingCv_.notify_all();
  utils::PlainErr cooldown;
  if (!client_.control->IsClosed()) {
    client_.control->Close();
    cooldown = client_.api->Cooldown(name_);
  }
  // The ordering stops first: a callback blocked on a full ordering returns,
  // so closing the client can join its dispatcher.
  ordering_.Stop();
  client_.rpc->Close();
  if (keepAlive_.joinable()) keepAlive_.join();
  if (cooldown) return ErrConnectionFailed(cooldown->Message());
  return nullptr;
}

void RoutedConnection::StartKeepAlive() {
  keepAlive_ = std::thread([this] { KeepAliveLoop(); });
}

void RoutedConnection::KeepAliveLoop() {
  uint32_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(closingLock_);
      if (closingCv_.wait_for(lock, RoutedKeepAlivePeriod(), [this] { return closing_; })) return;
    }
    uint32_t current;
    {
      std::lock_guard writer(writerLock_);
      current = nextMessageID_;
    }
    if (current != seen) {
      seen = current;
      continue;
    }
    if (auto err = client_.api->CheckConnection()) {
      client_.control->CloseWithErr(err);
      return;
    }
  }
}

std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenRoutedConnection(
    RoutedClient client, const std::string& name, bool resolve) {
  using Result = std::pair<std::shared_ptr<RoutedConnection>, errors::Err>;
  auto [versions, err] = client.api->ExchangeVersions();
  if (err) {
    client.rpc->Close();
    return Result(nullptr, errors::ErrConnectionFailed(err->Message()));
  }
  std::string resolved = name;
  if (resolve) {
    auto [found, resolveErr] = client.api->ResolveConnectionName(name);
    if (resolveErr) {
      client.rpc->Close();
      return Result(nullptr, errors::ErrConnectionFailed(resolveErr->Message()));
    }
    resolved = found;
  }
  const bool reliable = client.isReliable;
  auto conn = std::make_shared<RoutedConnection>(std::move(client), resolved);
  conn->ordering_.Reset();
  conn->client_.api->RegisterReceiver(std::make_shared<RoutedConnection::Listener>(*conn),
                                      versions.Client);
  LogLineWith([&] { return "Opening " + resolved + " (message router)"; });
  if (auto warmErr = conn->client_.api->Warmup(resolved)) {
    conn->client_.control->CloseWithErr(warmErr);
    (void)conn->Close();
    return Result(nullptr, errors::ErrConnectionFailed(warmErr->Message()));
  }
  if (!reliable) conn->StartKeepAlive();
  return Result(std::move(conn), nullptr);
}

std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenSerialThroughMessageRouter(
    const std::string& portName) {
  auto [fd, err] = DialLocalMessageRouter();
  if (err) return {nullptr, errors::ErrConnectionFailed("Cannot open: " + err->Message())};
  auto client = DialRPC(std::make_unique<messagerouter::SocketStream>(fd), kRouterTimeout, true);
  return OpenRoutedConnection(std::move(client), portName, false);
}

std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenNetworkShare(
    const std::string& hostName, int32_t port, const std::string& connectionName) {
  auto [stream, err] = messagerouter::DialTcp(hostName, port, kRouterTimeout);
  if (err)
    return {nullptr, errors::ErrConnectionFailed("Cannot establish TCP connection: " + err->Message())};
  auto client = DialRPC(std::move(stream), kRouterTimeout, true);
  return OpenRoutedConnection(std::move(client), connectionName, true);
}

}  // namespace communication
