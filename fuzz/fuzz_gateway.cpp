// Arbitrary request buffers through the C interface, in both serialization
// modes, with a true or a wrong length prefix.
//
// Input: one control byte, then the buffer body (everything after the length
// prefix). Control bit 0 selects JSON, bit 1 a wrong prefix taken from the
// next four bytes, bit 2 the callback form of the call.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarnkit/quarnkit.h"

namespace {

void Discard(void* buf, long long) {
  // The response belongs to the library; reading its header is all a host
  // needs to copy it.
  volatile uint8_t first = *static_cast<uint8_t*>(buf);
  (void)first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  data++;
  size--;
  uint32_t prefix = 0;
  const bool wrongPrefix = control & 2;
  if (wrongPrefix) {
    if (size < 4) return 0;
    std::memcpy(&prefix, data, 4);
    data += 4;
    size -= 4;
  }
  if (size > (1u << 20)) return 0;
  const uint32_t trueTotal = static_cast<uint32_t>(size + 4);
  // A wrong prefix is still never larger than the memory behind it: the host
  // owes the library that much.
  uint32_t total = trueTotal;
  if (wrongPrefix && prefix <= trueTotal + 4096) total = prefix;
  std::vector<uint8_t> buf(total > trueTotal ? total : trueTotal, 0);
  std::memcpy(buf.data(), &total, 4);
  if (size) std::memcpy(buf.data() + 4, data, size);

  qrn_set_serialization_mode(control & 1);
  if (control & 4) {
    qrn_call(buf.data(), 1, Discard, 0);
  } else {
    void* res = qrn_call_sync(buf.data());
    qrn_free(res);
  }
  return 0;
}
