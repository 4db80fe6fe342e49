// The record engine's BSON writer: a record into a document of the size
// its validation summed, written in place.
#include <bson/bson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dto/engine_internal.h"

namespace dto::engine {
namespace {

// Keys are copied a word at a time, as they are compared (see SameKey).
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

}  // namespace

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

namespace {

// A block from malloc for head + size bytes.
MallocBytes Allocate(size_t head, size_t size) {
  if (size > SIZE_MAX - head) throw std::bad_alloc();
  auto* p = static_cast<uint8_t*>(std::malloc(head + size ? head + size : 1));
  if (!p) throw std::bad_alloc();
  PrefaultLargeBlock(p, head + size);
  return MallocBytes(p, head + size);
}

}  // namespace
}  // namespace dto::engine

namespace dto {

Result<Bytes> Message::ToBytes() {
  Result<Bytes> r;
  size_t size = 0;
  engine::BsonPlan plan;
  r.status = engine::PrepareBson(*this, &size, &plan);
  if (r.status.failed()) return r;
  // The answer is written in place, in one allocation of the right size.
  r.value.resize(size);
  r.status = engine::WriteBson(*this, r.value.data(), size, plan);
  if (r.status.failed()) r.value.clear();
  return r;
}

Result<MallocBytes> Message::ToBytesAfter(size_t head) {
  Result<MallocBytes> r;
  size_t size = 0;
  engine::BsonPlan plan;
  r.status = engine::PrepareBson(*this, &size, &plan);
  if (r.status.failed()) return r;
  MallocBytes block = engine::Allocate(head, size);
  r.status = engine::WriteBson(*this, block.data() + head, size, plan);
  if (r.status.ok()) r.value = std::move(block);
  return r;
}

}  // namespace dto
