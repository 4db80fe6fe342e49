/*
 * Implements the symbol clean-up used for unit lookup and the source-side half of the unit
 * records.
 */
#include "dto/requests_units.h"

#include "dto/field_ops.h"

namespace dto {

std::string UnitGetEnumRequest::NormalizedSymbol() const {
  static constexpr std::string_view kMu = "\xCE\xBC";     // U+03BC
  static constexpr std::string_view kMicro = "\xC2\xB5";  // U+00B5
  std::string out = symbol;
  // Both characters take two bytes in UTF-8, so the length never changes; the search resumes after
  // the replacement. CE BC 6D ("μm") becomes C2 B5 6D.
  for (size_t at = out.find(kMu); at != std::string::npos; at = out.find(kMu, at + kMicro.size()))
    out.replace(at, kMu.size(), kMicro);
  return out;
}

QRN_RECORD_IMPL(UnitGetSymbolRequest, "UnitGetSymbolRequest")
QRN_RECORD_IMPL(UnitGetSymbolResponse, "UnitGetSymbolResponse")
QRN_RECORD_IMPL(UnitGetEnumRequest, "UnitGetEnumRequest")
QRN_RECORD_IMPL(UnitGetEnumResponse, "UnitGetEnumResponse")
QRN_RECORD_IMPL(UnitConvertUnitRequest, "UnitConvertUnitRequest")
QRN_RECORD_IMPL(UnitConvertNativeRequest, "UnitConvertNativeRequest")

}  // namespace dto
