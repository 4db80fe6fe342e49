/*
 * Instantiates the out-of-line part of the axis-group and moveable-handle records, one
 * QRN_RECORD_IMPL for each record in the header, and checks at compile time that the setup request
 * can address a device.
 */
#include "dto/requests_moveable.h"

#include "common/targets.h"
#include "dto/field_ops.h"

namespace dto {

// Of these requests only this one has single interfaceId and device fields; the others name a
// moveableId or parallel lists.
static_assert(common::DeviceTarget<MoveableSetupRequest>);

QRN_RECORD_IMPL(AxesEmptyRequest, "AxesEmptyRequest")
QRN_RECORD_IMPL(AxesMoveRequest, "AxesMoveRequest")
QRN_RECORD_IMPL(AxesGetSettingRequest, "AxesGetSettingRequest")
QRN_RECORD_IMPL(MoveableSetupRequest, "MoveableSetupRequest")
QRN_RECORD_IMPL(MoveableIdRequest, "MoveableIdRequest")
QRN_RECORD_IMPL(MoveableMoveRequest, "MoveableMoveRequest")
QRN_RECORD_IMPL(MoveableMoveSinRequest, "MoveableMoveSinRequest")
QRN_RECORD_IMPL(MoveableDriverEnableRequest, "MoveableDriverEnableRequest")
QRN_RECORD_IMPL(MoveableGetSettingRequest, "MoveableGetSettingRequest")
QRN_RECORD_IMPL(MoveableGetAccelerationRequest, "MoveableGetAccelerationRequest")
QRN_RECORD_IMPL(MoveableSetAccelerationRequest, "MoveableSetAccelerationRequest")
QRN_RECORD_IMPL(MoveableSetSettingRequest, "MoveableSetSettingRequest")
QRN_RECORD_IMPL(MoveableWaitUntilIdleRequest, "MoveableWaitUntilIdleRequest")

}  // namespace dto
