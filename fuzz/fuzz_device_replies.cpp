// A device whose answers are arbitrary: the library opens a TCP connection
// to a device played by this fuzzer, and a host's request through the C
// interface makes the feature read what the device answers (identification,
// oscilloscope print-outs, stream and PVT buffer listings, storage, I/O,
// settings, warnings, saved state, servo tuning parameter sets, triggers,
// detection). Nothing may crash, hang, leak or race, and every answer the
// library hands back is a well-formed buffer.
//
// Input: a byte choosing the request (and whether the device is identified
// first), then the device's answers: one group per command the library
// sends, groups cut at 0xFE, lines of a group cut at '\n'. A line "@ rest",
// "# rest" or "! rest" goes out with the command's device, axis and message
// id filled in ("@01 0 7 rest"); any other line goes out as it is. A command
// beyond the last group is rejected (BADCOMMAND).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dto/ascii.h"
#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_io.h"
#include "dto/requests_settings.h"
#include "dto/requests_storage.h"
#include "dto/requests_stream.h"
#include "dto/requests_tuning.h"
#include "dto/requests_generic.h"
#include "dto/requests_pvt.h"
#include "dto/requests_wait.h"
#include "dto/gateway.h"
#include "quarnkit/quarnkit.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

Bytes Encode(dto::Message& record) {
  auto r = record.ToBytes();
  Check(r.ok());
  return r.value;
}

// Calls a path; the record part of the answer when it succeeded. Every
// answer must be a buffer whose parts lie within its total.
bool Call(const std::string& path, dto::Message* request, dto::Message* response = nullptr) {
  dto::GatewayRequest env;
  env.request = path;
  std::vector<Bytes> parts{Encode(env)};
  if (request) parts.push_back(Encode(*request));
  Bytes buf;
  Put32(buf, 0);
  for (const Bytes& p : parts) {
    Put32(buf, static_cast<uint32_t>(p.size()));
    buf.insert(buf.end(), p.begin(), p.end());
  }
  const uint32_t total = static_cast<uint32_t>(buf.size());
  std::memcpy(buf.data(), &total, 4);
  void* res = qrn_call_sync(buf.data());
  Check(res != nullptr);
  const auto* p = static_cast<const uint8_t*>(res);
  const uint32_t size = Rd32(p);
  std::vector<Bytes> answer;
  for (uint32_t at = 4; at < size;) {
    Check(size - at >= 4);
    const uint32_t len = Rd32(p + at);
    at += 4;
    Check(len <= size - at);
    answer.emplace_back(p + at, p + at + len);
    at += len;
  }
  Check(!answer.empty());
  dto::GatewayResponse envelope;
  Check(envelope.FromBytes(answer[0]).ok());
  const bool ok = envelope.response == dto::ResponseType::Ok;
  if (ok && response) Check(answer.size() >= 2 && response->FromBytes(answer[1]).ok());
  qrn_free(res);
  return ok;
}

// ---- the device -------------------------------------------------------------------------

struct Script {
  std::vector<std::vector<std::string>> groups;
  size_t next = 0;
};

bool IsNumber(const std::string& w) {
  if (w.empty() || w.size() > 9) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

// The answer lines to one command line of the library.
std::vector<std::string> Answer(std::string command, Script& script) {
  if (!command.empty() && command.back() == '\r') command.pop_back();
  if (command.empty() || command[0] != '/') return {};
  command.erase(0, 1);
  if (command.size() >= 3 && command[command.size() - 3] == ':') command.resize(command.size() - 3);
  std::vector<std::string> words;
  for (size_t at = 0; at <= command.size();) {
    size_t sp = command.find(' ', at);
    if (sp == std::string::npos) sp = command.size();
    if (sp > at) words.push_back(command.substr(at, sp - at));
    at = sp + 1;
  }
  int device = 0, axis = 0;
  std::string id;
  size_t w = 0;
  if (w < words.size() && IsNumber(words[w])) device = std::atoi(words[w++].c_str());
  if (w < words.size() && IsNumber(words[w])) axis = std::atoi(words[w++].c_str());
  if (w < words.size() && IsNumber(words[w])) id = words[w++];
  char head[48];
  std::snprintf(head, sizeof head, "%02d %d%s%s ", device == 0 ? 1 : device, axis, id.empty() ? "" : " ", id.c_str());
  char alertHead[32];
  std::snprintf(alertHead, sizeof alertHead, "%02d %d ", device == 0 ? 1 : device, axis);
  std::vector<std::string> out;
  if (script.next >= script.groups.size()) {
    out.push_back(std::string("@") + head + "RJ IDLE -- BADCOMMAND");
    return out;
  }
  for (const std::string& line : script.groups[script.next++]) {
    if (line.size() >= 2 && (line[0] == '@' || line[0] == '#') && line[1] == ' ')
      out.push_back(line.substr(0, 1) + head + line.substr(2));
    else if (line.size() >= 2 && line[0] == '!' && line[1] == ' ')
      out.push_back("!" + std::string(alertHead) + line.substr(2));
    else
      out.push_back(line);
  }
  return out;
}

// Serves one connection until the library closes it.
void Serve(int listener, Script script) {
  pollfd pl{listener, POLLIN, 0};
  if (poll(&pl, 1, 5000) != 1) return;
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 10000) != 1) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::string text;
      for (const std::string& a : Answer(line, script)) text += a + "\r\n";
      if (!text.empty() && send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  close(fd);
}

struct Setup {
  int listener = -1;
  int port = 0;
  Setup() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listener >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    Check(listen(listener, 4) == 0);
    socklen_t len = sizeof addr;
    Check(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port = ntohs(addr.sin_port);
    qrn_set_serialization_mode(0);
    // The fixture file is the database: identification asks it, not the web.
    dto::SetDeviceDbSourceRequest source;
    source.sourceType = dto::DeviceDbSourceType::File;
    source.urlOrFilePath = std::string(QRN_DEVICE_DB_FIXTURE);
    Check(Call("device_db/set_source", &source));
    dto::ToggleDeviceDbStoreRequest store;
    store.toggleOn = false;
    Check(Call("device_db/toggle_store", &store));
  }
};

const Setup& TheSetup() {
  static const Setup* setup = new Setup();  // lives as long as the process
  return *setup;
}

template <class R>
R ForDevice(int32_t id) {
  R r;
  r.interfaceId = id;
  r.device = 1;
  return r;
}

template <class R>
R ForAxis(int32_t id) {
  R r = ForDevice<R>(id);
  r.axis = 1;
  return r;
}

void Request(uint8_t which, int32_t id) {
  switch ((which & 0x1F) % 20) {
    case 0: {
      auto r = ForDevice<dto::DeviceIdentifyRequest>(id);
      Call("device/identify", &r);
      break;
    }
    case 1: {
      auto r = ForDevice<dto::DeviceEmptyRequest>(id);
      Call("oscilloscope/read", &r);
      break;
    }
    case 2: {
      auto r = ForDevice<dto::StreamBufferList>(id);
      r.pvt = which & 0x20;
      Call("device/stream_buffer_list", &r);
      break;
    }
    case 3: {
      auto r = ForDevice<dto::StreamBufferGetContentRequest>(id);
      r.bufferNumber = 1;
      r.pvt = which & 0x20;
      Call("device/stream_buffer_get_content", &r);
      break;
    }
    case 4: {
      auto r = ForDevice<dto::PvtBufferGetSequenceDataRequest>(id);
      r.bufferNumber = 1;
      Call("device/pvt_buffer_get_data", &r);
      break;
    }
    case 5: {
      auto r = ForDevice<dto::DeviceStorageListKeysRequest>(id);
      if (which & 0x20) r.prefix = "k";
      Call("device/storage_list_keys", &r);
      break;
    }
    case 6: {
      auto r = ForDevice<dto::DeviceGetStorageRequest>(id);
      r.key = "key";
      r.decode = which & 0x20;
      Call("device/get_storage", &r);
      break;
    }
    case 7: {
      auto r = ForDevice<dto::DeviceGetAllAnalogIORequest>(id);
      r.channelType = (which & 0x20) ? "ao" : "ai";
      Call("device/get_all_analog_io", &r);
      break;
    }
    case 8: {
      auto r = ForDevice<dto::DeviceEmptyRequest>(id);
      Call("device/get_io_info", &r);
      Call("device/get_all_io_labels", &r);
      break;
    }
    case 9: {
      auto r = ForDevice<dto::DeviceMultiGetSettingRequest>(id);
      auto s = dto::make_value<dto::AsciiGetSetting>();
      s->setting = "pos";
      if (which & 0x20) s->unit = "Length:millimetres";
      r.settings.push_back(s);
      Call("device/get_many_settings", &r);
      break;
    }
    case 10: {
      auto r = ForDevice<dto::DeviceGetWarningsRequest>(id);
      Call("device/get_warnings", &r);
      break;
    }
    case 11: {
      auto r = ForAxis<dto::AxisEmptyRequest>(id);
      if (which & 0x20) r.axis = 0;
      Call("device/get_state", &r);
      break;
    }
    case 12: {
      auto r = ForAxis<dto::ServoTuningRequest>(id);
      Call((which & 0x20) ? "servotuning/get_pid" : "servotuning/get_raw", &r);
      break;
    }
    case 13: {
      dto::DeviceDetectRequest r;
      r.interfaceId = id;
      r.identifyDevices = which & 0x20;
      Call("device/detect", &r);
      break;
    }
    case 14: {
      auto r = ForDevice<dto::GenericCommandRequest>(id);
      r.command = "get pos";
      Call("interface/generic_command_multi_response", &r);
      break;
    }
    case 15: {
      auto r = ForAxis<dto::AxisEmptyRequest>(id);
      Call("device/get_index_position", &r);
      Call("device/get_label", &r);
      break;
    }
    case 16: {
      auto r = ForDevice<dto::DeviceStorageRequest>(id);
      r.key = "n";
      Call("device/get_storage_number", &r);
      break;
    }
    case 17: {
      auto r = ForDevice<dto::DeviceEmptyRequest>(id);
      Call("triggers/get_trigger_states", &r);
      break;
    }
    case 18: {
      auto r = ForAxis<dto::DeviceGetSettingRequest>(id);
      r.setting = "pos";
      r.unit = (which & 0x20) ? "Length:millimetres" : "";
      Call("device/get_setting", &r);
      break;
    }
    default: {
      auto r = ForDevice<dto::DeviceEmptyRequest>(id);
      Call("oscilloscope/get_frequency", &r);
      Call("device/get_io_info", &r);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& setup = TheSetup();
  if (size < 1) return 0;
  const uint8_t which = data[0];
  Script script;
  script.groups.emplace_back();
  std::string line;
  for (size_t i = 1; i < size; i++) {
    const char c = static_cast<char>(data[i]);
    if (data[i] == 0xFE || c == '\n') {
      script.groups.back().push_back(line);
      line.clear();
      if (data[i] == 0xFE) script.groups.emplace_back();
    } else {
      line += c;
    }
  }
  if (!line.empty()) script.groups.back().push_back(line);
  if (script.groups.back().empty()) script.groups.pop_back();
  if (script.groups.size() > 256) return 0;

  std::thread device(Serve, setup.listener, std::move(script));
  dto::OpenInterfaceRequest open;
  open.interfaceType = dto::InterfaceType::Tcp;
  open.hostName = "127.0.0.1";
  open.port = setup.port;
  dto::OpenInterfaceResponse opened;
  if (Call("interface/open", &open, &opened)) {
    const int32_t id = opened.interfaceId;
    // Garbled answers are waited for no longer than this.
    dto::SetInterfaceTimeoutRequest timeout;
    timeout.interfaceId = id;
    timeout.timeout = 30;
    Check(Call("interface/set_timeout", &timeout));
    if (which & 0x40) {
      auto r = ForDevice<dto::DeviceIdentifyRequest>(id);
      Call("device/identify", &r);
    }
    Request(which, id);
    dto::InterfaceEmptyRequest close;
    close.interfaceId = id;
    Call("interface/close", &close);
  }
  device.join();
  return 0;
}
