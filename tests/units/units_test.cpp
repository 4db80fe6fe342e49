// The unit registry: its table, symbols, conversions checked against
// physical definitions, native-unit conversions and the "units/" paths.
#include "units/units.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <set>

#include "dto/requests_generic.h"
#include "dto/requests_units.h"
#include "support/qrn_library.h"

namespace unitstest {

// One registry serves all tests here, built on first use. The tests only read from it, so their
// order does not matter.
const units::units& Registry() {
  static const units::units u;
  return u;
}

// Allows a relative error: 25.4 with rel 1e-12 may be off by 2.54e-11. The added 1e-300 keeps the
// tolerance above zero when expected or rel is 0, which in practice still asks for an exact match.
void ExpectRel(double actual, double expected, double rel, const std::string& what) {
  EXPECT_NEAR(actual, expected, std::fabs(expected) * rel + 1e-300) << what;
}

TEST(UnitTable, RowsDimensionsAndBaseUnits) {
  auto rows = units::StaticUnitRows();
  ASSERT_EQ(rows.size(), 95u);
  std::vector<std::string> dims;
  for (const auto& r : rows) {
    // The rows must be grouped by dimension. A name is added whenever it differs from the row
    // before, so dims.size() is the running number of the current dimension, and the ids have to
    // be 1, 2, 3 and so on without gaps. A dimension split into two runs would be counted twice
    // and break the ids after it.
    if (dims.empty() || dims.back() != r.DimensionName) dims.emplace_back(r.DimensionName);
    EXPECT_EQ(static_cast<size_t>(r.DimensionId), dims.size()) << r.LongName;
  }
  ASSERT_EQ(dims.size(), 26u);
  // In the order of the dimension ids: entry i belongs to dimension i + 1. A new dimension has to
  // be put in the matching place here and raise both counts above.
  const std::vector<std::string> bases = {
      "Length:metres", "Velocity:metres per second", "Acceleration:metres per second squared",
      "Angle:degrees", "Angular Velocity:degrees per second",
      "Angular Acceleration:degrees per second squared", "AC Electric Current:amperes peak",
      "Percent:percent", "DC Electric Current:amperes", "Force:newtons", "Time:seconds",
      "Torque:newton metres", "Inertia:grams", "Rotational Inertia:gram-square millimetre",
      "Force Constant:newtons per amp", "Torque Constant:newton metres per amp", "Voltage:volts",
      "Current Controller Proportional Gain:volts per amp",
      "Current Controller Integral Gain:volts per amp per second",
      "Current Controller Derivative Gain:volts second per amp", "Resistance:ohms",
      "Inductance:henries", "Voltage Constant:volt seconds per radian",
      "Absolute Temperature:degrees Celsius", "Relative Temperature:kelvins", "Frequency:hertz"};
  for (size_t i = 0; i < dims.size(); i++) {
    auto [base, err] = Registry().GetBaseUnits(dims[i]);
    ASSERT_FALSE(err) << dims[i];
    EXPECT_EQ(base, bases[i]);
  }
  // Mass is not a dimension of the table; units such as grams and kilograms are found under
  // Inertia.
  auto [none, err] = Registry().GetBaseUnits("Mass");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dto::Errors::ConversionFailed);
  EXPECT_EQ(err->Message(), "Cannot find base units for dimension Mass.");
}

TEST(UnitTable, LoadingChecksTheBaseUnitsOfTimeAndFrequency) {
  // Time has milliseconds as its unit of scale 1 here, where seconds are expected. The Frequency
  // row is in order, so the message comes from the Time row alone.
  const units::StaticUnitRow rows[] = {
      {"Time", 11, "milliseconds", {"ms", ""}, "ms", 1, 0},
      {"Frequency", 26, "hertz", {"Hz", ""}, "Hz", 1, 0},
  };
  // The fault comes back as text next to the indexes, and an empty text means that none was found.
  // The built-in rows must give none.
  auto [idx, fault] = units::BuildIndexes(rows);
  EXPECT_EQ(fault, "Unexpected base units for Time and Frequency. Some calculations may be incorrect.");
  auto [builtIn, none] = units::BuildIndexes(units::StaticUnitRows());
  EXPECT_EQ(none, "");
  // One key for each of the 95 rows, so no two rows share a dimension and a long name.
  EXPECT_EQ(builtIn.byKey.size(), 95u);
}

// Every unit converts against a definition nobody here chose; each pair is
// checked both ways.
TEST(UnitConversions, EveryDimensionAgainstPhysicalDefinitions) {
  // The mass of a pound in kilograms times standard gravity, about 4.4482216 N.
  constexpr double lbf = 0.45359237 * 9.80665;  // newtons, by definition
  constexpr double pi = std::numbers::pi;
  struct Case {
    double value;
    const char* from;
    double expected;
    const char* to;
    // The relative error allowed in both directions: 0 where the number must not change at all,
    // looser where a stored scale has few digits.
    double rel;
  };
  const Case cases[] = {
      {1, "Length:inches", 25.4, "Length:millimetres", 1e-12},
      {1, "Length:metres", 1e9, "Length:nanometres", 1e-12},
      {3, "Length:centimetres", 30000, "Length:micrometres", 1e-12},
      {1, "Velocity:inches per second", 25.4, "Velocity:millimetres per second", 1e-12},
      {2, "Velocity:micrometres per second", 2000, "Velocity:nanometres per second", 1e-12},
      {1, "Acceleration:inches per second squared", 2.54,
       "Acceleration:centimetres per second squared", 1e-12},
      {5, "Acceleration:millimetres per second squared", 0.005,
       "Acceleration:metres per second squared", 1e-12},
      {180, "Angle:degrees", pi, "Angle:radians", 1e-12},
      {1, "Angular Velocity:radians per second", 180 / pi, "Angular Velocity:degrees per second",
       1e-12},
      {pi, "Angular Acceleration:radians per second squared", 180,
       "Angular Acceleration:degrees per second squared", 1e-12},
      {1, "AC Electric Current:amperes peak", 1 / std::numbers::sqrt2,
       "AC Electric Current:amperes RMS", 1e-12},
      {42, "Percent:percent", 42, "Percent:percent", 0},
      {1.5, "DC Electric Current:amperes", 1.5, "DC Electric Current:amperes", 0},
      {1, "Force:pounds-force", lbf, "Force:newtons", 1e-12},
      {2, "Force:kilonewtons", 2e6, "Force:millinewtons", 1e-12},
      {1, "Time:seconds", 1e6, "Time:microseconds", 1e-12},
      {250, "Time:milliseconds", 0.25, "Time:seconds", 1e-12},
      // The stored torque scales carry seven significant digits.
      {1, "Torque:pound-force-feet", lbf * 0.3048, "Torque:newton metres", 1e-7},
      {16, "Torque:ounce-force-inches", lbf * 2.54, "Torque:newton centimetres", 1e-7},
      {1, "Inertia:pounds", 453.59237, "Inertia:grams", 1e-12},
      {1, "Inertia:ounces", 453.59237 / 16 * 1000, "Inertia:milligrams", 1e-12},
      {3, "Inertia:kilograms", 3000, "Inertia:grams", 1e-12},
      {1, "Rotational Inertia:kilogram-square metre", 1e9,
       "Rotational Inertia:gram-square millimetre", 1e-12},
      {1, "Rotational Inertia:gram-square metre", 1e6, "Rotational Inertia:gram-square millimetre",
       1e-12},
      // The stored scale of pound-square-feet has seven digits.
      {1, "Rotational Inertia:pound-square-feet", 0.45359237 * 0.09290304,
       "Rotational Inertia:kilogram-square metre", 1e-6},
      {1, "Force Constant:pounds-force per amp", lbf, "Force Constant:newtons per amp", 1e-12},
      {1, "Force Constant:kilonewtons per amp", 1e6, "Force Constant:millinewtons per amp", 1e-12},
      {1, "Torque Constant:pound-force-feet per amp", lbf * 0.3048,
       "Torque Constant:newton metres per amp", 1e-7},
      {1, "Torque Constant:kilonewton metres per amp", 1e6,
       "Torque Constant:millinewton metres per amp", 1e-12},
      {1, "Voltage:volts", 1e6, "Voltage:microvolts", 1e-12},
      {1, "Current Controller Proportional Gain:millivolts per amp", 1000,
       "Current Controller Proportional Gain:microvolts per amp", 1e-12},
      {1, "Current Controller Integral Gain:volts per amp per second", 1e6,
       "Current Controller Integral Gain:microvolts per amp per second", 1e-12},
      {1, "Current Controller Derivative Gain:volts second per amp", 1000,
       "Current Controller Derivative Gain:millivolts second per amp", 1e-12},
      {1, "Resistance:kiloohms", 1e12, "Resistance:nanoohms", 1e-12},
      {1, "Resistance:ohms", 1e6, "Resistance:microohms", 1e-12},
      {1, "Inductance:henries", 1e9, "Inductance:nanohenries", 1e-12},
      {1, "Inductance:millihenries", 1000, "Inductance:microhenries", 1e-12},
      {1, "Voltage Constant:volt seconds per radian", 1e6,
       "Voltage Constant:microvolt seconds per radian", 1e-12},
      {0, "Absolute Temperature:degrees Celsius", 273.15, "Absolute Temperature:kelvins", 1e-12},
      {100, "Absolute Temperature:degrees Celsius", 212, "Absolute Temperature:degrees Fahrenheit",
       1e-12},
      {32, "Absolute Temperature:degrees Fahrenheit", 491.67,
       "Absolute Temperature:degrees Rankine", 1e-12},
      {0, "Relative Temperature:degrees Celsius", 0, "Relative Temperature:degrees Fahrenheit", 0},
      {10, "Relative Temperature:kelvins", 18, "Relative Temperature:degrees Rankine", 1e-12},
      {1, "Frequency:gigahertz", 1e9, "Frequency:hertz", 1e-12},
      {1, "Frequency:kilohertz", 1e9, "Frequency:microhertz", 1e-12},
      {1, "Frequency:megahertz", 1e15, "Frequency:nanohertz", 1e-12},
      {1, "Frequency:hertz", 1000, "Frequency:millihertz", 1e-12},
  };
  // Collects the dimension of each case, so that the final count proves that all 26 were tried. A
  // new dimension needs a case here as well as a row in the table.
  std::set<std::string> dimensionsSeen;
  for (const Case& c : cases) {
    std::string what = std::string(c.from) + " -> " + c.to;
    auto [there, err] = Registry().ConvertStaticUnit(c.value, c.from, c.to);
    ASSERT_FALSE(err) << what << ": " << err->Message();
    ExpectRel(there, c.expected, c.rel, what);
    // Starts from the defined number and not from the result above; otherwise a wrong scale used
    // in both directions would cancel out unseen.
    auto [back, err2] = Registry().ConvertStaticUnit(c.expected, c.to, c.from);
    ASSERT_FALSE(err2) << what;
    ExpectRel(back, c.value, c.rel, what + " (back)");
    dimensionsSeen.insert(Registry().GetDimensionName(c.from).first);
  }
  EXPECT_EQ(dimensionsSeen.size(), 26u);
}

// Covers the units that have no case in the list above, using each row's own scale and offset. It
// shows that the two directions agree with the row, not that the row is physically right.
TEST(UnitConversions, EveryUnitRoundTripsThroughItsBase) {
  for (const auto& row : units::StaticUnitRows()) {
    // Units are addressed as dimension, colon, long name, for instance "Length:metres". The same
    // long name may occur in several dimensions, as "kelvins" does.
    std::string key = std::string(row.DimensionName) + ":" + std::string(row.LongName);
    auto [base, err] = Registry().ConvertStaticUnitToDimensionBase(7.25, key);
    ASSERT_FALSE(err) << key;
    // A unit's number is the base number times Scale plus Offset, so the way to the base subtracts
    // first and divides afterwards. For degrees Fahrenheit, with 32 and 1.8, 7.25 becomes (7.25 -
    // 32) / 1.8 = -13.75 degrees Celsius. With the steps swapped, units without an offset would
    // still pass and temperatures would not.
    EXPECT_DOUBLE_EQ(base, (7.25 - row.Offset) / row.Scale) << key;
    auto [back, err2] = Registry().ConvertStaticUnitFromDimensionBase(base, key);
    ASSERT_FALSE(err2);
    EXPECT_NEAR(back, 7.25, 1e-9) << key;
  }
}

TEST(UnitConversions, FailuresNameTheUnits) {
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  // Two known units of different dimensions and a unit that is not in the table have their own
  // messages, though the error type is the same.
  const Case cases[] = {
      {"Length:metres", "Velocity:metres per second",
       "Dimensions of unit Length:metres and Velocity:metres per second are not compatible."},
      {"Length:furlongs", "Length:metres", "Unknown unit: Length:furlongs"},
      {"Length:metres", "", "Unknown unit: "},
  };
  for (const Case& c : cases) {
    auto [v, err] = Registry().ConvertStaticUnit(1, c.from, c.to);
    ASSERT_TRUE(err) << c.from;
    EXPECT_EQ(err->Type(), dto::Errors::ConversionFailed);
    EXPECT_EQ(err->Message(), c.message);
  }
  auto err = Registry().CheckDimension("Angle:degrees", "Length");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "Units Angle:degrees do not belong to dimension Length.");
  EXPECT_FALSE(Registry().CheckDimension("Angle:degrees", "Angle"));
  // The answer is an error and not a yes or no: false means no error, so degrees and radians are
  // compatible. The CheckDimension line above reads the same way.
  EXPECT_FALSE(Registry().AreUnitsCompatible("Angle:degrees", "Angle:radians"));
}

// A conversion resolved once answers every value as ConvertStaticUnit does,
// bit for bit, with its failures: offsets (temperatures), scales that are
// not powers of two, signed zeros, results that overflow, values that are
// not finite.
TEST(UnitConversions, AResolvedConversionGivesWhatEachConversionGives) {
  // 5e-324 is the smallest positive double and is easily lost to rounding. 1e308 and -1.7e308
  // overflow as soon as the scale between two units is large enough: metres to nanometres
  // multiplies by 1e9.
  const double values[] = {0.0, -0.0, 7.25, -3.1e-7, 5e-324, 1e308, -1.7e308,
                           std::numeric_limits<double>::infinity(), std::nan("")};
  // Only units of one dimension convert into each other, so the pairs are built per dimension.
  // They include each unit with itself.
  std::map<std::string, std::vector<std::string>> byDimension;
  for (const auto& row : units::StaticUnitRows())
    byDimension[std::string(row.DimensionName)].push_back(std::string(row.DimensionName) + ":" +
                                                          std::string(row.LongName));
  size_t failures = 0;
  for (const auto& [dimension, keys] : byDimension)
    for (const std::string& from : keys)
      for (const std::string& to : keys) {
        // Resolved once per pair and then used for all the values, the way a caller would reuse
        // it. Resolving cannot fail here, since both units exist and share a dimension; only a
        // value can.
        auto [conversion, err] = Registry().GetStaticConversion(from, to);
        ASSERT_FALSE(err) << from << " -> " << to;
        for (double v : values) {
          auto [want, wantErr] = Registry().ConvertStaticUnit(v, from, to);
          auto [got, gotErr] = conversion.Apply(v, Registry(), from, to);
          const std::string what = from + " -> " + to + " of " + std::to_string(v);
          // The double negation turns both errors into plain booleans, so this compares whether
          // they failed and not which error objects they hold.
          ASSERT_EQ(!!gotErr, !!wantErr) << what;
          if (wantErr) {
            failures++;
            EXPECT_EQ(gotErr->Message(), wantErr->Message()) << what;
            continue;
          }
          // Comparing the bits is stricter than ==, which takes 0.0 and -0.0 as equal, and it also
          // works for a NaN, which is never equal to itself.
          EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << what;
        }
      }
  // Some of the pairs overflow: the failure path is taken too.
  EXPECT_GT(failures, 0u);

  // These pairs are refused when the conversion is resolved, before there is any value, with the
  // same type and text that ConvertStaticUnit gives.
  const std::pair<const char*, const char*> refused[] = {
      {"Length:metres", "Velocity:metres per second"},
      {"Length:furlongs", "Length:metres"},
      {"Length:metres", ""},
      {"", ""},
  };
  for (const auto& [from, to] : refused) {
    auto [conversion, err] = Registry().GetStaticConversion(from, to);
    auto [v, wantErr] = Registry().ConvertStaticUnit(1, from, to);
    ASSERT_TRUE(err) << from << " -> " << to;
    ASSERT_TRUE(wantErr);
    EXPECT_EQ(err->Type(), wantErr->Type());
    EXPECT_EQ(err->Message(), wantErr->Message());
  }
}

TEST(UnitSymbols, LookupsAndVariants) {
  struct Case {
    const char* symbol;
    const char* unit;  // empty: not found
  };
  // The Greek letter mu and the micro sign look alike but are different bytes in UTF-8, and both
  // have to lead to the same unit. The plain forms "u", "deg" and "^2" are accepted beside the
  // special characters. Case counts: "MM" is not millimetres.
  const Case cases[] = {
      {"um/s^2", "Acceleration:micrometres per second squared"},
      {"\xCE\xBCm/s\xC2\xB2", "Acceleration:micrometres per second squared"},  // Greek mu
      {"µm/s²", "Acceleration:micrometres per second squared"},
      {"deg/s", "Angular Velocity:degrees per second"},
      {"°", "Angle:degrees"},
      {"deg", "Angle:degrees"},
      {"r/s²", "Angular Acceleration:radians per second squared"},
      {"rad/s^2", "Angular Acceleration:radians per second squared"},
      {"N⋅m", "Torque:newton metres"},
      {"V·s/rad", "Voltage Constant:volt seconds per radian"},
      {"uV·s/rad", "Voltage Constant:microvolt seconds per radian"},
      {"kΩ", "Resistance:kiloohms"},
      {"A(RMS)", "AC Electric Current:amperes RMS"},
      {"°C", ""},
      {"K", ""},
      {"degC", ""},
      {"MM", ""},
  };
  for (const Case& c : cases) {
    // "°C" and "K" are not found although units with these symbols exist. Absolute and Relative
    // Temperature both have degrees Celsius and kelvins, so the symbol alone cannot tell which one
    // is meant.
    auto [unit, err] = Registry().GetByShortName(c.symbol);
    if (*c.unit) {
      ASSERT_FALSE(err) << c.symbol;
      EXPECT_EQ(unit, c.unit);
    } else {
      ASSERT_TRUE(err) << c.symbol;
      EXPECT_EQ(err->Type(), dto::Errors::NoValueForKey);
      EXPECT_EQ(err->Message(), std::string("No value has been stored with key '") + c.symbol + "'");
    }
  }
  // The symbol as written comes first, followed by its plain form with all replacements made
  // together: "µm/s²" gives "um/s^2" and no half-changed mixtures. A symbol with nothing to
  // replace, such as "m", is listed once.
  EXPECT_EQ(units::getShortNameVariations({"µm/s²"}), (std::vector<std::string>{"µm/s²", "um/s^2"}));
  EXPECT_EQ(units::getShortNameVariations({"°/s"}), (std::vector<std::string>{"°/s", "deg/s"}));
  EXPECT_EQ(units::getShortNameVariations({"m"}), (std::vector<std::string>{"m"}));

  // The lookup takes both "r/s²" and "rad/s²" for this unit, but the way back gives a single
  // symbol. Likewise kelvins do have the symbol "K", even though "K" cannot be looked up.
  EXPECT_EQ(Registry().GetSymbol("Angular Acceleration:radians per second squared").first, "rad/s²");
  EXPECT_EQ(Registry().GetSymbol("Absolute Temperature:kelvins").first, "K");
  auto [none, err] = Registry().GetSymbol("Length:leagues");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "No value has been stored with key 'Length:leagues'");
}

TEST(UnitSymbols, ScaledUnitOfAnotherDimension) {
  // Matches units by their scale: millimetres are 1000 to the metre, and the Velocity unit that is
  // 1000 to its own base is millimetres per second. This works because the bases of the two
  // dimensions correspond.
  EXPECT_EQ(Registry().GetScaledUnitForDimension("Velocity", "Length:millimetres").first,
            "Velocity:millimetres per second");
  EXPECT_EQ(Registry().GetScaledUnitForDimension("Angular Acceleration", "Angle:radians").first,
            "Angular Acceleration:radians per second squared");
  // A degree is about 0.01745329 radians, and no Velocity unit has that scale.
  auto [none, err] = Registry().GetScaledUnitForDimension("Velocity", "Angle:radians");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "Cannot find unit for dimension Velocity with scale 0.01745329");
}

// Builds a descriptor by hand, without a conversion table. A resolution that is left out stays
// unset, which is not the same as passing 0. Tests that round set decimalPlaces afterwards.
dto::UnitConversionDescriptor Descriptor(const char* dim, const char* fn, double scale,
                                         std::optional<int32_t> resolution = std::nullopt) {
  dto::UnitConversionDescriptor d;
  d.dimension = dim;
  d.conversionFunction = fn;
  d.scale = scale;
  d.resolution = resolution;
  d.decimalPlaces = -1;
  return d;
}

// The unit's number is first taken to the base of its dimension. 2 mm is 0.002 m, times 1e6 gives
// 2000. With a resolution, 0.001 * 64 * 10 = 0.64. The tangent of 45 degrees is 1, so 1 * 64 *
// 1000 = 64000. The reciprocal gives 1000 / 0.002 = 500000, and 32 degrees Fahrenheit is 0 degrees
// Celsius, hence 0.
TEST(UnitNativeConversions, FunctionsBothWays) {
  struct Case {
    dto::UnitConversionDescriptor d;
    double value;
    const char* unit;
    double native;
  };
  const Case cases[] = {
      {Descriptor("Length", "linear", 1e6), 2, "Length:millimetres", 2000},
      {Descriptor("Angle", "linear", 100), 1, "Angle:radians", 5729.577951308232},
      {Descriptor("Time", "reciprocal", 1000), 2, "Time:milliseconds", 500000},
      {Descriptor("Length", "linear-resolution", 10, 64), 1, "Length:millimetres", 0.64},
      {Descriptor("Angle", "tangential-resolution", 1000, 64), 45, "Angle:degrees", 64000},
      {Descriptor("Absolute Temperature", "linear", 10), 32, "Absolute Temperature:degrees Fahrenheit",
       0},
  };
  for (const Case& c : cases) {
    auto [native, err] = Registry().ConvertUnitsUsingData(c.d, c.value, c.unit, units::kToNative);
    ASSERT_FALSE(err) << c.d.conversionFunction << ": " << err->Message();
    // The tolerance is relative but never less than 1e-9, because the temperature case expects 0
    // and a purely relative one would leave no room for rounding.
    EXPECT_NEAR(native, c.native, 1e-9 * std::max(1.0, std::fabs(c.native))) << c.d.conversionFunction;
    auto [back, err2] = Registry().ConvertUnitsUsingData(c.d, c.native, c.unit, units::kFromNative);
    ASSERT_FALSE(err2);
    EXPECT_NEAR(back, c.value, 1e-9 * std::max(1.0, std::fabs(c.value))) << c.d.conversionFunction;
  }
  // Reciprocal of 0 is 0 both ways.
  auto r = Descriptor("Time", "reciprocal", 1000);
  // Without this rule 1000 / 0 would give infinity.
  EXPECT_EQ(Registry().ConvertUnitsUsingData(r, 0, "Time:seconds", units::kToNative).first, 0);
  EXPECT_EQ(Registry().ConvertUnitsUsingData(r, 0, "Time:seconds", units::kFromNative).first, 0);
}

TEST(UnitNativeConversions, Failures) {
  struct Case {
    dto::UnitConversionDescriptor d;
    const char* unit;
    // Passed on as units::Direction; 1 is the way from native units. The scale of 0 fails only in
    // that direction, while a bad resolution is refused both ways.
    int direction;
    dto::Errors kind;
    const char* message;
  };
  // A resolution that is not set is reported as 0, the same as an explicit 0, and a negative one
  // is refused as well. These and an unknown function count as bad arguments. Units that do not
  // fit the dimension, or do not exist, are failed conversions.
  const Case cases[] = {
      {Descriptor("Length", "linear-resolution", 10), "Length:metres", 0, dto::Errors::InvalidArgument,
       "Invalid resolution 0."},
      {Descriptor("Length", "linear-resolution", 10, 0), "Length:metres", 1,
       dto::Errors::InvalidArgument, "Invalid resolution 0."},
      {Descriptor("Angle", "tangential-resolution", 10, -4), "Angle:degrees", 0,
       dto::Errors::InvalidArgument, "Invalid resolution -4."},
      {Descriptor("Length", "cubic", 10), "Length:metres", 0, dto::Errors::InvalidArgument,
       "Unknown conversion function: cubic."},
      {Descriptor("Angle", "linear", 10), "Length:millimetres", 0, dto::Errors::ConversionFailed,
       "Invalid units: Length:millimetres. Provide units of dimension Angle."},
      {Descriptor("Angle", "linear", 10), "Angle:grads", 0, dto::Errors::ConversionFailed,
       "Unknown unit: Angle:grads"},
      // A scale of 0 is never divided by.
      {Descriptor("Length", "linear", 0), "Length:metres", 1, dto::Errors::ConversionFailed,
       "Cannot convert from native units: the conversion scale is 0."},
      {Descriptor("Length", "linear-resolution", 0, 8), "Length:metres", 1,
       dto::Errors::ConversionFailed, "Cannot convert from native units: the conversion scale is 0."},
  };
  for (const Case& c : cases) {
    auto [v, err] = Registry().ConvertUnitsUsingData(c.d, 5, c.unit, units::Direction(c.direction));
    ASSERT_TRUE(err) << c.message;
    // The type is checked besides the text because callers can tell a bad descriptor from a failed
    // conversion by it.
    EXPECT_EQ(err->Type(), c.kind) << c.message;
    EXPECT_EQ(err->Message(), c.message);
  }
  // Towards native units a scale of 0 only multiplies.
  EXPECT_EQ(Registry()
                .ConvertUnitsUsingData(Descriptor("Length", "linear", 0), 5, "Length:metres",
                                       units::kToNative)
                .first,
            0);
}

// ---- the request paths, through the shared object ------------------------------------

using namespace testsupport;
using UnitPaths = QrnModeTest;

// The same checks as above, now from request to answer. Each request goes out in the mode of the
// current run, and its answer has to be read in that same mode.
TEST_P(UnitPaths, SymbolsAndStaticConversions) {
  dto::UnitGetEnumRequest e;
  e.symbol = "\xCE\xBCm/s\xC2\xB2";
  Answer a = CallPath("units/get_enum", &e, mode());
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  dto::UnitGetEnumResponse er;
  // The record is read only after ok() has held; a failed call is judged by the type and message
  // in its envelope.
  a.Record(er, mode());
  EXPECT_EQ(er.unit, "Acceleration:micrometres per second squared");
  e.symbol = "°C";
  a = CallPath("units/get_enum", &e, mode());
  // The symbol shared by two temperature dimensions fails through the path with the same type as
  // in the registry.
  EXPECT_EQ(a.envelope.errorType, dto::Errors::NoValueForKey);

  dto::UnitGetSymbolRequest s;
  s.unit = "Angular Acceleration:radians per second squared";
  a = CallPath("units/get_symbol", &s, mode());
  ASSERT_TRUE(a.ok());
  dto::UnitGetSymbolResponse sr;
  a.Record(sr, mode());
  EXPECT_EQ(sr.symbol, "rad/s²");

  struct Case {
    double value;
    const char* from;
    const char* to;
    // NaN can mark a failure because no successful case expects it. It has to be tested with
    // std::isnan, as a comparison with NaN is always false.
    double expected;  // NaN: fails
    const char* message;
  };
  // A difference of 0 degrees Celsius is 0 degrees Fahrenheit, while a temperature of 0 is 32:
  // only the absolute dimension has offsets. In the last two cases 1e308 * 1e9 and -1e303 * 1e6
  // pass the largest double, about 1.8e308, and the message names the value and unit that went in.
  const Case cases[] = {
      {0, "Relative Temperature:degrees Celsius", "Relative Temperature:degrees Fahrenheit", 0, ""},
      {0, "Absolute Temperature:degrees Celsius", "Absolute Temperature:degrees Fahrenheit", 32, ""},
      {1, "Length:metres", "Velocity:metres per second", NAN,
       "Dimensions of unit Length:metres and Velocity:metres per second are not compatible."},
      {1, "", "Length:metres", NAN, "Unable to convert to or from native units."},
      {1, "Length:metres", "", NAN, "Unable to convert to or from native units."},
      // A conversion that overflows has no answer.
      {1e308, "Length:metres", "Length:nanometres", NAN,
       "The conversion of 1e+308 Length:metres gives no finite number."},
      {-1e303, "Velocity:metres per second", "Velocity:micrometres per second", NAN,
       "The conversion of -1e+303 Velocity:metres per second gives no finite number."},
  };
  for (const Case& c : cases) {
    dto::UnitConvertUnitRequest req;
    req.value = c.value;
    req.fromUnit = c.from;
    req.toUnit = c.to;
    a = CallPath("units/convert_unit", &req, mode());
    if (std::isnan(c.expected)) {
      EXPECT_EQ(a.envelope.errorType, dto::Errors::ConversionFailed);
      EXPECT_EQ(a.envelope.errorMessage, c.message);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
    dto::DoubleResponse r;
    a.Record(r, mode());
    EXPECT_NEAR(r.value, c.expected, 1e-9);
  }
}

TEST_P(UnitPaths, NativeConversionsRoundOnlyTowardsNative) {
  dto::UnitConvertNativeRequest req;
  req.unit = "Length:metres";
  // The conversion is optional, so it has to be created before its fields can be set through the
  // arrow. Scale 1 on metres leaves the number as it is, so any change seen below comes from
  // rounding.
  req.conversion.emplace() = Descriptor("Length", "linear", 1);
  req.conversion->decimalPlaces = 0;
  req.round = true;
  // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. Rounding to the even neighbour would
  // give 2 and -2.
  for (auto [value, expected] : {std::pair{2.5, 3.0}, std::pair{-2.5, -3.0}, std::pair{2.4, 2.0}}) {
    req.value = value;
    Answer a = CallPath("units/convert_to_native_unit", &req, mode());
    ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
    dto::DoubleResponse r;
    a.Record(r, mode());
    EXPECT_EQ(r.value, expected);
    // The same request with round still set: on the way from native units the flag has no effect,
    // and 2.5 comes back as 2.5.
    a = CallPath("units/convert_from_native_unit", &req, mode());
    ASSERT_TRUE(a.ok());
    a.Record(r, mode());
    EXPECT_EQ(r.value, value);
  }
  // The batch paths read this list, while the single paths read value; both use the same unit,
  // conversion and rounding. Results keep the order of the list: 0.4 gives 0, 1.5 gives 2 and -7.5
  // gives -8.
  req.values = {0.4, 1.5, -7.5};
  Answer a = CallPath("units/convert_to_native_unit_batch", &req, mode());
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  dto::DoubleArrayResponse ar;
  a.Record(ar, mode());
  EXPECT_EQ(ar.values, (std::vector<double>{0, 2, -8}));
  a = CallPath("units/convert_from_native_unit_batch", &req, mode());
  ASSERT_TRUE(a.ok());
  a.Record(ar, mode());
  EXPECT_EQ(ar.values, (std::vector<double>{0.4, 1.5, -7.5}));

  // Native conversions that overflow, either way, have no answer.
  req.conversion->scale = 1e300;
  // 1e10 * 1e300 is 1e310, more than a double can hold. The result has to be an error rather than
  // an infinity in the answer.
  req.value = 1e10;
  a = CallPath("units/convert_to_native_unit", &req, mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::ConversionFailed);
  EXPECT_EQ(a.envelope.errorMessage, "The conversion of 1e+10 Length:metres gives no finite number.");
  // From native units the scale divides, so it takes a tiny scale to overflow: 1 / 1e-300 is still
  // finite, but 1e10 / 1e-300 is not. One such value fails the whole batch, and the message names
  // that value.
  req.conversion->scale = 1e-300;
  req.values = {1, 1e10};
  a = CallPath("units/convert_from_native_unit_batch", &req, mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::ConversionFailed);
  EXPECT_EQ(a.envelope.errorMessage, "The conversion of 1e+10 gives no finite number.");
  // Put back so that the next failure comes from the dimension and not from an overflow.
  req.conversion->scale = 1;

  // The unit is still metres, so it no longer fits the conversion. This is found even though the
  // values themselves would convert without trouble.
  req.conversion->dimension = "Angle";
  a = CallPath("units/convert_to_native_unit_batch", &req, mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::ConversionFailed);
  EXPECT_EQ(a.envelope.errorMessage,
            "Invalid units: Length:metres. Provide units of dimension Angle.");
  req.unit = "";
  for (const char* path : {"units/convert_to_native_unit", "units/convert_from_native_unit",
                           "units/convert_to_native_unit_batch", "units/convert_from_native_unit_batch"}) {
    // The dimension is still Angle from the step before, yet the answer concerns the unit itself:
    // it is checked first, with the same type and text on all four paths.
    a = CallPath(path, &req, mode());
    EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidArgument) << path;
    EXPECT_EQ(a.envelope.errorMessage, "Invalid units: Native units.") << path;
  }
}

// Runs each TEST_P of UnitPaths twice, once with mode 0 and once with mode 1. Tests added to
// UnitPaths later are included without a change here; without this line none of them would run.
INSTANTIATE_TEST_SUITE_P(Modes, UnitPaths, ::testing::Values(0, 1), ModeName);

}  // namespace unitstest
