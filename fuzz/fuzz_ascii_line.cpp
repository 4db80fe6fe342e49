// Feeds arbitrary bytes, cut into lines, to the ASCII line parser, the
// continuation joiner and the reply data accessors. Nothing may crash, hang
// or read out of bounds, and what parses must agree with the line's kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "communication/ascii.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  communication::ContinuationJoiner joiner;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view raw = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    std::string_view line = communication::TrimSpace(raw);

    auto [message, err] = communication::ParseLine(line);
    if (err) {
      Check(err->Type() == dto::Errors::InvalidPacket);
      continue;
    }
    const char first = line[0];
    switch (message.Type) {
      case communication::ResponseType::Reply:
        Check(first == '@');
        break;
      case communication::ResponseType::Info:
        Check(first == '#');
        break;
      case communication::ResponseType::Alert:
        Check(first == '!' && message.ID == -1);
        break;
    }
    Check(message.Device >= 0 && message.Axis >= 0 && message.ID >= -1);
    (void)message.Render();
    (void)message.RenderValues();

    auto [complete, jerr] = joiner.Handle(message);
    if (jerr) Check(jerr->Type() == dto::Errors::InvalidPacket);
    if (complete) {
      (void)complete->DataAsBool();
      (void)complete->DataAsInt();
      (void)complete->DataAsInt64();
      (void)complete->DataAsIntArray(true);
      (void)complete->DataAsFloat();
      (void)complete->DataAsFloatArray(true);
      (void)complete->DataAsFloatArrayArray(false);
      (void)complete->DataAsStrArray();
    }
  }
  return 0;
}
