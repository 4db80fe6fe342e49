// The record engine's JSON decoder: a text into a record, from the parser's
// events, leniently.
#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "dto/engine_internal.h"

namespace dto::engine {
namespace {

using json = nlohmann::json;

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

}  // namespace
}  // namespace dto::engine

namespace dto {

Status Message::FromBytesJson(const uint8_t* data, size_t len) {
  engine::JsonReader reader(*this);
  try {
    engine::json::sax_parse(data, data + len, &reader);
  } catch (const std::exception& e) {
    return Status::Fail(std::string("invalid JSON: ") + e.what());
  }
  if (reader.fault().failed()) return reader.fault();
  return Sanitize();
}

}  // namespace dto
