// The record engine's JSON writer: a record into its text, after the
// validation that also sums the room the text takes.
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "dto/engine_internal.h"
#include "dto/json_text.h"

namespace dto::engine {
namespace {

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
}  // namespace dto::engine

namespace dto {

Result<Bytes> Message::ToBytesJson() {
  Result<Bytes> r;
  std::string out;
  r.status = engine::WriteJson<std::string>(*this, [&](size_t room, size_t) -> std::string& {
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
  r.status = engine::WriteJson<TextBlock>(*this, [&](size_t room, size_t likely) -> TextBlock& {
    block.emplace(head, room);
    engine::PrefaultLargeBlock(block->data(), head + likely);
    return *block;
  });
  if (r.status.failed()) return r;
  const size_t size = block->size();
  r.value = MallocBytes(block->release(), size);
  return r;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

}  // namespace dto
