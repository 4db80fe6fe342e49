// The saved state of a device or of one peripheral axis, as the JSON text a
// host keeps: what the state was made from (its context), the settings, the
// key-value storage, triggers, stream and PVT buffers, servo tuning and
// stored positions. Maps are written in ascending key order; keys a reader
// does not know are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dbservice/dto/json.h"
#include "dbservice/dto/record.h"

namespace savestate {

using StringMap = std::map<std::string, std::string>;

#define QDB_FIELDS_SaveStateFirmwareVersion(X) \
  X(int32_t, Major, "major", nullptr, kPlain)  \
  X(int32_t, Minor, "minor", nullptr, kPlain)  \
  X(int32_t, Build, "build", nullptr, kPlain)
QDB_RECORD(SaveStateFirmwareVersion)

// How and from what a state was made: the product's save-state version,
// "device", "controller" or "peripheral", and the firmware.
#define QDB_FIELDS_SaveStateContext(X)                             \
  X(int32_t, Version, "v", nullptr, kPlain)                        \
  X(std::string, Type, "type", nullptr, kPlain)                    \
  X(SaveStateFirmwareVersion, FirmwareVersion, "fw", nullptr, kPlain)
QDB_RECORD(SaveStateContext)

// A trigger: its condition and actions without their leading words ("none"
// when unset), the total fire count and whether it is enabled.
#define QDB_FIELDS_Trigger(X)                     \
  X(std::string, When, "when", nullptr, kPlain)   \
  X(std::string, A, "a", nullptr, kPlain)         \
  X(std::string, B, "b", nullptr, kPlain)         \
  X(int64_t, Count, "count", nullptr, kPlain)     \
  X(bool, Enabled, "enabled", nullptr, kPlain)
QDB_RECORD(Trigger)

// A stream or PVT buffer's lines as the device prints them.
#define QDB_FIELDS_StreamBuffer(X) X(std::vector<std::string>, Lines, "lines", nullptr, kPlain)
QDB_RECORD(StreamBuffer)

// One paramset: its type word and parameter name to value text.
#define QDB_FIELDS_Paramset(X)                   \
  X(std::string, Type, "type", nullptr, kPlain)  \
  X(StringMap, Parameters, "parameters", nullptr, kPlain)
QDB_RECORD(Paramset)

using ParamsetMap = std::map<std::string, Paramset>;
using TriggerMap = std::map<std::string, Trigger>;
using BufferMap = std::map<std::string, StreamBuffer>;
using PositionMap = std::map<std::string, int64_t>;

// The paramset loaded at start-up and paramsets "1" to "9".
#define QDB_FIELDS_ServoTuning(X)                 \
  X(int32_t, Startup, "startup", nullptr, kPlain) \
  X(ParamsetMap, Paramsets, "paramsets", nullptr, kPlain)
QDB_RECORD(ServoTuning)

// The same type under a name no record member takes.
using ServoTuningRecord = ServoTuning;

// The peripheral on one axis.
#define QDB_FIELDS_PeripheralState(X)                                              \
  X(std::string, PeripheralID, "peripheralId", nullptr, kPlain)                    \
  X(std::string, SerialNumber, "serial", nullptr, kPlain)                          \
  X(StringMap, Settings, "settings", nullptr, kPlain)                              \
  X(StringMap, Storage, "storage", nullptr, kOmitEmpty)                            \
  X(std::optional<ServoTuningRecord>, ServoTuning, "servoTuning", nullptr, kOmitEmpty)   \
  X(PositionMap, StoredPositions, "storedPositions", nullptr, kOmitEmpty)
QDB_RECORD(PeripheralState)

using PeripheralMap = std::map<std::string, PeripheralState>;

// A whole device. The servo tuning, stored positions and axis storage are
// those of an integrated device's own axis; "axes" holds a controller's
// peripherals by axis number.
#define QDB_FIELDS_DeviceState(X)                                                  \
  X(std::optional<SaveStateContext>, Context, "context", nullptr, kOmitEmpty)      \
  X(std::string, DeviceID, "deviceId", nullptr, kPlain)                            \
  X(std::string, SerialNumber, "serial", nullptr, kPlain)                          \
  X(StringMap, Settings, "settings", nullptr, kPlain)                              \
  X(StringMap, Storage, "storage", nullptr, kOmitEmpty)                            \
  X(TriggerMap, Triggers, "triggers", nullptr, kOmitEmpty)                         \
  X(BufferMap, StreamBuffers, "streamBuffers", nullptr, kOmitEmpty)                \
  X(BufferMap, PvtBuffers, "pvtBuffers", nullptr, kOmitEmpty)                      \
  X(std::optional<ServoTuningRecord>, ServoTuning, "servoTuning", nullptr, kOmitEmpty)   \
  X(PositionMap, StoredPositions, "storedPositions", nullptr, kOmitEmpty)          \
  X(StringMap, AxisStorage, "axisStorage", nullptr, kOmitEmpty)                    \
  X(PeripheralMap, Axes, "axes", nullptr, kOmitEmpty)
QDB_RECORD(DeviceState)

// One peripheral axis.
#define QDB_FIELDS_AxisState(X)                                               \
  X(std::optional<SaveStateContext>, Context, "context", nullptr, kOmitEmpty) \
  X(std::optional<PeripheralState>, Axis, "axis", nullptr, kOmitEmpty)
QDB_RECORD(AxisState)

}  // namespace savestate
