/*
 * Turns the plain-axis stream setups into their composite forms and derives the PVT view of a
 * stream mode. Both ToComposite methods copy the address fields and build their axis list through
 * the same helper, so live and store setups treat axis numbers alike. StreamModeResponseOf relies
 * on PvtModeOf for its second field. The rest is compile-time checks on how the records are
 * addressed, and the record implementations.
 */
#include "dto/requests_stream.h"

#include "common/targets.h"
#include "dto/field_ops.h"

namespace dto {

// Checked at compile time only. The response records are absent because they carry no stream
// address.
static_assert(common::StreamTarget<StreamSetupLiveRequest> &&
              common::StreamTarget<StreamSetupLiveCompositeRequest> &&
              common::StreamTarget<StreamSetupStoreRequest> &&
              common::StreamTarget<StreamSetupStoreCompositeRequest> &&
              common::StreamTarget<StreamSetupStoreArbitraryAxesRequest> &&
              common::StreamTarget<StreamEmptyRequest> &&
              common::StreamTarget<StreamGenericCommandRequest> &&
              common::StreamTarget<StreamGenericCommandBatchRequest> &&
              common::StreamTarget<StreamLineRequest> && common::StreamTarget<StreamArcRequest> &&
              common::StreamTarget<StreamCircleRequest> && common::StreamTarget<StreamWaitRequest> &&
              common::StreamTarget<StreamWaitUntilIdleRequest> &&
              common::StreamTarget<StreamCallRequest>);
// The buffer records address a device and name no stream.
static_assert(common::DeviceTarget<StreamBufferList> && !common::StreamTarget<StreamBufferList> &&
              common::DeviceTarget<StreamBufferGetContentRequest> &&
              common::DeviceTarget<StreamBufferEraseRequest>);

namespace {

// Keeps the order and any duplicates of the input, since later requests name axes by their
// position in the setup: {3, 1} makes axis 3 stream axis 0 and axis 1 stream axis 1. Numbers are
// not checked here, and an empty list gives an empty result.
std::vector<value_ptr<AsciiStreamAxisDefinition>> PhysicalStreamAxes(const std::vector<int32_t>& axes) {
  std::vector<value_ptr<AsciiStreamAxisDefinition>> out;
  out.reserve(axes.size());
  for (int32_t a : axes) {
    auto& d = out.emplace_back(make_value<AsciiStreamAxisDefinition>());
    d->axisNumber = a;
    d->axisType = AsciiStreamAxisType::Physical;
  }
  return out;
}

}  // namespace

// Fields are copied one by one, so a field added to both records must be added here as well.
// pvtAxes stays empty even when pvt is true.
StreamSetupLiveCompositeRequest StreamSetupLiveRequest::ToComposite() const {
  StreamSetupLiveCompositeRequest c;
  c.interfaceId = interfaceId;
  c.device = device;
  c.streamId = streamId;
  c.pvt = pvt;
  c.axes = PhysicalStreamAxes(axes);
  return c;
}

StreamSetupStoreCompositeRequest StreamSetupStoreRequest::ToComposite() const {
  StreamSetupStoreCompositeRequest c;
  c.interfaceId = interfaceId;
  c.device = device;
  c.streamId = streamId;
  c.pvt = pvt;
  // Both buffer numbers are copied, not just the selected one, so SelectedBuffer gives the same
  // answer on the result: with pvt true, streamBuffer 1 and pvtBuffer 2, it is 2 on either record.
  c.streamBuffer = streamBuffer;
  c.pvtBuffer = pvtBuffer;
  c.axes = PhysicalStreamAxes(axes);
  return c;
}

AsciiPvtMode PvtModeOf(AsciiStreamMode mode) {
  switch (mode) {
    case AsciiStreamMode::Store:
      return AsciiPvtMode::Store;
    case AsciiStreamMode::Live:
      return AsciiPvtMode::Live;
    // Takes every mode other than Store and Live, so an enumerator added to AsciiStreamMode reads
    // as Disabled until it gets a case of its own.
    default:
      return AsciiPvtMode::Disabled;
  }
}

// Deriving both fields from one argument keeps them consistent. A mode without a PVT counterpart
// is still told exactly in streamMode while pvtMode reads Disabled.
StreamModeResponse StreamModeResponseOf(AsciiStreamMode mode) {
  StreamModeResponse r;
  r.streamMode = mode;
  r.pvtMode = PvtModeOf(mode);
  return r;
}

// Requests and responses alike are listed, one entry for each record of the header.
QRN_RECORD_IMPL(StreamSetupLiveRequest, "StreamSetupLiveRequest")
QRN_RECORD_IMPL(StreamSetupLiveCompositeRequest, "StreamSetupLiveCompositeRequest")
QRN_RECORD_IMPL(StreamSetupStoreRequest, "StreamSetupStoreRequest")
QRN_RECORD_IMPL(StreamSetupStoreCompositeRequest, "StreamSetupStoreCompositeRequest")
QRN_RECORD_IMPL(StreamSetupStoreArbitraryAxesRequest, "StreamSetupStoreArbitraryAxesRequest")
QRN_RECORD_IMPL(StreamEmptyRequest, "StreamEmptyRequest")
QRN_RECORD_IMPL(StreamGetAxesResponse, "StreamGetAxesResponse")
QRN_RECORD_IMPL(StreamModeResponse, "StreamModeResponse")
QRN_RECORD_IMPL(StreamBufferList, "StreamBufferList")
QRN_RECORD_IMPL(StreamBufferGetContentRequest, "StreamBufferGetContentRequest")
QRN_RECORD_IMPL(StreamBufferGetContentResponse, "StreamBufferGetContentResponse")
QRN_RECORD_IMPL(StreamBufferEraseRequest, "StreamBufferEraseRequest")
QRN_RECORD_IMPL(StreamGenericCommandRequest, "StreamGenericCommandRequest")
QRN_RECORD_IMPL(StreamGenericCommandBatchRequest, "StreamGenericCommandBatchRequest")
QRN_RECORD_IMPL(StreamLineRequest, "StreamLineRequest")
QRN_RECORD_IMPL(StreamArcRequest, "StreamArcRequest")
QRN_RECORD_IMPL(StreamCircleRequest, "StreamCircleRequest")
QRN_RECORD_IMPL(StreamWaitRequest, "StreamWaitRequest")
QRN_RECORD_IMPL(StreamWaitUntilIdleRequest, "StreamWaitUntilIdleRequest")
QRN_RECORD_IMPL(StreamCallRequest, "StreamCallRequest")

}  // namespace dto
