// The memory a request takes while it is decoded stays within a small
// factor of its size, whatever its lists hold: items that cost a few bytes
// on the wire (a null, an empty document, a record with one short part)
// but a large slot in their list.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "dto/pvt.h"
#include "dto/requests_settings.h"
#include "support/child_process.h"
#include "support/sanitizers.h"

namespace recordmemorytest {
using namespace dto;

// The request, about this many bytes in either encoding.
constexpr size_t kRequestBytes = size_t{1} << 20;

// A request of one list under `key`, its items `first` (when given) and
// then copies of `item` (JSON texts) until the request has its size. BSON
// items go under empty keys, the least an element takes.
Bytes ListRequest(bool json, const char* key, const char* first, const char* item) {
  if (json) {
    std::string text = std::string("{\"") + key + "\":[";
    if (first) text += std::string(first) + ",";
    while (text.size() < kRequestBytes) text += std::string(item) + ",";
    text.back() = ']';
    text += "}";
    return Bytes(text.begin(), text.end());
  }
  bson_t doc, list;
  bson_init(&doc);
  bson_append_array_begin(&doc, key, -1, &list);
  const auto append = [&list](const char* itemJson) {
    if (std::strcmp(itemJson, "null") == 0) {
      bson_append_null(&list, "", 0);
      return;
    }
    bson_t part;
    bson_error_t error;
    if (!bson_init_from_json(&part, itemJson, -1, &error)) {
      ADD_FAILURE() << itemJson << ": " << error.message;
      return;
    }
    bson_append_document(&list, "", 0, &part);
    bson_destroy(&part);
  };
  if (first) append(first);
  while (list.len < kRequestBytes) append(item);
  bson_append_array_end(&doc, &list);
  Bytes out(bson_get_data(&doc), bson_get_data(&doc) + doc.len);
  bson_destroy(&doc);
  return out;
}

long StatusKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  std::fclose(f);
  return kb;
}

struct Peak {
  long bytes = -1;  // beyond what the process held before; -1 when not measured
  std::string status;
  std::string output;
};

// Decodes the request into a record that make gives, in a child process,
// and measures the most memory the child held beyond what it held before:
// its resident size's high-water mark, reset once freed memory is given
// back.
Peak DecodePeak(const std::function<std::unique_ptr<Message>()>& make, const Bytes& request, bool json) {
  testsupport::ChildResult child = testsupport::RunInChild([&] {
    std::unique_ptr<Message> m = make();
    malloc_trim(0);
    FILE* reset = std::fopen("/proc/self/clear_refs", "w");
    if (!reset || std::fputs("5", reset) < 0 || std::fclose(reset) != 0) {
      std::printf("the high-water mark cannot be reset\n");
      return 2;
    }
    const long before = StatusKb("VmHWM");
    Status s = json ? m->FromBytesJson(request.data(), request.size()) : m->FromBytes(request.data(), request.size());
    const long after = StatusKb("VmHWM");
    std::printf("%ld\n%s", before < 0 || after < 0 ? -1 : (after - before) * 1024, s.text().c_str());
    return 0;
  }, 120000);
  Peak p;
  p.output = child.output;
  if (child.exitCode != 0) return p;
  const size_t nl = child.output.find('\n');
  if (nl == std::string::npos) return p;
  p.bytes = std::atol(child.output.substr(0, nl).c_str());
  p.status = child.output.substr(nl + 1);
  return p;
}

struct MemoryCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> make;
  const char* key;
  const char* first;  // an item before the copies, or null
  const char* item;
  const char* answer;  // the validation text ("" when the request passes)
  double most;         // the most memory beyond the request's, per byte of it
};

template <class R>
std::unique_ptr<Message> Make() {
  return std::make_unique<R>();
}

constexpr const char* kPoint =
    R"({"variantValueType":"PvtPoint","pvtPointValue":{"positions":[{"value":1}],"time":{"value":2}}})";

// Items that fail validation: the list is never sized for the items after
// the first of them, and a few bytes of memory per byte of request cover
// all the rest (the JSON parser keeps up to three times the text in its own
// buffer).
const MemoryCase kRefused[] = {
    {"null items of a sequence", Make<AsciiPvtCsvData>, "sequenceData", nullptr, "null",
     "Required item in property SequenceData of PvtCsvData is nil", 6},
    {"null items after a point", Make<AsciiPvtCsvData>, "sequenceData", kPoint, "null",
     "Required item in property SequenceData of PvtCsvData is nil", 6},
    {"empty items of a partial sequence", Make<AsciiPvtPartialCsvData>, "sequenceData", nullptr, "{}",
     "Invalid variant type tag: ", 6},
    {"points without their point", Make<AsciiPvtCsvData>, "sequenceData", kPoint,
     R"({"variantValueType":"PvtPoint"})", "Required property PvtPointValue of variant PvtSequenceItem is nil", 6},
    {"null positions", Make<AsciiPvtPoint>, "positions", nullptr, "null",
     "Required item in property Positions of PvtPoint is nil", 6},
};

// Items that pass, as cheap as they come: the list holds every one, and
// the bound is what their slots take. A null measurement where it may be
// null is 2 bytes of BSON for a slot of 64, an empty one 3 bytes of JSON
// for the same slot, an empty setting 3 bytes of JSON for a record of 128
// bytes on the heap and its pointer; a JSON list also grows as its items
// come (its old and new blocks both held while it moves), and the parser
// keeps its buffer.
const MemoryCase kKept[] = {
    {"null partial positions", Make<AsciiPvtPartialPoint>, "positions", nullptr, "null", "", 56},
    {"empty partial positions", Make<AsciiPvtPartialPoint>, "positions", nullptr, "{}", "", 56},
    {"empty settings", Make<DeviceMultiGetSettingRequest>, "settings", nullptr, "{}", "", 56},
};

void ExpectPeaks(const MemoryCase* cases, size_t n) {
  for (const MemoryCase& c : std::span(cases, n)) {
    for (bool json : {false, true}) {
      const Bytes request = ListRequest(json, c.key, c.first, c.item);
      const Peak p = DecodePeak(c.make, request, json);
      const char* mode = json ? "JSON" : "BSON";
      ASSERT_GE(p.bytes, 0) << c.what << " " << mode << ": " << p.output;
      EXPECT_EQ(p.status, c.answer) << c.what << " " << mode;
      EXPECT_LE(static_cast<double>(p.bytes), c.most * static_cast<double>(request.size()))
          << c.what << " " << mode << ": " << p.bytes << " bytes for a request of " << request.size();
    }
  }
}

TEST(RecordMemory, ItemsThatFailValidationAreNotKeptAfterTheFirst) {
  if (testsupport::kSanitizedAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory and adds its own";
  ExpectPeaks(kRefused, std::size(kRefused));
}

TEST(RecordMemory, ItemsThatPassTakeNoMoreThanTheirSlots) {
  if (testsupport::kSanitizedAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory and adds its own";
  ExpectPeaks(kKept, std::size(kKept));
}

// A BSON request {"positions": [null, 1, null, null, ...]} whose array
// takes exactly arrayBytes bytes: a null that passes, a number where a
// record belongs, and nulls of 2 bytes each.
Bytes NullsAfterANumber(size_t arrayBytes) {
  bson_t doc, list;
  bson_init(&doc);
  bson_append_array_begin(&doc, "positions", -1, &list);
  const size_t base = 5 + 2 + 6;  // the array's frame, the first null, the number
  bson_append_null(&list, (arrayBytes - base) % 2 ? "0" : "", -1);
  bson_append_int32(&list, "", 0, 1);
  while (list.len < arrayBytes) bson_append_null(&list, "", 0);
  EXPECT_EQ(list.len, arrayBytes);
  bson_append_array_end(&doc, &list);
  Bytes out(bson_get_data(&doc), bson_get_data(&doc) + doc.len);
  bson_destroy(&doc);
  return out;
}

// A list of records in BSON is sized before its items are decoded, but
// never for the items after the first that cannot pass. Just under the
// length from which it may be split over threads (4096 items of 3 bytes,
// the least an item takes) it is sized by a walk of its own, and at that
// length by the count of the split: either way for the two items up to the
// number, not for the 6000 nulls after it, each of which would take a slot
// of 64 bytes (some 400 kB, which the resident size measured above cannot
// tell from its own noise on a request this small; the list's capacity is
// what it was sized for).
TEST(RecordMemory, AListIsSizedOnlyUpToTheFirstItemThatCannotPass) {
  for (const size_t arrayBytes : {size_t{3 * 4096 - 1}, size_t{3 * 4096}}) {
    SCOPED_TRACE(arrayBytes);
    const Bytes request = NullsAfterANumber(arrayBytes);
    AsciiPvtPartialPoint point;
    const Status s = point.FromBytes(request.data(), request.size());
    EXPECT_EQ(s.text(), "error decoding key positions.1: cannot decode int32 into a record");
    EXPECT_LE(point.positions.capacity(), 2u);
  }
}

}  // namespace recordmemorytest
