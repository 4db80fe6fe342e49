// The JSON form of the device-database records: one generic writer and
// reader driven by the field lists of dbservice/dto/records.h.
//
//   auto [text, err] = dbservice::dto::ToJson(info);        // compact JSON
//   dbservice::dto::DeviceInfo back;
//   err = dbservice::dto::FromJson(text, back);
//
// Writing keeps the key order of the field lists, writes maps with sorted
// keys, escapes "<", ">" and "&" as \u003c, \u003e and \u0026, and writes
// doubles in their shortest round-trip form. It fails (source File) only for
// a double JSON cannot hold (NaN, infinities) or an empty AnyValue.
// Reading ignores unknown keys, leaves missing fields at their empty value,
// and fails (source WebService) on a syntax error, a value of the wrong kind
// or an integer out of range (in an integer field or an AnyValue; a bare
// integer literal beyond the 64-bit range reads into a double field). Nesting deeper than kMaxJsonDepth, or
// more than kMaxJsonValues values, is refused while the text is parsed.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dbservice/dto/records.h"
#include "dbservice/errors/errors.h"
#include "dto/json_text.h"

namespace dbservice::dto {

// Which key of a field reading uses: the JSON key, or the database file's
// second key where the field has one.
enum class KeySet { Json, File };

inline constexpr int kMaxJsonDepth = 512;
// The most values (objects, arrays and scalars together) one document may
// hold: far above any device's answer, far below what would exhaust memory.
inline constexpr size_t kMaxJsonValues = 1 << 20;

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Record = requires { T::Fields(); };

errors::Err WriteDouble(std::string& out, double d);
errors::Err WriteAnyValue(std::string& out, const AnyValue& v);
errors::Err ReadAnyValue(const nlohmann::json& j, AnyValue& v);
errors::Err ReadInteger(const nlohmann::json& j, int64_t lowest, int64_t highest, int64_t& out,
                        std::string_view key);
errors::Err ReadDouble(const nlohmann::json& j, double& out, std::string_view key);
errors::Err Mismatch(const nlohmann::json& j, const char* want, std::string_view key);
errors::Err TooDeep();

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else return false;  // records and values are never left out
}

template <class T>
errors::Err Write(std::string& out, const T& v);

template <class Rec, class M>
void WriteField(std::string& out, const Rec& rec, const Field<Rec, M>& f, bool& first,
                errors::Err& err) {
  if (err) return;
  const M& v = rec.*(f.member);
  if ((f.flags & kOmitEmpty) && IsEmpty(v)) return;
  if (!first) out += ',';
  first = false;
  ::dto::AppendJsonString(out, f.key);
  out += ':';
  err = Write(out, v);
}

template <class T>
errors::Err Write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    ::dto::AppendJsonInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    return WriteDouble(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    ::dto::AppendJsonString(out, v);
  } else if constexpr (std::is_same_v<T, AnyValue>) {
    return WriteAnyValue(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) out += "null";
    else return Write(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out += ',';
      if (auto err = Write(out, v[i])) return err;
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ',';
      first = false;
      ::dto::AppendJsonString(out, key);
      out += ':';
      if (auto err = Write(out, value)) return err;
    }
    out += '}';
  } else {
    static_assert(Record<T>, "not a device-database record");
    out += '{';
    bool first = true;
    errors::Err err;
    std::apply([&](const auto&... f) { (WriteField(out, v, f, first, err), ...); }, T::Fields());
    if (err) return err;
    out += '}';
  }
  return nullptr;
}

template <class T>
errors::Err Read(const nlohmann::json& j, T& v, KeySet keys, std::string_view key, int depth);

template <class Rec, class M>
void ReadField(const nlohmann::json& obj, Rec& rec, const Field<Rec, M>& f, KeySet keys, int depth,
               errors::Err& err) {
  if (err) return;
  const char* key = keys == KeySet::File && f.key2 ? f.key2 : f.key;
  auto it = obj.find(key);
  if (it == obj.end()) return;
  err = Read(*it, rec.*(f.member), keys, key, depth);
}

template <class T>
errors::Err Read(const nlohmann::json& j, T& v, KeySet keys, std::string_view key, int depth) {
  if (depth > kMaxJsonDepth) return TooDeep();
  if (j.is_null() && !std::is_same_v<T, AnyValue>) {
    // null leaves plain values as they are and makes the rest absent or
    // empty; an AnyValue refuses it.
    if constexpr (IsOptional<T>::value || IsVector<T>::value || IsMap<T>::value) v = T{};
    return nullptr;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Mismatch(j, "bool", key);
    v = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    int64_t n = 0;
    if (auto err = ReadInteger(j, std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(), n, key))
      return err;
    v = static_cast<T>(n);
  } else if constexpr (std::is_same_v<T, double>) {
    if (auto err = ReadDouble(j, v, key)) return err;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Mismatch(j, "string", key);
    v = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, AnyValue>) {
    return ReadAnyValue(j, v);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto err = Read(j, inner, keys, key, depth)) return err;
    v = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Mismatch(j, "array", key);
    v.clear();
    v.resize(j.size());
    for (size_t i = 0; i < j.size(); i++)
      if (auto err = Read(j[i], v[i], keys, key, depth + 1)) return err;
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return Mismatch(j, "object", key);
    v.clear();
    for (const auto& [k, item] : j.items())
      if (auto err = Read(item, v[k], keys, key, depth + 1)) return err;
  } else {
    static_assert(Record<T>, "not a device-database record");
    if (!j.is_object()) return Mismatch(j, "object", key);
    errors::Err err;
    std::apply([&](const auto&... f) { (ReadField(j, v, f, keys, depth + 1, err), ...); }, T::Fields());
    return err;
  }
  return nullptr;
}

errors::Err ParseJson(std::string_view text, nlohmann::json& out);

}  // namespace json_detail

// The record as compact JSON text.
template <class T>
std::pair<std::string, errors::Err> ToJson(const T& record) {
  std::string out;
  if (auto err = json_detail::Write(out, record)) return {std::string(), err};
  return {std::move(out), nullptr};
}

// Reads JSON text into the record (which should start empty).
template <class T>
errors::Err FromJson(std::string_view text, T& record, KeySet keys = KeySet::Json) {
  nlohmann::json j;
  if (auto err = json_detail::ParseJson(text, j)) return err;
  return json_detail::Read(j, record, keys, {}, 0);
}

// The same for an already parsed document.
template <class T>
errors::Err FromJsonValue(const nlohmann::json& j, T& record, KeySet keys = KeySet::Json) {
  return json_detail::Read(j, record, keys, {}, 0);
}

}  // namespace dbservice::dto
