// Requests and responses of the GE1x electric gripper paths (a Modbus RTU
// device of another maker).
//
// "connectionId" is the handle "ge1x_gripper/open_connection" answers.
// Positions run 0..100 over the stroke (0.1 resolution), forces 20..100 and
// speeds 1..100; "saveToFlash" also stores a setting in the gripper's flash.
// None of these records checks a range or an enumeration value: the
// handlers do, after decoding.
#pragma once

#include <cstdint>
#include <string>

#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// "portName" containing "://" is a whole connection address; any other text
// is a serial port. "timeout" is the reply time-out in milliseconds.
#define QRN_FIELDS_Ge1xGripperOpenConnectionRequest(X) \
  X(std::string, portName, PortName)                   \
  X(int32_t, deviceAddress, DeviceAddress)             \
  X(int32_t, timeout, Timeout)
QRN_RECORD(Ge1xGripperOpenConnectionRequest)

#define QRN_FIELDS_Ge1xGripperEmptyRequest(X) X(int32_t, connectionId, ConnectionId)
QRN_RECORD(Ge1xGripperEmptyRequest)

#define QRN_FIELDS_Ge1xGripperReadRegisterRequest(X) \
  X(int32_t, connectionId, ConnectionId)             \
  X(int32_t, registerAddress, RegisterAddress)
QRN_RECORD(Ge1xGripperReadRegisterRequest)

// "data" must fit a signed 16-bit register.
#define QRN_FIELDS_Ge1xGripperWriteRegisterRequest(X) \
  X(int32_t, connectionId, ConnectionId)              \
  X(int32_t, registerAddress, RegisterAddress)        \
  X(int32_t, data, Data)
QRN_RECORD(Ge1xGripperWriteRegisterRequest)

// The request of "home" and "stop" (not of "wait_until_idle").
#define QRN_FIELDS_Ge1xGripperWaitUntilIdleRequest(X) \
  X(int32_t, connectionId, ConnectionId)              \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD(Ge1xGripperWaitUntilIdleRequest)

#define QRN_FIELDS_Ge1xGripperMoveRequest(X) \
  X(int32_t, connectionId, ConnectionId)     \
  X(double, position, Position)              \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD(Ge1xGripperMoveRequest)

#define QRN_FIELDS_Ge1xGripperSetForceRequest(X) \
  X(int32_t, connectionId, ConnectionId)         \
  X(int32_t, force, Force)
QRN_RECORD(Ge1xGripperSetForceRequest)

#define QRN_FIELDS_Ge1xGripperSetSpeedRequest(X) \
  X(int32_t, connectionId, ConnectionId)         \
  X(int32_t, speed, Speed)
QRN_RECORD(Ge1xGripperSetSpeedRequest)

#define QRN_FIELDS_Ge1xGripperSetHomeDirectionRequest(X)   \
  X(int32_t, connectionId, ConnectionId)                   \
  X(ProductGe1xGripperDirection, direction, Direction)     \
  X(bool, saveToFlash, SaveToFlash)
QRN_RECORD(Ge1xGripperSetHomeDirectionRequest)

#define QRN_FIELDS_Ge1xGripperSetAutoHomeRequest(X) \
  X(int32_t, connectionId, ConnectionId)            \
  X(bool, enabled, Enabled)                         \
  X(bool, saveToFlash, SaveToFlash)
QRN_RECORD(Ge1xGripperSetAutoHomeRequest)

// Control through the gripper's I/O inputs on or off.
#define QRN_FIELDS_Ge1xGripperSetIoEnabledRequest(X) \
  X(int32_t, connectionId, ConnectionId)             \
  X(bool, enabled, Enabled)                          \
  X(bool, saveToFlash, SaveToFlash)
QRN_RECORD(Ge1xGripperSetIoEnabledRequest)

// Input filter duration in the gripper's own unit, 0..32767.
#define QRN_FIELDS_Ge1xGripperSetIoInputFilterRequest(X) \
  X(int32_t, connectionId, ConnectionId)                 \
  X(int32_t, duration, Duration)                         \
  X(bool, saveToFlash, SaveToFlash)
QRN_RECORD(Ge1xGripperSetIoInputFilterRequest)

// Preset 1..4.
#define QRN_FIELDS_Ge1xGripperSetPresetRequest(X) \
  X(int32_t, connectionId, ConnectionId)          \
  X(int32_t, presetNumber, PresetNumber)          \
  X(double, position, Position)                   \
  X(int32_t, force, Force)                        \
  X(int32_t, speed, Speed)                        \
  X(bool, saveToFlash, SaveToFlash)
QRN_RECORD(Ge1xGripperSetPresetRequest)

#define QRN_FIELDS_Ge1xGripperActivatePresetRequest(X) \
  X(int32_t, connectionId, ConnectionId)               \
  X(int32_t, presetNumber, PresetNumber)               \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD(Ge1xGripperActivatePresetRequest)

#define QRN_FIELDS_Ge1xGripperGetStateResponse(X) X(ProductGe1xGripperState, value, Value)
QRN_RECORD(Ge1xGripperGetStateResponse)

#define QRN_FIELDS_Ge1xGripperGetErrorResponse(X) X(ProductGe1xGripperError, value, Value)
QRN_RECORD(Ge1xGripperGetErrorResponse)

}  // namespace dto
