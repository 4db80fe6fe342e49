/*
 * Checks the lookups from enumeration numbers to texts: value names, type labels, lower-case
 * command words, binary setting names (also in reverse) and the name tables that record
 * descriptors point to. The tests start from plain integers and cast them, so numbers outside the
 * declared values are tried as well as declared ones. An unknown number is expected to give an
 * empty text, and an unknown setting name gives nullopt. The tests share no state, so their order
 * does not matter.
 */
#include "dto/enums.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "dto/requests_connection.h"

namespace {

// Takes a number instead of an enumerator so that the rows can also ask for gaps such as 7 or -1.
// The result is copied into a std::string, which lets the rows hold it and compare it by content.
template <class E>
std::string NameOf(int32_t v) {
  return std::string(dto::EnumName(static_cast<E>(v)));
}

// The tests cast arbitrary int32_t numbers to these types. An int32_t underlying type gives each
// of those numbers a place in the enumeration, and it matches the int32 kind that enumeration
// fields have in the record tests.
static_assert(std::is_same_v<std::underlying_type_t<dto::AsciiAxisType>, int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<dto::BinaryBinarySettings>, int32_t>);

TEST(EnumNames, NumbersMapToNames) {
  // The names are looked up while the table is being initialised, so a row already holds its
  // result when the loop runs.
  struct Row {
    std::string got;
    const char* want;
  } rows[] = {
      {NameOf<dto::AsciiAccelType>(2), "DecelOnly"},
      {NameOf<dto::AsciiAxisType>(4), "Lamp"},
      {NameOf<dto::AsciiDigitalOutputAction>(3), "Keep"},
      {NameOf<dto::AsciiIoPortType>(3), "DigitalInput"},
      {NameOf<dto::AsciiStreamMode>(2), "StoreArbitraryAxes"},
      {NameOf<dto::AsciiTriggerCondition>(5), "LE"},
      {NameOf<dto::AsciiTriggerOperation>(1), "IncrementBy"},
      {NameOf<dto::BinaryReplyCode>(8), "MoveTracking"},
      {NameOf<dto::BinaryReplyCode>(13), "UnexpectedPosition"},
      {NameOf<dto::BinaryReplyCode>(255), "Error"},
      {NameOf<dto::InterfaceType>(5), "Mock"},
      {NameOf<dto::ProductGe1xGripperError>(10), "MotorPhaseLoss"},
      {NameOf<dto::ProductGe1xGripperError>(32), "EncoderError"},
      {NameOf<dto::ProductGe1xGripperError>(37), "FileSystemError"},
      {NameOf<dto::ProductGe1xGripperState>(5), "ObjectDropped"},
      {NameOf<dto::ProductProcessControllerMode>(3), "OnOff"},
      {NameOf<dto::ResponseType>(1), "Error"},
      {NameOf<dto::RotationDirection>(1), "Counterclockwise"},
      // Numbers without a name, including the gaps.
      {NameOf<dto::AsciiIoPortType>(7), ""},
      {NameOf<dto::AxisMoveType>(9), ""},
      {NameOf<dto::AxisMoveType>(-1), ""},
      {NameOf<dto::BinaryReplyCode>(7), ""},
      {NameOf<dto::BinaryReplyCode>(14), ""},
      {NameOf<dto::BinaryReplyCode>(254), ""},
      {NameOf<dto::ProductGe1xGripperError>(5), ""},
      {NameOf<dto::ProductGe1xGripperError>(12), ""},
      {NameOf<dto::ProductGe1xGripperError>(38), ""},
  };
  // One side is a std::string, so this compares characters and not pointers.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(EnumNames, Membership) {
  using Sensor = dto::ProductProcessControllerSourceSensor;
  // The sensor numbers go in tens: 10 and 20 are members, while 15 lies in the gap between them.
  EXPECT_TRUE(dto::EnumHas(static_cast<Sensor>(10)));
  EXPECT_TRUE(dto::EnumHas(static_cast<Sensor>(20)));
  EXPECT_FALSE(dto::EnumHas(static_cast<Sensor>(15)));
  // Zero is what a value-initialised sensor holds, and it is not a member here.
  EXPECT_FALSE(dto::EnumHas(static_cast<Sensor>(0)));
  EXPECT_TRUE(dto::EnumHas(static_cast<dto::BinaryReplyCode>(255)));
  EXPECT_FALSE(dto::EnumHas(static_cast<dto::BinaryReplyCode>(0)));
}

TEST(EnumNames, LabelsDropTheDomainWord) {
  // The braces make a zero value whose only use is to select the enumeration by type. It need not
  // be a member.
  EXPECT_STREQ(dto::EnumLabel(dto::AsciiAxisType{}), "AxisType");
  EXPECT_STREQ(dto::EnumLabel(dto::ProductGe1xGripperError{}), "Ge1xGripperError");
  // Only the first domain word goes: BinaryBinarySettings keeps its second "Binary". AxisMoveType
  // and Errors have no such word in front and stay whole.
  EXPECT_STREQ(dto::EnumLabel(dto::BinaryBinarySettings{}), "BinarySettings");
  EXPECT_STREQ(dto::EnumLabel(dto::AxisMoveType{}), "AxisMoveType");
  EXPECT_STREQ(dto::EnumLabel(dto::Errors{}), "Errors");
}

TEST(CommandWords, LowerCasedNames) {
  // The position in this array is the enumeration number, so the order of the words is part of
  // what is checked.
  const char* moves[] = {"abs", "rel", "vel", "max", "min", "index"};
  for (int32_t v = 0; v < 6; ++v)
    EXPECT_EQ(dto::AxisMoveTypeWord(static_cast<dto::AxisMoveType>(v)), moves[v]);
  EXPECT_EQ(dto::AxisMoveTypeWord(static_cast<dto::AxisMoveType>(9)), "");

  EXPECT_EQ(dto::StreamSegmentTypeWord(static_cast<dto::StreamSegmentType>(0)), "abs");
  EXPECT_EQ(dto::StreamSegmentTypeWord(static_cast<dto::StreamSegmentType>(1)), "rel");
  // Only 0 and 1 have a word in this enumeration, so 2 already gives the empty text.
  EXPECT_EQ(dto::StreamSegmentTypeWord(static_cast<dto::StreamSegmentType>(2)), "");
}

// Numbers 1 to 9 are written as their own digit, with 1, 5 and 9 as samples. The ends 0, 10 and 11
// have words, and the neighbours -1 and 12 give an empty text.
TEST(CommandWords, ParamsetWords) {
  struct Row {
    int32_t value;
    const char* word;
  } rows[] = {{0, "live"}, {1, "1"},        {5, "5"},        {9, "9"},
              {10, "staging"}, {11, "default"}, {12, ""}, {-1, ""}};
  for (const Row& r : rows)
    EXPECT_EQ(dto::ParamsetWord(static_cast<dto::AsciiServoTuningParamset>(r.value)), r.word)
        << r.value;
}

TEST(BinarySettings, SixtyFiveAlphabeticalNamesThatRoundTrip) {
  // Starts empty so that the first name passes the ordering check below, as any non-empty string
  // sorts after "".
  std::string previous;
  for (int32_t v = 0; v <= 64; ++v) {
    auto setting = static_cast<dto::BinaryBinarySettings>(v);
    std::string name(dto::BinarySettingName(setting));
    // Stops the test at the first hole, since an empty name would make the ordering and reverse
    // lookup checks below meaningless.
    ASSERT_FALSE(name.empty()) << v;
    // Strictly less, so the check rules out duplicates as well as a wrong order.
    EXPECT_LT(previous, name) << v;
    EXPECT_EQ(dto::BinarySettingFromName(name), setting) << name;
    previous = name;
  }
  EXPECT_EQ(dto::BinarySettingName(static_cast<dto::BinaryBinarySettings>(65)), "");
  EXPECT_EQ(dto::BinarySettingName(static_cast<dto::BinaryBinarySettings>(-1)), "");

  // Fixed pairs pin names to numbers. Order and round trip alone would still hold if the whole
  // table used other names in alphabetical order.
  struct Row {
    int32_t value;
    const char* name;
  } rows[] = {{0, "Acceleration"},
              {7, "Auto-Reply Disabled Mode"},
              {16, "Closed-Loop Mode"},
              {44, "Manual Move Tracking Disabled Mode"},
              {56, "Peripheral Serial Pending"},
              {64, "Target Speed"}};
  for (const Row& r : rows)
    EXPECT_EQ(dto::BinarySettingName(static_cast<dto::BinaryBinarySettings>(r.value)), r.name);

  // The reverse lookup is case-sensitive: "Target Speed" is number 64, but its lower-case form is
  // not found.
  EXPECT_EQ(dto::BinarySettingFromName("target speed"), std::nullopt);
  // An unknown number gives "", yet "" does not lead back to a setting.
  EXPECT_EQ(dto::BinarySettingFromName(""), std::nullopt);
}

// The name table that record fields carry (the request reference lists it):
// an enumeration field has its enumeration's, other fields none.
TEST(EnumNames, FieldsCarryTheirEnumerationsNames) {
  const dto::RecordInfo& info = dto::OpenInterfaceRequest::Descriptor();
  const dto::EnumInfo* names = nullptr;
  for (size_t i = 0; i < info.count; i++) {
    const dto::FieldOps& ops = *info.fields[i].ops;
    // The key is a C string, so strcmp compares its text; == would compare addresses.
    if (std::strcmp(info.fields[i].key, "interfaceType") == 0) {
      ASSERT_NE(ops.enum_info, nullptr);
      // enum_info is a function pointer. It is null for fields without names, so it is checked
      // before the call, and the address of the table it returns is kept for the checks after the
      // loop.
      names = &ops.enum_info();
    } else if (ops.scalar != dto::Scalar::Enum) {
      EXPECT_EQ(ops.enum_info, nullptr) << info.fields[i].key;
    }
  }
  // Still null if no field had the key interfaceType; stopping here keeps the lines below from
  // dereferencing it.
  ASSERT_NE(names, nullptr);
  // Compares addresses: the field must lead to the very same table object, not to an equal copy.
  EXPECT_EQ(names, &dto::EnumNames(dto::InterfaceType{}));
  EXPECT_STREQ(names->type_name, "InterfaceType");
  ASSERT_EQ(names->count, 6u);
  // Ties the table to EnumName: each listed number must give the listed name.
  for (size_t i = 0; i < names->count; i++)
    EXPECT_EQ(NameOf<dto::InterfaceType>(names->values[i].value), names->values[i].name);
  EXPECT_STREQ(names->values[3].name, "Iot");
  EXPECT_EQ(names->values[3].value, 3);

  // Labels are shared: the C++ names tell the two apart.
  EXPECT_STREQ(dto::EnumNames(dto::BinaryDeviceType{}).label, dto::EnumNames(dto::DeviceType{}).label);
  EXPECT_STRNE(dto::EnumNames(dto::BinaryDeviceType{}).type_name, dto::EnumNames(dto::DeviceType{}).type_name);
  // An enumeration of plain numbers has no names.
  EXPECT_EQ(dto::EnumNames(dto::AsciiServoTuningParamset{}).count, 0u);
  EXPECT_STREQ(dto::EnumNames(dto::AsciiServoTuningParamset{}).label, "ServoTuningParamset");
}

}  // namespace
