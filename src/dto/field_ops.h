// Builds the field tables of records. Included by the source files that hold
// QRN_RECORD_IMPL / QRN_VARIANT_IMPL lines; the templates here are thin
// accessors only, so record sources stay cheap to compile.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "dto/message.h"

namespace dto::detail {

// Maps the C++ type of a leaf to its Scalar at compile time. Both bool and qbool give Bool:
// std::vector<bool> has no addressable items, so lists of bools hold qbool instead.
template <class S>
constexpr Scalar ScalarOf() {
  if constexpr (std::is_same_v<S, int32_t>) return Scalar::I32;
  else if constexpr (std::is_same_v<S, int64_t>) return Scalar::I64;
  else if constexpr (std::is_same_v<S, uint32_t>) return Scalar::U32;
  else if constexpr (std::is_same_v<S, double>) return Scalar::F64;
  else if constexpr (std::is_same_v<S, bool> || std::is_same_v<S, qbool>) return Scalar::Bool;
  else if constexpr (std::is_same_v<S, std::string>) return Scalar::Str;
  else if constexpr (std::is_enum_v<S>) {
    // An Enum leaf is counted as 4 BSON bytes, the same as I32, so an enumeration of another width
    // would break the size sums.
    static_assert(sizeof(S) == 4 && std::is_signed_v<std::underlying_type_t<S>>,
                  "enumerations are signed 32-bit");
    return Scalar::Enum;
  } else {
    // The condition depends on S, so it fails only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(S) == 0, "unsupported field type");
    return Scalar::I32;
  }
}

// Wraps EnumNames in a function without parameters, so that its address fits FieldOps::enum_info.
template <class S>
const EnumInfo& EnumNamesOf() {
  return EnumNames(S{});
}
// FieldOps::enum_info of leaves of type S.
template <class S>
constexpr auto EnumOf() -> const EnumInfo& (*)() {
  if constexpr (std::is_enum_v<S>) return &EnumNamesOf<S>;
  else return nullptr;
}

// The BSON size of a plain scalar of type S when it does not depend on the value.
template <class S>
constexpr uint8_t FixedBsonSize() {
  return FixedBsonSize(ScalarOf<S>());
}

// Lets the optional scalar case below step aside for an optional list, which has its own
// specialization.
template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

// Tells the three record slot types from scalars; ListOps picks its accessors by it.
template <class T>
struct IsRecordPtr : std::false_type {};
template <class R>
struct IsRecordPtr<value_ptr<R>> : std::true_type {};
template <class R>
struct IsRecordPtr<required<R>> : std::true_type {};
template <class R>
struct IsRecordPtr<nullable<R>> : std::true_type {};

// Type-erased access to one record slot. The void pointer must point to exactly a P, since the
// casts are unchecked; the conversion from the concrete record to Message happens here, where the
// type is known.
template <class P>
struct RecordSlot {
  using R = typename P::element_type;
  // The tables hold this function rather than its result, so ops can be a compile-time constant
  // while the nested Descriptor is built only when first asked for.
  static const RecordInfo& info() { return R::Descriptor(); }
  static Message* get(const void* slot) { return static_cast<const P*>(slot)->get(); }
  static Message* make(void* slot) { return &static_cast<P*>(slot)->emplace(); }
};

// Fillers for operations a field type has no use for. They keep those pointers callable, and
// NoPresence answers true because a plain scalar always has a value.
inline bool NoPresence(const void*) { return true; }
inline size_t NoSize(const void*) { return 0; }
inline void NoResize(void*, size_t) {}
inline void NoEngage(void*) {}

// Plain scalar.
template <class T, class = void>
struct OpsFor {
  static void reset(void* f) { *static_cast<T*>(f) = T{}; }
  static void* elem(void* f, size_t) { return f; }
  // One constant table per type, shared by all fields of that type. The last size is 4 for int32_t
  // and 0 for std::string, whose length varies.
  static constexpr FieldOps ops{ScalarOf<T>(), Shape::Plain, false,   false,  nullptr,
                                NoPresence,    reset,        NoEngage, NoSize, NoResize,
                                elem,          nullptr,      nullptr,  0,      FixedBsonSize<T>(),
                                EnumOf<T>()};
};

// Optional scalar.
template <class S>
struct OpsFor<std::optional<S>, std::enable_if_t<!IsRecordPtr<S>::value && !IsVector<S>::value>> {
  using T = std::optional<S>;
  static bool present(const void* f) { return static_cast<const T*>(f)->has_value(); }
  static void reset(void* f) { static_cast<T*>(f)->reset(); }
  static void engage(void* f) { static_cast<T*>(f)->emplace(); }
  // The first star reaches the optional, the second its value. The optional must hold a value by
  // then, so engage comes before elem when a field is filled.
  static void* elem(void* f, size_t) { return &**static_cast<T*>(f); }
  // bson_fixed stays 0 even for a number: an absent value is written as a null without value
  // bytes, so an optional double takes 8 bytes or none.
  static constexpr FieldOps ops{ScalarOf<S>(), Shape::Optional, false,   false,  nullptr,
                                present,       reset,           engage,  NoSize, NoResize,
                                elem,          nullptr,         nullptr, 0,      0,
                                EnumOf<S>()};
};

// Lists of scalars and of records.
template <class E, bool Optional>
struct ListOps {
  using V = std::vector<E>;
  // For an optional list this dereferences the optional unchecked, so size, resize and elem all
  // need an engaged list.
  static V& vec(void* f) {
    if constexpr (Optional) return **static_cast<std::optional<V>*>(f);
    else return *static_cast<V*>(f);
  }
  static const V& vec(const void* f) {
    if constexpr (Optional) return **static_cast<const std::optional<V>*>(f);
    else return *static_cast<const V*>(f);
  }
  static bool present(const void* f) {
    if constexpr (Optional) return static_cast<const std::optional<V>*>(f)->has_value();
    else return true;
  }
  // A plain list has no absent state: reset and engage both just empty it, and present stays true.
  // An optional list tells the two apart, as reset drops the vector and engage puts an empty one
  // in its place.
  static void reset(void* f) {
    if constexpr (Optional) static_cast<std::optional<V>*>(f)->reset();
    else static_cast<V*>(f)->clear();
  }
  static void engage(void* f) {
    if constexpr (Optional) static_cast<std::optional<V>*>(f)->emplace();
    else static_cast<V*>(f)->clear();
  }
  static size_t size(const void* f) { return vec(f).size(); }
  // Growing may move the items, so pointers obtained from elem before a resize must not be used
  // after it.
  static void resize(void* f, size_t n) { vec(f).resize(n); }
  // There is no bounds check; i must be below size().
  static void* elem(void* f, size_t i) { return &vec(f)[i]; }

  static constexpr FieldOps make() {
    constexpr Shape shape = Optional ? Shape::OptList : Shape::List;
    // Record items need the slot accessors and scalar items do not. In both cases sizeof(E) is the
    // stride, and bson_fixed is 0 because the encoded size depends on the number of items.
    if constexpr (IsRecordPtr<E>::value) {
      return FieldOps{Scalar::Record, shape, false, std::is_same_v<E, nullable<typename E::element_type>>,
                      RecordSlot<E>::info, present, reset, engage, size, resize, elem,
                      RecordSlot<E>::get, RecordSlot<E>::make, sizeof(E), 0};
    } else {
      return FieldOps{ScalarOf<E>(), shape, false, false, nullptr, present, reset, engage,
                      size, resize, elem, nullptr, nullptr, sizeof(E), 0, EnumOf<E>()};
    }
  }
  static constexpr FieldOps ops = make();
};

template <class E>
struct OpsFor<std::vector<E>> : ListOps<E, false> {};
template <class E>
struct OpsFor<std::optional<std::vector<E>>> : ListOps<E, true> {};

// Nested records.
template <class P, bool Required>
struct RecordOps {
  // A nested record is present when its pointer is set. The shape is Plain even for an optional
  // record, so only this call tells whether there is one.
  static bool present(const void* f) { return static_cast<bool>(*static_cast<const P*>(f)); }
  static void reset(void* f) { static_cast<P*>(f)->reset(); }
  // Returns the slot that holds the pointer, not the record itself; rec_get and rec_make take that
  // slot.
  static void* elem(void* f, size_t) { return f; }
  // NoEngage does nothing here, because a nested record is made through rec_make.
  static constexpr FieldOps ops{Scalar::Record, Shape::Plain, Required, false,
                                RecordSlot<P>::info, present, reset, NoEngage, NoSize,
                                NoResize, elem, RecordSlot<P>::get, RecordSlot<P>::make, 0, 0};
};
template <class R>
struct OpsFor<value_ptr<R>> : RecordOps<value_ptr<R>, false> {};
template <class R>
struct OpsFor<required<R>> : RecordOps<required<R>, true> {};

// RecordInfo::bson_fixed of a record with these fields.
inline size_t FixedBsonSize(const FieldDesc* fields, size_t count) {
  // The document's length prefix takes 4 bytes and its terminator 1.
  size_t size = 4 + 1;
  // Each field adds a type byte, its key, the key's terminator and any fixed value. For
  // DisconnectedEvent that is 5 + 17 + 15 + 15 + 14 = 66; the last field is a string, so its value
  // is not counted.
  for (size_t i = 0; i < count; i++) size += 1 + fields[i].key_len + 1 + fields[i].ops->bson_fixed;
  return size;
}

// RecordInfo::checked of a record with these fields.
inline bool SanitizeChecks(const FieldDesc* fields, size_t count, const VariantAlt* alts) {
  if (alts) return true;
  // Lists of records are caught too, since their ops also carry Scalar::Record.
  for (size_t i = 0; i < count; i++)
    if (fields[i].ops->scalar == Scalar::Record) return true;
  return false;
}

// RecordInfo::sized of a record with these fields.
inline bool AllFixedBson(const FieldDesc* fields, size_t count) {
  // One string, optional, list or nested record is enough to make the size vary. A record without
  // fields passes.
  for (size_t i = 0; i < count; i++)
    if (!fields[i].ops->bson_fixed) return false;
  return true;
}

// RecordInfo::null_heads and null_at of a record with these fields, made
// once per record type and kept until the process ends.
struct NullHeads {
  const uint8_t* bytes;
  const uint32_t* at;
};
// Works in two passes: the first turns key lengths into offsets, the second writes the bytes at
// them. For GatewayResponse the heads take 10, 11 and 14 bytes, so the offsets are 0, 10, 21 and
// 35.
inline NullHeads BuildNullHeads(const FieldDesc* fields, size_t count) {
  // The extra entry holds the total size, so that at[i + 1] also ends the last field.
  auto* at = new uint32_t[count + 1];
  size_t size = 0;
  for (size_t i = 0; i < count; i++) {
    at[i] = static_cast<uint32_t>(size);
    size += 1 + fields[i].key_len + 1;
  }
  at[count] = static_cast<uint32_t>(size);
  auto* bytes = new uint8_t[size ? size : 1];
  for (size_t i = 0; i < count; i++) {
    uint8_t* p = bytes + at[i];
    *p++ = 0x0A;  // BSON null
    std::memcpy(p, fields[i].key, fields[i].key_len);
    p[fields[i].key_len] = 0;
  }
  return {bytes, at};
}

// The caller owns the new record.
template <class T>
Message* CreateRecord() {
  return new T();
}
template <class T>
Message* CopyRecord(const Message& m) {
  // The cast is unchecked: m must really be a T, as it is when the function comes from the
  // record's own RecordInfo.
  return new T(static_cast<const T&>(m));
}

}  // namespace dto::detail

// Self is the alias that Descriptor declares, since a field list cannot pass the record type
// along. The sizeof of the stringized key counts its terminator, hence the minus one.
#define QRN_DESC_(FT, key, Name) \
  {#key, #Name, offsetof(Self, key), &::dto::detail::OpsFor<FT>::ops, sizeof(#key) - 1},
// Adjacent literals join, so an alternative named Double gets the field name "DoubleValue".
#define QRN_ALT_DESC_(FT, tag, Name, key) \
  {#key, #Name "Value", offsetof(Self, key), &::dto::detail::OpsFor<FT>::ops, sizeof(#key) - 1},
#define QRN_ALT_TAG_(FT, tag, Name, key) {#tag, sizeof(#tag) - 1},

#define QRN_RECORD_IMPL(T, MsgName)                                                    \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
  const ::dto::RecordInfo& T::Descriptor() {                                           \
    using Self [[maybe_unused]] = T;                                                                    \
    static const ::dto::FieldDesc fields[] = {QRN_FIELDS_##T(QRN_DESC_){}};            \
    static const ::dto::detail::NullHeads nulls =                                      \
        ::dto::detail::BuildNullHeads(fields, std::size(fields) - 1);                  \
    static const ::dto::RecordInfo info{#T, MsgName, fields, std::size(fields) - 1,    \
                                        ::dto::detail::CreateRecord<T>,                \
                                        ::dto::detail::CopyRecord<T>, nullptr,         \
                                        ::dto::detail::FixedBsonSize(fields, std::size(fields) - 1), \
                                        ::dto::detail::SanitizeChecks(fields, std::size(fields) - 1, nullptr), \
                                        ::dto::detail::AllFixedBson(fields, std::size(fields) - 1), \
                                        nulls.bytes, nulls.at};                        \
    return info;                                                                       \
  }                                                                                    \
  _Pragma("GCC diagnostic pop")

// As QRN_RECORD_IMPL, but the tag string is put in front by hand and the alternatives follow from
// index 1. Both tables expand the same list, which keeps fields[i] in step with alts[i - 1]; alts
// ends with a null tag. Since the tag is a string, a variant is never sized.
#define QRN_VARIANT_IMPL(T, MsgName)                                                   \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
  const ::dto::RecordInfo& T::Descriptor() {                                           \
    using Self [[maybe_unused]] = T;                                                                    \
    static const ::dto::FieldDesc fields[] = {                                         \
        {"variantValueType", "VariantValueType", offsetof(Self, variantValueType),     \
         &::dto::detail::OpsFor<std::string>::ops, sizeof("variantValueType") - 1},    \
        QRN_ALTS_##T(QRN_ALT_DESC_){}};                                                \
    static const ::dto::VariantAlt alts[] = {QRN_ALTS_##T(QRN_ALT_TAG_){nullptr, 0}};     \
    static const ::dto::detail::NullHeads nulls =                                      \
        ::dto::detail::BuildNullHeads(fields, std::size(fields) - 1);                  \
    static const ::dto::RecordInfo info{#T, MsgName, fields, std::size(fields) - 1,    \
                                        ::dto::detail::CreateRecord<T>,                \
                                        ::dto::detail::CopyRecord<T>, alts,            \
                                        ::dto::detail::FixedBsonSize(fields, std::size(fields) - 1), \
                                        ::dto::detail::SanitizeChecks(fields, std::size(fields) - 1, alts), \
                                        ::dto::detail::AllFixedBson(fields, std::size(fields) - 1), \
                                        nulls.bytes, nulls.at};                        \
    return info;                                                                       \
  }                                                                                    \
  _Pragma("GCC diagnostic pop")
