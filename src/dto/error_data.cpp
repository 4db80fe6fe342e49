#include "dto/error_data.h"

#include "dto/field_ops.h"

namespace dto {

QRN_RECORD_IMPL(ExceptionsBinaryCommandFailedExceptionData, "BinaryCommandFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsCommandFailedExceptionData, "CommandFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsCommandTooLongExceptionData, "CommandTooLongExceptionData")
QRN_RECORD_IMPL(ExceptionsDeviceAddressConflictExceptionData, "DeviceAddressConflictExceptionData")
QRN_RECORD_IMPL(ExceptionsDeviceDbInnerError, "DeviceDbInnerError")
QRN_RECORD_IMPL(ExceptionsDeviceDbFailedExceptionData, "DeviceDbFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsGCodeExecutionExceptionData, "GCodeExecutionExceptionData")
QRN_RECORD_IMPL(ExceptionsGCodeSyntaxExceptionData, "GCodeSyntaxExceptionData")
QRN_RECORD_IMPL(ExceptionsInvalidPacketExceptionData, "InvalidPacketExceptionData")
QRN_RECORD_IMPL(ExceptionsInvalidResponseExceptionData, "InvalidResponseExceptionData")
QRN_RECORD_IMPL(ExceptionsMovementFailedExceptionData, "MovementFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsMovementInterruptedExceptionData, "MovementInterruptedExceptionData")
QRN_RECORD_IMPL(ExceptionsOperationFailedExceptionData, "OperationFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsPvtMovementFailedExceptionData, "PvtMovementFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsPvtMovementInterruptedExceptionData,
                "PvtMovementInterruptedExceptionData")
QRN_RECORD_IMPL(ExceptionsStreamMovementFailedExceptionData, "StreamMovementFailedExceptionData")
QRN_RECORD_IMPL(ExceptionsStreamMovementInterruptedExceptionData,
                "StreamMovementInterruptedExceptionData")
QRN_RECORD_IMPL(ExceptionsStreamExecutionExceptionData, "StreamExecutionExceptionData")
QRN_RECORD_IMPL(ExceptionsInvalidPvtPoint, "InvalidPvtPoint")
QRN_RECORD_IMPL(ExceptionsPvtExecutionExceptionData, "PvtExecutionExceptionData")
QRN_RECORD_IMPL(ExceptionsSetPeripheralStateExceptionData, "SetPeripheralStateExceptionData")
QRN_RECORD_IMPL(ExceptionsSetDeviceStateExceptionData, "SetDeviceStateExceptionData")

}  // namespace dto
