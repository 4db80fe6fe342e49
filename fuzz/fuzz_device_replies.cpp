// A device whose answers are arbitrary: the library opens a TCP connection
// to a device played by this fuzzer, and a host's request through the C
// interface makes the feature read what the device answers. ASCII devices
// (identification, oscilloscope print-outs, stream and PVT buffer listings,
// storage, I/O, settings, warnings, saved state, servo tuning parameter
// sets, triggers, detection), binary-protocol devices (detection,
// identification, settings and moves with units) and WDI autofocus sensors
// (firmware check, status, register reads). Nothing may crash, hang, leak or
// race, and every answer the library hands back is a well-formed buffer.
//
// Input: a byte choosing the request (its low five bits: 0-19 ASCII, 20-25
// binary, 26-31 WDI; bit 5 a variant; bit 6 identify the device first),
// then the device's answers, one group per command the library sends.
//   ASCII: groups cut at 0xFE, lines of a group cut at '\n'. A line
//     "@ rest", "# rest" or "! rest" goes out with the command's device, axis
//     and message id filled in ("@01 0 7 rest"); any other line goes out as
//     it is. A command beyond the last group is rejected (BADCOMMAND).
//   Binary: a count byte n (n % 4 packets), then n six-byte packets; a
//     device byte or command byte 0xFF is replaced by the command's. Beyond
//     the last group the device rejects the command (error reply).
//   WDI: a flags byte, a length byte and that many bytes. Flag 1 sends the
//     acknowledgement 'A' first, flag 2 sends the bytes as a frame (length
//     and checksum filled in), flag 4 starts the frame's payload with the
//     read reply's type, bank and register taken from the request. Beyond
//     the last group the sensor answers NAK.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dto/ascii.h"
#include "dto/gateway.h"
#include "dto/requests_binary_device.h"
#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "dto/requests_io.h"
#include "dto/requests_microscopy.h"
#include "dto/requests_oscilloscope.h"
#include "dto/requests_pvt.h"
#include "dto/requests_settings.h"
#include "dto/requests_storage.h"
#include "dto/requests_stream.h"
#include "dto/requests_tuning.h"
#include "dto/requests_wait.h"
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

enum class Protocol { Ascii, Binary, Wdi };

struct Script {
  Protocol protocol = Protocol::Ascii;
  std::vector<std::vector<std::string>> groups;  // ASCII: lines
  std::vector<std::string> raw;                  // binary and WDI: bytes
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

// The answer to one binary command packet.
std::string BinaryAnswer(const uint8_t* command, Script& script) {
  if (script.next >= script.raw.size()) {
    // Error reply: command 255, data 64 (invalid command).
    return std::string{static_cast<char>(command[0]), static_cast<char>(255), 64, 0, 0, 0};
  }
  std::string group = script.raw[script.next++];
  for (size_t at = 0; at + 6 <= group.size(); at += 6) {
    if (static_cast<uint8_t>(group[at]) == 0xFF) group[at] = static_cast<char>(command[0]);
    if (static_cast<uint8_t>(group[at + 1]) == 0xFF) group[at + 1] = static_cast<char>(command[1]);
  }
  return group;
}

// The answer to one WDI frame (payload: operation, bank, register, flags...).
std::string WdiAnswer(const std::string& payload, Script& script) {
  if (script.next >= script.raw.size()) return "N";
  const std::string& group = script.raw[script.next++];
  if (group.empty()) return {};
  const uint8_t flags = static_cast<uint8_t>(group[0]);
  std::string body = group.substr(1);
  std::string out;
  if (flags & 1) out += 'A';
  if (flags & 4 && payload.size() >= 3) body = std::string{'r', payload[1], payload[2]} + body;
  if (flags & 2) {
    std::string frame{'l', static_cast<char>((body.size() + 1) & 0xFF), static_cast<char>(((body.size() + 1) >> 8) & 0xFF), 0};
    frame += body;
    unsigned sum = 0;
    for (char c : frame) sum += static_cast<uint8_t>(c);
    frame[3] = static_cast<char>((256 - sum % 256) % 256);
    out += frame;
  } else {
    out += body;
  }
  return out;
}

// The answers to what arrived so far; consumes the complete commands.
std::string Answers(std::string& pending, Script& script) {
  std::string text;
  switch (script.protocol) {
    case Protocol::Ascii:
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        for (const std::string& a : Answer(line, script)) text += a + "\r\n";
      }
      break;
    case Protocol::Binary:
      while (pending.size() >= 6) {
        text += BinaryAnswer(reinterpret_cast<const uint8_t*>(pending.data()), script);
        pending.erase(0, 6);
      }
      break;
    case Protocol::Wdi:
      while (pending.size() >= 4) {
        if (pending[0] != 'l') {
          pending.erase(0, 1);
          continue;
        }
        const size_t length = static_cast<uint8_t>(pending[1]) | (static_cast<uint8_t>(pending[2]) << 8);
        if (length == 0) {
          pending.erase(0, 4);
          continue;
        }
        if (pending.size() < 3 + length) break;
        text += WdiAnswer(pending.substr(4, length - 1), script);
        pending.erase(0, 3 + length);
      }
      break;
  }
  return text;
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
    // A sensor or binary device that went quiet hangs up, so that a
    // frame the script left incomplete ends in an error, not a long wait.
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, script.protocol == Protocol::Ascii ? 10000 : 300) != 1) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    const std::string text = Answers(pending, script);
    if (!text.empty() && send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) break;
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

// What a host reads from captured channels: every number it gets is finite.
void UseScopeData(const dto::OscilloscopeReadResponse& read, bool variant) {
  for (size_t i = 0; i < read.dataIds.size(); i++) {
    dto::OscilloscopeDataIdentifier data;
    data.dataId = read.dataIds[i];
    if (i < 4) {
      Call("oscilloscopedata/get_properties", &data);
      for (const char* path : {"oscilloscopedata/get_timebase", "oscilloscopedata/get_delay",
                               "oscilloscopedata/get_frequency"}) {
        dto::OscilloscopeDataGetRequest get;
        get.dataId = data.dataId;
        get.unit = std::string(path).ends_with("frequency") ? "Frequency:hertz" : "Time:milliseconds";
        dto::DoubleResponse value;
        if (Call(path, &get, &value)) Check(std::isfinite(value.value));
      }
      dto::OscilloscopeDataGetSampleTimeRequest time;
      time.dataId = data.dataId;
      time.unit = "Time:milliseconds";
      time.index = variant ? 1 : 0;
      dto::DoubleResponse at;
      if (Call("oscilloscopedata/get_sample_time", &time, &at)) Check(std::isfinite(at.value));
      dto::DoubleArrayResponse times;
      if (Call("oscilloscopedata/get_sample_times", &time, &times))
        for (double t : times.values) Check(std::isfinite(t));
      dto::OscilloscopeDataGetRequest samples;
      samples.dataId = data.dataId;
      samples.unit = variant ? "Length:millimetres" : "";
      dto::OscilloscopeDataGetSamplesResponse got;
      if (Call("oscilloscopedata/get_samples", &samples, &got))
        for (double v : got.data) Check(std::isfinite(v));
    }
    Call("oscilloscopedata/free", &data);
  }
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
      dto::OscilloscopeReadResponse read;
      if (Call("oscilloscope/read", &r, &read)) UseScopeData(read, which & 0x20);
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
      dto::DoubleResponse value;
      if (Call("device/get_setting", &r, &value)) Check(std::isfinite(value.value));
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

void BinaryRequest(uint8_t which, int32_t id) {
  const bool variant = which & 0x20;
  const std::string unit = variant ? "Angle:degrees" : "Length:millimetres";
  switch ((which & 0x1F) - 20) {
    case 0: {
      dto::BinaryDeviceDetectRequest r;
      r.interfaceId = id;
      r.identifyDevices = variant;
      Call("binary/device/detect", &r);
      break;
    }
    case 1: {
      auto r = ForDevice<dto::DeviceIdentifyRequest>(id);
      Call("binary/device/identify", &r);
      break;
    }
    case 2: {
      auto r = ForDevice<dto::BinaryDeviceGetSettingRequest>(id);
      r.setting = *dto::BinarySettingFromName(variant ? "Current Position" : "Target Speed");
      r.unit = unit;
      dto::DoubleResponse value;
      if (Call("binary/device/get_setting", &r, &value)) Check(std::isfinite(value.value));
      break;
    }
    case 3: {
      auto r = ForDevice<dto::BinaryDeviceMoveRequest>(id);
      r.type = dto::AxisMoveType::Abs;
      r.arg = 1.5;
      r.unit = unit;
      dto::DoubleResponse value;
      if (Call("binary/device/move", &r, &value)) Check(std::isfinite(value.value));
      break;
    }
    case 4: {
      auto r = ForDevice<dto::BinaryGenericWithUnitsRequest>(id);
      r.command = static_cast<dto::BinaryCommandCode>(60);
      r.toUnit = unit;
      dto::DoubleResponse value;
      if (Call("binary/device/generic_command_with_units", &r, &value)) Check(std::isfinite(value.value));
      break;
    }
    default: {
      auto r = ForDevice<dto::BinaryDeviceHomeRequest>(id);
      r.unit = unit;
      dto::DoubleResponse value;
      if (Call("binary/device/home", &r, &value)) Check(std::isfinite(value.value));
      break;
    }
  }
}

void WdiRequest(uint8_t which, int32_t handle) {
  const bool variant = which & 0x20;
  dto::InterfaceEmptyRequest sensor;
  sensor.interfaceId = handle;
  switch ((which & 0x1F) - 26) {
    case 0:
      Call("wdi/to_string", &sensor);
      break;
    case 1:
      Call("wdi/get_status", &sensor);
      break;
    case 2: {
      dto::WdiGenericRequest r;
      r.interfaceId = handle;
      r.registerId = 3;
      r.size = variant ? 2 : 4;
      r.count = variant ? 4 : 1;
      r.registerBank = "U";
      Call("wdi/read", &r);
      break;
    }
    case 3: {
      dto::WdiGenericFloatRequest r;
      r.interfaceId = handle;
      r.registerId = 11;
      r.count = variant ? 3 : 1;
      r.registerBank = "P";
      Call("wdi/read_float", &r);
      break;
    }
    case 4:
      Call("wdi/get_firmware_version", &sensor);
      break;
    default: {
      dto::WdiGenericRequest r;
      r.interfaceId = handle;
      r.registerId = 5;
      r.size = 4;
      r.registerBank = "U";
      r.data = {1, 2};
      Call("wdi/write", &r);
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
  const uint8_t kind = which & 0x1F;
  script.protocol = kind < 20 ? Protocol::Ascii : kind < 26 ? Protocol::Binary : Protocol::Wdi;
  if (script.protocol == Protocol::Ascii) {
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
  } else {
    for (size_t i = 1; i < size;) {
      size_t n;
      if (script.protocol == Protocol::Binary) {
        n = 6 * (data[i++] % 4);
      } else {
        if (i + 2 > size) break;
        const uint8_t flags = data[i++];
        n = data[i++];
        script.raw.push_back(std::string(1, static_cast<char>(flags)));
        script.raw.back().append(reinterpret_cast<const char*>(data + i), std::min(n, size - i));
        i += std::min(n, size - i);
        continue;
      }
      script.raw.emplace_back(reinterpret_cast<const char*>(data + i), std::min(n, size - i));
      i += std::min(n, size - i);
    }
  }
  if (script.groups.size() > 256 || script.raw.size() > 256) return 0;
  const Protocol protocol = script.protocol;

  std::thread device(Serve, setup.listener, std::move(script));
  if (protocol == Protocol::Wdi) {
    dto::OpenInterfaceRequest open;
    open.hostName = "127.0.0.1";
    open.port = setup.port;
    dto::IntResponse opened;
    if (Call("wdi/open", &open, &opened)) {
      WdiRequest(which, opened.value);
      dto::InterfaceEmptyRequest close;
      close.interfaceId = opened.value;
      Call("wdi/close", &close);
      Call("wdi/free", &close);
    }
  } else if (protocol == Protocol::Binary) {
    dto::OpenBinaryInterfaceRequest open;
    open.interfaceType = dto::InterfaceType::Tcp;
    open.hostName = "127.0.0.1";
    open.port = setup.port;
    dto::OpenInterfaceResponse opened;
    if (Call("binary/interface/open", &open, &opened)) {
      const int32_t id = opened.interfaceId;
      if (which & 0x40) {
        auto r = ForDevice<dto::DeviceIdentifyRequest>(id);
        Call("binary/device/identify", &r);
      }
      BinaryRequest(which, id);
      dto::InterfaceEmptyRequest close;
      close.interfaceId = id;
      Call("interface/close", &close);
      Call("interface/free", &close);
    }
  } else {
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
      Call("interface/free", &close);
    }
  }
  device.join();
  return 0;
}
