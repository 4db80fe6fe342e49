/*
 * Builds the field tables of the request, response and event envelopes.
 */
#include "dto/gateway.h"

#include "dto/field_ops.h"

namespace dto {

QRN_RECORD_IMPL(GatewayRequest, "GatewayRequest")
QRN_RECORD_IMPL(GatewayResponse, "GatewayResponse")
QRN_RECORD_IMPL(GatewayEvent, "GatewayEvent")

}  // namespace dto
