// Records of accessory products: the control source of a process controller.
#pragma once

#include <optional>

#include "dto/enums.h"
#include "dto/message.h"

namespace dto {

// The feedback source of a process controller's control loop. The device
// keeps it in the setting "process.control.source" as one number: the
// sensor kind (10, 20, ...) plus the port (0..9), so 21 is analog input 1.
#define QRN_FIELDS_ProductProcessControllerSource(X)     \
  X(ProductProcessControllerSourceSensor, sensor, Sensor) \
  X(int32_t, port, Port)
QRN_RECORD_BEGIN(ProductProcessControllerSource)
  // Splits a setting value: the last decimal digit is the port (with the
  // sign of the value) and the rest the sensor kind. Nothing when the
  // sensor kind is not one this library knows.
  static std::optional<ProductProcessControllerSource> FromSettingValue(int64_t value);
  // The number the setting holds for this source: sensor plus port. 64-bit,
  // so no pair of numbers can overflow.
  int64_t SettingValue() const;
QRN_RECORD_END

}  // namespace dto
