// Requests that put I/O actions and settings into a stream or PVT sequence:
// outputs set at once or on a schedule, cancelled schedules, waits for
// inputs, holding the stream, and its limits of speed and acceleration.
// Every record opens with the stream address and is a
// `common::StreamTarget`. I/O channels count from 1; lists that cover every
// channel of a kind hold channel 1 first. None of these records fails
// validation: the stream paths check channels, actions and units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dto/enums.h"
#include "dto/message.h"
#include "dto/requests_stream.h"

namespace dto {

// ---- digital outputs ------------------------------------------------------------

#define QRN_FIELDS_StreamSetDigitalOutputRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                   \
  X(int32_t, channelNumber, ChannelNumber)          \
  X(AsciiDigitalOutputAction, value, Value)
QRN_RECORD(StreamSetDigitalOutputRequest)

#define QRN_FIELDS_StreamSetAllDigitalOutputsRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                       \
  X(std::vector<AsciiDigitalOutputAction>, values, Values)
QRN_RECORD(StreamSetAllDigitalOutputsRequest)

// "value" now, "futureValue" once "delay" (in "unit") has passed.
#define QRN_FIELDS_StreamSetDigitalOutputScheduleRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                           \
  X(int32_t, channelNumber, ChannelNumber)                  \
  X(AsciiDigitalOutputAction, value, Value)                 \
  X(AsciiDigitalOutputAction, futureValue, FutureValue)     \
  X(double, delay, Delay)                                   \
  X(std::string, unit, Unit)
QRN_RECORD(StreamSetDigitalOutputScheduleRequest)

#define QRN_FIELDS_StreamSetAllDigitalOutputsScheduleRequest(X)        \
  QRN_FIELDS_QrnStreamAddress_(X)                                      \
  X(std::vector<AsciiDigitalOutputAction>, values, Values)             \
  X(std::vector<AsciiDigitalOutputAction>, futureValues, FutureValues) \
  X(double, delay, Delay)                                              \
  X(std::string, unit, Unit)
QRN_RECORD(StreamSetAllDigitalOutputsScheduleRequest)

// ---- analog outputs ----------------------------------------------------------------

#define QRN_FIELDS_StreamSetAnalogOutputRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                  \
  X(int32_t, channelNumber, ChannelNumber)         \
  X(double, value, Value)
QRN_RECORD(StreamSetAnalogOutputRequest)

#define QRN_FIELDS_StreamSetAllAnalogOutputsRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                      \
  X(std::vector<double>, values, Values)
QRN_RECORD(StreamSetAllAnalogOutputsRequest)

// The output values carry no unit; "unit" is that of "delay".
#define QRN_FIELDS_StreamSetAnalogOutputScheduleRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                          \
  X(int32_t, channelNumber, ChannelNumber)                 \
  X(double, value, Value)                                  \
  X(double, futureValue, FutureValue)                      \
  X(double, delay, Delay)                                  \
  X(std::string, unit, Unit)
QRN_RECORD(StreamSetAnalogOutputScheduleRequest)

#define QRN_FIELDS_StreamSetAllAnalogOutputsScheduleRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                              \
  X(std::vector<double>, values, Values)                       \
  X(std::vector<double>, futureValues, FutureValues)           \
  X(double, delay, Delay)                                      \
  X(std::string, unit, Unit)
QRN_RECORD(StreamSetAllAnalogOutputsScheduleRequest)

// ---- output schedules ----------------------------------------------------------------

#define QRN_FIELDS_StreamCancelOutputScheduleRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                       \
  X(bool, analog, Analog)                               \
  X(int32_t, channelNumber, ChannelNumber)
QRN_RECORD(StreamCancelOutputScheduleRequest)

// One flag per output (sent as 1 or 0); empty: the command carries none.
#define QRN_FIELDS_StreamCancelAllOutputsScheduleRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                           \
  X(bool, analog, Analog)                                   \
  X(std::vector<qbool>, channels, Channels)
QRN_RECORD(StreamCancelAllOutputsScheduleRequest)

// ---- inputs ------------------------------------------------------------------------------

#define QRN_FIELDS_StreamWaitDigitalInputRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                   \
  X(int32_t, channelNumber, ChannelNumber)          \
  X(bool, value, Value)
QRN_RECORD(StreamWaitDigitalInputRequest)

// "condition" is the comparison placed between the input and "value".
#define QRN_FIELDS_StreamWaitAnalogInputRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                  \
  X(int32_t, channelNumber, ChannelNumber)         \
  X(std::string, condition, Condition)             \
  X(double, value, Value)
QRN_RECORD_BEGIN(StreamWaitAnalogInputRequest)
  // The operator as the device writes it: "!=" is "<>", any other text
  // goes unchanged.
  std::string DeviceCondition() const { return condition == "!=" ? "<>" : condition; }
QRN_RECORD_END

// ---- stream settings -------------------------------------------------------------------

#define QRN_FIELDS_StreamSetHoldRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)          \
  X(bool, hold, Hold)
QRN_RECORD(StreamSetHoldRequest)

// The unit in which the limit is answered.
#define QRN_FIELDS_QrnStreamGetLimit_(X) \
  QRN_FIELDS_QrnStreamAddress_(X)        \
  X(std::string, unit, Unit)

#define QRN_FIELDS_StreamGetMaxSpeedRequest(X) QRN_FIELDS_QrnStreamGetLimit_(X)
QRN_RECORD(StreamGetMaxSpeedRequest)

#define QRN_FIELDS_StreamGetMaxTangentialAccelerationRequest(X) QRN_FIELDS_QrnStreamGetLimit_(X)
QRN_RECORD(StreamGetMaxTangentialAccelerationRequest)

#define QRN_FIELDS_StreamGetMaxCentripetalAccelerationRequest(X) QRN_FIELDS_QrnStreamGetLimit_(X)
QRN_RECORD(StreamGetMaxCentripetalAccelerationRequest)

#define QRN_FIELDS_StreamSetMaxSpeedRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)              \
  X(double, maxSpeed, MaxSpeed)                \
  X(std::string, unit, Unit)
QRN_RECORD(StreamSetMaxSpeedRequest)

#define QRN_FIELDS_StreamSetMaxTangentialAccelerationRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                               \
  X(double, maxTangentialAcceleration, MaxTangentialAcceleration) \
  X(std::string, unit, Unit)
QRN_RECORD(StreamSetMaxTangentialAccelerationRequest)

#define QRN_FIELDS_StreamSetMaxCentripetalAccelerationRequest(X)  \
  QRN_FIELDS_QrnStreamAddress_(X)                                 \
  X(double, maxCentripetalAcceleration, MaxCentripetalAcceleration) \
  X(std::string, unit, Unit)
QRN_RECORD(StreamSetMaxCentripetalAccelerationRequest)

}  // namespace dto
