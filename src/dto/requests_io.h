// Requests and responses of the device I/O paths: reading and setting
// digital and analog channels, scheduled output changes, the low-pass filter
// of analog inputs and the user labels of channels.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dto/ascii.h"
#include "dto/enums.h"
#include "dto/message.h"
#include "errors/errors.h"

namespace dto {

// Channel-type words go into device commands. Only the words the command
// knows are accepted ("di"/"do" for digital, "ai"/"ao" for analog), so that
// no other text reaches the device; anything else fails with
// InvalidArgument.
errors::Err CheckDigitalChannelType(const std::string& channelType);
errors::Err CheckAnalogChannelType(const std::string& channelType);

// ---- reading ------------------------------------------------------------------

#define QRN_FIELDS_DeviceGetDigitalIORequest(X) \
  X(int32_t, interfaceId, InterfaceId)          \
  X(int32_t, device, Device)                    \
  X(std::string, channelType, ChannelType)      \
  X(int32_t, channelNumber, ChannelNumber)
QRN_RECORD_BEGIN(DeviceGetDigitalIORequest)
  errors::Err CheckChannelType() const { return CheckDigitalChannelType(channelType); }
QRN_RECORD_END

#define QRN_FIELDS_DeviceGetAllDigitalIORequest(X) \
  X(int32_t, interfaceId, InterfaceId)             \
  X(int32_t, device, Device)                       \
  X(std::string, channelType, ChannelType)
QRN_RECORD_BEGIN(DeviceGetAllDigitalIORequest)
  errors::Err CheckChannelType() const { return CheckDigitalChannelType(channelType); }
QRN_RECORD_END

// One state per channel, channel 1 first.
#define QRN_FIELDS_DeviceGetAllDigitalIOResponse(X) X(std::vector<qbool>, values, Values)
QRN_RECORD(DeviceGetAllDigitalIOResponse)

#define QRN_FIELDS_DeviceGetAnalogIORequest(X) \
  X(int32_t, interfaceId, InterfaceId)         \
  X(int32_t, device, Device)                   \
  X(std::string, channelType, ChannelType)     \
  X(int32_t, channelNumber, ChannelNumber)
QRN_RECORD_BEGIN(DeviceGetAnalogIORequest)
  errors::Err CheckChannelType() const { return CheckAnalogChannelType(channelType); }
QRN_RECORD_END

#define QRN_FIELDS_DeviceGetAllAnalogIORequest(X) \
  X(int32_t, interfaceId, InterfaceId)            \
  X(int32_t, device, Device)                      \
  X(std::string, channelType, ChannelType)
QRN_RECORD_BEGIN(DeviceGetAllAnalogIORequest)
  errors::Err CheckChannelType() const { return CheckAnalogChannelType(channelType); }
QRN_RECORD_END

// One value per channel, channel 1 first, unconverted.
#define QRN_FIELDS_DeviceGetAllAnalogIOResponse(X) X(std::vector<double>, values, Values)
QRN_RECORD(DeviceGetAllAnalogIOResponse)

// ---- digital outputs ------------------------------------------------------------

#define QRN_FIELDS_DeviceSetDigitalOutputRequest(X) \
  X(int32_t, interfaceId, InterfaceId)              \
  X(int32_t, device, Device)                        \
  X(int32_t, channelNumber, ChannelNumber)          \
  X(AsciiDigitalOutputAction, value, Value)
QRN_RECORD(DeviceSetDigitalOutputRequest)

#define QRN_FIELDS_DeviceSetAllDigitalOutputsRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                  \
  X(int32_t, device, Device)                            \
  X(std::vector<AsciiDigitalOutputAction>, values, Values)
QRN_RECORD(DeviceSetAllDigitalOutputsRequest)

// "futureValue" follows after "delay" (in "unit"); a delay of 0 or less
// (or NaN) schedules nothing.
#define QRN_FIELDS_DeviceSetDigitalOutputScheduleRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                      \
  X(int32_t, device, Device)                                \
  X(int32_t, channelNumber, ChannelNumber)                  \
  X(AsciiDigitalOutputAction, value, Value)                 \
  X(AsciiDigitalOutputAction, futureValue, FutureValue)     \
  X(double, delay, Delay)                                   \
  X(std::string, unit, Unit)
QRN_RECORD_BEGIN(DeviceSetDigitalOutputScheduleRequest)
  bool HasSchedule() const { return delay > 0; }
QRN_RECORD_END

#define QRN_FIELDS_DeviceSetAllDigitalOutputsScheduleRequest(X)       \
  X(int32_t, interfaceId, InterfaceId)                                \
  X(int32_t, device, Device)                                          \
  X(std::vector<AsciiDigitalOutputAction>, values, Values)            \
  X(std::vector<AsciiDigitalOutputAction>, futureValues, FutureValues) \
  X(double, delay, Delay)                                             \
  X(std::string, unit, Unit)
QRN_RECORD_BEGIN(DeviceSetAllDigitalOutputsScheduleRequest)
  bool HasSchedule() const { return delay > 0; }
  // With a schedule, "futureValues" must match "values" in length
  // (InvalidArgument otherwise); without one it is not looked at.
  errors::Err CheckFutureValues() const;
QRN_RECORD_END

// ---- analog outputs --------------------------------------------------------------

#define QRN_FIELDS_DeviceSetAnalogOutputRequest(X) \
  X(int32_t, interfaceId, InterfaceId)             \
  X(int32_t, device, Device)                       \
  X(int32_t, channelNumber, ChannelNumber)         \
  X(double, value, Value)
QRN_RECORD(DeviceSetAnalogOutputRequest)

#define QRN_FIELDS_DeviceSetAllAnalogOutputsRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                 \
  X(int32_t, device, Device)                           \
  X(std::vector<double>, values, Values)
QRN_RECORD(DeviceSetAllAnalogOutputsRequest)

#define QRN_FIELDS_DeviceSetAnalogOutputScheduleRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                     \
  X(int32_t, device, Device)                               \
  X(int32_t, channelNumber, ChannelNumber)                 \
  X(double, value, Value)                                  \
  X(double, futureValue, FutureValue)                      \
  X(double, delay, Delay)                                  \
  X(std::string, unit, Unit)
QRN_RECORD_BEGIN(DeviceSetAnalogOutputScheduleRequest)
  bool HasSchedule() const { return delay > 0; }
QRN_RECORD_END

#define QRN_FIELDS_DeviceSetAllAnalogOutputsScheduleRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                         \
  X(int32_t, device, Device)                                   \
  X(std::vector<double>, values, Values)                       \
  X(std::vector<double>, futureValues, FutureValues)           \
  X(double, delay, Delay)                                      \
  X(std::string, unit, Unit)
QRN_RECORD_BEGIN(DeviceSetAllAnalogOutputsScheduleRequest)
  bool HasSchedule() const { return delay > 0; }
  errors::Err CheckFutureValues() const;
QRN_RECORD_END

// ---- cancelling schedules ---------------------------------------------------------

#define QRN_FIELDS_DeviceCancelOutputScheduleRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                  \
  X(int32_t, device, Device)                            \
  X(bool, analog, Analog)                               \
  X(int32_t, channelNumber, ChannelNumber)
QRN_RECORD_BEGIN(DeviceCancelOutputScheduleRequest)
  // Channels count from 1: 0 or less fails with IoChannelOutOfRange naming
  // the kind of output ("AnalogOutput" or "DigitalOutput").
  errors::Err CheckChannel() const;
QRN_RECORD_END

// "channels" empty cancels every output of the kind; otherwise one flag
// per output.
#define QRN_FIELDS_DeviceCancelAllOutputsScheduleRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                      \
  X(int32_t, device, Device)                                \
  X(bool, analog, Analog)                                   \
  X(std::vector<qbool>, channels, Channels)
QRN_RECORD(DeviceCancelAllOutputsScheduleRequest)

// ---- analog input filter -------------------------------------------------------------

#define QRN_FIELDS_DeviceSetLowpassFilterRequest(X) \
  X(int32_t, interfaceId, InterfaceId)              \
  X(int32_t, device, Device)                        \
  X(int32_t, channelNumber, ChannelNumber)          \
  X(double, cutoffFrequency, CutoffFrequency)       \
  X(std::string, unit, Unit)
QRN_RECORD_BEGIN(DeviceSetLowpassFilterRequest)
  // The device setting that holds the cut-off frequency ("io.ai.<n>.fc").
  std::string SettingName() const;
QRN_RECORD_END

// ---- channel labels -------------------------------------------------------------------

// Labels live in the device's storage under "quarn.label.io.<code>.<n>",
// <code> being the port's two-letter device code. A port type without a
// code fails with InvalidArgument "Port type must be specified.".
inline constexpr const char* kIoLabelKeyPrefix = "quarn.label.io";
std::pair<std::string, errors::Err> IoLabelKey(AsciiIoPortType portType, int32_t channelNumber);

#define QRN_FIELDS_GetIoPortLabelRequest(X) \
  X(int32_t, interfaceId, InterfaceId)      \
  X(int32_t, device, Device)                \
  X(AsciiIoPortType, portType, PortType)    \
  X(int32_t, channelNumber, ChannelNumber)
QRN_RECORD_BEGIN(GetIoPortLabelRequest)
  std::pair<std::string, errors::Err> LabelKey() const { return IoLabelKey(portType, channelNumber); }
QRN_RECORD_END

// A null or empty "label" removes the channel's label.
#define QRN_FIELDS_SetIoPortLabelRequest(X) \
  X(int32_t, interfaceId, InterfaceId)      \
  X(int32_t, device, Device)                \
  X(AsciiIoPortType, portType, PortType)    \
  X(int32_t, channelNumber, ChannelNumber)  \
  X(std::optional<std::string>, label, Label)
QRN_RECORD_BEGIN(SetIoPortLabelRequest)
  std::pair<std::string, errors::Err> LabelKey() const { return IoLabelKey(portType, channelNumber); }
  bool RemovesLabel() const { return !label || label->empty(); }
QRN_RECORD_END

#define QRN_FIELDS_GetAllIoPortLabelsResponse(X) \
  X(std::vector<value_ptr<AsciiIoPortLabel>>, labels, Labels)
QRN_RECORD(GetAllIoPortLabelsResponse)

}  // namespace dto
