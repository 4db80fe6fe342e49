/*
 * Expands the field lists of the header into one Descriptor per connection event, each returning
 * the static table that describes its record.
 */
#include "dto/events_connection.h"

#include "dto/field_ops.h"

namespace dto {

QRN_RECORD_IMPL(AlertEventWrapper, "AlertEventWrapper")
QRN_RECORD_IMPL(UnknownResponseEventWrapper, "UnknownResponseEventWrapper")
QRN_RECORD_IMPL(DisconnectedEvent, "DisconnectedEvent")
QRN_RECORD_IMPL(UnknownBinaryResponseEventWrapper, "UnknownBinaryResponseEventWrapper")
QRN_RECORD_IMPL(BinaryReplyOnlyEventWrapper, "BinaryReplyOnlyEventWrapper")

}  // namespace dto
