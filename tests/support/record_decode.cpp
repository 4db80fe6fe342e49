/*
 * Runs a record's decoder on the same document twice, as JSON text and as BSON, and compares both
 * outcomes with one expected text. A refused input becomes "FAIL ..." text instead of a test
 * abort, so a row can expect a failure too.
 */
#include "support/record_decode.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

namespace testsupport {

std::vector<uint8_t> BsonFromJson(const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (!doc) return {};
  const uint8_t* data = bson_get_data(doc);
  // The bytes belong to doc, so they are copied before it is destroyed.
  std::vector<uint8_t> out(data, data + doc->len);
  bson_destroy(doc);
  return out;
}

std::string DecodeThenJson(EmptyRecord make, const std::string& json, bool asBson) {
  std::unique_ptr<dto::Message> m = make();
  dto::Status s;
  if (asBson) {
    std::vector<uint8_t> bson = BsonFromJson(json);
    // Even an empty BSON document takes five bytes, so no bytes means that libbson refused the
    // text.
    if (bson.empty()) return "NO BSON FOR INPUT";
    s = m->FromBytes(bson.data(), bson.size());
  } else {
    s = m->FromBytesJson(json);
  }
  if (s.failed()) return "FAIL " + s.text();
  return JsonOf(*m);
}

void ExpectDecodeTable(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeThenJson(c.make, c.input, false), c.want) << "from JSON: " << c.input;
    EXPECT_EQ(DecodeThenJson(c.make, c.input, true), c.want) << "from BSON: " << c.input;
  }
}

}  // namespace testsupport
