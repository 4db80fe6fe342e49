// "device/identify" of the two-axis controller with its linear and rotary
// stages (the simulated chain's "mixed-controller") through qrn_call_sync
// over loopback TCP, with the fixture database file as the source:
//   IdentifyController/0 - the cache store off: every identification reads
//                          the database file
//   IdentifyController/1 - the cache store on (in a temporary folder), warmed
//                          by one identification before the timing
// The counter "commands" is the number of lines the chain received per
// identification.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "quarnkit/quarnkit.h"

namespace {

using benchsupport::MakeRequest;

// The simulated chain as a child process, with its control socket.
class Chain {
 public:
  // Forks the simulator with its stdout on a pipe and learns its two ports from the first lines it
  // prints: the device port, then the control port. A constructor cannot return an error, so each
  // failure leaves port_ at 0, which the benchmark checks through Port().
  Chain() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(QRN_SIM_PATH, QRN_SIM_PATH, "--tcp", "--devices", "1", "--axes", "2", "--product",
            "1:mixed-controller", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    // With the parent's write end closed, fgets sees end of file if the child dies early;
    // otherwise it would wait forever.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[128];
    if (lines && fgets(line, sizeof line, lines)) std::sscanf(line, "listening tcp 127.0.0.1:%d", &port_);
    int control = 0;
    if (lines && fgets(line, sizeof line, lines)) std::sscanf(line, "control tcp 127.0.0.1:%d", &control);
    if (lines) fclose(lines);
    control_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(control));
    // A missing control line or a failed connect also clears port_, so one test of Port() covers
    // both sockets.
    if (control == 0 || connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) port_ = 0;
  }
  // SIGTERM ends the simulator and waitpid reaps it, so no child outlives the run that started it.
  ~Chain() {
    if (control_ >= 0) close(control_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }
  // The number of lines the chain has received.
  long Lines() {
    // The size minus 1 leaves out the terminating NUL: 6 bytes go out.
    const char ask[] = "stats\n";
    if (send(control_, ask, sizeof ask - 1, MSG_NOSIGNAL) < 0) return -1;
    std::string reply;
    // Reading byte by byte stops right at the newline, so nothing of a later reply is consumed.
    char c;
    while (recv(control_, &c, 1, 0) == 1 && c != '\n') reply += c;
    const size_t at = reply.find("lines=");
    // The 6 skips "lines=", and atol stops at the first non-digit: "lines=42 x" gives 42.
    return at == std::string::npos ? -1 : std::atol(reply.c_str() + at + 6);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int control_ = -1;
};

// Makes one BSON call and decodes only the response's envelope; a record after it is ignored. The
// envelope's length is at offset 4, after the total size, and its bytes start at offset 8.
bool CallOk(const std::string& path, dto::Message* record) {
  auto request = MakeRequest(path, record, 0);
  void* res = qrn_call_sync(request.data());
  const auto* p = static_cast<const uint8_t*>(res);
  uint32_t envLen;
  std::memcpy(&envLen, p + 4, 4);
  dto::GatewayResponse env;
  const bool ok = env.FromBytes(dto::Bytes(p + 8, p + 8 + envLen)).ok() && env.response == dto::ResponseType::Ok;
  qrn_free(res);
  return ok;
}

void IdentifyController(benchmark::State& state) {
  qrn_set_serialization_mode(0);
  const bool store = state.range(0) == 1;
  std::string dir = (std::filesystem::temp_directory_path() / "qrn-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so dir holds the real folder name from here on.
  if (!mkdtemp(dir.data())) return state.SkipWithError("no temporary folder");
  dto::SetDeviceDbSourceRequest source;
  source.sourceType = dto::DeviceDbSourceType::File;
  source.urlOrFilePath = QRN_DEVICE_DB_FIXTURE;
  dto::ToggleDeviceDbStoreRequest toggle;
  toggle.toggleOn = store;
  toggle.storeLocation = dir;
  Chain chain;
  dto::OpenInterfaceRequest open;
  open.interfaceType = dto::InterfaceType::Tcp;
  open.hostName = "127.0.0.1";
  open.port = chain.Port();
  // CallOk drops the record, but the interface id is needed here, so the response is unpacked by
  // hand. With an envelope of 20 bytes, the record's length is at 28 and the record at 32.
  auto request = MakeRequest("interface/open", &open, 0);
  void* res = qrn_call_sync(request.data());
  const auto* p = static_cast<const uint8_t*>(res);
  uint32_t envLen, recLen;
  std::memcpy(&envLen, p + 4, 4);
  std::memcpy(&recLen, p + 8 + envLen, 4);
  dto::OpenInterfaceResponse opened;
  const bool openOk = opened.FromBytes(dto::Bytes(p + 12 + envLen, p + 12 + envLen + recLen)).ok();
  qrn_free(res);
  if (chain.Port() == 0 || !openOk || !CallOk("device_db/set_source", &source) ||
      !CallOk("device_db/toggle_store", &toggle))
    return state.SkipWithError("set-up failed");

  dto::DeviceIdentifyRequest identify;
  identify.interfaceId = opened.interfaceId;
  identify.device = 1;
  if (!CallOk("device/identify", &identify)) state.SkipWithError("device/identify failed");  // warms the store
  // Taken after the warm-up, so its lines stay out of the "commands" counter.
  const long before = chain.Lines();
  for (auto _ : state) {
    if (!CallOk("device/identify", &identify)) {
      state.SkipWithError("device/identify failed");
      break;
    }
  }
  // The floor of 1 avoids a division by zero when no iteration ran. 300 lines over 100 iterations
  // give 3.
  state.counters["commands"] =
      static_cast<double>(chain.Lines() - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));

  dto::InterfaceEmptyRequest free;
  free.interfaceId = opened.interfaceId;
  CallOk("interface/free", &free);
  // The store is switched off before the folder that holds it is removed.
  toggle.toggleOn = false;
  CallOk("device_db/toggle_store", &toggle);
  std::filesystem::remove_all(dir);
}
BENCHMARK(IdentifyController)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
