/*
 * Turns enumeration numbers into protocol words and setting names. Two tables indexed by the
 * number serve enumerations declared without name lists, and a search of the settings table leads
 * from a name back to its number. Move and segment types take their words from EnumName,
 * lower-cased. A number outside the table or list gives an empty result, not an error.
 */
#include "dto/enums.h"

#include <array>
#include <cctype>

namespace dto {
namespace {

// The index is the setting's number, so "Active Axis" is 2. A name inserted in the middle would
// shift the number of every later one, and one too few would leave an empty view at the end.
constexpr std::array<std::string_view, 65> kBinarySettingNames = {
    "Acceleration",
    "Acceleration Only",
    "Active Axis",
    "Alias Number",
    "Analog Input Count",
    "Analog Output Count",
    "Auto-Home Disabled Mode",
    "Auto-Reply Disabled Mode",
    "Axis Device Number",
    "Axis Inversion",
    "Axis Velocity Profile",
    "Axis Velocity Scale",
    "Baud Rate",
    "Calibrated Encoder Count",
    "Calibration Error",
    "Calibration Type",
    "Closed-Loop Mode",
    "Current Position",
    "Cycle Distance",
    "Deceleration Only",
    "Device Direction",
    "Device ID",
    "Device Mode",
    "Digital Input Count",
    "Digital Output Count",
    "Encoder Count",
    "Encoder Position",
    "Filter Holder ID",
    "Firmware Build",
    "Firmware Version",
    "Hold Current",
    "Home Offset",
    "Home Sensor Type",
    "Home Speed",
    "Home Status",
    "Index Distance",
    "Joystick Calibration Mode",
    "Knob Direction",
    "Knob Disabled Mode",
    "Knob Jog Size",
    "Knob Movement Mode",
    "Knob Velocity Profile",
    "Knob Velocity Scale",
    "Lock State",
    "Manual Move Tracking Disabled Mode",
    "Maximum Position",
    "Maximum Relative Move",
    "Message ID Mode",
    "Microstep Resolution",
    "Minimum Position",
    "Move Tracking Mode",
    "Move Tracking Period",
    "Park State",
    "Peripheral ID",
    "Peripheral ID Pending",
    "Peripheral Serial Number",
    "Peripheral Serial Pending",
    "Power Supply Voltage",
    "Protocol",
    "Running Current",
    "Serial Number",
    "Slip Tracking Period",
    "Stall Timeout",
    "Status",
    "Target Speed",
};

constexpr std::array<std::string_view, 12> kParamsetWords = {
    "live", "1", "2", "3", "4", "5", "6", "7", "8", "9", "staging", "default",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // A plain char may be negative, for which std::tolower is undefined (EOF aside), hence the cast
  // to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view ParamsetWord(AsciiServoTuningParamset p) {
  auto i = static_cast<int32_t>(p);
  // The last index is 11, "default"; 12 and -1 both give an empty view.
  if (i < 0 || static_cast<size_t>(i) >= kParamsetWords.size()) return {};
  return kParamsetWords[static_cast<size_t>(i)];
}

std::string_view BinarySettingName(BinaryBinarySettings s) {
  auto i = static_cast<int32_t>(s);
  if (i < 0 || static_cast<size_t>(i) >= kBinarySettingNames.size()) return {};
  return kBinarySettingNames[static_cast<size_t>(i)];
}

std::optional<BinaryBinarySettings> BinarySettingFromName(std::string_view name) {
  // The match is exact, case included: "Device ID" gives 21, "device id" gives nullopt.
  for (size_t i = 0; i < kBinarySettingNames.size(); ++i) {
    if (kBinarySettingNames[i] == name) return static_cast<BinaryBinarySettings>(i);
  }
  return std::nullopt;
}

std::string AxisMoveTypeWord(AxisMoveType t) { return Lower(EnumName(t)); }

std::string StreamSegmentTypeWord(StreamSegmentType t) { return Lower(EnumName(t)); }

}  // namespace dto
