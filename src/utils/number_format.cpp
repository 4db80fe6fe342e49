/*
 * Turns doubles into text through std::to_chars, which ignores the locale. Each formatter first
 * sends NaN and infinities to one shared helper, then writes into a buffer sized for its longest
 * result; FormatTrimmed builds on FormatFixed.
 */
#include "utils/number_format.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

namespace utils {
namespace {

// Expects a non-finite value: anything that is not NaN is taken as an infinity, and only its sign
// is looked at.
std::string NonFinite(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string FormatFixed(double value, int decimals) {
  if (!std::isfinite(value)) return NonFinite(value);
  if (decimals < 0) decimals = 0;
  if (decimals > kMaxFixedDecimals) decimals = kMaxFixedDecimals;
  // The integer part of a double has at most 309 digits.
  std::vector<char> buf(static_cast<size_t>(decimals) + 330);
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return NonFinite(value);  // cannot happen with the room above
  std::string out(buf.data(), end);
  // "-0" and "-0.000" are what printf gives too; keep them as they are.
  return out;
}

std::string FormatTrimmed(double value) {
  // Twelve decimals guarantee a point, which stops the zero trimming: "100.000000000000" becomes
  // "100." and then "100", not "1". A tiny negative such as -1e-13 ends as "-0".
  std::string out = FormatFixed(value, 12);
  if (!std::isfinite(value)) return out;
  while (!out.empty() && out.back() == '0') out.pop_back();
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string FormatShortestPlain(double value) {
  if (!std::isfinite(value)) return NonFinite(value);
  // Small magnitudes need the most room: -5e-324 takes 327 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return NonFinite(value);
  return std::string(buf, end);
}

std::string FormatShortest(double value) {
  if (!std::isfinite(value)) return NonFinite(value);
  // The exponent form keeps this short: -2.2250738585072014e-308 has 24 characters.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return NonFinite(value);
  return std::string(buf, end);
}

}  // namespace utils
