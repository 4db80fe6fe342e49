/*
 * Simulates a chain of devices in memory. Decode turns six bytes into a frame, Handle records it
 * and passes it to the addressed devices through Answer, and Encode turns the replies back into
 * bytes. A move is not stepped: the device keeps a start, an end and two times, and PositionAt
 * works out the place on demand. A timed home, absolute or relative move is answered by Tick once
 * it has ended, so the caller has to call Tick by the time NextDeadline gives. Control changes the
 * same device records directly, and the caller passes in the time.
 */
#include "binary_chain.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace sim {
namespace {

constexpr size_t kMaxReceived = 10000;  // packets kept for the "received" control command
constexpr int kErrorReply = 255;
constexpr int kErrorSettingInvalid = 53;
constexpr int kErrorCommandInvalid = 64;
constexpr int kErrorParkState = 65;
constexpr int32_t kDefaultMaximum = 1000000;

// Commands that store their data as the setting of the same number.
bool IsSettingWrite(int command) {
  switch (command) {
    case 37: case 40: case 41: case 42: case 43: case 44: case 47: case 48:
      return true;
    default:
      return false;
  }
}

// Accepts a word only if strtoll consumes all of it, so "12x" is refused; on failure *out keeps
// its old value.
bool Number(const std::string& word, int64_t* out) {
  if (word.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  if (*end) return false;
  *out = v;
  return true;
}

}  // namespace

// Linear between the two times: from 0 to 1000 over 200 ms gives 250 after 50 ms. A device at rest
// stands at `to`, and a move past its end reads as arrived even before Tick has closed it.
int64_t BinaryDevice::PositionAt(BinaryClock::time_point now) const {
  if (!moving || now >= end) return to;
  if (now <= start) return from;
  // The two returns above leave only start < now < end, so the divisor is never zero.
  const double f = std::chrono::duration<double>(now - start) / std::chrono::duration<double>(end - start);
  return from + static_cast<int64_t>(static_cast<double>(to - from) * f);
}

BinaryChain::BinaryChain(BinaryChainOptions options) : options_(options) {
  for (int i = 1; i <= options_.devices; i++) {
    BinaryDevice d;
    d.number = i;
    d.serial = 10000 + i;
    // A number missing from this map makes command 53 answer with an error, so what is listed here
    // is also what a new device admits to having.
    d.settings = {{37, 64}, {42, 2000}, {44, kDefaultMaximum}, {101, 0}};
    devices_.push_back(d);
  }
}

// The data is little-endian in bytes 2 to 5. With message ids the last byte is the id and the data
// shrinks to 24 bits.
BinaryFrame BinaryChain::Decode(const BinaryPacket& b) const {
  BinaryFrame f;
  f.device = b[0];
  f.command = b[1];
  uint32_t word = static_cast<uint32_t>(b[2]) | static_cast<uint32_t>(b[3]) << 8 |
                  static_cast<uint32_t>(b[4]) << 16 | static_cast<uint32_t>(b[5]) << 24;
  if (options_.messageIds) {
    f.id = b[5];
    word &= 0xFFFFFFu;
    // Copies the sign bit of the 24-bit value upwards. Bytes FE FF FF 07 give id 7 and 0xFFFFFE,
    // which becomes 0xFFFFFFFE, or -2.
    if (word & 0x800000u) word |= 0xFF000000u;
  }
  f.data = static_cast<int32_t>(word);
  return f;
}

BinaryPacket BinaryChain::Encode(const BinaryFrame& f) const {
  uint32_t word = static_cast<uint32_t>(f.data);
  // With ids only the low 24 bits of the data survive, and a frame without an id (-1) is sent with
  // id 0.
  if (options_.messageIds) word = (word & 0xFFFFFFu) | static_cast<uint32_t>(f.id < 0 ? 0 : f.id) << 24;
  return {static_cast<uint8_t>(f.device), static_cast<uint8_t>(f.command), static_cast<uint8_t>(word),
          static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}

// The command is passed separately from the request because errors answer as 255 and setting reads
// answer under the setting's number. The request contributes only its id.
BinaryFrame BinaryChain::Reply(const BinaryDevice& d, const BinaryFrame& in, int command, int64_t data) const {
  return BinaryFrame{d.number, command, static_cast<int32_t>(data), options_.messageIds ? in.id : -1};
}

BinaryDevice* BinaryChain::Find(int number) {
  for (auto& d : devices_)
    if (d.number == number) return &d;
  return nullptr;
}

std::vector<BinaryFrame> BinaryChain::Handle(const BinaryFrame& frame, BinaryClock::time_point now) {
  // The list is full, so the oldest packet makes room. Packets are recorded before it is known
  // whether a device will answer them.
  if (received_.size() >= kMaxReceived) received_.erase(received_.begin());
  received_.push_back(frame);
  std::vector<BinaryFrame> out;
  if (frame.command == 2 && frame.device == 0) {
    // Renumbering by position in the chain.
    int next = 1;
    for (auto& d : devices_) {
      const int number = next++;
      // A muted device keeps its old number but still uses up its place: with the second of three
      // muted, the others become 1 and 3.
      if (d.muted) continue;
      d.number = number;
      out.push_back(Reply(d, frame, 2, number));
    }
    return out;
  }
  for (auto& d : devices_) {
    // There is no stop at the first match, so two devices sharing a number both answer, in chain
    // order.
    if (d.muted || (frame.device != 0 && frame.device != d.number)) continue;
    Answer(d, frame, now, out);
  }
  return out;
}

// Leaves the reply to the caller when motionMs is 0; otherwise the command and id saved here let
// Tick send it.
void BinaryChain::StartMove(BinaryDevice& d, const BinaryFrame& in, int64_t target, BinaryClock::time_point now) {
  d.parked = false;  // a movement unparks
  // Has to come before the new target and times are stored, since PositionAt reads the old ones.
  d.from = d.PositionAt(now);
  d.to = target;
  d.start = now;
  d.end = now + std::chrono::milliseconds(options_.motionMs);
  // With no duration the device is at the target at once, because PositionAt returns `to` when
  // nothing moves.
  d.moving = options_.motionMs > 0;
  d.pendingCommand = in.command;
  d.pendingId = in.id;
}

// Freezes the device where it is now. Clearing pendingCommand means the interrupted move never
// gets its reply.
void BinaryChain::StopMotion(BinaryDevice& d, BinaryClock::time_point now) {
  d.to = d.PositionAt(now);
  d.from = d.to;
  d.moving = false;
  d.pendingCommand = 0;
}

void BinaryChain::Answer(BinaryDevice& d, const BinaryFrame& in, BinaryClock::time_point now,
                         std::vector<BinaryFrame>& out) {
  // An error set through the control command comes before everything else, so the device's state
  // stays untouched.
  if (auto it = d.errors.find(in.command); it != d.errors.end()) {
    out.push_back(Reply(d, in, kErrorReply, it->second));
    return;
  }
  // Taken before the switch, so a relative or constant speed move that interrupts another one
  // counts from the place reached so far.
  const int64_t position = d.PositionAt(now);
  switch (in.command) {
    case 1:
    case 20:
    case 21: {
      // Home goes to 0, absolute to the data, and relative adds it: at 300 with data -50 the
      // target is 250.
      const int64_t target = in.command == 1 ? 0 : in.command == 20 ? in.data : position + in.data;
      if (d.moving) StopMotion(d, now);  // the new move replaces the old one
      StartMove(d, in, target, now);
      // No duration, so Tick will never see this move and the reply has to go out here.
      if (!d.moving) {
        d.pendingCommand = 0;
        out.push_back(Reply(d, in, in.command, target));
      }
      return;
    }
    case 22: {
      StopMotion(d, now);
      d.parked = false;
      out.push_back(Reply(d, in, 22, in.data));
      // Speed 0 is a plain stop, already done above.
      if (in.data == 0) return;
      // Moves until it reaches 0 or the maximum position.
      const int64_t limit = in.data > 0 ? d.settings[44] : 0;
      // Distance and speed carry signs that cancel: from 1000 at speed -500 it is (0 - 1000) /
      // -500 = 2 seconds. At the limit the result is 0 and nothing starts.
      const double seconds = static_cast<double>(limit - position) / in.data;
      if (seconds <= 0) return;
      d.from = position;
      d.to = limit;
      d.start = now;
      d.end = now + std::chrono::duration_cast<BinaryClock::duration>(std::chrono::duration<double>(seconds));
      d.moving = true;
      // The reply has already gone out, so the end of this move must be silent.
      d.pendingCommand = 0;
      return;
    }
    case 23:
      StopMotion(d, now);
      out.push_back(Reply(d, in, 23, d.to));
      return;
    case 45:
      StopMotion(d, now);
      // Changes the position without a move; the motion was stopped first so that no old end time
      // can apply to it.
      d.to = d.from = in.data;
      out.push_back(Reply(d, in, 45, in.data));
      return;
    case 50:
      out.push_back(Reply(d, in, 50, d.deviceId));
      return;
    case 51:
      out.push_back(Reply(d, in, 51, d.firmware));
      return;
    case 53: {
      auto it = d.settings.find(in.data);
      if (it == d.settings.end()) {
        out.push_back(Reply(d, in, kErrorReply, kErrorSettingInvalid));
      } else {
        // The reply carries the setting's number as its command, not 53: asking for 37 on a new
        // device answers command 37 with data 64.
        out.push_back(Reply(d, in, in.data, it->second));
      }
      return;
    }
    case 54:
      out.push_back(Reply(d, in, 54, d.parked ? 65 : d.moving ? 1 : 0));
      return;
    case 56:
      out.push_back(Reply(d, in, 56, d.build));
      return;
    case 60:
      out.push_back(Reply(d, in, 60, position));
      return;
    case 63:
      out.push_back(Reply(d, in, 63, d.serial));
      return;
    case 65:
      // `moving` stays set until Tick closes the move, so parking is refused up to then.
      if (d.moving || (in.data != 0 && in.data != 1)) {
        out.push_back(Reply(d, in, kErrorReply, kErrorParkState));
        return;
      }
      d.parked = in.data == 1;
      out.push_back(Reply(d, in, 65, in.data));
      return;
    default:
      if (IsSettingWrite(in.command)) {
        // Stores the data as sent and echoes it; a setting removed by "unset" comes back this way.
        d.settings[in.command] = in.data;
        out.push_back(Reply(d, in, in.command, in.data));
        return;
      }
      out.push_back(Reply(d, in, kErrorReply, kErrorCommandInvalid));
      return;
  }
}

// Closes the moves whose time is up. A muted device finishes its move too, but its reply is
// dropped rather than kept for later.
std::vector<BinaryFrame> BinaryChain::Tick(BinaryClock::time_point now) {
  std::vector<BinaryFrame> out;
  for (auto& d : devices_) {
    if (!d.moving || now < d.end) continue;
    d.moving = false;
    d.from = d.to;
    if (d.pendingCommand != 0 && !d.muted) {
      // Rebuilds just enough of the original request for Reply to echo its message id.
      BinaryFrame in{d.number, d.pendingCommand, 0, d.pendingId};
      out.push_back(Reply(d, in, d.pendingCommand, d.to));
    }
    d.pendingCommand = 0;
  }
  return out;
}

// Earliest end among the moving devices, or nothing when all stand still.
std::optional<BinaryClock::time_point> BinaryChain::NextDeadline() const {
  std::optional<BinaryClock::time_point> next;
  for (const auto& d : devices_)
    if (d.moving && (!next || d.end < *next)) next = d.end;
  return next;
}

// Control commands, devices named by their place in the chain (1 the first):
//   device I number|deviceid|firmware|build|serial|mute V
//   setting I N V        the value of setting N (read through command 53)
//   unset I N            the device no longer has setting N
//   error I C CODE       command C answers error CODE (0: answers again)
//   position I           "OK <position>"
//   parked I             "OK 0" or "OK 1"
//   received             "OK d:c:data:id ..." every packet since "clear"
//   clear                forgets the received packets
std::string BinaryChain::Control(const std::string& line, BinaryClock::time_point now) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return "ERR empty";
  if (w[0] == "received") {
    std::string out = "OK";
    for (const auto& f : received_)
      out += " " + std::to_string(f.device) + ":" + std::to_string(f.command) + ":" + std::to_string(f.data) +
             ":" + std::to_string(f.id);
    return out;
  }
  if (w[0] == "clear") {
    received_.clear();
    return "OK";
  }
  std::vector<int64_t> n(w.size(), 0);
  for (size_t i = 1; i < w.size(); i++)
    if (i != 2 || w[0] != "device")
      if (!Number(w[i], &n[i])) return "ERR not a number: " + w[i];
  // Goes by place in the chain, so a device stays reachable here whatever number it has been
  // given.
  if (w.size() < 2 || n[1] < 1 || n[1] > static_cast<int64_t>(devices_.size())) return "ERR no such device";
  BinaryDevice& d = devices_[static_cast<size_t>(n[1] - 1)];
  if (w[0] == "position" && w.size() == 2) return "OK " + std::to_string(d.PositionAt(now));
  if (w[0] == "parked" && w.size() == 2) return d.parked ? "OK 1" : "OK 0";
  if (w[0] == "unset" && w.size() == 3) {
    d.settings.erase(static_cast<int>(n[2]));
    return "OK";
  }
  if (w[0] == "setting" && w.size() == 4) {
    d.settings[static_cast<int>(n[2])] = static_cast<int32_t>(n[3]);
    return "OK";
  }
  if (w[0] == "error" && w.size() == 4) {
    if (n[3] == 0) {
      d.errors.erase(static_cast<int>(n[2]));
    } else {
      d.errors[static_cast<int>(n[2])] = static_cast<int32_t>(n[3]);
    }
    return "OK";
  }
  if (w[0] == "device" && w.size() == 4) {
    const int32_t v = static_cast<int32_t>(n[3]);
    if (w[2] == "number") {
      d.number = v;
    } else if (w[2] == "deviceid") {
      d.deviceId = v;
    } else if (w[2] == "firmware") {
      d.firmware = v;
    } else if (w[2] == "build") {
      d.build = v;
    } else if (w[2] == "serial") {
      d.serial = v;
    } else if (w[2] == "mute") {
      d.muted = v != 0;
    } else {
      return "ERR unknown key " + w[2];
    }
    return "OK";
  }
  return "ERR unknown command";
}

}  // namespace sim
