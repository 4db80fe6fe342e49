// Pieces the benchmarks share: gateway request framing for qrn_call_sync, and
// the ASCII device side and callers of the loopback round-trip benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "communication/request_manager.h"
#include "communication/transports.h"
#include "dto/gateway.h"

namespace benchsupport {

// The buffer qrn_call_sync takes: total size, then each part with its size.
inline std::vector<uint8_t> Buffer(const std::vector<dto::Bytes>& parts) {
  std::vector<uint8_t> b(4);
  for (const dto::Bytes& p : parts) {
    uint32_t len = static_cast<uint32_t>(p.size());
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 4);
    b.insert(b.end(), p.begin(), p.end());
  }
  uint32_t total = static_cast<uint32_t>(b.size());
  std::memcpy(b.data(), &total, 4);
  return b;
}

// A call of path with an optional request record; mode 0 is BSON, 1 JSON.
inline std::vector<uint8_t> MakeRequest(const std::string& path, dto::Message* record, int mode) {
  auto encode = [mode](dto::Message& m) { return (mode == 0 ? m.ToBytes() : m.ToBytesJson()).value; };
  dto::GatewayRequest env;
  env.request = path;
  std::vector<dto::Bytes> parts{encode(env)};
  if (record) parts.push_back(encode(*record));
  return Buffer(parts);
}

inline std::string WithChecksum(const std::string& line) {
  char buf[8];
  std::snprintf(buf, sizeof buf, ":%02X", communication::ComputeLRC(line));
  return line + buf;
}

inline void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The device side: answers every command line on conn with
// "@01 0 <id> OK IDLE -- 0" and a checksum until the caller closes it.
inline void AnswerLines(int conn) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    std::string out;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // "/1 0 NN ..." -> the id is the third word
      std::string id = nl > 7 ? pending.substr(5, 2) : "00";
      pending.erase(0, nl + 1);
      out += WithChecksum("@01 0 " + id + " OK IDLE -- 0") + "\n";
    }
    if (!out.empty()) send(conn, out.data(), out.size(), MSG_NOSIGNAL);
  }
}

// A connected loopback TCP socket with Nagle off, or -1.
inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

// One framed "get pos" line and its reply per iteration over a bare loopback
// socket; readReply(fd, buf, size) waits for the reply line, false on a
// failure.
template <class ReadReply>
void RawLineRounds(benchmark::State& state, int port, ReadReply readReply) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) {
    state.SkipWithError("connect");
    return;
  }
  const std::string line = WithChecksum("/1 0 07 get pos") + "\n";
  char buf[256];
  for (auto _ : state) {
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) ||
        !readReply(fd, buf, sizeof buf)) {
      state.SkipWithError("echo failed");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  close(fd);
}

// One "get pos" and its reply per iteration through the library's request
// manager on its own TCP transport.
inline void RequestManagerRounds(benchmark::State& state, int port) {
  auto [conn, err] = communication::OpenTCP("127.0.0.1", port);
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

}  // namespace benchsupport
