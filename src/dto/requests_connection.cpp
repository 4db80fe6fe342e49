#include "dto/requests_connection.h"

#include <cmath>

#include "dto/field_ops.h"

namespace dto {

std::chrono::nanoseconds TimeoutFromMillis(int32_t ms) {
  if (ms <= 0) return std::chrono::nanoseconds::zero();
  // Any positive int32 count of milliseconds fits in 64-bit nanoseconds.
  return std::chrono::milliseconds(ms);
}

std::chrono::nanoseconds TimeoutFromSeconds(double seconds) {
  // "!(x > 0)" also catches NaN.
  if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
  const double ms = seconds * 1000.0;
  // Compare before converting: a double beyond the integer range would make
  // the conversion undefined.
  if (!(ms < static_cast<double>(kMaxRequestTimeout.count()))) return kMaxRequestTimeout;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));  // cuts toward zero
}

QRN_RECORD_IMPL(OpenInterfaceRequest, "OpenInterfaceRequest")
QRN_RECORD_IMPL(OpenBinaryInterfaceRequest, "OpenBinaryInterfaceRequest")
QRN_RECORD_IMPL(OpenInterfaceResponse, "OpenInterfaceResponse")
QRN_RECORD_IMPL(SetInterfaceTimeoutRequest, "SetInterfaceTimeoutRequest")
QRN_RECORD_IMPL(SetInterfaceChecksumEnabledRequest, "SetInterfaceChecksumEnabledRequest")
QRN_RECORD_IMPL(GenericCommandRequest, "GenericCommandRequest")
QRN_RECORD_IMPL(GenericCommandResponseCollection, "GenericCommandResponseCollection")
QRN_RECORD_IMPL(GenericBinaryRequest, "GenericBinaryRequest")
QRN_RECORD_IMPL(BinaryMessageCollection, "BinaryMessageCollection")
QRN_RECORD_IMPL(CustomInterfaceOpenResponse, "CustomInterfaceOpenResponse")
QRN_RECORD_IMPL(CustomInterfaceReadRequest, "CustomInterfaceReadRequest")
QRN_RECORD_IMPL(CustomInterfaceWriteRequest, "CustomInterfaceWriteRequest")
QRN_RECORD_IMPL(CustomInterfaceCloseRequest, "CustomInterfaceCloseRequest")

}  // namespace dto
