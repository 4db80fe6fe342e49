/*
 * Supplies the compiled part of the G-code translator records, plus one conversion that turns a
 * live-translator request into the address record used for streams.
 */
#include "dto/requests_gcode.h"

#include "common/targets.h"
#include "dto/field_ops.h"

namespace dto {

// Changing the connection or device field of this request so that it no longer fits a target stops
// the build here.
static_assert(common::DeviceTarget<TranslatorCreateFromDeviceRequest> &&
              common::InterfaceTarget<TranslatorCreateFromDeviceRequest>);

StreamEmptyRequest TranslatorCreateLiveRequest::StreamAddress() const {
  StreamEmptyRequest s;
  s.interfaceId = interfaceId;
  s.device = device;
  s.streamId = streamId;
  // Streams and PVT sequences share this address record, and the request has no such field itself,
  // so the choice of a plain stream is fixed here.
  s.pvt = false;
  return s;
}

QRN_RECORD_IMPL(TranslatorCreateRequest, "TranslatorCreateRequest")
QRN_RECORD_IMPL(TranslatorCreateFromDeviceRequest, "TranslatorCreateFromDeviceRequest")
QRN_RECORD_IMPL(TranslatorCreateLiveRequest, "TranslatorCreateLiveRequest")
QRN_RECORD_IMPL(TranslatorCreateResponse, "TranslatorCreateResponse")
QRN_RECORD_IMPL(TranslatorEmptyRequest, "TranslatorEmptyRequest")
QRN_RECORD_IMPL(TranslatorTranslateRequest, "TranslatorTranslateRequest")
QRN_RECORD_IMPL(TranslatorFlushLiveRequest, "TranslatorFlushLiveRequest")
QRN_RECORD_IMPL(TranslatorFlushResponse, "TranslatorFlushResponse")
QRN_RECORD_IMPL(TranslatorSetTraverseRateRequest, "TranslatorSetTraverseRateRequest")
QRN_RECORD_IMPL(TranslatorSetAxisPositionRequest, "TranslatorSetAxisPositionRequest")
QRN_RECORD_IMPL(TranslatorGetAxisPositionRequest, "TranslatorGetAxisPositionRequest")
QRN_RECORD_IMPL(TranslatorGetAxisOffsetRequest, "TranslatorGetAxisOffsetRequest")
QRN_RECORD_IMPL(TranslatorSetFeedRateOverrideRequest, "TranslatorSetFeedRateOverrideRequest")

}  // namespace dto
