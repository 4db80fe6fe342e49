// Records of PVT (position-velocity-time) sequences: points, partial points,
// the actions a sequence may carry, sequence items, CSV data and axes.
#pragma once

#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// One point of a sequence; "time" is the duration of the segment ending here.
#define QRN_FIELDS_AsciiPvtPoint(X)                             \
  X(std::vector<value_ptr<Measurement>>, positions, Positions)  \
  X(std::vector<value_ptr<Measurement>>, velocities, Velocities) \
  X(required<Measurement>, time, Time)                          \
  X(bool, relative, Relative)
QRN_RECORD(AsciiPvtPoint)
// A sequence item holds its point in itself rather than in a heap object
// of its own: sequences come by the hundred thousand points.
QRN_HELD_IN_PLACE(AsciiPvtPoint)

// A point of which any part may be missing, including single positions or
// velocities (null items); sequence generation fills in the rest.
#define QRN_FIELDS_AsciiPvtPartialPoint(X)                     \
  X(std::vector<nullable<Measurement>>, positions, Positions)  \
  X(std::vector<nullable<Measurement>>, velocities, Velocities) \
  X(value_ptr<Measurement>, time, Time)                        \
  X(std::optional<bool>, relative, Relative)
QRN_RECORD(AsciiPvtPartialPoint)
QRN_HELD_IN_PLACE(AsciiPvtPartialPoint)

// Calls a PVT buffer stored on the device.
#define QRN_FIELDS_AsciiPvtCallAction(X) X(int32_t, bufferNumber, BufferNumber)
QRN_RECORD(AsciiPvtCallAction)

// Sets one digital output now and, when a delay is given, schedules
// "futureValue" after it.
#define QRN_FIELDS_AsciiPvtSetDigitalOutputAction(X) \
  X(int32_t, channel, Channel)                       \
  X(AsciiDigitalOutputAction, value, Value)          \
  X(value_ptr<Measurement>, delay, Delay)            \
  X(std::optional<AsciiDigitalOutputAction>, futureValue, FutureValue)
QRN_RECORD(AsciiPvtSetDigitalOutputAction)

// Sets every digital output at once, one value per channel.
#define QRN_FIELDS_AsciiPvtSetAllDigitalOutputsAction(X)   \
  X(std::vector<AsciiDigitalOutputAction>, values, Values) \
  X(value_ptr<Measurement>, delay, Delay)                  \
  X(std::optional<std::vector<AsciiDigitalOutputAction>>, futureValues, FutureValues)
QRN_RECORD(AsciiPvtSetAllDigitalOutputsAction)

// Sets one analog output now and, when a delay is given, later.
#define QRN_FIELDS_AsciiPvtSetAnalogOutputAction(X) \
  X(int32_t, channel, Channel)                      \
  X(required<Measurement>, value, Value)            \
  X(value_ptr<Measurement>, delay, Delay)           \
  X(value_ptr<Measurement>, futureValue, FutureValue)
QRN_RECORD(AsciiPvtSetAnalogOutputAction)

// Sets every analog output at once, one value per channel.
#define QRN_FIELDS_AsciiPvtSetAllAnalogOutputsAction(X) \
  X(std::vector<value_ptr<Measurement>>, values, Values) \
  X(value_ptr<Measurement>, delay, Delay)               \
  X(std::optional<std::vector<value_ptr<Measurement>>>, futureValues, FutureValues)
QRN_RECORD(AsciiPvtSetAllAnalogOutputsAction)

// Cancels the pending schedule of one digital or analog output.
#define QRN_FIELDS_AsciiPvtCancelOutputScheduleAction(X) \
  X(int32_t, channel, Channel)                          \
  X(AsciiIoPortType, ioType, IoType)
QRN_RECORD(AsciiPvtCancelOutputScheduleAction)

// Cancels the schedules of the flagged channels of one port type; no flags
// (absent or empty) cancels them all.
#define QRN_FIELDS_AsciiPvtCancelAllOutputsScheduleAction(X) \
  X(AsciiIoPortType, ioType, IoType)                         \
  X(std::optional<std::vector<qbool>>, cancel, Cancel)
QRN_RECORD(AsciiPvtCancelAllOutputsScheduleAction)

// The actions that both kinds of sequence item can hold, after the point.
#define QRN_PVT_ACTION_ALTS_(X)                                                            \
  X(value_ptr<AsciiPvtCallAction>, PvtCallAction, PvtCallAction, pvtCallActionValue)       \
  X(value_ptr<AsciiPvtSetDigitalOutputAction>, PvtSetDigitalOutputAction,                  \
    PvtSetDigitalOutputAction, pvtSetDigitalOutputActionValue)                             \
  X(value_ptr<AsciiPvtSetAllDigitalOutputsAction>, PvtSetAllDigitalOutputsAction,          \
    PvtSetAllDigitalOutputsAction, pvtSetAllDigitalOutputsActionValue)                     \
  X(value_ptr<AsciiPvtSetAnalogOutputAction>, PvtSetAnalogOutputAction,                    \
    PvtSetAnalogOutputAction, pvtSetAnalogOutputActionValue)                               \
  X(value_ptr<AsciiPvtSetAllAnalogOutputsAction>, PvtSetAllAnalogOutputsAction,            \
    PvtSetAllAnalogOutputsAction, pvtSetAllAnalogOutputsActionValue)                       \
  X(value_ptr<AsciiPvtCancelOutputScheduleAction>, PvtCancelOutputScheduleAction,          \
    PvtCancelOutputScheduleAction, pvtCancelOutputScheduleActionValue)                     \
  X(value_ptr<AsciiPvtCancelAllOutputsScheduleAction>, PvtCancelAllOutputsScheduleAction,  \
    PvtCancelAllOutputsScheduleAction, pvtCancelAllOutputsScheduleActionValue)

// One item of a sequence: a point or an action.
#define QRN_ALTS_AsciiPvtSequenceItem(X)                              \
  X(value_ptr<AsciiPvtPoint>, PvtPoint, PvtPoint, pvtPointValue)      \
  QRN_PVT_ACTION_ALTS_(X)
QRN_VARIANT(AsciiPvtSequenceItem)
// Items are held in their list, the point in its item: a sequence of many
// points takes no heap block per item.
QRN_HELD_IN_PLACE(AsciiPvtSequenceItem)

// One item of a partial sequence: a partial point or an action.
#define QRN_ALTS_AsciiPvtPartialSequenceItem(X)                                       \
  X(value_ptr<AsciiPvtPartialPoint>, PvtPartialPoint, PvtPartialPoint, pvtPartialPointValue) \
  QRN_PVT_ACTION_ALTS_(X)
QRN_VARIANT(AsciiPvtPartialSequenceItem)
QRN_HELD_IN_PLACE(AsciiPvtPartialSequenceItem)

// A sequence read from a CSV file, with the series names of its header.
#define QRN_FIELDS_AsciiPvtCsvData(X)                                   \
  X(std::vector<value_ptr<AsciiPvtSequenceItem>>, sequenceData, SequenceData) \
  X(std::vector<std::string>, seriesNames, SeriesNames)
QRN_RECORD(AsciiPvtCsvData)

#define QRN_FIELDS_AsciiPvtPartialCsvData(X)                                   \
  X(std::vector<value_ptr<AsciiPvtPartialSequenceItem>>, sequenceData, SequenceData) \
  X(std::vector<std::string>, seriesNames, SeriesNames)
QRN_RECORD(AsciiPvtPartialCsvData)

// An axis of a PVT sequence: a physical axis or a lockstep group (absent
// type means physical).
#define QRN_FIELDS_AsciiPvtAxisDefinition(X) \
  X(int32_t, axisNumber, AxisNumber)         \
  X(std::optional<AsciiPvtAxisType>, axisType, AxisType)
QRN_RECORD(AsciiPvtAxisDefinition)

// The units in which to read back one axis of a stored PVT buffer.
#define QRN_FIELDS_AsciiPvtBufferAxisUnits(X)  \
  X(int32_t, axisNumber, AxisNumber)           \
  X(std::string, positionUnits, PositionUnits) \
  X(std::string, velocityUnits, VelocityUnits)
QRN_RECORD(AsciiPvtBufferAxisUnits)

}  // namespace dto
