/*
 * Supplies the compiled part of the gripper records, one macro line per type. There are no target
 * assertions here because these requests name their gripper by connectionId, not by an interfaceId
 * and device number.
 */
#include "dto/requests_gripper.h"

#include "dto/field_ops.h"

namespace dto {

// A new gripper record needs its field list and declaration in the header and a matching line
// here. The text argument repeats the type name, so the two have to change together.
QRN_RECORD_IMPL(Ge1xGripperOpenConnectionRequest, "Ge1xGripperOpenConnectionRequest")
QRN_RECORD_IMPL(Ge1xGripperEmptyRequest, "Ge1xGripperEmptyRequest")
QRN_RECORD_IMPL(Ge1xGripperReadRegisterRequest, "Ge1xGripperReadRegisterRequest")
QRN_RECORD_IMPL(Ge1xGripperWriteRegisterRequest, "Ge1xGripperWriteRegisterRequest")
QRN_RECORD_IMPL(Ge1xGripperWaitUntilIdleRequest, "Ge1xGripperWaitUntilIdleRequest")
QRN_RECORD_IMPL(Ge1xGripperMoveRequest, "Ge1xGripperMoveRequest")
QRN_RECORD_IMPL(Ge1xGripperSetForceRequest, "Ge1xGripperSetForceRequest")
QRN_RECORD_IMPL(Ge1xGripperSetSpeedRequest, "Ge1xGripperSetSpeedRequest")
QRN_RECORD_IMPL(Ge1xGripperSetHomeDirectionRequest, "Ge1xGripperSetHomeDirectionRequest")
QRN_RECORD_IMPL(Ge1xGripperSetAutoHomeRequest, "Ge1xGripperSetAutoHomeRequest")
QRN_RECORD_IMPL(Ge1xGripperSetIoEnabledRequest, "Ge1xGripperSetIoEnabledRequest")
QRN_RECORD_IMPL(Ge1xGripperSetIoInputFilterRequest, "Ge1xGripperSetIoInputFilterRequest")
QRN_RECORD_IMPL(Ge1xGripperSetPresetRequest, "Ge1xGripperSetPresetRequest")
QRN_RECORD_IMPL(Ge1xGripperActivatePresetRequest, "Ge1xGripperActivatePresetRequest")
QRN_RECORD_IMPL(Ge1xGripperGetStateResponse, "Ge1xGripperGetStateResponse")
QRN_RECORD_IMPL(Ge1xGripperGetErrorResponse, "Ge1xGripperGetErrorResponse")

}  // namespace dto
