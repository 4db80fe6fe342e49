// Requests and responses of the G-code translator paths: creating
// translators (offline for a described device, offline for axes of a
// connected device, or live on a device stream), translating and flushing,
// and reading and setting positions, offsets and rates. A translator is
// named by the "translatorId" that a create path answered with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dto/gcode.h"
#include "dto/message.h"
#include "dto/requests_stream.h"

namespace dto {

// ---- creating translators -----------------------------------------------------------
// An absent or null "config" means the default configuration: the default
// axis letters in axis order and no transformation.

#define QRN_FIELDS_TranslatorCreateRequest(X)             \
  X(required<GcodeDeviceDefinition>, definition, Definition) \
  X(value_ptr<GcodeTranslatorConfig>, config, Config)
QRN_RECORD(TranslatorCreateRequest)

// "axes" are device axis numbers; the first is translator axis 0.
#define QRN_FIELDS_TranslatorCreateFromDeviceRequest(X) \
  X(int32_t, interfaceId, InterfaceId)                  \
  X(int32_t, device, Device)                            \
  X(std::vector<int32_t>, axes, Axes)                   \
  X(value_ptr<GcodeTranslatorConfig>, config, Config)
QRN_RECORD(TranslatorCreateFromDeviceRequest)

// A translator that drives stream "streamId" of the device (never a PVT
// sequence).
#define QRN_FIELDS_TranslatorCreateLiveRequest(X) \
  X(int32_t, interfaceId, InterfaceId)            \
  X(int32_t, device, Device)                      \
  X(int32_t, streamId, StreamId)                  \
  X(value_ptr<GcodeTranslatorConfig>, config, Config)
QRN_RECORD_BEGIN(TranslatorCreateLiveRequest)
  // The address of the stream that the translator drives.
  StreamEmptyRequest StreamAddress() const;
QRN_RECORD_END

#define QRN_FIELDS_TranslatorCreateResponse(X) X(int32_t, translatorId, TranslatorId)
QRN_RECORD(TranslatorCreateResponse)

// ---- using translators ------------------------------------------------------------------

#define QRN_FIELDS_TranslatorEmptyRequest(X) X(int32_t, translatorId, TranslatorId)
QRN_RECORD(TranslatorEmptyRequest)

// One block (one program line).
#define QRN_FIELDS_TranslatorTranslateRequest(X) \
  X(int32_t, translatorId, TranslatorId)         \
  X(std::string, block, Block)
QRN_RECORD(TranslatorTranslateRequest)

#define QRN_FIELDS_TranslatorFlushLiveRequest(X) \
  X(int32_t, translatorId, TranslatorId)         \
  X(bool, waitUntilIdle, WaitUntilIdle)
QRN_RECORD(TranslatorFlushLiveRequest)

// The stream commands the flush produced (and, live, sent), in order.
#define QRN_FIELDS_TranslatorFlushResponse(X) X(std::vector<std::string>, commands, Commands)
QRN_RECORD(TranslatorFlushResponse)

// An empty unit means the device's native units, here and below.
#define QRN_FIELDS_TranslatorSetTraverseRateRequest(X) \
  X(int32_t, translatorId, TranslatorId)               \
  X(double, traverseRate, TraverseRate)                \
  X(std::string, unit, Unit)
QRN_RECORD(TranslatorSetTraverseRateRequest)

// The current, home (G28) or secondary home (G30) position of one axis.
#define QRN_FIELDS_TranslatorSetAxisPositionRequest(X) \
  X(int32_t, translatorId, TranslatorId)               \
  X(std::string, axis, Axis)                           \
  X(double, position, Position)                        \
  X(std::string, unit, Unit)
QRN_RECORD(TranslatorSetAxisPositionRequest)

#define QRN_FIELDS_TranslatorGetAxisPositionRequest(X) \
  X(int32_t, translatorId, TranslatorId)               \
  X(std::string, axis, Axis)                           \
  X(std::string, unit, Unit)
QRN_RECORD(TranslatorGetAxisPositionRequest)

// "coordinateSystem" is one of G54 to G59, G59.1, G59.2, G59.3.
#define QRN_FIELDS_TranslatorGetAxisOffsetRequest(X) \
  X(int32_t, translatorId, TranslatorId)             \
  X(std::string, coordinateSystem, CoordinateSystem) \
  X(std::string, axis, Axis)                         \
  X(std::string, unit, Unit)
QRN_RECORD(TranslatorGetAxisOffsetRequest)

// Factor on the programmed feed rates; the path refuses a negative one.
#define QRN_FIELDS_TranslatorSetFeedRateOverrideRequest(X) \
  X(int32_t, translatorId, TranslatorId)                   \
  X(double, coefficient, Coefficient)
QRN_RECORD(TranslatorSetFeedRateOverrideRequest)

}  // namespace dto
