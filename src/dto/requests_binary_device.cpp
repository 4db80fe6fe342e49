/*
 * Turns the fields of binary device requests into what a packet exchange needs: a wait time, int32
 * data, a move command number and the settings whose conversions apply. The functions keep no
 * state and send nothing. For a generic command, ConversionPlan comes first, since its result
 * decides how the data is converted before sending and the reply afterwards.
 */
#include "dto/requests_binary_device.h"

#include <cmath>

#include "dto/field_ops.h"
#include "dto/requests_connection.h"
#include "utils/format.h"

namespace dto {

std::chrono::nanoseconds BinaryRequestTimeout(double seconds) {
  const std::chrono::nanoseconds d = TimeoutFromSeconds(seconds);
  // Tested after the conversion, so a positive timeout that comes out as zero also gets the
  // default.
  return d.count() > 0 ? d : std::chrono::nanoseconds(kBinaryDefaultTimeout);
}

std::pair<int32_t, errors::Err> BinaryDataFromNative(double native) {
  // Rounding precedes the range check: 2147483647.4 becomes 2147483647 and passes, while
  // 2147483647.5 becomes 2147483648 and fails.
  const double r = std::round(native);  // halves away from zero
  // Both bounds are exact doubles; NaN fails both comparisons.
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) {
    return {0, errors::ErrInvalidArgument(utils::Sprintf(
                   "Value %.17g does not fit into the data of a binary command "
                   "(-2147483648 to 2147483647).",
                   native))};
  }
  return {static_cast<int32_t>(r), nullptr};
}

std::optional<BinaryCommandCode> BinaryDeviceMoveRequest::MoveCommand() const {
  switch (type) {
    case AxisMoveType::Abs:
      return kBinaryMoveAbsolute;
    case AxisMoveType::Rel:
      return kBinaryMoveRelative;
    case AxisMoveType::Vel:
      return kBinaryMoveAtConstantSpeed;
    default:
      return std::nullopt;
  }
}

BinaryGenericConversion BinaryGenericWithUnitsRequest::ConversionPlan(
    std::span<const BinarySettingCommands> settings) const {
  const int32_t cmd = static_cast<int32_t>(command);
  const bool returnSetting = command == kBinaryReturnSetting;
  // The command whose row is looked for. 0 stands for "no command" in the
  // table, so it never selects a row; data outside int32 selects none
  // either (and is not converted to an integer at all).
  std::optional<int32_t> wanted;
  if (!returnSetting) {
    wanted = cmd;
  } else {
    // The cut is toward zero, so 37.9 looks for command 37.
    const double t = std::trunc(data);
    if (t >= -2147483648.0 && t <= 2147483647.0) wanted = static_cast<int32_t>(t);
  }
  BinaryGenericConversion plan;
  if (!wanted || *wanted == 0) return plan;
  for (size_t i = 0; i < settings.size(); i++) {
    const BinarySettingCommands& row = settings[i];
    if (row.getCommand != *wanted && row.setCommand != *wanted) continue;
    const auto setting = static_cast<BinaryBinarySettings>(static_cast<int32_t>(i));
    // Compares the command itself, not the number looked for. With a row {get 0, set 42}, command
    // 42 sets only dataSetting, while command 53 with data 42 finds the same row but sets only
    // replySetting.
    if (cmd == row.setCommand) plan.dataSetting = setting;
    if (cmd == row.getCommand || returnSetting) plan.replySetting = setting;
    // The first matching row wins, so table order matters if two rows share a command.
    break;
  }
  return plan;
}

QRN_RECORD_IMPL(BinaryDeviceDetectRequest, "BinaryDeviceDetectRequest")
QRN_RECORD_IMPL(BinaryDeviceDetectResponse, "BinaryDeviceDetectResponse")
QRN_RECORD_IMPL(BinaryDeviceHomeRequest, "BinaryDeviceHomeRequest")
QRN_RECORD_IMPL(BinaryDeviceStopRequest, "BinaryDeviceStopRequest")
QRN_RECORD_IMPL(BinaryDeviceMoveRequest, "BinaryDeviceMoveRequest")
QRN_RECORD_IMPL(BinaryDeviceGetSettingRequest, "BinaryDeviceGetSettingRequest")
QRN_RECORD_IMPL(BinaryDeviceSetSettingRequest, "BinaryDeviceSetSettingRequest")
QRN_RECORD_IMPL(BinaryGenericWithUnitsRequest, "BinaryGenericWithUnitsRequest")

}  // namespace dto
