// Requests and responses of the PVT paths: live points, sequence data sent
// to and read back from a device, time conversion, generation of missing
// velocities, positions and times, and CSV files; and `IntArrayResponse`,
// the integer-list answer shared with other paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/ascii.h"
#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"
#include "dto/pvt.h"

namespace dto {

// ---- live points -------------------------------------------------------------------

// One point. "positions" comes one per axis and is checked before "time"; a
// null item in "velocities" leaves that velocity for the library to compute
// and stays in its place.
#define QRN_FIELDS_PvtPointRequest(X)                           \
  X(int32_t, interfaceId, InterfaceId)                          \
  X(int32_t, device, Device)                                    \
  X(int32_t, streamId, StreamId)                                \
  X(bool, pvt, Pvt)                                             \
  X(StreamSegmentType, type, Type)                              \
  X(std::vector<value_ptr<Measurement>>, positions, Positions)  \
  X(std::vector<nullable<Measurement>>, velocities, Velocities) \
  X(required<Measurement>, time, Time)
QRN_RECORD(PvtPointRequest)

// Many points as columns: one column per axis, each value one point.
#define QRN_FIELDS_PvtPointsRequest(X)                                     \
  X(int32_t, interfaceId, InterfaceId)                                     \
  X(int32_t, device, Device)                                               \
  X(int32_t, streamId, StreamId)                                           \
  X(bool, pvt, Pvt)                                                        \
  X(StreamSegmentType, type, Type)                                         \
  X(std::vector<value_ptr<AsciiMeasurementSequence>>, positions, Positions) \
  X(std::vector<value_ptr<AsciiMeasurementSequence>>, velocities, Velocities) \
  X(required<AsciiMeasurementSequence>, times, Times)
QRN_RECORD(PvtPointsRequest)

// ---- sequence data on a device ----------------------------------------------------

#define QRN_FIELDS_PvtSubmitSequenceDataRequest(X) \
  X(int32_t, interfaceId, InterfaceId)             \
  X(int32_t, device, Device)                       \
  X(int32_t, streamId, StreamId)                   \
  X(std::vector<value_ptr<AsciiPvtSequenceItem>>, sequenceData, SequenceData)
QRN_RECORD(PvtSubmitSequenceDataRequest)

// The form in which sequence items reach the routine that checks them and
// sends them to a stream; built by handlers, taken by no path.
#define QRN_FIELDS_PvtItemsRequest(X) \
  X(int32_t, interfaceId, InterfaceId) \
  X(int32_t, device, Device)           \
  X(int32_t, streamId, StreamId)       \
  X(bool, pvt, Pvt)                    \
  X(StreamSegmentType, type, Type)     \
  X(std::vector<value_ptr<AsciiPvtSequenceItem>>, sequenceData, SequenceData)
QRN_RECORD(PvtItemsRequest)

// "axes" absent or empty: native units with empty unit names; otherwise one
// entry per buffer axis. "timeUnits" empty: times as the buffer holds them.
#define QRN_FIELDS_PvtBufferGetSequenceDataRequest(X)                       \
  X(int32_t, interfaceId, InterfaceId)                                      \
  X(int32_t, device, Device)                                                \
  X(int32_t, bufferNumber, BufferNumber)                                    \
  X(std::optional<std::vector<value_ptr<AsciiPvtBufferAxisUnits>>>, axes, Axes) \
  X(std::string, timeUnits, TimeUnits)
QRN_RECORD(PvtBufferGetSequenceDataRequest)

#define QRN_FIELDS_PvtBufferGetSequenceDataResponse(X) \
  X(std::vector<value_ptr<AsciiPvtSequenceItem>>, sequenceData, SequenceData)
QRN_RECORD(PvtBufferGetSequenceDataResponse)

// ---- time conversion ------------------------------------------------------------------
// "fromAbsolute" true: absolute times become relative; false: the reverse.

#define QRN_FIELDS_PvtConvertTimeRequest(X)                                   \
  X(std::vector<value_ptr<AsciiPvtSequenceItem>>, sequenceData, SequenceData) \
  X(bool, fromAbsolute, FromAbsolute)
QRN_RECORD(PvtConvertTimeRequest)

#define QRN_FIELDS_PvtPartialConvertTimeRequest(X)                                   \
  X(std::vector<value_ptr<AsciiPvtPartialSequenceItem>>, sequenceData, SequenceData) \
  X(bool, fromAbsolute, FromAbsolute)
QRN_RECORD(PvtPartialConvertTimeRequest)

#define QRN_FIELDS_PvtConvertTimeResponse(X) \
  X(std::vector<value_ptr<AsciiPvtSequenceItem>>, sequenceData, SequenceData)
QRN_RECORD(PvtConvertTimeResponse)

#define QRN_FIELDS_PvtPartialConvertTimeResponse(X) \
  X(std::vector<value_ptr<AsciiPvtPartialSequenceItem>>, sequenceData, SequenceData)
QRN_RECORD(PvtPartialConvertTimeResponse)

// ---- generation ----------------------------------------------------------------------------

#define QRN_FIELDS_PvtGenerateVelocitiesRequest(X) \
  X(std::vector<value_ptr<AsciiPvtPartialSequenceItem>>, sequenceItems, SequenceItems)
QRN_RECORD(PvtGenerateVelocitiesRequest)

#define QRN_FIELDS_PvtGeneratePositionsRequest(X) \
  X(std::vector<value_ptr<AsciiPvtPartialSequenceItem>>, sequenceItems, SequenceItems)
QRN_RECORD(PvtGeneratePositionsRequest)

// "resampleNumber" absent: no resampling; present (0 included): the number
// of evenly spaced points of the result, which the path checks.
#define QRN_FIELDS_PvtGenerateVelocitiesAndTimesRequest(X)                             \
  X(std::vector<value_ptr<AsciiPvtPartialSequenceItem>>, sequenceItems, SequenceItems) \
  X(required<Measurement>, targetSpeed, TargetSpeed)                                   \
  X(required<Measurement>, targetAcceleration, TargetAcceleration)                     \
  X(std::optional<int32_t>, resampleNumber, ResampleNumber)
QRN_RECORD(PvtGenerateVelocitiesAndTimesRequest)

#define QRN_FIELDS_PvtGenerateSequenceResponse(X) \
  X(std::vector<value_ptr<AsciiPvtSequenceItem>>, sequenceData, SequenceData)
QRN_RECORD(PvtGenerateSequenceResponse)

// ---- CSV files ---------------------------------------------------------------------------------

// "dimensionNames" absent or empty: the series are "Series 1", "Series 2", ...
#define QRN_FIELDS_PvtSaveCsvRequest(X)                                       \
  X(std::vector<value_ptr<AsciiPvtSequenceItem>>, sequenceData, SequenceData) \
  X(std::string, path, Path)                                                  \
  X(std::optional<std::vector<std::string>>, dimensionNames, DimensionNames)
QRN_RECORD(PvtSaveCsvRequest)

#define QRN_FIELDS_PvtLoadCsvRequest(X) X(std::string, path, Path)
QRN_RECORD(PvtLoadCsvRequest)

// ---- integer lists ---------------------------------------------------------------------------

#define QRN_FIELDS_IntArrayResponse(X) X(std::vector<int32_t>, values, Values)
QRN_RECORD(IntArrayResponse)

}  // namespace dto
