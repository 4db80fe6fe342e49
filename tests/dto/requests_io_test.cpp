// Records of the device I/O paths and the checks made before any command.
#include <gtest/gtest.h>

#include <limits>

#include "dto/requests_io.h"
#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;
using A = AsciiDigitalOutputAction;

// Covers the I/O records in three steps: how they are encoded, what decoding does with null or
// missing lists, and the checks a record can make on itself. Those checks return an error that is
// empty when the input is accepted, so the tests read !err as "accepted". They depend only on the
// fields of the record, which is why every test can fill a record by hand and call the check
// directly, with no device or connection behind it.
TEST(IoRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"get digital",
       [] {
         auto r = std::make_unique<DeviceGetDigitalIORequest>();
         r->interfaceId = 1;
         r->device = 2;
         // The channel type is carried as text here, and encoding does not check it;
         // CheckChannelType does that separately.
         r->channelType = "di";
         r->channelNumber = 3;
         return r;
       },
       R"({"interfaceId":1,"device":2,"channelType":"di","channelNumber":3})",
       "interfaceId:int32 device:int32 channelType:string channelNumber:int32"},
      {"get all digital",
       [] {
         auto r = std::make_unique<DeviceGetAllDigitalIORequest>();
         r->channelType = "do";
         return r;
       },
       R"({"interfaceId":0,"device":0,"channelType":"do"})",
       "interfaceId:int32 device:int32 channelType:string"},
      {"all digital response",
       [] {
         auto r = std::make_unique<DeviceGetAllDigitalIOResponse>();
         // The list has a false between two true values, so a lost element or a changed order
         // would show.
         r->values = {true, false, true};
         return r;
       },
       R"({"values":[true,false,true]})", "values:array"},
      {"get analog",
       [] {
         auto r = std::make_unique<DeviceGetAnalogIORequest>();
         r->channelType = "ai";
         r->channelNumber = 1;
         return r;
       },
       R"({"interfaceId":0,"device":0,"channelType":"ai","channelNumber":1})",
       "interfaceId:int32 device:int32 channelType:string channelNumber:int32"},
      {"get all analog",
       [] {
         auto r = std::make_unique<DeviceGetAllAnalogIORequest>();
         r->channelType = "ao";
         return r;
       },
       R"({"interfaceId":0,"device":0,"channelType":"ao"})",
       "interfaceId:int32 device:int32 channelType:string"},
      {"all analog response",
       [] {
         auto r = std::make_unique<DeviceGetAllAnalogIOResponse>();
         // Analog values are doubles, but whole numbers are written without a fraction: 0.25 stays
         // 0.25 and -10 is not written as -10.0.
         r->values = {0.25, -10};
         return r;
       },
       R"({"values":[0.25,-10]})", "values:array"},
      {"set digital",
       [] {
         auto r = std::make_unique<DeviceSetDigitalOutputRequest>();
         r->channelNumber = 2;
         // An output action is more than on or off, so the value is a number and not a bool:
         // Toggle is written as 2.
         r->value = A::Toggle;
         return r;
       },
       R"({"interfaceId":0,"device":0,"channelNumber":2,"value":2})",
       "interfaceId:int32 device:int32 channelNumber:int32 value:int32"},
      {"set all digital",
       [] {
         auto r = std::make_unique<DeviceSetAllDigitalOutputsRequest>();
         // Lists of actions use the same numbers as a single action: On is 1 and Keep is 3, giving
         // [1,3].
         r->values = {A::On, A::Keep};
         return r;
       },
       R"({"interfaceId":0,"device":0,"values":[1,3]})",
       "interfaceId:int32 device:int32 values:array"},
      {"digital schedule",
       [] {
         auto r = std::make_unique<DeviceSetDigitalOutputScheduleRequest>();
         r->channelNumber = 1;
         r->value = A::On;
         // Off is 0, the same as an unset field, so the JSON alone cannot show whether futureValue
         // was given. The delay is what marks a schedule, as the test of future values below
         // shows.
         r->futureValue = A::Off;
         r->delay = 20;
         r->unit = "Time:milliseconds";
         return r;
       },
       R"({"interfaceId":0,"device":0,"channelNumber":1,"value":1,"futureValue":0,"delay":20,)"
       R"("unit":"Time:milliseconds"})",
       "interfaceId:int32 device:int32 channelNumber:int32 value:int32 futureValue:int32 "
       "delay:double unit:string"},
      {"all digital schedule",
       [] {
         auto r = std::make_unique<DeviceSetAllDigitalOutputsScheduleRequest>();
         r->values = {A::On};
         r->futureValues = {A::Off};
         // The unit is left unset on purpose: it must be written as an empty string, not as null
         // and not left out.
         r->delay = 0.5;
         return r;
       },
       R"({"interfaceId":0,"device":0,"values":[1],"futureValues":[0],"delay":0.5,"unit":""})",
       "interfaceId:int32 device:int32 values:array futureValues:array delay:double unit:string"},
      {"set analog",
       [] {
         auto r = std::make_unique<DeviceSetAnalogOutputRequest>();
         r->channelNumber = 1;
         r->value = 4.5;
         return r;
       },
       R"({"interfaceId":0,"device":0,"channelNumber":1,"value":4.5})",
       "interfaceId:int32 device:int32 channelNumber:int32 value:double"},
      {"set all analog",
       [] {
         auto r = std::make_unique<DeviceSetAllAnalogOutputsRequest>();
         r->values = {1, 2};
         return r;
       },
       R"({"interfaceId":0,"device":0,"values":[1,2]})",
       "interfaceId:int32 device:int32 values:array"},
      {"analog schedule",
       [] {
         auto r = std::make_unique<DeviceSetAnalogOutputScheduleRequest>();
         r->channelNumber = 1;
         // The same numbers as in the digital schedule have another type here: value and
         // futureValue are doubles for analog outputs and int32 for digital ones, although both
         // are written as 1 and 0.
         r->value = 1;
         r->futureValue = 0;
         r->delay = 3;
         r->unit = "Time:seconds";
         return r;
       },
       R"({"interfaceId":0,"device":0,"channelNumber":1,"value":1,"futureValue":0,"delay":3,)"
       R"("unit":"Time:seconds"})",
       "interfaceId:int32 device:int32 channelNumber:int32 value:double futureValue:double "
       "delay:double unit:string"},
      {"all analog schedule",
       [] {
         auto r = std::make_unique<DeviceSetAllAnalogOutputsScheduleRequest>();
         r->values = {1};
         r->futureValues = {2};
         r->delay = 1;
         return r;
       },
       R"({"interfaceId":0,"device":0,"values":[1],"futureValues":[2],"delay":1,"unit":""})",
       "interfaceId:int32 device:int32 values:array futureValues:array delay:double unit:string"},
      {"cancel",
       [] {
         auto r = std::make_unique<DeviceCancelOutputScheduleRequest>();
         // One record serves both kinds of output; this flag selects analog, and its default,
         // false, means digital.
         r->analog = true;
         r->channelNumber = 2;
         return r;
       },
       R"({"interfaceId":0,"device":0,"analog":true,"channelNumber":2})",
       "interfaceId:int32 device:int32 analog:bool channelNumber:int32"},
      {"cancel all",
       [] {
         auto r = std::make_unique<DeviceCancelAllOutputsScheduleRequest>();
         // The flags are positional, so a false entry must be kept in the list: dropping it would
         // move the true from the second place to the first.
         r->channels = {false, true};
         return r;
       },
       R"({"interfaceId":0,"device":0,"analog":false,"channels":[false,true]})",
       "interfaceId:int32 device:int32 analog:bool channels:array"},
      {"lowpass",
       [] {
         auto r = std::make_unique<DeviceSetLowpassFilterRequest>();
         r->channelNumber = 1;
         r->cutoffFrequency = 100;
         r->unit = "Frequency:hertz";
         return r;
       },
       R"({"interfaceId":0,"device":0,"channelNumber":1,"cutoffFrequency":100,"unit":"Frequency:hertz"})",
       "interfaceId:int32 device:int32 channelNumber:int32 cutoffFrequency:double unit:string"},
      {"get label",
       [] {
         auto r = std::make_unique<GetIoPortLabelRequest>();
         // Port types are numbers on the wire: AnalogOutput is 2 here, and the entries below fix
         // DigitalInput as 3 and DigitalOutput as 4. The words "ai", "ao", "di" and "do" appear
         // only in the label key.
         r->portType = AsciiIoPortType::AnalogOutput;
         r->channelNumber = 2;
         return r;
       },
       R"({"interfaceId":0,"device":0,"portType":2,"channelNumber":2})",
       "interfaceId:int32 device:int32 portType:int32 channelNumber:int32"},
      {"set label",
       [] {
         auto r = std::make_unique<SetIoPortLabelRequest>();
         r->portType = AsciiIoPortType::DigitalInput;
         r->channelNumber = 1;
         // With text the label has type string; the next entry leaves it unset and gets type null,
         // so the field is present in both cases.
         r->label = "Door";
         return r;
       },
       R"({"interfaceId":0,"device":0,"portType":3,"channelNumber":1,"label":"Door"})",
       "interfaceId:int32 device:int32 portType:int32 channelNumber:int32 label:string"},
      {"set label to none",
       [] { return std::make_unique<SetIoPortLabelRequest>(); },
       R"({"interfaceId":0,"device":0,"portType":0,"channelNumber":0,"label":null})",
       "interfaceId:int32 device:int32 portType:int32 channelNumber:int32 label:null"},
      {"all labels",
       [] {
         auto r = std::make_unique<GetAllIoPortLabelsResponse>();
         // The list holds pointers to records, so each item must be created before its fields are
         // set. emplace_back returns a reference to the new item, which the next lines fill in
         // place.
         auto& l = r->labels.emplace_back(make_value<AsciiIoPortLabel>());
         l->portType = AsciiIoPortType::DigitalOutput;
         l->channelNumber = 4;
         l->label = "Lamp";
         return r;
       },
       R"({"labels":[{"portType":4,"channelNumber":4,"label":"Lamp"}]})", "labels:array"},
  });
}

// Decodes JSON and encodes it again. A list that is null or missing becomes an empty list, so code
// that reads it needs no null case. A null item inside a list is different: it fails the whole
// record, with a message that names the property and the record.
TEST(IoRecords, ValidationAndNormalisation) {
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      {ReencodeJson<GetAllIoPortLabelsResponse>, R"({"labels":[null]})",
       "FAIL Required item in property Labels of GetAllIoPortLabelsResponse is nil"},
      {ReencodeJson<GetAllIoPortLabelsResponse>, R"({"labels":null})", R"({"labels":[]})"},
      {ReencodeJson<DeviceSetAllDigitalOutputsScheduleRequest>, R"({"values":null})",
       R"({"interfaceId":0,"device":0,"values":[],"futureValues":[],"delay":0,"unit":""})"},
      {ReencodeJson<DeviceCancelAllOutputsScheduleRequest>, R"({"analog":true})",
       R"({"interfaceId":0,"device":0,"analog":true,"channels":[]})"},
      {ReencodeJson<DeviceGetAllDigitalIOResponse>, R"({})", R"({"values":[]})"},
  };
  // The table has no name column, so a failure is labelled with the input.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

// Runs the same word through all four records that carry a channel type. A word passes only when
// it equals one of the two allowed words exactly: "DI" fails on case, "di 1" on the text after it,
// and the empty string, which an unset field would hold, fails too. Text that goes into a command
// must not bring extra words or line ends with it.
TEST(IoRecords, ChannelTypesAreLimitedToTheWordsOfTheCommand) {
  struct Case {
    const char* word;
    bool digital;
    bool analog;
  } cases[] = {
      {"di", true, false}, {"do", true, false},  {"ai", false, true},    {"ao", false, true},
      {"", false, false},  {"DI", false, false}, {"di 1", false, false}, {"do\r\n/1 reset", false, false},
  };
  for (const auto& c : cases) {
    DeviceGetDigitalIORequest d;
    d.channelType = c.word;
    DeviceGetAllDigitalIORequest dAll;
    dAll.channelType = c.word;
    DeviceGetAnalogIORequest a;
    a.channelType = c.word;
    DeviceGetAllAnalogIORequest aAll;
    aAll.channelType = c.word;
    // The check returns an error, empty when the word is fine, so the negation gives true for
    // accepted and can be compared with the column directly.
    EXPECT_EQ(!d.CheckChannelType(), c.digital) << c.word;
    EXPECT_EQ(!dAll.CheckChannelType(), c.digital) << c.word;
    EXPECT_EQ(!a.CheckChannelType(), c.analog) << c.word;
    EXPECT_EQ(!aAll.CheckChannelType(), c.analog) << c.word;
  }
  auto err = CheckDigitalChannelType("ai");
  // ASSERT and not EXPECT: the next lines read through err, which must not happen when it is
  // empty.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), Errors::InvalidArgument);
  // The message quotes the refused word and lists the allowed ones, so this text changes if the
  // set of words does.
  EXPECT_EQ(err->Message(), "Invalid channel type \"ai\"; expected \"di\" or \"do\".");
}

// A schedule exists only when the delay is above zero. Then both lists must have the same length:
// 2 and 1 fail, 2 and 3 fail, and 0 and 0 pass because they are equal. With a delay of 0, -5 or
// NaN the future values are ignored, so 2 and 7 pass. The limit is zero itself and not some small
// step: 0.001 already counts as a schedule.
TEST(IoRecords, FutureValuesMustMatchOnlyWhenAScheduleIsSent) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double delay;
    size_t values, futureValues;
    bool ok;
  } cases[] = {
      {1, 2, 2, true},  {1, 2, 1, false}, {1, 2, 3, false},    {0.001, 1, 0, false},
      {0, 2, 0, true},  {-5, 2, 7, true}, {kNaN, 2, 0, true},  {1, 0, 0, true},
  };
  for (const auto& c : cases) {
    DeviceSetAllDigitalOutputsScheduleRequest d;
    d.delay = c.delay;
    // Only the lengths matter to the check, so the lists are resized and their elements keep
    // default values.
    d.values.resize(c.values);
    d.futureValues.resize(c.futureValues);
    DeviceSetAllAnalogOutputsScheduleRequest a;
    a.delay = c.delay;
    a.values.resize(c.values);
    a.futureValues.resize(c.futureValues);
    // Both errors are put in one list so that the digital and the analog record are held to the
    // same result and the same message. The list lives until the loop ends, which keeps the
    // reference valid.
    for (const errors::Err& err : {d.CheckFutureValues(), a.CheckFutureValues()}) {
      EXPECT_EQ(!err, c.ok) << c.delay << " " << c.values << "/" << c.futureValues;
      if (err) {
        EXPECT_EQ(err->Type(), Errors::InvalidArgument);
        EXPECT_EQ(err->Message(),
                  "FutureValues must be set when Delay is specified and nonzero, and must be the "
                  "same length as Values.");
      }
    }
  }
  // The record for a single channel has no lists to compare, so its rule is tested through
  // HasSchedule: NaN means no schedule, although it is not equal to zero, and 0.1 means there is
  // one.
  DeviceSetDigitalOutputScheduleRequest one;
  one.delay = kNaN;
  EXPECT_FALSE(one.HasSchedule());
  one.delay = 0.1;
  EXPECT_TRUE(one.HasSchedule());
}

// Channels count from 1. The check has a lower limit only: 2147483647 passes, since the record
// does not know how many channels a device has. The analog flag does not change the limit, just
// the channel type named in the message.
TEST(IoRecords, CancellingChannelZeroOrBelowIsOutOfRange) {
  struct Case {
    bool analog;
    int32_t channel;
    const char* message;  // null: accepted
  } cases[] = {
      {false, 1, nullptr},
      {true, 2147483647, nullptr},
      {false, 0,
       "Channel number 0 is out of range for channel type 'DigitalOutput'. Please check the number of io "
       "channels for this device."},
      {true, -3,
       "Channel number -3 is out of range for channel type 'AnalogOutput'. Please check the number of io "
       "channels for this device."},
  };
  for (const auto& c : cases) {
    DeviceCancelOutputScheduleRequest r;
    r.analog = c.analog;
    r.channelNumber = c.channel;
    auto err = r.CheckChannel();
    // Compares "no error" with "no message expected", so it catches both a refusal that should not
    // happen and one that is missing. It stops the test on a mismatch, so below it err and
    // c.message are either both set or both empty.
    ASSERT_EQ(!err, c.message == nullptr) << c.channel;
    if (err) {
      EXPECT_EQ(err->Type(), Errors::IoChannelOutOfRange);
      EXPECT_EQ(err->Message(), c.message);
    }
  }
}

// LabelKey returns a key and an error together. The key is a fixed prefix, the two letters of the
// port type and the channel number, so digital input 12 gives quarn.label.io.di.12. Type None and
// a number outside the enumeration, such as 9, have no letters and are refused.
TEST(IoRecords, LabelKeysAndFilterSetting) {
  struct Case {
    AsciiIoPortType type;
    int32_t channel;
    const char* key;  // null: refused
  } cases[] = {
      {AsciiIoPortType::AnalogInput, 1, "quarn.label.io.ai.1"},
      {AsciiIoPortType::AnalogOutput, 2, "quarn.label.io.ao.2"},
      {AsciiIoPortType::DigitalInput, 12, "quarn.label.io.di.12"},
      {AsciiIoPortType::DigitalOutput, 4, "quarn.label.io.do.4"},
      {AsciiIoPortType::None, 1, nullptr},
      {static_cast<AsciiIoPortType>(9), 1, nullptr},
  };
  for (const auto& c : cases) {
    GetIoPortLabelRequest get;
    get.portType = c.type;
    get.channelNumber = c.channel;
    SetIoPortLabelRequest set;
    set.portType = c.type;
    set.channelNumber = c.channel;
    // Reading and writing a label must build the same key; if they differed, a label that was
    // stored could not be found again.
    for (const auto& [key, err] : {get.LabelKey(), set.LabelKey()}) {
      if (c.key) {
        EXPECT_FALSE(err);
        EXPECT_EQ(key, c.key);
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Type(), Errors::InvalidArgument);
        EXPECT_EQ(err->Message(), "Port type must be specified.");
      }
    }
  }

  SetIoPortLabelRequest set;
  // A label that was never set and an empty one both mean removal, so a caller may send null or ""
  // with the same effect. Only text with content stores a label.
  EXPECT_TRUE(set.RemovesLabel());
  set.label = "";
  EXPECT_TRUE(set.RemovesLabel());
  set.label = "Door";
  EXPECT_FALSE(set.RemovesLabel());

  DeviceSetLowpassFilterRequest f;
  f.channelNumber = 3;
  // The setting name has the channel number in the middle, so it must be built for each channel: 3
  // gives io.ai.3.fc.
  EXPECT_EQ(f.SettingName(), "io.ai.3.fc");
}

}  // namespace
