// Records in the serialization mode of one call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dto/message.h"

namespace gateway {

// Decodes (and sanitizes) a record in the given mode.
dto::Status Decode(dto::Message& record, const uint8_t* data, size_t len, int32_t mode);
// Encodes a record in the given mode.
dto::Result<dto::Bytes> Encode(dto::Message& record, int32_t mode);
// Encodes a record in the given mode after `head` bytes left for the caller.
dto::Result<dto::MallocBytes> EncodeAfter(dto::Message& record, int32_t mode, size_t head);

}  // namespace gateway
