/*
 * Instantiates the out-of-line part of the PVT records, from live points to CSV requests and the
 * shared integer list, and checks at compile time which of them can address a stream or an
 * interface.
 */
#include "dto/requests_pvt.h"

#include "common/targets.h"
#include "dto/field_ops.h"

namespace dto {

// These three share the interfaceId, device, streamId, pvt and type fields, so changing one of
// those in a single record can break the build here.
static_assert(common::StreamTarget<PvtPointRequest> && common::StreamTarget<PvtPointsRequest> &&
              common::StreamTarget<PvtItemsRequest>);
// Only the interface is asserted, although the request also has a device field: it names a buffer
// by number and has no streamId.
static_assert(common::InterfaceTarget<PvtBufferGetSequenceDataRequest>);

QRN_RECORD_IMPL(PvtPointRequest, "PvtPointRequest")
QRN_RECORD_IMPL(PvtPointsRequest, "PvtPointsRequest")
QRN_RECORD_IMPL(PvtSubmitSequenceDataRequest, "PvtSubmitSequenceDataRequest")
QRN_RECORD_IMPL(PvtItemsRequest, "PvtItemsRequest")
QRN_RECORD_IMPL(PvtBufferGetSequenceDataRequest, "PvtBufferGetSequenceDataRequest")
QRN_RECORD_IMPL(PvtBufferGetSequenceDataResponse, "PvtBufferGetSequenceDataResponse")
QRN_RECORD_IMPL(PvtConvertTimeRequest, "PvtConvertTimeRequest")
QRN_RECORD_IMPL(PvtPartialConvertTimeRequest, "PvtPartialConvertTimeRequest")
QRN_RECORD_IMPL(PvtConvertTimeResponse, "PvtConvertTimeResponse")
QRN_RECORD_IMPL(PvtPartialConvertTimeResponse, "PvtPartialConvertTimeResponse")
QRN_RECORD_IMPL(PvtGenerateVelocitiesRequest, "PvtGenerateVelocitiesRequest")
QRN_RECORD_IMPL(PvtGeneratePositionsRequest, "PvtGeneratePositionsRequest")
QRN_RECORD_IMPL(PvtGenerateVelocitiesAndTimesRequest, "PvtGenerateVelocitiesAndTimesRequest")
QRN_RECORD_IMPL(PvtGenerateSequenceResponse, "PvtGenerateSequenceResponse")
QRN_RECORD_IMPL(PvtSaveCsvRequest, "PvtSaveCsvRequest")
QRN_RECORD_IMPL(PvtLoadCsvRequest, "PvtLoadCsvRequest")
QRN_RECORD_IMPL(IntArrayResponse, "IntArrayResponse")

}  // namespace dto
