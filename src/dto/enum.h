// Enumerations: signed 32-bit, any number may travel in them. An enumeration
// with a name table is declared from one list of (name, value) pairs:
//
//   #define QRN_ENUM_AsciiAxisType(X) X(Unknown, 0) X(Linear, 1) ...
//   QRN_ENUM(AsciiAxisType, "AxisType")
//
// which gives the type, EnumName(v) (empty for a value without a name),
// EnumHas(v) and EnumLabel(v) (the short type name used in texts).
#pragma once

#include <cstdint>
#include <string_view>

#define QRN_ENUMERATOR_(name, value) name = value,
#define QRN_ENUM_CASE_NAME_(name, value) \
  case value:                            \
    return #name;

#define QRN_ENUM(E, Label)                                              \
  enum class E : int32_t { QRN_ENUM_##E(QRN_ENUMERATOR_) };             \
  inline std::string_view EnumName(E v) {                               \
    switch (static_cast<int32_t>(v)) { QRN_ENUM_##E(QRN_ENUM_CASE_NAME_) } \
    return {};                                                          \
  }                                                                     \
  inline bool EnumHas(E v) { return !EnumName(v).empty(); }             \
  inline constexpr const char* EnumLabel(E) { return Label; }

// An enumeration without a name table; its values are plain numbers.
#define QRN_ENUM_PLAIN(E, Label)                          \
  enum class E : int32_t {};                              \
  inline constexpr const char* EnumLabel(E) { return Label; }
