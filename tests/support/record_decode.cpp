#include "support/record_decode.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include "support/record_roundtrip.h"

namespace testsupport {

std::string DecodeThenJson(EmptyRecord make, const std::string& json, bool asBson) {
  std::unique_ptr<dto::Message> m = make();
  dto::Status s;
  if (asBson) {
    bson_t doc;
    bson_error_t error;
    if (!bson_init_from_json(&doc, json.data(), static_cast<ssize_t>(json.size()), &error))
      return std::string("BAD INPUT ") + error.message;
    s = m->FromBytes(bson_get_data(&doc), doc.len);
    bson_destroy(&doc);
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
