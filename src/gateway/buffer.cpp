#include "gateway/buffer.h"

#include <cstdlib>
#include <cstring>

#include "utils/format.h"

namespace gateway {

std::string SplitRequest(const uint8_t* buf, uint32_t total, RequestParts* out) {
  *out = RequestParts{};
  if (total < 8) return utils::Sprintf("total length %u is below 8", total);
  uint32_t pos = 4;
  int index = 0;
  while (pos < total) {
    index++;
    if (total - pos < 4)
      return utils::Sprintf("%u bytes after the last part do not hold a part length", total - pos);
    uint32_t len = ReadU32(buf + pos);
    pos += 4;
    if (len > total - pos)
      return utils::Sprintf("part %d of length %u reaches past the total length %u", index, len,
                            total);
    if (index == 1) {
      out->envelope = Part{buf + pos, len};
    } else if (index == 2) {
      out->record = Part{buf + pos, len};
      out->hasRecord = true;
    }
    pos += len;
  }
  return {};
}

void* AssembleBuffer(const Part* parts, size_t count, std::string* error) {
  uint64_t total = 4;
  for (size_t i = 0; i < count; i++) total += 4 + static_cast<uint64_t>(parts[i].len);
  if (total > UINT32_MAX) {
    *error = utils::Sprintf("the buffer would hold %llu bytes, more than a buffer can carry",
                            static_cast<unsigned long long>(total));
    return nullptr;
  }
  auto* out = static_cast<uint8_t*>(std::malloc(total));
  if (!out) {
    *error = "out of memory";
    return nullptr;
  }
  size_t pos = 4;
  for (size_t i = 0; i < count; i++) {
    WriteU32(out + pos, static_cast<uint32_t>(parts[i].len));
    pos += 4;
    if (parts[i].len) std::memcpy(out + pos, parts[i].data, parts[i].len);
    pos += parts[i].len;
  }
  WriteU32(out, static_cast<uint32_t>(total));
  return out;
}

}  // namespace gateway
