#include "support/record_decode.h"

#include <bson/bson.h>

namespace testsupport {

std::vector<uint8_t> BsonFromJson(const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (!doc) return {};
  const uint8_t* data = bson_get_data(doc);
  std::vector<uint8_t> out(data, data + doc->len);
  bson_destroy(doc);
  return out;
}

}  // namespace testsupport
