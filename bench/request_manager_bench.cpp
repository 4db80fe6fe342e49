// One command and its reply over loopback TCP, measured two ways against the
// same answering device:
//   RawLineEcho          - a bare socket: write the framed line, read the reply line
//   RequestManagerRound  - the library's road: framing, message id, checksum,
//                          reader thread, parsing and matching of the reply
// The device side is identical for both: it reads a line, takes the id from
// it and answers "@01 0 <id> OK IDLE -- 0" with a checksum.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "communication/request_manager.h"
#include "communication/transports.h"

namespace {

std::string WithChecksum(const std::string& line) {
  char buf[8];
  std::snprintf(buf, sizeof buf, ":%02X", communication::ComputeLRC(line));
  return line + buf;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A device answering every command line on one loopback connection.
class EchoDevice {
 public:
  EchoDevice() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_, 1) != 0)
      throw std::runtime_error("listen");
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoDevice() {
    shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    thread_.join();
    close(listen_);
    if (conn_ >= 0) close(conn_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    conn_ = accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return;
    NoDelay(conn_);
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      std::string out;
      while ((nl = pending.find('\n')) != std::string::npos) {
        // "/1 0 NN ..." -> the id is the third word
        std::string id = pending.size() > 7 ? pending.substr(5, 2) : "00";
        pending.erase(0, nl + 1);
        out += WithChecksum("@01 0 " + id + " OK IDLE -- 0") + "\n";
      }
      if (!out.empty()) send(conn_, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void RawLineEcho(benchmark::State& state) {
  EchoDevice device;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(device.Port()));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect");
    return;
  }
  NoDelay(fd);
  const std::string line = WithChecksum("/1 0 07 get pos") + "\n";
  char buf[256];
  for (auto _ : state) {
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    size_t got = 0;
    for (;;) {
      ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) {
        state.SkipWithError("recv");
        break;
      }
      got += static_cast<size_t>(n);
      if (std::memchr(buf, '\n', got)) break;
    }
    benchmark::DoNotOptimize(buf);
  }
  close(fd);
}

void RequestManagerRound(benchmark::State& state) {
  EchoDevice device;
  auto [conn, err] = communication::OpenTCP("127.0.0.1", device.Port());
  if (err) {
    state.SkipWithError(err->Error().c_str());
    return;
  }
  auto protocol = std::make_shared<communication::ProtocolCommunication>(conn);
  communication::RequestManager requests(protocol, {});
  const communication::Command command{1, 0, 0, "get pos"};
  for (auto _ : state) {
    auto [replies, rerr] = requests.Request(command);
    if (rerr) {
      state.SkipWithError(rerr->Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(replies);
  }
  conn->Close();
  requests.WaitToStop();
}

BENCHMARK(RawLineEcho)->UseRealTime();
BENCHMARK(RequestManagerRound)->UseRealTime();

}  // namespace
