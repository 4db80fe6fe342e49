// The envelopes that open every buffer crossing the C boundary.
#pragma once

#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// In front of every request: the path that selects the handler.
#define QRN_FIELDS_GatewayRequest(X) X(std::string, request, Request)
QRN_RECORD(GatewayRequest)

// In front of every response. On success errorType is 0 and errorMessage "".
#define QRN_FIELDS_GatewayResponse(X)   \
  X(ResponseType, response, Response)   \
  X(Errors, errorType, ErrorType)       \
  X(std::string, errorMessage, ErrorMessage)
QRN_RECORD(GatewayResponse)

// In front of every event record.
#define QRN_FIELDS_GatewayEvent(X) X(std::string, event, Event)
QRN_RECORD(GatewayEvent)

}  // namespace dto
