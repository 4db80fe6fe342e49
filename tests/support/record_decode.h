// Decoding one request document in both encodings: the JSON text as the
// host writes it, and the same document as BSON (converted by libbson, not
// by the library), each into a fresh record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/record_roundtrip.h"

namespace testsupport {

// libbson's BSON for a JSON document (integers that fit become int32);
// empty when libbson cannot read the text.
std::vector<uint8_t> BsonFromJson(const std::string& json);

// Decodes json into a new T from JSON and, separately, from its BSON form.
// Answers the record's JSON text (or "FAIL <text>") when both modes agree,
// else both answers, so that a test shows which mode went wrong.
template <class T>
std::string DecodeBothModes(const std::string& json) {
  const std::string fromJson = ReencodeJson<T>(json);
  std::string fromBson;
  std::vector<uint8_t> bson = BsonFromJson(json);
  if (bson.empty()) {
    fromBson = "NO BSON FOR INPUT";
  } else {
    T t;
    dto::Status s = t.FromBytes(bson);
    fromBson = s.failed() ? "FAIL " + s.text() : JsonOf(t);
  }
  if (fromJson == fromBson) return fromJson;
  return "JSON mode: " + fromJson + " | BSON mode: " + fromBson;
}

}  // namespace testsupport
