// The generic half of every record: encodings, lenient decoding,
// validation and copying, driven by the records' field tables. This part
// validates records (and sums the size of their BSON documents on the way);
// the encodings are in the engine_* sources beside it.
#include <string>
#include <vector>

#include "dto/engine_internal.h"

namespace dto::engine {
namespace {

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

}  // namespace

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

}  // namespace dto::engine

namespace dto {

const char* Message::MessageName() const { return record_info().msg_name; }

Status Message::Sanitize() { return engine::SanitizeMessage(*this, nullptr); }

Result<std::unique_ptr<Message>> Message::CloneMessage() {
  Result<std::unique_ptr<Message>> r;
  r.status = Sanitize();
  if (r.ok()) r.value.reset(record_info().copy(*this));
  return r;
}

namespace detail {
Status VariantMismatch(const std::string& kind_word, const std::string& tag) {
  return Status::Fail("Variant does not hold an instance of " + kind_word + "; actual type: " + tag);
}
}  // namespace detail

}  // namespace dto
