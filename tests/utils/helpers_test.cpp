/*
 * Checks numeric, parsing, list and record helpers, largely through tables of inputs with exact
 * expected results. Helpers that can fail return a value paired with an error pointer: null means
 * success, and a failure comes with a neutral value such as 0, false or None. Edge values sit next
 * to each other in the tables, so that a limit moved by one step breaks a case. The record tests
 * then cover listing fields, comparing by encoding and moving a value between variants. The tests
 * share nothing but constants, so they can run in any order.
 */
#include "utils/helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dto/ascii.h"
#include "dto/error_data.h"

namespace {

using dto::Errors;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// The value is scaled by the power of ten, rounded with halves away from zero, and scaled back.
// For 1250 and -2 decimals the scaled value is 12.5, which rounds to 13 and gives 1300. The
// smallest positive double scaled by 1e308 is still far below one half, so it becomes 0.
TEST(RoundNumber, HalvesAwayFromZeroWithTheNearestPowerOfTen) {
  struct Case {
    double value;
    int decimals;
    double want;
  } cases[] = {
      {1.005, 2, 1},  // 1.005 * 100 is 100.49999999999999
      {2.5, 0, 3},
      {-2.5, 0, -3},
      {0.5, 0, 1},
      {-0.5, 0, -1},
      {1234.5, -2, 1200},
      {1250, -2, 1300},
      {1.23456, 3, 1.235},
      {-1.23456, 3, -1.235},
      {0.1 + 0.2, 10, 0.3},
      {123.456, 0, 123},
      {5e-324, 308, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils::RoundNumber(c.value, c.decimals), c.want) << c.value << " to " << c.decimals;
}

// Where a step of the calculation leaves the finite range, or the power is 0, the input comes back
// unchanged. For -kMax and -308 decimals the scaled value is about -1.8, which rounds to -2, and
// scaling back would give -2e308, beyond the largest double.
TEST(RoundNumber, FiniteInputNeverGivesNaNOrInfinity) {
  struct Case {
    double value;
    int decimals;
  } cases[] = {
      {1.5, 309},        // power of ten is infinite
      {1.5, 400},
      {1.5, -324},       // power of ten is 0
      {1.5, -2147483647 - 1},
      {1e300, 10},       // scaled value overflows
      {kMax, 1},
      {kMax, -1},        // quotient overflows
      {-kMax, -308},
  };
  for (const auto& c : cases) {
    double got = utils::RoundNumber(c.value, c.decimals);
    EXPECT_EQ(got, c.value) << c.value << " to " << c.decimals;
  }
  // NaN is unequal to itself, so EXPECT_EQ could not check this result. Input that is not finite
  // keeps its kind.
  EXPECT_TRUE(std::isnan(utils::RoundNumber(NAN, 2)));
  EXPECT_EQ(utils::RoundNumber(-kInf, 2), -kInf);
}

// Bisection needs f(a) and f(b) of different signs, then keeps halving the interval on the side
// where the sign changes. It ends at an exact root, at the tolerance or when the iterations run
// out.
TEST(FindRootBisect, FindsRootsAndRefusesSameSignEnds) {
  int calls = 0;
  auto [root, err] = utils::FindRootBisect(
      [&](double x) {
        calls++;
        return x - 2;
      },
      0, 4, 1e-6, 100);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(root, 2);
  EXPECT_EQ(calls, 3);  // f(a), f(b), then the first midpoint is the root

  auto [r2, e2] = utils::FindRootBisect([](double x) { return x * x - 2; }, 0, 2, 1e-12, 200);
  EXPECT_EQ(e2, nullptr);
  // The root is irrational, so the check allows ten times the requested tolerance instead of exact
  // equality.
  EXPECT_NEAR(r2, std::sqrt(2.0), 1e-11);

  // Out of iterations: the midpoint of the last interval, no failure.
  calls = 0;
  auto [r3, e3] = utils::FindRootBisect(
      [&](double x) {
        calls++;
        return x - 0.1;
      },
      0, 1, 1e-12, 2);
  EXPECT_EQ(e3, nullptr);
  EXPECT_EQ(r3, 0.125);  // [0,1] -> [0,0.5] -> [0,0.25]
  // Two calls for the ends and one for each of the midpoints 0.5 and 0.25. Both midpoints give a
  // positive value, so the upper end moves down each time; the returned 0.125 is never evaluated.
  EXPECT_EQ(calls, 4);

  // A root at an end passes the sign check.
  EXPECT_EQ(utils::FindRootBisect([](double x) { return x; }, 0, 1, 1e-9, 100).second, nullptr);

  // The function is 2 at -1 and 5 at 2, so there is no sign change and the call fails with a root
  // of 0.
  auto [r4, e4] = utils::FindRootBisect([](double x) { return x * x + 1; }, -1, 2, 1e-6, 100);
  ASSERT_NE(e4, nullptr);
  EXPECT_EQ(r4, 0);
  EXPECT_EQ(e4->Type(), Errors::InternalError);
  EXPECT_EQ(e4->Message(), "Cannot bisect: f(a) and f(b) must have different signs.");
}

// The fraction is cut toward zero before the range is judged, so 2147483647.9 fits in int32 while
// 2147483648.0 does not. For int64 the limits are uneven: -2^63 is a valid result, but 2^63 is one
// too many. The largest int64 has no exact double, so a range check has to compare with 2^63
// itself and exclude it.
TEST(TruncToInteger, RefusesWhatHasNoIntegerValue) {
  struct Case {
    double value;
    bool ok32;
    int32_t want32;
    bool ok64;
    int64_t want64;
  } cases[] = {
      {2.9, true, 2, true, 2},
      {-2.9, true, -2, true, -2},
      {2147483647.9, true, 2147483647, true, 2147483647},
      {-2147483648.9, true, -2147483647 - 1, true, -2147483648LL},
      {2147483648.0, false, 0, true, 2147483648LL},
      {-2147483649.0, false, 0, true, -2147483649LL},
      {9223372036854775808.0, false, 0, false, 0},  // 2^63
      {-9223372036854775808.0, false, 0, true, std::numeric_limits<int64_t>::min()},
      {-9223372036854777856.0, false, 0, false, 0},  // next double below -2^63
      {kInf, false, 0, false, 0},
      {-kInf, false, 0, false, 0},
      {NAN, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    auto [v32, e32] = utils::TruncToInt32(c.value);
    EXPECT_EQ(e32 == nullptr, c.ok32) << c.value;
    EXPECT_EQ(v32, c.want32) << c.value;
    auto [v64, e64] = utils::TruncToInt64(c.value);
    EXPECT_EQ(e64 == nullptr, c.ok64) << c.value;
    EXPECT_EQ(v64, c.want64) << c.value;
    if (e32) {
      EXPECT_EQ(e32->Type(), Errors::InvalidData);
    }
  }
  // The number appears in plain digits rather than as 1e+10, and NaN gets a reason of its own
  // instead of the range message.
  EXPECT_EQ(utils::TruncToInt32(1e10).second->Message(),
            "Cannot convert 10000000000 to int32: the value is out of range");
  EXPECT_EQ(utils::TruncToInt64(NAN).second->Message(),
            "Cannot convert NaN to int64: the value is not a number");
}

// The whole text must be an optional single sign followed by decimal digits; spaces, separators,
// fractions and a hex prefix are refused. Leading zeros are accepted. The smallest value is
// written as -2147483647 - 1 because 2147483648 does not fit in an int.
TEST(ParseInt32, SignAndDigitsWithinRangeOnly) {
  struct Case {
    const char* text;
    bool ok;
    int32_t want;
  } cases[] = {
      {"0", true, 0},
      {"+5", true, 5},
      {"-17", true, -17},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1_000", false, 0},
      {"+-1", false, 0},
      {"1.0", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    auto [v, err] = utils::ParseInt32(c.text);
    EXPECT_EQ(err == nullptr, c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.want) << '"' << c.text << '"';
    if (err) {
      EXPECT_EQ(err->Type(), Errors::InvalidData);
      // The message repeats the input unchanged, so for empty text it ends right after the colon
      // and space.
      EXPECT_EQ(err->Message(), std::string("Cannot parse int32: ") + c.text);
    }
  }
}

// The text itself must match: 01 and -0 have the numeric values 1 and 0 but are still refused.
TEST(ParseBoolFromInt, ExactlyOneOrZero) {
  struct Case {
    const char* text;
    bool ok;
    bool want;
  } cases[] = {
      {"1", true, true}, {"0", true, false}, {"01", false, false}, {"2", false, false},
      {" 1", false, false}, {"true", false, false}, {"", false, false}, {"-0", false, false},
  };
  for (const auto& c : cases) {
    auto [v, err] = utils::ParseBoolFromInt(c.text);
    EXPECT_EQ(err == nullptr, c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.want) << '"' << c.text << '"';
    if (err) {
      EXPECT_EQ(err->Type(), Errors::InvalidData);
      EXPECT_EQ(err->Message(), std::string("Cannot parse bool: ") + c.text);
    }
  }
}

// The four port types survive a round trip. None does not: it maps to an empty code, and an empty
// code fails on the way back. Codes match whole and in lower case only.
TEST(IoPortCodes, BothDirectionsOfTheTable) {
  using dto::AsciiIoPortType;
  const std::pair<AsciiIoPortType, const char*> table[] = {
      {AsciiIoPortType::AnalogInput, "ai"},
      {AsciiIoPortType::AnalogOutput, "ao"},
      {AsciiIoPortType::DigitalInput, "di"},
      {AsciiIoPortType::DigitalOutput, "do"},
  };
  for (const auto& [type, code] : table) {
    EXPECT_EQ(utils::IoPortTypeToFirmwarePort(type), code);
    auto [back, err] = utils::FirmwarePortToIoPortType(code);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(back, type);
  }
  EXPECT_EQ(utils::IoPortTypeToFirmwarePort(AsciiIoPortType::None), "");
  // A number outside the table gives an empty code too, not a failure.
  EXPECT_EQ(utils::IoPortTypeToFirmwarePort(static_cast<AsciiIoPortType>(9)), "");
  for (const char* code : {"xx", "", "AI", "a"}) {
    auto [type, err] = utils::FirmwarePortToIoPortType(code);
    ASSERT_NE(err, nullptr) << code;
    EXPECT_EQ(err->Type(), Errors::InvalidData);
    EXPECT_EQ(type, AsciiIoPortType::None);
  }
}

// The listed names begin with a capital letter, unlike the C++ members, and their order is part of
// what is checked.
TEST(ExportedFields, ListsFieldsInOrderAndTellsEmptyReportsApart) {
  dto::ExceptionsSetPeripheralStateExceptionData axis;
  std::string names;
  for (const auto& f : utils::GetExportedFields(&axis)) names += std::string(f.name) + " ";
  EXPECT_EQ(names, "AxisNumber Settings ServoTuning StoredPositions Storage ");
  EXPECT_TRUE(utils::GetExportedFields(static_cast<const dto::Message*>(nullptr)).empty());

  axis.axisNumber = 3;  // not a list or text: an axis number alone is no failure
  EXPECT_TRUE(utils::ListsAndTextsEmpty(axis));
  axis.servoTuning = "x";
  EXPECT_FALSE(utils::ListsAndTextsEmpty(axis));
  // Cleared so that storage alone decides the next check.
  axis.servoTuning.clear();
  axis.storage = {"k"};
  EXPECT_FALSE(utils::ListsAndTextsEmpty(axis));

  dto::ExceptionsSetDeviceStateExceptionData device;
  EXPECT_TRUE(utils::ListsAndTextsEmpty(device));
  // The length of the list counts, not what its entries hold, so one default record is enough.
  device.peripherals.push_back(dto::make_value<dto::ExceptionsSetPeripheralStateExceptionData>());
  EXPECT_FALSE(utils::ListsAndTextsEmpty(device));

  // Zero values of each kind of field.
  dto::AsciiMockDevice mock;
  // The list is taken once, before the assignments below, and zeros() must still see them. Its
  // entries therefore refer to mock, which has to outlive them.
  auto fields = utils::GetExportedFields(mock);
  auto zeros = [&] {
    std::string z;
    for (const auto& f : fields) z += f.IsZero() ? '0' : '1';
    return z;
  };
  EXPECT_EQ(zeros(), "00000");
  // An optional plain value is zero only while absent, so isModified set to false, and resolution
  // set to 0 further down, count as present.
  mock.deviceId = 1;
  mock.firmwareVersion.emplace();
  mock.isModified = false;
  mock.peripherals.emplace();
  EXPECT_EQ(zeros(), "11100");  // an empty optional list counts as empty
  mock.resolution = 0;
  // One null entry makes the list non-empty, so its field stops being zero.
  mock.peripherals->push_back(nullptr);
  EXPECT_EQ(zeros(), "11111");
}

// Keeps the first of each group of equal entries, in the original order. Of 1a, 2a, 1a, null, 1b,
// null there remain 1a, 2a, null, 1b: null entries equal each other, and a record needs all its
// fields equal to count as a duplicate.
TEST(RecordsByValue, DuplicatesAndEqualityCompareEncodings) {
  auto label = [](int32_t channel, const char* text) {
    auto l = dto::make_value<dto::AsciiIoPortLabel>();
    l->channelNumber = channel;
    l->label = text;
    return l;
  };
  std::vector<dto::value_ptr<dto::AsciiIoPortLabel>> list;
  list.push_back(label(1, "a"));
  list.push_back(label(2, "a"));
  list.push_back(label(1, "a"));
  list.push_back(nullptr);
  list.push_back(label(1, "b"));
  list.push_back(nullptr);
  auto unique = utils::RemoveDuplicatesByValue(list);
  ASSERT_EQ(unique.size(), 4u);
  EXPECT_EQ(unique[0]->channelNumber, 1);
  EXPECT_EQ(unique[1]->channelNumber, 2);
  EXPECT_FALSE(unique[2]);
  EXPECT_EQ(unique[3]->label, "b");

  EXPECT_EQ(utils::RemoveDuplicatesByValue(std::vector<int>{3, 1, 3, 2, 1}),
            (std::vector<int>{3, 1, 2}));

  // Records of different types never compare equal, whatever their bytes.
  dto::ExceptionsGCodeSyntaxExceptionData syntax;
  dto::ExceptionsGCodeExecutionExceptionData execution;
  EXPECT_FALSE(utils::RecordsEqual(syntax, execution));
  // Comparing leaves absent lists absent.
  dto::AsciiGetSetting a, b;
  EXPECT_TRUE(utils::RecordsEqual(a, b));
  EXPECT_FALSE(a.axes.has_value());
}

// Reads one alternative through the given getter and passes it to the given setter, so the two
// member pointers must agree on the value type. A failed read comes back as the status.
TEST(RewrapVariant, MovesOneAlternativeOrPassesTheReadersFailureOn) {
  dto::AsciiTypedSetting src;
  src.SetString("abc");
  dto::AsciiTypedSetting dst;
  dst.SetInt64(5);
  EXPECT_TRUE(utils::RewrapVariant(src, &dto::AsciiTypedSetting::GetString, dst,
                                   &dto::AsciiTypedSetting::SetString)
                  .ok());
  EXPECT_EQ(dst.GetVariantValueType(), "string");
  EXPECT_EQ(dst.stringValue, "abc");
  // Setting the string drops the earlier alternative, so the old 5 is back to 0.
  EXPECT_EQ(dst.int64Value, 0);

  dto::Status s = utils::RewrapVariant(src, &dto::AsciiTypedSetting::GetDouble, dst,
                                       &dto::AsciiTypedSetting::SetDouble);
  EXPECT_EQ(s.text(), "Variant does not hold an instance of float64; actual type: string");
  // The reader failed first, so the setter was not applied and dst keeps its string.
  EXPECT_EQ(dst.GetVariantValueType(), "string");

  // A record alternative moves across variant types.
  dto::MeasurementOrValue from;
  auto m = dto::make_value<dto::Measurement>();
  m->value = 7;
  from.SetMeasurement(std::move(m));
  dto::MeasurementOrValue to;
  ASSERT_TRUE(utils::RewrapVariant(from, &dto::MeasurementOrValue::GetMeasurement, to,
                                   &dto::MeasurementOrValue::SetMeasurement)
                  .ok());
  // The result must be known to be good before its record is dereferenced on the next line.
  ASSERT_TRUE(to.GetMeasurement().ok());
  EXPECT_EQ(to.GetMeasurement().value->value, 7);
}

TEST(Conveniences, SmallListAndValueHelpers) {
  EXPECT_EQ(utils::PtrDefault(std::optional<std::string>(), "d"), "d");
  // A present but empty string is a value and wins over the default; the 0 on the next line does
  // the same.
  EXPECT_EQ(utils::PtrDefault(std::optional<std::string>(""), "d"), "");
  EXPECT_EQ(utils::NumberDefault(std::optional<int32_t>(0), 5), 0);
  EXPECT_EQ(utils::NumberDefault(std::optional<double>(), 1.5), 1.5);
  EXPECT_EQ(utils::EnumDefault(std::optional<dto::AsciiStreamAxisType>(),
                               dto::AsciiStreamAxisType::Physical),
            dto::AsciiStreamAxisType::Physical);
  EXPECT_EQ(utils::UnitDefault(std::nullopt), "");
  EXPECT_EQ(utils::UnitDefault(std::string("Length:mm")), "Length:mm");
  EXPECT_EQ(utils::CastEnumPointer<dto::AsciiPvtAxisType>(
                std::optional<dto::AsciiStreamAxisType>(dto::AsciiStreamAxisType::Lockstep)),
            dto::AsciiPvtAxisType::Lockstep);
  // An absent value stays absent through the cast instead of turning into some enumerator.
  EXPECT_FALSE(utils::CastEnumPointer<dto::AsciiPvtAxisType>(
                   std::optional<dto::AsciiStreamAxisType>())
                   .has_value());

  EXPECT_TRUE(utils::IsStringInSlice("b", {"a", "b"}));
  EXPECT_FALSE(utils::IsStringInSlice("", {"a"}));
  // Gives the index of the first match: 4 and 6 are both even, and 4 stands at index 1. Without a
  // match the result is -1.
  EXPECT_EQ(utils::SliceIndex(std::vector<int>{1, 4, 6}, [](int v) { return v % 2 == 0; }), 1);
  EXPECT_EQ(utils::SliceIndex(std::vector<int>{1, 3}, [](int v) { return v % 2 == 0; }), -1);
  // An empty list has no pair that differs, so it counts as equal.
  EXPECT_TRUE(utils::AllEqual(std::vector<double>{}));
  EXPECT_TRUE(utils::AllEqual(std::vector<int>{2, 2, 2}));
  EXPECT_FALSE(utils::AllEqual(std::vector<int>{2, 2, 3}));
  EXPECT_FALSE(utils::CompareSlice(std::vector<int>{1, 2}, std::vector<int>{1, 2, 3}));
  // Only membership matters, not how often a value occurs: 2 appears twice on the left and once on
  // the right.
  EXPECT_TRUE(utils::IsSubsetIntSlice({2, 2, 1}, {1, 2, 3}));
  EXPECT_FALSE(utils::IsSubsetIntSlice({4}, {1, 2, 3}));
  EXPECT_EQ(utils::FilterEmpty({"", "a", "", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(utils::MapSlice(std::vector<int>{1, 2}, [](int v) { return std::to_string(v * 2); }),
            (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(utils::Range(2, 5), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_TRUE(utils::Range(5, 2).empty());
  // The end is excluded, so the largest int32 can bound a range but cannot be in it.
  EXPECT_EQ(utils::Range(2147483646, 2147483647), (std::vector<int32_t>{2147483646}));
  EXPECT_EQ(utils::MaxInt(-3, -7), -3);
  // NaN is passed over rather than spreading into the result, and an empty list gives infinity,
  // which is larger than every finite value.
  EXPECT_EQ(utils::MinFloatArray({3, NAN, -1.5, 2}), -1.5);
  EXPECT_EQ(utils::MinFloatArray({}), kInf);

  auto ms = utils::ValuesToMeasurements({1, 2}, std::string("Length:mm"));
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[1]->value, 2);
  EXPECT_EQ(ms[1]->unit, "Length:mm");
  // Each value gets a record of its own, so changing one leaves the others alone.
  EXPECT_NE(ms[0].get(), ms[1].get());

  dto::FirmwareVersion v;
  // A null version and one with all fields zero both count as empty.
  EXPECT_TRUE(utils::IsEmptyFirmwareVersion(nullptr));
  EXPECT_TRUE(utils::IsEmptyFirmwareVersion(&v));
  v.build = 1;
  EXPECT_FALSE(utils::IsEmptyFirmwareVersion(&v));

  EXPECT_TRUE(utils::IsClose(0.1 + 0.2, 0.3));
  EXPECT_FALSE(utils::IsClose(1, 1 + 1e-8));
  EXPECT_TRUE(utils::IsCloseBy(1, 1.4, 0.5));
  // The tolerance itself is excluded: 1.5 - 1 is exactly 0.5 in binary, so the difference equals
  // the limit and is refused.
  EXPECT_FALSE(utils::IsCloseBy(1, 1.5, 0.5));
  EXPECT_FALSE(utils::IsClose(NAN, NAN));
}

}  // namespace
