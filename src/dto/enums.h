// The enumerations of the API. Every one is a signed 32-bit number; records
// carry any number unchanged, only the operations that use a value check it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dto/enum.h"

namespace dto {

// QRN_ENUM finds this list by pasting the type's name behind QRN_ENUM_, so the macro's name must
// match the type's exactly and be defined before the QRN_ENUM line. The list is expanded three
// times with a different X: X(AccelOnly, 1) becomes the enumerator AccelOnly = 1, the case 1 that
// returns "AccelOnly", and the table entry {"AccelOnly", 1}. Renaming an entry therefore also
// changes the text that EnumName gives. Two entries with one number do not compile, as their case
// labels would be equal; gaps are fine, as in BinaryReplyCode, which goes from 13 to 255.
#define QRN_ENUM_AsciiAccelType(X) X(AccelDecel, 0) X(AccelOnly, 1) X(DecelOnly, 2)
// The second argument is the label, which EnumNames keeps beside the C++ name: here "AccelType"
// and "AsciiAccelType". Labels may repeat: BinaryDeviceType and DeviceType both have "DeviceType",
// so only type_name tells them apart. The generated functions are overloads chosen by the
// argument's type, so a plain int needs a cast first. With int32_t fixed as the underlying type,
// such a cast is well defined for any 32-bit number: static_cast<AsciiAccelType>(7) holds 7,
// matches no case, and so gives an empty EnumName and false from EnumHas. A switch over the type
// has to allow for such numbers.
QRN_ENUM(AsciiAccelType, "AccelType")

#define QRN_ENUM_AsciiAxisType(X) \
  X(Unknown, 0) X(Linear, 1) X(Rotary, 2) X(Process, 3) X(Lamp, 4)
QRN_ENUM(AsciiAxisType, "AxisType")

#define QRN_ENUM_AsciiDigitalOutputAction(X) X(Off, 0) X(On, 1) X(Toggle, 2) X(Keep, 3)
QRN_ENUM(AsciiDigitalOutputAction, "DigitalOutputAction")

#define QRN_ENUM_AsciiIoPortType(X) \
  X(None, 0) X(AnalogInput, 1) X(AnalogOutput, 2) X(DigitalInput, 3) X(DigitalOutput, 4)
QRN_ENUM(AsciiIoPortType, "IoPortType")

#define QRN_ENUM_AsciiMessageType(X) X(Reply, 0) X(Info, 1) X(Alert, 2)
QRN_ENUM(AsciiMessageType, "MessageType")

#define QRN_ENUM_AsciiOscilloscopeDataSource(X) X(Setting, 0) X(Io, 1)
QRN_ENUM(AsciiOscilloscopeDataSource, "OscilloscopeDataSource")

#define QRN_ENUM_AsciiPvtAxisType(X) X(Physical, 0) X(Lockstep, 1)
QRN_ENUM(AsciiPvtAxisType, "PvtAxisType")

#define QRN_ENUM_AsciiPvtMode(X) X(Disabled, 0) X(Store, 1) X(Live, 2)
QRN_ENUM(AsciiPvtMode, "PvtMode")

#define QRN_ENUM_AsciiStreamAxisType(X) X(Physical, 0) X(Lockstep, 1)
QRN_ENUM(AsciiStreamAxisType, "StreamAxisType")

#define QRN_ENUM_AsciiStreamMode(X) \
  X(Disabled, 0) X(Store, 1) X(StoreArbitraryAxes, 2) X(Live, 3)
QRN_ENUM(AsciiStreamMode, "StreamMode")

#define QRN_ENUM_AsciiTriggerAction(X) X(All, 0) X(A, 1) X(B, 2)
QRN_ENUM(AsciiTriggerAction, "TriggerAction")

#define QRN_ENUM_AsciiTriggerCondition(X) \
  X(EQ, 0) X(NE, 1) X(GT, 2) X(GE, 3) X(LT, 4) X(LE, 5)
QRN_ENUM(AsciiTriggerCondition, "TriggerCondition")

#define QRN_ENUM_AsciiTriggerOperation(X) X(SetTo, 0) X(IncrementBy, 1) X(DecrementBy, 2)
QRN_ENUM(AsciiTriggerOperation, "TriggerOperation")

#define QRN_ENUM_AxisMoveType(X) \
  X(Abs, 0) X(Rel, 1) X(Vel, 2) X(Max, 3) X(Min, 4) X(Index, 5)
QRN_ENUM(AxisMoveType, "AxisMoveType")

#define QRN_ENUM_BinaryDeviceType(X) X(Unknown, 0) X(Linear, 1) X(Rotary, 2)
QRN_ENUM(BinaryDeviceType, "DeviceType")

#define QRN_ENUM_BinaryReplyCode(X)                                                    \
  X(MoveTracking, 8) X(LimitActive, 9) X(ManualMoveTracking, 10) X(ManualMove, 11)     \
  X(SlipTracking, 12) X(UnexpectedPosition, 13) X(Error, 255)
QRN_ENUM(BinaryReplyCode, "ReplyCode")

#define QRN_ENUM_CyclicDirection(X) X(Positive, 0) X(Negative, 1) X(Shortest, 2)
QRN_ENUM(CyclicDirection, "CyclicDirection")

#define QRN_ENUM_DeviceDbSourceType(X) X(WebService, 0) X(File, 1)
QRN_ENUM(DeviceDbSourceType, "DeviceDbSourceType")

#define QRN_ENUM_DevicePortType(X) X(Device, 0) X(DeviceChain, 1)
QRN_ENUM(DevicePortType, "DevicePortType")

#define QRN_ENUM_DeviceType(X) X(Any, 0) X(ProcessController, 1)
QRN_ENUM(DeviceType, "DeviceType")

#define QRN_ENUM_InterfaceType(X) \
  X(SerialPort, 0) X(Tcp, 1) X(Custom, 2) X(Iot, 3) X(NetworkShare, 4) X(Mock, 5)
QRN_ENUM(InterfaceType, "InterfaceType")

#define QRN_ENUM_LogOutputMode(X) X(Off, 0) X(Stdout, 1) X(Stderr, 2) X(File, 3)
QRN_ENUM(LogOutputMode, "LogOutputMode")

#define QRN_ENUM_MoveableType(X) X(Axis, 0) X(Lockstep, 1) X(Device, 2)
QRN_ENUM(MoveableType, "MoveableType")

#define QRN_ENUM_ProductGe1xGripperDirection(X) X(Open, 0) X(Close, 1)
QRN_ENUM(ProductGe1xGripperDirection, "Ge1xGripperDirection")

#define QRN_ENUM_ProductGe1xGripperError(X)                                          \
  X(None, 0) X(Undervoltage, 1) X(Overvoltage, 2) X(Overcurrent, 3)                  \
  X(Overtemperature, 4) X(MotorPhaseLoss, 10) X(Overspeed, 11) X(EncoderError, 32)   \
  X(EncoderCommunicationError, 33) X(SamplingCircuitError, 34)                       \
  X(DriverCircuitError, 35) X(FlashChipError, 36) X(FileSystemError, 37)
QRN_ENUM(ProductGe1xGripperError, "Ge1xGripperError")

#define QRN_ENUM_ProductGe1xGripperState(X)                                  \
  X(NoReferencePosition, 0) X(Homing, 1) X(Idle, 2) X(Moving, 3)             \
  X(ObjectDetected, 4) X(ObjectDropped, 5)
QRN_ENUM(ProductGe1xGripperState, "Ge1xGripperState")

#define QRN_ENUM_ProductProcessControllerMode(X) \
  X(Manual, 0) X(Pid, 1) X(PidHeater, 2) X(OnOff, 3)
QRN_ENUM(ProductProcessControllerMode, "ProcessControllerMode")

#define QRN_ENUM_ProductProcessControllerSourceSensor(X) X(Thermistor, 10) X(AnalogInput, 20)
QRN_ENUM(ProductProcessControllerSourceSensor, "ProcessControllerSourceSensor")

#define QRN_ENUM_ResponseType(X) X(Ok, 0) X(Error, 1)
QRN_ENUM(ResponseType, "ResponseType")

#define QRN_ENUM_RotationDirection(X) X(Clockwise, 0) X(Counterclockwise, 1)
QRN_ENUM(RotationDirection, "RotationDirection")

#define QRN_ENUM_StreamSegmentType(X) X(Abs, 0) X(Rel, 1)
QRN_ENUM(StreamSegmentType, "StreamSegmentType")

// Error kinds: 0..60 in alphabetical order, then 61.
#define QRN_ENUM_Errors(X)                                                                   \
  X(BadCommand, 0) X(BadData, 1) X(BinaryCommandFailed, 2) X(CommandFailed, 3)               \
  X(CommandPreempted, 4) X(CommandTooLong, 5) X(ConnectionClosed, 6)                         \
  X(ConnectionFailed, 7) X(ConversionFailed, 8) X(DeviceAddressConflict, 9)                  \
  X(DeviceBusy, 10) X(DeviceDbFailed, 11) X(DeviceDetectionFailed, 12)                       \
  X(DeviceFailed, 13) X(DeviceNotIdentified, 14) X(DriverDisabled, 15)                       \
  X(GCodeExecution, 16) X(GCodeSyntax, 17) X(IncompatibleSharedLibrary, 18)                  \
  X(InternalError, 19) X(InvalidArgument, 20) X(InvalidCsvData, 21) X(InvalidData, 22)       \
  X(InvalidOperation, 23) X(InvalidPacket, 24) X(InvalidParkState, 25)                       \
  X(InvalidRequestData, 26) X(InvalidResponse, 27) X(IoChannelOutOfRange, 28)                \
  X(IoFailed, 29) X(LockstepEnabled, 30) X(LockstepNotEnabled, 31) X(MovementFailed, 32)     \
  X(MovementInterrupted, 33) X(NoDeviceFound, 34) X(NoValueForKey, 35)                       \
  X(NotSupported, 36) X(OperationFailed, 37) X(OsFailed, 38) X(OutOfRequestIds, 39)          \
  X(PvtDiscontinuity, 40) X(PvtExecution, 41) X(PvtMode, 42) X(PvtMovementFailed, 43)        \
  X(PvtMovementInterrupted, 44) X(PvtSequenceGenerationFailed, 45) X(PvtSetupFailed, 46)     \
  X(RemoteMode, 47) X(RequestTimeout, 48) X(SerialPortBusy, 49)                              \
  X(SetDeviceStateFailed, 50) X(SetPeripheralStateFailed, 51) X(StreamDiscontinuity, 52)     \
  X(StreamExecution, 53) X(StreamMode, 54) X(StreamMovementFailed, 55)                       \
  X(StreamMovementInterrupted, 56) X(StreamSetupFailed, 57) X(Timeout, 58)                   \
  X(TransportAlreadyUsed, 59) X(UnknownRequest, 60) X(Ge1xGripperMovementFailed, 61)
QRN_ENUM(Errors, "Errors")

// Servo-tuning parameter sets: 0 live, 1..9 numbered, 10 staging, 11 default.
QRN_ENUM_PLAIN(AsciiServoTuningParamset, "ServoTuningParamset")
// Settings of a binary-protocol device, 0..64 in alphabetical order of name.
QRN_ENUM_PLAIN(BinaryBinarySettings, "BinarySettings")
// Command number of a binary-protocol packet (0..255 on the wire).
QRN_ENUM_PLAIN(BinaryCommandCode, "CommandCode")
// Error number in the data of a binary error reply.
QRN_ENUM_PLAIN(BinaryErrorCode, "ErrorCode")

// The word that device commands use for a parameter set ("live", "1".."9",
// "staging", "default"); empty for any other number.
std::string_view ParamsetWord(AsciiServoTuningParamset p);

// Name of a binary setting ("Acceleration" .. "Target Speed"); empty outside 0..64.
std::string_view BinarySettingName(BinaryBinarySettings s);
// The setting with exactly this name.
std::optional<BinaryBinarySettings> BinarySettingFromName(std::string_view name);

// Lower-cased names as used in move and stream commands ("abs", "index", ...);
// empty for a number without a name.
std::string AxisMoveTypeWord(AxisMoveType t);
// The word follows the list of StreamSegmentType: 0 gives "abs", 1 gives "rel", and 2 or -1 gives
// an empty string without an error, so a caller that needs a word has to check for that. Renaming
// Abs or Rel in the list changes the word too, and a name of two parts would come out joined, as
// no separator is put in: StoreLive would become "storelive". The result is a string of its own,
// unlike the views from ParamsetWord and BinarySettingName, because the lower-cased text is stored
// nowhere else.
std::string StreamSegmentTypeWord(StreamSegmentType t);

}  // namespace dto
