// Enumerations: signed 32-bit, any number may travel in them. An enumeration
// with a name table is declared from one list of (name, value) pairs:
//
//   #define QRN_ENUM_AsciiAxisType(X) X(Unknown, 0) X(Linear, 1) ...
//   QRN_ENUM(AsciiAxisType, "AxisType")
//
// which gives the type, EnumName(v) (empty for a value without a name),
// EnumHas(v), EnumLabel(v) (the short type name used in texts) and
// EnumNames(v) (the label and every name with its number, in the order
// declared; v only selects the type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dto {

struct EnumValue {
  const char* name;
  int32_t value;
};

// What an enumeration's declaration says of it: its label and its names.
struct EnumInfo {
  const char* type_name;  // the C++ name, unique where labels are not
  const char* label;
  const EnumValue* values;  // null when it has no names
  size_t count;
};

}  // namespace dto

#define QRN_ENUMERATOR_(name, value) name = value,
#define QRN_ENUM_CASE_NAME_(name, value) \
  case value:                            \
    return #name;
#define QRN_ENUM_VALUE_(name, value) {#name, value},

#define QRN_ENUM(E, Label)                                              \
  enum class E : int32_t { QRN_ENUM_##E(QRN_ENUMERATOR_) };             \
  inline std::string_view EnumName(E v) {                               \
    switch (static_cast<int32_t>(v)) { QRN_ENUM_##E(QRN_ENUM_CASE_NAME_) } \
    return {};                                                          \
  }                                                                     \
  inline bool EnumHas(E v) { return !EnumName(v).empty(); }             \
  inline constexpr const char* EnumLabel(E) { return Label; }           \
  inline const ::dto::EnumInfo& EnumNames(E) {                          \
    static constexpr ::dto::EnumValue values[] = {QRN_ENUM_##E(QRN_ENUM_VALUE_)}; \
    static constexpr ::dto::EnumInfo info{#E, Label, values, sizeof(values) / sizeof(values[0])}; \
    return info;                                                        \
  }

// An enumeration without a name table; its values are plain numbers.
#define QRN_ENUM_PLAIN(E, Label)                          \
  enum class E : int32_t {};                              \
  inline constexpr const char* EnumLabel(E) { return Label; } \
  inline const ::dto::EnumInfo& EnumNames(E) {            \
    static constexpr ::dto::EnumInfo info{#E, Label, nullptr, 0}; \
    return info;                                          \
  }
