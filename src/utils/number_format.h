// Number texts that never depend on the host's locale: a host that switched
// LC_NUMERIC to a comma-decimal locale still gets "1.5" from these, where
// printf's "%f" would give "1,5". Everything the library sends to devices or
// puts into messages about values goes through here.
#pragma once

#include <string>

namespace utils {

// Fixed notation with exactly `decimals` digits after the point (none and no
// point for 0), the last digit correctly rounded from the exact value of the
// double, as "%.*f" does in the C locale. Negative decimals count as 0;
// more than kMaxFixedDecimals count as that many (every digit of a double
// past the 1074th decimal is 0, so only trailing zeros are left out, and a
// database type asking for a billion decimals cannot exhaust memory).
// NaN and the infinities print as "NaN", "+Inf" and "-Inf".
inline constexpr int kMaxFixedDecimals = 1100;
std::string FormatFixed(double value, int decimals);

// FormatFixed with 12 decimals, then trailing "0"s and a trailing "." cut:
// 12.5 -> "12.5", 100 -> "100", 1e-13 -> "0".
std::string FormatTrimmed(double value);

// The shortest text that reads back as the same double, in plain notation
// without exponent: 0.1 -> "0.1", 1e6 -> "1000000", 1e-4 -> "0.0001".
std::string FormatShortestPlain(double value);

// The shortest text that reads back as the same double, with an exponent
// where that is shorter: 0.1 -> "0.1", 1e308 -> "1e+308". For messages.
std::string FormatShortest(double value);

}  // namespace utils
