// Records of the setting paths, and how multi-setting results are reduced
// to one value per setting.
#include <gtest/gtest.h>

#include "dto/requests_settings.h"
#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;

// Leaving out the unit keeps the optional empty, which encodes as null, while passing "" stores a
// present but empty unit that encodes as "". The two forms must stay apart, because the by-type
// test expects both in one request. The axes field is left alone here, so it encodes as null
// unless the test fills it in.
value_ptr<AsciiGetSetting> Setting(const char* name, std::optional<std::string> unit = {}) {
  auto s = make_value<AsciiGetSetting>();
  s->setting = name;
  s->unit = std::move(unit);
  return s;
}

// SetDouble writes the type tag together with the number. TypedDouble(0.5) therefore encodes with
// variantValueType "double" and doubleValue 0.5, while the int64, bool and string members keep 0,
// false and "".
value_ptr<AsciiTypedSetting> TypedDouble(double v) {
  auto t = make_value<AsciiTypedSetting>();
  t->SetDouble(v);
  return t;
}

// Each row holds a label, a factory for a filled record, the exact JSON text and the name and type
// of each top-level field in the binary form. The factories leave some fields unset on purpose, so
// the expected text also fixes the defaults: 0 for numbers, false for flags, "" for plain strings,
// null for optionals and [] for lists. A new field in a record changes both expected strings.
TEST(SettingRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"get",
       [] {
         auto r = std::make_unique<DeviceGetSettingRequest>();
         r->interfaceId = 1;
         r->device = 2;
         r->axis = 1;
         r->setting = "pos";
         r->unit = "Length:millimetres";
         return r;
       },
       R"({"interfaceId":1,"device":2,"axis":1,"setting":"pos","unit":"Length:millimetres"})",
       "interfaceId:int32 device:int32 axis:int32 setting:string unit:string"},
      {"set",
       [] {
         auto r = std::make_unique<DeviceSetSettingRequest>();
         r->device = 2;
         r->setting = "maxspeed";
         // 1.25 is exact in binary, so its decimal text has no rounding noise to depend on.
         r->value = 1.25;
         return r;
       },
       R"({"interfaceId":0,"device":2,"axis":0,"setting":"maxspeed","value":1.25,"unit":""})",
       "interfaceId:int32 device:int32 axis:int32 setting:string value:double unit:string"},
      {"set bool",
       [] {
         auto r = std::make_unique<DeviceSetSettingBoolRequest>();
         r->setting = "comm.alert";
         r->value = true;
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"setting":"comm.alert","value":true})",
       "interfaceId:int32 device:int32 axis:int32 setting:string value:bool"},
      {"set int",
       [] {
         auto r = std::make_unique<DeviceSetSettingIntRequest>();
         r->setting = "pos";
         // The value is above 2147483647, the largest int32, so the row breaks if the field or
         // either encoder narrows it to 32 bits.
         r->value = 5000000000LL;
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"setting":"pos","value":5000000000})",
       "interfaceId:int32 device:int32 axis:int32 setting:string value:int64"},
      {"set str",
       [] {
         auto r = std::make_unique<DeviceSetSettingStrRequest>();
         r->setting = "comm.label";
         r->value = "a<b";
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"setting":"comm.label","value":"a\u003cb"})",
       "interfaceId:int32 device:int32 axis:int32 setting:string value:string"},
      {"convert",
       [] {
         auto r = std::make_unique<DeviceConvertSettingRequest>();
         r->setting = "pos";
         r->unit = "Length:millimetres";
         // A whole double prints as -3 without a decimal point in JSON, yet it remains a double in
         // the binary form. The type list is what tells it apart from an integer.
         r->value = -3;
         // Only one of the two neighbouring flags is set. If round and fromNative were swapped in
         // the record, the expected text would no longer match.
         r->round = true;
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"setting":"pos","unit":"Length:millimetres",)"
       R"("value":-3,"fromNative":false,"round":true})",
       "interfaceId:int32 device:int32 axis:int32 setting:string unit:string value:double "
       "fromNative:bool round:bool"},
      {"multi get",
       [] {
         auto r = std::make_unique<DeviceMultiGetSettingRequest>();
         r->axis = 2;
         // The nested setting has neither axes nor unit, and both come out as explicit nulls
         // instead of being dropped from the object.
         r->settings.push_back(Setting("pos"));
         // emplace_back returns a reference to the new element, which is filled in place. The
         // reference is good only until the vector grows again, so the fields are set before
         // anything else is added.
         auto& a = r->axisSettings.emplace_back(make_value<AsciiGetAxisSetting>());
         a->setting = "maxspeed";
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":2,"settings":[{"setting":"pos","axes":null,"unit":null}],)"
       R"("axisSettings":[{"setting":"maxspeed","unit":null}]})",
       "interfaceId:int32 device:int32 axis:int32 settings:array axisSettings:array"},
      {"results",
       [] {
         auto r = std::make_unique<GetSettingResults>();
         auto& x = r->results.emplace_back(make_value<AsciiGetSettingResult>());
         x->setting = "pos";
         // The list mixes a whole and a fractional double to show that each prints in its shortest
         // form, 1 and 2.5, within the same array. The unit of a result is a plain string with
         // default "", unlike the nullable unit of a requested setting.
         x->values = {1, 2.5};
         return r;
       },
       R"({"results":[{"setting":"pos","values":[1,2.5],"unit":""}]})", "results:array"},
      {"axis results",
       [] {
         auto r = std::make_unique<GetAxisSettingResults>();
         auto& x = r->results.emplace_back(make_value<AsciiGetAxisSettingResult>());
         x->setting = "pos";
         // An axis result carries one number where a setting result carries a list, so the JSON
         // has "value":7 and not an array.
         x->value = 7;
         return r;
       },
       R"({"results":[{"setting":"pos","value":7,"unit":""}]})", "results:array"},
      {"typed results",
       [] {
         auto r = std::make_unique<GetSettingsTypedResponse>();
         auto& x = r->values.emplace_back(make_value<AsciiGetSettingTypedResult>());
         x->setting = "pos";
         // Every member of the variant is written whatever its tag says, so a reader has to look
         // at variantValueType before it picks a member.
         x->values.push_back(TypedDouble(0.5));
         return r;
       },
       R"({"values":[{"setting":"pos","values":[{"variantValueType":"double","doubleValue":0.5,)"
       R"("int64Value":0,"boolValue":false,"stringValue":""}],"unit":""}]})",
       "values:array"},
      {"typed axis results",
       [] {
         auto r = std::make_unique<GetAxisSettingsTypedResponse>();
         auto& x = r->values.emplace_back(make_value<AsciiGetAxisSettingTypedResult>());
         x->setting = "pos";
         // Here the variant sits directly in the result instead of in a list. It has to be set,
         // because a typed axis result without a value is refused when read.
         x->value = TypedDouble(0.5);
         return r;
       },
       R"({"values":[{"setting":"pos","value":{"variantValueType":"double","doubleValue":0.5,)"
       R"("int64Value":0,"boolValue":false,"stringValue":""},"unit":""}]})",
       "values:array"},
      {"typed one",
       [] {
         auto r = std::make_unique<TypedSettingResponse>();
         // emplace() creates the variant inside the response and returns a reference to it, which
         // SetString then tags and fills in one chain. The unused numeric members still appear in
         // the text, as 0.
         r->value.emplace().SetString("x");
         return r;
       },
       R"({"value":{"variantValueType":"string","doubleValue":0,"int64Value":0,"boolValue":false,)"
       R"("stringValue":"x"}})",
       "value:document"},
      {"by type",
       [] {
         auto r = std::make_unique<DeviceGetManyByTypeRequest>();
         r->interfaceId = 1;
         r->device = 2;
         // Only one of the four lists is filled, which shows that the empty ones are written as []
         // and not as null. This record has no axis field, so none appears in either encoding.
         r->boolSettings.push_back(Setting("comm.alert"));
         return r;
       },
       R"({"interfaceId":1,"device":2,"floatSettings":[],"intSettings":[],)"
       R"("boolSettings":[{"setting":"comm.alert","axes":null,"unit":null}],"stringSettings":[]})",
       "interfaceId:int32 device:int32 floatSettings:array intSettings:array boolSettings:array "
       "stringSettings:array"},
      {"unit conversions",
       [] {
         auto r = std::make_unique<DeviceSetUnitConversionsRequest>();
         // The key has no special meaning to the encoder: its text is carried through unchanged
         // like that of other string fields.
         r->key = "ignored";
         // The conversions are separate objects held by the list, so the new one is filled through
         // the reference that emplace_back returns.
         auto& f = r->conversions.emplace_back(make_value<AsciiConversionFactor>());
         f->setting = "pos";
         f->value = 10;
         f->unit = "Length:millimetres";
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"key":"ignored","conversions":[{"setting":"pos",)"
       R"("value":10,"unit":"Length:millimetres"}]})",
       "interfaceId:int32 device:int32 axis:int32 key:string conversions:array"},
  });
}

// The table above names top-level types only, so this test looks inside the lists. It encodes to
// BSON, has the bytes described by a separate reader and compares each nested path, type and
// value. BSON stores an array as a document keyed by decimal index, hence paths such as
// settings.0.axes.1.
TEST(SettingRecords, NestedSettingListsMatchTheIndependentCodec) {
  DeviceMultiGetSettingRequest r;
  r.interfaceId = 3;
  r.device = 1;
  auto s = Setting("pos", "Length:millimetres");
  // With axes present the field becomes an array of int32. Left unset it would be null, as in the
  // "multi get" row.
  s->axes = std::vector<int32_t>{1, 2};
  // The setting is moved into the request, so s must not be used after this line.
  r.settings.push_back(std::move(s));
  auto bytes = r.ToBytes();
  // The test stops here on failure, since the bytes are of no use for the comparison below if
  // encoding went wrong.
  ASSERT_TRUE(bytes.ok()) << bytes.status.text();
  EXPECT_EQ(testsupport::DescribeBson(bytes.value),
            "interfaceId int32 3\n"
            "device int32 1\n"
            "axis int32 0\n"
            "settings array\n"
            "settings.0 document\n"
            "settings.0.setting string pos\n"
            "settings.0.axes array\n"
            "settings.0.axes.0 int32 1\n"
            "settings.0.axes.1 int32 2\n"
            "settings.0.unit string Length:millimetres\n"
            "axisSettings array");
  // The helper returns a text listing what differs, so the empty string means that the record
  // survived the round trip.
  EXPECT_EQ(testsupport::RoundTripProblems(r), "");
}

// Each row reads JSON into a record and writes it out again, which yields either normalised JSON
// or "FAIL " followed by the error text. Null or absent lists become [], and absent optionals
// become null. A null item inside a list is refused, and so is a missing required value. Messages
// use capitalised property names, and nested types appear without their Ascii prefix, as in
// GetSettingTypedResult.
TEST(SettingRecords, ValidationAndNormalisation) {
  struct Case {
    // ReencodeJson is a template with one instance per record type, but all instances share this
    // signature. A plain function pointer lets one table cover the different records.
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      {ReencodeJson<DeviceMultiGetSettingRequest>, R"({"settings":[null]})",
       "FAIL Required item in property Settings of DeviceMultiGetSettingRequest is nil"},
      {ReencodeJson<DeviceMultiGetSettingRequest>, R"({"axisSettings":[null]})",
       "FAIL Required item in property AxisSettings of DeviceMultiGetSettingRequest is nil"},
      // The first failing field is reported.
      {ReencodeJson<DeviceMultiGetSettingRequest>, R"({"axisSettings":[null],"settings":[null]})",
       "FAIL Required item in property Settings of DeviceMultiGetSettingRequest is nil"},
      {ReencodeJson<DeviceMultiGetSettingRequest>, R"({"settings":[{"setting":"pos"}]})",
       R"({"interfaceId":0,"device":0,"axis":0,"settings":[{"setting":"pos","axes":null,)"
       R"("unit":null}],"axisSettings":[]})"},
      {ReencodeJson<DeviceGetManyByTypeRequest>, R"({"floatSettings":[null]})",
       "FAIL Required item in property FloatSettings of DeviceGetManyByTypeRequest is nil"},
      {ReencodeJson<DeviceGetManyByTypeRequest>, R"({"intSettings":[null]})",
       "FAIL Required item in property IntSettings of DeviceGetManyByTypeRequest is nil"},
      {ReencodeJson<DeviceGetManyByTypeRequest>, R"({"boolSettings":[null]})",
       "FAIL Required item in property BoolSettings of DeviceGetManyByTypeRequest is nil"},
      {ReencodeJson<DeviceGetManyByTypeRequest>, R"({"stringSettings":[null]})",
       "FAIL Required item in property StringSettings of DeviceGetManyByTypeRequest is nil"},
      {ReencodeJson<GetSettingResults>, R"({"results":[null]})",
       "FAIL Required item in property Results of GetSettingResults is nil"},
      {ReencodeJson<GetSettingResults>, R"({"results":[{"setting":"pos","values":null}]})",
       R"({"results":[{"setting":"pos","values":[],"unit":""}]})"},
      {ReencodeJson<GetAxisSettingResults>, R"({"results":[null]})",
       "FAIL Required item in property Results of GetAxisSettingResults is nil"},
      {ReencodeJson<GetSettingsTypedResponse>, R"({"values":[null]})",
       "FAIL Required item in property Values of GetSettingsTypedResponse is nil"},
      {ReencodeJson<GetSettingsTypedResponse>, R"({"values":[{"values":[null]}]})",
       "FAIL Required item in property Values of GetSettingTypedResult is nil"},
      {ReencodeJson<GetSettingsTypedResponse>,
       R"({"values":[{"values":[{"variantValueType":"float"}]}]})",
       "FAIL Invalid variant type tag: float"},
      {ReencodeJson<GetAxisSettingsTypedResponse>, R"({"values":[null]})",
       "FAIL Required item in property Values of GetAxisSettingsTypedResponse is nil"},
      {ReencodeJson<GetAxisSettingsTypedResponse>, R"({"values":[{"setting":"pos"}]})",
       "FAIL Required property Value of GetAxisSettingTypedResult is nil"},
      {ReencodeJson<TypedSettingResponse>, R"({"value":null})",
       "FAIL Required property Value of TypedSettingResponse is nil"},
      {ReencodeJson<TypedSettingResponse>, R"({"value":{"variantValueType":""}})",
       "FAIL Invalid variant type tag: "},
      {ReencodeJson<DeviceSetUnitConversionsRequest>, R"({"conversions":[null]})",
       "FAIL Required item in property Conversions of DeviceSetUnitConversionsRequest is nil"},
      {ReencodeJson<DeviceSetUnitConversionsRequest>, R"({"conversions":null})",
       R"({"interfaceId":0,"device":0,"axis":0,"key":"","conversions":[]})"},
  };
  // The input is printed with a mismatch because several rows expect similar messages, and it
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

// The conversion keeps order, setting names and units, and it either converts the whole list or
// returns an error. The steps build on one another: all grows from two good results to include an
// empty one and then a null one, so their order matters.
TEST(SettingRecords, AxisResultsTakeTheFirstValueOfEachResult) {
  GetSettingResults all;
  auto add = [&](const char* name, std::vector<double> values, const char* unit) {
    auto& r = all.results.emplace_back(make_value<AsciiGetSettingResult>());
    r->setting = name;
    r->values = std::move(values);
    r->unit = unit;
  };
  // Two values are given so that taking the first is visible: 3 is kept and 4 is dropped. The
  // second setting has one value and no unit, which shows that an empty unit is carried over as
  // well.
  add("pos", {3, 4}, "Length:millimetres");
  add("maxspeed", {9}, "");

  // The function returns a pair of result and optional error, and the error must be tested before
  // the result is used.
  auto [axis, err] = GetAxisSettingResults::FromSettingResults(all);
  ASSERT_FALSE(err);
  EXPECT_EQ(testsupport::JsonOf(axis),
            R"({"results":[{"setting":"pos","value":3,"unit":"Length:millimetres"},)"
            R"({"setting":"maxspeed","value":9,"unit":""}]})");

  // A result without values has no first value: an error naming the
  // setting, never a read past the end.
  add("accel", {}, "");
  // The two good results are still at the front of the list when the empty "accel" result is
  // reached.
  auto [none, err2] = GetAxisSettingResults::FromSettingResults(all);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Type(), Errors::InvalidData);
  EXPECT_EQ(err2->Message(), "The device returned no value for setting \"accel\".");
  // The error leaves no partial output. Although "pos" and "maxspeed" could be converted, neither
  // is handed back.
  EXPECT_TRUE(none.results.empty());

  // A missing result is reported, never skipped (which would shift the rest).
  all.results.insert(all.results.begin(), nullptr);
  // The null entry now stands before the empty "accel" result and is met first. That is why the
  // error is InternalError and not the InvalidData of the previous step.
  EXPECT_EQ(GetAxisSettingResults::FromSettingResults(all).second->Type(), Errors::InternalError);
}

// The same reduction for typed values: the first variant of each list becomes the single value of
// the axis result, with its type tag kept. Here 1.5 is taken and 2.5 is dropped.
TEST(SettingRecords, TypedAxisResultsTakeTheFirstValueOfEachResult) {
  GetSettingsTypedResponse all;
  // r refers to an element inside all.values and is used to the end of the test. It stays valid
  // because no further element is added to that vector.
  auto& r = all.values.emplace_back(make_value<AsciiGetSettingTypedResult>());
  r->setting = "pos";
  r->unit = "Length:millimetres";
  r->values.push_back(TypedDouble(1.5));
  r->values.push_back(TypedDouble(2.5));

  auto [axis, err] = GetAxisSettingsTypedResponse::FromTypedResponse(all);
  ASSERT_FALSE(err);
  // The size is asserted first, because the lines below index element 0 and would read past the
  // end of an empty list.
  ASSERT_EQ(axis.values.size(), 1u);
  EXPECT_EQ(axis.values[0]->setting, "pos");
  EXPECT_EQ(axis.values[0]->unit, "Length:millimetres");
  EXPECT_EQ(axis.values[0]->value->GetDouble().value, 1.5);
  // The copy is independent of the source.
  r->values[0]->SetDouble(8);
  EXPECT_EQ(axis.values[0]->value->GetDouble().value, 1.5);

  // The result itself stays in the list but has no values left, so the conversion must name the
  // setting in an error.
  r->values.clear();
  auto [none, err2] = GetAxisSettingsTypedResponse::FromTypedResponse(all);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Message(), "The device returned no value for setting \"pos\".");
}

// A request grouped by type has to become one flat list. The joined order is floats, integers,
// booleans, then strings, and the expected JSON fixes it. The flat request also gains an axis
// field, which stays 0 since the grouped one has none.
TEST(SettingRecords, ByTypeRequestJoinsListsAndRefusesUnitsOnUnconvertibleTypes) {
  DeviceGetManyByTypeRequest r;
  r.interfaceId = 4;
  r.device = 2;
  r.floatSettings.push_back(Setting("pos", "Length:millimetres"));
  // The empty unit counts as no unit in the check below, but the joined request still carries it
  // as "" and not as null.
  r.intSettings.push_back(Setting("resolution", ""));
  r.boolSettings.push_back(Setting("comm.alert"));
  r.stringSettings.push_back(Setting("comm.label"));
  EXPECT_FALSE(r.CheckUnits()) << "an empty or absent unit is fine";

  DeviceMultiGetSettingRequest multi = r.ToMultiGetRequest();
  EXPECT_EQ(testsupport::JsonOf(multi),
            R"({"interfaceId":4,"device":2,"axis":0,"settings":[)"
            R"({"setting":"pos","axes":null,"unit":"Length:millimetres"},)"
            R"({"setting":"resolution","axes":null,"unit":""},)"
            R"({"setting":"comm.alert","axes":null,"unit":null},)"
            R"({"setting":"comm.label","axes":null,"unit":null}],"axisSettings":[]})");

  struct Case {
    // A pointer to member picks the list that a row modifies, so the same loop body serves all
    // three types. Float settings have no row because the request above already passes with a unit
    // on "pos".
    std::vector<value_ptr<AsciiGetSetting>> DeviceGetManyByTypeRequest::*list;
    const char* want;
  } cases[] = {
      {&DeviceGetManyByTypeRequest::intSettings,
       "Unit conversion is not supported for integer settings. Setting \"x\" requested unit "
       "\"Length:millimetres\"."},
      {&DeviceGetManyByTypeRequest::boolSettings,
       "Unit conversion is not supported for boolean settings. Setting \"x\" requested unit "
       "\"Length:millimetres\"."},
      {&DeviceGetManyByTypeRequest::stringSettings,
       "Unit conversion is not supported for string settings. Setting \"x\" requested unit "
       "\"Length:millimetres\"."},
  };
  for (const auto& c : cases) {
    // Each row works on a fresh copy. If the bad setting were added to r itself, the integer error
    // of the first row would still be there when the boolean and string rows run.
    DeviceGetManyByTypeRequest bad = r;
    (bad.*c.list).push_back(Setting("x", "Length:millimetres"));
    auto err = bad.CheckUnits();
    // The error is dereferenced next, so the test must stop here when there is none.
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err->Type(), Errors::NotSupported);
    EXPECT_EQ(err->Message(), c.want);
  }
}

}  // namespace
