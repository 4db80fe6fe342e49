// How soon a "device/move" that waits until idle returns once the axis has
// become idle, through the C boundary against a scripted device on loopback
// TCP, in one run:
//   MoveWaitLatency/alerts:1  - the device sends its idle alert: the wait
//                               should end within a few milliseconds of it
//   MoveWaitLatency/alerts:0  - polling only, at the idle-polling period of
//                               50 ms: on average about half a period
// The time measured is from the moment the device turns idle (and sends
// its alert) to the end of the call. The device answers every command at
// once, reports BUSY for 30 ms after a move and IDLE afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_motion.h"
#include "quarnkit/quarnkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::MakeRequest;
using benchsupport::NoDelay;
using benchsupport::WithChecksum;

constexpr auto kBusyFor = std::chrono::milliseconds(30);

// One axis that is busy for kBusyFor after each move; it notes when it
// turned idle and, with alerts on, says so at that moment.
class MovingDevice {
 public:
  explicit MovingDevice(bool alerts) : alerts_(alerts) {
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
  ~MovingDevice() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }
  Clock::time_point IdleAt() {
    std::lock_guard lock(mu_);
    return idleAt_;
  }

 private:
  void Serve() {
    int conn = accept(listen_, nullptr, nullptr);
    if (conn < 0) return;
    NoDelay(conn);
    std::string pending;
    bool moving = false;
    while (!stop_) {
      int timeout = 100;
      if (moving) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(IdleAt() - Clock::now()).count();
        timeout = left < 0 ? 0 : static_cast<int>(left);
      }
      pollfd p{conn, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout);
      if (moving && Clock::now() >= IdleAt()) {
        moving = false;
        if (alerts_) Send(conn, WithChecksum("!01 1 IDLE --"));
      }
      if (ready <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (const size_t colon = line.rfind(':'); colon != std::string::npos) line.erase(colon);
        // "/1 1 NN words..."
        std::vector<std::string> words;
        for (size_t start = 0; start <= line.size();) {
          const size_t blank = line.find(' ', start);
          words.push_back(line.substr(start, blank - start));
          if (blank == std::string::npos) break;
          start = blank + 1;
        }
        if (words.size() < 3) continue;
        const std::string id = words[2];
        const bool move = words.size() > 3 && words[3] == "move";
        if (move) {
          std::lock_guard lock(mu_);
          idleAt_ = Clock::now() + kBusyFor;
          moving = true;
        }
        const char* status = moving ? "BUSY" : "IDLE";
        Send(conn, WithChecksum("@01 " + words[1] + " " + id + " OK " + status + " -- 0"));
      }
    }
    close(conn);
  }
  static void Send(int conn, const std::string& line) {
    const std::string out = line + "\n";
    send(conn, out.data(), out.size(), MSG_NOSIGNAL);
  }

  const bool alerts_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Clock::time_point idleAt_;
};

std::vector<uint8_t> Call(const std::string& path, dto::Message* record) {
  std::vector<uint8_t> request = MakeRequest(path, record, 0);
  void* answer = qrn_call_sync(request.data());
  const auto* bytes = static_cast<const uint8_t*>(answer);
  std::vector<uint8_t> out(bytes, bytes + *reinterpret_cast<const uint32_t*>(bytes));
  qrn_free(answer);
  return out;
}

void MoveWaitLatency(benchmark::State& state) {
  const bool alerts = state.range(0) != 0;
  MovingDevice device(alerts);
  qrn_set_serialization_mode(0);
  dto::IntRequest period;
  period.value = 50;
  Call("library/set_idle_polling_period", &period);
  dto::OpenInterfaceRequest open;
  open.interfaceType = dto::InterfaceType::Tcp;
  open.hostName = "127.0.0.1";
  open.port = device.Port();
  std::vector<uint8_t> opened = Call("interface/open", &open);
  // The answer's second part is the response record; its handle is the
  // only field.
  dto::OpenInterfaceResponse openResponse;
  {
    const uint32_t envelopeSize = *reinterpret_cast<const uint32_t*>(opened.data() + 4);
    const size_t recordAt = 8 + envelopeSize;
    if (recordAt + 4 > opened.size()) {
      state.SkipWithError("interface/open failed");
      return;
    }
    const uint32_t recordSize = *reinterpret_cast<const uint32_t*>(opened.data() + recordAt);
    if (!openResponse.FromBytes(opened.data() + recordAt + 4, recordSize).ok()) {
      state.SkipWithError("interface/open answered no handle");
      return;
    }
  }
  dto::DeviceMoveRequest move;
  move.interfaceId = openResponse.interfaceId;
  move.device = 1;
  move.axis = 1;
  move.type = dto::AxisMoveType::Abs;
  move.arg = 100;
  move.waitUntilIdle = true;
  for (auto _ : state) {
    Call("device/move", &move);
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - device.IdleAt()).count());
  }
  dto::InterfaceEmptyRequest free;
  free.interfaceId = openResponse.interfaceId;
  Call("interface/free", &free);
}
BENCHMARK(MoveWaitLatency)->ArgName("alerts")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
