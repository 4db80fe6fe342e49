/*
 * Checks and splits length-prefixed request buffers, and builds response buffers in the same
 * layout. SplitRequest copies nothing: the parts it returns point into the caller's buffer, which
 * must outlive them. Outgoing data is either copied whole by AssembleBuffer or framed around a
 * last part already in place, by LastPartOffset before encoding and FrameLastPart after it.
 */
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
    // Compared by subtraction, since pos + len could wrap in 32 bits. With total 14 and pos 8, a
    // length of 6 ends exactly at the total and 7 is refused.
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

namespace {

std::string TooLarge(uint64_t total) {
  return utils::Sprintf("the buffer would hold %llu bytes, more than a buffer can carry",
                        static_cast<unsigned long long>(total));
}

// Writes the parts after the total length; returns where the next part goes.
uint8_t* WriteParts(uint8_t* out, const Part* parts, size_t count) {
  size_t pos = 4;
  for (size_t i = 0; i < count; i++) {
    WriteU32(out + pos, static_cast<uint32_t>(parts[i].len));
    pos += 4;
    // An empty part may have null data, which memcpy must not be given even for zero bytes.
    if (parts[i].len) std::memcpy(out + pos, parts[i].data, parts[i].len);
    pos += parts[i].len;
  }
  return out + pos;
}

// Summed in 64 bits so that an oversized result is seen by the callers' limit check instead of
// wrapping.
uint64_t PartsSize(const Part* parts, size_t count) {
  uint64_t total = 4;
  for (size_t i = 0; i < count; i++) total += 4 + static_cast<uint64_t>(parts[i].len);
  return total;
}

}  // namespace

void* AssembleBuffer(const Part* parts, size_t count, std::string* error) {
  const uint64_t total = PartsSize(parts, count);
  if (total > UINT32_MAX) {
    *error = TooLarge(total);
    return nullptr;
  }
  auto* out = static_cast<uint8_t*>(std::malloc(total));
  if (!out) {
    *error = "out of memory";
    return nullptr;
  }
  WriteParts(out, parts, count);
  WriteU32(out, static_cast<uint32_t>(total));
  return out;
}

size_t LastPartOffset(const Part* parts, size_t count) {
  return static_cast<size_t>(PartsSize(parts, count)) + 4;
}

// The block must hold at least LastPartOffset bytes, or the last length would wrap. With one
// 10-byte part the offset is 4 + 14 + 4 = 22, so a 122-byte block gets a last length of 100.
std::string FrameLastPart(uint8_t* block, size_t blockSize, const Part* parts, size_t count) {
  if (blockSize > UINT32_MAX) return TooLarge(blockSize);
  uint8_t* last = WriteParts(block, parts, count);
  WriteU32(last, static_cast<uint32_t>(blockSize - LastPartOffset(parts, count)));
  WriteU32(block, static_cast<uint32_t>(blockSize));
  return {};
}

}  // namespace gateway
