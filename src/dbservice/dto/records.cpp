#include "dbservice/dto/records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "dbservice/dto/json.h"
#include "utils/utf8.h"

namespace dbservice::dto {

std::string FirmwareVersion::String() const {
  if (Major < 0) return {};
  std::string out = std::to_string(Major);
  if (Minor >= 0) {
    out += "." + std::to_string(Minor);
    if (Build >= 0) out += "." + std::to_string(Build);
  }
  return out;
}

bool FirmwareVersion::Equals(const FirmwareVersion* other) const {
  return other && Major == other->Major && Minor == other->Minor && Build == other->Build;
}

bool FirmwareVersion::IsHigherOrSame(const FirmwareVersion& other) const {
  return std::tie(Major, Minor, Build) >= std::tie(other.Major, other.Minor, other.Build);
}

std::pair<FirmwareVersion, std::string> ParseFWVersion(std::string_view text) {
  int32_t parts[3] = {-1, -1, -1};
  size_t start = 0;
  for (int i = 0; i < 3; i++) {
    if (start > text.size()) break;  // fewer than three parts
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::string_view digits = part;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const bool whole = !digits.empty() && end == digits.data() + digits.size() &&
                       !(part.size() > 1 && part[0] == '+' && part[1] == '-');
    if (ec == std::errc::result_out_of_range && whole)
      return {FirmwareVersion{parts[0], parts[1], parts[2]},
              "parsing \"" + std::string(part) + "\": value out of range"};
    if (ec != std::errc() || !whole)
      return {FirmwareVersion{parts[0], parts[1], parts[2]},
              "parsing \"" + std::string(part) + "\": invalid syntax"};
    parts[i] = n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {FirmwareVersion{parts[0], parts[1], parts[2]}, {}};
}

bool HasDecimal(double value) { return std::isfinite(value) && std::trunc(value) != value; }

namespace json_detail {

namespace {

std::string NonFiniteText(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// The name a decoded JSON value of another kind goes by in the AnyValue error.
const char* AnyValueKindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    case nlohmann::json::value_t::array: return "[]interface {}";
    default: return "unknown";
  }
}

errors::Err DecodeError(std::string text) {
  return errors::New(errors::ErrorSource::WebService, std::move(text));
}

// A bare decimal integer literal outside the range of the parser's integers
// would become a double and lose its digits. The reader keeps such a literal
// as its text in a binary node (which JSON text never yields otherwise), so
// that a reader wanting an integer can refuse it and one wanting a double
// can still read it.
bool IsBareInteger(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view LiteralText(const nlohmann::json& j) {
  const auto& b = j.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Also bounds the document while it is being built: a parsed value costs
// tens of bytes however short its text, so a few megabytes of "[" or "0,"
// from a server or a file would otherwise grow into gigabytes before the
// reader could refuse them. Returning false stops the parse.
class LiteralKeepingParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  using Base::Base;

  // Why the parse was stopped, or empty.
  const std::string& Refusal() const { return refusal_; }

  bool null() { return Count() && Base::null(); }
  bool boolean(bool v) { return Count() && Base::boolean(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return Count() && Base::number_integer(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return Count() && Base::number_unsigned(v); }
  bool string(nlohmann::json::string_t& v) { return Count() && Base::string(v); }
  bool binary(nlohmann::json::binary_t& v) { return Count() && Base::binary(v); }
  bool number_float(double val, const std::string& text) {
    if (!Count()) return false;
    if (!IsBareInteger(text)) return Base::number_float(val, text);
    nlohmann::json::binary_t literal(std::vector<uint8_t>(text.begin(), text.end()));
    return Base::binary(literal);
  }
  bool start_object(std::size_t n) { return Open() && Base::start_object(n); }
  bool start_array(std::size_t n) { return Open() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  bool Count() {
    if (++values_ <= kMaxJsonValues) return true;
    refusal_ = "json: more than " + std::to_string(kMaxJsonValues) + " values";
    return false;
  }
  bool Open() {
    if (!Count()) return false;
    if (++depth_ <= kMaxJsonDepth) return true;
    refusal_ = "json: nesting too deep";
    return false;
  }

  size_t values_ = 0;
  int depth_ = 0;
  std::string refusal_;
};

errors::Err IntegerOutOfRange(std::string_view literal) {
  return DecodeError("strconv.ParseInt: parsing \"" + utils::PeerText(literal) + "\": value out of range");
}

}  // namespace

errors::Err WriteDouble(std::string& out, double d) {
  if (!::dto::AppendJsonDouble(out, d))
    return errors::Wrap(errors::ErrorSource::File, "json: unsupported value: " + NonFiniteText(d));
  return nullptr;
}

errors::Err WriteAnyValue(std::string& out, const AnyValue& v) {
  if (v.IntValue) {
    ::dto::AppendJsonInt(out, *v.IntValue);
  } else if (v.FloatValue) {
    const size_t start = out.size();
    if (auto err = WriteDouble(out, *v.FloatValue)) return err;
    // Without a fraction it gets ".0", so that it reads back as a double.
    // A number already written with an exponent reads back as a double
    // anyway, and "1e+21.0" would not be JSON.
    if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
  } else if (v.StrValue) {
    ::dto::AppendJsonString(out, *v.StrValue);
  } else {
    return errors::New(errors::ErrorSource::File, "No value set for AnyValue, cannot marshal to JSON");
  }
  return nullptr;
}

errors::Err ReadAnyValue(const nlohmann::json& j, AnyValue& v) {
  v = AnyValue{};
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer:
      v.IntValue = j.get<int64_t>();
      return nullptr;
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return IntegerOutOfRange(std::to_string(u));
      v.IntValue = static_cast<int64_t>(u);
      return nullptr;
    }
    case nlohmann::json::value_t::binary:
      // An integer literal beyond the 64-bit range in either direction.
      return IntegerOutOfRange(LiteralText(j));
    case nlohmann::json::value_t::number_float:
      v.FloatValue = j.get<double>();
      return nullptr;
    case nlohmann::json::value_t::string:
      v.StrValue = j.get<std::string>();
      return nullptr;
    default:
      return DecodeError(std::string("Could not marshal value ") + AnyValueKindName(j) +
                         " into AnyValue field");
  }
}

errors::Err ReadInteger(const nlohmann::json& j, int64_t lowest, int64_t highest, int64_t& out,
                        std::string_view key) {
  if (j.is_binary())
    return DecodeError("json: value " + utils::PeerText(LiteralText(j)) + " of \"" + std::string(key) +
                       "\" is out of range");
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(highest))
      return DecodeError("json: value " + std::to_string(u) + " of \"" + std::string(key) +
                         "\" is out of range");
    out = static_cast<int64_t>(u);
    return nullptr;
  }
  if (!j.is_number_integer()) return Mismatch(j, "integer", key);
  const int64_t n = j.get<int64_t>();
  if (n < lowest || n > highest)
    return DecodeError("json: value " + std::to_string(n) + " of \"" + std::string(key) +
                       "\" is out of range");
  out = n;
  return nullptr;
}

errors::Err ReadDouble(const nlohmann::json& j, double& out, std::string_view key) {
  if (j.is_binary()) {
    // Beyond the integer range but a number all the same.
    const std::string literal(LiteralText(j));
    out = std::strtod(literal.c_str(), nullptr);
    return nullptr;
  }
  if (!j.is_number()) return Mismatch(j, "float64", key);
  out = j.get<double>();
  return nullptr;
}

errors::Err Mismatch(const nlohmann::json& j, const char* want, std::string_view key) {
  return DecodeError(std::string("json: cannot unmarshal ") + (j.is_binary() ? "number" : j.type_name()) +
                     " into \"" +
                     std::string(key) + "\" of type " + want);
}

errors::Err TooDeep() { return DecodeError("json: nesting too deep"); }

errors::Err ParseJson(std::string_view text, nlohmann::json& out) {
  try {
    out = nlohmann::json();
    LiteralKeepingParser parser(out);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &parser)) {
      const std::string why = parser.Refusal().empty() ? "json: invalid document" : parser.Refusal();
      out = nlohmann::json();
      return DecodeError(why);
    }
  } catch (const nlohmann::json::exception& e) {
    return DecodeError(utils::PeerText(e.what()));
  }
  return nullptr;
}

}  // namespace json_detail
}  // namespace dbservice::dto
