// Requests and responses of the stream and PVT-sequence paths: setting a
// stream up, addressing it, reading its axes and mode, the device's stream
// and PVT buffers, raw command bodies, and the movements a stream carries
// (lines, arcs and helices, circles, waits and buffer calls).
//
// Most records open with the stream address ("interfaceId", "device",
// "streamId", "pvt") and are therefore `common::StreamTarget`s. "pvt" false
// means "streamId" names a stream, true a PVT sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dto/ascii.h"
#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"
#include "dto/pvt.h"

namespace dto {

// The four fields that address one stream or PVT sequence of a device.
#define QRN_FIELDS_QrnStreamAddress_(X) \
  X(int32_t, interfaceId, InterfaceId)  \
  X(int32_t, device, Device)            \
  X(int32_t, streamId, StreamId)        \
  X(bool, pvt, Pvt)

// Records that carry both buffer numbers use the PVT buffer for a PVT
// sequence and the stream buffer for a stream; the other is not read.
#define QRN_STREAM_SELECTED_BUFFER_ \
  int32_t SelectedBuffer() const { return pvt ? pvtBuffer : streamBuffer; }

// ---- setup ------------------------------------------------------------------------

struct StreamSetupLiveCompositeRequest;
struct StreamSetupStoreCompositeRequest;

// Live mode on plain axis numbers.
#define QRN_FIELDS_StreamSetupLiveRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)            \
  X(std::vector<int32_t>, axes, Axes)
QRN_RECORD_BEGIN(StreamSetupLiveRequest)
  // The same setup with one physical stream axis per number and no PVT
  // axes, for a PVT sequence too.
  StreamSetupLiveCompositeRequest ToComposite() const;
QRN_RECORD_END

// Live mode on physical axes and lockstep groups. The axes of the setup
// are those of "axes" followed by those of "pvtAxes", whatever "pvt" says.
#define QRN_FIELDS_StreamSetupLiveCompositeRequest(X)            \
  QRN_FIELDS_QrnStreamAddress_(X)                                \
  X(std::vector<value_ptr<AsciiStreamAxisDefinition>>, axes, Axes) \
  X(std::vector<value_ptr<AsciiPvtAxisDefinition>>, pvtAxes, PvtAxes)
QRN_RECORD(StreamSetupLiveCompositeRequest)

// Recording into a device buffer, on plain axis numbers.
#define QRN_FIELDS_StreamSetupStoreRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)             \
  X(int32_t, streamBuffer, StreamBuffer)      \
  X(int32_t, pvtBuffer, PvtBuffer)            \
  X(std::vector<int32_t>, axes, Axes)
QRN_RECORD_BEGIN(StreamSetupStoreRequest)
  QRN_STREAM_SELECTED_BUFFER_
  StreamSetupStoreCompositeRequest ToComposite() const;
QRN_RECORD_END

#define QRN_FIELDS_StreamSetupStoreCompositeRequest(X)             \
  QRN_FIELDS_QrnStreamAddress_(X)                                  \
  X(int32_t, streamBuffer, StreamBuffer)                           \
  X(int32_t, pvtBuffer, PvtBuffer)                                 \
  X(std::vector<value_ptr<AsciiStreamAxisDefinition>>, axes, Axes) \
  X(std::vector<value_ptr<AsciiPvtAxisDefinition>>, pvtAxes, PvtAxes)
QRN_RECORD_BEGIN(StreamSetupStoreCompositeRequest)
  QRN_STREAM_SELECTED_BUFFER_
QRN_RECORD_END

// Recording into a device buffer for a number of axes left unnamed.
#define QRN_FIELDS_StreamSetupStoreArbitraryAxesRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                          \
  X(int32_t, streamBuffer, StreamBuffer)                   \
  X(int32_t, pvtBuffer, PvtBuffer)                         \
  X(int32_t, axesCount, AxesCount)
QRN_RECORD_BEGIN(StreamSetupStoreArbitraryAxesRequest)
  QRN_STREAM_SELECTED_BUFFER_
QRN_RECORD_END

// ---- information ---------------------------------------------------------------------

// The stream address alone.
#define QRN_FIELDS_StreamEmptyRequest(X) QRN_FIELDS_QrnStreamAddress_(X)
QRN_RECORD(StreamEmptyRequest)

// The axes recorded at setup: "axes" for a stream, "pvtAxes" for a PVT
// sequence; the other list is empty.
#define QRN_FIELDS_StreamGetAxesResponse(X)                        \
  X(std::vector<value_ptr<AsciiStreamAxisDefinition>>, axes, Axes) \
  X(std::vector<value_ptr<AsciiPvtAxisDefinition>>, pvtAxes, PvtAxes)
QRN_RECORD(StreamGetAxesResponse)

// The recorded mode, told both ways.
#define QRN_FIELDS_StreamModeResponse(X)      \
  X(AsciiStreamMode, streamMode, StreamMode) \
  X(AsciiPvtMode, pvtMode, PvtMode)
QRN_RECORD(StreamModeResponse)

// The PVT name of a stream mode. PVT sequences have no arbitrary-axes mode:
// it reads as Disabled.
AsciiPvtMode PvtModeOf(AsciiStreamMode mode);
// Both fields filled from the one recorded mode.
StreamModeResponse StreamModeResponseOf(AsciiStreamMode mode);

// ---- buffers --------------------------------------------------------------------------

// These address a device, not a stream; "pvt" picks its PVT buffers over its
// stream buffers.
#define QRN_FIELDS_StreamBufferList(X) \
  X(int32_t, interfaceId, InterfaceId) \
  X(int32_t, device, Device)           \
  X(bool, pvt, Pvt)
QRN_RECORD(StreamBufferList)

#define QRN_FIELDS_StreamBufferGetContentRequest(X) \
  X(int32_t, interfaceId, InterfaceId)              \
  X(int32_t, device, Device)                        \
  X(int32_t, bufferNumber, BufferNumber)            \
  X(bool, pvt, Pvt)
QRN_RECORD(StreamBufferGetContentRequest)

// The data of each information message of the buffer print, in order.
#define QRN_FIELDS_StreamBufferGetContentResponse(X) \
  X(std::vector<std::string>, bufferLines, BufferLines)
QRN_RECORD(StreamBufferGetContentResponse)

#define QRN_FIELDS_StreamBufferEraseRequest(X) \
  X(int32_t, interfaceId, InterfaceId)         \
  X(int32_t, device, Device)                   \
  X(int32_t, bufferNumber, BufferNumber)       \
  X(bool, pvt, Pvt)
QRN_RECORD(StreamBufferEraseRequest)

// ---- raw commands -----------------------------------------------------------------------

// The text after the stream's own prefix ("stream 1", "pvt 2"), unchanged.
#define QRN_FIELDS_StreamGenericCommandRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                 \
  X(std::string, command, Command)
QRN_RECORD(StreamGenericCommandRequest)

// Several such texts, sent in list order.
#define QRN_FIELDS_StreamGenericCommandBatchRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                      \
  X(std::vector<std::string>, batch, Batch)
QRN_RECORD(StreamGenericCommandBatchRequest)

// ---- movements ---------------------------------------------------------------------------
// Axis indices count the stream's axes in setup order, from 0.

// A straight line. "targetAxesIndices" empty: entry i of "endpoint" moves
// stream axis i; otherwise it names the axis of each entry.
#define QRN_FIELDS_StreamLineRequest(X)                   \
  QRN_FIELDS_QrnStreamAddress_(X)                         \
  X(StreamSegmentType, type, Type)                        \
  X(std::vector<value_ptr<Measurement>>, endpoint, Endpoint) \
  X(std::vector<int32_t>, targetAxesIndices, TargetAxesIndices)
QRN_RECORD(StreamLineRequest)

// An arc in the plane of two stream axes, or a helix when "endpoint" moves
// further axes along. "targetAxesIndices" empty: the arc axes are 0 and 1
// and "endpoint" entry i moves axis i + 2; otherwise its first two entries
// are the arc axes and the rest those of "endpoint". The centre is checked
// before the end point.
#define QRN_FIELDS_StreamArcRequest(X)                            \
  QRN_FIELDS_QrnStreamAddress_(X)                                 \
  X(StreamSegmentType, type, Type)                                \
  X(RotationDirection, rotationDirection, RotationDirection)      \
  X(required<Measurement>, centerX, CenterX)                      \
  X(required<Measurement>, centerY, CenterY)                      \
  X(required<Measurement>, endX, EndX)                            \
  X(required<Measurement>, endY, EndY)                            \
  X(std::vector<int32_t>, targetAxesIndices, TargetAxesIndices)   \
  X(std::vector<value_ptr<Measurement>>, endpoint, Endpoint)
QRN_RECORD(StreamArcRequest)

// A full circle around a centre; "targetAxesIndices" empty means axes 0, 1.
#define QRN_FIELDS_StreamCircleRequest(X)                       \
  QRN_FIELDS_QrnStreamAddress_(X)                               \
  X(StreamSegmentType, type, Type)                              \
  X(RotationDirection, rotationDirection, RotationDirection)    \
  X(required<Measurement>, centerX, CenterX)                    \
  X(required<Measurement>, centerY, CenterY)                    \
  X(std::vector<int32_t>, targetAxesIndices, TargetAxesIndices)
QRN_RECORD(StreamCircleRequest)

// A pause; an empty unit means "time" is in milliseconds.
#define QRN_FIELDS_StreamWaitRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)       \
  X(double, time, Time)                 \
  X(std::string, unit, Unit)
QRN_RECORD(StreamWaitRequest)

// Waits until the stream's axes are idle; with "throwErrorOnFault" their
// warnings are then read, cleared and a fault among them reported.
#define QRN_FIELDS_StreamWaitUntilIdleRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)                \
  X(bool, throwErrorOnFault, ThrowErrorOnFault)
QRN_RECORD(StreamWaitUntilIdleRequest)

// Runs a stored buffer from the stream or PVT sequence.
#define QRN_FIELDS_StreamCallRequest(X) \
  QRN_FIELDS_QrnStreamAddress_(X)       \
  X(int32_t, streamBuffer, StreamBuffer) \
  X(int32_t, pvtBuffer, PvtBuffer)
QRN_RECORD_BEGIN(StreamCallRequest)
  QRN_STREAM_SELECTED_BUFFER_
QRN_RECORD_END

}  // namespace dto
