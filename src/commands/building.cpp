/*
 * Turns command templates, word lists in which "?" marks an argument slot, into command text, and
 * converts values between units and the device's native numbers. Building and converting share the
 * same path: FindParamsInfo resolves what each slot takes, then ConvertArg converts and, if asked,
 * rounds. BuildCommand goes further, checking each value against its type's range before writing
 * it into the text. The lookup tables are just read, and failures come back as the second half of
 * the returned pair.
 */
#include "commands/building.h"

#include <cmath>

#include "generated/protocol_tables.h"
#include "utils/helpers.h"
#include "utils/number_format.h"

namespace commands {
namespace {

using common::ConversionMode;
using OptionalParam = std::optional<common::ParamInfo>;

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// A slot is a word that is exactly "?"; a question mark inside a longer word does not count.
size_t CountSlots(const std::vector<std::string>& words) {
  size_t n = 0;
  for (const std::string& w : words)
    if (w == "?") n++;
  return n;
}

// "^(Angular Acceleration|Acceleration):"
bool IsAccelerationUnit(const std::string& unit) {
  return unit.starts_with("Acceleration:") || unit.starts_with("Angular Acceleration:");
}

// Also reported when there is no conversion table at all, in which case the ID was not even looked
// up.
errors::Err NoConversionTable(common::ContextualDimensionID id) {
  return errors::ErrConversionFailed("Invalid dimension ID: " + std::to_string(id) + ".");
}

// The parameter information of each slot; an absent entry sends its value
// unconverted. `args` is null where the caller has none.
std::pair<std::vector<OptionalParam>, errors::Err> FindParamsInfo(
    const std::vector<std::string>& words, const ioc::CommandIssuingInfo& info,
    const std::vector<const common::CommandArg*>* args) {
  // Keeps the access to words[0] below valid.
  if (words.empty()) return {{}, errors::ErrInvalidArgument("Command template is empty.")};
  // Settings have a table of their own, so "set" is resolved here and does not reach the command
  // tree.
  if (words[0] == "set") {
    // The name is a word of its own: "set ? ?" would ask two values of one setting.
    if (words.size() != 3 || words[1] == "?" || words[2] != "?")
      return {{},
              errors::ErrInvalidArgument("Set command should be followed by a setting name and a value. Got \"" +
                                         JoinWords(words) + "\".")};
    if (info.SettingsTable) {
      auto [param, found] = info.SettingsTable->GetParamInfo(words[1]);
      if (found) return {{param}, nullptr};
    }
    // An unknown setting is let through when its value has no unit: "set foo ?" with 5 is sent
    // with the 5 unconverted. With a unit, or when the caller has no arguments to show, it is an
    // error.
    if (args && !args->empty() && (*args)[0]->GetUnit().empty()) return {{std::nullopt}, nullptr};
    return {{}, errors::ErrNotSupported("Setting name \"" + words[1] + "\" not found.")};
  }
  // A missing tree and an unknown template end in the same "not supported" error.
  if (info.CommandTree) {
    auto [params, found] = info.CommandTree->GetParamsInfo(words);
    if (found) {
      // The tree gives one entry per slot; anything else is a fault of the tree.
      if (params.size() != CountSlots(words))
        return {{}, errors::ErrInternal("Parameter information of command template " + TemplateText(words) +
                                        " does not match its slots.")};
      return {std::vector<OptionalParam>(params.begin(), params.end()), nullptr};
    }
  }
  return {{}, errors::ErrNotSupported("Command with template \"" + JoinWords(words) + "\" not supported.")};
}

// Both to-native modes take the same route here; rounding is left to the caller, which knows the
// parameter's type.
std::pair<double, errors::Err> ConvertValue(const ioc::CommandIssuingInfo& info, double value, const std::string& unit,
                                       common::ContextualDimensionID id, ConversionMode mode) {
  if (!info.ConversionTable) return {0, NoConversionTable(id)};
  if (mode == ConversionMode::FromNative) return info.ConversionTable->ConvertBack(value, unit, id);
  return info.ConversionTable->Convert(value, unit, id);
}

std::pair<double, errors::Err> RoundToParamType(double value, const common::ParamInfo& param) {
  auto [type, err] = generated::GetParamTypeInfoOrError(param.ParamType);
  if (err) return {0, err};
  return {utils::RoundNumber(value, type.DecimalPlaces), nullptr};
}

// One argument of slot `index` in the given mode.
std::pair<double, errors::Err> ConvertArg(const ioc::CommandIssuingInfo& info, size_t index, double value,
                                          const std::string& unit, const OptionalParam& param,
                                          ConversionMode mode) {
  // An empty unit means that the value is already native, so it skips conversion but can still be
  // rounded below.
  if (!unit.empty()) {
    if (!param)
      return {0, errors::ErrNotSupported("Command or setting not found while requesting unit conversion.")};
    // Dimension ID 0 marks a parameter without units, such as a plain number.
    if (param->ContextualDimensionID == 0)
      return {0, errors::ErrConversionFailed("Command argument index " + std::to_string(index) +
                                             " does not support unit conversion.")};
    auto [converted, err] = ConvertValue(info, value, unit, param->ContextualDimensionID, mode);
    if (err) return {0, err};
    value = converted;
  }
  // Applies to values without a unit as well: 1.26 for a type with one decimal place becomes 1.3.
  // Without parameter information there is no type to round to, so the value stays as it is.
  if (mode == ConversionMode::ToNativeRounded && param) return RoundToParamType(value, *param);
  return {value, nullptr};
}

std::string GivenText(double given, const std::string& unit) {
  std::string what = utils::FormatShortest(given);
  if (!unit.empty()) what += " " + unit;
  return what;
}

// A value that is no finite number has no text a device understands.
errors::Err CheckFinite(double value, double given, const std::string& unit) {
  // Tests the converted value but reports the given one, since a finite input can overflow during
  // conversion and the caller knows just what was passed in.
  if (std::isfinite(value)) return nullptr;
  return errors::ErrConversionFailed("The value " + GivenText(given, unit) + " cannot be sent to the device: " +
                                     "it is not a finite number in native units.");
}

const ioc::CommandIssuingInfo& InfoOrEmpty(const ioc::CommandIssuingInfo* info) {
  // Stands in for a null pointer, so callers need to test the tables alone. Being a leaked heap
  // object, it has no destructor run at exit and stays usable during shutdown.
  static const ioc::CommandIssuingInfo& empty = *new ioc::CommandIssuingInfo();  // never freed
  return info ? *info : empty;
}

}  // namespace

// Derives the range from the type's name, as a half-open interval: min is allowed, end is not.
// "Int16DP1" has 16 bits and one decimal place, so 32768 / 10 gives -3276.8 up to but not
// including 3276.8. Names that do not fit the pattern give no range.
std::optional<NativeRange> NativeRangeOfType(std::string_view type) {
  // The types named without a width: tenths and halves are held in 32
  // bits of their step, a bare Uint in 64.
  if (type == "Tenths") return NativeRangeOfType("Int32DP1");
  if (type == "UTenths" || type == "Utenths") return NativeRangeOfType("Uint32DP1");
  // 32 unsigned bits in steps of one half: 2^32 / 2 = 2^31.
  if (type == "Uhalves32") return NativeRange{0, std::ldexp(1.0, 31)};
  if (type == "Uint") return NativeRangeOfType("Uint64");
  if (type == "UintDP1") return NativeRangeOfType("Uint64DP1");
  // (U|u)int or Int, the width, then optionally DP and the decimal places.
  bool isUnsigned = false;
  if (type.starts_with("Uint") || type.starts_with("UInt")) {
    isUnsigned = true;
    type.remove_prefix(4);
  } else if (type.starts_with("Int")) {
    type.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  int bits = 0;
  // None of these widths is the beginning of another, so the order of the tests does not matter. A
  // width such as 128 matches none and ends in no range.
  for (int width : {8, 16, 32, 64}) {
    const std::string digits = std::to_string(width);
    if (type.starts_with(digits)) {
      bits = width;
      type.remove_prefix(digits.size());
      break;
    }
  }
  if (bits == 0) return std::nullopt;
  int decimals = 0;
  if (!type.empty()) {
    // After the width comes either nothing or "DP" with one or two digits. The prefix test also
    // makes the substr below valid.
    if (!type.starts_with("DP") || type.size() < 3 || type.size() > 4) return std::nullopt;
    for (char c : type.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      // Builds the number digit by digit: "DP12" gives 1, then 1 * 10 + 2 = 12.
      decimals = decimals * 10 + (c - '0');
    }
  }
  // Powers of two are exact doubles, so the ends are exact for every width
  // without decimal places.
  const double scale = std::pow(10.0, decimals);
  // The sign takes one bit: 8 bits span 256 unsigned, but 128 to each side signed.
  const double span = std::ldexp(1.0, isUnsigned ? bits : bits - 1);
  NativeRange r;
  r.min = isUnsigned ? 0 : -span / scale;
  // One step past the largest value: for "Uint8DP1" 256 / 10 = 25.6, the largest being 25.5.
  r.end = span / scale;
  return r;
}

bool FitsNativeType(double native, std::string_view paramType) {
  if (!std::isfinite(native)) return false;
  const auto range = NativeRangeOfType(paramType);
  // A type without a known range accepts any finite value. The upper end is excluded because the
  // largest 64-bit integers have no exact double: 2^64 - 1 rounds to 2^64, so comparing with "<="
  // against the maximum would let 2^64 through.
  return !range || (native >= range->min && native < range->end);
}

// The finite test goes first so that NaN and infinity get their own message and not the range one.
// The given value and unit serve the message alone.
errors::Err CheckNativeValue(double native, std::string_view paramType, double given, const std::string& unit) {
  if (auto err = CheckFinite(native, given, unit)) return err;
  if (FitsNativeType(native, paramType)) return nullptr;
  return errors::ErrConversionFailed("The value " + GivenText(given, unit) + " cannot be sent to the device: " +
                                     "it is outside the range of its type " + std::string(paramType) + ".");
}

std::string TemplateText(const std::vector<std::string>& words) { return "[" + JoinWords(words) + "]"; }

std::string FormatValueUsingNumberDecimalPlaces(double value) { return utils::FormatTrimmed(value); }

std::pair<std::string, errors::Err> FormatCommandValue(double value) {
  if (!std::isfinite(value))
    return {{}, errors::ErrInvalidArgument("The value " + utils::FormatShortest(value) +
                                           " cannot be sent to the device: it is not a finite number.")};
  return {FormatValueUsingNumberDecimalPlaces(value), nullptr};
}

// Formats all arguments first and assembles the text last, so an error at any argument returns no
// partial command.
std::pair<std::string, errors::Err> BuildCommand(const std::vector<std::string>& words,
                                                 const std::vector<const common::CommandArg*>& args,
                                                 const ioc::CommandIssuingInfo* infoPtr) {
  const size_t slots = CountSlots(words);
  // The assembly at the end relies on this equality: it takes one formatted value per slot without
  // a bounds check.
  if (slots != args.size())
    return {{}, errors::ErrInvalidArgument("Number of arguments provided (" + std::to_string(args.size()) +
                                           ") does not match number of arguments in command template " +
                                           TemplateText(words) + ".")};
  std::vector<std::string> formatted;
  formatted.reserve(args.size());
  if (!infoPtr) {
    // Without device information nothing can be converted, so a unit is refused. Plain values are
    // sent with the decimals they have, with no rounding, range check or look at the template.
    for (const common::CommandArg* arg : args)
      if (!arg->GetUnit().empty())
        return {{}, errors::ErrNotSupported("Unit conversion information is not available")};
    for (const common::CommandArg* arg : args) {
      if (auto err = CheckFinite(arg->GetValue(), arg->GetValue(), {})) return {{}, err};
      formatted.push_back(FormatValueUsingNumberDecimalPlaces(arg->GetValue()));
    }
  } else {
    const ioc::CommandIssuingInfo& info = *infoPtr;
    // Passing the arguments allows an unknown setting whose value has no unit. On success there is
    // one entry per slot, so params[i] below is valid.
    auto [params, err] = FindParamsInfo(words, info, &args);
    if (err) return {{}, err};
    for (size_t i = 0; i < args.size(); i++) {
      const double given = args[i]->GetValue();
      const std::string unit = args[i]->GetUnit();
      auto [value, convErr] = ConvertArg(info, i, given, unit, params[i], ConversionMode::ToNativeRounded);
      if (convErr) return {{}, convErr};
      if (auto finiteErr = CheckFinite(value, given, unit)) return {{}, finiteErr};
      // With no parameter information the type is unknown, so neither the range nor a number of
      // decimals can be applied.
      if (!params[i]) {
        formatted.push_back(FormatValueUsingNumberDecimalPlaces(value));
        continue;
      }
      // Catches small values that rounding turned into 0: an acceleration that converts to 0.3 in
      // a type without decimals would be sent as 0. A 0 that the caller gave is let through, and
      // so is a value without a unit.
      if (IsAccelerationUnit(unit) && value == 0 && given != 0)
        return {{}, errors::ErrConversionFailed(
                        "The result of conversion and rounding is a forbidden value. Acceleration cannot be 0. "
                        "Provided value: " +
                        utils::FormatFixed(given, 6) + " " + unit + ".")};
      auto [type, typeErr] = generated::GetParamTypeInfoOrError(params[i]->ParamType);
      if (typeErr) return {{}, typeErr};
      // Must see the rounded value: for "Uint8", 255.6 lies below 256 but rounds to 256, which is
      // refused.
      if (auto rangeErr = CheckNativeValue(value, params[i]->ParamType, given, unit)) return {{}, rangeErr};
      formatted.push_back(utils::FormatFixed(value, type.DecimalPlaces));
    }
  }
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < words.size(); i++) {
    if (i) out += ' ';
    // Takes the values from left to right, so the order of the arguments is the order of the
    // slots.
    out += words[i] == "?" ? formatted[next++] : words[i];
  }
  return {std::move(out), nullptr};
}

std::pair<std::string, errors::Err> BuildCommand(const std::vector<std::string>& words,
                                                 const std::vector<CommandArgImpl>& args,
                                                 const ioc::CommandIssuingInfo* info) {
  // The pointers refer to elements of the caller's vector and are used just during the call below.
  std::vector<const common::CommandArg*> ptrs;
  ptrs.reserve(args.size());
  for (const CommandArgImpl& a : args) ptrs.push_back(&a);
  return BuildCommand(words, ptrs, info);
}

std::pair<double, errors::Err> ConvertUnitsForCommandArg(const std::vector<std::string>& words,
                                                         const ioc::CommandIssuingInfo* infoPtr, int32_t index,
                                                         double value, const std::string& unit,
                                                         ConversionMode mode) {
  const ioc::CommandIssuingInfo& info = InfoOrEmpty(infoPtr);
  // No arguments are passed, so an unknown setting is an error here even for a value without a
  // unit.
  auto [params, err] = FindParamsInfo(words, info, nullptr);
  if (err) return {0, err};
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (index < 0 || static_cast<size_t>(index) >= params.size())
    return {0, errors::ErrInvalidArgument("Argument index " + std::to_string(index) +
                                          " is out of range for command template " + TemplateText(words) + ".")};
  // The number is returned without the finite and range checks that BuildCommand makes.
  return ConvertArg(info, static_cast<size_t>(index), value, unit, params[static_cast<size_t>(index)], mode);
}

// Succeeds for settings that can be converted: a setting that is known but has dimension ID 0 is
// an error too.
std::pair<common::ParamInfo, errors::Err> GetSettingInfo(const ioc::CommandIssuingInfo* infoPtr,
                                                         const std::string& setting) {
  const ioc::CommandIssuingInfo& info = InfoOrEmpty(infoPtr);
  std::pair<common::ParamInfo, bool> found{common::ParamInfo{}, false};
  if (info.SettingsTable) found = info.SettingsTable->GetParamInfo(setting);
  if (!found.second)
    return {{}, errors::ErrConversionFailed("Conversion information not found for setting \"" + setting + "\".")};
  if (found.first.ContextualDimensionID == 0)
    return {{}, errors::ErrConversionFailed("Conversion not available for setting \"" + setting + "\".")};
  return {found.first, nullptr};
}

std::pair<double, errors::Err> ConvertUnitSetting(const ioc::CommandIssuingInfo* infoPtr, const std::string& setting,
                                                  double value, const std::string& unit, ConversionMode mode) {
  // Returns before any lookup, so a value without a unit passes even for an unknown setting. It is
  // not rounded either, in contrast to ConvertArg.
  if (unit.empty()) return {value, nullptr};
  const ioc::CommandIssuingInfo& info = InfoOrEmpty(infoPtr);
  auto [param, err] = GetSettingInfo(&info, setting);
  if (err) return {0, err};
  auto [converted, convErr] = ConvertValue(info, value, unit, param.ContextualDimensionID, mode);
  if (convErr) return {0, convErr};
  if (mode == ConversionMode::ToNativeRounded) return RoundToParamType(converted, param);
  return {converted, nullptr};
}

// Returns one entry per slot, so that a position in the result matches the argument's index.
std::pair<std::vector<std::optional<dto::UnitConversionDescriptor>>, errors::Err> GetCommandUnitConversions(
    const std::vector<std::string>& words, const ioc::CommandIssuingInfo* infoPtr) {
  const ioc::CommandIssuingInfo& info = InfoOrEmpty(infoPtr);
  auto [params, err] = FindParamsInfo(words, info, nullptr);
  if (err) return {{}, err};
  std::vector<std::optional<dto::UnitConversionDescriptor>> out;
  for (const OptionalParam& param : params) {
    if (!param || param->ContextualDimensionID == 0) {
      // An empty entry keeps the place of a slot that takes no units.
      out.emplace_back();
      continue;
    }
    if (!info.ConversionTable) return {{}, NoConversionTable(param->ContextualDimensionID)};
    auto [d, dErr] = info.ConversionTable->GetConversionData(param->ContextualDimensionID);
    if (dErr) return {{}, dErr};
    auto [type, typeErr] = generated::GetParamTypeInfoOrError(param->ParamType);
    if (typeErr) return {{}, typeErr};
    // Decimal places belong to the parameter's type and not to its dimension, so two slots of one
    // dimension can differ here.
    d.decimalPlaces = type.DecimalPlaces;
    out.emplace_back(std::move(d));
  }
  return {std::move(out), nullptr};
}

// The result carries the base unit in each case. A value without a unit is taken as native and
// converted back through the dimension, one already in the base unit is kept, and any other goes
// through the static unit table.
std::pair<CommandArgImpl, errors::Err> ConvertToBaseUnits(const ioc::CommandIssuingInfo* infoPtr,
                                                          const common::CommandArg& arg,
                                                          common::ContextualDimensionID id) {
  const ioc::CommandIssuingInfo& info = InfoOrEmpty(infoPtr);
  if (!info.ConversionTable) return {{}, NoConversionTable(id)};
  const ioc::ConversionTable& table = *info.ConversionTable;
  auto [base, err] = table.GetBaseUnits(id);
  if (err) return {{}, err};
  const std::string unit = arg.GetUnit();
  double value = arg.GetValue();
  if (unit.empty()) {
    auto [v, backErr] = table.ConvertBack(value, base, id);
    if (backErr) return {{}, backErr};
    value = v;
  } else if (unit != base) {
    // The conversion below is told the source unit but not the target. Without this test a length
    // passed for a velocity would be converted to the base of lengths and then labelled with the
    // velocity's unit.
    if (auto compatErr = table.GetUnits().AreUnitsCompatible(unit, base)) return {{}, compatErr};
    auto [v, convErr] = table.GetUnits().ConvertStaticUnitToDimensionBase(value, unit);
    if (convErr) return {{}, convErr};
    value = v;
  }
  return {CommandArgImpl(value, base), nullptr};
}

}  // namespace commands
