#include "dto/product.h"

#include <limits>

#include "dto/field_ops.h"

namespace dto {

QRN_RECORD_IMPL(ProductProcessControllerSource, "ProcessControllerSource")

std::optional<ProductProcessControllerSource> ProductProcessControllerSource::FromSettingValue(
    int64_t value) {
  const int64_t port = value % 10;  // keeps the sign of the value
  const int64_t sensor = value - port;
  // Narrow only what fits; then accept only a sensor kind with a name.
  if (sensor < std::numeric_limits<int32_t>::min() || sensor > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  const auto kind = static_cast<ProductProcessControllerSourceSensor>(sensor);
  if (!EnumHas(kind)) return std::nullopt;
  ProductProcessControllerSource s;
  s.sensor = kind;
  s.port = static_cast<int32_t>(port);
  return s;
}

int64_t ProductProcessControllerSource::SettingValue() const {
  return static_cast<int64_t>(sensor) + static_cast<int64_t>(port);
}

}  // namespace dto
