// The record engine's BSON decoder: a document into a record, leniently,
// validating as it walks where it can.
#include <bson/bson.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dto/engine_internal.h"

namespace dto::engine {
namespace {

// Arrays longer than this many bytes are counted before their list is sized.
constexpr uint32_t kCountedArrayBytes = 512;

// The fewest bytes an item of an array takes: a null with a one-digit key.
constexpr uint32_t kLeastItemBytes = 3;

// The fewest bytes of a record of type info that passes validation, as a
// BSON document or as a JSON object: the parts that validation insists on
// (required records, a variant's tag and the record its tag names), each
// at its shortest. Whatever else a record holds, keys the record does not
// have, and repeated keys only add to it, so a smaller item of a list of
// records fails validation (or decoding) for certain. Records required in
// records are followed to `levels` levels; past them a record counts as
// empty, which still gives a lower bound.
size_t LeastSoundBytes(const RecordInfo& info, bool json, int levels = 8) {
  const size_t empty = json ? 2 : 4 + 1;  // {} / the length and the terminator
  // A member or element under f's key (its letter case may differ, its
  // length may not) around a value of the given bytes.
  const auto part = [json](const FieldDesc& f, size_t value) {
    return json ? 1 + f.key_len + 1 + 1 + value : 1 + f.key_len + 1 + value;
  };
  const auto record = [&](const FieldOps& ops) {
    return levels > 0 ? LeastSoundBytes(ops.record_info(), json, levels - 1) : empty;
  };
  if (info.alts) {
    // The tag naming one alternative, and that alternative when it is a
    // record (a member after the tag: with a comma in JSON).
    size_t least = SIZE_MAX;
    for (size_t i = 1; i < info.count; i++) {
      const FieldOps& ops = *info.fields[i].ops;
      size_t alt = info.alts[i - 1].tag_len;
      if (ops.scalar == Scalar::Record && ops.shape == Shape::Plain)
        alt += part(info.fields[i], record(ops)) + (json ? 1 : 0);
      least = std::min(least, alt);
    }
    if (least == SIZE_MAX) return empty;
    // The tag's text: in quotes, or after its length and before its terminator.
    return empty + part(info.fields[0], (json ? 2 : 4 + 1) + least);
  }
  size_t least = empty, parts = 0;
  for (size_t i = 0; i < info.count; i++) {
    const FieldOps& ops = *info.fields[i].ops;
    if (ops.scalar != Scalar::Record || ops.shape != Shape::Plain || !ops.required) continue;
    least += part(info.fields[i], record(ops));
    parts++;
  }
  if (json && parts > 1) least += parts - 1;  // the commas between members
  return least;
}

// Where the decoder is, built into text only when something fails.
struct Path {
  const Path* parent;
  const char* key;  // a field key, or null for a list index
  size_t index;
  std::string str() const {
    std::string head = parent ? parent->str() : std::string();
    std::string part = key ? std::string(key) : std::to_string(index);
    return head.empty() ? part : head + "." + part;
  }
};

Status DecodeFail(const Path* path, const std::string& what) {
  return Status::Fail("error decoding key " + (path ? path->str() : std::string()) + ": " + what);
}

const char* BsonTypeWord(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "embedded document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_OID: return "objectID";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "datetime";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_INT32: return "int32";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "int64";
    case BSON_TYPE_DECIMAL128: return "decimal128";
    default: return "unsupported BSON type";
  }
}

// A plain string field whose characters are handed out as a view into the
// document instead of being stored in the record.
struct ViewedField {
  const FieldDesc* field;
  std::string_view* view;
};

// The decoders below clear *sound when what they decoded might not pass
// validation (see RecordSound); they never set it.
Status DecodeBsonRecord(bson_iter_t* it, Message& m, int depth, const Path* path, bool* sound,
                        const ViewedField* viewed = nullptr);

// The element an iterator stands on, read through libbson's unchecked
// accessors: the iterator has checked the element's bounds when it stepped
// onto it, and the checked accessors would only test its type again.
bson_type_t TypeOf(const bson_iter_t* it) { return static_cast<bson_type_t>(it->raw[it->type]); }
std::string_view KeyOf(const bson_iter_t* it) {
  return std::string_view(bson_iter_key_unsafe(it), it->d1 - it->key - 1);
}

// The text of an element a string field takes (a string, a symbol, or null
// as the empty text); false for any other type.
bool TextOf(const bson_iter_t* it, bson_type_t t, std::string_view* text) {
  switch (t) {
    case BSON_TYPE_UTF8: {
      size_t n = 0;
      const char* p = bson_iter_utf8_unsafe(it, &n);
      *text = std::string_view(p, n);
      return true;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t n = 0;
      const char* p = bson_iter_symbol(it, &n);
      *text = std::string_view(p, n);
      return true;
    }
    case BSON_TYPE_NULL: *text = std::string_view(); return true;
    default: return false;
  }
}

// A record leaf (a record slot; null was handled by the caller). Out of
// line: its iterator is aligned beyond the stack's own alignment, which
// would cost every scalar leaf a realigned frame.
[[gnu::noinline]] Status DecodeBsonSubRecord(const bson_iter_t* it, bson_type_t t, const FieldOps& ops, void* leaf,
                                             int depth, const Path* path, bool* sound) {
  if (t != BSON_TYPE_DOCUMENT)
    return DecodeFail(path, std::string("cannot decode ") + BsonTypeWord(t) + " into a record");
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return DecodeFail(path, "invalid embedded document");
  Message* m = ops.rec_make(leaf);
  return DecodeBsonRecord(&child, *m, depth + 1, path, sound);
}

Status DecodeBsonLeaf(const bson_iter_t* it, const FieldOps& ops, void* leaf, int depth,
                      const Path* path, bool* sound) {
  bson_type_t t = TypeOf(it);
  if (IsInt(ops.scalar)) {
    int64_t v = 0;
    switch (t) {
      case BSON_TYPE_INT32: v = bson_iter_int32_unsafe(it); break;
      case BSON_TYPE_INT64: v = bson_iter_int64_unsafe(it); break;
      case BSON_TYPE_BOOL: v = bson_iter_bool_unsafe(it) ? 1 : 0; break;
      case BSON_TYPE_NULL: v = 0; break;
      case BSON_TYPE_DOUBLE: {
        double d = bson_iter_double_unsafe(it);
        if (!std::isfinite(d) || d != std::trunc(d))
          return DecodeFail(path, "cannot decode double " + std::to_string(d) +
                                      " into an integer type");
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
          return DecodeFail(path, "double value out of range for " +
                                      std::string(ScalarWord(ops.scalar)));
        v = static_cast<int64_t>(d);
        break;
      }
      default:
        return DecodeFail(path, std::string("cannot decode ") + BsonTypeWord(t) + " into " +
                                    ScalarWord(ops.scalar));
    }
    int64_t lo, hi;
    IntRange(ops.scalar, &lo, &hi);
    if (v < lo || v > hi)
      return DecodeFail(path, std::to_string(v) + " overflows " + ScalarWord(ops.scalar));
    StoreInt(ops.scalar, leaf, v);
    return {};
  }
  switch (ops.scalar) {
    case Scalar::F64: {
      double d;
      switch (t) {
        case BSON_TYPE_DOUBLE: d = bson_iter_double_unsafe(it); break;
        case BSON_TYPE_INT32: d = bson_iter_int32_unsafe(it); break;
        case BSON_TYPE_INT64: d = static_cast<double>(bson_iter_int64_unsafe(it)); break;
        case BSON_TYPE_BOOL: d = bson_iter_bool_unsafe(it) ? 1 : 0; break;
        case BSON_TYPE_NULL: d = 0; break;
        default: return DecodeFail(path, std::string("cannot decode ") + BsonTypeWord(t) + " into double");
      }
      std::memcpy(leaf, &d, sizeof d);
      return {};
    }
    case Scalar::Bool: {
      bool b;
      switch (t) {
        case BSON_TYPE_BOOL: b = bson_iter_bool_unsafe(it); break;
        case BSON_TYPE_INT32: b = bson_iter_int32_unsafe(it) != 0; break;
        case BSON_TYPE_INT64: b = bson_iter_int64_unsafe(it) != 0; break;
        case BSON_TYPE_DOUBLE: b = bson_iter_double_unsafe(it) != 0; break;
        case BSON_TYPE_NULL: b = false; break;
        default: return DecodeFail(path, std::string("cannot decode ") + BsonTypeWord(t) + " into bool");
      }
      StoreBool(leaf, b);
      return {};
    }
    case Scalar::Str: {
      std::string_view text;
      if (!TextOf(it, t, &text))
        return DecodeFail(path, std::string("cannot decode ") + BsonTypeWord(t) + " into string");
      static_cast<std::string*>(leaf)->assign(text);
      return {};
    }
    case Scalar::Record: return DecodeBsonSubRecord(it, t, ops, leaf, depth, path, sound);
    default: return DecodeFail(path, "unsupported field kind");
  }
}

// An iterator kept in a container. libbson declares its iterator aligned
// beyond what containers give a plain typedef; the alignment of a struct
// is honoured by them.
struct alignas(alignof(bson_iter_t)) Cursor {
  bson_iter_t it;
};

// Whether the element an iterator stands on may be an item of the list of
// records ops that passes validation: a document of at least `least` bytes
// (LeastSoundBytes), or null where the list allows null items. Any other
// item fails decoding or validation, so a list is never sized for more
// items than the ones before it and itself.
bool ItemMayPass(const bson_iter_t* it, const FieldOps& ops, size_t least) {
  switch (TypeOf(it)) {
    case BSON_TYPE_NULL: return ops.nullable_items;
    case BSON_TYPE_DOCUMENT: {
      uint32_t len = 0;
      const uint8_t* doc = nullptr;
      bson_iter_document(it, &len, &doc);
      return len >= least;
    }
    default: return false;
  }
}

// The items of a list of records that could be split: counted from the
// array `child`, with the iterator before the first item of each block
// kept in marks, and *sized set to the items the list may be sized for
// (up to the first that cannot pass, see ItemMayPass). *corrupt is set
// when the array ends in a corrupt element (after the items counted).
size_t CountMarking(const bson_iter_t& child, const FieldOps& ops, std::vector<Cursor>* marks, size_t* sized,
                    bool* corrupt) {
  const size_t least = LeastSoundBytes(ops.record_info(), false);
  size_t count = 0;
  *sized = SIZE_MAX;
  bson_iter_t probe = child;
  for (;;) {
    if (count % kBlockItems == 0) marks->push_back(Cursor{probe});
    if (!bson_iter_next(&probe)) break;
    if (*sized == SIZE_MAX && !ItemMayPass(&probe, ops, least)) *sized = count + 1;
    count++;
  }
  if (*sized == SIZE_MAX) *sized = count;
  *corrupt = probe.err_off != 0;
  return count;
}

// Decodes the count items of a list of records into the list p, already
// sized, on several threads, each block from its mark. The list ends as
// decoding in order would leave it: on a fault, the items up to the
// failing one.
Status DecodeBsonListInBlocks(const std::vector<Cursor>& marks, size_t count, size_t threads,
                              const FieldOps& ops, void* p, int depth, const Path* path, bool* sound) {
  size_t failed = 0;
  std::atomic<bool> allSound{true};
  // Each thread's iterator, kept where its alignment is honoured.
  std::vector<Cursor> cursors(threads);
  Status s = RunBlocks(
      count, threads,
      [&](size_t t, size_t b) {
        cursors[t] = marks[b];
        return &cursors[t].it;
      },
      [&](bson_iter_t* it, size_t k) -> Status {
        // The walk that counted the items stepped over each of them.
        if (!bson_iter_next(it)) return DecodeFail(path, "invalid array");
        if (TypeOf(it) == BSON_TYPE_NULL) {
          if (!ops.nullable_items) allSound.store(false, std::memory_order_relaxed);
          return {};
        }
        Path ipath{path, nullptr, k};
        bool itemSound = true;
        Status s = DecodeBsonLeaf(it, ops, ops.elem(p, k), depth, &ipath, &itemSound);
        if (!itemSound) allSound.store(false, std::memory_order_relaxed);
        return s;
      },
      [](bson_iter_t*, size_t) {}, &failed);
  if (s.failed()) ops.resize(p, failed + 1);
  if (!allSound.load(std::memory_order_relaxed)) *sound = false;
  return s;
}

// A list of records that may be long enough to be split: its items are
// counted from the array `child`, *sized set to the items it may be sized
// for, and when the list is split, decoded into it (*split set); else it
// is left for decoding in order. Only a list whose items may all pass is
// split.
[[gnu::noinline]] Status DecodeLongBsonList(const bson_iter_t& child, const FieldOps& ops, void* p, int depth,
                                            const Path* path, size_t* sized, bool* split, bool* sound) {
  std::vector<Cursor> marks;
  bool corrupt = false;
  const size_t count = CountMarking(child, ops, &marks, sized, &corrupt);
  const size_t threads = *sized == count ? ThreadsFor(count) : 1;
  if (threads < 2) return {};
  *split = true;
  ops.resize(p, count);
  Status s = DecodeBsonListInBlocks(marks, count, threads, ops, p, depth, path, sound);
  if (s.failed()) return s;
  if (corrupt) return DecodeFail(path, "invalid array");
  return {};
}

Status DecodeBsonField(const bson_iter_t* it, const FieldDesc& f, void* p, int depth,
                       const Path* path, bool* sound) {
  const FieldOps& ops = *f.ops;
  bson_type_t t = TypeOf(it);
  switch (ops.shape) {
    case Shape::Plain:
      if (ops.scalar == Scalar::Record && t == BSON_TYPE_NULL) {
        ops.reset(p);
        return {};
      }
      return DecodeBsonLeaf(it, ops, p, depth, path, sound);
    case Shape::Optional:
      if (t == BSON_TYPE_NULL) {
        ops.reset(p);
        return {};
      }
      ops.engage(p);
      return DecodeBsonLeaf(it, ops, ops.elem(p, 0), depth, path, sound);
    case Shape::List:
    case Shape::OptList: {
      if (t == BSON_TYPE_NULL) {
        ops.reset(p);
        return {};
      }
      if (t != BSON_TYPE_ARRAY)
        return DecodeFail(path, std::string("cannot decode ") + BsonTypeWord(t) + " into a list");
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return DecodeFail(path, "invalid array");
      ops.engage(p);
      // A long list is sized once from the items the array holds (counting
      // walks the array's own bytes, so the count is bounded by them), but
      // a list of records for no more items than may pass validation; a
      // short one grows as its items come, which costs less than a second
      // walk.
      size_t size = 0;
      if (ops.scalar == Scalar::Record && child.len > kCountedArrayBytes) {
        if (MaySplit(child.len / kLeastItemBytes)) {
          // Long enough that it may be split: decoded here if it is.
          bool split = false;
          Status s = DecodeLongBsonList(child, ops, p, depth, path, &size, &split, sound);
          if (split) return s;
        } else {
          const size_t least = LeastSoundBytes(ops.record_info(), false);
          for (bson_iter_t probe = child; bson_iter_next(&probe);) {
            size++;
            if (!ItemMayPass(&probe, ops, least)) break;
          }
        }
      } else if (child.len > kCountedArrayBytes) {
        for (bson_iter_t probe = child; bson_iter_next(&probe);) size++;
      }
      ops.resize(p, size);
      // Once an item of a list of records fails validation, the list keeps
      // no more items: validation reports that item (or one before it)
      // whatever follows. The items after it are still decoded, for their
      // decoding faults, one at a time into the slot after it.
      size_t failed = SIZE_MAX;
      size_t n = 0;
      while (bson_iter_next(&child)) {
        const size_t k = n++;
        const size_t at = failed == SIZE_MAX ? k : failed + 1;
        if (at == size) ops.resize(p, ++size);
        void* leaf = ops.elem(p, at);
        if (ops.scalar == Scalar::Record && TypeOf(&child) == BSON_TYPE_NULL) {
          if (!ops.nullable_items) {
            *sound = false;
            if (failed == SIZE_MAX) failed = k;
          }
          continue;
        }
        Path ipath{path, nullptr, k};
        bool itemSound = true;
        Status s = DecodeBsonLeaf(&child, ops, leaf, depth, &ipath, &itemSound);
        if (s.failed()) {
          ops.resize(p, at + 1);  // the items up to the failing one, as decoded
          return s;
        }
        if (itemSound) continue;
        *sound = false;
        if (failed == SIZE_MAX && SanitizeMessage(*ops.rec_get(leaf), nullptr).failed()) failed = k;
      }
      if (failed != SIZE_MAX) ops.resize(p, failed + 1);
      else if (size > n) ops.resize(p, n);
      if (child.err_off) return DecodeFail(path, "invalid array");
      return {};
    }
  }
  return {};
}

// Whether validation has nothing to find in m, once decoded: m's own checks
// (Sanitize's, without going into other records) pass, and every record
// that m holds was decoded in the same walk and found sound then: its
// field's bit in `vouched` (fields from 64 on have none) is set. Anything
// else (a record m held before the walk, a nil item where none may be)
// leaves it to the validation walk, which then finds what there is to find,
// as it always did.
bool RecordSound(const Message& m, const RecordInfo& info, uint64_t vouched) {
  const auto vouchedFor = [&](size_t i) { return i < 64 && (vouched >> i & 1); };
  if (info.alts) {
    const std::string& tag = *static_cast<const std::string*>(FieldPtr(m, info.fields[0]));
    size_t used = 0;
    for (size_t i = 1; i < info.count && !used; i++)
      if (IsTag(tag, info.alts[i - 1])) used = i;
    if (used == 0) return false;
    for (size_t i = 1; i < info.count; i++) {
      const FieldOps& ops = *info.fields[i].ops;
      void* p = const_cast<void*>(FieldPtr(m, info.fields[i]));
      const bool record = ops.scalar == Scalar::Record && ops.shape == Shape::Plain;
      if (i == used) {
        // Only a record alternative is looked into.
        if (record && (!ops.rec_get(p) || !vouchedFor(i))) return false;
        continue;
      }
      if (ops.shape == Shape::Optional || ops.shape == Shape::OptList || record) {
        if (ops.present(p)) return false;
      } else if (ops.shape == Shape::List && ops.size(p) != 0) {
        return false;
      }
    }
    return true;
  }
  if (!info.checked) return true;
  for (size_t i = 0; i < info.count; i++) {
    const FieldOps& ops = *info.fields[i].ops;
    if (ops.scalar != Scalar::Record) continue;
    void* p = const_cast<void*>(FieldPtr(m, info.fields[i]));
    if (ops.shape == Shape::Plain) {
      if (!ops.rec_get(p)) {
        if (ops.required) return false;
        continue;
      }
    } else if (!ops.present(p) || ops.size(p) == 0) {
      continue;
    }
    if (!vouchedFor(i)) return false;
  }
  return true;
}

Status DecodeBsonRecord(bson_iter_t* it, Message& m, int depth, const Path* path, bool* sound,
                        const ViewedField* viewed) {
  if (depth > kMaxDepth) return Status::Fail("document nested too deeply");
  const RecordInfo& info = m.record_info();
  // The record fields whose records were all decoded here and found sound.
  uint64_t vouched = 0;
  size_t next = 0;
  while (bson_iter_next(it)) {
    const std::string_view key = KeyOf(it);
    // The field after the last one matched, tested here without a call:
    // records are written in field order, so this is nearly always it.
    const FieldDesc* f = next < info.count ? &info.fields[next] : nullptr;
    if (!f || f->key_len != key.size() || !SameKey(f->key, key.data(), key.size()))
      f = FindField(info, key, false, next);
    if (!f) continue;
    next = static_cast<size_t>(f - info.fields) + 1;
    if (viewed && f == viewed->field) {
      // The texts a string field takes; anything else fails below as it
      // would for the field itself.
      if (TextOf(it, TypeOf(it), viewed->view)) continue;
    }
    Path fpath{path, f->key, 0};
    bool fieldSound = true;
    Status s = DecodeBsonField(it, *f, FieldPtr(m, *f), depth, &fpath, &fieldSound);
    if (s.failed()) return s;
    // A field decoded again replaces what it held, and so its bit. A record
    // with nothing to check (no variant, no record in it) keeps none.
    if (info.checked) {
      if (const size_t i = static_cast<size_t>(f - info.fields); i < 64)
        vouched = fieldSound ? vouched | uint64_t{1} << i : vouched & ~(uint64_t{1} << i);
      else if (!fieldSound)
        *sound = false;
    }
  }
  if (it->err_off) return Status::Fail("invalid BSON document: corrupt element at offset " +
                                       std::to_string(it->err_off));
  if (info.checked && *sound && !RecordSound(m, info, vouched)) *sound = false;
  return {};
}

Status DecodeBsonDocument(Message& m, const uint8_t* data, size_t len, const ViewedField* viewed) {
  // The iterator is set on the bytes at once (with the checks a static
  // bson_t makes of them: length word, size and terminator), without a
  // bson_t to set up first.
  bson_iter_t it;
  if (len < 5 || !bson_iter_init_from_data(&it, data, len))
    return Status::Fail("invalid BSON document: length does not match the data");
  // Validation is done by the decoding walk when it can vouch for every
  // record decoded, and otherwise by a walk of its own.
  bool sound = true;
  Status s = DecodeBsonRecord(&it, m, 0, nullptr, &sound, viewed);
  if (s.failed()) return s;
  if (sound) return {};
  return SanitizeMessage(m, nullptr);
}

}  // namespace
}  // namespace dto::engine

namespace dto {

Status Message::FromBytes(const uint8_t* data, size_t len) {
  return engine::DecodeBsonDocument(*this, data, len, nullptr);
}

Status Message::FromBytesViewing(const uint8_t* data, size_t len, std::string_view key,
                                 std::string_view* view) {
  const RecordInfo& info = record_info();
  const FieldDesc* f = nullptr;
  for (size_t i = 0; i < info.count && !f; i++)
    if (key == std::string_view(info.fields[i].key, info.fields[i].key_len)) f = &info.fields[i];
  if (!f || info.alts || f->ops->scalar != Scalar::Str || f->ops->shape != Shape::Plain)
    return Status::Fail("no plain string field " + std::string(key) + " in " + info.type_name);
  *view = std::string_view();
  const engine::ViewedField viewed{f, view};
  return engine::DecodeBsonDocument(*this, data, len, &viewed);
}

}  // namespace dto
