// Small shared types of command building: the parameter information of one
// command slot or setting, the contextual dimensions of a binary command,
// conversion modes and command arguments.
#pragma once

#include <cstdint>
#include <string>

namespace common {

// Id of a row of a device's conversion table; 0 means no unit conversion.
using ContextualDimensionID = int32_t;
// A database parameter type name ("Int32", "Uint16DP3", "Token", ...).
using ParamType = std::string;

// What one command slot or setting takes.
struct ParamInfo {
  ::common::ContextualDimensionID ContextualDimensionID = 0;
  ::common::ParamType ParamType;

  bool operator==(const ParamInfo&) const = default;
};

// The contextual dimensions of a binary command's argument and reply.
struct BinaryCommandDimensions {
  ContextualDimensionID ParamContextualDimension = 0;
  ContextualDimensionID ReturnContextualDimension = 0;

  bool operator==(const BinaryCommandDimensions&) const = default;
};

// Direction of a single-value conversion.
enum class ConversionMode : int32_t {
  ToNative = 0,         // user unit to native units, not rounded
  ToNativeRounded = 1,  // the same, rounded to the parameter type's decimal places
  FromNative = 2,       // native units to the user unit, not rounded
};

// One argument of a command template: a value and the unit it is in
// (a unit key such as "Length:millimetres"; empty means native units).
class CommandArg {
 public:
  virtual ~CommandArg() = default;
  virtual std::string GetUnit() const = 0;
  virtual double GetValue() const = 0;
};

}  // namespace common
