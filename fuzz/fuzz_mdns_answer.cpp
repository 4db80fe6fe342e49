// Feeds arbitrary bytes as received mDNS packets to the packet decoder and
// every merged service to the answer parser. Nothing may crash or read out of
// bounds; a refused packet merges nothing, and every result keeps the
// fields the parser promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/discovery.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two packets from one input: services may be completed by a later packet.
  const size_t half = size / 2;
  std::vector<tools::MdnsAnswer> answers;
  const std::vector<uint8_t> first(data, data + half), second(data + half, data + size);
  const std::string err = tools::MergeMdnsPacket(first.data(), first.size(), &answers);
  if (!err.empty()) Check(answers.empty());
  tools::MergeMdnsPacket(second.data(), second.size(), &answers);
  for (const auto& a : answers) {
    auto [result, reason] = tools::ParseMdnsResponse(a);
    if (reason.empty()) {
      Check(!result.address.empty());
      Check(result.port != 0);
    }
  }
  return 0;
}
