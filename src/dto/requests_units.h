// Requests and responses of the unit paths: symbols of units and back, and
// conversions between units and between a unit and a device's native units.
#pragma once

#include <string>
#include <vector>

#include "dto/common.h"
#include "dto/message.h"

namespace dto {

// "unit" names are "<dimension>:<long name>", e.g. "Length:millimetres".
#define QRN_FIELDS_UnitGetSymbolRequest(X) X(std::string, unit, Unit)
QRN_RECORD(UnitGetSymbolRequest)

#define QRN_FIELDS_UnitGetSymbolResponse(X) X(std::string, symbol, Symbol)
QRN_RECORD(UnitGetSymbolResponse)

#define QRN_FIELDS_UnitGetEnumRequest(X) X(std::string, symbol, Symbol)
QRN_RECORD_BEGIN(UnitGetEnumRequest)
  // The symbol as looked up: every Greek small letter mu (U+03BC) written
  // as the micro sign (U+00B5) that the unit table uses.
  std::string NormalizedSymbol() const;
QRN_RECORD_END

#define QRN_FIELDS_UnitGetEnumResponse(X) X(std::string, unit, Unit)
QRN_RECORD(UnitGetEnumResponse)

#define QRN_FIELDS_UnitConvertUnitRequest(X) \
  X(double, value, Value)                    \
  X(std::string, fromUnit, FromUnit)         \
  X(std::string, toUnit, ToUnit)
QRN_RECORD(UnitConvertUnitRequest)

// Between "unit" and native units with a device-side conversion. The
// single-value paths read "value", the batch paths "values"; "round" is
// read only towards native units.
#define QRN_FIELDS_UnitConvertNativeRequest(X)                  \
  X(double, value, Value)                                       \
  X(std::vector<double>, values, Values)                        \
  X(std::string, unit, Unit)                                    \
  X(required<UnitConversionDescriptor>, conversion, Conversion) \
  X(bool, round, Round)
QRN_RECORD(UnitConvertNativeRequest)

}  // namespace dto
