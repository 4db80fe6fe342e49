#include "message_router/rpc_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace messagerouter {
namespace {

constexpr size_t kMaxInbox = 64;

// Connects fd to addr within the time limit; empty on success.
std::string ConnectWithin(int fd, const sockaddr* addr, socklen_t len,
                          std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return std::string("connect: ") + std::strerror(errno);
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return "i/o timeout";
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (n < 0 || soErr != 0) return std::string("connect: ") + std::strerror(n < 0 ? errno : soErr);
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

SocketStream::~SocketStream() { ::close(fd_); }

long SocketStream::Read(uint8_t* buffer, size_t size, std::string* error) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    *error = std::string("read: ") + std::strerror(errno);
    return -1;
  }
}

bool SocketStream::Write(const std::string& data, std::string* error) {
  std::lock_guard lock(writeLock_);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::string("write: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void SocketStream::Close() { ::shutdown(fd_, SHUT_RDWR); }

std::pair<std::unique_ptr<ByteStream>, utils::PlainErr> DialTcp(const std::string& host, int port,
                                                                std::chrono::milliseconds timeout) {
  const std::string address = host.find(':') != std::string::npos
                                  ? "[" + host + "]:" + std::to_string(port)
                                  : host + ":" + std::to_string(port);
  auto fail = [&](const std::string& reason) {
    return std::pair<std::unique_ptr<ByteStream>, utils::PlainErr>(
        nullptr, utils::NewPlainError("dial tcp " + address + ": " + reason));
  };
  if (port < 0 || port > 65535) return fail("invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  std::string lastError = "no address";
  int fd = -1;
  for (addrinfo* ai = results; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    lastError = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, timeout);
    if (lastError.empty()) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(results);
  if (fd < 0) return fail(lastError);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::make_unique<SocketStream>(fd), nullptr};
}

RpcClient::RpcClient(std::unique_ptr<ByteStream> stream,
                     std::function<void(const std::string&)> onBroken)
    : stream_(std::move(stream)), onBroken_(std::move(onBroken)) {
  reader_ = std::thread([this] { ReadLoop(); });
  dispatcher_ = std::thread([this] { DispatchLoop(); });
}

RpcClient::~RpcClient() { Close(); }

void RpcClient::RegisterReceiver(const std::string& service,
                                 const std::map<std::string, Handler>& handlers) {
  std::lock_guard lock(lock_);
  for (const auto& [name, handler] : handlers) {
    std::string method = name;
    if (!method.empty()) method[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[0])));
    handlers_[service + "_" + method] = handler;
  }
}

utils::PlainErr RpcClient::Send(const nlohmann::json& message) {
  const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(writeLock_);
  std::string error;
  if (!stream_->Write(line, &error)) return utils::NewPlainError(error);
  return nullptr;
}

std::pair<nlohmann::json, utils::PlainErr> RpcClient::Call(
    const std::string& method, nlohmann::json params, std::chrono::steady_clock::time_point deadline) {
  auto pending = std::make_shared<Pending>();
  uint64_t id;
  {
    std::lock_guard lock(lock_);
    if (closed_ || streamEnded_)
      return {nullptr, utils::NewPlainError(closed_ ? "client is closed" : endText_)};
    id = nextId_++;
    pending_[id] = pending;
  }
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}, {"id", id}};
  if (auto err = Send(request)) {
    std::lock_guard lock(lock_);
    pending_.erase(id);
    return {nullptr, err};
  }
  std::unique_lock lock(lock_);
  if (!cv_.wait_until(lock, deadline, [&] { return pending->done; })) {
    pending_.erase(id);
    return {nullptr, utils::NewPlainError("timeout")};
  }
  if (pending->error) return {nullptr, pending->error};
  return {std::move(pending->result), nullptr};
}

utils::PlainErr RpcClient::Notify(const std::string& method, nlohmann::json params) {
  {
    std::lock_guard lock(lock_);
    if (closed_) return utils::NewPlainError("client is closed");
  }
  return Send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

void RpcClient::FailAllPending(const std::string& text) {
  std::lock_guard lock(lock_);
  if (!streamEnded_) {
    streamEnded_ = true;
    endText_ = text;
  }
  for (auto& [id, p] : pending_) {
    p->done = true;
    p->error = utils::NewPlainError(text);
  }
  pending_.clear();
  cv_.notify_all();
}

void RpcClient::ReadLoop() {
  JsonStreamDecoder decoder;
  uint8_t buffer[4096];
  std::vector<nlohmann::json> values;
  for (;;) {
    std::string error;
    long n = stream_->Read(buffer, sizeof buffer, &error);
    if (n <= 0) {
      FailAllPending(n == 0 ? "EOF" : error);
      return;
    }
    values.clear();
    if (!decoder.Feed(std::string_view(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n)),
                      &values, &error)) {
      FailAllPending(error);
      if (onBroken_) onBroken_(error);
      stream_->Close();
      return;
    }
    for (auto& v : values) {
      if (v.is_array()) {
        for (auto& m : v) HandleMessage(std::move(m));
      } else {
        HandleMessage(std::move(v));
      }
    }
  }
}

void RpcClient::HandleMessage(nlohmann::json message) {
  if (!message.is_object()) return;
  if (message.contains("method")) {
    std::unique_lock lock(lock_);
    cv_.wait(lock, [&] { return inbox_.size() < kMaxInbox || closed_; });
    if (closed_) return;
    inbox_.push_back(std::move(message));
    cv_.notify_all();
    return;
  }
  // An answer to one of our calls.
  auto idIt = message.find("id");
  if (idIt == message.end() || !idIt->is_number_unsigned()) return;
  const uint64_t id = idIt->get<uint64_t>();
  std::lock_guard lock(lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto& p = *it->second;
  p.done = true;
  auto err = message.find("error");
  if (err != message.end() && !err->is_null()) {
    std::string text = "unknown error";
    if (err->is_object() && err->contains("message") && (*err)["message"].is_string())
      text = (*err)["message"].get<std::string>();
    p.error = utils::NewPlainError(text);
  } else {
    auto result = message.find("result");
    p.result = result == message.end() ? nlohmann::json() : std::move(*result);
  }
  pending_.erase(it);
  cv_.notify_all();
}

void RpcClient::DispatchLoop() {
  for (;;) {
    nlohmann::json message;
    Handler handler;
    {
      std::unique_lock lock(lock_);
      cv_.wait(lock, [&] { return !inbox_.empty() || closed_; });
      if (closed_) return;
      message = std::move(inbox_.front());
      inbox_.pop_front();
      cv_.notify_all();
      const auto& method = message["method"];
      if (method.is_string()) {
        auto it = handlers_.find(method.get<std::string>());
        if (it != handlers_.end()) handler = it->second;
      }
    }
    const bool wantsAnswer = message.contains("id") && !message["id"].is_null();
    nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", wantsAnswer ? message["id"] : nlohmann::json()}};
    if (!handler) {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    } else {
      nlohmann::json params = message.contains("params") ? message["params"] : nlohmann::json::array();
      Outcome outcome = handler(params);
      if (outcome.error.empty()) {
        answer["result"] = std::move(outcome.result);
      } else {
        answer["error"] = {{"code", -32602}, {"message", outcome.error}};
      }
    }
    if (wantsAnswer) (void)Send(answer);
  }
}

void RpcClient::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(lock_);
      closed_ = true;
      cv_.notify_all();
    }
    stream_->Close();
    if (reader_.joinable()) reader_.join();
    if (dispatcher_.joinable()) dispatcher_.join();
    FailAllPending("client is closed");
  });
}

}  // namespace messagerouter
