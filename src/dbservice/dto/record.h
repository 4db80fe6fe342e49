// How the device-database records are declared: once, as a list of fields
// with their JSON keys, from which one generic engine (dbservice/dto/json.h)
// writes and reads them.
//
//   #define QDB_FIELDS_Device(X)
//     X(int32_t, DeviceID, "device_id", nullptr, kPlain)
//     X(std::optional<FirmwareVersion>, Fw, "fw", nullptr, kOmitEmpty)
//     X(std::string, Name, "name", nullptr, kPlain)
//   QDB_RECORD(Device)
//
// (each line continued with a backslash). A line gives the C++ type, the
// member name, the JSON key, a second key (or nullptr) under which the
// database file stores the same record as JSON text, and whether the field
// is left out when empty (zero, false, empty text, empty list or map,
// absent optional value).
//
// Field types: bool, int32_t, int64_t, double, std::string, AnyValue,
// another record, std::optional<T>, std::vector<T> and
// std::map<std::string, T> of these.
#pragma once

#include <tuple>

namespace dbservice::dto {

enum FieldFlags : unsigned { kPlain = 0, kOmitEmpty = 1 };

template <class Rec, class T>
struct Field {
  const char* key;
  const char* key2;  // the database file's key, or nullptr
  T Rec::*member;
  unsigned flags;
};

}  // namespace dbservice::dto

#define QDB_MEMBER_(FT, Name, key, key2, flags) FT Name{};
#define QDB_DESC_(FT, Name, key, key2, flags) \
  ::dbservice::dto::Field<S, FT>{key, key2, &S::Name, ::dbservice::dto::flags},

#define QDB_RECORD_BEGIN(T)                                            \
  struct T {                                                           \
    using Self = T;                                                    \
    QDB_FIELDS_##T(QDB_MEMBER_)                                        \
    /* A template whose body depends on its parameter, so that only the */ \
    /* sources that encode or decode the record build its tuple of fields */ \
    /* (a body that did not would be checked, tuple and all, where the */   \
    /* record is declared). */                                              \
    template <class S = Self>                                               \
    static constexpr auto Fields() { return std::tuple{QDB_FIELDS_##T(QDB_DESC_)}; } \
    bool operator==(const T&) const = default;

#define QDB_RECORD_END \
  }                    \
  ;

#define QDB_RECORD(T) QDB_RECORD_BEGIN(T) QDB_RECORD_END
