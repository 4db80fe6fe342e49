// Feeds arbitrary bytes from a message router to the JSON stream decoder,
// once byte by byte and once whole. Nothing may crash, and the split must not
// matter: both runs give the same values and the same verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "message_router/json_stream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Run {
  std::vector<nlohmann::json> values;
  bool ok = true;
};

Run Decode(std::string_view bytes, size_t chunk) {
  Run run;
  messagerouter::JsonStreamDecoder decoder;
  std::string error;
  for (size_t at = 0; run.ok && at < bytes.size(); at += chunk) {
    run.ok = decoder.Feed(bytes.substr(at, chunk), &run.values, &error);
    if (!run.ok) Check(!error.empty());
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Run split = Decode(bytes, 1);
  const Run whole = Decode(bytes, size == 0 ? 1 : size);
  Check(split.ok == whole.ok);
  if (split.ok) Check(split.values == whole.values);
  for (const auto& v : split.values) {
    Check(v.is_object() || v.is_array());
    (void)v.dump();  // as the client does with ids and params
  }
  return 0;
}
