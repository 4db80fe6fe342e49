// Records of the PVT paths: live points, sequence data, buffer read-back,
// time conversion, generation, CSV files and the integer-list answer.
#include <gtest/gtest.h>

#include "dto/core_paths.h"
#include "dto/requests_pvt.h"
#include "support/bson_check.h"
#include "support/record_decode.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace pvtrequeststest {
using namespace dto;
using testsupport::Make;

// A sequence item calling buffer 2, as given and as written back (every
// alternative is written, the unused ones null).
constexpr const char* kCallIn = R"({"variantValueType":"PvtCallAction","pvtCallActionValue":{"bufferNumber":2}})";
// Expected form of kCallIn inside a full sequence. The tag comes first, then eight alternatives in
// a fixed order, with the call action second among them. A new alternative in the variant would
// need its null key added here.
constexpr const char* kCallOut =
    R"({"variantValueType":"PvtCallAction","pvtPointValue":null,"pvtCallActionValue":{"bufferNumber":2},)"
    R"("pvtSetDigitalOutputActionValue":null,"pvtSetAllDigitalOutputsActionValue":null,)"
    R"("pvtSetAnalogOutputActionValue":null,"pvtSetAllAnalogOutputsActionValue":null,)"
    R"("pvtCancelOutputScheduleActionValue":null,"pvtCancelAllOutputsScheduleActionValue":null})";
// The same item in a partial sequence. It differs from kCallOut in one key: pvtPartialPointValue
// stands where pvtPointValue did. Both are produced from the same kCallIn, so the record type
// being decoded, not the input, decides which set of alternatives is written.
constexpr const char* kPartialCallOut =
    R"({"variantValueType":"PvtCallAction","pvtPartialPointValue":null,"pvtCallActionValue":{"bufferNumber":2},)"
    R"("pvtSetDigitalOutputActionValue":null,"pvtSetAllDigitalOutputsActionValue":null,)"
    R"("pvtSetAnalogOutputActionValue":null,"pvtSetAllAnalogOutputsActionValue":null,)"
    R"("pvtCancelOutputScheduleActionValue":null,"pvtCancelAllOutputsScheduleActionValue":null})";

// Joins up to four pieces, so that shared fragments can be put inside a row's JSON. Turning the
// first piece into a std::string is what makes the additions work, as two char pointers cannot be
// added. Pieces left out default to empty text and add nothing. No argument may be null.
std::string S(const char* a, const char* b = "", const char* c = "", const char* d = "") {
  return std::string(a) + b + c + d;
}

// Each row gives a label, a factory for the record, the input, and either the full record written
// back or FAIL with the message. Checks follow field order and stop at the first problem: a null
// position is reported although time is missing too, and a null sequence item is reported before
// the missing TargetSpeed, which in turn comes before TargetAcceleration. Reordering the checks in
// a record would change which text a host sees.
TEST(PvtRequestRecords, DecodeInBothEncodings) {
  // The five scalar fields as a bare fragment, without braces or a trailing comma, so the text
  // that follows must begin with a comma. It serves as both input and expected output in the first
  // row, so its keys have to stay in encoded order and without spaces. Its values all differ from
  // the defaults of 0 and false seen in the later rows, which shows that they are really carried
  // through.
  const char* pointAddr = R"("interfaceId":1,"device":2,"streamId":3,"pvt":true,"type":1)";
  // Required means present, not filled in: "times":{} passes and comes back with empty values and
  // a null unit, while leaving times out fails. In the same way a time with value 0 is accepted
  // and a null time is refused. Ordinary lists turn null or absent into [], but axes and
  // dimensionNames keep null and [] apart, and resampleNumber keeps null and 0 apart. Code that
  // reads these three must test for presence before using the value.
  testsupport::ExpectDecodeTable({
      // Null velocities stay in their place; positions are checked before time.
      {"point with a null velocity", MakeRecord<PvtPointRequest>,
       S("{", pointAddr,
         R"(,"positions":[{"value":1}],"velocities":[null,{"value":2,"unit":"Velocity:mm/s"}],)"
         R"("time":{"value":3,"unit":"Time:ms"}})"),
       S("{", pointAddr,
         R"(,"positions":[{"value":1,"unit":null}],"velocities":[null,{"value":2,"unit":"Velocity:mm/s"}],)"
         R"("time":{"value":3,"unit":"Time:ms"}})")},
      {"point with null lists", MakeRecord<PvtPointRequest>,
       R"({"positions":null,"velocities":null,"time":{"value":0}})",
       R"({"interfaceId":0,"device":0,"streamId":0,"pvt":false,"type":0,"positions":[],"velocities":[],)"
       R"("time":{"value":0,"unit":null}})"},
      {"point with a null position and no time", MakeRecord<PvtPointRequest>,
       R"({"positions":[{"value":1},null]})",
       "FAIL Required item in property Positions of PvtPointRequest is nil"},
      {"point without time", MakeRecord<PvtPointRequest>, R"({"positions":[{"value":1}],"velocities":[null]})",
       "FAIL Required property Time of PvtPointRequest is nil"},
      {"point with time null", MakeRecord<PvtPointRequest>, R"({"time":null})",
       "FAIL Required property Time of PvtPointRequest is nil"},
      // A type outside 0 and 1 is the handler's to refuse.
      {"points as columns", MakeRecord<PvtPointsRequest>,
       R"({"type":5,"positions":[{"unit":"Length:mm"}],"velocities":[{"values":[1,2]}],"times":{}})",
       R"({"interfaceId":0,"device":0,"streamId":0,"pvt":false,"type":5,)"
       R"("positions":[{"values":[],"unit":"Length:mm"}],"velocities":[{"values":[1,2],"unit":null}],)"
       R"("times":{"values":[],"unit":null}})"},
      {"points with a null position column", MakeRecord<PvtPointsRequest>,
       R"({"positions":[null],"times":{}})",
       "FAIL Required item in property Positions of PvtPointsRequest is nil"},
      {"points with a null velocity column", MakeRecord<PvtPointsRequest>,
       R"({"velocities":[null],"times":{}})",
       "FAIL Required item in property Velocities of PvtPointsRequest is nil"},
      {"points without times", MakeRecord<PvtPointsRequest>, R"({"positions":[{}]})",
       "FAIL Required property Times of PvtPointsRequest is nil"},

      {"submit without data", MakeRecord<PvtSubmitSequenceDataRequest>, R"({"streamId":1})",
       R"({"interfaceId":0,"device":0,"streamId":1,"sequenceData":[]})"},
      {"submit", MakeRecord<PvtSubmitSequenceDataRequest>, S(R"({"sequenceData":[)", kCallIn, "]}"),
       S(R"({"interfaceId":0,"device":0,"streamId":0,"sequenceData":[)", kCallOut, "]}")},
      {"submit with a null item", MakeRecord<PvtSubmitSequenceDataRequest>,
       R"({"sequenceData":[null]})",
       "FAIL Required item in property SequenceData of PvtSubmitSequenceDataRequest is nil"},
      {"items with a null item", MakeRecord<PvtItemsRequest>, R"({"sequenceData":[null]})",
       "FAIL Required item in property SequenceData of PvtItemsRequest is nil"},
      // The first bad item in list order decides; nested texts pass unchanged.
      {"an unknown variant before a null item", MakeRecord<PvtItemsRequest>,
       R"({"sequenceData":[{"variantValueType":"Nope"},null]})", "FAIL Invalid variant type tag: Nope"},
      {"a point without time", MakeRecord<PvtConvertTimeRequest>,
       R"({"sequenceData":[{"variantValueType":"PvtPoint","pvtPointValue":{}},{"variantValueType":"Nope"}]})",
       "FAIL Required property Time of PvtPoint is nil"},

      // Optional lists stay null; an empty one stays empty.
      {"buffer read without axes", MakeRecord<PvtBufferGetSequenceDataRequest>, R"({"bufferNumber":2})",
       R"({"interfaceId":0,"device":0,"bufferNumber":2,"axes":null,"timeUnits":""})"},
      {"buffer read, axes empty", MakeRecord<PvtBufferGetSequenceDataRequest>, R"({"axes":[]})",
       R"({"interfaceId":0,"device":0,"bufferNumber":0,"axes":[],"timeUnits":""})"},
      {"buffer read with axes", MakeRecord<PvtBufferGetSequenceDataRequest>,
       R"({"axes":[{"axisNumber":1,"positionUnits":"Length:mm"}],"timeUnits":"Time:s"})",
       R"({"interfaceId":0,"device":0,"bufferNumber":0,)"
       R"("axes":[{"axisNumber":1,"positionUnits":"Length:mm","velocityUnits":""}],"timeUnits":"Time:s"})"},
      {"buffer read with a null axis", MakeRecord<PvtBufferGetSequenceDataRequest>,
       R"({"axes":[null]})",
       "FAIL Required item in property Axes of PvtBufferGetSequenceDataRequest is nil"},
      {"buffer data", MakeRecord<PvtBufferGetSequenceDataResponse>, R"({"sequenceData":null})",
       R"({"sequenceData":[]})"},
      {"buffer data with a null item", MakeRecord<PvtBufferGetSequenceDataResponse>,
       R"({"sequenceData":[null]})",
       "FAIL Required item in property SequenceData of PvtBufferGetSequenceDataResponse is nil"},

      {"convert time", MakeRecord<PvtConvertTimeRequest>, R"({"fromAbsolute":true})",
       R"({"sequenceData":[],"fromAbsolute":true})"},
      {"convert time with a null item", MakeRecord<PvtConvertTimeRequest>, R"({"sequenceData":[null]})",
       "FAIL Required item in property SequenceData of PvtConvertTimeRequest is nil"},
      {"partial convert time", MakeRecord<PvtPartialConvertTimeRequest>,
       S(R"({"sequenceData":[)", kCallIn, "]}"),
       S(R"({"sequenceData":[)", kPartialCallOut, R"(],"fromAbsolute":false})")},
      {"partial convert time with a null item", MakeRecord<PvtPartialConvertTimeRequest>,
       R"({"sequenceData":[null]})",
       "FAIL Required item in property SequenceData of PvtPartialConvertTimeRequest is nil"},
      {"converted", MakeRecord<PvtConvertTimeResponse>, R"({"sequenceData":[null]})",
       "FAIL Required item in property SequenceData of PvtConvertTimeResponse is nil"},
      {"partial converted", MakeRecord<PvtPartialConvertTimeResponse>, R"({"sequenceData":[null]})",
       "FAIL Required item in property SequenceData of PvtPartialConvertTimeResponse is nil"},

      {"generate velocities", MakeRecord<PvtGenerateVelocitiesRequest>, "{}", R"({"sequenceItems":[]})"},
      {"generate velocities with a null item", MakeRecord<PvtGenerateVelocitiesRequest>,
       R"({"sequenceItems":[null]})",
       "FAIL Required item in property SequenceItems of PvtGenerateVelocitiesRequest is nil"},
      {"generate positions with a null item", MakeRecord<PvtGeneratePositionsRequest>,
       R"({"sequenceItems":[null]})",
       "FAIL Required item in property SequenceItems of PvtGeneratePositionsRequest is nil"},
      {"generate times without speed or acceleration", MakeRecord<PvtGenerateVelocitiesAndTimesRequest>,
       "{}", "FAIL Required property TargetSpeed of PvtGenerateVelocitiesAndTimesRequest is nil"},
      {"generate times without acceleration", MakeRecord<PvtGenerateVelocitiesAndTimesRequest>,
       R"({"targetSpeed":{"value":1}})",
       "FAIL Required property TargetAcceleration of PvtGenerateVelocitiesAndTimesRequest is nil"},
      {"generate times with a null item and no speed", MakeRecord<PvtGenerateVelocitiesAndTimesRequest>,
       R"({"sequenceItems":[null]})",
       "FAIL Required item in property SequenceItems of PvtGenerateVelocitiesAndTimesRequest is nil"},
      {"resample number null", MakeRecord<PvtGenerateVelocitiesAndTimesRequest>,
       R"({"targetSpeed":{"value":1},"targetAcceleration":{"value":2},"resampleNumber":null})",
       R"({"sequenceItems":[],"targetSpeed":{"value":1,"unit":null},)"
       R"("targetAcceleration":{"value":2,"unit":null},"resampleNumber":null})"},
      {"resample number 0", MakeRecord<PvtGenerateVelocitiesAndTimesRequest>,
       R"({"targetSpeed":{"value":1},"targetAcceleration":{"value":2},"resampleNumber":0})",
       R"({"sequenceItems":[],"targetSpeed":{"value":1,"unit":null},)"
       R"("targetAcceleration":{"value":2,"unit":null},"resampleNumber":0})"},
      {"generated with a null item", MakeRecord<PvtGenerateSequenceResponse>, R"({"sequenceData":[null]})",
       "FAIL Required item in property SequenceData of PvtGenerateSequenceResponse is nil"},

      {"save without names", MakeRecord<PvtSaveCsvRequest>, R"({"path":"a.csv"})",
       R"({"sequenceData":[],"path":"a.csv","dimensionNames":null})"},
      {"save, names empty", MakeRecord<PvtSaveCsvRequest>, R"({"dimensionNames":[]})",
       R"({"sequenceData":[],"path":"","dimensionNames":[]})"},
      {"save with names", MakeRecord<PvtSaveCsvRequest>, R"({"dimensionNames":["x","y"]})",
       R"({"sequenceData":[],"path":"","dimensionNames":["x","y"]})"},
      {"save with a null item", MakeRecord<PvtSaveCsvRequest>, R"({"sequenceData":[null],"dimensionNames":[]})",
       "FAIL Required item in property SequenceData of PvtSaveCsvRequest is nil"},
      {"load", MakeRecord<PvtLoadCsvRequest>, "{}", R"({"path":""})"},
      {"integer list null", MakeRecord<IntArrayResponse>, R"({"values":null})", R"({"values":[]})"},
      {"integer list", MakeRecord<IntArrayResponse>, R"({"values":[3,-1]})", R"({"values":[3,-1]})"},
  });
}

// Here the records are built in code instead of decoded, so the rows show what untouched members
// encode to: 0, false, empty text, an empty list, or null for an optional. The last string of each
// row gives the encoded types, which JSON alone cannot show, for example that resampleNumber is an
// int32.
TEST(PvtRequestRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"point",
       Make<PvtPointRequest>([](auto& r) {
         // Just one scalar is changed from its default. The other four appear as 0 in the expected
         // text.
         r.pvt = true;
         // make_value yields a measurement that exists but is otherwise default, giving value 0
         // and unit null. A null pointer here would be refused, because positions must not contain
         // null items.
         r.positions.push_back(make_value<Measurement>());
         // Unlike positions, velocities may hold null items, and the null is written in its place.
         // The type list says just "array" for this field, so the element's own type is checked in
         // the last test of the file.
         r.velocities.push_back(nullptr);
         // Time has to be created, or the record would not encode. emplace returns the new
         // measurement, so its value can be set in the same statement.
         r.time.emplace().value = 0.5;
       }),
       R"({"interfaceId":0,"device":0,"streamId":0,"pvt":true,"type":0,"positions":[{"value":0,"unit":null}],)"
       R"("velocities":[null],"time":{"value":0.5,"unit":null}})",
       "interfaceId:int32 device:int32 streamId:int32 pvt:bool type:int32 positions:array "
       "velocities:array time:document"},
      {"generate with resample 0",
       Make<PvtGenerateVelocitiesAndTimesRequest>([](auto& r) {
         // Speed and acceleration are both required, so each is created before its value is set.
         // The whole number 1 appears in JSON as 1, with no decimal part, although the field is a
         // double.
         r.targetSpeed.emplace().value = 1;
         r.targetAcceleration.emplace().value = 2;
         // Assigning 0 makes the optional present, so it is written as the int32 0. The next row
         // leaves it alone and gets null. Treating zero as unset in the encoder would merge the
         // two cases.
         r.resampleNumber = 0;
       }),
       R"({"sequenceItems":[],"targetSpeed":{"value":1,"unit":null},)"
       R"("targetAcceleration":{"value":2,"unit":null},"resampleNumber":0})",
       "sequenceItems:array targetSpeed:document targetAcceleration:document resampleNumber:int32"},
      {"generate without resampling",
       Make<PvtGenerateVelocitiesAndTimesRequest>([](auto& r) {
         // An empty emplace is enough to satisfy the required check: the measurement exists with
         // value 0 and no unit. No check on the size of the speed happens at this level.
         r.targetSpeed.emplace();
         r.targetAcceleration.emplace();
       }),
       R"({"sequenceItems":[],"targetSpeed":{"value":0,"unit":null},)"
       R"("targetAcceleration":{"value":0,"unit":null},"resampleNumber":null})",
       "sequenceItems:array targetSpeed:document targetAcceleration:document resampleNumber:null"},
      {"buffer read without axes",
       Make<PvtBufferGetSequenceDataRequest>([](auto& r) { r.bufferNumber = 1; }),
       R"({"interfaceId":0,"device":0,"bufferNumber":1,"axes":null,"timeUnits":""})",
       "interfaceId:int32 device:int32 bufferNumber:int32 axes:null timeUnits:string"},
      {"save",
       Make<PvtSaveCsvRequest>([](auto& r) {
         // The path is only stored and encoded here; the test neither opens nor creates a file.
         r.path = "/tmp/x.csv";
         // Assigning a vector makes the optional list present, so its type is array. Left
         // unassigned it would be written as null, as axes is in the buffer read row.
         r.dimensionNames = std::vector<std::string>{"x"};
       }),
       R"({"sequenceData":[],"path":"/tmp/x.csv","dimensionNames":["x"]})",
       "sequenceData:array path:string dimensionNames:array"},
      {"integer list", Make<IntArrayResponse>([](auto& r) { r.values = {1, 2}; }), R"({"values":[1,2]})",
       "values:array"},
  });
}

// Looks inside the arrays, which the type lists above show just as "array". Each line of the
// description is a dotted path, a type and, for scalars, a value, with array elements named by
// index. The record holds one position and two velocities and still encodes, so comparing the
// lengths of the lists is not part of encoding.
TEST(PvtRequestRecords, NullVelocityIsANullElementInBson) {
  PvtPointRequest p;
  p.positions.push_back(make_value<Measurement>());
  // The null goes first on purpose. If the encoder skipped it, the real velocity would move from
  // index 1 to index 0, and the lines for velocities.0 and velocities.1 would no longer match.
  p.velocities.push_back(nullptr);
  p.velocities.push_back(make_value<Measurement>());
  // Index 1 is the measurement just added. Index 0 holds null and must not be dereferenced, so
  // code walking this list has to test each item first.
  p.velocities[1]->value = 2;
  p.time.emplace().value = 1;
  // The encoder returns a result holding both the bytes and a status. The first five lines come
  // from untouched scalars, and the doubles print with a decimal part, so 2 is shown as 2.0,
  // unlike in the JSON texts.
  EXPECT_EQ(testsupport::DescribeBson(p.ToBytes().value),
            "interfaceId int32 0\n"
            "device int32 0\n"
            "streamId int32 0\n"
            "pvt bool false\n"
            "type int32 0\n"
            "positions array\n"
            "positions.0 document\n"
            "positions.0.value double 0.0\n"
            "positions.0.unit null\n"
            "velocities array\n"
            "velocities.0 null\n"
            "velocities.1 document\n"
            "velocities.1.value double 2.0\n"
            "velocities.1.unit null\n"
            "time document\n"
            "time.value double 1.0\n"
            "time.unit null");
  // The helper returns its findings as text, and none are expected. This has to run while time is
  // still set, since the record can no longer be encoded after the reset below.
  EXPECT_EQ(testsupport::RoundTripProblems(p), "");

  // Encoding checks the same rules: a missing time is refused.
  p.time.reset();
  // The same record encoded a moment ago, so the cleared time is the one thing that can cause the
  // refusal. The failure arrives in the status and not as an exception, and its text matches what
  // decoding gives for a point without time, minus the FAIL prefix.
  EXPECT_EQ(p.ToBytes().status.text(), "Required property Time of PvtPointRequest is nil");
}

}  // namespace pvtrequeststest
