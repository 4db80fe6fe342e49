// Records of microscopes: their make-up, autofocus and autofocus sensors.
#pragma once

#include "dto/common.h"
#include "dto/message.h"

namespace dto {

// The parts of one microscope; an absent part is not fitted.
#define QRN_FIELDS_MicroscopyMicroscopeConfig(X)               \
  X(value_ptr<AxisAddress>, focusAxis, FocusAxis)              \
  X(value_ptr<AxisAddress>, xAxis, XAxis)                      \
  X(value_ptr<AxisAddress>, yAxis, YAxis)                      \
  X(std::optional<int32_t>, illuminator, Illuminator)          \
  X(std::optional<int32_t>, filterChanger, FilterChanger)      \
  X(std::optional<int32_t>, objectiveChanger, ObjectiveChanger) \
  X(std::optional<int32_t>, autofocus, Autofocus)              \
  X(value_ptr<ChannelAddress>, cameraTrigger, CameraTrigger)
QRN_RECORD(MicroscopyMicroscopeConfig)

// Components of other makers to include when a microscope is detected.
#define QRN_FIELDS_MicroscopyThirdPartyComponents(X) \
  X(std::optional<int32_t>, autofocus, Autofocus)
QRN_RECORD(MicroscopyThirdPartyComponents)

#define QRN_FIELDS_MicroscopyAutofocusStatus(X) \
  X(bool, inFocus, InFocus)                     \
  X(bool, inRange, InRange)
QRN_RECORD(MicroscopyAutofocusStatus)

#define QRN_FIELDS_MicroscopyWdiAutofocusProviderStatus(X) \
  X(bool, inRange, InRange)                                \
  X(bool, laserOn, LaserOn)
QRN_RECORD(MicroscopyWdiAutofocusProviderStatus)

}  // namespace dto
