// Records of the stream paths: setup, information, buffers, raw commands and
// movements.
#include <gtest/gtest.h>

#include "dto/core_paths.h"
#include "dto/requests_stream.h"
#include "support/bson_check.h"
#include "support/record_decode.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace streamrecordstest {
using namespace dto;
using testsupport::JsonOf;
using testsupport::Make;

// The four address keys at their zero defaults, in the order the records write them and without
// braces, so that more keys can follow. A row that sets one of these keys, or whose record has no
// streamId (the buffer list, for example), has to spell its JSON out in full.
constexpr const char* kAddr = R"("interfaceId":0,"device":0,"streamId":0,"pvt":false)";

// The rest has to bring its own leading comma, because kAddr ends without one. With ,"axes":[] the
// result is {"interfaceId":0,"device":0,"streamId":0,"pvt":false,"axes":[]}. Leaving the comma out
// would give text that is not JSON.
std::string WithAddr(const std::string& rest) { return "{" + std::string(kAddr) + rest + "}"; }

// Decodes JSON into each record and states what the record then writes. Keys absent from the input
// come back with their defaults, so a row such as {"axesCount":3} also pins the zero address and
// both zero buffers.
TEST(StreamRecords, DecodeInBothEncodings) {
  // A row holds a name, a factory for the record, the input, and either the JSON expected back or
  // FAIL followed by the validation text. Where an input has several faults, the expected text
  // fixes which one is reported. The arc without end X also carries a null item in endpoint, yet
  // EndX is named, so the single points are checked before the items of the list.
  testsupport::ExpectDecodeTable({
      // Lists absent or null read as empty and are written as arrays.
      {"live setup without axes", MakeRecord<StreamSetupLiveRequest>, "{}", WithAddr(R"(,"axes":[])")},
      {"live setup, axes null", MakeRecord<StreamSetupLiveRequest>,
       R"({"interfaceId":1,"device":2,"streamId":3,"pvt":true,"axes":null})",
       R"({"interfaceId":1,"device":2,"streamId":3,"pvt":true,"axes":[]})"},
      {"store setup", MakeRecord<StreamSetupStoreRequest>,
       R"({"streamBuffer":4,"pvtBuffer":7,"axes":[2,1]})",
       WithAddr(R"(,"streamBuffer":4,"pvtBuffer":7,"axes":[2,1])")},
      // An axis definition without a type stays without one (a physical axis).
      {"composite setup", MakeRecord<StreamSetupStoreCompositeRequest>,
       R"({"pvt":true,"axes":[{"axisNumber":2}],"pvtAxes":[{"axisNumber":1,"axisType":1}]})",
       R"({"interfaceId":0,"device":0,"streamId":0,"pvt":true,"streamBuffer":0,"pvtBuffer":0,)"
       R"("axes":[{"axisNumber":2,"axisType":null}],"pvtAxes":[{"axisNumber":1,"axisType":1}]})"},
      {"live composite, null PVT axis", MakeRecord<StreamSetupLiveCompositeRequest>,
       R"({"axes":[{"axisNumber":1}],"pvtAxes":[null]})",
       "FAIL Required item in property PvtAxes of StreamSetupLiveCompositeRequest is nil"},
      {"live composite, both lists null", MakeRecord<StreamSetupLiveCompositeRequest>,
       R"({"axes":null,"pvtAxes":null})", WithAddr(R"(,"axes":[],"pvtAxes":[])")},
      // "axes" is checked before "pvtAxes".
      {"store composite, null items in both", MakeRecord<StreamSetupStoreCompositeRequest>,
       R"({"axes":[null],"pvtAxes":[null]})",
       "FAIL Required item in property Axes of StreamSetupStoreCompositeRequest is nil"},
      {"store composite, null PVT axis", MakeRecord<StreamSetupStoreCompositeRequest>,
       R"({"pvtAxes":[{"axisNumber":1},null]})",
       "FAIL Required item in property PvtAxes of StreamSetupStoreCompositeRequest is nil"},
      {"arbitrary axes", MakeRecord<StreamSetupStoreArbitraryAxesRequest>, R"({"axesCount":3})",
       WithAddr(R"(,"streamBuffer":0,"pvtBuffer":0,"axesCount":3)")},
      {"empty request", MakeRecord<StreamEmptyRequest>, R"({"streamId":2})",
       R"({"interfaceId":0,"device":0,"streamId":2,"pvt":false})"},
      {"axes response", MakeRecord<StreamGetAxesResponse>, "{}", R"({"axes":[],"pvtAxes":[]})"},
      {"axes response, null axis", MakeRecord<StreamGetAxesResponse>,
       R"({"axes":[{"axisNumber":1,"axisType":0},null]})",
       "FAIL Required item in property Axes of StreamGetAxesResponse is nil"},
      {"axes response, null PVT axis", MakeRecord<StreamGetAxesResponse>, R"({"pvtAxes":[null]})",
       "FAIL Required item in property PvtAxes of StreamGetAxesResponse is nil"},
      {"mode response", MakeRecord<StreamModeResponse>, R"({"streamMode":2})",
       R"({"streamMode":2,"pvtMode":0})"},
      {"buffer list", MakeRecord<StreamBufferList>, R"({"pvt":true})",
       R"({"interfaceId":0,"device":0,"pvt":true})"},
      {"buffer content", MakeRecord<StreamBufferGetContentRequest>, R"({"bufferNumber":5})",
       R"({"interfaceId":0,"device":0,"bufferNumber":5,"pvt":false})"},
      {"buffer lines null", MakeRecord<StreamBufferGetContentResponse>, R"({"bufferLines":null})",
       R"({"bufferLines":[]})"},
      {"buffer erase", MakeRecord<StreamBufferEraseRequest>, R"({"bufferNumber":1,"pvt":true})",
       R"({"interfaceId":0,"device":0,"bufferNumber":1,"pvt":true})"},
      {"generic command", MakeRecord<StreamGenericCommandRequest>, R"({"command":"line abs 1 2"})",
       WithAddr(R"(,"command":"line abs 1 2")")},
      {"batch null", MakeRecord<StreamGenericCommandBatchRequest>, R"({"batch":null})",
       WithAddr(R"(,"batch":[])")},

      // Movements.
      {"line without lists", MakeRecord<StreamLineRequest>, "{}",
       WithAddr(R"(,"type":0,"endpoint":[],"targetAxesIndices":[])")},
      {"line with a null end point", MakeRecord<StreamLineRequest>, R"({"endpoint":[null]})",
       "FAIL Required item in property Endpoint of StreamLineRequest is nil"},
      {"line", MakeRecord<StreamLineRequest>,
       R"({"type":1,"endpoint":[{"value":1.5,"unit":"Length:mm"}],"targetAxesIndices":[2]})",
       WithAddr(R"(,"type":1,"endpoint":[{"value":1.5,"unit":"Length:mm"}],"targetAxesIndices":[2])")},
      // The centre is reported before the end point, and every point is required.
      {"arc without centre X and end Y", MakeRecord<StreamArcRequest>,
       R"({"centerY":{"value":1},"endX":{"value":2}})",
       "FAIL Required property CenterX of StreamArcRequest is nil"},
      {"arc without centre Y", MakeRecord<StreamArcRequest>,
       R"({"centerX":{"value":1},"centerY":null,"endX":{"value":2},"endY":{"value":3}})",
       "FAIL Required property CenterY of StreamArcRequest is nil"},
      {"arc without end X", MakeRecord<StreamArcRequest>,
       R"({"centerX":{"value":1},"centerY":{"value":1},"endY":{"value":3},"endpoint":[null]})",
       "FAIL Required property EndX of StreamArcRequest is nil"},
      {"arc without end Y", MakeRecord<StreamArcRequest>,
       R"({"centerX":{"value":1},"centerY":{"value":1},"endX":{"value":2}})",
       "FAIL Required property EndY of StreamArcRequest is nil"},
      {"helix with a null end point", MakeRecord<StreamArcRequest>,
       R"({"centerX":{"value":1},"centerY":{"value":1},"endX":{"value":2},"endY":{"value":3},)"
       R"("endpoint":[{"value":4},null]})",
       "FAIL Required item in property Endpoint of StreamArcRequest is nil"},
      {"arc with all points and no lists", MakeRecord<StreamArcRequest>,
       R"({"rotationDirection":1,"centerX":{"value":1},"centerY":{"value":-1,"unit":"Length:mm"},)"
       R"("endX":{"value":2},"endY":{"value":3}})",
       WithAddr(R"(,"type":0,"rotationDirection":1,"centerX":{"value":1,"unit":null},)"
                R"("centerY":{"value":-1,"unit":"Length:mm"},"endX":{"value":2,"unit":null},)"
                R"("endY":{"value":3,"unit":null},"targetAxesIndices":[],"endpoint":[])")},
      {"circle without centre", MakeRecord<StreamCircleRequest>, "{}",
       "FAIL Required property CenterX of StreamCircleRequest is nil"},
      {"circle with centre Y null", MakeRecord<StreamCircleRequest>,
       R"({"centerX":{"value":1},"centerY":null})",
       "FAIL Required property CenterY of StreamCircleRequest is nil"},
      {"circle", MakeRecord<StreamCircleRequest>,
       R"({"centerX":{"value":1},"centerY":{"value":2},"targetAxesIndices":null})",
       WithAddr(R"(,"type":0,"rotationDirection":0,"centerX":{"value":1,"unit":null},)"
                R"("centerY":{"value":2,"unit":null},"targetAxesIndices":[])")},
      {"wait", MakeRecord<StreamWaitRequest>, R"({"time":2.5})",
       WithAddr(R"(,"time":2.5,"unit":"")")},
      {"wait until idle", MakeRecord<StreamWaitUntilIdleRequest>, "{}",
       WithAddr(R"(,"throwErrorOnFault":false)")},
      {"call", MakeRecord<StreamCallRequest>, R"({"pvt":true,"streamBuffer":1,"pvtBuffer":2})",
       R"({"interfaceId":0,"device":0,"streamId":0,"pvt":true,"streamBuffer":1,"pvtBuffer":2})"},
  });
}

// A record that cannot be validated can be neither encoded nor copied, and
// says why in the same words as decoding.
TEST(StreamRecords, EncodingAndCopyingFailWithTheValidationText) {
  // Three of the four required points are filled and endY is left out. It is the last point to be
  // checked, so the failure also shows that validation does not stop after the centre.
  StreamArcRequest arc;
  // The points are optional members. emplace() creates the measurement and returns a reference to
  // it, so the value can be set in the same statement while the unit stays unset.
  arc.centerX.emplace().value = 1;
  arc.centerY.emplace().value = 1;
  arc.endX.emplace().value = 1;
  // This is the bare status text. The FAIL prefix seen in the tables is not part of it, which is
  // why the same message is compared without the prefix here.
  const std::string want = "Required property EndY of StreamArcRequest is nil";
  // The same unfinished record goes through all three ways out: the binary form, the JSON form and
  // the copy. Each has to refuse it with the same text, so a caller gets one message whichever it
  // uses.
  EXPECT_EQ(arc.ToBytes().status.text(), want);
  EXPECT_EQ(arc.ToBytesJson().status.text(), want);
  EXPECT_EQ(arc.Clone().status.text(), want);

  // Lists of records hold pointers, so a null item can be put in from code as well as from decoded
  // input. The axes list stays empty, which is valid, so the only thing left to complain about is
  // pvtAxes.
  StreamSetupLiveCompositeRequest setup;
  setup.pvtAxes.push_back(nullptr);
  // JsonOf turns a failed encoding into FAIL and the status text. A failure can therefore be
  // compared in the same way as ordinary output.
  EXPECT_EQ(JsonOf(setup),
            "FAIL Required item in property PvtAxes of StreamSetupLiveCompositeRequest is nil");
}

// Builds records in code and pins both written forms. The last string of a row lists each
// top-level key with its wire type in the order written, which tells apart things JSON hides: a
// whole number may be an int32 or a double there.
TEST(StreamRecords, Encode) {
  // Make wraps a function that fills in a fresh record. Members the function does not touch keep
  // their defaults and must still appear in the output, such as streamBuffer as 0 and axes as an
  // empty array in the first row.
  testsupport::ExpectRecordTable({
      {"store composite setup",
       Make<StreamSetupStoreCompositeRequest>([](auto& r) {
         // The address numbers and the buffer number all differ, so a value written under a
         // neighbour's key would show up in the expected JSON.
         r.interfaceId = 1;
         r.device = 2;
         r.streamId = 3;
         r.pvt = true;
         r.pvtBuffer = 4;
         // emplace_back returns a reference to the pointer stored in the list, so the definition
         // is filled in place. Another item added while this reference is in use could move the
         // storage and leave it dangling.
         auto& a = r.pvtAxes.emplace_back(make_value<AsciiPvtAxisDefinition>());
         a->axisNumber = 1;
         // Enumerations travel as int32 numbers and not as names. Lockstep appears as "axisType":1
         // in the expected JSON.
         a->axisType = AsciiPvtAxisType::Lockstep;
       }),
       R"({"interfaceId":1,"device":2,"streamId":3,"pvt":true,"streamBuffer":0,"pvtBuffer":4,)"
       R"("axes":[],"pvtAxes":[{"axisNumber":1,"axisType":1}]})",
       "interfaceId:int32 device:int32 streamId:int32 pvt:bool streamBuffer:int32 pvtBuffer:int32 "
       "axes:array pvtAxes:array"},
      {"mode",
       Make<StreamModeResponse>([](auto& r) { r = StreamModeResponseOf(AsciiStreamMode::Live); }),
       R"({"streamMode":3,"pvtMode":2})", "streamMode:int32 pvtMode:int32"},
      {"buffer lines",
       Make<StreamBufferGetContentResponse>([](auto& r) { r.bufferLines = {"line abs 1", "wait 5"}; }),
       R"({"bufferLines":["line abs 1","wait 5"]})", "bufferLines:array"},
      // A line writes "endpoint" before "targetAxesIndices", an arc after.
      {"line",
       Make<StreamLineRequest>([](auto& r) {
         // Rel is the value 1 on the wire. The default type, seen in the helix row, is written as
         // 0.
         r.type = StreamSegmentType::Rel;
         // An untouched measurement is a valid end point and is written as
         // {"value":0,"unit":null}. Only a null pointer in the list is refused, not an item with
         // nothing set.
         r.endpoint.push_back(make_value<Measurement>());
         r.targetAxesIndices = {1};
       }),
       WithAddr(R"(,"type":1,"endpoint":[{"value":0,"unit":null}],"targetAxesIndices":[1])"),
       "interfaceId:int32 device:int32 streamId:int32 pvt:bool type:int32 endpoint:array "
       "targetAxesIndices:array"},
      {"helix",
       Make<StreamArcRequest>([](auto& r) {
         // Counterclockwise is written as 1. The circle test further down leaves the member alone
         // and gets 0.
         r.rotationDirection = RotationDirection::Counterclockwise;
         // All four points must be present before the record can be written. Removing one of these
         // lines would turn the whole row into a validation failure.
         r.centerX.emplace().value = 1;
         r.centerY.emplace().value = 2;
         r.endX.emplace().value = 3;
         // Only the unit is given here, so the value keeps its default and the point becomes
         // {"value":0,"unit":"Length:mm"}. The other three points show the opposite case, a value
         // with a null unit.
         r.endY.emplace().unit = "Length:mm";
         r.targetAxesIndices = {0, 1, 2};
         // The item has to be added before the next line can reach it by index. This extra end
         // point is what separates the helix from a plain arc, whose endpoint list is empty.
         r.endpoint.push_back(make_value<Measurement>());
         r.endpoint[0]->value = 0.5;
       }),
       WithAddr(R"(,"type":0,"rotationDirection":1,"centerX":{"value":1,"unit":null},)"
                R"("centerY":{"value":2,"unit":null},"endX":{"value":3,"unit":null},)"
                R"("endY":{"value":0,"unit":"Length:mm"},"targetAxesIndices":[0,1,2],)"
                R"("endpoint":[{"value":0.5,"unit":null}])"),
       "interfaceId:int32 device:int32 streamId:int32 pvt:bool type:int32 rotationDirection:int32 "
       "centerX:document centerY:document endX:document endY:document targetAxesIndices:array "
       "endpoint:array"},
      {"wait",
       Make<StreamWaitRequest>([](auto& r) {
         // The fraction shows that time is carried as a double and is not rounded to a whole
         // number.
         r.time = 0.5;
         // The unit of a wait is a plain string. When it is not set it is written as "" and not as
         // null, unlike the unit of a measurement.
         r.unit = "Time:seconds";
       }),
       WithAddr(R"(,"time":0.5,"unit":"Time:seconds")"),
       "interfaceId:int32 device:int32 streamId:int32 pvt:bool time:double unit:string"},
  });
}

// Looks inside the nested points, which the type lists of the table above show only as "document".
// Every member gets a line with its dotted path, its type and its value.
TEST(StreamRecords, CircleCentreIsWrittenAsNestedDocuments) {
  StreamCircleRequest c;
  // The first centre has a value and no unit, the second a unit and no value. Between them they
  // cover a null unit, a string unit and a value left at zero, which is still written as the
  // double 0.0.
  c.centerX.emplace().value = 1.25;
  c.centerY.emplace().unit = "Length:mm";
  // The bytes are used without looking at the status, which works because both required points
  // were set above. The empty targetAxesIndices still produces its array line, with no item lines
  // below it.
  EXPECT_EQ(testsupport::DescribeBson(c.ToBytes().value),
            "interfaceId int32 0\n"
            "device int32 0\n"
            "streamId int32 0\n"
            "pvt bool false\n"
            "type int32 0\n"
            "rotationDirection int32 0\n"
            "centerX document\n"
            "centerX.value double 1.25\n"
            "centerX.unit null\n"
            "centerY document\n"
            "centerY.value double 0.0\n"
            "centerY.unit string Length:mm\n"
            "targetAxesIndices array");
}

// One stream mode is turned into a response that carries it in both enumerations. The numbers of
// the two do not match: Live is 3 as a stream mode and 2 as a PVT mode, so a plain cast between
// them would give a wrong answer.
TEST(StreamRecords, ModeTableTellsTheModeInBothEnumerations) {
  // Each row pairs a stream mode with the PVT mode expected for it. StoreArbitraryAxes is the row
  // to watch, since it maps to Disabled on the PVT side and not to Store.
  struct Case {
    AsciiStreamMode mode;
    AsciiPvtMode pvt;
  } cases[] = {
      {AsciiStreamMode::Disabled, AsciiPvtMode::Disabled},
      {AsciiStreamMode::Store, AsciiPvtMode::Store},
      {AsciiStreamMode::StoreArbitraryAxes, AsciiPvtMode::Disabled},
      {AsciiStreamMode::Live, AsciiPvtMode::Live},
  };
  for (const auto& c : cases) {
    StreamModeResponse r = StreamModeResponseOf(c.mode);
    EXPECT_EQ(r.GetStreamMode(), c.mode);
    // The number of the stream mode is added to the message, because the rows have no names by
    // which a failing one could be told.
    EXPECT_EQ(r.GetPvtMode(), c.pvt) << static_cast<int>(c.mode);
  }
}

// A request carries both buffer numbers at once, and the pvt flag decides which of them
// SelectedBuffer returns.
TEST(StreamRecords, BufferChoiceFollowsPvt) {
  StreamSetupStoreArbitraryAxesRequest arbitrary;
  // The two numbers differ on purpose of the check: with 3 and 7 the result alone tells which
  // member was read.
  arbitrary.streamBuffer = 3;
  arbitrary.pvtBuffer = 7;
  // pvt has not been set yet and defaults to false, so the stream buffer, 3, is chosen.
  EXPECT_EQ(arbitrary.SelectedBuffer(), 3);
  // Only the flag changes on the same record, and the answer moves from 3 to 7. The choice is
  // therefore made at each call and not fixed when the buffers are assigned.
  arbitrary.pvt = true;
  EXPECT_EQ(arbitrary.SelectedBuffer(), 7);

  // A call request follows the same rule as a setup: with pvt set, 2 is taken from pvtBuffer and
  // the 1 in streamBuffer is ignored.
  StreamCallRequest call;
  call.pvt = true;
  call.streamBuffer = 1;
  call.pvtBuffer = 2;
  EXPECT_EQ(call.SelectedBuffer(), 2);
}

// ToComposite turns a list of plain axis numbers into a list of axis definitions and carries the
// remaining members over unchanged.
TEST(StreamRecords, PlainSetupsBecomeCompositeWithPhysicalAxes) {
  StreamSetupStoreRequest store;
  // Decoding has to succeed before anything else is worth checking. ASSERT ends the test here,
  // where EXPECT would go on to convert a record that was not filled properly.
  ASSERT_TRUE(store.FromBytesJson(
                      R"({"interfaceId":1,"device":2,"streamId":3,"pvt":true,"streamBuffer":4,)"
                      R"("pvtBuffer":5,"axes":[3,1]})")
                  .ok());
  // Axes 3 and 1 keep their order and each gains an explicit axisType of 0. They land in axes even
  // though pvt is true, and pvtAxes stays empty.
  StreamSetupStoreCompositeRequest composite = store.ToComposite();
  EXPECT_EQ(JsonOf(composite),
            R"({"interfaceId":1,"device":2,"streamId":3,"pvt":true,"streamBuffer":4,"pvtBuffer":5,)"
            R"("axes":[{"axisNumber":3,"axisType":0},{"axisNumber":1,"axisType":0}],"pvtAxes":[]})");

  // The live form has no buffer members, so its composite has none either. The interface and
  // stream numbers are left at zero to show that defaults are carried over like set values.
  StreamSetupLiveRequest live;
  live.device = 4;
  live.axes = {2};
  StreamSetupLiveCompositeRequest liveComposite = live.ToComposite();
  EXPECT_EQ(JsonOf(liveComposite),
            R"({"interfaceId":0,"device":4,"streamId":0,"pvt":false,)"
            R"("axes":[{"axisNumber":2,"axisType":0}],"pvtAxes":[]})");
}

}  // namespace streamrecordstest
