// Requests and responses of the oscilloscope paths: channels, captures and
// the data handles ("dataId") under which a read capture is kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// "setting" goes to the device as one word of "scope add"; "axis" 0 is a
// device-scope setting.
#define QRN_FIELDS_OscilloscopeAddSettingChannelRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                     \
  X(int32_t, device, Device)                               \
  X(int32_t, axis, Axis)                                   \
  X(std::string, setting, Setting)
QRN_RECORD(OscilloscopeAddSettingChannelRequest)

#define QRN_FIELDS_OscilloscopeAddIoChannelRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                \
  X(int32_t, device, Device)                          \
  X(AsciiIoPortType, ioType, IoType)                  \
  X(int32_t, ioChannel, IoChannel)
QRN_RECORD(OscilloscopeAddIoChannelRequest)

// "captureLength" 0 or below starts without a length.
#define QRN_FIELDS_OscilloscopeStartRequest(X) \
  X(int32_t, interfaceId, InterfaceId)         \
  X(int32_t, device, Device)                   \
  X(int32_t, captureLength, CaptureLength)
QRN_RECORD(OscilloscopeStartRequest)

#define QRN_FIELDS_OscilloscopeRequest(X) \
  X(int32_t, interfaceId, InterfaceId)    \
  X(int32_t, device, Device)
QRN_RECORD(OscilloscopeRequest)

// One handle per captured channel, in the device's channel order.
#define QRN_FIELDS_OscilloscopeReadResponse(X) X(std::vector<int32_t>, dataIds, DataIds)
QRN_RECORD(OscilloscopeReadResponse)

#define QRN_FIELDS_OscilloscopeDataIdentifier(X) X(int32_t, dataId, DataId)
QRN_RECORD(OscilloscopeDataIdentifier)

// "unit" empty: native units.
#define QRN_FIELDS_OscilloscopeDataGetRequest(X) \
  X(int32_t, dataId, DataId)                     \
  X(std::string, unit, Unit)
QRN_RECORD(OscilloscopeDataGetRequest)

// "index" counts from 0; the list of all sample times ignores it.
#define QRN_FIELDS_OscilloscopeDataGetSampleTimeRequest(X) \
  X(int32_t, dataId, DataId)                               \
  X(std::string, unit, Unit)                               \
  X(int32_t, index, Index)
QRN_RECORD(OscilloscopeDataGetSampleTimeRequest)

#define QRN_FIELDS_OscilloscopeDataGetSamplesResponse(X) X(std::vector<double>, data, Data)
QRN_RECORD(OscilloscopeDataGetSamplesResponse)

}  // namespace dto
