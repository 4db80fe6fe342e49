// Number texts that never depend on the host's locale: a host that switched
// LC_NUMERIC to a comma-decimal locale still gets "1.5" from these, where
// printf's "%f" would give "1,5". Everything the library sends to devices or
// puts into messages about values goes through here.
#pragma once

#include <string>

namespace utils {

// Fixed notation with exactly `decimals` digits after the point (none and no
// point for 0), the last digit correctly rounded from the exact value of the
// double, as "%.*f" does in the C locale. Negative decimals count as 0.
// NaN and the infinities print as "NaN", "+Inf" and "-Inf".
std::string FormatFixed(double value, int decimals);

// FormatFixed with 12 decimals, then trailing "0"s and a trailing "." cut:
// 12.5 -> "12.5", 100 -> "100", 1e-13 -> "0".
std::string FormatTrimmed(double value);

// The shortest text that reads back as the same double, in plain notation
// without exponent: 0.1 -> "0.1", 1e6 -> "1000000", 1e-4 -> "0.0001".
std::string FormatShortestPlain(double value);

}  // namespace utils
