// Small shared helpers: rounding, root finding, parsers for device replies,
// checked number conversions, the I/O port codes, field listing of records
// and one-line conveniences. All are pure functions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dto/common.h"
#include "dto/enums.h"
#include "dto/message.h"
#include "errors/errors.h"

namespace utils {

// ---- numbers ------------------------------------------------------------------

// value rounded to `decimals` decimal places (negative: tens, hundreds, ...),
// halves away from zero. The power of ten is the double nearest to it, so
// 1.005 rounded to 2 places is 1 (1.005 * 100 is 100.49999999999999).
// A finite value always gives a finite result: when the power of ten or the
// scaled value is not usable (too many or too few places for a double), the
// value is returned unchanged.
double RoundNumber(double value, int decimals);

// A root of f between a and b by bisection. Fails with InternalError when
// f(a) and f(b) have the same sign (the root is then 0). Running out of
// iterations or interval width is no failure: the last midpoint is the root.
std::pair<double, errors::Err> FindRootBisect(const std::function<double(double)>& f, double a,
                                              double b, double tolerance, int iterationLimit);

// Conversions of doubles to integers, dropping any fraction (towards zero).
// NaN, infinities and values outside the target range fail with InvalidData
// instead of giving an undefined result; the value is then 0.
std::pair<int32_t, errors::Err> TruncToInt32(double value);
std::pair<int64_t, errors::Err> TruncToInt64(double value);

// ---- device reply texts -------------------------------------------------------------

// An optional "+" or "-" and at least one decimal digit, within int32 range.
// Anything else fails with InvalidData "Cannot parse int32: <text>".
std::pair<int32_t, errors::Err> ParseInt32(std::string_view text);
// Exactly "1" or "0"; anything else fails with InvalidData "Cannot parse bool: <text>".
std::pair<bool, errors::Err> ParseBoolFromInt(std::string_view text);

// ---- I/O port codes ----------------------------------------------------------------

// The two-letter code by which devices name a port type ("ai", "ao", "di",
// "do"); empty for None and for numbers without a code.
std::string_view IoPortTypeToFirmwarePort(dto::AsciiIoPortType type);
// The port type of a device code; any other code fails with InvalidData.
std::pair<dto::AsciiIoPortType, errors::Err> FirmwarePortToIoPortType(std::string_view code);

// ---- fields of records ------------------------------------------------------------------

// One field of a record, in declaration order, with the place it lives in.
struct ExportedField {
  const char* name;  // with a capital first letter
  const dto::FieldDesc* desc;
  const void* value;

  bool IsList() const;
  bool IsText() const;
  // True when the field holds its empty value: 0, false, empty text,
  // absent optional value or record, absent or empty list.
  bool IsZero() const;
};

// The fields of a record (a null pointer has none).
std::vector<ExportedField> GetExportedFields(const dto::Message& record);
std::vector<ExportedField> GetExportedFields(const dto::Message* record);
// True when every list and every text of the record is empty; other fields
// are not looked at. Used on failure reports that list what went wrong.
bool ListsAndTextsEmpty(const dto::Message& record);

// True when the two records are of the same type and encode to the same bytes.
bool RecordsEqual(const dto::Message& a, const dto::Message& b);

// ---- conveniences ---------------------------------------------------------------------

template <class T, class D>
T PtrDefault(const std::optional<T>& v, D def) {
  return v.has_value() ? *v : static_cast<T>(std::move(def));
}

template <class T>
  requires std::is_arithmetic_v<T>
T NumberDefault(const std::optional<T>& v, T def) {
  return v.value_or(def);
}

template <class E>
  requires std::is_enum_v<E>
E EnumDefault(const std::optional<E>& v, E def) {
  return v.value_or(def);
}

// The unit name, or the empty name (native units) when absent.
inline std::string UnitDefault(const std::optional<std::string>& unit) {
  return unit.value_or(std::string());
}

// An optional enumeration value re-typed as another enumeration, same number.
template <class To, class From>
  requires std::is_enum_v<To> && std::is_enum_v<From>
std::optional<To> CastEnumPointer(const std::optional<From>& v) {
  if (!v) return std::nullopt;
  return static_cast<To>(static_cast<std::underlying_type_t<From>>(*v));
}

bool IsStringInSlice(std::string_view s, const std::vector<std::string>& list);

// The text split at every single space; doubled spaces give empty words, so
// "a  b" is three words and "" is one empty word.
std::vector<std::string> SplitAtSpaces(const std::string& text);

// Index of the first element that satisfies the test, or -1.
template <class T, class Pred>
std::ptrdiff_t SliceIndex(const std::vector<T>& list, Pred pred) {
  for (size_t i = 0; i < list.size(); i++)
    if (pred(list[i])) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// True for an empty list too.
template <class T>
bool AllEqual(const std::vector<T>& list) {
  return std::adjacent_find(list.begin(), list.end(), std::not_equal_to<>()) == list.end();
}

template <class T>
bool CompareSlice(const std::vector<T>& a, const std::vector<T>& b) {
  return a == b;
}

// Every number of `subset` occurs in `set`.
bool IsSubsetIntSlice(const std::vector<int32_t>& subset, const std::vector<int32_t>& set);

std::vector<std::string> FilterEmpty(const std::vector<std::string>& list);

template <class T, class F>
auto MapSlice(const std::vector<T>& list, F f) {
  std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> out;
  out.reserve(list.size());
  for (const T& v : list) out.push_back(f(v));
  return out;
}

// start, start+1, ..., end-1; empty when end <= start.
std::vector<int32_t> Range(int32_t start, int32_t end);

template <class T>
  requires std::is_integral_v<T>
T MaxInt(T a, T b) {
  return a > b ? a : b;
}

// The smallest number of the list; NaN values are passed over. An empty list
// (or one of NaN only) gives +infinity.
double MinFloatArray(const std::vector<double>& list);

std::vector<dto::value_ptr<dto::Measurement>> ValuesToMeasurements(
    const std::vector<double>& values, const std::optional<std::string>& unit);

// Absent, or 0.0.0.
bool IsEmptyFirmwareVersion(const dto::FirmwareVersion* version);
inline bool IsEmptyFirmwareVersion(const dto::value_ptr<dto::FirmwareVersion>& version) {
  return IsEmptyFirmwareVersion(version.get());
}

inline bool IsCloseBy(double a, double b, double tolerance) {
  return std::fabs(a - b) < tolerance;
}
inline bool IsClose(double a, double b) { return IsCloseBy(a, b, 1e-9); }

// The list without later repetitions of equal values, first occurrences in order.
template <class T>
std::vector<T> RemoveDuplicatesByValue(const std::vector<T>& list) {
  std::vector<T> out;
  for (const T& v : list)
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  return out;
}
// Lists of records compare the records by value (null items equal each other).
template <class R>
std::vector<dto::value_ptr<R>> RemoveDuplicatesByValue(const std::vector<dto::value_ptr<R>>& list) {
  std::vector<dto::value_ptr<R>> out;
  for (const auto& v : list) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const dto::value_ptr<R>& o) {
      if (!o || !v) return !o && !v;
      return RecordsEqual(*o, *v);
    });
    if (!seen) out.push_back(v);
  }
  return out;
}

// Moves the value of one alternative from a variant record into a variant
// record of another type that has the same alternative:
//   RewrapVariant(src, &Src::GetPvtPoint, dst, &Dst::SetPvtPoint)
// The getter's failure (the source holds another alternative) is returned and
// the target is left as it was. A record alternative is moved out of the source.
template <class Src, class Getter, class Dst, class Setter>
dto::Status RewrapVariant(Src& src, Getter get, Dst& dst, Setter set) {
  auto r = std::invoke(get, src);
  if (!r.ok()) return r.status;
  using V = decltype(r.value);
  if constexpr (std::is_pointer_v<V>) {
    using R = std::remove_pointer_t<V>;
    dto::value_ptr<R> moved;
    if (r.value) moved = dto::make_value<R>(std::move(*r.value));
    std::invoke(set, dst, std::move(moved));
  } else {
    std::invoke(set, dst, std::move(r.value));
  }
  return dto::Status();
}

}  // namespace utils
