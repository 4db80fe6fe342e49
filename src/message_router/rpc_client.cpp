/*
 * Runs JSON-RPC in both directions over one byte stream and provides the socket stream and TCP
 * dial beneath it. A call registers itself under an id, writes its line and sleeps until the
 * reader thread finds the answer with that id. Calls from the peer pass through a bounded inbox to
 * the dispatcher thread, which runs the handler and writes the answer. One mutex and one condition
 * variable cover the pending calls, the inbox and the closed state; writes take turns separately,
 * so a slow write does not hold the mutex. Closing must wake both threads before it joins them.
 */
#include "message_router/rpc_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "utils/host_lookup.h"
#include "utils/poll_timeout.h"
#include "utils/utf8.h"

namespace messagerouter {
namespace {

// Connects fd to addr within the time limit; empty on success. A stop
// (when given) shuts the socket down, which ends the wait at once.
std::string ConnectWithin(int fd, const sockaddr* addr, socklen_t len,
                          std::chrono::milliseconds timeout, std::stop_token stop) {
  // The old flags are put back on success, since Read relies on a blocking socket.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  // After EINTR the connect goes on in the background just as after EINPROGRESS, so both are
  // waited for below.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return std::string("connect: ") + std::strerror(errno);
  if (rc != 0) {
    std::atomic<bool> stopped{false};
    // If the stop was already requested, the hook runs right here in its constructor. Its
    // destructor waits for a running hook, so the hook touches neither fd nor the flag after this
    // block.
    const std::stop_callback hook(stop, [fd, &stopped] {
      stopped = true;
      ::shutdown(fd, SHUT_RDWR);
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fd, POLLOUT, 0};
    int n = 0;
    // In turns of at most 200 ms: a stop just before the wait is seen.
    while (!stopped.load()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      n = ::poll(&p, 1, std::min(utils::PollTimeoutMs(left), 200));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    // Tested first because the shutdown also wakes the poll, which would otherwise look like a
    // finished connect.
    if (stopped.load()) return "connection is closed";
    if (n == 0) return "i/o timeout";
    // Writable only says that the connect has ended; SO_ERROR says whether it worked.
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (n < 0 || soErr != 0) return std::string("connect: ") + std::strerror(n < 0 ? errno : soErr);
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

// The descriptor is given back here and not in Close, so a thread still inside recv or send when
// Close is called cannot meet a reused number.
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

ByteStream::WriteResult SocketStream::Write(const std::string& data, Deadline deadline,
                                            std::string* error) {
  // Each send is non-blocking; the waits for room go through poll, which
  // both the deadline and the shutdown of a close end.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = std::string("write: ") + std::strerror(errno);
      return WriteResult::Failed;
    }
    // The deadline counts only once the socket is full; a write that finds room goes through even
    // after it.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      // With nothing sent the stream is intact and the caller may go on using it. After 40 of 100
      // bytes the peer holds part of a line, so the write has failed and the stream with it.
      if (done == 0) return WriteResult::TimedOut;
      *error = "write: i/o timeout";
      return WriteResult::Failed;
    }
    const int timeoutMs = utils::PollTimeoutMs(left);
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, timeoutMs) < 0 && errno != EINTR) {
      *error = std::string("write: ") + std::strerror(errno);
      return WriteResult::Failed;
    }
  }
  return WriteResult::Done;
}

void SocketStream::Close() { ::shutdown(fd_, SHUT_RDWR); }

std::pair<std::unique_ptr<ByteStream>, utils::PlainErr> DialTcp(const std::string& host, int port,
                                                                std::chrono::milliseconds timeout,
                                                                std::stop_token stop) {
  // A colon marks an IPv6 literal, bracketed to keep the port apart: "::1" and 80 give "[::1]:80".
  const std::string address = host.find(':') != std::string::npos
                                  ? "[" + host + "]:" + std::to_string(port)
                                  : host + ":" + std::to_string(port);
  auto fail = [&](const std::string& reason) {
    return std::pair<std::unique_ptr<ByteStream>, utils::PlainErr>(
        nullptr, utils::NewPlainError("dial tcp " + address + ": " + reason));
  };
  // The lookup and the connects share the time limit; a stop ends either.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto [results, lookupError] = utils::LookUpHost(host, port, stop, deadline);
  if (!results.get()) return fail(lookupError);
  std::string lastError = "no address";
  int fd = -1;
  for (const addrinfo* ai = results.get(); ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each address may use all the time that is left. Once none is left, zero is passed, and a
    // connect that does not finish at once gives "i/o timeout".
    lastError = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, std::max(left, std::chrono::milliseconds(0)), stop);
    if (lastError.empty()) break;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return fail(lastError);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::make_unique<SocketStream>(fd), nullptr};
}

RpcClient::RpcClient(std::unique_ptr<ByteStream> stream,
                     std::function<void(const std::string&)> onBroken,
                     std::chrono::milliseconds answerTimeout)
    : stream_(std::move(stream)), onBroken_(std::move(onBroken)), answerTimeout_(answerTimeout) {
  reader_ = std::thread([this] { ReadLoop(); });
  try {
    dispatcher_ = std::thread([this] { DispatchLoop(); });
  } catch (...) {
    // A running reader must not outlive the half-built client: the close
    // ends and joins it before the failure goes on to the caller.
    Close();
    throw;
  }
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

utils::PlainErr RpcClient::Send(const nlohmann::json& message, Deadline deadline, bool* timedOut) {
  *timedOut = false;
  // Bytes that are not valid UTF-8 are replaced, where dump would throw by default. Line breaks
  // inside texts are escaped, so the one added here is the only one in the line.
  const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string error;
  ByteStream::WriteResult result;
  {
    // The wait for the turn uses up the same deadline as the write. The turn is held for the whole
    // line so that two threads cannot mix theirs.
    const utils::Turn::Held turn = writeTurn_.HoldUntil(deadline);
    if (!turn) {
      *timedOut = true;
      return utils::NewPlainError("timeout");
    }
    result = stream_->Write(line, deadline, &error);
  }
  switch (result) {
    case ByteStream::WriteResult::Done:
      return nullptr;
    case ByteStream::WriteResult::TimedOut:
      *timedOut = true;
      return utils::NewPlainError("timeout");
    case ByteStream::WriteResult::Failed:
      break;
  }
  return utils::NewPlainError(error);
}

std::pair<nlohmann::json, utils::PlainErr> RpcClient::Call(const std::string& method,
                                                           nlohmann::json params, Deadline deadline) {
  // Shared with the map, so the result stays readable here after the reader has erased the entry.
  auto pending = std::make_shared<Pending>();
  uint64_t id;
  {
    std::lock_guard lock(lock_);
    // Tested under the same lock as the insertion: a call is either refused here or already in the
    // map when FailAllPending runs, so none is left waiting on a stream that has ended.
    if (closed_ || streamEnded_)
      return {nullptr, utils::NewPlainError(closed_ ? "client is closed" : endText_)};
    id = nextId_++;
    // Registered before the write, since the answer can arrive before Send returns.
    pending_[id] = pending;
  }
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}, {"id", id}};
  bool timedOut = false;
  if (auto err = Send(request, deadline, &timedOut)) {
    std::lock_guard lock(lock_);
    pending_.erase(id);
    return {nullptr, err};
  }
  std::unique_lock lock(lock_);
  if (!cv_.wait_until(lock, deadline, [&] { return pending->done; })) {
    // An answer that comes later finds no entry and is dropped.
    pending_.erase(id);
    return {nullptr, utils::NewPlainError("timeout")};
  }
  if (pending->error) return {nullptr, pending->error};
  return {std::move(pending->result), nullptr};
}

utils::PlainErr RpcClient::Notify(const std::string& method, nlohmann::json params,
                                  Deadline deadline, bool* timedOut) {
  bool gaveUp = false;
  if (timedOut) *timedOut = false;
  {
    std::lock_guard lock(lock_);
    if (closed_) return utils::NewPlainError("client is closed");
  }
  auto err = Send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}, deadline,
                  &gaveUp);
  if (timedOut) *timedOut = gaveUp;
  return err;
}

void RpcClient::FailAllPending(const std::string& text) {
  std::lock_guard lock(lock_);
  // The first reason is kept for calls made later, until a Close puts its own text in front of it.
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
  std::vector<size_t> sizes;
  for (;;) {
    std::string error;
    long n = stream_->Read(buffer, sizeof buffer, &error);
    if (n <= 0) {
      // Neither an end of the stream nor a read failure runs onBroken, which is kept for input
      // that cannot be decoded.
      FailAllPending(n == 0 ? "EOF" : error);
      return;
    }
    values.clear();
    sizes.clear();
    if (!decoder.Feed(std::string_view(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n)),
                      &values, &error, &sizes)) {
      FailAllPending(error);
      if (onBroken_) onBroken_(error);
      stream_->Close();
      return;
    }
    for (size_t i = 0; i < values.size(); ++i) {
      auto& v = values[i];
      if (v.is_array()) {
        // A batch: its text shared out among its messages.
        const size_t each = v.empty() ? 0 : sizes[i] / v.size();
        for (auto& m : v) HandleMessage(std::move(m), each);
      } else {
        HandleMessage(std::move(v), sizes[i]);
      }
    }
  }
}

void RpcClient::HandleMessage(nlohmann::json message, size_t size) {
  if (!message.is_object()) return;
  if (message.contains("method")) {
    std::unique_lock lock(lock_);
    // An empty inbox takes a message of any size, as one above the byte limit would otherwise wait
    // forever. While this waits, the reader reads nothing more; closed_ is in the test so that
    // Close can join it.
    cv_.wait(lock, [&] {
      return closed_ || inbox_.empty() ||
             (inbox_.size() < kMaxInbox && inboxBytes_ + size <= kMaxInboxBytes);
    });
    if (closed_) return;
    inbox_.push_back({std::move(message), size});
    inboxBytes_ += size;
    cv_.notify_all();
    return;
  }
  // An answer to one of our calls.
  auto idIt = message.find("id");
  // Our ids are unsigned numbers counted from 1, so an id of another kind cannot belong to a call
  // of ours.
  if (idIt == message.end() || !idIt->is_number_unsigned()) return;
  const uint64_t id = idIt->get<uint64_t>();
  std::lock_guard lock(lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto& p = *it->second;
  p.done = true;
  auto err = message.find("error");
  // An error member that is null counts as success, and a missing result becomes null.
  if (err != message.end() && !err->is_null()) {
    std::string text = "unknown error";
    // The peer's own words, escaped and cut.
    if (err->is_object() && err->contains("message") && (*err)["message"].is_string())
      text = utils::PeerText((*err)["message"].get_ref<const std::string&>());
    p.error = utils::NewPlainError(text);
  } else {
    auto result = message.find("result");
    p.result = result == message.end() ? nlohmann::json() : std::move(*result);
  }
  pending_.erase(it);
  cv_.notify_all();
}

namespace {

// The id of a call from the peer as JSON-RPC allows it (a number, a short
// text, or none for a notification); anything else is refused unread.
bool ValidCallId(const nlohmann::json& id) {
  if (id.is_null() || id.is_number()) return true;
  return id.is_string() && id.get_ref<const std::string&>().size() <= RpcClient::kMaxIdLength;
}

}  // namespace

void RpcClient::DispatchLoop() {
  for (;;) {
    nlohmann::json message;
    Handler handler;
    {
      std::unique_lock lock(lock_);
      cv_.wait(lock, [&] { return !inbox_.empty() || closed_; });
      // Closing comes before the queue: callbacks still waiting are dropped.
      if (closed_) return;
      message = std::move(inbox_.front().message);
      inboxBytes_ -= inbox_.front().size;
      inbox_.pop_front();
      cv_.notify_all();
      const auto& method = message["method"];
      if (method.is_string()) {
        auto it = handlers_.find(method.get<std::string>());
        // Copied so that it can run without the lock, which the reader and new calls need
        // meanwhile.
        if (it != handlers_.end()) handler = it->second;
      }
    }
    nlohmann::json id = nullptr;
    if (auto it = message.find("id"); it != message.end()) id = std::move(*it);
    nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", nullptr}};
    // A refused id is not echoed; the answer carries null instead.
    if (!ValidCallId(id)) {
      answer["error"] = {{"code", -32600}, {"message", "Invalid Request"}};
      (void)SendAnswer(answer);
      continue;
    }
    const bool wantsAnswer = !id.is_null();
    answer["id"] = std::move(id);
    if (!handler) {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    } else {
      nlohmann::json params = nlohmann::json::array();
      if (auto it = message.find("params"); it != message.end()) params = std::move(*it);
      // Frees the rest of the message before a handler that may block for long.
      message = nullptr;
      Outcome outcome = handler(std::move(params));
      if (outcome.error.empty()) {
        answer["result"] = std::move(outcome.result);
      } else {
        answer["error"] = {{"code", -32602}, {"message", outcome.error}};
      }
    }
    if (wantsAnswer) (void)SendAnswer(answer);
  }
}

utils::PlainErr RpcClient::SendAnswer(const nlohmann::json& answer) {
  bool timedOut = false;
  return Send(answer, std::chrono::steady_clock::now() + answerTimeout_, &timedOut);
}

void RpcClient::Close() {
  // A second caller waits here until the first has finished. Setting closed_ wakes the dispatcher
  // and a reader held up by a full inbox; closing the stream wakes a reader blocked in Read. The
  // joins come after both, as they would not return otherwise, and the calls still waiting are
  // failed last.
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
