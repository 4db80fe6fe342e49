// The record contract shared by every API record.
//
// A record is declared once, as a list of its fields:
//
//   #define QRN_FIELDS_Measurement(X)
//     X(double, value, Value)
//     X(std::optional<std::string>, unit, Unit)
//
// (each line of the #define continued with a backslash)
//   QRN_RECORD(Measurement)
//
// Each line gives the C++ type of the field, its key (also the member name)
// and its name with a capital first letter (getter `GetValue`, and the name
// that validation texts use). The type alone decides the wire kind:
//
//   int32_t, int64_t, uint32_t (int64 on the wire), double, bool, std::string,
//   any `enum class E : int32_t`                      plain scalars
//   std::optional<S>                                  optional scalar
//   std::vector<S> (qbool for bools)                  list, empty when absent
//   std::optional<std::vector<S>>                     optional list
//   value_ptr<R> / required<R>                        optional / required record
//   std::vector<value_ptr<R>>                         list of records
//   std::vector<nullable<R>>                          list whose items may be null
//   std::optional<std::vector<value_ptr<R>>>          optional list of records
//
// A source file then gives the message name with QRN_RECORD_IMPL(T, "Name"),
// which builds the field table from the same list. Everything else (both
// encodings, validation, copying) is generic and lives in the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dto/enum.h"
#include "dto/status.h"
#include "dto/value_ptr.h"

namespace dto {

using Bytes = std::vector<uint8_t>;

// Bytes in one block from malloc, released with std::free when the holder
// goes unless release() hands the block over.
class MallocBytes {
 public:
  MallocBytes() = default;
  MallocBytes(uint8_t* data, size_t size) : data_(data), size_(size) {}
  MallocBytes(MallocBytes&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  MallocBytes& operator=(MallocBytes&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = o.data_;
      size_ = o.size_;
      o.data_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  MallocBytes(const MallocBytes&) = delete;
  MallocBytes& operator=(const MallocBytes&) = delete;
  ~MallocBytes() { std::free(data_); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint8_t* release() {
    uint8_t* d = data_;
    data_ = nullptr;
    size_ = 0;
    return d;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class Message;
struct RecordInfo;

// What a field holds at its leaves.
enum class Scalar : uint8_t { I32, I64, U32, F64, Bool, Str, Enum, Record };
// The BSON size of a scalar's value when it does not depend on the value
// (unsigned 32-bit values go as int64); 0 for strings and records.
constexpr uint8_t FixedBsonSize(Scalar s) {
  switch (s) {
    case Scalar::I32:
    case Scalar::Enum: return 4;
    case Scalar::I64:
    case Scalar::U32:
    case Scalar::F64: return 8;
    case Scalar::Bool: return 1;
    default: return 0;
  }
}
// How the leaves are arranged in the field.
enum class Shape : uint8_t { Plain, Optional, List, OptList };

// Type-erased access to one C++ field type. Built once per field type by
// dto/field_ops.h; the engine does all the encoding work through it.
struct FieldOps {
  Scalar scalar;
  Shape shape;
  bool required;        // Plain record: validation insists on presence
  bool nullable_items;  // list of records: items may be null
  const RecordInfo& (*record_info)();
  bool (*present)(const void* field);  // optional value, optional list, record
  void (*reset)(void* field);          // back to the empty value (absent)
  void (*engage)(void* field);         // optional value / list made present and empty
  size_t (*size)(const void* field);   // lists (an optional list must be engaged)
  void (*resize)(void* field, size_t n);
  void* (*elem)(void* field, size_t i);  // leaf storage; plain/optional ignore i (a plain field is its leaf)
  // Record slots (a value_ptr<R> somewhere in the field).
  Message* (*rec_get)(const void* slot);
  Message* (*rec_make)(void* slot);
  size_t stride;       // lists: the bytes from one item to the next
  uint8_t bson_fixed;  // plain scalars of one BSON size whatever their value: that size; else 0
  const EnumInfo& (*enum_info)() = nullptr;  // enumerations: their names
};

struct FieldDesc {
  const char* key;   // wire key
  const char* name;  // field name with a capital first letter
  size_t offset;
  const FieldOps* ops;
  size_t key_len;  // strlen(key)
};

struct VariantAlt {
  const char* tag;
  size_t tag_len;  // strlen(tag)
};

struct RecordInfo {
  const char* type_name;
  const char* msg_name;
  const FieldDesc* fields;
  size_t count;
  Message* (*create)();
  Message* (*copy)(const Message&);
  // Variant records: fields[0] is the tag, fields[i] the alternative alts[i-1].
  const VariantAlt* alts = nullptr;
  // The bytes of the record's BSON document that do not depend on its
  // values: length and terminator, each field's type and key, and the
  // values of the fields whose bson_fixed is set.
  size_t bson_fixed = 0;
  // Whether Sanitize has anything to check in such a record: false when it
  // is no variant and no field holds a record, so that a record of the
  // type is always sound once decoded.
  bool checked = true;
  // Whether every field's BSON value has a size of its own (bson_fixed set
  // for each field): bson_fixed is then the size of every such document.
  bool sized = false;
  // Each field's BSON element when the field is null (its type, key and
  // the key's terminator), all in field order: field i's bytes are
  // null_heads[null_at[i]] up to null_heads[null_at[i + 1]], so that a run
  // of absent fields is written at once.
  const uint8_t* null_heads = nullptr;
  const uint32_t* null_at = nullptr;
};

class Message {
 public:
  virtual ~Message() = default;
  virtual const RecordInfo& record_info() const = 0;

  const char* MessageName() const;

  Status FromBytes(const uint8_t* data, size_t len);
  Status FromBytes(const Bytes& b) { return FromBytes(b.data(), b.size()); }
  // FromBytes, except that the plain string field `key` is not stored:
  // *view is set to its characters inside data instead (empty when the
  // field is absent or null), for a caller that only looks the text up
  // while data lives. Any other kind of field under `key` is refused.
  Status FromBytesViewing(const uint8_t* data, size_t len, std::string_view key,
                          std::string_view* view);
  Status FromBytesJson(const uint8_t* data, size_t len);
  Status FromBytesJson(std::string_view s) {
    return FromBytesJson(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  Result<Bytes> ToBytes();
  Result<Bytes> ToBytesJson();
  // The same encodings, written after `head` bytes that are left for the
  // caller to fill, in one block of exactly head + the encoding's size:
  // a caller that frames the record writes the frame around it instead of
  // copying the encoding. Running out of memory throws std::bad_alloc, as
  // ToBytes does.
  Result<MallocBytes> ToBytesAfter(size_t head);
  Result<MallocBytes> ToBytesJsonAfter(size_t head);
  Status Sanitize();
  // Sanitize, then an independent deep copy.
  Result<std::unique_ptr<Message>> CloneMessage();

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
};

// Common base of generated records: typed Clone.
template <class T>
class Record : public Message {
 public:
  Result<std::unique_ptr<T>> Clone() {
    Result<std::unique_ptr<T>> r;
    r.status = Sanitize();
    if (r.ok()) r.value = std::make_unique<T>(static_cast<const T&>(*this));
    return r;
  }
};

// Renders a JSON document the way records are written (used by tests and
// by code that writes JSON outside records).
std::string JsonQuote(std::string_view s);

namespace detail {
template <class T>
struct KindWord;
}  // namespace detail

}  // namespace dto

// ---- declaration macros ------------------------------------------------------

// A record's constructor is user-provided (see QRN_RECORD_BEGIN): a record made
// with T() (a record slot's emplace, a list sized with resize) then has its
// fields built from their initializers only, without value-initialization
// first clearing every byte of it.
#define QRN_MEMBER_(FT, key, Name) FT key{};
#define QRN_GETTER_(FT, key, Name) \
  const FT& Get##Name() const { return key; }

#define QRN_RECORD_BEGIN(T)                                              \
  struct T final : ::dto::Record<T> {                                    \
    T() {} /* user-provided: see QRN_MEMBER_ */                      \
    QRN_FIELDS_##T(QRN_MEMBER_) QRN_FIELDS_##T(QRN_GETTER_)              \
    static const ::dto::RecordInfo& Descriptor();                        \
    const ::dto::RecordInfo& record_info() const override { return Descriptor(); }

#define QRN_RECORD_END \
  }                    \
  ;

#define QRN_RECORD(T) QRN_RECORD_BEGIN(T) QRN_RECORD_END

// Variant records: one line per alternative, X(type, tag, Name, key):
//   #define QRN_ALTS_MeasurementOrValue(X)
//     X(double, double, Double, doubleValue)
//     X(value_ptr<Measurement>, Measurement, Measurement, measurementValue)
//   QRN_VARIANT(MeasurementOrValue)
#define QRN_ALT_MEMBER_(FT, tag, Name, key) FT key{};
#define QRN_ALT_ACCESS_(FT, tag, Name, key)                                       \
  ::dto::Result<typename ::dto::detail::AltView<FT>::type> Get##Name() const {    \
    ::dto::Result<typename ::dto::detail::AltView<FT>::type> r;                   \
    if (variantValueType == #tag)                                                   \
      r.value = ::dto::detail::AltView<FT>::view(key);                            \
    else                                                                            \
      r.status = ::dto::detail::VariantMismatch(::dto::detail::KindWord<FT>::get(), \
                                                variantValueType);                  \
    return r;                                                                       \
  }                                                                                 \
  void Set##Name(FT v) {                                                          \
    ClearVariant();                                                                 \
    key = std::move(v);                                                             \
    variantValueType = #tag;                                                        \
  }

#define QRN_VARIANT_BEGIN(T)                                                     \
  struct T final : ::dto::Record<T> {                                            \
    T() {} /* user-provided: see QRN_MEMBER_ */                              \
    std::string variantValueType{};                                              \
    QRN_ALTS_##T(QRN_ALT_MEMBER_) QRN_ALTS_##T(QRN_ALT_ACCESS_)                  \
    const std::string& GetVariantValueType() const { return variantValueType; }  \
    void ClearVariant() { *this = T(); }                                         \
    static const ::dto::RecordInfo& Descriptor();                                \
    const ::dto::RecordInfo& record_info() const override { return Descriptor(); }

#define QRN_VARIANT(T) QRN_VARIANT_BEGIN(T) QRN_RECORD_END

namespace dto::detail {

Status VariantMismatch(const std::string& kind_word, const std::string& tag);

// What a variant getter hands out: scalars and lists by value, records as a
// pointer into the variant.
template <class T>
struct AltView {
  using type = T;
  static T view(const T& v) { return v; }
};
template <class R>
struct AltView<value_ptr<R>> {
  using type = R*;
  static R* view(const value_ptr<R>& v) { return v.get(); }
};

template <class T>
struct KindWord {
  static std::string get() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_enum_v<T>) return EnumLabel(T{});
    else static_assert(sizeof(T) == 0, "no kind word for this alternative");
  }
};
template <class T>
struct KindWord<std::optional<T>> {
  static std::string get() { return "*" + KindWord<T>::get(); }
};
template <class T>
struct KindWord<std::vector<T>> {
  static std::string get() { return "[]" + KindWord<T>::get(); }
};
template <class R>
struct KindWord<value_ptr<R>> {
  static std::string get() { return std::string("*") + R::Descriptor().msg_name; }
};

}  // namespace dto::detail
