/*
 * Encodes records, decodes them back and reports the outcome as text, which lets a test compare
 * everything with plain string equality. Encoding and decoding failures come back within that
 * text, so the table check at the end goes on to the next row after one goes wrong.
 */
#include "support/record_roundtrip.h"

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "support/bson_check.h"

namespace testsupport {

// The encoders only read the record; they take it as non-const because
// they walk its fields through untyped pointers.
std::string JsonOf(const dto::Message& record) {
  auto r = const_cast<dto::Message&>(record).ToBytesJson();
  if (!r.ok()) return "FAIL " + r.status.text();
  return std::string(r.value.begin(), r.value.end());
}

std::string RoundTripProblems(const dto::Message& record) {
  auto& m = const_cast<dto::Message&>(record);
  auto bson = m.ToBytes();
  if (!bson.ok()) return "BSON encode: " + bson.status.text();
  auto json = m.ToBytesJson();
  if (!json.ok()) return "JSON encode: " + json.status.text();

  std::string problems;
  // Both decoded copies are encoded in both modes, which gives four comparisons; a value that one
  // encoding loses shows up as a difference from the first pair of encodings.
  for (bool fromJson : {false, true}) {
    const char* mode = fromJson ? "from JSON" : "from BSON";
    std::unique_ptr<dto::Message> back(m.record_info().create());
    dto::Status s = fromJson ? back->FromBytesJson(json.value.data(), json.value.size())
                             : back->FromBytes(bson.value);
    if (s.failed()) {
      problems += std::string(mode) + ": decode failed: " + s.text() + "\n";
      // Without a decoded record there is nothing to encode again, but the other mode is still
      // tried.
      continue;
    }
    auto b2 = back->ToBytes();
    auto j2 = back->ToBytesJson();
    if (!b2.ok() || b2.value != bson.value) problems += std::string(mode) + ": BSON differs\n";
    if (!j2.ok() || j2.value != json.value) {
      problems += std::string(mode) + ": JSON differs: " +
                  std::string(j2.value.begin(), j2.value.end()) + "\n";
    }
  }
  return problems;
}

std::string BsonTopLevelTypes(dto::Message& m) {
  auto bson = m.ToBytes();
  if (!bson.ok()) return "FAIL " + bson.status.text();
  std::string described = DescribeBson(bson.value);
  // An error text of the checker is passed on whole, since its words would otherwise be read as
  // paths and types.
  if (described.rfind("ERROR", 0) == 0 || described.rfind("REENCODE", 0) == 0) return described;
  std::istringstream lines(described);
  std::string line, out;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string path, type;
    words >> path >> type;
    // A dot marks an element inside a document or array: of the paths "a" and "a.0" just "a"
    // enters the result.
    if (path.find('.') != std::string::npos) continue;
    if (!out.empty()) out += ' ';
    out += path + ":" + type;
  }
  return out;
}

void ExpectRecordCases(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<dto::Message> m = c.make();
    EXPECT_EQ(JsonOf(*m), c.json);
    EXPECT_EQ(BsonTopLevelTypes(*m), c.types);
    EXPECT_EQ(RoundTripProblems(*m), "");
  }
}

}  // namespace testsupport
