// Records of the ASCII-protocol domain.
#include "dto/ascii.h"

#include <gtest/gtest.h>

#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::JsonOf;
using testsupport::ReencodeJson;

using testsupport::Make;

// Fills the fields shared by replies, unknown responses and alerts with the same values, so that
// their rows differ just in what the record type itself has.
template <class T>
void FillMessage(T& r) {
  r.deviceAddress = 1;
  r.axisNumber = 2;
  r.status = "BUSY";
  r.warningFlag = "WR";
  r.data = "12 34";
  // The requires test asks whether T has a replyFlag. Alert events have neither that nor
  // messageType, and if constexpr drops the branch for them, where a plain if would not compile.
  if constexpr (requires { r.replyFlag; }) {
    r.replyFlag = "OK";
    r.messageType = AsciiMessageType::Alert;
  }
}

// A row holds a name, a filled record, the expected JSON and the BSON kind of each field, with
// fields listed in record order. Fields that a row leaves unset show their defaults: 0, false, an
// empty string or list, or null for optional ones.
TEST(AsciiRecords, EveryRecordEncodesItsFieldsWithTheirWireKinds) {
  // Shared by the reply and the unknown response event, which have the same fields.
  const char* messageTypes =
      "deviceAddress:int32 axisNumber:int32 replyFlag:string status:string warningFlag:string "
      "data:string messageType:int32";
  // messageType appears as the number of the enum value, 2 for Alert.
  const char* messageJson =
      R"({"deviceAddress":1,"axisNumber":2,"replyFlag":"OK","status":"BUSY","warningFlag":"WR",)"
      R"("data":"12 34","messageType":2})";
  testsupport::ExpectRecordTable({
      {"device identity",
       Make<AsciiDeviceIdentity>([](auto& r) {
         r.deviceId = 50419;
         // The largest unsigned 32-bit value does not fit BSON's signed int32, which is why the
         // expected kind is int64.
         r.serialNumber = 4294967295u;
         r.name = "X-MCC4";
         r.axisCount = 4;
         // The firmware version is required and starts out empty, so emplace creates it before
         // major is set; minor and build stay 0.
         r.firmwareVersion.emplace().major = 7;
         r.isModified = true;
       }),
       R"({"deviceId":50419,"serialNumber":4294967295,"name":"X-MCC4","axisCount":4,)"
       R"("firmwareVersion":{"major":7,"minor":0,"build":0},"isModified":true,"isIntegrated":false})",
       "deviceId:int32 serialNumber:int64 name:string axisCount:int32 firmwareVersion:document "
       "isModified:bool isIntegrated:bool"},
      {"axis identity",
       Make<AsciiAxisIdentity>([](auto& r) {
         r.peripheralId = 70245;
         r.peripheralName = "LSM";
         // 3000000000 lies above 2147483647, so an encoder that used a signed 32-bit number would
         // turn it negative.
         r.peripheralSerialNumber = 3000000000u;
         r.isPeripheral = true;
         r.axisType = AsciiAxisType::Lamp;
         r.resolution = 4294967295u;
       }),
       R"({"peripheralId":70245,"peripheralName":"LSM","peripheralSerialNumber":3000000000,)"
       R"("isPeripheral":true,"axisType":4,"isModified":false,"resolution":4294967295})",
       "peripheralId:int32 peripheralName:string peripheralSerialNumber:int64 isPeripheral:bool "
       "axisType:int32 isModified:bool resolution:int64"},
      {"io info",
       Make<AsciiDeviceIOInfo>([](auto& r) {
         r.numberAnalogOutputs = 1;
         r.numberAnalogInputs = 2;
         r.numberDigitalOutputs = 3;
         r.numberDigitalInputs = 4;
       }),
       R"({"numberAnalogOutputs":1,"numberAnalogInputs":2,"numberDigitalOutputs":3,"numberDigitalInputs":4})",
       "numberAnalogOutputs:int32 numberAnalogInputs:int32 numberDigitalOutputs:int32 "
       "numberDigitalInputs:int32"},
      {"get setting",
       Make<AsciiGetSetting>([](auto& r) {
         r.setting = "pos";
         // The axes are an optional list and are assigned as a whole vector; left unset they would
         // be written as null.
         r.axes = std::vector<int32_t>{1, 2};
         r.unit = "Length:mm";
       }),
       R"({"setting":"pos","axes":[1,2],"unit":"Length:mm"})",
       "setting:string axes:array unit:string"},
      {"get axis setting", Make<AsciiGetAxisSetting>([](auto& r) { r.setting = "pos"; }),
       R"({"setting":"pos","unit":null})", "setting:string unit:null"},
      {"setting result",
       Make<AsciiGetSettingResult>([](auto& r) {
         r.setting = "pos";
         // A whole number in a list of doubles is written in JSON without a decimal point: -2, not
         // -2.0.
         r.values = {1.5, -2};
         r.unit = "Length:mm";
       }),
       R"({"setting":"pos","values":[1.5,-2],"unit":"Length:mm"})",
       "setting:string values:array unit:string"},
      {"axis setting result",
       Make<AsciiGetAxisSettingResult>([](auto& r) {
         r.setting = "pos";
         // The unit stays unset; in this result it is a plain string and comes out empty, where
         // the request above gives null.
         r.value = 0.25;
       }),
       R"({"setting":"pos","value":0.25,"unit":""})", "setting:string value:double unit:string"},
      {"int result",
       Make<AsciiGetSettingIntResult>([](auto& r) {
         r.setting = "pos";
         // The LL suffix is needed because shifting a 32-bit int by 40 is undefined; the result is
         // 1099511627776.
         r.values = {1LL << 40};
       }),
       R"({"setting":"pos","values":[1099511627776]})", "setting:string values:array"},
      {"bool result",
       Make<AsciiGetSettingBoolResult>([](auto& r) { r.values = {true, false}; }),
       R"({"setting":"","values":[true,false]})", "setting:string values:array"},
      {"string result",
       Make<AsciiGetSettingStringResult>([](auto& r) { r.values = {"a"}; }),
       R"({"setting":"","values":["a"]})", "setting:string values:array"},
      {"by type",
       Make<AsciiGetSettingsByTypeResult>([](auto& r) {
         // One default element goes into one list, and the other three still appear as empty
         // arrays and not as null.
         r.boolSettings.push_back(make_value<AsciiGetSettingBoolResult>());
       }),
       R"({"floatSettings":[],"intSettings":[],"boolSettings":[{"setting":"","values":[]}],"stringSettings":[]})",
       "floatSettings:array intSettings:array boolSettings:array stringSettings:array"},
      {"typed setting", Make<AsciiTypedSetting>([](auto& r) { r.SetInt64(-(1LL << 53)); }),
       R"({"variantValueType":"int64","doubleValue":0,"int64Value":-9007199254740992,)"
       R"("boolValue":false,"stringValue":""})",
       "variantValueType:string doubleValue:double int64Value:int64 boolValue:bool "
       "stringValue:string"},
      {"typed result",
       Make<AsciiGetSettingTypedResult>([](auto& r) {
         r.setting = "s";
         r.values.push_back(make_value<AsciiTypedSetting>());
         // List items are held through pointer-like values, so the setter is called with an arrow
         // on the item already stored. The tag becomes string and the other alternatives stay at 0
         // and false.
         r.values[0]->SetString("x");
       }),
       R"({"setting":"s","values":[{"variantValueType":"string","doubleValue":0,"int64Value":0,)"
       R"("boolValue":false,"stringValue":"x"}],"unit":""})",
       "setting:string values:array unit:string"},
      {"axis typed result",
       Make<AsciiGetAxisSettingTypedResult>([](auto& r) { r.value.emplace().SetDouble(2.5); }),
       R"({"setting":"","value":{"variantValueType":"double","doubleValue":2.5,"int64Value":0,)"
       R"("boolValue":false,"stringValue":""},"unit":""})",
       "setting:string value:document unit:string"},
      {"conversion factor",
       Make<AsciiConversionFactor>([](auto& r) {
         r.setting = "pos";
         // Written as 3 in JSON but as a double in BSON: the kind follows the field's type and not
         // the value.
         r.value = 3;
         r.unit = "Length:mm";
       }),
       R"({"setting":"pos","value":3,"unit":"Length:mm"})", "setting:string value:double unit:string"},
      {"io port label",
       Make<AsciiIoPortLabel>([](auto& r) {
         r.portType = AsciiIoPortType::DigitalOutput;
         r.channelNumber = 3;
         r.label = "valve";
       }),
       R"({"portType":4,"channelNumber":3,"label":"valve"})",
       "portType:int32 channelNumber:int32 label:string"},
      {"mock peripheral",
       Make<AsciiMockPeripheral>([](auto& r) {
         r.peripheralId = 70245;
         // Set to false explicitly, this optional comes out as false, while resolution, left
         // unset, comes out as null.
         r.isModified = false;
       }),
       R"({"peripheralId":70245,"isModified":false,"resolution":null})",
       "peripheralId:int32 isModified:bool resolution:null"},
      {"mock device",
       Make<AsciiMockDevice>([](auto& r) {
         r.deviceId = 30222;
         r.resolution = 64;
         // emplace creates the optional list before the push; the default peripheral inside shows
         // its own unset fields as null.
         r.peripherals.emplace().push_back(make_value<AsciiMockPeripheral>());
       }),
       R"({"deviceId":30222,"firmwareVersion":null,"isModified":null,"resolution":64,)"
       R"("peripherals":[{"peripheralId":0,"isModified":null,"resolution":null}]})",
       "deviceId:int32 firmwareVersion:null isModified:null resolution:int32 peripherals:array"},
      {"response", Make<AsciiResponse>([](auto& r) { FillMessage(r); }), messageJson, messageTypes},
      {"unknown response event", Make<AsciiUnknownResponseEvent>([](auto& r) { FillMessage(r); }),
       messageJson, messageTypes},
      {"alert event", Make<AsciiAlertEvent>([](auto& r) { FillMessage(r); }),
       R"({"deviceAddress":1,"axisNumber":2,"status":"BUSY","warningFlag":"WR","data":"12 34"})",
       "deviceAddress:int32 axisNumber:int32 status:string warningFlag:string data:string"},
      {"measurement sequence",
       Make<AsciiMeasurementSequence>([](auto& r) { r.values = {1e-7, 1e21}; }),
       R"({"values":[1e-7,1e+21],"unit":null})", "values:array unit:null"},
      {"capture properties",
       Make<AsciiOscilloscopeCaptureProperties>([](auto& r) {
         r.dataSource = AsciiOscilloscopeDataSource::Io;
         r.ioType = AsciiIoPortType::AnalogInput;
         r.ioChannel = 2;
       }),
       R"({"dataSource":1,"setting":"","axisNumber":0,"ioType":1,"ioChannel":2})",
       "dataSource:int32 setting:string axisNumber:int32 ioType:int32 ioChannel:int32"},
      {"stream axis",
       Make<AsciiStreamAxisDefinition>([](auto& r) {
         r.axisNumber = 1;
         r.axisType = AsciiStreamAxisType::Lockstep;
       }),
       R"({"axisNumber":1,"axisType":1})", "axisNumber:int32 axisType:int32"},
      {"trigger state",
       Make<AsciiTriggerState>([](auto& r) {
         r.condition = "when io di 1 == 1";
         r.actions = {"action a stop"};
         r.enabled = true;
         // The counters are signed, and -1 has to pass unchanged.
         r.firesTotal = -1;
         r.firesRemaining = -1;
       }),
       R"({"condition":"when io di 1 == 1","actions":["action a stop"],"enabled":true,)"
       R"("firesTotal":-1,"firesRemaining":-1})",
       "condition:string actions:array enabled:bool firesTotal:int32 firesRemaining:int32"},
      {"trigger enabled state",
       Make<AsciiTriggerEnabledState>([](auto& r) { r.firesRemaining = 0; }),
       R"({"enabled":false,"firesRemaining":0})", "enabled:bool firesRemaining:int32"},
  });
}

TEST(AsciiTypedSetting, SetterClearsTheOtherAlternativesInBothEncodings) {
  AsciiTypedSetting s;
  s.SetDouble(4.5);
  // The second setter has to undo the first: 4.5 must not remain in doubleValue, or the record
  // would carry two values under one tag.
  s.SetBool(true);
  EXPECT_EQ(JsonOf(s),
            R"({"variantValueType":"bool","doubleValue":0,"int64Value":0,"boolValue":true,"stringValue":""})");
  // The BSON form is checked field by field for the same state, including that unused alternatives
  // are written as zero values and not left out.
  EXPECT_EQ(testsupport::DescribeBson(s.ToBytes().value),
            "variantValueType string bool\n"
            "doubleValue double 0.0\n"
            "int64Value int64 0\n"
            "boolValue bool true\n"
            "stringValue string ");

  // Runs on from the bool state, so the true in boolValue has to be cleared on the way, and 1.5
  // after it.
  s.SetDouble(1.5);
  s.SetString("x");
  EXPECT_EQ(s.doubleValue, 0);
  EXPECT_FALSE(s.boolValue);
  EXPECT_EQ(s.GetString().value, "x");
}

TEST(AsciiTypedSetting, GettersReportTheTagActuallyHeld) {
  AsciiTypedSetting s;
  // This input carries values for both double and int64. Reading accepts it, and the tag decides
  // which getter succeeds.
  ASSERT_TRUE(s.FromBytesJson(R"({"variantValueType":"double","doubleValue":2,"int64Value":7})").ok());
  EXPECT_EQ(s.GetDouble().value, 2);
  EXPECT_TRUE(s.GetDouble().ok());
  auto i = s.GetInt64();
  // The 7 that was read is not handed out: the failed getter gives 0 and a status that names both
  // types.
  EXPECT_EQ(i.value, 0);
  EXPECT_EQ(i.status.text(), "Variant does not hold an instance of int64; actual type: double");
  s.SetInt64(3);
  // The requested type is called float64 in this text, while the actual type is given by its wire
  // tag, which for the same alternative is double.
  EXPECT_EQ(s.GetDouble().status.text(),
            "Variant does not hold an instance of float64; actual type: int64");
  EXPECT_EQ(s.GetBool().status.text(), "Variant does not hold an instance of bool; actual type: int64");
  EXPECT_EQ(s.GetString().status.text(),
            "Variant does not hold an instance of string; actual type: int64");
}

TEST(AsciiRecords, ValidationTexts) {
  // got is computed while the table is built: the JSON is read into the record and written again,
  // and a refusal comes back as FAIL plus the status text.
  struct Case {
    const char* name;
    std::string got;
    // Record names in these texts have no Ascii prefix and property names start with a capital,
    // unlike the JSON keys. In the row with two bad lists, stringSettings comes first in the
    // input, yet BoolSettings is reported, because the lists are checked in record order and not
    // in input order.
    const char* want;
  } cases[] = {
      {"tag is case-sensitive", ReencodeJson<AsciiTypedSetting>(R"({"variantValueType":"Double"})"),
       "FAIL Invalid variant type tag: Double"},
      {"empty tag", ReencodeJson<AsciiTypedSetting>(R"({"variantValueType":""})"),
       "FAIL Invalid variant type tag: "},
      {"tag inside a list",
       ReencodeJson<AsciiGetSettingTypedResult>(R"({"values":[{"variantValueType":"int32"}]})"),
       "FAIL Invalid variant type tag: int32"},
      {"null typed item", ReencodeJson<AsciiGetSettingTypedResult>(R"({"values":[null]})"),
       "FAIL Required item in property Values of GetSettingTypedResult is nil"},
      {"missing axis value", ReencodeJson<AsciiGetAxisSettingTypedResult>(R"({"setting":"a"})"),
       "FAIL Required property Value of GetAxisSettingTypedResult is nil"},
      {"axis value tag", ReencodeJson<AsciiGetAxisSettingTypedResult>(R"({"value":{}})"),
       "FAIL Invalid variant type tag: "},
      {"identity firmware", ReencodeJson<AsciiDeviceIdentity>(R"({"deviceId":1})"),
       "FAIL Required property FirmwareVersion of DeviceIdentity is nil"},
      {"null peripheral", ReencodeJson<AsciiMockDevice>(R"({"peripherals":[null]})"),
       "FAIL Required item in property Peripherals of MockDevice is nil"},
      {"float settings", ReencodeJson<AsciiGetSettingsByTypeResult>(R"({"floatSettings":[null]})"),
       "FAIL Required item in property FloatSettings of GetSettingsByTypeResult is nil"},
      {"int settings", ReencodeJson<AsciiGetSettingsByTypeResult>(R"({"intSettings":[null]})"),
       "FAIL Required item in property IntSettings of GetSettingsByTypeResult is nil"},
      {"lists in order",
       ReencodeJson<AsciiGetSettingsByTypeResult>(R"({"stringSettings":[null],"boolSettings":[null]})"),
       "FAIL Required item in property BoolSettings of GetSettingsByTypeResult is nil"},
      {"string settings", ReencodeJson<AsciiGetSettingsByTypeResult>(R"({"stringSettings":[null]})"),
       "FAIL Required item in property StringSettings of GetSettingsByTypeResult is nil"},
  };
  // got is a std::string, so the comparison is by content and not by address; the row name tells
  // failures apart.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  AsciiDeviceIdentity id;
  // Encoding makes the same check as decoding: a default identity has no firmware version and is
  // refused.
  EXPECT_EQ(id.ToBytes().status.text(), "Required property FirmwareVersion of DeviceIdentity is nil");
}

TEST(AsciiRecords, OptionalListsStayAbsentAndOtherListsBecomeEmpty) {
  // Two kinds of list are told apart. An optional one keeps the difference between absent and
  // empty: a missing peripherals key gives null, while [] stays []. A plain list has no absent
  // state, so both null and a missing key become [].
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"mock device without peripherals", ReencodeJson<AsciiMockDevice>(R"({"deviceId":1})"),
       R"({"deviceId":1,"firmwareVersion":null,"isModified":null,"resolution":null,"peripherals":null})"},
      {"mock device with no peripherals", ReencodeJson<AsciiMockDevice>(R"({"peripherals":[]})"),
       R"({"deviceId":0,"firmwareVersion":null,"isModified":null,"resolution":null,"peripherals":[]})"},
      {"get setting axes null", ReencodeJson<AsciiGetSetting>(R"({"setting":"a","axes":null})"),
       R"({"setting":"a","axes":null,"unit":null})"},
      {"int values null", ReencodeJson<AsciiGetSettingIntResult>(R"({"values":null})"),
       R"({"setting":"","values":[]})"},
      {"typed values missing", ReencodeJson<AsciiGetSettingTypedResult>("{}"),
       R"({"setting":"","values":[],"unit":""})"},
      {"trigger actions missing", ReencodeJson<AsciiTriggerState>("{}"),
       R"({"condition":"","actions":[],"enabled":false,"firesTotal":0,"firesRemaining":0})"},
      {"sequence values missing", ReencodeJson<AsciiMeasurementSequence>("{}"),
       R"({"values":[],"unit":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // BSON mode writes the absent optional list as null too.
  AsciiMockDevice bare;
  // This record was never read from JSON, so the nulls come from the unset optionals themselves.
  EXPECT_EQ(testsupport::DescribeBson(bare.ToBytes().value),
            "deviceId int32 0\n"
            "firmwareVersion null\n"
            "isModified null\n"
            "resolution null\n"
            "peripherals null");
}

}  // namespace
