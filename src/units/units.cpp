/*
 * Builds lookup indexes from the static unit table once per process and answers conversions and
 * name lookups from them. A unit is addressed by a key of the form "Dimension:long name", and a
 * static conversion goes through the dimension's base unit, the one with scale 1 and offset 0.
 * Native conversions add a second step, in which a descriptor's function links the base unit to
 * the device's own numbers. Failures come back as an error beside a placeholder value, so callers
 * test the error first. register_ puts request handlers on top of the same methods and is stricter
 * about values that are not finite.
 */
#include "units/units.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "dto/requests_generic.h"
#include "units/conversion_table.h"
#include "dto/requests_units.h"
#include "utils/helpers.h"
#include "utils/number_format.h"

namespace units {
namespace {

// Temperatures have symbols, but a symbol alone cannot say whether an
// absolute or a relative temperature is meant.
bool IsSymbolDimension(std::string_view dimension) {
  return dimension != "Absolute Temperature" && dimension != "Relative Temperature";
}

// The search resumes behind the inserted text, so a replacement containing `from` is not replaced
// again. `from` must not be empty, as an empty pattern matches everywhere and the loop would not
// end.
void ReplaceEvery(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

const Indexes& BuiltInIndexes() {
  // A function-local static is initialised once even when threads race for it. The object stays on
  // the heap for good, so the references and pointers that registries keep into it stay valid
  // during shutdown too.
  static const Indexes& indexes = *new Indexes([] {
    auto [idx, fault] = BuildIndexes(StaticUnitRows());
    // Start-up turns this into its failure; the built-in table never has it.
    if (!fault.empty()) throw std::logic_error(fault);
    // The move is needed: a structured binding is not moved implicitly on return, so without it
    // all the maps would be copied.
    return std::move(idx);
  }());  // never freed
  return indexes;
}

errors::Err UnknownUnit(std::string_view key) {
  return errors::ErrConversionFailed("Unknown unit: " + std::string(key));
}

errors::Err DivisionByZero() {
  return errors::ErrConversionFailed(
      "Cannot convert from native units: the conversion scale is 0.");
}

}  // namespace

std::vector<std::string> getShortNameVariations(const std::vector<std::string>& shortNames) {
  std::vector<std::string> out = shortNames;
  for (const std::string& name : shortNames) {
    // All replacements work on one copy, so a name with several special signs yields one fully
    // ASCII variant, not one for each combination. "m/s²" gives "m/s²" and "m/s^2", while "mm"
    // gives only itself.
    std::string variant = name;
    ReplaceEvery(variant, "\xC2\xB2", "^2");  // SUPERSCRIPT TWO
    ReplaceEvery(variant, "\xC2\xB0", "deg");  // DEGREE SIGN
    ReplaceEvery(variant, "\xC2\xB5", "u");    // MICRO SIGN
    if (variant != name) out.push_back(std::move(variant));
  }
  return out;
}

// Fills all four indexes in one pass over the rows. Row order matters: for a repeated base unit,
// symbol or key the later row overwrites the earlier one, while the scale lists keep every row in
// table order.
std::pair<Indexes, std::string> BuildIndexes(std::span<const StaticUnitRow> rows) {
  Indexes idx;
  for (const StaticUnitRow& row : rows) {
    staticUnit u;
    u.DimensionName = row.DimensionName;
    u.UnitLongName = row.LongName;
    for (std::string_view s : row.ShortNames)
      if (!s.empty()) u.UnitShortNames.emplace_back(s);
    u.DefaultShortName = row.DefaultShortName;
    u.Scale = row.Scale;
    u.Offset = row.Offset;
    const std::string key = u.Key();
    if (u.Scale == 1 && u.Offset == 0) idx.baseUnitKey[u.DimensionName] = key;
    // Symbols of the two temperature dimensions stay out of this index, so GetByShortName cannot
    // find those units, though GetSymbol can still return their default symbol.
    if (!u.UnitShortNames.empty() && IsSymbolDimension(u.DimensionName))
      for (std::string& symbol : getShortNameVariations(u.UnitShortNames))
        idx.bySymbol[std::move(symbol)] = key;
    idx.scales[u.DimensionName].emplace_back(key, u.Scale);
    // This must stay the last use of u in the loop, because the move empties the strings read
    // above. The key is a separate string and is not affected.
    idx.byKey[key] = std::move(u);
  }
  auto base = [&](std::string_view dim) {
    auto it = idx.baseUnitKey.find(dim);
    return it == idx.baseUnitKey.end() ? std::string() : it->second;
  };
  // A dimension without a base unit yields an empty string here, so rows that lack Time or
  // Frequency altogether are refused as well.
  if (base("Time") != "Time:seconds" || base("Frequency") != "Frequency:hertz")
    return {Indexes{}, "Unexpected base units for Time and Frequency. Some calculations may be incorrect."};
  return {std::move(idx), {}};
}

units::units() : idx_(BuiltInIndexes()) {
  // The hashed index holds views and pointers into the nodes of idx_.byKey, not copies. That works
  // because map nodes do not move and the shared indexes are neither changed nor freed after they
  // are built.
  byKeyHashed_.reserve(idx_.byKey.size());
  for (const auto& [key, unit] : idx_.byKey) byKeyHashed_.emplace(key, &unit);
}

// Matches the whole key exactly, including case. The pointer is null exactly when an error is
// returned.
std::pair<const staticUnit*, errors::Err> units::find(std::string_view key) const {
  auto it = byKeyHashed_.find(key);
  if (it == byKeyHashed_.end()) return {nullptr, UnknownUnit(key)};
  return {it->second, nullptr};
}

// Both keys must exist, even when they are equal, and a is looked up first, so its error wins if
// both are unknown. The out pointers are written only on success; callers leave them uninitialised
// and must not read them after an error.
errors::Err units::Compatible(const std::string& a, const std::string& b, const staticUnit** ua,
                              const staticUnit** ub) const {
  auto [foundA, errA] = find(a);
  if (errA) return errA;
  auto [foundB, errB] = find(b);
  if (errB) return errB;
  if (foundA->DimensionName != foundB->DimensionName)
    return errors::ErrConversionFailed("Dimensions of unit " + a + " and " + b +
                                       " are not compatible.");
  *ua = foundA;
  *ub = foundB;
  return nullptr;
}

errors::Err units::AreUnitsCompatible(const std::string& a, const std::string& b) const {
  const staticUnit* ua;
  const staticUnit* ub;
  return Compatible(a, b, &ua, &ub);
}

errors::Err units::CheckDimension(const std::string& unit, const std::string& dimension) const {
  auto [u, err] = find(unit);
  if (err) return err;
  if (u->DimensionName != dimension)
    return errors::ErrConversionFailed("Units " + unit + " do not belong to dimension " +
                                       dimension + ".");
  return nullptr;
}

namespace {

// The failure of a conversion of the value (in the unit, when not empty)
// whose result is not a finite number.
errors::Err ErrNoFiniteResult(double value, const std::string& unit) {
  std::string what = utils::FormatShortest(value);
  if (!unit.empty()) what += " " + unit;
  return errors::ErrConversionFailed("The conversion of " + what + " gives no finite number.");
}

// Every conversion ends here: one that turns a finite value into one that is
// not (an overflow, a division by a zero scale) has no result. A value that
// was not finite to begin with (a device's "not available" reading) keeps
// its meaning.
std::pair<double, errors::Err> Converted(double value, const std::string& unit, double result) {
  // A finite result passes even for an input that was not finite, for example 0 from dividing a
  // scale by infinity.
  if (std::isfinite(result) || !std::isfinite(value)) return {result, nullptr};
  return {0, ErrNoFiniteResult(value, unit)};
}

}  // namespace

std::pair<double, errors::Err> units::ConvertStaticUnit(double value, const std::string& from,
                                                        const std::string& to) const {
  const staticUnit* f;
  const staticUnit* t;
  if (auto err = Compatible(from, to, &f, &t)) return {0, err};
  // The arguments run offset, scale for the source and then scale, offset for the target. All four
  // are doubles, so a swapped pair would still compile.
  return Converted(value, from, ioc::StaticConversion(f->Offset, f->Scale, t->Scale, t->Offset).Of(value));
}

// Hands out the conversion itself, for a caller that applies it to many values without repeating
// the lookups. The finite check of Converted is not part of it.
std::pair<ioc::StaticConversion, errors::Err> units::GetStaticConversion(const std::string& from,
                                                                         const std::string& to) const {
  const staticUnit* f;
  const staticUnit* t;
  if (auto err = Compatible(from, to, &f, &t)) return {{}, err};
  return {ioc::StaticConversion(f->Offset, f->Scale, t->Scale, t->Offset), nullptr};
}

std::pair<double, errors::Err> units::ConvertStaticUnitFromDimensionBase(
    double value, const std::string& unit) const {
  auto [u, err] = find(unit);
  if (err) return {0, err};
  // The error text gets no unit because the value is in the base unit, not in the requested one.
  // With scale 1.8 and offset 32, a base value of 100 gives 212.
  return Converted(value, "", value * u->Scale + u->Offset);
}

std::pair<double, errors::Err> units::ConvertStaticUnitToDimensionBase(
    double value, const std::string& unit) const {
  auto [u, err] = find(unit);
  if (err) return {0, err};
  // The offset has to come off before the division, the reverse of the order used from the base:
  // with scale 1.8 and offset 32, (212 - 32) / 1.8 gives 100.
  return Converted(value, unit, (value - u->Offset) / u->Scale);
}

std::pair<std::string, errors::Err> units::GetBaseUnits(const std::string& dimension) const {
  auto it = idx_.baseUnitKey.find(dimension);
  if (it == idx_.baseUnitKey.end())
    return {{}, errors::ErrConversionFailed("Cannot find base units for dimension " + dimension + ".")};
  return {it->second, nullptr};
}

std::pair<std::string, errors::Err> units::GetByShortName(const std::string& symbol) const {
  // The request type is borrowed only for its symbol normalisation. The error names the normalised
  // symbol, which may differ from the text passed in.
  dto::UnitGetEnumRequest probe;
  probe.symbol = symbol;
  const std::string normalized = probe.NormalizedSymbol();
  auto it = idx_.bySymbol.find(normalized);
  if (it == idx_.bySymbol.end()) return {{}, errors::ErrNoValueForKey(normalized)};
  return {it->second, nullptr};
}

std::shared_ptr<ioc::ConversionTable> units::GetConversionTable(
    const dbservice::dto::ConversionTable& source, int32_t resolution) const {
  // The table keeps a reference to this registry, so the registry must outlive every table it
  // hands out.
  return std::make_shared<conversionTable>(*this, source, resolution);
}

std::pair<std::string, errors::Err> units::GetDimensionName(const std::string& unit) const {
  auto [u, err] = find(unit);
  if (err) return {{}, err};
  return {u->DimensionName, nullptr};
}

// Finds the unit in another dimension that has the same scale as the given one. Scales are
// compared exactly and offsets are ignored; if several units match, the first in table order is
// returned.
std::pair<std::string, errors::Err> units::GetScaledUnitForDimension(
    const std::string& dimension, const std::string& unit) const {
  auto [u, err] = find(unit);
  if (err) return {{}, err};
  auto it = idx_.scales.find(dimension);
  if (it != idx_.scales.end())
    for (const auto& [key, scale] : it->second)
      if (scale == u->Scale) return {key, nullptr};
  return {{}, errors::ErrConversionFailed("Cannot find unit for dimension " + dimension +
                                          " with scale " + utils::FormatFixed(u->Scale, 8))};
}

std::pair<std::string, errors::Err> units::GetSymbol(const std::string& unit) const {
  auto it = idx_.byKey.find(unit);
  // An unknown unit and a known unit without a default symbol give the same error.
  if (it == idx_.byKey.end() || it->second.DefaultShortName.empty())
    return {{}, errors::ErrNoValueForKey(unit)};
  return {it->second.DefaultShortName, nullptr};
}

std::pair<double, errors::Err> convertBaseUsingDescriptor(const dto::UnitConversionDescriptor& d,
                                                          double b, Direction direction) {
  const std::string& fn = d.conversionFunction;
  const double s = d.scale;
  const bool resolutionFn = fn == "linear-resolution" || fn == "tangential-resolution";
  const int32_t resolution = d.resolution.value_or(0);
  const double n = resolution;
  // A missing resolution counts as 0 and is refused here, before it can become a factor or
  // divisor. The other functions ignore the resolution.
  if (resolutionFn && !(resolution > 0))
    return {0, errors::ErrInvalidArgument("Invalid resolution " + std::to_string(resolution) + ".")};
  const bool toNative = direction == kToNative;
  if (fn == "linear") {
    if (toNative) return {b * s, nullptr};
    if (s == 0) return {0, DivisionByZero()};
    return {b / s, nullptr};
  }
  if (fn == "reciprocal") {
    // The same formula serves both directions, since dividing the scale by a value undoes itself:
    // with scale 10, 4 becomes 2.5 and 2.5 becomes 4. Zero is defined to give 0 instead of
    // infinity.
    if (b == 0) return {0, nullptr};
    return {s / b, nullptr};
  }
  if (fn == "linear-resolution") {
    // With resolution 200 and scale 10, a base value of 2 becomes 4000, and 4000 / (200 * 10)
    // gives 2 again.
    if (toNative) return {n * b * s, nullptr};
    if (s == 0) return {0, DivisionByZero()};
    return {b / (n * s), nullptr};
  }
  if (fn == "tangential-resolution") {
    constexpr double pi = std::numbers::pi;
    // The base value is an angle in degrees. With resolution 200 and scale 10, 45 degrees gives 1
    // * 200 * 10 = 2000, and atan2(2000, 2000) leads back to 45. Because atan2 accepts a zero
    // second argument, the way back has no division to guard.
    if (toNative) return {std::tan(b * pi / 180) * n * s, nullptr};
    return {std::atan2(b, n * s) * 180 / pi, nullptr};
  }
  return {0, errors::ErrInvalidArgument("Unknown conversion function: " + fn + ".")};
}

std::pair<double, errors::Err> units::ConvertUnitsUsingData(const dto::UnitConversionDescriptor& d,
                                                            double value, const std::string& unit,
                                                            Direction direction) const {
  auto [u, err] = find(unit);
  if (err) return {0, err};
  // The descriptor's scale refers to the base unit of its own dimension, so a unit of another
  // dimension would give a meaningless number.
  if (u->DimensionName != d.dimension)
    return {0, errors::ErrConversionFailed("Invalid units: " + unit + ". Provide units of dimension " +
                                           d.dimension + ".")};
  // Towards native units the value is first brought to the base unit; a native value goes to the
  // descriptor as it is. With unit scale 1000 and a linear scale of 10000, 5 becomes 0.005 and
  // then 50; the way back gives 0.005 and then 5.
  const double b = direction == kToNative ? (value - u->Offset) / u->Scale : value;
  auto [r, convErr] = convertBaseUsingDescriptor(d, b, direction);
  if (convErr) return {0, convErr};
  if (direction == kFromNative) return Converted(value, "", r * u->Scale + u->Offset);
  return Converted(value, unit, r);
}

namespace {

// A host asking for a conversion gets a number or an error: a value that is
// not finite has no conversion to answer.
errors::Err FiniteAnswer(double value, const std::string& unit, double result) {
  if (std::isfinite(result)) return nullptr;
  return ErrNoFiniteResult(value, unit);
}

}  // namespace

// The handlers capture this registry by pointer, so it must stay alive and in place for as long as
// the gateway can call them.
void units::register_(ioc::GatewayManager& gw) const {
  gw.Register<dto::UnitGetSymbolRequest, dto::UnitGetSymbolResponse>(
      "units/get_symbol", [this](dto::UnitGetSymbolRequest& req) -> gateway::Reply {
        auto [symbol, err] = GetSymbol(req.unit);
        if (err) return err;
        auto r = std::make_unique<dto::UnitGetSymbolResponse>();
        r->symbol = std::move(symbol);
        return r;
      });
  gw.Register<dto::UnitGetEnumRequest, dto::UnitGetEnumResponse>(
      "units/get_enum", [this](dto::UnitGetEnumRequest& req) -> gateway::Reply {
        auto [unit, err] = GetByShortName(req.symbol);
        if (err) return err;
        auto r = std::make_unique<dto::UnitGetEnumResponse>();
        r->unit = std::move(unit);
        return r;
      });
  gw.Register<dto::UnitConvertUnitRequest, dto::DoubleResponse>(
      "units/convert_unit", [this](dto::UnitConvertUnitRequest& req) -> gateway::Reply {
        // An empty unit stands for native units, which need a descriptor that this request does
        // not use, so it is refused before the lookup can call it unknown.
        if (req.fromUnit.empty() || req.toUnit.empty())
          return errors::ErrConversionFailed("Unable to convert to or from native units.");
        auto [value, err] = ConvertStaticUnit(req.value, req.fromUnit, req.toUnit);
        if (err) return err;
        // ConvertStaticUnit lets a value through that was not finite to begin with; this check
        // turns that case into an error for the host.
        if (auto finiteErr = FiniteAnswer(req.value, req.fromUnit, value)) return finiteErr;
        auto r = std::make_unique<dto::DoubleResponse>();
        r->value = value;
        return r;
      });
  // One value of a native-unit request; rounded only towards native units.
  auto native = [this](const dto::UnitConvertNativeRequest& req, double value,
                       Direction direction) -> std::pair<double, errors::Err> {
    if (req.unit.empty()) return {0, errors::ErrInvalidArgument("Invalid units: Native units.")};
    const dto::UnitConversionDescriptor empty;
    const dto::UnitConversionDescriptor& d = req.conversion ? *req.conversion : empty;
    auto [r, err] = ConvertUnitsUsingData(d, value, req.unit, direction);
    if (err) return {0, err};
    // Rounding comes before the finite check, so the check sees the very number that is answered.
    if (direction == kToNative && req.round) r = utils::RoundNumber(r, d.decimalPlaces);
    if (auto finiteErr = FiniteAnswer(value, direction == kToNative ? req.unit : "", r)) return {0, finiteErr};
    return {r, nullptr};
  };
  // The handlers copy both the shared lambda and the direction, because these locals are gone by
  // the time a request arrives.
  for (Direction direction : {kToNative, kFromNative}) {
    const std::string name = direction == kToNative ? "to" : "from";
    gw.Register<dto::UnitConvertNativeRequest, dto::DoubleResponse>(
        "units/convert_" + name + "_native_unit",
        [native, direction](dto::UnitConvertNativeRequest& req) -> gateway::Reply {
          auto [value, err] = native(req, req.value, direction);
          if (err) return err;
          auto r = std::make_unique<dto::DoubleResponse>();
          r->value = value;
          return r;
        });
  }
  for (Direction direction : {kToNative, kFromNative}) {
    const std::string name = direction == kToNative ? "to" : "from";
    gw.Register<dto::UnitConvertNativeRequest, dto::DoubleArrayResponse>(
        "units/convert_" + name + "_native_unit_batch",
        [native, direction](dto::UnitConvertNativeRequest& req) -> gateway::Reply {
          auto r = std::make_unique<dto::DoubleArrayResponse>();
          r->values.reserve(req.values.size());
          // Results keep the order of the input. The first value that fails ends the whole request
          // with its error, and the results gathered so far are dropped; an empty list gives an
          // empty answer.
          for (double v : req.values) {
            auto [value, err] = native(req, v, direction);
            if (err) return err;
            r->values.push_back(value);
          }
          return r;
        });
  }
}

// The registry is created on the heap before its handlers are registered, so the pointer they hold
// stays right when ownership passes to the caller.
std::unique_ptr<units> NewUnits(ioc::GatewayManager& gateway) {
  auto u = std::make_unique<units>();
  u->register_(gateway);
  return u;
}

}  // namespace units
