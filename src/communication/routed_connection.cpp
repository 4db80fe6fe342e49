#include "communication/routed_connection.h"

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "communication/log.h"
#include "communication/pipe_name.h"
#include "message_router/cloud.h"
#include "utils/utf8.h"

namespace communication {
namespace {

using namespace std::chrono_literals;

constexpr size_t kOrderedBatches = 10;

std::atomic<int64_t> gapTimeoutMs{10000};
std::atomic<bool> gapTimeoutSet{false};
std::atomic<int64_t> keepAlivePeriodMs{60000};
std::atomic<int64_t> routerTimeoutMs{10000};
std::atomic<bool> routerTimeoutSet{false};

// A duration in milliseconds from the environment, within 1..max; 0 when
// unset or not such a number.
int64_t EnvMilliseconds(const char* name, int64_t max) {
  const char* env = std::getenv(name);
  if (!env || !*env) return 0;
  char* end = nullptr;
  const long long ms = std::strtoll(env, &end, 10);
  if (end && *end == '\0' && ms > 0 && ms <= max) return ms;
  return 0;
}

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
  WriteResult Write(const std::string& data, messagerouter::Deadline deadline,
                    std::string* error) override {
    const WriteResult result = inner_->Write(data, deadline, error);
    if (result == WriteResult::Failed)
      control_->CloseWithErr(utils::NewPlainError("Write failed: " + *error));
    return result;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<utils::CloseChannel> control_;
};

// A stream the stop hook of an opening shares with the JSON-RPC client
// over it: the hook can close it until the opening is over, whoever holds
// it by then.
class SharedStream final : public messagerouter::ByteStream {
 public:
  explicit SharedStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

  long Read(uint8_t* buffer, size_t size, std::string* error) override { return inner_->Read(buffer, size, error); }
  WriteResult Write(const std::string& data, messagerouter::Deadline deadline, std::string* error) override {
    return inner_->Write(data, deadline, error);
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<ByteStream> inner_;
};

}  // namespace

std::chrono::milliseconds RoutedGapTimeout() {
  // Tests of the loaded library shorten it from outside through the
  // environment; the value set in-process wins.
  if (!gapTimeoutSet.load()) {
    if (int64_t ms = EnvMilliseconds(kGapTimeoutEnv, 10000)) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(gapTimeoutMs.load());
}
std::chrono::milliseconds RouterTimeout() {
  if (!routerTimeoutSet.load()) {
    if (int64_t ms = EnvMilliseconds(kRouterTimeoutEnv, 10000)) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(routerTimeoutMs.load());
}
void SetRouterTimeout(std::chrono::milliseconds timeout) {
  routerTimeoutMs = timeout.count();
  routerTimeoutSet = true;
}
size_t LineBatchCost(const std::vector<std::string>& batch) {
  size_t cost = sizeof batch;
  for (const auto& line : batch) cost += sizeof line + line.size();
  return cost;
}
void SetRoutedGapTimeout(std::chrono::milliseconds timeout) {
  gapTimeoutMs = timeout.count();
  gapTimeoutSet = true;
}
std::chrono::milliseconds RoutedKeepAlivePeriod() {
  return std::chrono::milliseconds(keepAlivePeriodMs.load());
}
void SetRoutedKeepAlivePeriod(std::chrono::milliseconds period) { keepAlivePeriodMs = period.count(); }

std::pair<RoutedClient, errors::Err> DialRPC(std::unique_ptr<messagerouter::ByteStream> stream,
                                             std::chrono::milliseconds apiTimeout, bool reliable) {
  RoutedClient c;
  c.control = std::make_shared<utils::CloseChannel>();
  c.router = std::make_shared<RouterCalls>();
  auto control = c.control;
  try {
    c.router->rpc = std::make_unique<messagerouter::RpcClient>(
        std::make_unique<ConnectionSpy>(std::move(stream), control),
        [control](const std::string& text) {
          control->CloseWithErr(utils::NewPlainError("Connection failed: " + text));
        },
        apiTimeout);
  } catch (const std::system_error& e) {
    // Its threads cannot start (the host is at its thread limit); the
    // stream went with the half-built client.
    return {RoutedClient{}, errors::ErrInternal(std::string("Cannot start the message router client: ") + e.what())};
  }
  c.router->api = std::make_unique<messagerouter::RouterAPI>(*c.router->rpc, apiTimeout);
  c.isReliable = reliable;
  return {std::move(c), nullptr};
}

// Receives the batches and errors the router sends for this connection. It
// lives as long as the JSON-RPC client's handlers; the connection's close
// joins the dispatcher before it lets go of the client, and a write that
// still holds the client then runs inside a call on the connection.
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
    conn_.client_.control->CloseWithErr(utils::NewPlainError(utils::PeerText(message)));
  }

 private:
  RoutedConnection& conn_;
};

RoutedConnection::RoutedConnection(RoutedClient client, std::string name)
    : client_(std::move(client)),
      callTimeout_(client_.router->api->Timeout()),
      name_(std::move(name)),
      ordering_(kOrderedBatches, RoutedGapTimeout(),
                [control = client_.control] {
                  control->CloseWithErr(
                      utils::NewPlainError("Missing packet caused connection interruption"));
                },
                {kRoutedOrderingBytes, &LineBatchCost}) {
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

std::shared_ptr<RouterCalls> RoutedConnection::Router() {
  std::lock_guard lock(lock_);
  return client_.router;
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
  return WriteLinesUntil(lines, std::chrono::steady_clock::now() + callTimeout_);
}

CommErr RoutedConnection::WriteLinesUntil(const std::vector<std::string>& lines,
                                          Deadline deadline) {
  if (IsClosed()) return ErrConnectionClosed();
  // After a fault nothing more goes to the router: the link may hold half a
  // message, and the reason is what the caller needs.
  auto ended = [this]() -> CommErr {
    if (!client_.control->IsClosed()) return nullptr;
    auto reason = client_.control->Reason();
    return reason ? ErrConnectionFailed(reason->Message()) : ErrConnectionClosed();
  };
  if (CommErr err = ended()) return err;
  const utils::Turn::Held turn = writerTurn_.HoldUntil(deadline);
  if (!turn) return ErrWriteTimeout("Writeline error " + name_ + ": no turn to write before the time-out");
  // Held for this call only: a close meanwhile lets go of the connection's
  // share, and the client goes when this call returns.
  const std::shared_ptr<RouterCalls> router = Router();
  if (!router) return ErrConnectionClosed();
  CommErr result = ended();  // a fault while this call waited for its turn
  bool sentSome = false;
  for (size_t i = 0; !result && i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) {
      result = ErrInvalidArgument("Empty input is invalid");
      break;
    }
    bool timedOut = false;
    const uint32_t number = nextMessageID_.load();
    if (auto err = router->api->WriteLine(name_, line, number, deadline, &timedOut)) {
      if (IsClosed()) {
        // The connection's own close cut the write short (the stream's
        // close waits for a write in progress and fails those after it).
        result = ErrConnectionClosed();
        break;
      }
      if (timedOut && !sentSome) {
        // Nothing of this call went out: the link is as it was.
        result = ErrWriteTimeout(err->Message());
        break;
      }
      const bool late = timedOut || std::chrono::steady_clock::now() >= deadline;
      if (timedOut) {
        err = utils::NewPlainError(err->Message() + " (after part of the lines went out)");
      }
      client_.control->CloseWithErr(err);  // a failure of the stream closed it already
      result = late ? ErrWriteCutOff(err->Message()) : ErrConnectionFailed(err->Message());
      break;
    }
    sentSome = true;
    nextMessageID_.store(number + 1);  // wraps after 4294967295
  }
  return result;
}

CommErr RoutedConnection::Close() {
  std::lock_guard closeGuard(closeLock_);
  // From here on no call takes the router client; the last holder frees it.
  std::shared_ptr<RouterCalls> router;
  {
    std::lock_guard lock(lock_);
    if (isClosed_) return nullptr;
    isClosed_ = true;
    router = std::move(client_.router);
  }
  {
    std::lock_guard closing(closingLock_);
    closing_ = true;
  }
  closingCv_.notify_all();
  const bool coolDown = !client_.control->IsClosed();
  client_.control->Close();
  // The ordering stops before the cool-down: a callback blocked on a full
  // ordering returns, the dispatcher drains what the router sent meanwhile
  // and the JSON-RPC reader gets to the cool-down's answer. The lines
  // nobody will read are dropped.
  ordering_.Stop();
  utils::PlainErr cooldown;
  if (coolDown) cooldown = router->api->Cooldown(name_);
  // Its threads end and a call under way fails at once; the stream (its
  // descriptor) goes with the last holder: here, or a write under way as
  // it returns.
  router->rpc->Close();
  if (keepAlive_.joinable()) keepAlive_.join();
  router.reset();
  if (cooldown) return ErrConnectionFailed(cooldown->Message());
  return nullptr;
}

errors::Err RoutedConnection::StartKeepAlive() {
  try {
    keepAlive_ = std::thread([this] { KeepAliveLoop(); });
  } catch (const std::system_error& e) {
    return errors::ErrInternal(std::string("Cannot start the keep-alive worker: ") + e.what());
  }
  return nullptr;
}

void RoutedConnection::KeepAliveLoop() {
  uint32_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(closingLock_);
      if (closingCv_.wait_for(lock, RoutedKeepAlivePeriod(), [this] { return closing_; })) return;
    }
    const uint32_t current = nextMessageID_.load();
    if (current != seen) {
      seen = current;
      continue;
    }
    const std::shared_ptr<RouterCalls> router = Router();
    if (!router) return;
    if (auto err = router->api->CheckConnection()) {
      client_.control->CloseWithErr(err);
      return;
    }
  }
}

std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenRoutedConnection(
    RoutedClient client, const std::string& name, bool resolve) {
  using Result = std::pair<std::shared_ptr<RoutedConnection>, errors::Err>;
  auto [versions, err] = client.router->api->ExchangeVersions();
  if (err) {
    client.router->rpc->Close();
    return Result(nullptr, errors::ErrConnectionFailed(err->Message()));
  }
  std::string resolved = name;
  if (resolve) {
    auto [found, resolveErr] = client.router->api->ResolveConnectionName(name);
    if (resolveErr) {
      client.router->rpc->Close();
      return Result(nullptr, errors::ErrConnectionFailed(resolveErr->Message()));
    }
    resolved = found;
  }
  const bool reliable = client.isReliable;
  auto conn = std::make_shared<RoutedConnection>(std::move(client), resolved);
  if (auto orderErr = conn->ordering_.Reset()) {
    conn->client_.control->CloseWithErr(orderErr);
    (void)conn->Close();
    return Result(nullptr, errors::ErrInternal(orderErr->Message()));
  }
  // Nobody else holds the connection yet: its client is there.
  RouterCalls& router = *conn->client_.router;
  router.api->RegisterReceiver(std::make_shared<RoutedConnection::Listener>(*conn), versions.Client);
  LogLineWith([&] { return "Opening " + resolved + " (message router)"; });
  if (auto warmErr = router.api->Warmup(resolved)) {
    conn->client_.control->CloseWithErr(warmErr);
    (void)conn->Close();
    return Result(nullptr, errors::ErrConnectionFailed(warmErr->Message()));
  }
  if (!reliable) {
    if (auto keepErr = conn->StartKeepAlive()) {
      conn->client_.control->CloseWithErr(utils::NewPlainError(keepErr->Message()));
      (void)conn->Close();
      return Result(nullptr, keepErr);
    }
  }
  return Result(std::move(conn), nullptr);
}

std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenSerialThroughMessageRouter(
    const std::string& portName, std::stop_token stop) {
  auto [fd, err] = DialLocalMessageRouter(RouterTimeout(), stop);
  if (err) return {nullptr, errors::ErrConnectionFailed("Cannot open: " + err->Message())};
  // A stop closes the stream, which fails the router call waiting.
  std::shared_ptr<messagerouter::ByteStream> link = std::make_shared<messagerouter::SocketStream>(fd);
  const std::stop_callback hook(stop, [link] { link->Close(); });
  auto [client, dialErr] = DialRPC(std::make_unique<SharedStream>(link), RouterTimeout(), true);
  if (dialErr) return {nullptr, dialErr};
  return OpenRoutedConnection(std::move(client), portName, false);
}

std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenNetworkShare(
    const std::string& hostName, int32_t port, const std::string& connectionName, std::stop_token stop) {
  auto [stream, err] = messagerouter::DialTcp(hostName, port, RouterTimeout(), stop);
  if (err)
    return {nullptr, errors::ErrConnectionFailed("Cannot establish TCP connection: " + err->Message())};
  std::shared_ptr<messagerouter::ByteStream> link = std::move(stream);
  const std::stop_callback hook(stop, [link] { link->Close(); });
  auto [client, dialErr] = DialRPC(std::make_unique<SharedStream>(link), RouterTimeout(), true);
  if (dialErr) return {nullptr, dialErr};
  return OpenRoutedConnection(std::move(client), connectionName, true);
}

std::chrono::milliseconds CloudApiTimeout() {
  if (int64_t ms = EnvMilliseconds(kCloudTimeoutEnv, 20000)) return std::chrono::milliseconds(ms);
  return 20s;
}

std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenIoTConnection(
    const std::string& cloudId, const std::string& connectionName, const std::string& realm,
    const std::string& token, const std::string& api, std::stop_token stop) {
  // The host's names go into MQTT texts and topic levels: what MQTT cannot
  // carry, or what would make a subscription a wildcard, is refused before
  // anything goes out.
  if (auto bad = messagerouter::CheckCloudNames("Realm", realm, cloudId); !bad.empty())
    return {nullptr, errors::ErrInvalidArgument(bad)};
  messagerouter::CloudConfig config;
  config.ID = messagerouter::NewUuid();
  if (config.ID.empty()) return {nullptr, errors::ErrConnectionFailed("Could not generate UUID for connection")};
  config.API = api;
  config.Token = token;
  config.Realm = realm;
  config.Router = cloudId;
  auto [stream, err] = messagerouter::NewMqttIoClient(&config, stop);
  if (err) {
    return {nullptr, errors::ErrConnectionFailed("Connecting to IoT failed: " + err->Message() +
                                                 " - Check Internet connection")};
  }
  // The router's first answers may be long in coming: a stop closes the
  // link, which fails the call waiting for one.
  std::shared_ptr<messagerouter::ByteStream> link = std::move(stream);
  const std::stop_callback hook(stop, [link] { link->Close(); });
  auto [client, dialErr] = DialRPC(std::make_unique<SharedStream>(link), CloudApiTimeout(), false);
  if (dialErr) return {nullptr, dialErr};
  if (client.router->api->CheckConnection()) {
    client.router->rpc->Close();
    return {nullptr, errors::ErrConnectionFailed("Establishing connection failed - check Cloud ID")};
  }
  return OpenRoutedConnection(std::move(client), connectionName, true);
}

}  // namespace communication
