/*
 * Implements number conversion, parsing of device texts, inspection of records and small list
 * utilities. Functions that can fail return a value paired with an error that is null on success.
 * Records are read through their type descriptors: GetExportedFields pairs each descriptor with a
 * pointer into the record, and ExportedField uses the descriptor's shape and scalar to interpret
 * that pointer. RecordsEqual compares encoded bytes instead. The one piece of state kept between
 * calls is the table of powers of ten, built on first use and only read afterwards.
 */
#include "utils/helpers.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <memory>

#include "dto/json_text.h"
#include "utils/utf8.h"

namespace utils {

namespace {

constexpr int kMinPow10 = -323;  // below this the power of ten is 0 as a double
constexpr int kMaxPow10 = 308;   // above this it is infinite

// The doubles nearest to 10^-323 .. 10^308, read with the correctly rounded
// decimal parser once.
const std::array<double, kMaxPow10 - kMinPow10 + 1>& Pow10Table() {
  // Initialisation of a local static is thread-safe, so concurrent first callers see a complete
  // table. Exponent e sits at index e + 323, which puts 10^2 at 325.
  static const auto table = [] {
    std::array<double, kMaxPow10 - kMinPow10 + 1> t{};
    for (int e = kMinPow10; e <= kMaxPow10; e++) {
      std::string text = "1e" + std::to_string(e);
      // The text has no decimal point, so the locale's choice of one cannot disturb the parse.
      t[static_cast<size_t>(e - kMinPow10)] = std::strtod(text.c_str(), nullptr);
    }
    return t;
  }();
  return table;
}

// Text of a number for error messages. NaN and the infinities are spelled out here because JSON
// has no notation for them.
std::string DoubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  dto::AppendJsonDouble(out, v);  // finite: cannot fail
  return out;
}

// The fraction is dropped before the range check, so a value just past a limit still converts: for
// int32, 2147483647.9 gives 2147483647 and -2147483648.5 gives -2147483648.
template <class I>
std::pair<I, errors::Err> Trunc(double value, double lowest, double beyondHighest,
                                const char* typeName) {
  if (std::isnan(value))
    return {0, errors::ErrInvalidData(std::string("Cannot convert NaN to ") + typeName +
                                      ": the value is not a number")};
  double t = std::trunc(value);
  // `beyondHighest` is the first power of two past the range, exact as a double.
  if (!(t >= lowest && t < beyondHighest))
    return {0, errors::ErrInvalidData("Cannot convert " + DoubleText(value) + " to " + typeName +
                                      ": the value is out of range")};
  // Casting an out-of-range double is undefined behaviour, so this must stay behind the check
  // above.
  return {static_cast<I>(t), nullptr};
}

}  // namespace

// Scales by the power of ten, rounds to a whole number and scales back: 1234 with -2 decimals
// becomes 12.34, then 12, then 1200.
double RoundNumber(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  if (decimals < kMinPow10 || decimals > kMaxPow10) return value;
  const double p = Pow10Table()[static_cast<size_t>(decimals - kMinPow10)];
  const double scaled = value * p;
  // Scaling up can overflow: 1e300 with 20 decimals would need 1e320.
  if (!std::isfinite(scaled)) return value;
  const double rounded = std::round(scaled) / p;
  // Scaling back can overflow too: 1.7e308 with -308 decimals rounds to 2, and 2e308 is past the
  // largest double.
  if (!std::isfinite(rounded)) return value;
  return rounded;
}

// Expects a <= b; with reversed ends the width is negative, the loop does not run and the plain
// midpoint is returned. The tolerance has two uses: it bounds the interval width and also how
// close to zero f must come for an early return.
std::pair<double, errors::Err> FindRootBisect(const std::function<double(double)>& f, double a,
                                              double b, double tolerance, int iterationLimit) {
  const double fa = f(a);
  const double fb = f(b);
  // A product of zero passes, so an end that is itself a root is accepted and the halving closes
  // in on it.
  if (fa * fb > 0)
    return {0, errors::ErrInternal("Cannot bisect: f(a) and f(b) must have different signs.")};
  double lo = a;
  double hi = b;
  for (int n = iterationLimit; n > 0 && hi - lo > tolerance; n--) {
    const double mid = 0.5 * (hi + lo);
    const double fm = f(mid);
    if (std::fabs(fm) < tolerance) return {mid, nullptr};
    // lo only moves to points where f has the sign of fa, so fa keeps standing for the sign at lo
    // and need not be updated.
    if (fm * fa > 0)
      lo = mid;
    else
      hi = mid;
  }
  return {0.5 * (hi + lo), nullptr};
}

std::pair<int32_t, errors::Err> TruncToInt32(double value) {
  return Trunc<int32_t>(value, -2147483648.0, 2147483648.0, "int32");
}

// The largest int64 has no exact double and would round up to 2^63, hence 2^63 itself as an
// exclusive upper bound.
std::pair<int64_t, errors::Err> TruncToInt64(double value) {
  return Trunc<int64_t>(value, -9223372036854775808.0, 9223372036854775808.0, "int64");
}

std::pair<int32_t, errors::Err> ParseInt32(std::string_view text) {
  auto fail = [&] {
    return std::pair<int32_t, errors::Err>{
        0, errors::ErrInvalidData("Cannot parse int32: " + PeerText(text))};
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  // Catches both the empty text and a sign with nothing after it.
  if (i == text.size()) return fail();
  // The negative side reaches one further: "-2147483648" parses, "2147483648" fails. The magnitude
  // is held in 64 bits so that this extra value fits before the sign is applied.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  for (; i < text.size(); i++) {
    const char c = text[i];
    if (c < '0' || c > '9') return fail();
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return fail();  // stops long before int64 could overflow
  }
  return {static_cast<int32_t>(negative ? -magnitude : magnitude), nullptr};
}

std::pair<bool, errors::Err> ParseBoolFromInt(std::string_view text) {
  if (text == "1") return {true, nullptr};
  if (text == "0") return {false, nullptr};
  return {false, errors::ErrInvalidData("Cannot parse bool: " + PeerText(text))};
}

std::string_view IoPortTypeToFirmwarePort(dto::AsciiIoPortType type) {
  switch (type) {
    case dto::AsciiIoPortType::AnalogInput: return "ai";
    case dto::AsciiIoPortType::AnalogOutput: return "ao";
    case dto::AsciiIoPortType::DigitalInput: return "di";
    case dto::AsciiIoPortType::DigitalOutput: return "do";
    case dto::AsciiIoPortType::None: break;
  }
  // None and numbers that match no enumerator both end up here.
  return {};
}

// Inverse of IoPortTypeToFirmwarePort for the four real ports. The match is case-sensitive, and
// the empty code that None maps to is an error here.
std::pair<dto::AsciiIoPortType, errors::Err> FirmwarePortToIoPortType(std::string_view code) {
  using dto::AsciiIoPortType;
  if (code == "ai") return {AsciiIoPortType::AnalogInput, nullptr};
  if (code == "ao") return {AsciiIoPortType::AnalogOutput, nullptr};
  if (code == "di") return {AsciiIoPortType::DigitalInput, nullptr};
  if (code == "do") return {AsciiIoPortType::DigitalOutput, nullptr};
  return {AsciiIoPortType::None,
          errors::ErrInvalidData("Unknown I/O port code: " + std::string(code))};
}

bool ExportedField::IsList() const {
  return desc->ops->shape == dto::Shape::List || desc->ops->shape == dto::Shape::OptList;
}

bool ExportedField::IsText() const {
  return desc->ops->scalar == dto::Scalar::Str &&
         (desc->ops->shape == dto::Shape::Plain || desc->ops->shape == dto::Shape::Optional);
}

// The shape decides first: an optional counts as zero only when absent, so one that is present and
// holds 0 is not zero. Only plain fields go on to be judged by their scalar type.
bool ExportedField::IsZero() const {
  const dto::FieldOps& ops = *desc->ops;
  switch (ops.shape) {
    case dto::Shape::Optional:
      return !ops.present(value);
    case dto::Shape::OptList:
      // The order matters: the size is asked for only once the list is known to be present.
      return !ops.present(value) || ops.size(value) == 0;
    case dto::Shape::List:
      return ops.size(value) == 0;
    case dto::Shape::Plain:
      break;
  }
  switch (ops.scalar) {
    case dto::Scalar::I32:
    // Enumerations are read as int32_t, so enum fields must be stored with that underlying type.
    case dto::Scalar::Enum: return *static_cast<const int32_t*>(value) == 0;
    case dto::Scalar::I64: return *static_cast<const int64_t*>(value) == 0;
    case dto::Scalar::U32: return *static_cast<const uint32_t*>(value) == 0;
    case dto::Scalar::F64: return *static_cast<const double*>(value) == 0;
    case dto::Scalar::Bool: return !*static_cast<const bool*>(value);
    case dto::Scalar::Str: return static_cast<const std::string*>(value)->empty();
    case dto::Scalar::Record: return !ops.present(value);
  }
  return false;
}

// The returned entries point into the record itself, so they are valid only while it lives and
// stays in place.
std::vector<ExportedField> GetExportedFields(const dto::Message& record) {
  const dto::RecordInfo& info = record.record_info();
  std::vector<ExportedField> out;
  out.reserve(info.count);
  for (size_t i = 0; i < info.count; i++) {
    const dto::FieldDesc& f = info.fields[i];
    // Offsets are applied to the address of the Message base, so descriptors must measure them
    // from there.
    out.push_back({f.name, &f, reinterpret_cast<const char*>(&record) + f.offset});
  }
  return out;
}

std::vector<ExportedField> GetExportedFields(const dto::Message* record) {
  return record ? GetExportedFields(*record) : std::vector<ExportedField>{};
}

bool ListsAndTextsEmpty(const dto::Message& record) {
  for (const ExportedField& f : GetExportedFields(record))
    if ((f.IsList() || f.IsText()) && !f.IsZero()) return false;
  return true;
}

bool RecordsEqual(const dto::Message& a, const dto::Message& b) {
  const dto::RecordInfo& info = a.record_info();
  // Types are told apart by the address of their descriptor, which requires a single shared
  // RecordInfo per type.
  if (&info != &b.record_info()) return false;
  // Encoding normalises in place; work on copies so the records stay as given.
  std::unique_ptr<dto::Message> ca(info.copy(a));
  std::unique_ptr<dto::Message> cb(info.copy(b));
  auto ea = ca->ToBytes();
  auto eb = cb->ToBytes();
  // A record that fails to encode equals nothing, not even itself, so RemoveDuplicatesByValue
  // keeps every occurrence of it.
  return ea.ok() && eb.ok() && ea.value == eb.value;
}

bool IsStringInSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Repetitions do not count: {1, 1} is a subset of {1}. An empty subset gives true.
bool IsSubsetIntSlice(const std::vector<int32_t>& subset, const std::vector<int32_t>& set) {
  return std::all_of(subset.begin(), subset.end(), [&](int32_t v) {
    return std::find(set.begin(), set.end(), v) != set.end();
  });
}

std::vector<std::string> FilterEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (!s.empty()) out.push_back(s);
  return out;
}

std::vector<int32_t> Range(int32_t start, int32_t end) {
  std::vector<int32_t> out;
  if (end <= start) return out;
  // Subtracted in 64 bits because the distance can exceed int32, as from -2000000000 to
  // 2000000000.
  out.reserve(static_cast<size_t>(static_cast<int64_t>(end) - start));
  for (int32_t i = start; i < end; i++) out.push_back(i);
  return out;
}

double MinFloatArray(const std::vector<double>& list) {
  double min = std::numeric_limits<double>::infinity();
  for (double v : list)
    if (v < min) min = v;
  return min;
}

std::vector<dto::value_ptr<dto::Measurement>> ValuesToMeasurements(
    const std::vector<double>& values, const std::optional<std::string>& unit) {
  std::vector<dto::value_ptr<dto::Measurement>> out;
  out.reserve(values.size());
  for (double v : values) {
    auto m = dto::make_value<dto::Measurement>();
    m->value = v;
    // Each measurement gets its own copy of the unit; an absent unit stays absent.
    m->unit = unit;
    out.push_back(std::move(m));
  }
  return out;
}

bool IsEmptyFirmwareVersion(const dto::FirmwareVersion* version) {
  return !version || (version->major == 0 && version->minor == 0 && version->build == 0);
}

std::vector<std::string> SplitAtSpaces(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    if (space == std::string::npos) {
      // The rest after the last space is added even when empty, so "a " gives "a" and "", and the
      // result has at least one word.
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
}

}  // namespace utils
