// Records of the events that connections raise without a request: alerts,
// unclaimed messages and packets, and the end of a connection's reader.
#pragma once

#include "dto/ascii.h"
#include "dto/binary.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// "interface/alert": an alert message of an ASCII connection.
#define QRN_FIELDS_AlertEventWrapper(X) \
  X(int32_t, interfaceId, InterfaceId)  \
  X(int32_t, sessionId, SessionId)      \
  X(required<AsciiAlertEvent>, alert, Alert)
QRN_RECORD(AlertEventWrapper)

// "interface/unknown_response": a reply or info message nobody claimed.
#define QRN_FIELDS_UnknownResponseEventWrapper(X) \
  X(int32_t, interfaceId, InterfaceId)            \
  X(int32_t, sessionId, SessionId)                \
  X(required<AsciiUnknownResponseEvent>, unknownResponse, UnknownResponse)
QRN_RECORD(UnknownResponseEventWrapper)

// "interface/disconnected": the reader of a connection ended with this error.
#define QRN_FIELDS_DisconnectedEvent(X) \
  X(int32_t, interfaceId, InterfaceId)  \
  X(int32_t, sessionId, SessionId)      \
  X(Errors, errorType, ErrorType)       \
  X(std::string, errorMessage, ErrorMessage)
QRN_RECORD(DisconnectedEvent)

// "binary/interface/unknown_response": a binary packet nobody claimed.
#define QRN_FIELDS_UnknownBinaryResponseEventWrapper(X) \
  X(int32_t, interfaceId, InterfaceId)                  \
  X(int32_t, sessionId, SessionId)                      \
  X(required<BinaryUnknownResponseEvent>, unknownResponse, UnknownResponse)
QRN_RECORD(UnknownBinaryResponseEventWrapper)

// "binary/interface/reply_only": a packet a binary device sent on its own.
#define QRN_FIELDS_BinaryReplyOnlyEventWrapper(X) \
  X(int32_t, interfaceId, InterfaceId)            \
  X(int32_t, sessionId, SessionId)                \
  X(required<BinaryReplyOnlyEvent>, reply, Reply)
QRN_RECORD(BinaryReplyOnlyEventWrapper)

}  // namespace dto
