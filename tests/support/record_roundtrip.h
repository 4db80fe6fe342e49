// Checks shared by the tests of API records: both encodings, decoding back
// into a fresh record, and a compact view of the element types that the
// independent BSON codec sees.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dto/message.h"

namespace testsupport {

// The record's JSON text, or "FAIL <text>" when encoding fails.
std::string JsonOf(const dto::Message& m);

// Decodes JSON into a new T and answers its JSON again, or "FAIL <text>"
// when decoding (including validation) fails.
template <class T>
std::string ReencodeJson(const std::string& json) {
  T t;
  dto::Status s = t.FromBytesJson(json);
  if (s.failed()) return "FAIL " + s.text();
  return JsonOf(t);
}

// Encodes the record in both modes, decodes each encoding into a fresh
// record of the same type and encodes that again in both modes. Answers ""
// when every encoding came back byte for byte, else what differed.
std::string RoundTripProblems(const dto::Message& m);

// "key:type key:type ..." for the top-level elements of the record's BSON
// encoding, as the independent codec reads them.
std::string BsonTopLevelTypes(dto::Message& m);

// One row of a table of records: a filled record, its exact JSON text and
// the top-level BSON element types (see BsonTopLevelTypes).
struct RecordCase {
  const char* name;
  std::function<std::unique_ptr<dto::Message>()> make;
  std::string json;
  std::string types;
};

// A row's record maker: a new T, filled by fill.
template <class T, class F>
std::function<std::unique_ptr<dto::Message>()> Make(F fill) {
  return [fill] {
    auto r = std::make_unique<T>();
    fill(*r);
    return r;
  };
}

// For each row: the JSON text, the BSON element types, and both round
// trips (RoundTripProblems), reported as test failures naming the row.
void ExpectRecordCases(const std::vector<RecordCase>& cases);

}  // namespace testsupport
