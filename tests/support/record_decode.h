// Decoding tables for API records: one input document, read once as JSON
// text and once as BSON, must give the same result in both encodings.
// The BSON input is made from the JSON text by libbson's own JSON reader,
// not by the library, so the two decoders are checked against each other.
#pragma once

#include <string>
#include <vector>

#include "dto/message.h"

namespace testsupport {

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

}  // namespace testsupport
