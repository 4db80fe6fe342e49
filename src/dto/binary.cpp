/*
 * Implements the records declared in binary.h, each under a name without the Binary prefix.
 */
#include "dto/binary.h"

#include "dto/field_ops.h"

namespace dto {

QRN_RECORD_IMPL(BinaryDeviceIdentity, "DeviceIdentity")
QRN_RECORD_IMPL(BinaryMessage, "Message")
QRN_RECORD_IMPL(BinaryReplyOnlyEvent, "ReplyOnlyEvent")
QRN_RECORD_IMPL(BinaryUnknownResponseEvent, "UnknownResponseEvent")

}  // namespace dto
