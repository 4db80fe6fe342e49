// The device-database records: their JSON form (golden texts), AnyValue,
// firmware-version helpers and the module's errors.
#include "dbservice/dto/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dbservice/dto/json.h"
#include "dbservice/errors/errors.h"

namespace dbrecordstest {

namespace dbdto = dbservice::dto;
namespace dberr = dbservice::errors;

// Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value and so can't stand
// in a function returning a string. After a failed write the caller's comparison still runs on
// whatever text came back.
template <class T>
std::string Json(const T& record) {
  auto [text, err] = dbdto::ToJson(record);
  EXPECT_FALSE(err) << (err ? err->Text() : "");
  return text;
}

// The filled record is compared with one exact text, which pins key order as well as values. The
// same text is then read into an empty record that must equal the first, so a key the writer
// leaves out has to read back as the field's default.
TEST(DbRecordsJson, DeviceInfoKeepsKeyOrderAndLeavesOutEmpties) {
  dbdto::DeviceInfo info;
  info.Device.DeviceID = 50081;
  info.Device.Fw = dbdto::FirmwareVersion{7, 38, 15566};
  info.Device.Name = "X-LSM100A <&>";
  info.Capabilities = {"encoder", "lockstep"};
  // The second row has no scale. It is written as "scale":null and not dropped, unlike the zero
  // ids further down.
  info.ConversionTable.Rows = {{1, "position", "Length", "linear", 2015748.0315},
                               {7, "current", "AC Electric Current", "linear", std::nullopt}};
  // The tree is built from the leaf up because Nodes holds copies: pos must be complete before it
  // goes into abs, and abs before move. A later change to pos would not reach the tree.
  dbdto::CommandNode abs;
  abs.Command = "abs";
  dbdto::CommandNode pos;
  pos.Command = "position";
  pos.IsParam = true;
  pos.IsCommand = true;
  pos.ContextualDimensionID = 1;
  pos.ParamType = "Int32";
  abs.Nodes = {pos};
  dbdto::CommandNode move;
  move.Command = "move";
  move.Nodes = {abs};
  info.CommandTree.Nodes = {move};
  dbdto::SettingsTableRow maxspeed;
  maxspeed.Name = "maxspeed";
  maxspeed.ContextualDimensionID = 2;
  maxspeed.ParamType = "Uint32";
  maxspeed.ReadAccessLevel = 1;
  maxspeed.WriteAccessLevel = 1;
  maxspeed.Visibility = "always";
  maxspeed.DefaultValue = dbdto::AnyValue::Int(153600);
  maxspeed.Realtime = true;
  // This row sets few fields, to show which empties disappear. The golden text has no
  // contextual_dimension_id, write_access_level or default_value for it, yet keeps "visibility":""
  // and "real_time_safe":false.
  dbdto::SettingsTableRow version;
  version.Name = "version";
  version.ParamType = "Token";
  version.ReadAccessLevel = 1;
  info.Settings.Rows = {maxspeed, version};

  const std::string golden =
      R"({"device":{"device_id":50081,"fw":{"major":7,"minor":38,"build":15566},"name":"X-LSM100A \u003c\u0026\u003e"},)"
      R"("capabilities":["encoder","lockstep"],)"
      R"("conversion_table":{"rows":[{"contextual_dimension_id":1,"contextual_dimension_name":"position","dimension_name":"Length","function_name":"linear","scale":2015748.0315},)"
      R"({"contextual_dimension_id":7,"contextual_dimension_name":"current","dimension_name":"AC Electric Current","function_name":"linear","scale":null}]},)"
      R"("command_tree":{"command":"","nodes":[{"command":"move","nodes":[{"command":"abs","nodes":[{"command":"position","is_param":true,"is_command":true,"contextual_dimension_id":1,"param_type":"Int32"}]}]}]},)"
      R"("settings":{"rows":[{"name":"maxspeed","contextual_dimension_id":2,"param_type":"Uint32","read_access_level":1,"write_access_level":1,"visibility":"always","default_value":153600,"real_time_safe":true},)"
      R"({"name":"version","param_type":"Token","read_access_level":1,"visibility":"","real_time_safe":false}]}})";
  EXPECT_EQ(Json(info), golden);

  dbdto::DeviceInfo back;
  ASSERT_FALSE(dbdto::FromJson(golden, back));
  EXPECT_EQ(back, info);

  // The version was unset in the golden text and its key was absent. Once set, it must land
  // between capabilities and conversion_table, which the search below pins by including both
  // neighbours.
  info.SaveStateVersion = 3;
  dbdto::Peripheral p;
  p.Device.DeviceID = 70245;
  p.Device.Name = "LSM050B";
  info.Peripherals = {p};
  const std::string text = Json(info);
  EXPECT_NE(text.find(R"("capabilities":["encoder","lockstep"],"save_state_version":3,"conversion_table")"),
            std::string::npos);
  // A nearly empty peripheral shows the difference between empty lists: capabilities and rows stay
  // as [], while the command tree's nodes and the unset fw are left out. The closing brackets at
  // the end of the fragment pin peripherals as the last key.
  EXPECT_NE(text.find(R"("peripherals":[{"device":{"device_id":70245,"name":"LSM050B"},"capabilities":[],)"
                      R"("conversion_table":{"rows":[]},"command_tree":{"command":""},"settings":{"rows":[]}}]})"),
            std::string::npos)
      << text;
}

TEST(DbRecordsJson, BinaryAndFileServiceRecords) {
  dbdto::BinaryDeviceInfo b;
  b.Device.DeviceID = 4;
  b.Device.Name = "T-LA";
  // A zero in these rows means the key is not written: "Home Speed" shows set_command 41 and no
  // get_command, "Status" shows get_command 54 and neither of the other two numbers.
  b.Settings.Rows = {{"Home Speed", 3, 41, 0}, {"Status", 0, 0, 54}};
  EXPECT_EQ(Json(b),
            R"({"device":{"device_id":4,"name":"T-LA"},"capabilities":[],"conversion_table":{"rows":[]},)"
            R"("settings":{"rows":[{"name":"Home Speed","contextual_dimension_id":3,"set_command":41},{"name":"Status","get_command":54}]}})");
  b.Commands = dbdto::BinaryCommandsTable{{{"Move Absolute", 20, true, 1, 1}, {"Home", 1, false, 0, 1}}};
  // Present but empty differs from unset. The earlier text has no replies key at all, whereas
  // after emplace() the record writes "replies":{"rows":[]}.
  b.Replies.emplace();
  b.Peripheral.emplace();
  b.Peripheral->Device.DeviceID = 1;
  // Commands and replies appear before settings although they were assigned after it, so the order
  // comes from the record's own layout. The nested peripheral has neither set and omits both keys.
  EXPECT_EQ(Json(b),
            R"({"device":{"device_id":4,"name":"T-LA"},"capabilities":[],"conversion_table":{"rows":[]},)"
            R"("commands":{"rows":[{"name":"Move Absolute","command":20,"has_param":true,"param_contextual_dimension_id":1,"return_contextual_dimension_id":1},)"
            R"({"name":"Home","command":1,"return_contextual_dimension_id":1}]},"replies":{"rows":[]},)"
            R"("settings":{"rows":[{"name":"Home Speed","contextual_dimension_id":3,"set_command":41},{"name":"Status","get_command":54}]},)"
            R"("peripheral":{"device":{"device_id":1,"name":""},"capabilities":[],"conversion_table":{"rows":[]},"settings":{"rows":[]}}})");

  dbdto::DefaultSettings d;
  d.DeviceID = 30222;
  // Entries are given out of order and written sorted by key: accel, comm.en.ipv4.address,
  // maxspeed. Float(5) becomes 5.0, and the decimal point is what lets it read back as a float and
  // not as an integer.
  d.Defaults = {{"maxspeed", dbdto::AnyValue::Float(5)}, {"accel", dbdto::AnyValue::Int(10)},
                {"comm.en.ipv4.address", dbdto::AnyValue::Str("0.0.0.0")}};
  EXPECT_EQ(Json(d),
            R"({"device_id":30222,"fw":null,"defaults":{"accel":10,"comm.en.ipv4.address":"0.0.0.0","maxspeed":5.0}})");
  d.Peripherals = {{12, {}}};
  EXPECT_EQ(Json(d),
            R"({"device_id":30222,"fw":null,"defaults":{"accel":10,"comm.en.ipv4.address":"0.0.0.0","maxspeed":5.0},)"
            R"("peripherals":[{"peripheral_id":12,"defaults":{}}]})");
  // For the two records to be equal, "fw":null must read back as no version, and the peripheral's
  // empty defaults object as an empty map.
  dbdto::DefaultSettings dBack;
  ASSERT_FALSE(dbdto::FromJson(Json(d), dBack));
  EXPECT_EQ(dBack, d);

  // Each product has one id at zero, and that key is dropped, so a reader tells a peripheral from
  // a device by which id is present.
  dbdto::FoundProducts found{{{0, 70245, "LSM050B"}, {50081, 0, "X-LSM"}}};
  EXPECT_EQ(Json(found),
            R"({"products":[{"peripheral_id":70245,"name":"LSM050B"},{"device_id":50081,"name":"X-LSM"}]})");
  EXPECT_EQ(Json(dbdto::SupportedPeripherals{{{70245, "LSM050B"}}}),
            R"({"peripherals":[{"peripheral_id":70245,"name":"LSM050B"}]})");
}

TEST(DbRecordsJson, ServoTuningGuidanceReadsEitherKeySet) {
  dbdto::ServoTuningSimpleParam p;
  p.DataType = "float";
  p.ParameterName = "stiffness";
  // Map keys are written sorted, so "a" precedes "b" here too. These plain doubles print 2 as 2,
  // without the .0 that an AnyValue float gets.
  p.Values = {{"b", {1.5, 2}}, {"a", {}}};
  EXPECT_EQ(Json(p),
            R"({"data_type":"float","max_value_label":"","min_value_label":"","parameter_name":"stiffness","values":{"a":[],"b":[1.5,2]}})");
  p.DefaultValue = 0.25;
  // The expected tail is 22 characters long. It shows default_value written last, after values;
  // the text above, taken before the default was set, lacks the key.
  EXPECT_EQ(Json(p).substr(Json(p).size() - 22), R"(,"default_value":0.25})");

  // MotorInertia is left unset on purpose: it is still written, as "motor_inertia":0, so zeros are
  // not dropped in this record.
  dbdto::ServoTuningInfo info;
  info.Algorithm = "simple";
  info.AlgorithmVersion = 2;
  info.Forque = 12.5;
  info.CarriageInertia = 0.1;
  info.DriveRatio = 1;
  info.Guidance = {{"simple", {p}, "1.0"}};
  EXPECT_EQ(Json(info),
            R"({"algorithm":"simple","algorithm_version":2,"forque":12.5,"carriage_inertia":0.1,"motor_inertia":0,)"
            R"("drive_ratio":1,"guidance":[{"algorithm":"simple","user_parameters":[{"data_type":"float","max_value_label":"",)"
            R"("min_value_label":"","parameter_name":"stiffness","values":{"a":[],"b":[1.5,2]},"default_value":0.25}],"version":"1.0"}]})");

  const char* fileText =
      R"({"GuidanceData":[{"Algorithm":"simple","Version":"1","UserParameters":[{"DataType":"float","ParameterName":"damping","Values":{"x":[3]},"DefaultValue":0.5}]}]})";
  dbdto::ServoTuningSimpleGuidanceEncoded enc;
  // The file spells its keys differently, such as ParameterName for parameter_name. KeySet::File
  // must select that spelling at each nested level, from GuidanceData down to DefaultValue.
  ASSERT_FALSE(dbdto::FromJson(fileText, enc, dbdto::KeySet::File));
  ASSERT_EQ(enc.GuidanceData.size(), 1u);
  EXPECT_EQ(enc.GuidanceData[0].Algorithm, "simple");
  ASSERT_EQ(enc.GuidanceData[0].UserParameters.size(), 1u);
  EXPECT_EQ(enc.GuidanceData[0].UserParameters[0].ParameterName, "damping");
  EXPECT_EQ(enc.GuidanceData[0].UserParameters[0].Values.at("x"), std::vector<double>{3});
  EXPECT_EQ(enc.GuidanceData[0].UserParameters[0].DefaultValue, 0.5);
  // Read with the default key set, the same text gives no error, just an empty list, because its
  // keys count as unknown. A caller that forgets the key set therefore loses the data silently.
  dbdto::ServoTuningSimpleGuidanceEncoded withJsonKeys;
  ASSERT_FALSE(dbdto::FromJson(fileText, withJsonKeys));
  EXPECT_TRUE(withJsonKeys.GuidanceData.empty());
}

TEST(DbRecordsJson, AnyValueForms) {
  struct Write {
    dbdto::AnyValue v;
    const char* text;
  };
  // A whole float gains ".0" so that it stays distinct from an integer. 1e+21 needs none, since
  // its exponent already marks it as a float, and the quotes keep the string "7" apart from the
  // number 7.
  for (const Write& c : {Write{dbdto::AnyValue::Int(42), "42"}, Write{dbdto::AnyValue::Float(3), "3.0"},
                         Write{dbdto::AnyValue::Float(-0.5), "-0.5"}, Write{dbdto::AnyValue::Float(1e21), "1e+21"},
                         Write{dbdto::AnyValue::Str("7"), "\"7\""}}) {
    dbdto::SettingsTableRow row;
    row.DefaultValue = c.v;
    const std::string text = Json(row);
    // The trailing comma makes the match cover the whole value, so 42 could not pass as the start
    // of 421. It relies on real_time_safe being written after the default even when false.
    EXPECT_NE(text.find(std::string("\"default_value\":") + c.text + ","), std::string::npos) << text;
    dbdto::SettingsTableRow back;
    ASSERT_FALSE(dbdto::FromJson(text, back)) << text;
    EXPECT_EQ(back.DefaultValue, c.v) << text;  // 3.0 stays a double
  }

  struct Read {
    const char* json;
    dbdto::AnyValue v;
  };
  // The spelling of the literal decides the kind: 7 is an integer, 7.0 and 7e0 are floats. Both
  // ends of the int64 range must survive exactly. The last literal lies one below that range but
  // has a fraction part, so it is read as a double.
  for (const Read& c : {Read{"7", dbdto::AnyValue::Int(7)}, Read{"-7", dbdto::AnyValue::Int(-7)},
                        Read{"7.0", dbdto::AnyValue::Float(7)}, Read{"7e0", dbdto::AnyValue::Float(7)},
                        Read{"\"7\"", dbdto::AnyValue::Str("7")},
                        Read{"9223372036854775807", dbdto::AnyValue::Int(std::numeric_limits<int64_t>::max())},
                        Read{"-9223372036854775808", dbdto::AnyValue::Int(std::numeric_limits<int64_t>::min())},
                        Read{"-9223372036854775809.0", dbdto::AnyValue::Float(-9223372036854775809.0)}}) {
    dbdto::AnyValueMap m;
    ASSERT_FALSE(dbdto::FromJson(std::string(R"({"v":)") + c.json + "}", m)) << c.json;
    EXPECT_EQ(m.at("v"), c.v) << c.json;
  }

  struct Fail {
    const char* json;
    const char* text;
  };
  // Integer literals outside int64 are refused instead of turning into floats with lost digits.
  // The three cases are one past the maximum, one below the minimum, and 2^64, which does not fit
  // an unsigned 64-bit integer either.
  for (const Fail& c : {Fail{"null", "Could not marshal value <nil> into AnyValue field"},
                        Fail{"true", "Could not marshal value bool into AnyValue field"},
                        Fail{"[1]", "Could not marshal value []interface {} into AnyValue field"},
                        Fail{"{}", "Could not marshal value map[string]interface {} into AnyValue field"},
                        Fail{"9223372036854775808",
                             "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
                        Fail{"-9223372036854775809",
                             "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
                        Fail{"18446744073709551616",
                             "strconv.ParseInt: parsing \"18446744073709551616\": value out of range"}}) {
    dbdto::AnyValueMap m;
    auto err = dbdto::FromJson(std::string(R"({"v":)") + c.json + "}", m);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err->Text(), c.text);
    EXPECT_EQ(err->Source(), dberr::ErrorSource::WebService);
    EXPECT_EQ(err->Type(), dberr::ErrorType::General);
  }
  // An absent default is left out; a null default reads as absent.
  dbdto::SettingsTableRow row;
  ASSERT_FALSE(dbdto::FromJson(R"({"name":"a","default_value":null})", row));
  // The same null is an error as an AnyValueMap entry, tested above; it is accepted here because
  // the field itself may be absent.
  EXPECT_FALSE(row.DefaultValue);

  // Neither value has a JSON form: the first holds nothing and the second is NaN. A failed write
  // must return empty text, not a partial record, and its source is File where failed reads report
  // WebService.
  for (const dbdto::AnyValue& bad : {dbdto::AnyValue{}, dbdto::AnyValue::Float(NAN)}) {
    dbdto::SettingsTableRow r;
    r.DefaultValue = bad;
    auto [text, err] = dbdto::ToJson(r);
    ASSERT_TRUE(err);
    EXPECT_EQ(text, "");
    EXPECT_EQ(err->Source(), dberr::ErrorSource::File);
  }
  dbdto::SettingsTableRow empty;
  empty.DefaultValue = dbdto::AnyValue{};
  EXPECT_EQ(dbdto::ToJson(empty).second->Text(), "No value set for AnyValue, cannot marshal to JSON");
}

TEST(DbRecordsJson, ReadFailures) {
  struct Case {
    const char* json;
    const char* text;  // empty: only the presence of an error is checked
  };
  // The receiving field decides the message. The same huge negative number is "out of range" for
  // the integer device_id but a type mismatch for the string name. 4294967296 is 2^32, one more
  // than 32 bits can hold.
  const Case cases[] = {
      {R"({"device":{"device_id":"4"}})", R"(json: cannot unmarshal string into "device_id" of type integer)"},
      {R"({"device":{"device_id":4294967296}})", R"(json: value 4294967296 of "device_id" is out of range)"},
      {R"({"device":{"device_id":1.5}})", R"(json: cannot unmarshal number into "device_id" of type integer)"},
      {R"({"device":{"device_id":-99999999999999999999}})",
       R"(json: value -99999999999999999999 of "device_id" is out of range)"},
      {R"({"device":{"name":-99999999999999999999}})", R"(json: cannot unmarshal number into "name" of type string)"},
      {R"({"capabilities":"all"})", R"(json: cannot unmarshal string into "capabilities" of type array)"},
      {R"({"device":)", ""},
  };
  for (const Case& c : cases) {
    dbdto::DeviceInfo info;
    auto err = dbdto::FromJson(c.json, info);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err->Source(), dberr::ErrorSource::WebService);
    if (*c.text) {
      EXPECT_EQ(err->Text(), c.text);
    }
  }
  // A double field takes an integer literal of any size.
  dbdto::ConversionTableRow row;
  ASSERT_FALSE(dbdto::FromJson(R"({"scale":-100000000000000000000})", row));
  ASSERT_TRUE(row.Scale);
  EXPECT_EQ(*row.Scale, -1e20);
  // A tree nested deeper than the limit is refused instead of exhausting the stack.
  std::string deep;
  // Each step opens an object and an array, so the innermost value sits 10000 containers deep.
  for (int i = 0; i < 5000; i++) deep += R"({"command":"a","nodes":[)";
  deep += "{}";
  for (int i = 0; i < 5000; i++) deep += "]}";
  dbdto::CommandNode root;
  auto err = dbdto::FromJson(deep, root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "json: nesting too deep");
  // So is a document of more values than the bound, even in keys nobody
  // reads; one at the bound still reads.
  for (size_t extra : {size_t{0}, size_t{1}}) {
    std::string many = R"({"extra":[)";
    // The outer object and the array count as values too, so the loop adds two fewer zeros than
    // the target: 1048574 at the bound, 1048575 for one over. Writing i + 2 on the left avoids
    // subtracting from an unsigned number.
    for (size_t i = 0; i + 2 < dbdto::kMaxJsonValues + extra; i++) many += i ? ",0" : "0";
    many += "]}";
    dbdto::DeviceInfo wide;
    auto werr = dbdto::FromJson(many, wide);
    if (extra == 0) {
      // Reading the text through werr is fine although it is null on success: gtest evaluates the
      // streamed part only when the check fails.
      EXPECT_FALSE(werr) << werr->Text();
    } else {
      ASSERT_TRUE(werr);
      EXPECT_EQ(werr->Source(), dberr::ErrorSource::WebService);
      EXPECT_EQ(werr->Text(), "json: more than 1048576 values");
    }
  }
  // Unknown keys are ignored, null lists read as empty.
  dbdto::DeviceInfo info;
  ASSERT_FALSE(dbdto::FromJson(R"({"extra":[1,2],"capabilities":null,"device":{"name":"x"}})", info));
  EXPECT_EQ(info.Device.Name, "x");
  EXPECT_TRUE(info.Capabilities.empty());
}

TEST(DbFirmwareVersion, TextComparisonAndParsing) {
  struct Text {
    dbdto::FirmwareVersion v;
    const char* text;
  };
  // The first negative part ends the text and hides what follows, so {7, -1, 5} gives "7" and the
  // 5 is lost. Zero is an ordinary part and is printed.
  for (const Text& c : {Text{{7, 38, 15566}, "7.38.15566"}, Text{{7, 38, -1}, "7.38"}, Text{{7, -1, 5}, "7"},
                        Text{{-1, 0, 0}, ""}, Text{{0, 0, 0}, "0.0.0"}})
    EXPECT_EQ(c.v.String(), c.text);

  // Parts are compared from major to build, and the first difference decides: 7.38.0 is above
  // 7.37.999 despite the larger build number. Equal versions count as "same", and a null pointer
  // equals no version.
  const dbdto::FirmwareVersion v{7, 38, 0};
  EXPECT_TRUE(v.IsHigherOrSame({7, 37, 999}));
  EXPECT_TRUE(v.IsHigherOrSame({6, 99, 0}));
  EXPECT_TRUE(v.IsHigherOrSame({7, 38, 0}));
  EXPECT_FALSE(v.IsHigherOrSame({7, 38, 1}));
  EXPECT_FALSE(v.IsHigherOrSame({8, 0, 0}));
  EXPECT_FALSE(v.Equals(nullptr));
  const dbdto::FirmwareVersion same{7, 38, 0};
  const dbdto::FirmwareVersion other{7, 38, 1};
  EXPECT_TRUE(v.Equals(&same));
  EXPECT_FALSE(v.Equals(&other));

  struct Parse {
    const char* text;
    dbdto::FirmwareVersion v;
    const char* error;
  };
  // Parts not given stay -1, and a fourth part is ignored. Parsing stops at the first bad part but
  // keeps those before it: "7.x.3" yields {7, -1, -1} and never reaches the 3. The error quotes
  // the failing part, not the whole text, so "7." reports an empty string.
  for (const Parse& c : {Parse{"7", {7, -1, -1}, ""}, Parse{"7.38", {7, 38, -1}, ""},
                         Parse{"7.38.15566", {7, 38, 15566}, ""}, Parse{"7.38.1.9", {7, 38, 1}, ""},
                         Parse{"7.x.3", {7, -1, -1}, "parsing \"x\": invalid syntax"},
                         Parse{"", {-1, -1, -1}, "parsing \"\": invalid syntax"},
                         Parse{"7.", {7, -1, -1}, "parsing \"\": invalid syntax"},
                         Parse{"7.99999999999", {7, -1, -1}, "parsing \"99999999999\": value out of range"}}) {
    auto [v2, err] = dbdto::ParseFWVersion(c.text);
    EXPECT_EQ(v2, c.v) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }

  EXPECT_TRUE(dbdto::HasDecimal(2.5));
  EXPECT_FALSE(dbdto::HasDecimal(2));
  // At this size a double is always whole, yet it is far outside the range of an integer type, so
  // the test can't be done by casting to an integer and back.
  EXPECT_FALSE(dbdto::HasDecimal(-1e300));
}

// The text of a combined error is its own message, a colon, and the inner texts joined by commas.
// Its type stays General even with a NotFound error inside, so a caller looking for NotFound must
// go through InnerErrors().
TEST(DbErrors, TextsComposeInnerErrors) {
  auto a = dberr::New(dberr::ErrorSource::WebService, "A");
  auto b = dberr::NewType(dberr::ErrorType::NotFound, dberr::ErrorSource::File, "B");
  auto multi = dberr::NewMultiple("Multiple errors occurred", {a, b});
  EXPECT_EQ(multi->Text(), "Multiple errors occurred: A, B");
  EXPECT_EQ(multi->Source(), dberr::ErrorSource::Layered);
  EXPECT_EQ(multi->Type(), dberr::ErrorType::General);
  EXPECT_EQ(multi->InnerErrors().size(), 2u);
  EXPECT_EQ(b->Type(), dberr::ErrorType::NotFound);
  // Nesting leaves no brackets in the text: the inner list and "disk full" run together, so the
  // grouping can't be recovered from the message.
  auto nested = dberr::NewMultiple("outer", {multi, dberr::Wrap(dberr::ErrorSource::Store, "disk full")});
  EXPECT_EQ(nested->Text(), "outer: Multiple errors occurred: A, B, disk full");
}

// The nesting bound at its limit: a command tree whose leaf sits inside
// exactly 512 arrays and objects reads whole; one level more is refused.
// Containers side by side are no deeper than one: 600 of them read.
TEST(DbRecordsJson, NestingIsBoundAtFiveHundredTwelveLevelsNotByWidth) {
  // 256 nodes, each an object holding the array of its children; the last
  // one's "values" is the 512th container.
  auto tree = [](const std::string& values) {
    std::string text;
    for (int i = 0; i < 255; i++) text += R"({"command":"n","nodes":[)";
    // The 255 outer nodes open 510 containers, the leaf object is number 511, and the values
    // passed in start at 512.
    text += R"({"command":"leaf","values":)" + values + "}";
    for (int i = 0; i < 255; i++) text += "]}";
    return text;
  };
  dbdto::CommandNode root;
  auto err = dbdto::FromJson(tree(R"(["v"])"), root);
  ASSERT_FALSE(err) << err->Text();
  const dbdto::CommandNode* node = &root;
  int levels = 1;
  // Walks down by pointer instead of recursing. The count starts at 1 for the root, so 255 steps
  // down make 256 nodes, which proves that no level was dropped on reading.
  while (!node->Nodes.empty()) {
    ASSERT_EQ(node->Nodes.size(), 1u);
    node = &node->Nodes[0];
    levels++;
  }
  EXPECT_EQ(levels, 256);
  EXPECT_EQ(node->Command, "leaf");
  EXPECT_EQ(node->Values, std::vector<std::string>{"v"});

  dbdto::CommandNode deeper;
  // The inner array is container 513. It would also be the wrong type for a list of strings, but
  // the depth error is the one reported.
  auto refused = dbdto::FromJson(tree(R"([[]])"), deeper);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Text(), "json: nesting too deep");

  // With 600 siblings, a depth count that failed to go down when a container closes would pass 512
  // and refuse the text. The "values" key comes after them to show that reading carries on
  // normally past an ignored key.
  for (const char* sibling : {"[]", "{}", "[[]]", R"({"a":{}})"}) {
    SCOPED_TRACE(sibling);
    std::string wide = R"({"command":"w","extra":[)";
    for (int i = 0; i < 600; i++) wide += std::string(i ? "," : "") + sibling;
    wide += R"(],"values":["end"]})";
    dbdto::CommandNode w;
    auto werr = dbdto::FromJson(wide, w);
    ASSERT_FALSE(werr) << werr->Text();
    EXPECT_EQ(w.Values, std::vector<std::string>{"end"});
  }
}

}  // namespace dbrecordstest
