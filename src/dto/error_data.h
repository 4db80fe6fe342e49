// Detail records of errors: the machine-readable facts behind a failure. The
// error kind decides which record follows an error response, so the pairing
// of kinds and records is part of the interface (see errors/errors_detail.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// BinaryCommandFailed: the error code of a binary error reply.
#define QRN_FIELDS_ExceptionsBinaryCommandFailedExceptionData(X) \
  X(int32_t, responseData, ResponseData)
QRN_RECORD(ExceptionsBinaryCommandFailedExceptionData)

// CommandFailed (and BadCommand, BadData, DriverDisabled, RemoteMode when a
// device rejected the command): the command and the reply as received.
#define QRN_FIELDS_ExceptionsCommandFailedExceptionData(X) \
  X(std::string, command, Command)                         \
  X(std::string, responseData, ResponseData)               \
  X(std::string, replyFlag, ReplyFlag)                     \
  X(std::string, status, Status)                           \
  X(std::string, warningFlag, WarningFlag)                 \
  X(int32_t, deviceAddress, DeviceAddress)                 \
  X(int32_t, axisNumber, AxisNumber)                       \
  X(int32_t, id, Id)
QRN_RECORD(ExceptionsCommandFailedExceptionData)

#define QRN_FIELDS_ExceptionsCommandTooLongExceptionData(X) \
  X(std::string, fit, Fit)                                  \
  X(std::string, remainder, Remainder)                      \
  X(int32_t, packetSize, PacketSize)                        \
  X(int32_t, packetsMax, PacketsMax)
QRN_RECORD(ExceptionsCommandTooLongExceptionData)

#define QRN_FIELDS_ExceptionsDeviceAddressConflictExceptionData(X) \
  X(std::vector<int32_t>, deviceAddresses, DeviceAddresses)
QRN_RECORD(ExceptionsDeviceAddressConflictExceptionData)

struct ExceptionsDeviceDbInnerError;

// One failing device-database source; may nest to any depth.
#define QRN_FIELDS_ExceptionsDeviceDbInnerError(X)   \
  X(std::string, code, Code)                         \
  X(DeviceDbSourceType, sourceType, SourceType)      \
  X(std::string, message, Message)                   \
  X(std::vector<value_ptr<ExceptionsDeviceDbInnerError>>, innerErrors, InnerErrors)
QRN_RECORD(ExceptionsDeviceDbInnerError)

#define QRN_FIELDS_ExceptionsDeviceDbFailedExceptionData(X) \
  X(std::string, code, Code)                                \
  X(std::vector<value_ptr<ExceptionsDeviceDbInnerError>>, innerErrors, InnerErrors)
QRN_RECORD(ExceptionsDeviceDbFailedExceptionData)

#define QRN_FIELDS_ExceptionsGCodeExecutionExceptionData(X) \
  X(int32_t, fromBlock, FromBlock)                          \
  X(int32_t, toBlock, ToBlock)
QRN_RECORD(ExceptionsGCodeExecutionExceptionData)

#define QRN_FIELDS_ExceptionsGCodeSyntaxExceptionData(X) \
  X(int32_t, fromBlock, FromBlock)                       \
  X(int32_t, toBlock, ToBlock)
QRN_RECORD(ExceptionsGCodeSyntaxExceptionData)

#define QRN_FIELDS_ExceptionsInvalidPacketExceptionData(X) \
  X(std::string, packet, Packet)                           \
  X(std::string, reason, Reason)
QRN_RECORD(ExceptionsInvalidPacketExceptionData)

#define QRN_FIELDS_ExceptionsInvalidResponseExceptionData(X) \
  X(std::string, response, Response)
QRN_RECORD(ExceptionsInvalidResponseExceptionData)

// Movement and operation faults of one axis.
#define QRN_FIELDS_QrnAxisFault_(X)                \
  X(std::vector<std::string>, warnings, Warnings) \
  X(std::string, reason, Reason)                  \
  X(int32_t, device, Device)                      \
  X(int32_t, axis, Axis)
#define QRN_FIELDS_ExceptionsMovementFailedExceptionData(X) QRN_FIELDS_QrnAxisFault_(X)
QRN_RECORD(ExceptionsMovementFailedExceptionData)
#define QRN_FIELDS_ExceptionsMovementInterruptedExceptionData(X) QRN_FIELDS_QrnAxisFault_(X)
QRN_RECORD(ExceptionsMovementInterruptedExceptionData)
#define QRN_FIELDS_ExceptionsOperationFailedExceptionData(X) QRN_FIELDS_QrnAxisFault_(X)
QRN_RECORD(ExceptionsOperationFailedExceptionData)

// Movement faults of a stream or PVT sequence.
#define QRN_FIELDS_QrnSequenceFault_(X)            \
  X(std::vector<std::string>, warnings, Warnings) \
  X(std::string, reason, Reason)
#define QRN_FIELDS_ExceptionsPvtMovementFailedExceptionData(X) QRN_FIELDS_QrnSequenceFault_(X)
QRN_RECORD(ExceptionsPvtMovementFailedExceptionData)
#define QRN_FIELDS_ExceptionsPvtMovementInterruptedExceptionData(X) QRN_FIELDS_QrnSequenceFault_(X)
QRN_RECORD(ExceptionsPvtMovementInterruptedExceptionData)
#define QRN_FIELDS_ExceptionsStreamMovementFailedExceptionData(X) QRN_FIELDS_QrnSequenceFault_(X)
QRN_RECORD(ExceptionsStreamMovementFailedExceptionData)
#define QRN_FIELDS_ExceptionsStreamMovementInterruptedExceptionData(X) \
  QRN_FIELDS_QrnSequenceFault_(X)
QRN_RECORD(ExceptionsStreamMovementInterruptedExceptionData)

#define QRN_FIELDS_ExceptionsStreamExecutionExceptionData(X) \
  X(std::string, errorFlag, ErrorFlag)                       \
  X(std::string, reason, Reason)
QRN_RECORD(ExceptionsStreamExecutionExceptionData)

// One PVT point a device refused.
#define QRN_FIELDS_ExceptionsInvalidPvtPoint(X) \
  X(int32_t, index, Index)                      \
  X(std::string, point, Point)
QRN_RECORD(ExceptionsInvalidPvtPoint)

#define QRN_FIELDS_ExceptionsPvtExecutionExceptionData(X) \
  X(std::string, errorFlag, ErrorFlag)                    \
  X(std::string, reason, Reason)                          \
  X(std::vector<value_ptr<ExceptionsInvalidPvtPoint>>, invalidPoints, InvalidPoints)
QRN_RECORD(ExceptionsPvtExecutionExceptionData)

// What could not be restored to one axis.
#define QRN_FIELDS_ExceptionsSetPeripheralStateExceptionData(X) \
  X(int32_t, axisNumber, AxisNumber)                            \
  X(std::vector<std::string>, settings, Settings)               \
  X(std::string, servoTuning, ServoTuning)                      \
  X(std::vector<std::string>, storedPositions, StoredPositions) \
  X(std::vector<std::string>, storage, Storage)
QRN_RECORD(ExceptionsSetPeripheralStateExceptionData)

// What could not be restored to a device, with a report per axis.
#define QRN_FIELDS_ExceptionsSetDeviceStateExceptionData(X)     \
  X(std::vector<std::string>, settings, Settings)               \
  X(std::vector<std::string>, streamBuffers, StreamBuffers)     \
  X(std::vector<std::string>, pvtBuffers, PvtBuffers)           \
  X(std::vector<std::string>, triggers, Triggers)               \
  X(std::string, servoTuning, ServoTuning)                      \
  X(std::vector<std::string>, storedPositions, StoredPositions) \
  X(std::vector<std::string>, storage, Storage)                 \
  X(std::vector<value_ptr<ExceptionsSetPeripheralStateExceptionData>>, peripherals, Peripherals)
QRN_RECORD(ExceptionsSetDeviceStateExceptionData)

// Which record follows an error of a kind. Nothing in the answer names the
// record: the host decodes it by the error's kind, so every error made with
// a detail record pairs it with its kind as listed here, and the request
// reference is written from this list.
struct ErrorDetail {
  Errors kind;
  const RecordInfo& (*record)();
  // When an error of the kind carries the record, if not always.
  const char* when = nullptr;
};

// The pairings in the order of the kinds' numbers; each kind once.
std::span<const ErrorDetail> ErrorDetails();
// The record that follows an error of the kind; null for a kind without one.
const RecordInfo* DetailRecordOf(Errors kind);

}  // namespace dto
