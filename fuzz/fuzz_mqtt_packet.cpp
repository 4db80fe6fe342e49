// A broker that sends arbitrary bytes to a cloud link's MQTT packet decoder.
// Nothing may crash or read past a buffer, and the decoder must hold to its
// word: what it holds stays within its bound, nothing comes out after an
// error and the first error stays, the cuts do not change what comes out,
// and a PUBLISH it hands out encodes again into a packet that decodes to
// the same topic and payload.
//
// Input: one byte for the bound (times 16 bytes), four bytes of chunk sizes
// (0-255, used in turn), then the broker's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "message_router/mqtt_codec.h"

namespace {

namespace mqtt = messagerouter::mqtt;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Describe(const mqtt::Packet& packet) {
  if (const auto* p = std::get_if<mqtt::Connack>(&packet))
    return "C" + std::to_string(p->sessionPresent) + "/" + std::to_string(p->returnCode);
  if (const auto* p = std::get_if<mqtt::Suback>(&packet))
    return "S" + std::to_string(p->packetId) + "/" + std::string(p->returnCodes.begin(), p->returnCodes.end());
  if (const auto* p = std::get_if<mqtt::Unsuback>(&packet)) return "U" + std::to_string(p->packetId);
  if (const auto* p = std::get_if<mqtt::Publish>(&packet))
    return "P" + std::to_string(p->topic.size()) + "/" + p->topic + p->payload;
  return "R";
}

void CheckPacket(const mqtt::Packet& packet, size_t bound) {
  if (const auto* p = std::get_if<mqtt::Publish>(&packet)) {
    Check(!p->topic.empty() && p->payload.size() <= bound);
    const std::string again = mqtt::EncodePublish(p->topic, p->payload);
    Check(!again.empty());
    mqtt::Decoder decoder(p->payload.size());
    decoder.Feed(again.data(), again.size());
    const auto decoded = decoder.Next();
    Check(decoded.has_value() && decoder.Error().empty() && decoder.Buffered() == 0);
    const auto* same = std::get_if<mqtt::Publish>(&*decoded);
    Check(same != nullptr && same->topic == p->topic && same->payload == p->payload);
  } else if (const auto* s = std::get_if<mqtt::Suback>(&packet)) {
    Check(s->packetId != 0 && !s->returnCodes.empty() && s->returnCodes.size() + 2 <= bound);
    for (uint8_t code : s->returnCodes) Check(code <= 2 || code == 0x80);
  } else if (const auto* u = std::get_if<mqtt::Unsuback>(&packet)) {
    Check(u->packetId != 0);
  } else if (const auto* c = std::get_if<mqtt::Connack>(&packet)) {
    Check(!c->sessionPresent || c->returnCode == 0);
  }
}

struct Run {
  std::vector<std::string> packets;
  std::string error;
};

Run Decode(std::string_view bytes, size_t bound, const uint8_t* sizes, size_t sizeCount) {
  Run run;
  mqtt::Decoder decoder(bound);
  // An incomplete packet: its fixed header, topic and payload at most.
  const size_t most = 5 + 2 + 65535 + bound;
  // Empty chunks are fed too, but some chunk must move on.
  bool moves = sizeCount == 0;
  for (size_t i = 0; i < sizeCount; ++i) moves = moves || sizes[i] > 0;
  size_t at = 0;
  for (size_t turn = 0; at < bytes.size(); ++turn) {
    size_t n = sizeCount == 0 ? bytes.size() : moves ? sizes[turn % sizeCount] : 1;
    n = std::min(n, bytes.size() - at);
    const std::string before = decoder.Error();
    decoder.Feed(bytes.data() + at, n);
    at += n;
    while (auto packet = decoder.Next()) {
      Check(before.empty());
      CheckPacket(*packet, bound);
      run.packets.push_back(Describe(*packet));
    }
    Check(decoder.Buffered() <= most);
    if (!before.empty()) Check(decoder.Error() == before);
    if (!decoder.Error().empty()) Check(decoder.Buffered() == 0);
  }
  run.error = decoder.Error();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const size_t bound = size_t{data[0]} * 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 5), size - 5);
  const Run split = Decode(bytes, bound, data + 1, 4);
  const Run whole = Decode(bytes, bound, nullptr, 0);
  Check(split.packets == whole.packets);
  Check(split.error == whole.error);
  return 0;
}
