/*
 * Decides whether a reply counts as success and turns failures into errors. CheckOk reads the
 * reply flag first and looks at the warning flag only on an accepted reply; a rejection goes to
 * NewCommandFailedErr, which in turn calls back here for the reason's description and kind. Counts
 * take a separate path, in which ReadDeviceCount parses the reply and CheckDeviceCount holds the
 * range. Nothing here keeps state, but CheckOk depends on the library-wide FF setting.
 */
#include "commands/replies.h"

#include <utility>

#include "commands/command_error.h"
#include "communication/library_settings.h"
#include "utils/format.h"

namespace commands {
namespace {

// The lookup is exact and case-sensitive and stops at the first match, so a word should appear
// once; the order has no other effect. An entry here supplies only the text: a word that needs its
// own error kind also needs a branch in ReasonKind.
constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
    {"AGAIN", "The device cannot process the command right now. Send the command again."},
    {"AXISONLY", "The command must be addressed to a particular axis, but the axis number was 0."},
    {"BADAXIS", "The command's axis number was greater than the number of axes available."},
    {"BADCOMMAND",
     "The command or setting was incorrect or invalid; a firmware update may be required."},
    {"BADDATA", "The command's data was incorrect or out of range."},
    {"BADMESSAGEID",
     "The command included a message ID, but the ID was not either -- or a number from 0 to 99."},
    {"BADSPLIT", "The command was split into multiple packets in an incorrect way."},
    {"BRAKECLOSED",
     "One of the specified axes has a closed brake so cannot move. Open the brake using the "
     "brake.mode setting."},
    {"DEVICEONLY", "An axis number was provided to a device-scope command."},
    {"DRIVERDISABLED",
     "One of the drivers is disabled because the driver is still in an over-temperature, "
     "over-voltage, or over-current condition or because the user disabled it with the command."},
    {"FULL",
     "The device cannot allocate more memory for information related to the command. See the "
     "documentation for the command that prompted this response for details of this rejection."},
    {"INACTIVE", "The command failed to execute because the axis is inactive."},
    {"LOCKSTEP", "The command has failed because the device currently has an enabled lockstep group."},
    {"LONGWORD", "A word in a message was longer than comm.word.size.max characters."},
    {"NOACCESS", "The command or setting is not available at the current access level."},
    {"NOTSIN",
     "The axis is not currently moving in response to a move sin command, so it cannot be stopped "
     "with the move sin stop command."},
    {"NOTSUPPORTED",
     "The axis cannot be activated because the connected peripheral is not supported by this "
     "version of firmware."},
    {"OVERDRIVELIMIT",
     "The axis cannot execute motion requests because it exceeded its overdrive energy limit and "
     "has entered the recovery state."},
    {"PARKED", "The device cannot move because it is currently parked."},
    {"PROCESSON",
     "The setting value cannot be changed because the process output is currently turned on."},
    {"REMOTE", "The command was rejected because the device is in EtherCAT Control (remote) mode."},
    {"STATUSBUSY", "The device cannot execute the command because it is currently busy."},
    {"SYSTEMERROR",
     "The device failed to execute the command due to a system failure. Use the command to review "
     "errors."},
    {"TWISTED",
     "The device failed to execute a stream command on a lockstep group because the axes in the "
     "group are twisted beyond the allowable threshold and stream commands cannot correct for the "
     "twist."},
};

// "^(get|system)\s" with the RE2 white space [\t\n\f\r ].
bool IsReadOrSystemCommand(std::string_view text) {
  for (std::string_view word : {std::string_view("get"), std::string_view("system")}) {
    // The strict size comparison guarantees that a character follows the word, so the index below
    // is in range. "get" alone does not match, "get pos" matches on the blank at index 3, and
    // "getter" does not match because index 3 holds a letter.
    if (text.size() > word.size() && text.substr(0, word.size()) == word) {
      switch (text[word.size()]) {
        case ' ':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
          return true;
        default:
          break;
      }
    }
  }
  return false;
}

}  // namespace

// The returned view refers to a string literal, so it stays valid after the reply is gone.
std::string_view ReasonDescription(std::string_view reason) {
  for (const auto& [word, description] : kReasons)
    if (word == reason) return description;
  return "Unknown reply. Please see the documentation.";
}

dto::Errors ReasonKind(std::string_view reason) {
  if (reason == "BADCOMMAND") return dto::Errors::BadCommand;
  if (reason == "BADDATA") return dto::Errors::BadData;
  if (reason == "DRIVERDISABLED") return dto::Errors::DriverDisabled;
  if (reason == "REMOTE") return dto::Errors::RemoteMode;
  // Shared by unknown words and by those that have a description but no kind of their own, such as
  // BADAXIS.
  return dto::Errors::CommandFailed;
}

errors::Err CheckOk(const communication::Response& reply, const communication::Command& command) {
  // Compared as views: the length first, no strlen, no call.
  if (std::string_view(reply.ReplyFlag) == "OK") {
    // All three conditions must hold. With the FF flag up, "get pos" still succeeds, so a faulted
    // device can be queried, while an accepted "home" is reported as DeviceFailed.
    if (communication::GetFfCheckEnabled() && std::string_view(reply.WarningFlag) == "FF" &&
        !IsReadOrSystemCommand(command.Command)) {
      return errors::ErrDeviceFailed(
          "Critical System Error (FF flag). Please contact Quarn support.");
    }
    return nullptr;
  }
  // Any flag other than "OK", an empty one included, counts as a rejection, whatever the warning
  // flag says.
  return NewCommandFailedErr(reply, command);
}

errors::Err CheckDeviceAndAxis(const communication::Command& command,
                               const communication::Response& reply) {
  // Both numbers must be equal, so a command sent to device 0 fails here when device 1 answers.
  // The message shows both pairs whichever differs: device 2 answering for device 1 on axis 0
  // reads "2 != 1 || 0 != 0".
  if (reply.Device != command.Device || reply.Axis != command.Axis) {
    return errors::ErrInvalidData(
        utils::Sprintf("Response device or axis does not match: %d != %d || %d != %d",
                       reply.Device, command.Device, reply.Axis, command.Axis));
  }
  return nullptr;
}

errors::Err CheckDeviceCount(int64_t value, const std::string& what, int32_t most) {
  // Both ends are included: with kMostAxes, 0 and 9 pass while -1 and 10 fail.
  if (value >= 0 && value <= most) return nullptr;
  // The cast matches %lld, since int64_t is plain long on some platforms.
  return errors::ErrInvalidData(utils::Sprintf("The device reports %lld as its %s, outside 0 to %d.",
                                               static_cast<long long>(value), what.c_str(), most));
}

std::pair<int32_t, errors::Err> ReadDeviceCount(const communication::Response& reply, const std::string& what,
                                                int32_t most) {
  auto [value, err] = reply.DataAsInt64();
  if (err) return {0, err};
  // The range is checked on the 64-bit value, before narrowing: 4294967297 is refused here,
  // whereas cast first it would turn into 1. As most is itself an int32_t, the cast below loses
  // nothing.
  if (auto cerr = CheckDeviceCount(value, what, most)) return {0, cerr};
  return {static_cast<int32_t>(value), nullptr};
}

}  // namespace commands
