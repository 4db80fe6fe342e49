// The record engine: encodings, lenient decoding, validation, copying.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "dto/common.h"
#include "dto/field_ops.h"
#include "dto/json_text.h"
#include "support/bson_check.h"

namespace enginetest {
using namespace dto;

// A record with one field of every kind the engine supports.
#define QRN_FIELDS_Kinds(X)                               \
  X(int32_t, i32, I32)                                    \
  X(int64_t, i64, I64)                                    \
  X(uint32_t, u32, U32)                                   \
  X(double, dbl, Dbl)                                     \
  X(bool, flag, Flag)                                     \
  X(std::string, text, Text)                              \
  X(AsciiAxisType, axisType, AxisType)                    \
  X(std::optional<int32_t>, optInt, OptInt)               \
  X(std::optional<double>, optDbl, OptDbl)                \
  X(std::optional<std::string>, optText, OptText)         \
  X(std::optional<bool>, optFlag, OptFlag)                \
  X(std::optional<AsciiAxisType>, optEnum, OptEnum)       \
  X(required<Measurement>, time, Time)                    \
  X(value_ptr<FirmwareVersion>, version, Version)         \
  X(std::vector<double>, values, Values)                  \
  X(std::vector<qbool>, flags, Flags)                     \
  X(std::vector<AsciiAxisType>, types, Types)             \
  X(std::vector<std::string>, names, Names)               \
  X(std::vector<value_ptr<Measurement>>, points, Points)  \
  X(std::vector<nullable<Measurement>>, maybe, Maybe)     \
  X(std::optional<std::vector<int32_t>>, optList, OptList)
// The second name of each entry is the C++ member and the key in both encodings, and the third is
// the name validation texts use: an unset time is reported as "Required property Time of Kinds is
// nil". Entries are written out in this order, so moving, renaming or adding one changes the
// expected JSON and BSON listings in the tests that use this record.
QRN_RECORD(Kinds)
QRN_RECORD_IMPL(Kinds, "Kinds")

// A record that holds a list of itself.
#define QRN_FIELDS_AsciiNode(X) \
  X(std::string, label, Label)  \
  X(std::vector<value_ptr<AsciiNode>>, innerErrors, InnerErrors)
QRN_RECORD(AsciiNode)
QRN_RECORD_IMPL(AsciiNode, "Node")

// A record that holds one of itself.
#define QRN_FIELDS_Chain(X) X(value_ptr<Chain>, next, Next)
QRN_RECORD(Chain)
QRN_RECORD_IMPL(Chain, "Chain")

#define QRN_FIELDS_Empty(X)
QRN_RECORD(Empty)
QRN_RECORD_IMPL(Empty, "Empty")

#define QRN_ALTS_Choice(X)                                     \
  X(AsciiAxisType, AxisType, AxisType, axisTypeValue)          \
  X(value_ptr<Measurement>, Measurement, Measurement, measurementValue) \
  X(int32_t, int32, Int32, int32Value)                         \
  X(std::optional<double>, optionalDouble, OptionalDouble, optionalDoubleValue) \
  X(std::vector<std::string>, stringArray, StringArray, stringArrayValue)
QRN_VARIANT(Choice)
QRN_VARIANT_IMPL(Choice, "Choice")

// Variants in lists, the shape of sequence answers.
#define QRN_FIELDS_Choices(X)                           \
  X(std::vector<value_ptr<Choice>>, items, Items)       \
  X(std::vector<nullable<Choice>>, maybe, Maybe)        \
  X(std::optional<std::vector<value_ptr<Choice>>>, more, More)
QRN_RECORD(Choices)
QRN_RECORD_IMPL(Choices, "Choices")

// Records with checks of their own, held in a record.
#define QRN_FIELDS_Holder(X)           \
  X(value_ptr<Choice>, choice, Choice) \
  X(value_ptr<Choices>, choices, Choices)
QRN_RECORD(Holder)
QRN_RECORD_IMPL(Holder, "Holder")

std::string Json(Message& m) {
  // A failed encoding becomes a text starting with FAIL plus the status, so a test comparing the
  // result with expected JSON shows the reason in its mismatch instead of an empty string.
  auto r = m.ToBytesJson();
  if (!r.ok()) return "FAIL " + r.status.text();
  return std::string(r.value.begin(), r.value.end());
}

// Runs the callback on a fresh libbson document and returns the finished bytes. Tests use it both
// to make decoder input and to get the expected output of an encoder that shares no code with the
// engine.
template <class F>
Bytes Bson(F fill) {
  bson_t b;
  bson_init(&b);
  fill(&b);
  // The bytes belong to the document, so they have to be copied out before bson_destroy releases
  // them.
  Bytes out(bson_get_data(&b), bson_get_data(&b) + b.len);
  bson_destroy(&b);
  return out;
}

// The shared sample for the encoding, round trip, clone and corruption tests. It passes validation
// and mixes three states that must not be confused: fields left absent (optDbl, optFlag, version),
// fields present but zero or empty (optInt, optText, optList), and fields with ordinary values.
// Several tests spell out its exact encoding, so a changed value here has to be changed there too.
Kinds Filled() {
  Kinds k;
  k.i32 = -7;
  // 2 to the power 40 is 1099511627776, which does not fit 32 bits, so a field cut down to int32
  // on the way would show.
  k.i64 = 1LL << 40;
  // Above 2147483647, the largest int32, so BSON has to carry this unsigned value as an int64; the
  // element listing below expects exactly that.
  k.u32 = 3000000000u;
  k.dbl = 2.5;
  k.flag = true;
  k.text = "a<b";
  k.axisType = AsciiAxisType::Rotary;
  k.optInt = 0;
  k.optText = "";
  // Enumerations travel as their numbers, so this one is expected as 9 in both encodings and must
  // come back as 9.
  k.optEnum = static_cast<AsciiAxisType>(9);
  // time is a required field: without a record in it validation fails and nothing is encoded.
  // emplace creates the record and returns a reference to it.
  k.time.emplace().value = 1;
  k.values = {1, 0.5};
  k.flags = {true, false};
  k.types = {AsciiAxisType::Linear};
  k.names = {"x"};
  // Items of points must not be null, so a default record is added here, while maybe below accepts
  // the null item it gets.
  k.points.push_back(make_value<Measurement>());
  k.maybe.push_back(nullptr);
  // Present but empty, which is written as [] where an absent list is written as null.
  k.optList = std::vector<int32_t>{};
  return k;
}

TEST(RecordJson, EmptyAndFilledRecordsAreWrittenInDeclarationOrder) {
  Measurement m;
  EXPECT_EQ(Json(m), R"({"value":0,"unit":null})");

  Kinds fresh;
  // The one field a fresh record has to be given before it can be encoded. Everything else is
  // written with its default: numbers as 0, optional fields and empty pointers as null, plain
  // lists as [].
  fresh.time.emplace();
  EXPECT_EQ(Json(fresh),
            R"({"i32":0,"i64":0,"u32":0,"dbl":0,"flag":false,"text":"","axisType":0,"optInt":null,)"
            R"("optDbl":null,"optText":null,"optFlag":null,"optEnum":null,"time":{"value":0,"unit":null},)"
            R"("version":null,"values":[],"flags":[],"types":[],"names":[],"points":[],"maybe":[],"optList":null})");

  Kinds k = Filled();
  EXPECT_EQ(Json(k),
            R"({"i32":-7,"i64":1099511627776,"u32":3000000000,"dbl":2.5,"flag":true,"text":"a\u003cb",)"
            R"("axisType":2,"optInt":0,"optDbl":null,"optText":"","optFlag":null,"optEnum":9,)"
            R"("time":{"value":1,"unit":null},"version":null,"values":[1,0.5],"flags":[true,false],)"
            R"("types":[1],"names":["x"],"points":[{"value":0,"unit":null}],"maybe":[null],"optList":[]})");
}

// Compares with literal bytes, so this test depends on neither libbson nor the describing helper.
// A change that altered encoder and decoder alike would pass a round trip but fail here.
TEST(RecordBson, GoldenBytesOfAMeasurement) {
  Measurement m;
  m.value = 1.5;
  auto r = m.ToBytes();
  ASSERT_TRUE(r.ok());
  const Bytes want = {0x1a, 0, 0, 0, 0x01, 'v', 'a', 'l', 'u', 'e', 0, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f,
                      0x0a, 'u', 'n', 'i', 't', 0, 0};
  EXPECT_EQ(r.value, want);
}

TEST(RecordBson, ElementTypesMatchAnIndependentCodec) {
  Kinds k = Filled();
  auto r = k.ToBytes();
  ASSERT_TRUE(r.ok()) << r.status.text();
  // The listing has one line per element, with its dotted path, its BSON type and, for scalars,
  // its value. It fixes the type chosen for each kind of field: enumerations are int32, the
  // unsigned field is int64, absent values are null elements rather than left out, and items are
  // keyed by index.
  EXPECT_EQ(testsupport::DescribeBson(r.value),
            "i32 int32 -7\n"
            "i64 int64 1099511627776\n"
            "u32 int64 3000000000\n"
            "dbl double 2.5\n"
            "flag bool true\n"
            "text string a<b\n"
            "axisType int32 2\n"
            "optInt int32 0\n"
            "optDbl null\n"
            "optText string \n"
            "optFlag null\n"
            "optEnum int32 9\n"
            "time document\n"
            "time.value double 1.0\n"
            "time.unit null\n"
            "version null\n"
            "values array\n"
            "values.0 double 1.0\n"
            "values.1 double 0.5\n"
            "flags array\n"
            "flags.0 bool true\n"
            "flags.1 bool false\n"
            "types array\n"
            "types.0 int32 1\n"
            "names array\n"
            "names.0 string x\n"
            "points array\n"
            "points.0 document\n"
            "points.0.value double 0.0\n"
            "points.0.unit null\n"
            "maybe array\n"
            "maybe.0 null\n"
            "optList array");
}

TEST(RecordCodec, RoundTripsInBothModesKeepAbsentEmptyAndZeroApart) {
  Kinds k = Filled();
  // The same record and the same checks serve both encodings, so a rule that held in only one of
  // them fails in one pass of the loop.
  for (bool json : {false, true}) {
    auto bytes = json ? k.ToBytesJson() : k.ToBytes();
    ASSERT_TRUE(bytes.ok());
    Kinds back;
    // The JSON decoder is called with pointer and length, as the bytes are a plain buffer with no
    // terminating zero to rely on.
    Status s = json ? back.FromBytesJson(bytes.value.data(), bytes.value.size())
                    : back.FromBytes(bytes.value);
    ASSERT_TRUE(s.ok()) << s.text();
    EXPECT_EQ(back.u32, 3000000000u);
    EXPECT_EQ(back.optInt, std::optional<int32_t>(0));
    EXPECT_FALSE(back.optDbl.has_value());
    EXPECT_EQ(back.optText, std::optional<std::string>(""));
    EXPECT_EQ(back.optEnum, std::optional<AsciiAxisType>(static_cast<AsciiAxisType>(9)));
    ASSERT_EQ(back.maybe.size(), 1u);
    // The list has one item and that item is null. A decoder that dropped nulls would give a size
    // of 0, and one that filled them in would give a default measurement.
    EXPECT_FALSE(back.maybe[0]);
    ASSERT_TRUE(back.optList.has_value());
    EXPECT_TRUE(back.optList->empty());
    EXPECT_FALSE(back.version);
    EXPECT_EQ(back.flags.size(), 2u);
    EXPECT_TRUE(back.flags[0]);
    // Encoding the decoded record again covers the fields not compared one by one above: a loss in
    // any of them would change the bytes.
    auto again = json ? back.ToBytesJson() : back.ToBytes();
    EXPECT_EQ(again.value, bytes.value);
  }
}

// The encoder writes documents itself; a library writing the same elements
// must give the same bytes: nested lengths, keys of lists past ten items,
// strings holding a zero byte, and empty lists.
TEST(RecordBson, DocumentsAreByteForByteWhatBsonAppendsWrite) {
  AsciiNode root;
  // The length is passed because the text holds a zero byte; built from the pointer alone, the
  // string would end after the "r".
  root.label = std::string("r\0ot", 4);
  // Twelve children give the keys "0" to "11", so the last two have one character more and the
  // lengths of the enclosing documents must allow for it.
  for (int i = 0; i < 12; i++) {
    auto& child = root.innerErrors.emplace_back(make_value<AsciiNode>());
    child->label = std::to_string(i);
  }
  // A grandchild under the last child only. Its size counts towards its list, the child, the outer
  // list and the root, so an error in adding up nested lengths shows at some level.
  root.innerErrors[11]->innerErrors.push_back(make_value<AsciiNode>());
  auto r = root.ToBytes();
  ASSERT_TRUE(r.ok()) << r.status.text();

  // Builds the same tree by hand in declaration order. libbson fills in the length of a nested
  // document or array when it is ended, so each one is ended before its parent gets another
  // element.
  const Bytes want = Bson([](bson_t* b) {
    bson_append_utf8(b, "label", 5, "r\0ot", 4);
    bson_t list;
    bson_append_array_begin(b, "innerErrors", 11, &list);
    for (int i = 0; i < 12; i++) {
      const std::string key = std::to_string(i), label = std::to_string(i);
      bson_t child, inner;
      bson_append_document_begin(&list, key.c_str(), static_cast<int>(key.size()), &child);
      bson_append_utf8(&child, "label", 5, label.c_str(), static_cast<int>(label.size()));
      bson_append_array_begin(&child, "innerErrors", 11, &inner);
      // Only child 11 has an item. The leaf is written as a default node: an empty label, then an
      // empty list, which still takes an element of its own.
      if (i == 11) {
        bson_t leaf, none;
        bson_append_document_begin(&inner, "0", 1, &leaf);
        bson_append_utf8(&leaf, "label", 5, "", 0);
        bson_append_array_begin(&leaf, "innerErrors", 11, &none);
        bson_append_array_end(&leaf, &none);
        bson_append_document_end(&inner, &leaf);
      }
      bson_append_array_end(&child, &inner);
      bson_append_document_end(&list, &child);
    }
    bson_append_array_end(b, &list);
  });
  EXPECT_EQ(r.value, want);
}

// Fields that may be absent, between plain ones: absent fields are written
// in runs, and every run (at the start, between present fields, at the
// end, of one field or several) must give the null elements a library
// writes.
#define QRN_FIELDS_Gaps(X)                                  \
  X(value_ptr<Measurement>, first, First)                   \
  X(std::optional<int32_t>, count, Count)                   \
  X(int32_t, plain, Plain)                                  \
  X(std::optional<std::vector<int32_t>>, listOrNothing, ListOrNothing) \
  X(value_ptr<Measurement>, measurementOrNothing, MeasurementOrNothing) \
  X(std::optional<std::string>, text, Text)                 \
  X(double, number, Number)                                 \
  X(std::optional<bool>, last, Last)
// The two plain fields split the six that may be absent into runs of two (first, count), three
// (listOrNothing, measurementOrNothing, text) and one (last). The test's bits 0 to 5 stand for
// those six in this order, so a new field that may be absent needs its own bit and a higher loop
// bound.
QRN_RECORD(Gaps)
QRN_RECORD_IMPL(Gaps, "Gaps")

TEST(RecordBson, RunsOfAbsentFieldsAreWhatBsonAppendsWrite) {
  // Writes a measurement as the engine does, value first and then a null unit. A key length of -1
  // makes libbson measure the key itself.
  const auto measurement = [](bson_t* b, const char* key, double v) {
    bson_t doc;
    bson_append_document_begin(b, key, -1, &doc);
    bson_append_double(&doc, "value", 5, v);
    bson_append_null(&doc, "unit", 4);
    bson_append_document_end(b, &doc);
  };
  // Each value from 0 to 63 is one choice of present fields. For example, 5 has bits 0 and 2 set,
  // so first and listOrNothing are written, count is absent alone, measurementOrNothing and text
  // form a run of two, and last is absent alone.
  for (unsigned present = 0; present < 64; present++) {
    // The shift binds tighter than the mask, so this reads as (present >> bit) & 1.
    const auto has = [&](int bit) { return (present >> bit & 1) != 0; };
    Gaps g;
    // The plain fields are set in every combination and are not zero, so a run of nulls written
    // over or past its neighbour would damage a value the comparison sees.
    g.plain = 7;
    g.number = 0.25;
    if (has(0)) g.first.emplace().value = 1;
    if (has(1)) g.count = 2;
    if (has(2)) g.listOrNothing = std::vector<int32_t>{3};
    if (has(3)) g.measurementOrNothing.emplace().value = 4;
    if (has(4)) g.text = "five";
    if (has(5)) g.last = true;
    auto r = g.ToBytes();
    ASSERT_TRUE(r.ok()) << r.status.text();
    // Elements are appended in the order the record declares its fields, because the comparison is
    // of whole documents byte by byte and not of sets of keys.
    const Bytes want = Bson([&](bson_t* b) {
      if (has(0)) measurement(b, "first", 1);
      else bson_append_null(b, "first", -1);
      if (has(1)) bson_append_int32(b, "count", -1, 2);
      else bson_append_null(b, "count", -1);
      bson_append_int32(b, "plain", -1, 7);
      if (has(2)) {
        bson_t list;
        bson_append_array_begin(b, "listOrNothing", -1, &list);
        bson_append_int32(&list, "0", 1, 3);
        bson_append_array_end(b, &list);
      } else {
        bson_append_null(b, "listOrNothing", -1);
      }
      if (has(3)) measurement(b, "measurementOrNothing", 4);
      else bson_append_null(b, "measurementOrNothing", -1);
      if (has(4)) bson_append_utf8(b, "text", -1, "five", 4);
      else bson_append_null(b, "text", -1);
      bson_append_double(b, "number", -1, 0.25);
      if (has(5)) bson_append_bool(b, "last", -1, true);
      else bson_append_null(b, "last", -1);
    });
    // The mask is printed with a mismatch, since it alone tells which of the 64 combinations
    // failed.
    EXPECT_EQ(r.value, want) << "fields present: " << present;
  }
}

// Lists of items of every size, long enough for their keys to gain a digit
// three times: each item read at its own place and keyed by its index.
#define QRN_FIELDS_LongLists(X)                         \
  X(std::vector<int32_t>, ints, Ints)                   \
  X(std::vector<qbool>, flags, Flags)                   \
  X(std::vector<std::string>, names, Names)             \
  X(std::vector<value_ptr<Measurement>>, points, Points)
// The four lists differ in how large an item is in memory and in the document: a four-byte number,
// a one-byte flag, a string of varying length and a nested record.
QRN_RECORD(LongLists)
QRN_RECORD_IMPL(LongLists, "LongLists")

TEST(RecordBson, LongListsAreByteForByteWhatBsonAppendsWrite) {
  // Indexes run from 0 to 1000, so keys grow at 10, 100 and 1000. The last item is the only one
  // with a four-digit key; a count of 1000 would miss that step.
  constexpr int n = 1001;
  LongLists lists;
  for (int i = 0; i < n; i++) {
    // Neighbouring items differ, so an item read from the wrong place changes the bytes: the list
    // starts -3, 4, 11.
    lists.ints.push_back(i * 7 - 3);
    lists.flags.push_back(i % 3 == 0);
    // Lengths go round from 0 to 19, which brings in empty strings at 0, 20, 40 and so on. The
    // letter changes with the index too, so strings of equal length can still be told apart.
    lists.names.push_back(std::string(static_cast<size_t>(i % 20), 'a' + i % 26));
    // emplace_back adds an empty pointer and emplace then puts a record in it.
    Measurement& m = lists.points.emplace_back().emplace();
    m.value = i + 0.5;
    // Every second measurement has a unit and the others have null, so the records in this list do
    // not share one encoded size.
    if (i % 2 == 0) m.unit = "Length:millimetres";
  }
  auto r = lists.ToBytes();
  ASSERT_TRUE(r.ok()) << r.status.text();

  const Bytes want = Bson([&](bson_t* b) {
    // One handle serves the four arrays in turn. That works because each array is ended before the
    // next one is begun.
    bson_t list;
    bson_append_array_begin(b, "ints", 4, &list);
    for (int i = 0; i < n; i++) bson_append_int32(&list, std::to_string(i).c_str(), -1, i * 7 - 3);
    bson_append_array_end(b, &list);
    bson_append_array_begin(b, "flags", 5, &list);
    for (int i = 0; i < n; i++) bson_append_bool(&list, std::to_string(i).c_str(), -1, i % 3 == 0);
    bson_append_array_end(b, &list);
    // These strings hold no zero byte, so a length of -1, which makes libbson stop at the
    // terminator, still gives the full text.
    bson_append_array_begin(b, "names", 5, &list);
    for (int i = 0; i < n; i++)
      bson_append_utf8(&list, std::to_string(i).c_str(), -1, lists.names[static_cast<size_t>(i)].c_str(), -1);
    bson_append_array_end(b, &list);
    bson_append_array_begin(b, "points", 6, &list);
    for (int i = 0; i < n; i++) {
      bson_t m;
      bson_append_document_begin(&list, std::to_string(i).c_str(), -1, &m);
      bson_append_double(&m, "value", 5, i + 0.5);
      if (i % 2 == 0) bson_append_utf8(&m, "unit", 4, "Length:millimetres", -1);
      else bson_append_null(&m, "unit", 4);
      bson_append_document_end(&list, &m);
    }
    bson_append_array_end(b, &list);
  });
  EXPECT_EQ(r.value, want);
}

// One document to decode and the outcome it should have. The expected i32 is looked at only when
// ok is true, so the failing rows, some of which fill u32 or i64 instead, leave it 0.
struct BsonIntCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*fill)(bson_t*);
  bool ok;
  int64_t i32;
};

TEST(RecordBson, IntegerFieldsAcceptWholeNumbersOfEveryNumericType) {
  // A number is accepted when it is whole and in range, whatever BSON type carries it; true counts
  // as 1 and null gives 0. The refused limits are one step outside: 2147483648 for int32,
  // 4294967296 for uint32, and the double 2 to the power 63, which int64 cannot hold. A fraction,
  // NaN and a string of digits are refused as well.
  const BsonIntCase cases[] = {
      {"int32", [](bson_t* b) { BSON_APPEND_INT32(b, "i32", 5); }, true, 5},
      {"int64", [](bson_t* b) { BSON_APPEND_INT64(b, "i32", -5); }, true, -5},
      {"whole double", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "i32", 3.0); }, true, 3},
      {"true", [](bson_t* b) { BSON_APPEND_BOOL(b, "i32", true); }, true, 1},
      {"null", [](bson_t* b) { BSON_APPEND_NULL(b, "i32"); }, true, 0},
      {"fraction", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "i32", 3.5); }, false, 0},
      {"NaN", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "i32", NAN); }, false, 0},
      {"huge double", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "i32", 1e300); }, false, 0},
      {"above int32", [](bson_t* b) { BSON_APPEND_INT64(b, "i32", 2147483648LL); }, false, 0},
      {"string", [](bson_t* b) { BSON_APPEND_UTF8(b, "i32", "5"); }, false, 0},
      {"u32 negative", [](bson_t* b) { BSON_APPEND_INT32(b, "u32", -1); }, false, 0},
      {"u32 above range", [](bson_t* b) { BSON_APPEND_INT64(b, "u32", 4294967296LL); }, false, 0},
      {"i64 from 2^63 double", [](bson_t* b) { BSON_APPEND_DOUBLE(b, "i64", 9223372036854775808.0); }, false, 0},
  };
  for (const auto& c : cases) {
    Kinds k;
    Status s = k.FromBytes(Bson([&](bson_t* b) {
      c.fill(b);
      // An empty time document satisfies the required field. Without it the accepted rows would
      // fail validation, and their status would say nothing about the integer.
      bson_t t;
      BSON_APPEND_DOCUMENT_BEGIN(b, "time", &t);
      bson_append_document_end(b, &t);
    }));
    EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << s.text();
    // After a failure the content of the record is not part of what this test fixes.
    if (c.ok) {
      EXPECT_EQ(k.i32, c.i32) << c.name;
    }
  }
}

TEST(RecordBson, OtherScalarsDecodeLeniently) {
  Kinds k;
  Status s = k.FromBytes(Bson([](bson_t* b) {
    // Each element has a type other than the field's own: a whole number for a double, a double
    // for a flag, a symbol for a string. The flag asks only whether the number differs from zero,
    // so 0.25 is true, where cutting it to an integer first would make it false.
    BSON_APPEND_INT64(b, "dbl", 7);
    BSON_APPEND_DOUBLE(b, "flag", 0.25);
    BSON_APPEND_SYMBOL(b, "text", "sym");
    BSON_APPEND_NULL(b, "names");
    BSON_APPEND_NULL(b, "time");
    BSON_APPEND_INT64(b, "u32", 4294967295LL);
  }));
  // The record decodes but the required "time" is absent: validation fails.
  EXPECT_EQ(s.text(), "Required property Time of Kinds is nil");
  // The failure above came from validation, after the fields had been decoded, so their values are
  // in the record even though the status is not ok.
  EXPECT_EQ(k.dbl, 7);
  EXPECT_TRUE(k.flag);
  EXPECT_EQ(k.text, "sym");
  EXPECT_EQ(k.u32, 4294967295u);
}

TEST(RecordKeys, BsonMatchesLowerCasedKeysAndJsonIgnoresCase) {
  FirmwareVersion v;
  // "MAJOR" and "Minor" reach their fields because their lower-cased forms equal the field keys.
  // The unknown key is passed over without a failure.
  ASSERT_TRUE(v.FromBytes(Bson([](bson_t* b) {
                 BSON_APPEND_INT32(b, "MAJOR", 3);
                 BSON_APPEND_INT32(b, "Minor", 4);
                 BSON_APPEND_INT32(b, "unknown", 9);
               })).ok());
  EXPECT_EQ(v.major, 3);
  EXPECT_EQ(v.minor, 4);

  // Here the field key itself has a capital inside. Lower-casing "DecimalPlaces" gives
  // "decimalplaces", which is not "decimalPlaces", so neither spelling reaches the field and it
  // keeps its 0.
  UnitConversionDescriptor d;
  ASSERT_TRUE(d.FromBytes(Bson([](bson_t* b) {
                 BSON_APPEND_INT32(b, "DecimalPlaces", 3);  // capitals inside the word: no match
                 BSON_APPEND_INT32(b, "decimalplaces", 4);  // lower-cased form differs: no match
               })).ok());
  EXPECT_EQ(d.decimalPlaces, 0);

  // JSON ignores case on both sides, so a spelling all in capitals does reach decimalPlaces. The
  // record still holds 0 from the step before, so the 5 can only come from this text.
  ASSERT_TRUE(d.FromBytesJson(R"({"DECIMALPLACES":5,"Scale":2,"other":1})").ok());
  EXPECT_EQ(d.decimalPlaces, 5);
  EXPECT_EQ(d.scale, 2);
}

TEST(RecordJson, DecodingRulesPerKind) {
  // Only whether decoding succeeds is checked here; the texts have a test of their own. JSON is
  // stricter than BSON: 5.0 and 5e0 are refused for an integer although they are whole, and 1 is
  // refused for a flag. Null is accepted for plain fields, and the integer limits are tried on
  // both sides: -2147483648 passes and 2147483648 does not.
  struct Case {
    const char* input;
    bool ok;
  } cases[] = {
      {R"({"i32":5})", true},
      {R"({"i32":5.0})", false},
      {R"({"i32":5e0})", false},
      {R"({"i32":2147483648})", false},
      {R"({"i32":-2147483648})", true},
      {R"({"u32":4294967295})", true},
      {R"({"u32":-1})", false},
      {R"({"i64":9223372036854775807})", true},
      {R"({"i64":9223372036854775808})", false},
      {R"({"i32":"5"})", false},
      {R"({"dbl":5})", true},
      {R"({"dbl":"5"})", false},
      {R"({"flag":1})", false},
      {R"({"text":5})", false},
      {R"({"values":5})", false},
      {R"({"values":[1,null,"x"]})", false},
      {R"({"points":[1]})", false},
      {R"({"time":[]})", false},
      {R"({"i32":null,"text":null,"flag":null,"optInt":null})", true},
      {R"([1,2])", false},
      {R"({"i32":1)", false},
      {R"({"i32":1} x)", false},
  };
  for (const auto& c : cases) {
    Kinds k;
    // Most inputs leave time out. A field the document does not mention keeps what the record
    // held, so setting it first lets those inputs pass validation.
    k.time.emplace();
    Status s = k.FromBytesJson(c.input);
    // A missing "time" fails validation only after decoding succeeded.
    bool decoded = s.ok() || s.text() == "Required property Time of Kinds is nil";
    EXPECT_EQ(decoded, c.ok) << c.input << " -> " << s.text();
  }
}

TEST(RecordJson, DecodingFaultsNameTheValueWhereverItIs) {
  // The path in each text uses field keys and zero-based indexes: points.1.value is the value of
  // the second point. A fraction in an integer field quotes the number as one that cannot be
  // unmarshalled, a whole number out of range is said to overflow, and a fault at the root names
  // the record instead of a field.
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {R"({"points":[{"value":1},{"value":"x"}]})", "json: cannot unmarshal string into field points.1.value of type double"},
      {R"({"version":{"major":true}})", "json: cannot unmarshal bool into field version.major of type int32"},
      {R"({"types":[1,"x"]})", "json: cannot unmarshal string into field types.1 of type enumeration"},
      {R"({"maybe":[null,[1]]})", "json: cannot unmarshal array into field maybe.1 of type record"},
      {R"({"optInt":{}})", "json: cannot unmarshal object into field optInt of type int32"},
      {R"({"values":{"a":1}})", "json: cannot unmarshal object into field values of type list"},
      {R"({"i32":5.5})", "json: cannot unmarshal number 5.5 into field i32 of type int32"},
      {R"({"u32":4294967296})", "json: number 4294967296 overflows uint32 in field u32"},
      {R"({"i32":-2147483649})", "json: number -2147483649 overflows int32 in field i32"},
      {R"([{"i32":1}])", "json: cannot unmarshal array into Kinds"},
      {R"("Kinds")", "json: cannot unmarshal string into Kinds"},
  };
  for (const auto& c : cases) {
    // None of these inputs supplies the required time, yet the expected text is the decoding
    // fault: it is reported in preference to a validation failure.
    Kinds k;
    EXPECT_EQ(k.FromBytesJson(c.input).text(), c.text) << c.input;
  }

  // The whole text is parsed even after a decoding fault: text that is not
  // JSON fails as such, wherever it is.
  Kinds k;
  // The wrong type for i32 comes first in the text, but the missing value at the end makes it no
  // JSON at all, and that is what must be reported.
  const std::string bad = k.FromBytesJson(R"({"i32":"x","points":[{"value":1}],"text":})").text();
  // rfind with position 0 finds the prefix only at the start of the text, so this is a starts-with
  // test. The wording after the prefix is left open.
  EXPECT_EQ(bad.rfind("invalid JSON: ", 0), 0u) << bad;
  // Here the first document is complete and the fault is the second brace after it, so the parser
  // has to read on past the closing brace.
  EXPECT_EQ(k.FromBytesJson(R"({"time":{},"i32":"x"} {)").text().rfind("invalid JSON: ", 0), 0u);

  // The value of a key the record does not have is skipped whole, however
  // it is nested and whatever keys it holds.
  Kinds skipped;
  // The skipped values reuse real keys with unsuitable contents. If decoding went into "other",
  // the "x" for i32 would be a fault, and if it went into "x", i32 could become 3; the real i32
  // comes last and must be 7.
  Status s = skipped.FromBytesJson(
      R"({"other":{"i32":"x","points":[1,{"a":[[],{}]}],"time":null},"time":{"value":2},"x":[{"i32":3}],"i32":7})");
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(skipped.i32, 7);
  ASSERT_TRUE(skipped.time);
  EXPECT_EQ(skipped.time->value, 2);
  EXPECT_TRUE(skipped.points.empty());
}

TEST(RecordLists, MissingOrNullListsBecomeEmptyButOptionalListsStayAbsent) {
  Kinds k;
  // Both lists get null in one document, so the difference comes from the field types alone: names
  // turns into an empty list, optList stays without a value.
  ASSERT_TRUE(k.FromBytesJson(R"({"time":{},"names":null,"optList":null})").ok());
  EXPECT_NE(Json(k).find(R"("names":[])"), std::string::npos);
  EXPECT_NE(Json(k).find(R"("optList":null)"), std::string::npos);
  // The same record is decoded again, so optList has to go from absent to present and empty.
  ASSERT_TRUE(k.FromBytesJson(R"({"time":{},"optList":[]})").ok());
  EXPECT_NE(Json(k).find(R"("optList":[])"), std::string::npos);
}

// A measurement is held in place and a firmware version on the heap; both
// pointers behave alike: copies are deep, a moved-from pointer is empty, a
// raw record handed over is taken.
template <class R>
void CheckPointerBehaviour(void (*set)(R&, int), int (*get)(const R&)) {
  // The test is written once against set and get, which hide the fields of R, so a record kept in
  // place and one kept on the heap go through identical steps.
  value_ptr<R> a;
  EXPECT_FALSE(a);
  set(a.emplace(), 5);
  // The copy gets 6 while the original must still read 5, and the addresses must differ. A copy
  // that shared the record would fail both checks.
  value_ptr<R> copy = a;
  set(*copy, 6);
  EXPECT_EQ(get(*a), 5);
  EXPECT_NE(copy.get(), a.get());
  // The source must test as empty afterwards. For a record held in place this is no side effect of
  // passing on a pointer: the record itself has to be moved and the source marked empty.
  value_ptr<R> moved = std::move(a);
  EXPECT_FALSE(a);
  ASSERT_TRUE(moved);
  EXPECT_EQ(get(*moved), 5);
  // Move assignment onto a pointer that already holds a record: the old 6 has to give way to the
  // 5.
  copy = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_EQ(get(*copy), 5);
  // reset takes ownership of the raw pointer, so it is not deleted here; doing so would free it
  // twice.
  auto* raw = new R();
  set(*raw, 7);
  copy.reset(raw);
  EXPECT_EQ(get(*copy), 7);
  copy = nullptr;
  EXPECT_FALSE(copy);
  // Three empty pointers with only the middle one filled. Growing the vector to 100 moves its
  // items to new storage, after which the empty one must still be empty and the filled one must
  // still read 8.
  std::vector<value_ptr<R>> list(3);
  set(list[1].emplace(), 8);
  list.resize(100);
  EXPECT_FALSE(list[0]);
  EXPECT_EQ(get(*list[1]), 8);
}

TEST(RecordPointers, InPlaceAndHeapRecordsBehaveAlike) {
  // Forty characters are more than common standard libraries keep inside a string object, so the
  // unit owns heap memory. A record copied or moved as mere bytes would then share that memory or
  // free it twice.
  CheckPointerBehaviour<Measurement>([](Measurement& m, int v) { m.value = v; m.unit = std::string(40, 'u'); },
                                     [](const Measurement& m) { return static_cast<int>(m.value); });
  CheckPointerBehaviour<FirmwareVersion>([](FirmwareVersion& f, int v) { f.major = v; },
                                         [](const FirmwareVersion& f) { return f.major; });
}

// Short arrays grow their list item by item and long ones are counted
// first; both give every item, in order, with nulls kept in place. A list
// decoded over a longer one keeps none of the old items.
TEST(RecordLists, BsonListsOfEveryLengthDecodeEveryItem) {
  // The lengths cover no items, the first few steps of growth and lists long enough to be counted
  // beforehand.
  for (size_t n : {0u, 1u, 2u, 3u, 17u, 400u}) {
    SCOPED_TRACE(n);
    Kinds k = Filled();
    // The sample has an item in each of these lists; they are cleared so that the sizes are
    // exactly n.
    k.values.clear();
    k.points.clear();
    k.maybe.clear();
    for (size_t i = 0; i < n; i++) {
      k.values.push_back(static_cast<double>(i) + 0.25);
      k.points.push_back(make_value<Measurement>());
      k.points.back()->value = static_cast<double>(i);
      k.points.back()->unit = "Length:millimetres";
      k.maybe.emplace_back();
      // Items 1, 4, 7 and so on stay null. With n = 2 or 17 the last item is null as well, so a
      // trailing null that was dropped would shorten the list.
      if (i % 3 != 1) k.maybe.back().emplace().value = static_cast<double>(i);
    }
    auto bytes = k.ToBytes();
    ASSERT_TRUE(bytes.ok());
    Kinds back;
    // Filled with 500 items, more than the longest list decoded here, so anything left over from
    // before shows up as a wrong size or value.
    back.values.assign(500, 9);
    back.maybe.resize(500);
    ASSERT_TRUE(back.FromBytes(bytes.value).ok());
    EXPECT_EQ(back.values, k.values);
    ASSERT_EQ(back.points.size(), n);
    ASSERT_EQ(back.maybe.size(), n);
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(back.points[i]->value, static_cast<double>(i));
      EXPECT_EQ(back.points[i]->unit, std::optional<std::string>("Length:millimetres"));
      EXPECT_EQ(static_cast<bool>(back.maybe[i]), i % 3 != 1);
    }
    // Covers the other fields of the sample, which the checks above do not look at.
    EXPECT_EQ(back.ToBytes().value, bytes.value);
  }
}

TEST(RecordSanitize, TextsNameTheFieldAndTheMessage) {
  Kinds missing;
  EXPECT_EQ(missing.Sanitize().text(), "Required property Time of Kinds is nil");

  Kinds nullItem = Filled();
  // A sound item comes first and the null second, so validation has to look past the first item.
  // The text names the property but not the index.
  nullItem.points.push_back(nullptr);
  EXPECT_EQ(nullItem.Sanitize().text(), "Required item in property Points of Kinds is nil");

  // Items are validated depth first: the first failing item wins.
  AsciiNode tree;
  tree.innerErrors.push_back(make_value<AsciiNode>());
  tree.innerErrors[0]->innerErrors.push_back(nullptr);
  tree.innerErrors.push_back(nullptr);
  // The text says Node, the name given to QRN_RECORD_IMPL, and not the C++ type name AsciiNode.
  EXPECT_EQ(tree.Sanitize().text(), "Required item in property InnerErrors of Node is nil");
  // Encoding runs the same validation and hands on its text, so callers need not call Sanitize
  // first to get this failure.
  EXPECT_EQ(tree.ToBytes().status.text(), "Required item in property InnerErrors of Node is nil");

  Kinds decoded;
  EXPECT_EQ(decoded.FromBytesJson(R"({"time":{},"points":[null]})").text(),
            "Required item in property Points of Kinds is nil");
  // A decoder failure wins over validation.
  EXPECT_NE(decoded.FromBytesJson(R"({"points":[null],"i32":1.5})").text(),
            "Required property Time of Kinds is nil");

  // A record without fields has nothing to validate and is written as an empty object.
  Empty e;
  EXPECT_TRUE(e.Sanitize().ok());
  EXPECT_EQ(Json(e), "{}");
}

TEST(RecordSanitize, OnlyRecordsThatHoldRecordsOrAreVariantsAreWalked) {
  // What the table says about each type: whether validation has anything to
  // check, and whether every document of the type has one size.
  struct Case {
    const RecordInfo& info;
    bool checked;
    // True where a document's size does not depend on its values. FirmwareVersion holds only
    // fixed-width integers, while Measurement has a unit that may be null or a string of any
    // length.
    bool sized;
  } cases[] = {
      {Kinds::Descriptor(), true, false},           {AsciiNode::Descriptor(), true, false},
      {Chain::Descriptor(), true, false},           {Choice::Descriptor(), true, false},
      {Choices::Descriptor(), true, false},         {Measurement::Descriptor(), false, false},
      {FirmwareVersion::Descriptor(), false, true}, {Empty::Descriptor(), false, true},
  };
  for (const Case& c : cases) {
    // The loop shares one pair of checks, so the type name is attached to tell which row failed.
    SCOPED_TRACE(c.info.type_name);
    EXPECT_EQ(c.info.checked, c.checked);
    EXPECT_EQ(c.info.sized, c.sized);
  }

  // A type that is not walked still fails on each decoding fault, in both
  // encodings, with the decoder's text.
  Measurement m;
  // The two encodings word the same fault differently: BSON names the key and the two types, JSON
  // uses the "cannot unmarshal" form checked further down.
  EXPECT_EQ(m.FromBytes(Bson([](bson_t* b) { BSON_APPEND_UTF8(b, "value", "x"); })).text(),
            "error decoding key value: cannot decode string into double");
  EXPECT_EQ(m.FromBytes(Bson([](bson_t* b) { BSON_APPEND_INT32(b, "unit", 1); })).text(),
            "error decoding key unit: cannot decode int32 into string");
  EXPECT_EQ(m.FromBytesJson(R"({"value":"x"})").text(), "json: cannot unmarshal string into field value of type double");
  FirmwareVersion v;
  // 2 to the power 40 fits the int64 it arrives in but not the int32 field, so the text quotes the
  // number instead of a type.
  EXPECT_EQ(v.FromBytes(Bson([](bson_t* b) { BSON_APPEND_INT64(b, "major", int64_t{1} << 40); })).text(),
            "error decoding key major: 1099511627776 overflows int32");

  // Records of the unwalked types inside a walked one are still checked
  // where they are required, and sized by their values.
  Kinds k = Filled();
  // Measurement itself is not walked, but whether one is present is a rule of the record that
  // requires it, so the empty pointer must still be noticed.
  k.time.reset();
  EXPECT_EQ(k.ToBytes().status.text(), "Required property Time of Kinds is nil");
  k = Filled();
  // One nested record of varying size and one of fixed size are now in the same document; its
  // total length is right only if each is measured in its own way.
  k.time->unit = std::string(40, 'u');
  k.version = make_value<FirmwareVersion>();
  k.version->build = -1;
  auto bytes = k.ToBytes();
  ASSERT_TRUE(bytes.ok()) << bytes.status.text();
  Kinds back;
  ASSERT_TRUE(back.FromBytes(bytes.value).ok());
  EXPECT_EQ(*back.time->unit, std::string(40, 'u'));
  EXPECT_EQ(back.version->build, -1);

  // Every value of a sized type gives a document of the size in its table.
  for (int32_t x : {0, -1, INT32_MAX}) {
    // Sets all three fields, so what the failed decoding above left in v does not matter.
    v.major = v.minor = v.build = x;
    auto one = v.ToBytes();
    ASSERT_TRUE(one.ok()) << one.status.text();
    EXPECT_EQ(one.value.size(), FirmwareVersion::Descriptor().bson_fixed);
    EXPECT_EQ(testsupport::DescribeBson(one.value),
              testsupport::DescribeBson(Bson([&](bson_t* b) {
                BSON_APPEND_INT32(b, "major", x);
                BSON_APPEND_INT32(b, "minor", x);
                BSON_APPEND_INT32(b, "build", x);
              })));
  }
}

TEST(RecordDecode, ViewedStringFieldReadsInPlaceAsItWouldDecode) {
  // Each document decoded with the text field viewed and decoded in full:
  // the same status, the same text, and the other fields alike.
  // Each with the record the type requires, so that it can decode.
  auto doc = [](void (*fill)(bson_t*), bool withTime = true) {
    // time is written before the element under test, so a fault in that element occurs after a
    // required record has already been decoded.
    return Bson([&](bson_t* b) {
      if (withTime) {
        bson_t t;
        BSON_APPEND_DOCUMENT_BEGIN(b, "time", &t);
        bson_append_document_end(b, &t);
      }
      fill(b);
    });
  };
  // The documents cover a plain string, one with a zero byte, a symbol, a null, no text at all,
  // and a key repeated in other letters. The last three fail: the text repeated with a wrong type,
  // a fault in another field after the text was seen, and a missing time.
  const Bytes docs[] = {
      doc([](bson_t* b) { BSON_APPEND_UTF8(b, "text", "interface/generic_command"); }),
      doc([](bson_t* b) { bson_append_utf8(b, "text", -1, "a\0b", 3); }),
      doc([](bson_t* b) { bson_append_symbol(b, "text", -1, "sym", 3); }),
      doc([](bson_t* b) { BSON_APPEND_NULL(b, "text"); }),
      doc([](bson_t* b) { BSON_APPEND_INT32(b, "i32", 3); }),
      doc([](bson_t* b) {
        BSON_APPEND_UTF8(b, "text", "first");
        BSON_APPEND_UTF8(b, "TEXT", "second");
      }),
      doc([](bson_t* b) {
        BSON_APPEND_UTF8(b, "text", "x");
        BSON_APPEND_INT32(b, "text", 1);
      }),
      doc([](bson_t* b) {
        BSON_APPEND_UTF8(b, "text", "x");
        BSON_APPEND_UTF8(b, "i32", "y");
      }),
      doc([](bson_t* b) { BSON_APPEND_UTF8(b, "text", "no time"); }, false),
  };
  size_t decoded = 0;
  for (const Bytes& d : docs) {
    SCOPED_TRACE(testsupport::DescribeBson(d));
    // Each document is also tried with its last byte cut off. Its stated length then exceeds what
    // is given, so both ways of decoding must fail, and with the same text.
    for (size_t cut : {d.size(), d.size() - 1}) {
      Kinds full, viewing;
      // The view starts with content, so a document without text shows whether it is reset: it
      // must end up empty, as the fully decoded field is.
      std::string_view view = "stale";
      Status a = full.FromBytes(d.data(), cut);
      Status b = viewing.FromBytesViewing(d.data(), cut, "text", &view);
      EXPECT_EQ(a.text(), b.text());
      if (a.failed()) continue;
      EXPECT_EQ(std::string(view), full.text);
      // The viewed text is handed out only through the view and not stored in the record, so a
      // caller that encodes the record afterwards has to fill the field in, as is done below.
      EXPECT_TRUE(viewing.text.empty());
      if (!view.empty()) {
        // The view must lie within the input bytes and is no copy, so it can be used only as long
        // as those bytes live and stay unchanged.
        EXPECT_GE(reinterpret_cast<const uint8_t*>(view.data()), d.data());
        EXPECT_LE(reinterpret_cast<const uint8_t*>(view.data() + view.size()), d.data() + d.size());
      }
      // With the text filled in, the two records should be equal, so comparing their encodings
      // checks all remaining fields at once.
      viewing.text = full.text;
      EXPECT_EQ(viewing.ToBytes().value, full.ToBytes().value);
      decoded++;
    }
  }
  // Guards against a loop that skips everything: with too many failures the comparisons above
  // would never run and the test would still pass.
  EXPECT_EQ(decoded, 6u);  // the documents above that are whole and sound
  // Only a plain string field can be viewed.
  Kinds k;
  std::string_view view;
  const Bytes& first = docs[0];
  // An optional string, a number, a list and a key the record does not have. Each is refused
  // through the status, even though the document itself is sound.
  for (const char* key : {"optText", "i32", "names", "nosuch"})
    EXPECT_TRUE(k.FromBytesViewing(first.data(), first.size(), key, &view).failed()) << key;
  // The tag of a variant appears in documents as a string, yet it is not a plain string field and
  // is refused too.
  Choice c;
  EXPECT_TRUE(c.FromBytesViewing(first.data(), first.size(), "variantValueType", &view).failed());
}

// Inputs of a Choice and the text its validation gives ("" when it passes).
struct ValidationCase {
  const char* input;
  const char* text;
};
// The tag must match exactly: AxisType passes and axistype does not. The chosen alternative must
// be present unless it is itself optional. Of the others, a record or optional value must not be
// set and a list must be empty, but a leftover number is let through: AxisType with int32Value 7
// passes. The wording depends on the kind, "should not be set" or, for a list, "should not contain
// data".
const ValidationCase kChoiceTexts[] = {
    {R"({"variantValueType":"int32","int32Value":4})", ""},
    {R"({"variantValueType":"optionalDouble"})", ""},
    {R"({"variantValueType":"AxisType","int32Value":7})", ""},
    {R"({"variantValueType":""})", "Invalid variant type tag: "},
    {R"({"variantValueType":"axistype"})", "Invalid variant type tag: axistype"},
    {R"({"variantValueType":"Measurement"})", "Required property MeasurementValue of variant Choice is nil"},
    {R"({"variantValueType":"int32","measurementValue":{}})",
     "Unused property MeasurementValue of variant Choice should not be set"},
    {R"({"variantValueType":"int32","optionalDoubleValue":1})",
     "Unused property OptionalDoubleValue of variant Choice should not be set"},
    {R"({"variantValueType":"int32","stringArrayValue":["a"]})",
     "Unused property StringArrayValue of variant Choice should not contain data"},
    {R"({"variantValueType":"Measurement","measurementValue":{"value":1}})", ""},
};

TEST(RecordVariant, ValidationTexts) {
  for (const auto& c : kChoiceTexts) {
    // A fresh variant for each input, because parts held from an earlier row would be kept and
    // validated along with the new ones.
    Choice v;
    EXPECT_EQ(v.FromBytesJson(c.input).text(), c.text) << c.input;
  }
}

// The texts of validation after decoding, the same for both encodings:
// the BSON decoder validates as it walks where it can, and leaves the
// rest (a record held before, a part decoded twice) to the validation walk.
TEST(RecordValidation, BsonDecodingValidatesAsJsonDecodingDoes) {
  // Turns a case's JSON into BSON with libbson, so each case is written once. Cases that repeat a
  // key rely on both copies arriving as separate elements in the same order.
  const auto bsonOf = [](const char* json) {
    bson_error_t error;
    // The length -1 tells libbson that the text ends at its zero byte. The result is allocated by
    // the library and has to be destroyed here.
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
    // An ASSERT macro returns without a value, which a lambda returning Bytes does not allow, so
    // the check is an EXPECT followed by an early return.
    EXPECT_NE(b, nullptr) << json << ": " << error.message;
    if (!b) return Bytes();
    Bytes out(bson_get_data(b), bson_get_data(b) + b->len);
    bson_destroy(b);
    return out;
  };
  using Case = ValidationCase;
  // Takes the base class, so one helper serves every record type, and it takes two records so that
  // neither decoding starts from what the other left behind.
  const auto check = [&](Message& viaJson, Message& viaBson, const Case& c) {
    EXPECT_EQ(viaJson.FromBytesJson(c.input).text(), c.text) << "JSON " << c.input;
    EXPECT_EQ(viaBson.FromBytes(bsonOf(c.input)).text(), c.text) << "BSON " << c.input;
  };
  // Each case of table decoded into fresh records of proto's type.
  const auto checkAll = [&](auto proto, const auto& table) {
    for (const Case& c : table) {
      // proto is used only for its type. New records for each case keep one row's parts out of the
      // next.
      decltype(proto) viaJson, viaBson;
      check(viaJson, viaBson, c);
    }
  };
  checkAll(Choice{}, kChoiceTexts);
  // Null for a part counts as not giving it, so it fails for the chosen alternative but is fine
  // for an unused one, and an empty list counts as no data. With a repeated key the order decides:
  // {} then null passes for int32, null then {} does not.
  const Case choices[] = {
      {R"({"variantValueType":"Measurement","measurementValue":null})",
       "Required property MeasurementValue of variant Choice is nil"},
      {R"({"variantValueType":"int32","stringArrayValue":[]})", ""},
      // A part given twice: the last one counts.
      {R"({"variantValueType":"int32","measurementValue":{},"measurementValue":null})", ""},
      {R"({"variantValueType":"int32","measurementValue":null,"measurementValue":{}})",
       "Unused property MeasurementValue of variant Choice should not be set"},
  };
  checkAll(Choice{}, choices);
  // Variants inside lists are validated wherever the list is held: plain, with nullable items, or
  // optional. The null item that maybe allows is a failure in items and in more.
  const Case lists[] = {
      {R"({"items":[{"variantValueType":"int32"},{"variantValueType":"Measurement"}]})",
       "Required property MeasurementValue of variant Choice is nil"},
      {R"({"items":[null]})", "Required item in property Items of Choices is nil"},
      {R"({"maybe":[null,{"variantValueType":"int32"}],"more":[]})", ""},
      {R"({"maybe":[{"variantValueType":"bad"}]})", "Invalid variant type tag: bad"},
      {R"({"more":[{"variantValueType":"int32"},null]})", "Required item in property More of Choices is nil"},
      {R"({"items":[null],"items":[{"variantValueType":"int32"}]})", ""},
      {R"({"items":[{"variantValueType":"int32"}],"items":[{"variantValueType":"x"}]})",
       "Invalid variant type tag: x"},
  };
  checkAll(Choices{}, lists);
  // The last two rows give time twice. Ending with null leaves the required field unset, ending
  // with a record satisfies it, so a check done at the first copy would be wrong in both.
  const Case kinds[] = {
      {R"({})", "Required property Time of Kinds is nil"},
      {R"({"time":{},"points":[null]})", "Required item in property Points of Kinds is nil"},
      {R"({"time":{},"maybe":[null]})", ""},
      {R"({"time":{},"time":null})", "Required property Time of Kinds is nil"},
      {R"({"time":null,"time":{}})", ""},
  };
  checkAll(Kinds{}, kinds);
  // The null sits two lists deep in the second branch, behind a first branch that is sound, so
  // validation has to finish one subtree and go on to the next.
  const Case trees[] = {
      {R"({"innerErrors":[{"innerErrors":[{}]},{"innerErrors":[null]}]})",
       "Required item in property InnerErrors of Node is nil"},
      {R"({"innerErrors":[{"innerErrors":[{"innerErrors":[]}]}]})", ""},
  };
  checkAll(AsciiNode{}, trees);
  // A record given twice: only the last copy is validated, sound or not.
  const Case holders[] = {
      {R"({"choice":{"variantValueType":"int32"},"choice":{"variantValueType":"bad"}})",
       "Invalid variant type tag: bad"},
      {R"({"choice":{"variantValueType":"bad"},"choice":{"variantValueType":"int32"}})", ""},
      {R"({"choice":{"variantValueType":"bad"},"choice":null})", ""},
      {R"({"choices":{"items":[{"variantValueType":"int32"}]},"choices":{"items":[null]}})",
       "Required item in property Items of Choices is nil"},
      {R"({"choices":{"items":[null]},"choices":{"more":[{"variantValueType":"int32"}]}})", ""},
      {R"({"choices":{},"choice":{"variantValueType":"int32"},"choices":{"maybe":[{"variantValueType":"x"}]}})",
       "Invalid variant type tag: x"},
  };
  checkAll(Holder{}, holders);
  // Parts the record held before and the document does not give are still
  // validated.
  const Case time{R"({"time":{}})", "Required item in property Points of Kinds is nil"};
  Kinds heldJson = Filled(), heldBson = Filled();
  // The null is put in before decoding and the document mentions only time, so checking just the
  // decoded elements would miss it.
  heldJson.points.push_back(nullptr);
  heldBson.points.push_back(nullptr);
  check(heldJson, heldBson, time);
  AsciiNode treeJson, treeBson;
  treeJson.innerErrors.push_back(make_value<AsciiNode>());
  treeJson.innerErrors[0]->innerErrors.push_back(nullptr);
  // A deep copy, so the two decodings work on separate trees with the same null in them.
  treeBson = treeJson;
  check(treeJson, treeBson, {R"({"label":"x"})", "Required item in property InnerErrors of Node is nil"});
}

TEST(RecordVariant, GettersSettersAndEncoding) {
  MeasurementOrValue v;
  // A setter stores the value and switches the tag; a getter returns the value with a status that
  // fails when the tag names another alternative.
  v.SetDouble(2.5);
  EXPECT_EQ(v.GetDouble().value, 2.5);
  // The wanted type is given in one spelling, such as *Measurement, float64 or []string, and the
  // held one by its tag, so the two halves of the text do not look alike.
  EXPECT_EQ(v.GetMeasurement().status.text(),
            "Variant does not hold an instance of *Measurement; actual type: double");
  // Every alternative is written, not just the chosen one: the unused measurement appears as null.
  EXPECT_EQ(Json(v), R"({"variantValueType":"double","doubleValue":2.5,"measurementValue":null})");

  auto m = make_value<Measurement>();
  m->value = 3;
  v.SetMeasurement(std::move(m));
  // Setting another alternative clears the previous one: the 2.5 is back to 0. Left in place, a
  // stale record, optional value or list would make the variant fail validation as an unused
  // property.
  EXPECT_EQ(v.doubleValue, 0);
  ASSERT_TRUE(v.GetMeasurement().ok());
  EXPECT_EQ(v.GetMeasurement().value->value, 3);
  auto d = v.GetDouble();
  // A failed getter still returns a value, here 0, so callers have to look at the status to tell
  // it from a real 0.
  EXPECT_EQ(d.value, 0);
  EXPECT_EQ(d.status.text(), "Variant does not hold an instance of float64; actual type: Measurement");

  Choice c;
  // With a list held, the three other getters tried here must fail, each naming the type it was
  // asked for.
  c.SetStringArray({"a"});
  EXPECT_EQ(c.GetAxisType().status.text(), "Variant does not hold an instance of AxisType; actual type: stringArray");
  EXPECT_EQ(c.GetOptionalDouble().status.text(), "Variant does not hold an instance of *float64; actual type: stringArray");
  EXPECT_EQ(c.GetInt32().status.text(), "Variant does not hold an instance of int32; actual type: stringArray");
  c.SetInt32(1);
  EXPECT_EQ(c.GetStringArray().status.text(), "Variant does not hold an instance of []string; actual type: int32");
  EXPECT_TRUE(c.stringArrayValue.empty());
}

TEST(RecordClone, CopiesDeeplyAfterValidating) {
  Kinds bad;
  // Cloning validates first, so an incomplete record gives the validation text instead of a copy.
  auto failed = bad.Clone();
  EXPECT_EQ(failed.status.text(), "Required property Time of Kinds is nil");

  Kinds k = Filled();
  auto c = k.Clone();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Json(*c.value), Json(k));
  // Changes the copy in a record held directly and in one held by a list. The originals must keep
  // 1 and 0, which a copy sharing either record would not do.
  c.value->time->value = 99;
  c.value->points[0]->value = 42;
  EXPECT_EQ(k.time->value, 1);
  EXPECT_EQ(k.points[0]->value, 0);

  // Cloning through the base class must still give the full type, which the name of the result
  // shows.
  auto viaBase = static_cast<Message&>(k).CloneMessage();
  ASSERT_TRUE(viaBase.ok());
  EXPECT_EQ(viaBase.value->MessageName(), std::string("Kinds"));
}

TEST(RecordDouble, NaNEncodesInBsonButNotInJson) {
  Measurement m;
  // A BSON double can hold NaN and the infinities, but JSON has no way to write them, so only the
  // JSON encoding fails.
  m.value = NAN;
  EXPECT_TRUE(m.ToBytes().ok());
  auto j = m.ToBytesJson();
  EXPECT_FALSE(j.ok());
  // A failure must not hand out the part of the text written before the value was reached.
  EXPECT_TRUE(j.value.empty());
  m.value = -INFINITY;
  EXPECT_FALSE(m.ToBytesJson().ok());
}

// An answer is checked and sized in one walk and written after the frame
// that the caller fills in: for nested documents, lists with keys of one to
// three digits, strings and every kind of variant alternative, the bytes
// after the frame are exactly the record's encoding in either mode, and a
// record that fails validation fails the same way; a block of many
// megabytes is written just the same.
TEST(RecordInPlace, WrittenAfterTheFrameExactlyAsEncodedAlone) {
  Choices list;
  // 130 items give keys from "0" to "129", which covers one, two and three digits.
  for (int i = 0; i < 130; i++) {
    auto& c = list.items.emplace_back(make_value<Choice>());
    // The remainder picks the alternative, so each of the five kinds comes up 26 times and at
    // varying key lengths. Index 126 is a measurement and 127 an int32, which the checks on the
    // described document rely on.
    switch (i % 5) {
      case 0: c->SetAxisType(AsciiAxisType::Rotary); break;
      case 1: {
        auto m = make_value<Measurement>();
        m->value = i;
        m->unit = std::string(static_cast<size_t>(i), 'u');  // beyond the small-string buffer too
        c->SetMeasurement(std::move(m));
        break;
      }
      case 2: c->SetInt32(-i); break;
      // Indexes in this case alternate between odd and even, so the optional value is present at
      // 3, absent at 8, and so on.
      case 3: c->SetOptionalDouble(i % 2 ? std::optional<double>(0.5) : std::nullopt); break;
      // The second string holds a zero byte, so it is built with its length.
      case 4: c->SetStringArray({"a", std::string("b\0c", 3)}); break;
    }
  }
  list.maybe.push_back(nullptr);
  // A copy of item 1, a measurement, placed after a null, so the list mixes an absent and a
  // present variant.
  list.maybe.push_back(list.items[1]);
  list.more.emplace();

  AsciiNode tree;
  tree.label = "root";
  // Eleven children reach the two-digit key "10", and that child gets the one grandchild.
  for (int i = 0; i < 11; i++) tree.innerErrors.push_back(make_value<AsciiNode>());
  tree.innerErrors[10]->innerErrors.push_back(make_value<AsciiNode>());

  Kinds kinds = Filled();
  Empty empty;
  // Large enough for its block to be one the kernel is asked to back at
  // once; with the frame in front, the block's edges are not page edges.
  Measurement large;
  large.value = 2.5;
  // Five mebibytes and three characters; the odd remainder keeps the size from being a round
  // multiple of a page.
  large.unit = std::string((size_t{5} << 20) + 3, 'L');
  // A text six times its document: the JSON outgrows the room it was
  // given, more than once.
  Measurement escaped;
  escaped.unit = std::string(size_t{1} << 20, '<');
  Message* records[] = {&list, &tree, &kinds, &empty, &large, &escaped};
  for (Message* m : records) {
    // With 0 the result must equal the plain encoding from its first byte; with 13 the document
    // begins at an odd offset, where assuming alignment would show.
    for (size_t head : {size_t{0}, size_t{13}}) {
      SCOPED_TRACE(std::string(m->MessageName()) + " after " + std::to_string(head));
      auto bson = m->ToBytes();
      auto bsonAfter = m->ToBytesAfter(head);
      ASSERT_TRUE(bson.ok() && bsonAfter.ok()) << bson.status.text() << bsonAfter.status.text();
      // Only the bytes after the frame are compared. The first head bytes are left for the caller
      // to fill, so nothing is expected of them.
      EXPECT_EQ(Bytes(bsonAfter.value.data() + head, bsonAfter.value.data() + bsonAfter.value.size()), bson.value);
      auto json = m->ToBytesJson();
      auto jsonAfter = m->ToBytesJsonAfter(head);
      ASSERT_TRUE(json.ok() && jsonAfter.ok()) << json.status.text() << jsonAfter.status.text();
      EXPECT_EQ(Bytes(jsonAfter.value.data() + head, jsonAfter.value.data() + jsonAfter.value.size()), json.value);
    }
  }
  // The list's document is well formed for an independent reader.
  const std::string described = testsupport::DescribeBson(list.ToBytes().value);
  // Item 127 has remainder 2 and is an int32, and item 126 below has remainder 1 and a unit of 126
  // letters. Finding both shows that entries far down the list are keyed and measured correctly.
  EXPECT_NE(described.find("items.127.variantValueType string int32"), std::string::npos) << described.substr(0, 200);
  EXPECT_NE(described.find("items.126.measurementValue.unit string " + std::string(126, 'u')), std::string::npos);

  // Failures: the text of validation, no block.
  list.items[128]->measurementValue = make_value<Measurement>();
  // Both records are broken near their end, so the check has to get through many sound parts
  // first. Item 128 of the list holds an optional double, which makes the measurement just added
  // to it an unused property.
  tree.innerErrors[10]->innerErrors.push_back(nullptr);
  const std::pair<Message*, const char*> failing[] = {
      {&list, "Unused property MeasurementValue of variant Choice should not be set"},
      {&tree, "Required item in property InnerErrors of Node is nil"},
  };
  for (const auto& [m, text] : failing) {
    auto bsonAfter = m->ToBytesAfter(8);
    EXPECT_EQ(bsonAfter.status.text(), text);
    // A failed call gives no block at all, not one with an unfilled frame.
    EXPECT_EQ(bsonAfter.value.data(), nullptr);
    EXPECT_EQ(m->ToBytesJsonAfter(8).status.text(), text);
  }
}

TEST(JsonText, DoublesAreShortestAndWholeValuesHaveNoFraction) {
  // The rows on either side of each switch fix where exponents begin: 0.000001 is written out and
  // 1e-7 is not, 1e20 is written out and 1e+21 is not. A positive exponent has a plus sign, and
  // negative zero keeps its sign.
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {5.0, "5"},       {-0.0, "-0"},           {0.1, "0.1"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},       {-2.5e-9, "-2.5e-9"},
      {1e20, "100000000000000000000"},          {1e21, "1e+21"},
      {1.5e300, "1.5e+300"}, {123456.789, "123456.789"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.d));
    EXPECT_EQ(out, c.text) << c.d;
  }
  std::string out;
  EXPECT_FALSE(AppendJsonDouble(out, NAN));
  // A refused number leaves the output as it was, so the caller does not have to cut off a partial
  // text.
  EXPECT_TRUE(out.empty());
}

TEST(JsonText, StringsAreEscapedAndInvalidUtf8Replaced) {
  struct Case {
    // A std::string and not a pointer, because one input is a single zero byte.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\xc3", "\"a\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate is invalid
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                             // U+1F600 stays
      {"\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},           // overlong "/"
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
      {"\xf0\x9f\x98!", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!\""},       // cut short
      {"a\xf0\x9f\x98", "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},       // cut by the end
  };
  // Invalid bytes are replaced one for one: a surrogate's three bytes, an overlong form and a
  // sequence cut short after three bytes each give three replacement characters. The "!" after a
  // broken sequence is kept, so it must not be swallowed as part of it.
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out);
}

TEST(RecordDecode, HostileInputFailsCleanly) {
  // Nesting deeper than the engine allows.
  std::string deep;
  // Each round opens an object and a list, and the loop below closes them in reverse order. The
  // text is valid JSON, so the depth of 500 is the only reason to refuse it.
  for (int i = 0; i < 500; i++) deep += R"({"innerErrors":[)";
  deep += "{}";
  for (int i = 0; i < 500; i++) deep += "]}";
  AsciiNode n;
  EXPECT_EQ(n.FromBytesJson(deep).text(), "document nested too deeply");

  // Truncated and corrupted BSON.
  Kinds k = Filled();
  Bytes good = k.ToBytes().value;
  // Each proper prefix, the empty one included, must be refused; the loop stops one short of the
  // whole document, which would decode.
  for (size_t cut = 0; cut < good.size(); cut++) {
    Kinds d;
    EXPECT_TRUE(d.FromBytes(good.data(), cut).failed()) << cut;
  }
  // The fixed seed makes each run try the same corruptions, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; round++) {
    Bytes b = good;
    // Three bytes are overwritten at random places, lengths and type bytes as well as text. A pick
    // may hit the same place twice or write the value already there, so no particular status is
    // expected.
    for (int flips = 0; flips < 3; flips++) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    Kinds d;
    (void)d.FromBytes(b);  // must not crash or read out of bounds
    (void)d.FromBytesJson(b.data(), b.size());
  }
}

// Levels below the root of a decoded chain or tree (first items only).
size_t Depth(const Chain& c) {
  // Counts links by following next, so a chain whose root has none gives 0.
  size_t n = 0;
  for (const Chain* p = c.next.get(); p; p = p->next.get()) n++;
  return n;
}
size_t Depth(const AsciiNode& node) {
  size_t n = 0;
  // Follows the first item of each list and stops at an empty list or a null item, so its count
  // matches Chain's for a tree with one item per level.
  for (const AsciiNode* p = &node; !p->innerErrors.empty() && p->innerErrors[0]; p = p->innerErrors[0].get()) n++;
  return n;
}

TEST(RecordDecode, NestingLimitHoldsInBothEncodings) {
  // The root is level 0; records nested up to 100 levels below it decode.
  struct Case {
    // 100 is the last depth that decodes and 101 the first that fails. 20000 shows that decoding
    // gives up at the limit and does not go on down to the end of the nesting first.
    size_t levels;
    bool ok;
  } cases[] = {{1, true}, {100, true}, {101, false}, {20000, false}};
  for (bool json : {false, true}) {
    // A record held directly and one held as a list item are tried apart, with a record type for
    // each, so the limit has to count both kinds of step in the same way.
    for (bool asList : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(json ? "json " : "bson ") + (asList ? "list " : "record ") +
                     std::to_string(c.levels));
        const char* key = asList ? "innerErrors" : "next";
        Status s;
        size_t depth = 0;
        if (asList) {
          AsciiNode n;
          s = json ? n.FromBytesJson(testsupport::NestedJson(c.levels, key, true))
                   : n.FromBytes(testsupport::NestedBson(c.levels, key, true));
          depth = Depth(n);
        } else {
          Chain n;
          s = json ? n.FromBytesJson(testsupport::NestedJson(c.levels, key, false))
                   : n.FromBytes(testsupport::NestedBson(c.levels, key, false));
          depth = Depth(n);
        }
        if (c.ok) {
          EXPECT_TRUE(s.ok()) << s.text();
          // Success alone would not show that the deepest levels were kept, so the decoded links
          // are counted too.
          EXPECT_EQ(depth, c.levels);
        } else {
          EXPECT_EQ(s.text(), "document nested too deeply");
        }
      }
    }
  }
}

TEST(RecordDecode, RepeatedKeyReplacesWhatAnEarlierCopyDecoded) {
  // BSON may repeat a key; JSON repeats it in another letter case (the
  // later copy here also sorts later, so it is decoded last in document
  // order and in key order alike). The last copy decoded wins as a whole:
  // nothing of an earlier copy survives,
  // neither a list item where the later list has null, nor items beyond its
  // end, nor the fields of a nested record that the later copy leaves out.
  auto item = [](bson_t* list, const char* index, double value) {
    // Appends one measurement to an open array. The caller passes the index as text because
    // libbson leaves the keys of these arrays to it.
    bson_t m;
    BSON_APPEND_DOCUMENT_BEGIN(list, index, &m);
    BSON_APPEND_DOUBLE(&m, "value", value);
    bson_append_document_end(list, &m);
  };
  Kinds k;
  Status s = k.FromBytes(Bson([&](bson_t* b) {
    bson_t t, l, v;
    BSON_APPEND_DOCUMENT_BEGIN(b, "time", &t);
    bson_append_document_end(b, &t);
    // Two items first, then a copy holding a single null. The result must be one null item: a 5
    // surviving in place 0, or a second item, would come from the earlier copy.
    BSON_APPEND_ARRAY_BEGIN(b, "maybe", &l);
    item(&l, "0", 5);
    item(&l, "1", 6);
    bson_append_array_end(b, &l);
    BSON_APPEND_ARRAY_BEGIN(b, "maybe", &l);
    BSON_APPEND_NULL(&l, "0");
    bson_append_array_end(b, &l);
    BSON_APPEND_ARRAY_BEGIN(b, "points", &l);
    item(&l, "0", 7);
    bson_append_array_end(b, &l);
    BSON_APPEND_ARRAY_BEGIN(b, "points", &l);
    bson_append_array_end(b, &l);
    // The first copy sets major and minor, the second only major. Decoding the second into the
    // same record without clearing it would leave minor at 2 instead of 0.
    BSON_APPEND_DOCUMENT_BEGIN(b, "version", &v);
    BSON_APPEND_INT32(&v, "major", 1);
    BSON_APPEND_INT32(&v, "minor", 2);
    bson_append_document_end(b, &v);
    BSON_APPEND_DOCUMENT_BEGIN(b, "version", &v);
    BSON_APPEND_INT32(&v, "major", 3);
    bson_append_document_end(b, &v);
    // A value followed by null must end as absent, so null has to clear the field and not just be
    // skipped.
    BSON_APPEND_INT32(b, "optInt", 4);
    BSON_APPEND_NULL(b, "optInt");
  }));
  ASSERT_TRUE(s.ok()) << s.text();
  ASSERT_EQ(k.maybe.size(), 1u);
  EXPECT_FALSE(k.maybe[0]);
  EXPECT_TRUE(k.points.empty());
  ASSERT_TRUE(k.version);
  EXPECT_EQ(k.version->major, 3);
  EXPECT_EQ(k.version->minor, 0);
  EXPECT_FALSE(k.optInt.has_value());

  Kinds j;
  // The same five results are expected from JSON. Capitals sort before small letters in ASCII, so
  // the spelling in capitals is the earlier copy both in the text and by key.
  s = j.FromBytesJson(R"({"time":{},"MAYBE":[{"value":5},{"value":6}],"maybe":[null],)"
                      R"("POINTS":[{"value":7}],"points":[],"VERSION":{"major":1,"minor":2},)"
                      R"("version":{"major":3},"OPTINT":4,"optInt":null})");
  ASSERT_TRUE(s.ok()) << s.text();
  ASSERT_EQ(j.maybe.size(), 1u);
  EXPECT_FALSE(j.maybe[0]);
  EXPECT_TRUE(j.points.empty());
  ASSERT_TRUE(j.version);
  EXPECT_EQ(j.version->major, 3);
  EXPECT_EQ(j.version->minor, 0);
  EXPECT_FALSE(j.optInt.has_value());
}

}  // namespace enginetest
