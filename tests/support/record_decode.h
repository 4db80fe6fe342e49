// Decoding tables for API records: one input document, read once as JSON
// text and once as BSON, must give the same result in both encodings.
// The BSON input is made from the JSON text by libbson's own JSON reader,
// not by the library, so the two decoders are checked against each other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dto/message.h"
#include "support/record_roundtrip.h"

namespace testsupport {

// libbson's BSON for a JSON document (integers that fit become int32);
// empty when libbson cannot read the text.
std::vector<uint8_t> BsonFromJson(const std::string& json);

// Makes an empty record of the row's type (dto::MakeRecord<T> fits).
using EmptyRecord = std::unique_ptr<dto::Message> (*)();

// Decodes `json` into a fresh record in one encoding and answers the JSON
// the record then encodes to, or "FAIL <text>" when decoding fails.
std::string DecodeThenJson(EmptyRecord make, const std::string& json, bool asBson);

// One row: the record, its input document (JSON text) and what must come
// out in both encodings: the record's JSON, or "FAIL <failure text>".
struct DecodeCase {
  const char* name;
  EmptyRecord make;
  std::string input;
  std::string want;
};

void ExpectDecodeTable(const std::vector<DecodeCase>& cases);

// Decodes json into a new T from JSON and, separately, from its BSON form.
// Answers the record's JSON text (or "FAIL <text>") when both modes agree,
// else both answers, so that a test shows which mode went wrong.
template <class T>
std::string DecodeBothModes(const std::string& json) {
  auto make = []() -> std::unique_ptr<dto::Message> { return std::make_unique<T>(); };
  const std::string fromJson = DecodeThenJson(make, json, false);
  const std::string fromBson = DecodeThenJson(make, json, true);
  if (fromJson == fromBson) return fromJson;
  return "JSON mode: " + fromJson + " | BSON mode: " + fromBson;
}

}  // namespace testsupport
