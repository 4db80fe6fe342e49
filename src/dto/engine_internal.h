// What the parts of the record engine share: the access to fields through
// their tables, the work on long lists in blocks, and the sizes of BSON
// documents, which validation sums while it checks an answer. The engine's
// own; records use dto/message.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "dto/block_workers.h"
#include "dto/message.h"

namespace dto::engine {

// Nesting beyond this is refused while decoding, so hostile input cannot
// exhaust the stack through recursive records.
constexpr int kMaxDepth = 100;

inline void* FieldPtr(Message& m, const FieldDesc& f) {
  return reinterpret_cast<char*>(&m) + f.offset;
}
inline const void* FieldPtr(const Message& m, const FieldDesc& f) {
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

inline bool SameKey(const char* a, const char* b, size_t n) {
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

// Whether a variant's tag names the alternative alt, compared inline as
// keys are.
inline bool IsTag(const std::string& tag, const VariantAlt& alt) {
  return tag.size() == alt.tag_len && SameKey(tag.data(), alt.tag, alt.tag_len);
}

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `next` is the field after the one matched last: keys that come in the
// order the fields are declared (as records are written) match at once.
inline const FieldDesc* FindField(const RecordInfo& info, std::string_view key, bool json_mode, size_t next = 0) {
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

inline const char* ScalarWord(Scalar s) {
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

inline void IntRange(Scalar s, int64_t* lo, int64_t* hi) {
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

inline void StoreInt(Scalar s, void* p, int64_t v) {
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

inline int64_t LoadInt(Scalar s, const void* p) {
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

inline void StoreBool(void* p, bool b) { std::memcpy(p, &b, 1); }
inline bool LoadBool(const void* p) {
  bool b;
  std::memcpy(&b, p, 1);
  return b;
}

inline bool IsInt(Scalar s) { return s == Scalar::I32 || s == Scalar::I64 || s == Scalar::U32 || s == Scalar::Enum; }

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

inline std::atomic<size_t> g_split_items{kSplitItems};
inline std::atomic<size_t> g_split_threads{0};

// Set on a thread while it works on a list's blocks: the lists inside its
// items are done in order, however long they are.
inline thread_local bool t_in_blocks = false;


inline size_t BlockCount(size_t n) { return (n + kBlockItems - 1) / kBlockItems; }

// Whether a list of up to n records is long enough to be split, on this thread.
inline bool MaySplit(size_t n) {
  return n >= 2 * kBlockItems && n >= g_split_items.load(std::memory_order_relaxed) && !t_in_blocks;
}


// The threads that work on a list of n records; 1 to do it in order.
size_t ThreadsFor(size_t n);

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

// ---------------------------------------------------------------- BSON sizes --

// The size of the BSON document EncodeBsonRecord writes for m, so that the
// buffer is allocated once instead of grown while encoding.
inline size_t BsonRecordSize(const Message& m, const RecordInfo& info);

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
inline size_t IndexKeyDigits(size_t n) {
  size_t size = 0;
  for (size_t digits = 1, lo = 0, hi = 10; lo < n; digits++, lo = hi, hi *= 10)
    size += digits * (std::min(n, hi) - lo);
  return size;
}

// The bytes of an array of n items apart from the items' values: its
// length and terminator, and each item's type, key ("0", "1", ...) and the
// key's terminator.
inline size_t BsonArrayFrameSize(size_t n) { return 4 + 1 + 2 * n + IndexKeyDigits(n); }

// The items of a list field, one stride apart (null when the list is empty).
inline char* ListItems(const FieldOps& ops, void* p, size_t n) {
  return n ? static_cast<char*>(ops.elem(p, 0)) : nullptr;
}

// The bytes of field f of a record after the element's type and key.
inline size_t BsonFieldSize(const FieldOps& ops, void* p) {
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

inline size_t BsonRecordSize(const Message& m, const RecordInfo& info) {
  if (info.sized) return info.bson_fixed;
  size_t size = info.bson_fixed;
  for (size_t i = 0; i < info.count; i++) {
    const FieldDesc& f = info.fields[i];
    if (!f.ops->bson_fixed) size += BsonFieldSize(*f.ops, const_cast<void*>(FieldPtr(m, f)));
  }
  return size;
}

// Asks the kernel to back the pages of a large block at once (see the BSON
// writer); small blocks are left as they are.
void PrefaultLargeBlock(uint8_t* p, size_t n);

}  // namespace dto::engine
