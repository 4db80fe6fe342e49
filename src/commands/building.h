// Building ASCII command texts from templates, with unit conversion.
//
// A template is a list of words in which the word "?" marks an argument
// slot (move, abs, ?). Each slot takes one argument: a value and the unit it
// is in. Building finds each slot's parameter information in the device's
// command tree (or, for "set <name> ?", its settings table), converts the
// value to native units with the device's conversion table, rounds it to the
// slot type's decimal places and prints it with exactly that many:
//
//   BuildCommand({"move", "abs", "?"}, {{12.5, "Length:millimetres"}}, &info)
//     -> "move abs 125000"   (a linear conversion of 1e7 per metre, type Int32)
//
// Every number is printed independently of the host's locale. The texts
// carry no device or axis address; those are added when the command is sent.
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/params.h"
#include "dto/common.h"
#include "errors/errors.h"
#include "ioc/conversion_table.h"

namespace commands {

// The plain command argument.
struct CommandArgImpl : common::CommandArg {
  double Value = 0;
  std::string Unit;  // empty: native units

  CommandArgImpl() = default;
  CommandArgImpl(double value, std::string unit = {}) : Value(value), Unit(std::move(unit)) {}
  std::string GetUnit() const override { return Unit; }
  double GetValue() const override { return Value; }
};

// The command text for a template and one argument per slot. Without
// command-issuing information (null) arguments must be in native units and
// are printed with FormatValueUsingNumberDecimalPlaces.
std::pair<std::string, errors::Err> BuildCommand(const std::vector<std::string>& words,
                                                 const std::vector<const common::CommandArg*>& args,
                                                 const ioc::CommandIssuingInfo* info);
std::pair<std::string, errors::Err> BuildCommand(const std::vector<std::string>& words,
                                                 const std::vector<CommandArgImpl>& args,
                                                 const ioc::CommandIssuingInfo* info);

// One value for the slot `index` (0-based) of a template, in the given mode.
std::pair<double, errors::Err> ConvertUnitsForCommandArg(const std::vector<std::string>& words,
                                                         const ioc::CommandIssuingInfo* info, int32_t index,
                                                         double value, const std::string& unit,
                                                         common::ConversionMode mode);

// One setting value in the given mode; an empty unit returns the value as it is.
std::pair<double, errors::Err> ConvertUnitSetting(const ioc::CommandIssuingInfo* info, const std::string& setting,
                                                  double value, const std::string& unit,
                                                  common::ConversionMode mode);

// The parameter information of a setting that takes unit conversion.
std::pair<common::ParamInfo, errors::Err> GetSettingInfo(const ioc::CommandIssuingInfo* info,
                                                         const std::string& setting);

// One descriptor per slot, with DecimalPlaces set to the slot type's;
// absent for slots without unit conversion.
std::pair<std::vector<std::optional<dto::UnitConversionDescriptor>>, errors::Err> GetCommandUnitConversions(
    const std::vector<std::string>& words, const ioc::CommandIssuingInfo* info);

// The argument expressed in the base unit of the contextual dimension's
// dimension (an argument without unit is taken as native units).
std::pair<CommandArgImpl, errors::Err> ConvertToBaseUnits(const ioc::CommandIssuingInfo* info,
                                                          const common::CommandArg& arg,
                                                          common::ContextualDimensionID id);

// The values a parameter type can carry on the wire, for the integer types:
// "Int32", "Uint16", and with decimal places "Int32DP3" (the device holds
// the value times 10^3 in 32 bits); "Tenths" and "UTenths" (32 bits of
// tenths), "Uhalves32" (32 bits of halves), "Uint" and "UintDP1" (64 bits).
// The range is [min, end) in the type's own units: Int8 gives [-128, 128),
// Uint16DP1 [0, 6553.6). None for a type that carries no number ("Enum",
// "Bool", "Token" ...).
struct NativeRange {
  double min = 0;
  double end = 0;  // exclusive: 2^63 itself is the first value beyond Int64
};
std::optional<NativeRange> NativeRangeOfType(std::string_view paramType);

// Whether a value in native units, already rounded to its type's decimal
// places, can be written into a slot of the type: it is finite and, where
// the type gives a range, inside it. The one test of every command slot,
// PVT points included.
bool FitsNativeType(double native, std::string_view paramType);

// Null when a value in native units (already rounded to its type's decimal
// places) can be written into a command: it is finite and, where its type
// gives a range, inside it. Otherwise ConversionFailed naming the value as
// the caller gave it (given and unit) and the type.
errors::Err CheckNativeValue(double native, std::string_view paramType, double given, const std::string& unit);

// Fixed notation with 12 decimals, trailing zeros and point cut: 12.5 as
// "12.5", 100 as "100", 1e-13 as "0".
std::string FormatValueUsingNumberDecimalPlaces(double value);

// FormatValueUsingNumberDecimalPlaces for a number that goes into a command
// text built by hand: a value that is not finite has no text a device
// understands and fails with InvalidArgument naming it.
std::pair<std::string, errors::Err> FormatCommandValue(double value);

// The template as messages show it: "[move abs ?]".
std::string TemplateText(const std::vector<std::string>& words);

}  // namespace commands
