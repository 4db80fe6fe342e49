// Records of PVT sequences: points, actions, the two sequence-item variants
// and the records of CSV data.
#include <gtest/gtest.h>

#include "dto/pvt.h"
#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::JsonOf;
using testsupport::ReencodeJson;

// Builds a measurement for the rows below. Without a unit argument the unit stays unset and is
// written as null, which is different from an empty text.
value_ptr<Measurement> M(double v, const char* unit = nullptr) {
  auto m = make_value<Measurement>();
  m->value = v;
  if (unit) m->unit = unit;
  return m;
}

// The partial point and the full point have the same four keys but different rules. In the partial
// one an item, the time and the relative flag may each be null; the full one refuses null items
// and needs a time.
TEST(PvtRecords, PartialPointKeepsNullItemsThatAPointRefuses) {
  AsciiPvtPartialPoint p;
  // A null item keeps its place in the list, so the measurement that follows is still number 1 in
  // the encoded array.
  p.positions.push_back(nullptr);
  p.positions.push_back(M(1, "Length:millimetres"));
  p.velocities.push_back(M(0));

  EXPECT_EQ(JsonOf(p),
            R"({"positions":[null,{"value":1,"unit":"Length:millimetres"}],)"
            R"("velocities":[{"value":0,"unit":null}],"time":null,"relative":null})");
  // The null item appears as "positions.0 null" and has no lines below it, unlike the documents
  // next to it.
  EXPECT_EQ(testsupport::DescribeBson(p.ToBytes().value),
            "positions array\n"
            "positions.0 null\n"
            "positions.1 document\n"
            "positions.1.value double 1.0\n"
            "positions.1.unit string Length:millimetres\n"
            "velocities array\n"
            "velocities.0 document\n"
            "velocities.0.value double 0.0\n"
            "velocities.0.unit null\n"
            "time null\n"
            "relative null");
  EXPECT_EQ(testsupport::RoundTripProblems(p), "");

  // Fed to both types. It contains a time, so the missing-time rule cannot be the reason why the
  // full point fails; only the null position is left.
  const char* sameList = R"({"positions":[null,{"value":1}],"time":{"value":1}})";
  // The missing velocities become [], but the missing relative flag stays null.
  EXPECT_EQ(ReencodeJson<AsciiPvtPartialPoint>(sameList),
            R"({"positions":[null,{"value":1,"unit":null}],"velocities":[],)"
            R"("time":{"value":1,"unit":null},"relative":null})");
  EXPECT_EQ(ReencodeJson<AsciiPvtPoint>(sameList), "FAIL Required item in property Positions of PvtPoint is nil");
}

// Goes through four levels, from the CSV data to a sequence item, the action it holds and that
// action's measurement. It covers enumerations inside lists, which must be written as int32
// values.
TEST(PvtRecords, CsvDataWithAnActionMatchesTheIndependentCodec) {
  AsciiPvtCsvData csv;
  auto action = make_value<AsciiPvtSetAllDigitalOutputsAction>();
  // On is expected as 1 and Keep as 3, in the order of the list.
  action->values = {AsciiDigitalOutputAction::On, AsciiDigitalOutputAction::Keep};
  action->delay = M(5, "Time:milliseconds");
  // This list may be absent, so a whole vector is assigned to it. Off is written as 0, which must
  // not be mistaken for a missing value.
  action->futureValues = std::vector<AsciiDigitalOutputAction>{AsciiDigitalOutputAction::Off};
  csv.sequenceData.push_back(make_value<AsciiPvtSequenceItem>());
  // The action is handed over to the item, so its fields have to be filled before this call.
  csv.sequenceData[0]->SetPvtSetAllDigitalOutputsAction(std::move(action));
  csv.seriesNames = {"x"};

  // An item writes its tag and then a key for each alternative. Only the alternative named by the
  // tag is a document; the others are null.
  EXPECT_EQ(testsupport::DescribeBson(csv.ToBytes().value),
            "sequenceData array\n"
            "sequenceData.0 document\n"
            "sequenceData.0.variantValueType string PvtSetAllDigitalOutputsAction\n"
            "sequenceData.0.pvtPointValue null\n"
            "sequenceData.0.pvtCallActionValue null\n"
            "sequenceData.0.pvtSetDigitalOutputActionValue null\n"
            "sequenceData.0.pvtSetAllDigitalOutputsActionValue document\n"
            "sequenceData.0.pvtSetAllDigitalOutputsActionValue.values array\n"
            "sequenceData.0.pvtSetAllDigitalOutputsActionValue.values.0 int32 1\n"
            "sequenceData.0.pvtSetAllDigitalOutputsActionValue.values.1 int32 3\n"
            "sequenceData.0.pvtSetAllDigitalOutputsActionValue.delay document\n"
            "sequenceData.0.pvtSetAllDigitalOutputsActionValue.delay.value double 5.0\n"
            "sequenceData.0.pvtSetAllDigitalOutputsActionValue.delay.unit string Time:milliseconds\n"
            "sequenceData.0.pvtSetAllDigitalOutputsActionValue.futureValues array\n"
            "sequenceData.0.pvtSetAllDigitalOutputsActionValue.futureValues.0 int32 0\n"
            "sequenceData.0.pvtSetAnalogOutputActionValue null\n"
            "sequenceData.0.pvtSetAllAnalogOutputsActionValue null\n"
            "sequenceData.0.pvtCancelOutputScheduleActionValue null\n"
            "sequenceData.0.pvtCancelAllOutputsScheduleActionValue null\n"
            "seriesNames array\n"
            "seriesNames.0 string x");
  EXPECT_EQ(testsupport::RoundTripProblems(csv), "");
}

// Creates an item of either variant and puts one action into it through the setter passed as a
// member pointer. Item and Action are deduced from that setter, so a call names neither type.
// Using the setter means that the tag and the value are set together and cannot disagree.
template <class Item, class Action>
std::unique_ptr<Message> ItemHolding(value_ptr<Action> a, void (Item::*set)(value_ptr<Action>)) {
  auto item = std::make_unique<Item>();
  ((*item).*set)(std::move(a));
  // Becomes a unique_ptr to Message on return, which is what the builder of a table row has to
  // supply.
  return item;
}

TEST(PvtRecords, Encode) {
  // The rows build each record and each alternative of both variants once.
  const std::string itemTypes =
      "variantValueType:string pvtPointValue:null pvtCallActionValue:null "
      "pvtSetDigitalOutputActionValue:null pvtSetAllDigitalOutputsActionValue:null "
      "pvtSetAnalogOutputActionValue:null pvtSetAllAnalogOutputsActionValue:null "
      "pvtCancelOutputScheduleActionValue:null pvtCancelAllOutputsScheduleActionValue:null";
  // Derives the kinds of an item that holds one alternative from the list in which all are null.
  // For pvtCallActionValue, 18 characters, it replaces 23 and leaves
  // "pvtCallActionValue:document". The key must occur in the list: otherwise find gives npos and
  // replace throws.
  auto holding = [&](const std::string& key) {
    // Works on a copy, so each call starts again from the list with nulls only.
    std::string types = itemTypes;
    // The 5 is the length of ":null".
    types.replace(types.find(key + ":null"), key.size() + 5, key + ":document");
    return types;
  };
  testsupport::ExpectRecordTable({
      {"point",
       [] {
         auto p = std::make_unique<AsciiPvtPoint>();
         // The fractions -1.5 and 0.25 are exact in binary, so their JSON text has no rounding
         // digits.
         p->positions.push_back(M(-1.5, "Length:millimetres"));
         p->velocities.push_back(M(0.25));
         p->time = M(1, "Time:seconds");
         p->relative = true;
         return p;
       },
       R"({"positions":[{"value":-1.5,"unit":"Length:millimetres"}],"velocities":[{"value":0.25,"unit":null}],)"
       R"("time":{"value":1,"unit":"Time:seconds"},"relative":true})",
       "positions:array velocities:array time:document relative:bool"},
      {"partial point with time and flag",
       [] {
         auto p = std::make_unique<AsciiPvtPartialPoint>();
         p->time = M(2);
         // A flag set to false is present: it is expected as a bool, whereas the unset flag in the
         // test above was null.
         p->relative = false;
         return p;
       },
       R"({"positions":[],"velocities":[],"time":{"value":2,"unit":null},"relative":false})",
       "positions:array velocities:array time:document relative:bool"},
      {"call in an item",
       [] {
         auto a = make_value<AsciiPvtCallAction>();
         a->bufferNumber = 2;
         // The setter also tells ItemHolding which of the two variants to create, here the full
         // one.
         return ItemHolding(std::move(a), &AsciiPvtSequenceItem::SetPvtCallAction);
       },
       R"({"variantValueType":"PvtCallAction","pvtPointValue":null,"pvtCallActionValue":{"bufferNumber":2},)"
       R"("pvtSetDigitalOutputActionValue":null,"pvtSetAllDigitalOutputsActionValue":null,)"
       R"("pvtSetAnalogOutputActionValue":null,"pvtSetAllAnalogOutputsActionValue":null,)"
       R"("pvtCancelOutputScheduleActionValue":null,"pvtCancelAllOutputsScheduleActionValue":null})",
       holding("pvtCallActionValue")},
      {"digital output in a partial item",
       [] {
         auto a = make_value<AsciiPvtSetDigitalOutputAction>();
         a->channel = 3;
         a->value = AsciiDigitalOutputAction::Toggle;
         a->delay = M(10);
         // Off has the number 0, so this shows that a present zero is written as 0 and not as
         // null.
         a->futureValue = AsciiDigitalOutputAction::Off;
         // The partial variant has pvtPartialPointValue where the full one has pvtPointValue, so
         // the helper holding does not fit and the row spells out its kinds.
         return ItemHolding(std::move(a), &AsciiPvtPartialSequenceItem::SetPvtSetDigitalOutputAction);
       },
       R"({"variantValueType":"PvtSetDigitalOutputAction","pvtPartialPointValue":null,"pvtCallActionValue":null,)"
       R"("pvtSetDigitalOutputActionValue":{"channel":3,"value":2,"delay":{"value":10,"unit":null},"futureValue":0},)"
       R"("pvtSetAllDigitalOutputsActionValue":null,"pvtSetAnalogOutputActionValue":null,)"
       R"("pvtSetAllAnalogOutputsActionValue":null,"pvtCancelOutputScheduleActionValue":null,)"
       R"("pvtCancelAllOutputsScheduleActionValue":null})",
       "variantValueType:string pvtPartialPointValue:null pvtCallActionValue:null "
       "pvtSetDigitalOutputActionValue:document pvtSetAllDigitalOutputsActionValue:null "
       "pvtSetAnalogOutputActionValue:null pvtSetAllAnalogOutputsActionValue:null "
       "pvtCancelOutputScheduleActionValue:null pvtCancelAllOutputsScheduleActionValue:null"},
      {"analog output",
       [] {
         // Actions are records in their own right and can be encoded without an item around them.
         auto a = std::make_unique<AsciiPvtSetAnalogOutputAction>();
         a->channel = 1;
         // The value is required for this action, while delay and futureValue may stay null.
         a->value = M(2.5, "Voltage:volts");
         return a;
       },
       R"({"channel":1,"value":{"value":2.5,"unit":"Voltage:volts"},"delay":null,"futureValue":null})",
       "channel:int32 value:document delay:null futureValue:null"},
      {"all analog outputs with empty future values",
       [] {
         auto a = std::make_unique<AsciiPvtSetAllAnalogOutputsAction>();
         a->values.push_back(M(1));
         // Creates the list without items, which is written as []. The digital row that follows
         // leaves its list alone and gets null.
         a->futureValues.emplace();
         return a;
       },
       R"({"values":[{"value":1,"unit":null}],"delay":null,"futureValues":[]})",
       "values:array delay:null futureValues:array"},
      {"all digital outputs without future values",
       [] {
         auto a = std::make_unique<AsciiPvtSetAllDigitalOutputsAction>();
         // The values are plain enumerations here, not measurements, so the list holds numbers.
         a->values = {AsciiDigitalOutputAction::On};
         return a;
       },
       R"({"values":[1],"delay":null,"futureValues":null})", "values:array delay:null futureValues:null"},
      {"cancel one schedule",
       [] {
         auto a = std::make_unique<AsciiPvtCancelOutputScheduleAction>();
         a->channel = 4;
         // Port types are written as numbers: AnalogOutput as 2 here, DigitalOutput as 4 in the
         // next row.
         a->ioType = AsciiIoPortType::AnalogOutput;
         return a;
       },
       R"({"channel":4,"ioType":2})", "channel:int32 ioType:int32"},
      {"cancel flagged schedules",
       [] {
         auto a = std::make_unique<AsciiPvtCancelAllOutputsScheduleAction>();
         a->ioType = AsciiIoPortType::DigitalOutput;
         // The flags alternate, so a reversed value or a shortened list would change the text.
         a->cancel = std::vector<qbool>{true, false, true};
         return a;
       },
       R"({"ioType":4,"cancel":[true,false,true]})", "ioType:int32 cancel:array"},
      {"partial csv",
       [] {
         auto c = std::make_unique<AsciiPvtPartialCsvData>();
         auto p = make_value<AsciiPvtPartialPoint>();
         // The null velocity must survive inside the point, the item and the CSV data, as all
         // three are of the partial kind.
         p->velocities.push_back(nullptr);
         c->sequenceData.push_back(make_value<AsciiPvtPartialSequenceItem>());
         // The point is moved into the item and must not be used here afterwards.
         c->sequenceData[0]->SetPvtPartialPoint(std::move(p));
         c->seriesNames = {"time", "x"};
         return c;
       },
       R"({"sequenceData":[{"variantValueType":"PvtPartialPoint","pvtPartialPointValue":)"
       R"({"positions":[],"velocities":[null],"time":null,"relative":null},"pvtCallActionValue":null,)"
       R"("pvtSetDigitalOutputActionValue":null,"pvtSetAllDigitalOutputsActionValue":null,)"
       R"("pvtSetAnalogOutputActionValue":null,"pvtSetAllAnalogOutputsActionValue":null,)"
       R"("pvtCancelOutputScheduleActionValue":null,"pvtCancelAllOutputsScheduleActionValue":null}],)"
       R"("seriesNames":["time","x"]})",
       "sequenceData:array seriesNames:array"},
      {"axis definition, type absent",
       [] {
         auto a = std::make_unique<AsciiPvtAxisDefinition>();
         // The axis type is left unset and expected as null, so a reader can tell it from a type
         // with the number 0.
         a->axisNumber = 2;
         return a;
       },
       R"({"axisNumber":2,"axisType":null})", "axisNumber:int32 axisType:null"},
      {"axis definition, lockstep",
       [] {
         auto a = std::make_unique<AsciiPvtAxisDefinition>();
         a->axisNumber = 1;
         // Here the type is present and written as 1; the kind in the last column changes from
         // null to int32 accordingly.
         a->axisType = AsciiPvtAxisType::Lockstep;
         return a;
       },
       R"({"axisNumber":1,"axisType":1})", "axisNumber:int32 axisType:int32"},
      {"buffer axis units",
       [] {
         auto u = std::make_unique<AsciiPvtBufferAxisUnits>();
         u->axisNumber = 1;
         // The units are plain strings in this record, without a measurement around them.
         u->positionUnits = "Length:millimetres";
         u->velocityUnits = "Velocity:millimetres per second";
         return u;
       },
       R"({"axisNumber":1,"positionUnits":"Length:millimetres","velocityUnits":"Velocity:millimetres per second"})",
       "axisNumber:int32 positionUnits:string velocityUnits:string"},
  });
}

// The rows show three outcomes: a value is filled in, null is kept, or the input is refused. A
// full point without a relative flag gets false, where a partial point keeps null. A null cancel
// list stays null, while null values, positions or CSV lists become []. Tags must match exactly:
// "pvtPoint" fails because of its first letter, and "PvtPoint" is unknown to the partial variant.
TEST(PvtRecords, ValidationAndNormalisation) {
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* input;
    // Holds FAIL with the status text, or the normalised JSON. The text for an empty tag ends with
    // a colon and a space.
    const char* want;
  } cases[] = {
      // Points and actions.
      {ReencodeJson<AsciiPvtPoint>, R"({"velocities":[null],"time":{}})",
       "FAIL Required item in property Velocities of PvtPoint is nil"},
      {ReencodeJson<AsciiPvtPoint>, R"({"positions":[{}]})", "FAIL Required property Time of PvtPoint is nil"},
      {ReencodeJson<AsciiPvtPoint>, R"({"positions":null,"time":{"value":1}})",
       R"({"positions":[],"velocities":[],"time":{"value":1,"unit":null},"relative":false})"},
      {ReencodeJson<AsciiPvtSetAnalogOutputAction>, R"({"channel":1})",
       "FAIL Required property Value of PvtSetAnalogOutputAction is nil"},
      {ReencodeJson<AsciiPvtSetAllAnalogOutputsAction>, R"({"values":[null]})",
       "FAIL Required item in property Values of PvtSetAllAnalogOutputsAction is nil"},
      {ReencodeJson<AsciiPvtSetAllAnalogOutputsAction>, R"({"values":null,"futureValues":[{},null]})",
       "FAIL Required item in property FutureValues of PvtSetAllAnalogOutputsAction is nil"},
      {ReencodeJson<AsciiPvtCancelAllOutputsScheduleAction>, R"({"ioType":4,"cancel":null})",
       R"({"ioType":4,"cancel":null})"},
      // Variant checks, in their order: tag, held alternative, its content, unused ones.
      {ReencodeJson<AsciiPvtSequenceItem>, R"({})", "FAIL Invalid variant type tag: "},
      {ReencodeJson<AsciiPvtSequenceItem>, R"({"variantValueType":"PvtPartialPoint"})",
       "FAIL Invalid variant type tag: PvtPartialPoint"},
      {ReencodeJson<AsciiPvtSequenceItem>, R"({"variantValueType":"pvtPoint","pvtPointValue":{"time":{}}})",
       "FAIL Invalid variant type tag: pvtPoint"},
      {ReencodeJson<AsciiPvtPartialSequenceItem>, R"({"variantValueType":"PvtPoint"})",
       "FAIL Invalid variant type tag: PvtPoint"},
      {ReencodeJson<AsciiPvtSequenceItem>, R"({"variantValueType":"PvtPoint"})",
       "FAIL Required property PvtPointValue of variant PvtSequenceItem is nil"},
      {ReencodeJson<AsciiPvtPartialSequenceItem>, R"({"variantValueType":"PvtPartialPoint"})",
       "FAIL Required property PvtPartialPointValue of variant PvtPartialSequenceItem is nil"},
      {ReencodeJson<AsciiPvtSequenceItem>, R"({"variantValueType":"PvtCancelAllOutputsScheduleAction"})",
       "FAIL Required property PvtCancelAllOutputsScheduleActionValue of variant PvtSequenceItem is nil"},
      {ReencodeJson<AsciiPvtSequenceItem>,
       R"({"variantValueType":"PvtPoint","pvtPointValue":{"time":{}},"pvtCallActionValue":{}})",
       "FAIL Unused property PvtCallActionValue of variant PvtSequenceItem should not be set"},
      {ReencodeJson<AsciiPvtPartialSequenceItem>,
       R"({"variantValueType":"PvtCallAction","pvtCallActionValue":{},"pvtPartialPointValue":{}})",
       "FAIL Unused property PvtPartialPointValue of variant PvtPartialSequenceItem should not be set"},
      // The held action is validated before the unused alternatives are looked at.
      {ReencodeJson<AsciiPvtSequenceItem>,
       R"({"variantValueType":"PvtSetAnalogOutputAction","pvtSetAnalogOutputActionValue":{},"pvtPointValue":{}})",
       "FAIL Required property Value of PvtSetAnalogOutputAction is nil"},
      // CSV data validates each item in turn.
      {ReencodeJson<AsciiPvtCsvData>, R"({"sequenceData":[null]})",
       "FAIL Required item in property SequenceData of PvtCsvData is nil"},
      {ReencodeJson<AsciiPvtPartialCsvData>, R"({"sequenceData":[null]})",
       "FAIL Required item in property SequenceData of PvtPartialCsvData is nil"},
      {ReencodeJson<AsciiPvtCsvData>,
       R"({"sequenceData":[{"variantValueType":"PvtCallAction","pvtCallActionValue":{}},{"variantValueType":"X"}]})",
       "FAIL Invalid variant type tag: X"},
      {ReencodeJson<AsciiPvtCsvData>, R"({"sequenceData":null,"seriesNames":null})",
       R"({"sequenceData":[],"seriesNames":[]})"},
  };
  // Many rows use the same type, so the input is printed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

// First puts a point into the item and then a call, so that the second setter has something to
// clear.
TEST(PvtRecords, VariantAccessors) {
  AsciiPvtSequenceItem item;
  auto point = make_value<AsciiPvtPoint>();
  // A full point is only valid with a time.
  point->time = M(1);
  item.SetPvtPoint(std::move(point));
  // Proves that the point was really held; without this the later check for an empty pvtPointValue
  // would also pass if the first setter had done nothing.
  ASSERT_TRUE(item.GetPvtPoint().ok());

  // The setter takes the record over without copying it and clears the rest.
  auto call = make_value<AsciiPvtCallAction>();
  // Remembers the address before the move, because call no longer owns the record afterwards.
  AsciiPvtCallAction* raw = call.get();
  item.SetPvtCallAction(std::move(call));
  EXPECT_EQ(item.GetVariantValueType(), "PvtCallAction");
  // The same address means that the getter returns the record that was passed in, and not a copy
  // of it.
  EXPECT_EQ(item.GetPvtCallAction().value, raw);
  EXPECT_FALSE(item.pvtPointValue);

  // Asking for an alternative that is not held gives a status naming the requested type and the
  // current tag. A newly created item has an empty tag, so nothing follows "actual type: " in the
  // last two rows.
  struct Case {
    // Held by value, so the rows remain usable after the temporary items they were taken from are
    // gone.
    dto::Status status;
    const char* text;
  } cases[] = {
      {item.GetPvtPoint().status, "Variant does not hold an instance of *PvtPoint; actual type: PvtCallAction"},
      {item.GetPvtCancelAllOutputsScheduleAction().status,
       "Variant does not hold an instance of *PvtCancelAllOutputsScheduleAction; actual type: PvtCallAction"},
      {AsciiPvtPartialSequenceItem().GetPvtPartialPoint().status,
       "Variant does not hold an instance of *PvtPartialPoint; actual type: "},
      {AsciiPvtPartialSequenceItem().GetPvtSetAnalogOutputAction().status,
       "Variant does not hold an instance of *PvtSetAnalogOutputAction; actual type: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.text(), c.text);
  // A failed getter hands out a null pointer along with its status, so a caller has to check the
  // status before using the value.
  EXPECT_EQ(item.GetPvtPoint().value, nullptr);
}

}  // namespace
