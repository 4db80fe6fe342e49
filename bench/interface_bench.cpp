// The whole road of one ASCII command through the C boundary, against the
// same answering device over loopback TCP, in one run:
//   RawLineEcho           - a bare socket: write the framed line, read the reply line
//   RequestManagerAlone   - the request manager on its own transport
//   BoundaryGenericCommand/0,1 - "interface/generic_command" through
//                           qrn_call_sync (BSON, JSON): decoding, lookup,
//                           request manager, checks, encoding of the reply
//   BoundaryGenericCommand16Threads - replies per second with 16 host
//                           threads sharing one connection
//   RawLinesOutstanding/16 - its peer: a bare socket keeping 16 framed lines
//                           (ids 0-15) in flight, writing the next line as each
//                           reply arrives; time per reply
// The device reads a line, takes the id from it and answers
// "@01 0 <id> OK IDLE -- 0" with a checksum.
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
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "quarnkit/quarnkit.h"

namespace {

using benchsupport::AnswerLines;
using benchsupport::MakeRequest;
using benchsupport::NoDelay;

// A device answering every command line on each loopback connection it
// accepts, one connection at a time.
class AnsweringDevice {
 public:
  AnsweringDevice() {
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
  ~AnsweringDevice() {
    shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    }
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      int conn = accept(listen_, nullptr, nullptr);
      if (conn < 0) return;
      {
        std::lock_guard lock(mu_);
        conn_ = conn;
      }
      NoDelay(conn);
      AnswerLines(conn);
      {
        std::lock_guard lock(mu_);
        conn_ = -1;
      }
      close(conn);
    }
  }
  int listen_ = -1;
  std::mutex mu_;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void RawLineEcho(benchmark::State& state) {
  AnsweringDevice device;
  benchsupport::RawLineRounds(state, device.Port(), [](int fd, char* buf, size_t size) {
    size_t got = 0;
    for (;;) {
      ssize_t n = recv(fd, buf + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
      if (std::memchr(buf, '\n', got)) return true;
    }
  });
}

void RawLinesOutstanding(benchmark::State& state) {
  AnsweringDevice device;
  const int fd = benchsupport::ConnectLoopback(device.Port());
  if (fd < 0) return state.SkipWithError("connect");
  const auto outstanding = static_cast<int>(state.range(0));
  auto line = [](int id) {
    char words[32];
    std::snprintf(words, sizeof words, "/1 0 %02d get pos", id % 100);
    return benchsupport::WithChecksum(words) + "\n";
  };
  int next = 0;
  std::string out;
  for (; next < outstanding; next++) out += line(next);
  bool ok = send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  std::string pending;
  char buf[4096];
  for (auto _ : state) {
    size_t nl;
    while (ok && (nl = pending.find('\n')) == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) ok = false;
      else pending.append(buf, static_cast<size_t>(n));
    }
    if (!ok) {
      state.SkipWithError("echo failed");
      break;
    }
    pending.erase(0, nl + 1);
    const std::string more = line(next++);
    ok = send(fd, more.data(), more.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(more.size());
  }
  close(fd);
}

void RequestManagerAlone(benchmark::State& state) {
  AnsweringDevice device;
  benchsupport::RequestManagerRounds(state, device.Port());
}

// The response's envelope says Ok: its "errorType" is 0. Both encodings
// keep the envelope's record in the first part.
bool AnsweredOk(void* response, int mode) {
  const auto* p = static_cast<const uint8_t*>(response);
  uint32_t len;
  std::memcpy(&len, p + 4, 4);
  dto::GatewayResponse env;
  dto::Status s = mode == 0 ? env.FromBytes(dto::Bytes(p + 8, p + 8 + len))
                            : env.FromBytesJson(p + 8, len);
  return s.ok() && env.response == dto::ResponseType::Ok;
}

// Opens one connection to the device through the boundary; 0 on failure.
int32_t OpenThroughBoundary(int port, int mode) {
  dto::OpenInterfaceRequest open;
  open.interfaceType = dto::InterfaceType::Tcp;
  open.hostName = "127.0.0.1";
  open.port = port;
  auto request = MakeRequest("interface/open", &open, mode);
  void* res = qrn_call_sync(request.data());
  int32_t id = 0;
  if (AnsweredOk(res, mode)) {
    const auto* p = static_cast<const uint8_t*>(res);
    uint32_t envLen, recLen;
    std::memcpy(&envLen, p + 4, 4);
    std::memcpy(&recLen, p + 8 + envLen, 4);
    const uint8_t* rec = p + 12 + envLen;
    dto::OpenInterfaceResponse r;
    dto::Status s = mode == 0 ? r.FromBytes(dto::Bytes(rec, rec + recLen)) : r.FromBytesJson(rec, recLen);
    if (s.ok()) id = r.interfaceId;
  }
  qrn_free(res);
  return id;
}

void FreeThroughBoundary(int32_t id, int mode) {
  dto::InterfaceEmptyRequest req;
  req.interfaceId = id;
  auto request = MakeRequest("interface/free", &req, mode);
  qrn_free(qrn_call_sync(request.data()));
}

void BoundaryGenericCommand(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  qrn_set_serialization_mode(mode);
  AnsweringDevice device;
  const int32_t id = OpenThroughBoundary(device.Port(), mode);
  if (id == 0) {
    state.SkipWithError("interface/open failed");
    return;
  }
  dto::GenericCommandRequest req;
  req.interfaceId = id;
  req.device = 1;
  req.command = "get pos";
  req.checkErrors = true;
  auto request = MakeRequest("interface/generic_command", &req, mode);
  for (auto _ : state) {
    void* res = qrn_call_sync(request.data());
    if (!AnsweredOk(res, mode)) {
      qrn_free(res);
      state.SkipWithError("interface/generic_command failed");
      break;
    }
    qrn_free(res);
  }
  FreeThroughBoundary(id, mode);
  state.SetLabel(mode == 0 ? "BSON" : "JSON");
}

// 16 host threads share one connection; items/s is replies per second.
std::atomic<int32_t> g_sharedId{0};
std::unique_ptr<AnsweringDevice> g_sharedDevice;

void BoundaryGenericCommand16Threads(benchmark::State& state) {
  if (state.thread_index() == 0) {
    qrn_set_serialization_mode(0);
    g_sharedDevice = std::make_unique<AnsweringDevice>();
    g_sharedId = OpenThroughBoundary(g_sharedDevice->Port(), 0);
  }
  // Google Benchmark holds every thread at the start until thread 0's set-up is done.
  dto::GenericCommandRequest req;
  req.device = 1;
  req.command = "get pos";
  req.timeout = 5000;
  std::vector<uint8_t> request;
  for (auto _ : state) {
    if (request.empty()) {
      req.interfaceId = g_sharedId.load();
      request = MakeRequest("interface/generic_command", &req, 0);
    }
    void* res = qrn_call_sync(request.data());
    if (!AnsweredOk(res, 0)) {
      qrn_free(res);
      state.SkipWithError("interface/generic_command failed");
      break;
    }
    qrn_free(res);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Teardown runs after every thread has left its loop.
    FreeThroughBoundary(g_sharedId.load(), 0);
    g_sharedDevice.reset();
  }
}

BENCHMARK(RawLineEcho)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(RequestManagerAlone)->UseRealTime();
BENCHMARK(BoundaryGenericCommand)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BoundaryGenericCommand16Threads)->Threads(16)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(RawLinesOutstanding)->Arg(16)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
