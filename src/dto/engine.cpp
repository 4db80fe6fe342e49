// The generic half of every record: both encodings, lenient decoding,
// validation and copying, driven by the records' field tables.
#include <bson/bson.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dto/block_workers.h"
#include "dto/json_text.h"
#include "dto/list_chunks.h"
#include "dto/message.h"

namespace dto {
namespace {

using json = nlohmann::json;

// Nesting beyond this is refused while decoding, so hostile input cannot
// exhaust the stack through recursive records.
constexpr int kMaxDepth = 100;

// Arrays longer than this many bytes are counted before their list is sized.
constexpr uint32_t kCountedArrayBytes = 512;

// The fewest bytes an item of an array takes: a null with a one-digit key.
constexpr uint32_t kLeastItemBytes = 3;

void* FieldPtr(Message& m, const FieldDesc& f) {
  return reinterpret_cast<char*>(&m) + f.offset;
}
const void* FieldPtr(const Message& m, const FieldDesc& f) {
  return reinterpret_cast<const char*>(&m) + f.offset;
}

// Field keys are short: they are compared and copied a word at a time,
// inline, where a library call would cost more than the work. Every access
// stays within the n bytes given.
template <class U>
U LoadWord(const char* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool SameKey(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (LoadWord<uint64_t>(a + i) != LoadWord<uint64_t>(b + i)) return false;
    return LoadWord<uint64_t>(a + n - 8) == LoadWord<uint64_t>(b + n - 8);
  }
  if (n >= 4)
    return LoadWord<uint32_t>(a) == LoadWord<uint32_t>(b) &&
           LoadWord<uint32_t>(a + n - 4) == LoadWord<uint32_t>(b + n - 4);
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

[[gnu::always_inline]] inline void CopyKey(uint8_t* dst, const char* key, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(dst + i, key + i, 8);
    std::memcpy(dst + n - 8, key + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, key, 4);
    std::memcpy(dst + n - 4, key + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; i++) dst[i] = static_cast<uint8_t>(key[i]);
  }
}

// Whether a variant's tag names the alternative alt, compared inline as
// keys are.
bool IsTag(const std::string& tag, const VariantAlt& alt) {
  return tag.size() == alt.tag_len && SameKey(tag.data(), alt.tag, alt.tag_len);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `next` is the field after the one matched last: keys that come in the
// order the fields are declared (as records are written) match at once.
const FieldDesc* FindField(const RecordInfo& info, std::string_view key, bool json_mode, size_t next = 0) {
  if (next < info.count && key == std::string_view(info.fields[next].key, info.fields[next].key_len))
    return &info.fields[next];
  for (size_t i = 0; i < info.count; i++)
    if (key == std::string_view(info.fields[i].key, info.fields[i].key_len)) return &info.fields[i];
  for (size_t i = 0; i < info.count; i++) {
    std::string_view fk(info.fields[i].key, info.fields[i].key_len);
    if (fk.size() != key.size()) continue;
    bool match = true;
    for (size_t k = 0; k < fk.size() && match; k++) {
      // BSON: the lower-cased incoming key must equal the field key.
      // JSON: the two keys may differ in letter case anywhere.
      match = json_mode ? Lower(fk[k]) == Lower(key[k]) : Lower(key[k]) == fk[k];
    }
    if (match) return &info.fields[i];
  }
  return nullptr;
}

const char* ScalarWord(Scalar s) {
  switch (s) {
    case Scalar::I32: return "int32";
    case Scalar::I64: return "int64";
    case Scalar::U32: return "uint32";
    case Scalar::F64: return "double";
    case Scalar::Bool: return "bool";
    case Scalar::Str: return "string";
    case Scalar::Enum: return "enumeration";
    case Scalar::Record: return "record";
  }
  return "value";
}

void IntRange(Scalar s, int64_t* lo, int64_t* hi) {
  switch (s) {
    case Scalar::U32:
      *lo = 0;
      *hi = 4294967295LL;
      break;
    case Scalar::I64:
      *lo = INT64_MIN;
      *hi = INT64_MAX;
      break;
    default:
      *lo = INT32_MIN;
      *hi = INT32_MAX;
  }
}

void StoreInt(Scalar s, void* p, int64_t v) {
  switch (s) {
    case Scalar::I64: std::memcpy(p, &v, 8); break;
    case Scalar::U32: {
      uint32_t x = static_cast<uint32_t>(v);
      std::memcpy(p, &x, 4);
      break;
    }
    default: {
      int32_t x = static_cast<int32_t>(v);
      std::memcpy(p, &x, 4);
    }
  }
}

int64_t LoadInt(Scalar s, const void* p) {
  switch (s) {
    case Scalar::I64: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    case Scalar::U32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

void StoreBool(void* p, bool b) { std::memcpy(p, &b, 1); }
bool LoadBool(const void* p) {
  bool b;
  std::memcpy(&b, p, 1);
  return b;
}

bool IsInt(Scalar s) { return s == Scalar::I32 || s == Scalar::I64 || s == Scalar::U32 || s == Scalar::Enum; }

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

// ------------------------------------------------------ long lists in blocks --

// A list of records with many items (a PVT sequence comes by the hundred
// thousand points) is decoded, checked and sized, and encoded by several
// threads at once, the caller among them. The items are cut into blocks of
// consecutive items that the threads take in turn, the next free block
// whenever a thread is done with one, so that a thread that gets less of
// the CPUs does fewer. Items are independent of each other and each is done
// exactly as in order; what the list gives (the items, the fault reported,
// the bytes written) is the same as in order.

// Below this many items the threads would cost more than they save.
constexpr size_t kSplitItems = 4096;
// The items of a block.
constexpr size_t kBlockItems = 256;
// No more threads than this for a list, whatever the CPUs.
constexpr size_t kMaxThreads = 4;

std::atomic<size_t> g_split_items{kSplitItems};
std::atomic<size_t> g_split_threads{0};

// Set on a thread while it works on a list's blocks: the lists inside its
// items are done in order, however long they are.
thread_local bool t_in_blocks = false;

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

size_t BlockCount(size_t n) { return (n + kBlockItems - 1) / kBlockItems; }

// Whether a list of up to n records is long enough to be split, on this thread.
bool MaySplit(size_t n) {
  return n >= 2 * kBlockItems && n >= g_split_items.load(std::memory_order_relaxed) && !t_in_blocks;
}

// The threads that work on a list of n records; 1 to do it in order.
size_t ThreadsFor(size_t n) {
  if (!MaySplit(n)) return 1;
  size_t threads = g_split_threads.load(std::memory_order_relaxed);
  if (threads == 0) threads = UsableCpus();
  return std::min({threads, kMaxThreads, BlockCount(n)});
}

// Runs work(t) for t = 0 on the calling thread and for each other t <
// threads that a worker kept for long lists takes up while the caller is
// at work; every worker that took one is done before this returns. The
// work is shared out in blocks that whoever runs takes in turn, so a t that
// no worker took up leaves nothing undone: the caller does what is left,
// and does all of it when no worker comes (none can start, or the machine
// is busy). work catches what it throws.
template <class Work>
void RunThreads(size_t threads, const Work& work) {
  const auto run = [&work](size_t t) noexcept {
    const bool outer = t_in_blocks;
    t_in_blocks = true;
    work(t);
    t_in_blocks = outer;
  };
  using Run = decltype(run);
  detail::BlockShare share{[](const void* ctx, size_t t) { (*static_cast<const Run*>(ctx))(t); }, &run,
                           threads - 1};
  const bool offered = threads > 1 && detail::OfferBlocks(share);
  run(0);
  if (offered) detail::EndOffer(share);
}

// The lowest item of a list that has failed so far: the threads skip the
// items after it, since they can no longer matter.
class LowestFault {
 public:
  bool Before(size_t k) const { return lowest_.load(std::memory_order_relaxed) < k; }
  void Set(size_t k) {
    size_t cur = lowest_.load(std::memory_order_relaxed);
    while (k < cur && !lowest_.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<size_t> lowest_{SIZE_MAX};
};

// What stopped a thread: the status or the exception of item `at`.
struct ItemFault {
  size_t at = SIZE_MAX;
  Status status;
  std::exception_ptr error;
};

// Does the n items of a list on `threads` threads, a block at a time: for
// block b taken by thread t, state = begin(t, b), then step(state, k) for
// each of its items k in order, then end(state, b). The outcome is the one
// of doing all the items in order: the fault of the lowest item that failed
// (its status, with *failed set to the item; or its exception, rethrown
// here), else ok.
template <class Begin, class Step, class End>
Status RunBlocks(size_t n, size_t threads, const Begin& begin, const Step& step, const End& end,
                 size_t* failed = nullptr) {
  const size_t blocks = BlockCount(n);
  std::atomic<size_t> next{0};
  LowestFault lowest;
  ItemFault faults[kMaxThreads];
  RunThreads(threads, [&](size_t t) {
    ItemFault& fault = faults[t];
    // A thread takes its blocks in rising order: once one starts after a
    // fault, so do all it could take after it.
    for (size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
      const size_t lo = b * kBlockItems, hi = std::min(n, lo + kBlockItems);
      size_t k = lo;
      try {
        if (lowest.Before(k)) return;
        auto state = begin(t, b);
        for (; k < hi; k++) {
          if (lowest.Before(k)) return;
          Status s = step(state, k);
          if (s.failed()) {
            fault.at = k;
            fault.status = std::move(s);
            lowest.Set(k);
            return;
          }
        }
        end(state, b);
      } catch (...) {
        fault.at = k;
        fault.error = std::current_exception();
        lowest.Set(k);
        return;
      }
    }
  });
  const ItemFault* first = nullptr;
  for (size_t t = 0; t < threads; t++)
    if (faults[t].at != SIZE_MAX && (!first || faults[t].at < first->at)) first = &faults[t];
  if (!first) return {};
  if (first->error) std::rethrow_exception(first->error);
  if (failed) *failed = first->at;
  return first->status;
}

// A long list of records as the walk that checks and sizes a record split
// it, kept for the encoder: block b of its items takes bytes[b] bytes of
// the list's array (the items' types, keys and values), so that the
// encoder knows where each block starts.
struct SplitList {
  const void* field;
  size_t n;
  size_t threads;
  std::vector<size_t> bytes;
};
using BsonPlan = std::vector<SplitList>;

// Validation of m (Sanitize's checks). With size given, the same walk also
// adds the size of the BSON document that EncodeBsonRecord writes for m (as
// BsonRecordSize gives it), so that an answer is checked and sized in one
// pass; with plan given too, the long lists it splits into chunks are kept
// there for the encoder. Decoding also checks single items of lists with it.
Status SanitizeMessage(Message& m, size_t* size, BsonPlan* plan = nullptr);

// ---------------------------------------------------------------- BSON in --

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

// --------------------------------------------------------------- BSON out --

// Writes BSON straight into a buffer sized exactly (by BsonRecordSize, or by
// the walk that also sanitizes the record): the same bytes a BSON library
// writes for the same appends, without a second buffer to copy out of and
// without checks per element.
class BsonOut {
 public:
  BsonOut(uint8_t* p, size_t size, const BsonPlan* plan = nullptr) : p_(p), end_(p + size), plan_(plan) {}
  // The long lists that are written in blocks, as the sizing walk split them.
  const BsonPlan* plan() const { return plan_; }
  // Every write stays within the buffer: one that would not fit stops the
  // writing and marks the output as overrun.
  bool overrun() const { return overrun_; }
  uint8_t* pos() const { return p_; }
  void Byte(uint8_t b) {
    if (Room(1)) *p_++ = b;
  }
  void U32(uint32_t v) {
    if (!Room(4)) return;
    Little(v);
  }
  void Head(uint8_t type, const char* key, size_t klen) {
    if (!Room(klen + 2)) return;
    PutHead(type, key, klen);
  }
  // An element whose value takes n bytes: its type and key are written and
  // the writer stands where the value goes, with room for it checked along
  // with the head's. False (and the output overrun) when it does not fit.
  bool Element(uint8_t type, const char* key, size_t klen, size_t n) {
    if (!Room(klen + 2 + n)) return false;
    PutHead(type, key, klen);
    return true;
  }
  // The value of an element that Element made room for.
  template <class U>
  void PutLittle(U v) {
    Little(v);
  }
  void PutRaw(const void* d, size_t n) {
    if (n) std::memcpy(p_, d, n);
    p_ += n;
  }
  void PutByte(uint8_t b) { *p_++ = b; }
  // n bytes as they are.
  void Raw(const uint8_t* d, size_t n) {
    if (Room(n)) PutRaw(d, n);
  }
  // Steps over n bytes that are written elsewhere; null (and the output
  // overrun) when they do not fit.
  uint8_t* Take(size_t n) {
    if (!Room(n)) return nullptr;
    uint8_t* at = p_;
    p_ += n;
    return at;
  }
  void MarkOverrun() {
    overrun_ = true;
    p_ = end_;
  }
  // A document or array: the length is written once its end is known.
  uint8_t* Open() {
    uint8_t* at = p_;
    U32(0);
    return at;
  }
  void Close(uint8_t* at) {
    Byte(0);
    if (overrun_) return;
    const auto len = static_cast<uint32_t>(p_ - at);
    uint8_t* end = p_;
    p_ = at;
    Little(len);
    p_ = end;
  }

 private:
  // v in little-endian byte order at p_, which has room for it.
  template <class U>
  void Little(U v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p_, &v, sizeof v);
      p_ += sizeof v;
    } else {
      for (size_t i = 0; i < sizeof v; i++) *p_++ = static_cast<uint8_t>(v >> (8 * i));
    }
  }
  void PutHead(uint8_t type, const char* key, size_t klen) {
    *p_++ = type;
    CopyKey(p_, key, klen);
    p_ += klen;
    *p_++ = 0;
  }
  bool Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) >= n) return true;
    overrun_ = true;
    p_ = end_;
    return false;
  }
  uint8_t* p_;
  uint8_t* end_;
  const BsonPlan* plan_;
  bool overrun_ = false;
};

void EncodeBsonRecord(BsonOut& out, const Message& m);

// A leaf that is not a record.
void AppendBsonScalar(BsonOut& out, const char* key, size_t klen, Scalar scalar, const void* leaf) {
  switch (scalar) {
    case Scalar::I32:
    case Scalar::Enum:
      if (out.Element(BSON_TYPE_INT32, key, klen, 4))
        out.PutLittle(static_cast<uint32_t>(static_cast<int32_t>(LoadInt(scalar, leaf))));
      return;
    case Scalar::I64:
    case Scalar::U32:
      if (out.Element(BSON_TYPE_INT64, key, klen, 8)) out.PutLittle(static_cast<uint64_t>(LoadInt(scalar, leaf)));
      return;
    case Scalar::F64: {
      uint64_t bits;
      std::memcpy(&bits, leaf, sizeof bits);
      if (out.Element(BSON_TYPE_DOUBLE, key, klen, 8)) out.PutLittle(bits);
      return;
    }
    case Scalar::Bool:
      if (out.Element(BSON_TYPE_BOOL, key, klen, 1)) out.PutByte(LoadBool(leaf) ? 1 : 0);
      return;
    case Scalar::Str: {
      const auto* s = static_cast<const std::string*>(leaf);
      // A string too long for its length word is refused while sizing.
      if (!out.Element(BSON_TYPE_UTF8, key, klen, 4 + s->size() + 1)) return;
      out.PutLittle(static_cast<uint32_t>(s->size() + 1));
      out.PutRaw(s->data(), s->size());
      out.PutByte(0);
      return;
    }
    case Scalar::Record: return;  // written by AppendBsonLeaf
  }
}

inline void AppendBsonLeaf(BsonOut& out, const char* key, size_t klen, const FieldOps& ops, const void* leaf) {
  if (ops.scalar != Scalar::Record) {
    AppendBsonScalar(out, key, klen, ops.scalar, leaf);
    return;
  }
  const Message* sub = ops.rec_get(leaf);
  if (!sub) {
    out.Head(BSON_TYPE_NULL, key, klen);
    return;
  }
  out.Head(BSON_TYPE_DOCUMENT, key, klen);
  EncodeBsonRecord(out, *sub);
}

// The size of the BSON document EncodeBsonRecord writes for m, so that the
// buffer is allocated once instead of grown while encoding.
size_t BsonRecordSize(const Message& m, const RecordInfo& info);

[[gnu::always_inline]] inline size_t BsonLeafSize(const FieldOps& ops, const void* leaf) {
  if (const uint8_t fixed = FixedBsonSize(ops.scalar)) return fixed;
  switch (ops.scalar) {
    case Scalar::Str: return 4 + static_cast<const std::string*>(leaf)->size() + 1;
    case Scalar::Record: {
      const Message* sub = ops.rec_get(leaf);
      return sub ? BsonRecordSize(*sub, sub->record_info()) : 0;
    }
    default: return 0;
  }
}

// The digits of the keys of an array's first n items ("0", "1", ...).
size_t IndexKeyDigits(size_t n) {
  size_t size = 0;
  for (size_t digits = 1, lo = 0, hi = 10; lo < n; digits++, lo = hi, hi *= 10)
    size += digits * (std::min(n, hi) - lo);
  return size;
}

// The bytes of an array of n items apart from the items' values: its
// length and terminator, and each item's type, key ("0", "1", ...) and the
// key's terminator.
size_t BsonArrayFrameSize(size_t n) { return 4 + 1 + 2 * n + IndexKeyDigits(n); }

// The items of a list field, one stride apart (null when the list is empty).
char* ListItems(const FieldOps& ops, void* p, size_t n) {
  return n ? static_cast<char*>(ops.elem(p, 0)) : nullptr;
}

// The bytes of field f of a record after the element's type and key.
size_t BsonFieldSize(const FieldOps& ops, void* p) {
  switch (ops.shape) {
    case Shape::Plain: return BsonLeafSize(ops, p);
    case Shape::Optional: return ops.present(p) ? BsonLeafSize(ops, ops.elem(p, 0)) : 0;
    case Shape::List:
    case Shape::OptList: {
      if (!ops.present(p)) return 0;
      const size_t n = ops.size(p);
      size_t size = BsonArrayFrameSize(n);
      const char* items = ListItems(ops, p, n);
      for (size_t k = 0; k < n; k++) size += BsonLeafSize(ops, items + k * ops.stride);
      return size;
    }
  }
  return 0;
}

size_t BsonRecordSize(const Message& m, const RecordInfo& info) {
  if (info.sized) return info.bson_fixed;
  size_t size = info.bson_fixed;
  for (size_t i = 0; i < info.count; i++) {
    const FieldDesc& f = info.fields[i];
    if (!f.ops->bson_fixed) size += BsonFieldSize(*f.ops, const_cast<void*>(FieldPtr(m, f)));
  }
  return size;
}

// The keys of an array's items ("0", "1", ...), counted up in decimal in
// place.
class IndexKey {
 public:
  const char* data() const { return digits_ + sizeof digits_ - len_; }
  size_t size() const { return len_; }
  IndexKey() { digits_[sizeof digits_ - 1] = '0'; }
  // The key of item k.
  explicit IndexKey(size_t k) : len_(0) {
    do {
      digits_[sizeof digits_ - 1 - len_++] = static_cast<char>('0' + k % 10);
      k /= 10;
    } while (k);
  }
  void Next() {
    for (size_t i = sizeof digits_; i-- > sizeof digits_ - len_;) {
      if (digits_[i] != '9') {
        digits_[i]++;
        return;
      }
      digits_[i] = '0';
    }
    len_++;  // all nines: one digit more
    digits_[sizeof digits_ - len_] = '1';
  }

 private:
  char digits_[24];  // the key is the last len_ of them
  size_t len_ = 1;
};

// Writes a list of records that the sizing walk split, each block into its
// part of the array.
[[gnu::noinline]] void WriteListInBlocks(BsonOut& out, const FieldOps& ops, const char* items, const SplitList& list) {
  std::vector<size_t> starts(list.bytes.size());
  size_t total = 0;
  for (size_t b = 0; b < list.bytes.size(); b++) {
    starts[b] = total;
    total += list.bytes[b];
  }
  uint8_t* at = out.Take(total);
  if (!at) return;
  struct Part {
    BsonOut out;
    IndexKey key;
  };
  std::atomic<bool> whole{true};
  (void)RunBlocks(
      list.n, list.threads,
      [&](size_t, size_t b) { return Part{BsonOut(at + starts[b], list.bytes[b]), IndexKey(b * kBlockItems)}; },
      [&](Part& part, size_t k) -> Status {
        AppendBsonLeaf(part.out, part.key.data(), part.key.size(), ops, items + k * ops.stride);
        part.key.Next();
        return {};
      },
      [&](Part& part, size_t b) {
        // Each block fills its part exactly, or the record changed since it was sized.
        if (part.out.overrun() || part.out.pos() != at + starts[b] + list.bytes[b])
          whole.store(false, std::memory_order_relaxed);
      });
  if (!whole.load(std::memory_order_relaxed)) out.MarkOverrun();
}

const SplitList* FindSplit(const BsonPlan& plan, const void* field, size_t n) {
  for (const SplitList& list : plan)
    if (list.field == field) return list.n == n ? &list : nullptr;
  return nullptr;
}

void EncodeBsonRecord(BsonOut& out, const Message& m) {
  uint8_t* doc = out.Open();
  const RecordInfo& info = m.record_info();
  // Absent fields are written as null elements, a run of them at once
  // (variants have all but one alternative absent): the run starts at
  // field `nulls` and is written before the next present field.
  size_t nulls = info.count;
  const auto flush = [&](size_t upto) {
    if (nulls < upto) out.Raw(info.null_heads + info.null_at[nulls], info.null_at[upto] - info.null_at[nulls]);
    nulls = info.count;
  };
  for (size_t i = 0; i < info.count; i++) {
    const FieldDesc& f = info.fields[i];
    const FieldOps& ops = *f.ops;
    void* p = const_cast<void*>(FieldPtr(m, f));
    const bool absent = ops.shape == Shape::Plain ? ops.scalar == Scalar::Record && !ops.rec_get(p) : !ops.present(p);
    if (absent) {
      if (nulls == info.count) nulls = i;
      continue;
    }
    flush(i);
    switch (ops.shape) {
      case Shape::Plain:
        if (ops.scalar != Scalar::Record) {
          AppendBsonScalar(out, f.key, f.key_len, ops.scalar, p);
        } else {
          out.Head(BSON_TYPE_DOCUMENT, f.key, f.key_len);
          EncodeBsonRecord(out, *ops.rec_get(p));
        }
        break;
      case Shape::Optional: AppendBsonLeaf(out, f.key, f.key_len, ops, ops.elem(p, 0)); break;
      case Shape::List:
      case Shape::OptList: {
        out.Head(BSON_TYPE_ARRAY, f.key, f.key_len);
        uint8_t* arr = out.Open();
        const size_t n = ops.size(p);
        const char* items = ListItems(ops, p, n);
        if (const SplitList* list = out.plan() ? FindSplit(*out.plan(), p, n) : nullptr) {
          WriteListInBlocks(out, ops, items, *list);
        } else {
          IndexKey key;
          for (size_t k = 0; k < n; k++, key.Next())
            AppendBsonLeaf(out, key.data(), key.size(), ops, items + k * ops.stride);
        }
        out.Close(arr);
        break;
      }
    }
  }
  flush(info.count);
  out.Close(doc);
}

// ---------------------------------------------------------------- JSON in --

// The kinds of JSON value, as the parser reports them.
enum class JsonKind : uint8_t { Null, Bool, Int, Unsigned, Float, String, Object, Array };

const char* JsonKindWord(JsonKind k) {
  switch (k) {
    case JsonKind::Null: return "null";
    case JsonKind::Object: return "object";
    case JsonKind::Array: return "array";
    case JsonKind::String: return "string";
    case JsonKind::Bool: return "bool";
    case JsonKind::Int:
    case JsonKind::Unsigned:
    case JsonKind::Float: return "number";
  }
  return "value";
}

// A value as the parser reports it; only the member of its kind is set.
struct JsonValue {
  JsonKind kind;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const std::string* s = nullptr;
};

// Decodes a record from the parser's events as the text is read, without a
// tree of the document: for a large request such a tree takes many times
// the memory of the records decoded from it, and its time. Keys are decoded
// in the order the text gives them; a repeated key replaces what an earlier
// copy decoded. After a decoding fault the rest of the text is still parsed
// (and nothing more decoded), so that text that is not JSON fails as such
// wherever the fault is.
class JsonReader {
 public:
  explicit JsonReader(Message& root) : root_(root) { frames_.reserve(16); }

  const Status& fault() const { return fault_; }

  // The parser's events (nlohmann's SAX interface).
  bool null() { return Value(JsonValue{JsonKind::Null}); }
  bool boolean(bool b) {
    JsonValue v{JsonKind::Bool};
    v.b = b;
    return Value(v);
  }
  bool number_integer(int64_t i) {
    JsonValue v{JsonKind::Int};
    v.i = i;
    return Value(v);
  }
  bool number_unsigned(uint64_t u) {
    JsonValue v{JsonKind::Unsigned};
    v.u = u;
    return Value(v);
  }
  bool number_float(double d, const std::string&) {
    JsonValue v{JsonKind::Float};
    v.d = d;
    return Value(v);
  }
  bool string(std::string& s) {
    JsonValue v{JsonKind::String};
    v.s = &s;
    return Value(v);
  }
  bool binary(json::binary_t&) { return true; }  // JSON text has none
  bool start_object(size_t) { return Value(JsonValue{JsonKind::Object}); }
  bool start_array(size_t) { return Value(JsonValue{JsonKind::Array}); }
  bool end_object() { return End(); }
  bool end_array() { return End(); }
  bool key(std::string& k) {
    if (fault_.failed() || skip_) return true;
    Frame& top = frames_.back();  // a record: only objects have keys
    top.field = FindField(*top.info, k, true, top.next);
    if (top.field) top.next = static_cast<size_t>(top.field - top.info->fields) + 1;
    return true;
  }
  bool parse_error(size_t, const std::string&, const json::exception& e) {
    fault_ = Status::Fail(std::string("invalid JSON: ") + e.what());
    return false;
  }

 private:
  // An open object that is a record, or an open array that is a list field.
  struct Frame {
    bool list;
    int depth;  // of the record, or of the record that holds the list
    // A record: the field the next value fills (null for a key the record
    // does not have), and the field after the one matched last.
    Message* record;
    const RecordInfo* info;
    const FieldDesc* field;
    size_t next;
    // A list: its field, the items read so far and the items it holds;
    // and the first item that failed validation, once one has.
    const FieldOps* ops;
    void* slot;
    size_t count;
    size_t size;
    size_t failed;
  };

  void PushRecord(Message* m, int depth) {
    frames_.push_back(Frame{false, depth, m, &m->record_info(), nullptr, 0, nullptr, nullptr, 0, 0, SIZE_MAX});
  }

  bool Fail(std::string text) {
    fault_ = Status::Fail(std::move(text));
    return true;  // the parser goes on, to find text that is not JSON
  }

  // Where the value being read is: the keys of the fields and the indexes
  // of the list items down to it.
  std::string PathText() const {
    std::string out;
    for (const Frame& f : frames_) {
      std::string part = f.list ? std::to_string(f.count - 1) : std::string(f.field->key);
      out = out.empty() ? part : out + "." + part;
    }
    return out;
  }

  bool TypeFail(JsonKind k, Scalar s) {
    return Fail("json: cannot unmarshal " + std::string(JsonKindWord(k)) + " into field " + PathText() +
                " of type " + ScalarWord(s));
  }

  bool End() {
    if (fault_.failed()) return true;
    if (skip_) {
      skip_--;
      return true;
    }
    const Frame done = frames_.back();
    frames_.pop_back();
    if (done.list) {
      // A list that stopped keeping items ends with the one that failed.
      if (done.failed != SIZE_MAX) done.ops->resize(done.slot, done.failed + 1);
    } else if (!frames_.empty() && frames_.back().list) {
      // An item of a list of records, whole: once one fails validation the
      // list keeps no more (see the BSON decoder).
      Frame& list = frames_.back();
      if (list.failed == SIZE_MAX && done.info->checked && SanitizeMessage(*done.record, nullptr).failed())
        list.failed = list.count - 1;
    }
    return true;
  }

  bool Value(const JsonValue& v) {
    if (fault_.failed()) return true;
    const bool open = v.kind == JsonKind::Object || v.kind == JsonKind::Array;
    if (skip_) {
      if (open) skip_++;
      return true;
    }
    if (frames_.empty()) {
      // The document itself: a record, or null for an empty one.
      if (v.kind == JsonKind::Null) return true;
      if (v.kind != JsonKind::Object)
        return Fail("json: cannot unmarshal " + std::string(JsonKindWord(v.kind)) + " into " +
                    root_.record_info().type_name);
      PushRecord(&root_, 0);
      return true;
    }
    Frame& top = frames_.back();
    if (top.list) {
      // After an item that failed validation, the items are decoded one at
      // a time into the slot after it (see the BSON decoder).
      const size_t k = top.count++;
      const size_t at = top.failed == SIZE_MAX ? k : top.failed + 1;
      if (at == top.size) top.ops->resize(top.slot, ++top.size);
      void* leaf = top.ops->elem(top.slot, at);
      if (v.kind == JsonKind::Null) {
        // Leaves the item empty (an absent record).
        if (top.ops->scalar == Scalar::Record && !top.ops->nullable_items && top.failed == SIZE_MAX)
          top.failed = k;
        return true;
      }
      return Leaf(v, *top.ops, leaf, top.depth);
    }
    if (!top.field) {
      // A key the record does not have: its value is skipped whole.
      if (open) skip_ = 1;
      return true;
    }
    const FieldOps& ops = *top.field->ops;
    void* p = FieldPtr(*top.record, *top.field);
    if (v.kind == JsonKind::Null) {
      // A null leaves the field at its empty value.
      ops.reset(p);
      return true;
    }
    switch (ops.shape) {
      case Shape::Plain: return Leaf(v, ops, p, top.depth);
      case Shape::Optional:
        ops.engage(p);
        return Leaf(v, ops, ops.elem(p, 0), top.depth);
      case Shape::List:
      case Shape::OptList: {
        if (v.kind != JsonKind::Array)
          return Fail("json: cannot unmarshal " + std::string(JsonKindWord(v.kind)) + " into field " +
                      PathText() + " of type list");
        ops.engage(p);
        const int depth = top.depth;
        frames_.push_back(Frame{true, depth, nullptr, nullptr, nullptr, 0, &ops, p, 0, 0, SIZE_MAX});
        return true;
      }
    }
    return true;
  }

  // A value (not null) into one leaf; depth is that of the record that
  // holds the leaf.
  bool Leaf(const JsonValue& v, const FieldOps& ops, void* leaf, int depth) {
    if (IsInt(ops.scalar)) {
      int64_t lo, hi;
      IntRange(ops.scalar, &lo, &hi);
      int64_t x;
      switch (v.kind) {
        case JsonKind::Unsigned:
          if (v.u > static_cast<uint64_t>(hi))
            return Fail("json: number " + std::to_string(v.u) + " overflows " + ScalarWord(ops.scalar) +
                        " in field " + PathText());
          x = static_cast<int64_t>(v.u);
          break;
        case JsonKind::Int: x = v.i; break;
        case JsonKind::Float:
          return Fail("json: cannot unmarshal number " + json(v.d).dump() + " into field " + PathText() +
                      " of type " + ScalarWord(ops.scalar));
        default: return TypeFail(v.kind, ops.scalar);
      }
      if (x < lo || x > hi)
        return Fail("json: number " + std::to_string(x) + " overflows " + ScalarWord(ops.scalar) +
                    " in field " + PathText());
      StoreInt(ops.scalar, leaf, x);
      return true;
    }
    switch (ops.scalar) {
      case Scalar::F64: {
        double d;
        switch (v.kind) {
          case JsonKind::Float: d = v.d; break;
          case JsonKind::Int: d = static_cast<double>(v.i); break;
          case JsonKind::Unsigned: d = static_cast<double>(v.u); break;
          default: return TypeFail(v.kind, ops.scalar);
        }
        std::memcpy(leaf, &d, sizeof d);
        return true;
      }
      case Scalar::Bool:
        if (v.kind != JsonKind::Bool) return TypeFail(v.kind, ops.scalar);
        StoreBool(leaf, v.b);
        return true;
      case Scalar::Str:
        if (v.kind != JsonKind::String) return TypeFail(v.kind, ops.scalar);
        *static_cast<std::string*>(leaf) = *v.s;
        return true;
      case Scalar::Record: {
        if (v.kind != JsonKind::Object) return TypeFail(v.kind, ops.scalar);
        Message* m = ops.rec_make(leaf);
        if (depth + 1 > kMaxDepth) return Fail("document nested too deeply");
        PushRecord(m, depth + 1);
        return true;
      }
      default: return TypeFail(v.kind, ops.scalar);
    }
  }

  Message& root_;
  std::vector<Frame> frames_;
  size_t skip_ = 0;  // open containers of a value being skipped
  Status fault_;
};

// --------------------------------------------------------------- JSON out --

// Out is a std::string or a TextBlock.
template <class Out>
Status EncodeJsonRecord(Out& out, const Message& m);

template <class Out>
Status AppendJsonLeaf(Out& out, const FieldOps& ops, const void* leaf) {
  switch (ops.scalar) {
    case Scalar::I32:
    case Scalar::Enum:
    case Scalar::I64:
    case Scalar::U32: AppendJsonInt(out, LoadInt(ops.scalar, leaf)); return {};
    case Scalar::F64: {
      double d;
      std::memcpy(&d, leaf, sizeof d);
      if (!AppendJsonDouble(out, d))
        return Status::Fail("json: unsupported value: " + std::string(std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
      return {};
    }
    case Scalar::Bool: out += LoadBool(leaf) ? "true" : "false"; return {};
    case Scalar::Str: AppendJsonString(out, *static_cast<const std::string*>(leaf)); return {};
    case Scalar::Record: {
      const Message* sub = ops.rec_get(leaf);
      if (!sub) {
        out += "null";
        return {};
      }
      return EncodeJsonRecord(out, *sub);
    }
  }
  return {};
}

template <class Out>
Status EncodeJsonRecord(Out& out, const Message& m) {
  const RecordInfo& info = m.record_info();
  out += '{';
  for (size_t i = 0; i < info.count; i++) {
    const FieldDesc& f = info.fields[i];
    const FieldOps& ops = *f.ops;
    void* p = const_cast<void*>(FieldPtr(m, f));
    // Keys are the names of C++ members: nothing in them needs escaping.
    out += i ? ",\"" : "\"";
    out.append(f.key, f.key_len);
    out += "\":";
    Status s;
    switch (ops.shape) {
      case Shape::Plain: s = AppendJsonLeaf(out, ops, p); break;
      case Shape::Optional:
        if (ops.present(p)) s = AppendJsonLeaf(out, ops, ops.elem(p, 0));
        else out += "null";
        break;
      case Shape::List:
      case Shape::OptList: {
        if (!ops.present(p)) {
          out += "null";
          break;
        }
        out += '[';
        size_t n = ops.size(p);
        for (size_t k = 0; k < n && s.ok(); k++) {
          if (k) out += ',';
          s = AppendJsonLeaf(out, ops, ops.elem(p, k));
        }
        out += ']';
        break;
      }
    }
    if (s.failed()) return s;
  }
  out += '}';
  return {};
}

// --------------------------------------------------------------- Sanitize --

Status SanitizeVariant(Message& m, const RecordInfo& info, size_t* size, BsonPlan* plan) {
  const std::string& tag = *static_cast<const std::string*>(FieldPtr(m, info.fields[0]));
  size_t used = 0;
  for (size_t i = 1; i < info.count && !used; i++)
    if (IsTag(tag, info.alts[i - 1])) used = i;
  if (used == 0) return Status::Fail("Invalid variant type tag: " + tag);
  const char* msg = info.msg_name;
  // The heads of all fields and the values of a fixed size are in
  // bson_fixed; the other values are added as they are checked.
  size_t total = info.bson_fixed;
  {
    const FieldDesc& f = info.fields[used];
    const FieldOps& ops = *f.ops;
    void* p = FieldPtr(m, f);
    if (ops.scalar == Scalar::Record && ops.shape == Shape::Plain) {
      Message* sub = ops.rec_get(p);
      if (!sub) return Status::Fail("Required property " + std::string(f.name) + " of variant " + std::string(msg) + " is nil");
      Status s = SanitizeMessage(*sub, size ? &total : nullptr, plan);
      if (s.failed()) return s;
    } else if (size && !ops.bson_fixed) {
      total += BsonFieldSize(ops, p);
    }
  }
  for (size_t i = 1; i < info.count; i++) {
    if (i == used) continue;
    const FieldDesc& f = info.fields[i];
    const FieldOps& ops = *f.ops;
    void* p = FieldPtr(m, f);
    bool optional_kind = ops.shape == Shape::Optional || ops.shape == Shape::OptList ||
                         (ops.shape == Shape::Plain && ops.scalar == Scalar::Record);
    if (optional_kind && ops.present(p))
      return Status::Fail("Unused property " + std::string(f.name) + " of variant " + std::string(msg) + " should not be set");
    if (ops.shape == Shape::List && ops.size(p) != 0)
      return Status::Fail("Unused property " + std::string(f.name) + " of variant " + std::string(msg) +
                          " should not contain data");
    // Absent (null) or an empty list; a plain scalar has its value.
    if (size && !optional_kind && !ops.bson_fixed) total += ops.shape == Shape::List ? 4 + 1 : BsonFieldSize(ops, p);
  }
  if (size) {
    const FieldDesc& tagField = info.fields[0];
    *size += total + BsonFieldSize(*tagField.ops, FieldPtr(m, tagField));
  }
  return {};
}

// Checks (and sizes, with size given) an item of the list of records f of a
// record of type info, as the loop over a list in SanitizeMessage does.
Status SanitizeItem(const FieldDesc& f, const RecordInfo& info, const char* item, size_t* size) {
  const FieldOps& ops = *f.ops;
  Message* sub = ops.rec_get(item);
  if (!sub) {
    if (ops.nullable_items) return {};
    return Status::Fail("Required item in property " + std::string(f.name) + " of " + info.msg_name + " is nil");
  }
  return SanitizeMessage(*sub, size);
}

// SanitizeItem for the n items of the list f (at p) on several threads,
// adding their values' sizes to *size when given; and with plan given, the
// bytes of each block kept there for the encoder.
[[gnu::noinline]] Status SanitizeListInBlocks(const FieldDesc& f, const RecordInfo& info, void* p, const char* items, size_t n,
                            size_t threads, size_t* size, BsonPlan* plan) {
  const size_t stride = f.ops->stride;
  std::vector<size_t> values(size ? BlockCount(n) : 0);
  Status s = RunBlocks(
      n, threads, [](size_t, size_t) { return size_t{0}; },
      [&](size_t& sum, size_t k) { return SanitizeItem(f, info, items + k * stride, size ? &sum : nullptr); },
      [&](size_t& sum, size_t b) {
        if (size) values[b] = sum;
      });
  if (s.failed() || !size) return s;
  for (size_t b = 0; b < values.size(); b++) {
    *size += values[b];
    // With the items' types and keys.
    const size_t lo = b * kBlockItems, hi = std::min(n, lo + kBlockItems);
    values[b] += 2 * (hi - lo) + IndexKeyDigits(hi) - IndexKeyDigits(lo);
  }
  if (plan) plan->push_back({p, n, threads, std::move(values)});
  return {};
}

Status SanitizeMessage(Message& m, size_t* size, BsonPlan* plan) {
  const RecordInfo& info = m.record_info();
  if (info.alts) return SanitizeVariant(m, info, size, plan);
  if (!info.checked) {
    // Nothing to check: only the size, if asked for.
    if (size) *size += BsonRecordSize(m, info);
    return {};
  }
  if (size) *size += info.bson_fixed;  // the heads and the values of a fixed size
  for (size_t i = 0; i < info.count; i++) {
    const FieldDesc& f = info.fields[i];
    const FieldOps& ops = *f.ops;
    if (ops.bson_fixed) continue;
    void* p = FieldPtr(m, f);
    if (ops.scalar != Scalar::Record) {
      if (size) *size += BsonFieldSize(ops, p);
      continue;
    }
    if (ops.shape == Shape::Plain) {
      Message* sub = ops.rec_get(p);
      if (!sub) {
        if (ops.required)
          return Status::Fail("Required property " + std::string(f.name) + " of " + info.msg_name + " is nil");
        continue;
      }
      Status s = SanitizeMessage(*sub, size, plan);
      if (s.failed()) return s;
      continue;
    }
    if (!ops.present(p)) continue;  // an absent optional list stays absent
    const size_t n = ops.size(p);
    const char* items = ListItems(ops, p, n);
    if (size) *size += BsonArrayFrameSize(n);
    if (const size_t threads = n >= 2 * kBlockItems ? ThreadsFor(n) : 1; threads > 1) {
      Status s = SanitizeListInBlocks(f, info, p, items, n, threads, size, plan);
      if (s.failed()) return s;
      continue;
    }
    for (size_t k = 0; k < n; k++) {
      Message* sub = ops.rec_get(items + k * ops.stride);
      if (!sub) {
        if (ops.nullable_items) continue;
        return Status::Fail("Required item in property " + std::string(f.name) + " of " + info.msg_name + " is nil");
      }
      Status s = SanitizeMessage(*sub, size);
      if (s.failed()) return s;
    }
  }
  return {};
}

}  // namespace

const char* Message::MessageName() const { return record_info().msg_name; }

Status Message::Sanitize() { return SanitizeMessage(*this, nullptr); }

namespace {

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

Status Message::FromBytes(const uint8_t* data, size_t len) {
  return DecodeBsonDocument(*this, data, len, nullptr);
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
  const ViewedField viewed{f, view};
  return DecodeBsonDocument(*this, data, len, &viewed);
}

Status Message::FromBytesJson(const uint8_t* data, size_t len) {
  JsonReader reader(*this);
  try {
    json::sax_parse(data, data + len, &reader);
  } catch (const std::exception& e) {
    return Status::Fail(std::string("invalid JSON: ") + e.what());
  }
  if (reader.fault().failed()) return reader.fault();
  return Sanitize();
}

namespace {

// Sanitizes m and gives the size of its BSON document; a record beyond what
// a document can hold is refused before anything is written.
Status PrepareBson(Message& m, size_t* size, BsonPlan* plan) {
  *size = 0;
  Status s = SanitizeMessage(m, size, plan);
  if (s.failed()) return s;
  if (*size > INT32_MAX) return Status::Fail("bson: record too large to encode");
  return {};
}

// Writes the document PrepareBson sized into dst, in place.
Status WriteBson(const Message& m, uint8_t* dst, size_t size, const BsonPlan& plan) {
  BsonOut out(dst, size, plan.empty() ? nullptr : &plan);
  EncodeBsonRecord(out, m);
  if (out.overrun() || out.pos() != dst + size) return Status::Fail("bson: record changed size while encoding");
  return {};
}

// Blocks from this size on mostly come fresh from the kernel (malloc maps
// them on their own), and every page of such a block would cost a page
// fault as it is first written.
constexpr size_t kLargeBlock = size_t{4} << 20;

// Asks the kernel to back the whole pages inside a large block at once,
// with huge pages where it can: one call in place of a fault per page. The
// block stays malloc's; the advice only changes how its pages come in. A
// kernel that knows neither advice refuses it, and the pages then come as
// they are written, as before.
void PrefaultLargeBlock(uint8_t* p, size_t n) {
  if (n < kLargeBlock) return;
  static const uintptr_t page = [] {
    const long s = sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<uintptr_t>(s) : uintptr_t{4096};
  }();
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (end <= begin) return;
  void* at = reinterpret_cast<void*>(begin);
#ifdef MADV_HUGEPAGE
  (void)madvise(at, end - begin, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  (void)madvise(at, end - begin, MADV_POPULATE_WRITE);
#endif
}

// A block from malloc for head + size bytes.
MallocBytes Allocate(size_t head, size_t size) {
  if (size > SIZE_MAX - head) throw std::bad_alloc();
  auto* p = static_cast<uint8_t*>(std::malloc(head + size ? head + size : 1));
  if (!p) throw std::bad_alloc();
  PrefaultLargeBlock(p, head + size);
  return MallocBytes(p, head + size);
}

}  // namespace

Result<Bytes> Message::ToBytes() {
  Result<Bytes> r;
  size_t size = 0;
  BsonPlan plan;
  r.status = PrepareBson(*this, &size, &plan);
  if (r.status.failed()) return r;
  // The answer is written in place, in one allocation of the right size.
  r.value.resize(size);
  r.status = WriteBson(*this, r.value.data(), size, plan);
  if (r.status.failed()) r.value.clear();
  return r;
}

Result<MallocBytes> Message::ToBytesAfter(size_t head) {
  Result<MallocBytes> r;
  size_t size = 0;
  BsonPlan plan;
  r.status = PrepareBson(*this, &size, &plan);
  if (r.status.failed()) return r;
  MallocBytes block = Allocate(head, size);
  r.status = WriteBson(*this, block.data() + head, size, plan);
  if (r.status.ok()) r.value = std::move(block);
  return r;
}

namespace {

// Sanitizes m and writes its JSON text into the Out that make gives for
// the room the text most likely takes: the size of the record's BSON
// document, summed in the same walk, and a half more. JSON spells out what
// BSON holds in type bytes and fixed-size numbers (null, digits, quotes and
// commas), so the text is usually longer than the document, but seldom by
// half; reserved pages that the text does not reach are never touched. A
// large answer is thus neither copied as it grows nor regrown.
template <class Out, class Make>
Status WriteJson(Message& m, Make make) {
  size_t bsonSize = 0;
  Status s = SanitizeMessage(m, &bsonSize);
  if (s.failed()) return s;
  const size_t room = bsonSize > SIZE_MAX / 2 ? bsonSize : bsonSize + bsonSize / 2;
  Out& out = make(room, bsonSize);
  return EncodeJsonRecord(out, m);
}

}  // namespace

Result<Bytes> Message::ToBytesJson() {
  Result<Bytes> r;
  std::string out;
  r.status = WriteJson<std::string>(*this, [&](size_t room, size_t) -> std::string& {
    out.reserve(room);
    return out;
  });
  if (r.status.ok()) r.value.assign(out.begin(), out.end());
  return r;
}

Result<MallocBytes> Message::ToBytesJsonAfter(size_t head) {
  Result<MallocBytes> r;
  // The text is written where it ends up, behind the head.
  std::optional<TextBlock> block;
  r.status = WriteJson<TextBlock>(*this, [&](size_t room, size_t likely) -> TextBlock& {
    block.emplace(head, room);
    PrefaultLargeBlock(block->data(), head + likely);
    return *block;
  });
  if (r.status.failed()) return r;
  const size_t size = block->size();
  r.value = MallocBytes(block->release(), size);
  return r;
}

Result<std::unique_ptr<Message>> Message::CloneMessage() {
  Result<std::unique_ptr<Message>> r;
  r.status = Sanitize();
  if (r.ok()) r.value.reset(record_info().copy(*this));
  return r;
}

namespace detail {
ListChunking SetListChunking(ListChunking c) {
  ListChunking before{g_split_items.load(), g_split_threads.load()};
  g_split_items.store(c.min_items);
  g_split_threads.store(std::min(c.threads, kMaxThreads));
  return before;
}
}  // namespace detail

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

namespace detail {
Status VariantMismatch(const std::string& kind_word, const std::string& tag) {
  return Status::Fail("Variant does not hold an instance of " + kind_word + "; actual type: " + tag);
}
}  // namespace detail

}  // namespace dto
