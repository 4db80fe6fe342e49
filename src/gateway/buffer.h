// The call buffer: a little-endian uint32 total length that counts its own
// four bytes, then parts, each a little-endian uint32 length and that many
// bytes, with no gaps; the last part ends exactly at the total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gateway {

inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

struct Part {
  const uint8_t* data = nullptr;
  size_t len = 0;
};

// The parts of a request that the dispatch uses: the envelope and, when the
// buffer has a second part, the request record. Later parts are ignored.
struct RequestParts {
  Part envelope;
  Part record;
  bool hasRecord = false;
};

// Splits a request buffer whose first four bytes hold `total`, the number of
// bytes that may be read from buf. Every part is checked against the total
// before it is read. Returns "" on success, otherwise what is wrong with the
// buffer.
std::string SplitRequest(const uint8_t* buf, uint32_t total, RequestParts* out);

// Writes the parts as one buffer into memory from malloc. Returns null and
// sets *error when the result would not fit a 32-bit total length or memory
// runs out.
void* AssembleBuffer(const Part* parts, size_t count, std::string* error);

// A buffer whose last part was written in place, so that it is not copied:
// the first LastPartOffset(parts, count) bytes of the block are left for the
// total length, the parts given and the last part's length, and the last
// part fills the rest. FrameLastPart writes them; it returns "" on success,
// otherwise (the whole would not fit a 32-bit total length) what is wrong.
size_t LastPartOffset(const Part* parts, size_t count);
std::string FrameLastPart(uint8_t* block, size_t blockSize, const Part* parts, size_t count);

}  // namespace gateway
