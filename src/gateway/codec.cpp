/*
 * Chooses between a record's BSON and JSON routines by the mode handed in. The mode is an argument
 * and is not read from the settings here, so a caller that reads it once keeps its whole call in
 * one format. An unknown mode becomes a failed status.
 */
#include "gateway/codec.h"

#include "gateway/settings.h"
#include "utils/format.h"

namespace gateway {
namespace {

dto::Status Unsupported(int32_t mode) {
  return dto::Status::Fail(utils::Sprintf("Unsupported serialization mode: %d", mode));
}

}  // namespace

dto::Status Decode(dto::Message& record, const uint8_t* data, size_t len, int32_t mode) {
  switch (mode) {
    case kModeBson: return record.FromBytes(data, len);
    case kModeJson: return record.FromBytesJson(data, len);
    default: return Unsupported(mode);
  }
}

dto::Result<dto::Bytes> Encode(dto::Message& record, int32_t mode) {
  switch (mode) {
    case kModeBson: return record.ToBytes();
    case kModeJson: return record.ToBytesJson();
    default: {
      dto::Result<dto::Bytes> r;
      r.status = Unsupported(mode);
      return r;
    }
  }
}

dto::Result<dto::MallocBytes> EncodeAfter(dto::Message& record, int32_t mode, size_t head) {
  switch (mode) {
    case kModeBson: return record.ToBytesAfter(head);
    case kModeJson: return record.ToBytesJsonAfter(head);
    // Only the status is set here, so it must be checked before the bytes are used.
    default: {
      dto::Result<dto::MallocBytes> r;
      r.status = Unsupported(mode);
      return r;
    }
  }
}

}  // namespace gateway
