/*
 * Serves the trigger requests: most methods build one command line from a request, send it to the
 * device and translate a refusal into NotSupported. Values given in units are first converted to
 * the device's own numbers, with the setting checked against the scope (device or axis) it is used
 * at. Free-form conditions and actions go through the device manager's command builder instead.
 * State queries combine the "print" and "show" answers using the parsers of trigger_state, and
 * labels are kept in storage under one key per trigger. registerCallbacks ties each path to its
 * method, and the handlers hold a pointer to the manager.
 */
#include "triggers/triggers_manager.h"

#include <cmath>

#include "commands/building.h"
#include "commands/command_error.h"
#include "commands/replies.h"
#include "commands/singles.h"
#include "commands/words.h"
#include "triggers/trigger_state.h"
#include "utils/format.h"

namespace triggers {
namespace {

constexpr const char* kLabelPrefix = "quarn.triggers.label.";
// More triggers than any device has; a larger count is a corrupt reply.
constexpr int32_t kMaxTriggerCount = commands::kMostNumbered;

std::string ConditionWord(dto::AsciiTriggerCondition c) {
  switch (static_cast<int32_t>(c)) {
    case 0: return "==";
    case 1: return "<>";
    case 2: return ">";
    case 3: return ">=";
    case 4: return "<";
    case 5: return "<=";
    default: return "";
  }
}

std::string OperationWord(dto::AsciiTriggerOperation op) {
  switch (static_cast<int32_t>(op)) {
    case 0: return "=";
    case 1: return "+=";
    case 2: return "-=";
    default: return "";
  }
}

// 1 "a", 2 "b", ... 26 "z"; anything else "?".
std::string ActionLetter(dto::AsciiTriggerAction action) {
  const auto v = static_cast<int32_t>(action);
  if (v < 1 || v > 26) return "?";
  // Letters are contiguous from 'a', so 3 gives 'a' + 2, which is "c". The range check above keeps
  // the result within the alphabet.
  return std::string(1, static_cast<char>('a' + v - 1));
}

// The null result marks a port type that was not chosen; triggerFireWhenIo turns it into
// InvalidArgument before anything is sent.
const char* PortWord(dto::AsciiIoPortType type) {
  switch (static_cast<int32_t>(type)) {
    case 1: return "ai";
    case 2: return "ao";
    case 3: return "di";
    case 4: return "do";
    default: return nullptr;
  }
}

errors::Err ActionAllRefused() { return errors::ErrInvalidArgument("Trigger Action cannot be 'ALL'"); }

// Setting names are pasted into command text, where a space would begin another word and shift the
// meaning of those after it.
errors::Err CheckSettingName(const std::string& setting) { return commands::CheckSingleWord(setting, "Setting name"); }

// Every single space splits, so doubled spaces give empty words.
void AppendWords(std::vector<std::string>& words, const std::string& text) {
  // "a  b" gives "a", "" and "b", and an empty text gives one empty word. The words are kept
  // exactly as typed so that the command builder judges what the caller wrote.
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    if (space == std::string::npos) {
      words.push_back(text.substr(start));
      return;
    }
    words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
}

// A target without a settings table knows no setting, which lets callers ask without testing the
// pointer themselves.
bool Knows(const ioc::CommandIssuingInfo& info, const std::string& setting) {
  return info.SettingsTable && info.SettingsTable->GetParamInfo(setting).second;
}

// Number 0 stands for the device itself. A failure to get its information counts as not having the
// setting.
bool deviceHasSetting(const ioc::DeviceInfo& device, const std::string& setting) {
  auto [info, err] = device.GetCommandIssuingInfo(0);
  return !err && Knows(info, setting);
}

bool axisHasSetting(const ioc::DeviceInfo& device, int32_t axis, const std::string& setting) {
  const auto axes = device.GetAxes();
  // Axes are numbered from 1 but stored from 0, so axis 2 is element 1. The range is checked
  // before the cast and the index below.
  if (axis < 1 || static_cast<size_t>(axis) > axes.size()) return false;
  return Knows(axes[static_cast<size_t>(axis) - 1]->GetCommandIssuingInfo(), setting);
}

bool anyAxisHasSetting(const ioc::DeviceInfo& device, const std::string& setting) {
  for (const auto& axis : device.GetAxes())
    if (Knows(axis->GetCommandIssuingInfo(), setting)) return true;
  return false;
}

// Keeps the interface and device and sets the axis to 0, because triggers belong to the device.
// Command building and label storage both address it this way.
common::AxisTargetImpl DeviceLevel(const common::DeviceTargetImpl& target) {
  return common::AxisTargetImpl(target.InterfaceID, target.Device, 0);
}

}  // namespace

// Trigger 3 gives "quarn.triggers.label.3". Reading, writing and listing labels must build the key
// here, or labels already stored would no longer be found.
std::string labelKey(int32_t triggerNumber) { return kLabelPrefix + std::to_string(triggerNumber); }

// A null error passes through, so callers may hand over any outcome without testing it first.
// Errors other than the two kinds below come back unchanged.
errors::Err checkTriggersSupported(errors::Err err) {
  if (!err) return nullptr;
  const commands::CommandFailedErr* failed = commands::AsCommandFailed(err);
  // The cast gives null for errors that are not a command failure, hence the test before Data() is
  // read. A device rejecting the word with BADCOMMAND and a NotSupported error found on this side
  // end up as the same error type.
  if ((failed && failed->Data() == "BADCOMMAND") || err->Type() == dto::Errors::NotSupported) {
    return errors::ErrNotSupported("The specified device does not support this trigger functionality: " +
                                   err->Message());
  }
  return err;
}

std::unique_ptr<triggersManager> NewTriggersManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                    ioc::StorageManager& storage) {
  // The handlers capture the manager's address, so it lives on the heap, where moving the returned
  // pointer does not move the object. It must outlive every use of the registered paths.
  auto m = std::make_unique<triggersManager>(gateway, devices, storage);
  m->registerCallbacks();
  return m;
}

// The common way out for commands with a single reply. Errors are translated here, so callers
// return them as they are; queries that expect several messages do not pass through and must
// translate for themselves.
std::pair<communication::Response, errors::Err> triggersManager::send(const common::DeviceTargetImpl& target,
                                                                     const std::string& command) {
  auto [reply, err] = commands::SingleRequestDevice(devices_, target, command);
  return {std::move(reply), checkTriggersSupported(err)};
}

// Gives the number to write into a command for a setting at the target's scope, or an error that
// tells the caller which scope would have been right.
std::pair<double, errors::Err> triggersManager::convertSettingValue(const common::AxisTargetImpl& target,
                                                                    const std::string& setting, double value,
                                                                    const std::string& unit) {
  // A name starting with "_" and given without a unit skips both the lookup and the validity
  // check; the value goes out as it came. With a unit it takes the normal path below.
  if (!setting.empty() && setting[0] == '_' && unit.empty()) return {value, nullptr};
  auto [device, err] = devices_.GetDeviceInfo(target);
  if (err) return {0, err};
  // Without identification there are no tables to convert with or to check names against. A bare
  // value is taken as already native, while a unit has to be refused.
  if (!device->IsIdentified()) {
    if (unit.empty()) return {value, nullptr};
    return {0, errors::ErrInvalidArgument("Unit conversion is not supported for unidentified devices")};
  }
  // The scope follows the target: axis 0 asks for the device's own tables and a higher number for
  // that axis's tables.
  auto [info, infoErr] = device->GetCommandIssuingInfo(target.Axis);
  if (infoErr) return {0, infoErr};
  if (Knows(info, setting)) {
    // A conversion table, where there is one, takes precedence over the general unit conversion
    // below, which rounds to the native resolution.
    if (info.ConversionTable) return info.ConversionTable->ConvertSettingValue(*info.SettingsTable, setting, value, unit);
    return commands::ConvertUnitSetting(&info, setting, value, unit, common::ConversionMode::ToNativeRounded);
  }
  // From here on the call has failed, and the remaining lookups just choose the message. At device
  // level, a setting found on some axis earns the advice to give an axis; otherwise the name is
  // reported as invalid.
  if (target.Axis == 0) {
    if (anyAxisHasSetting(*device, setting)) {
      return {0, errors::ErrInvalidArgument(utils::Sprintf(
                     "The following is an axis-scope setting: '%s'. To use this setting, please specify an axis > 0.",
                     setting.c_str()))};
    }
    return {0, errors::ErrInvalidArgument(
                   utils::Sprintf("The following setting is invalid for this device: '%s'", setting.c_str()))};
  }
  // The opposite mistake: an axis was given for a setting that belongs to the device, so the
  // message advises axis 0.
  auto [own, ownErr] = device->GetCommandIssuingInfo(0);
  if (ownErr) return {0, ownErr};
  if (Knows(own, setting)) {
    return {0, errors::ErrInvalidArgument(utils::Sprintf(
                   "The following is a device-scope setting: '%s'. To use this setting, please specify an axis of 0.",
                   setting.c_str()))};
  }
  return {0, errors::ErrInvalidArgument(
                 utils::Sprintf("The following setting is invalid for axis %d: '%s'", target.Axis, setting.c_str()))};
}

// ---- configuration ----------------------------------------------------------------------------

errors::Err triggersManager::TriggerEnable(const dto::TriggerEnableRequest& request) {
  // A count of 0 leaves the number out, giving "trigger 2 enable"; a count of 5 gives "trigger 2
  // enable 5". The bare form is the one parseTriggerState reads back as -1 total fires.
  const std::string command = request.count == 0
                                  ? utils::Sprintf("trigger %d enable", request.triggerNumber)
                                  : utils::Sprintf("trigger %d enable %d", request.triggerNumber, request.count);
  return send(request, command).second;
}

errors::Err triggersManager::TriggerDisable(const dto::TriggerEmptyRequest& request) {
  return send(request, utils::Sprintf("trigger %d disable", request.triggerNumber)).second;
}

errors::Err triggersManager::triggerFireWhenDistanceTravelled(
    const dto::TriggerFireWhenDistanceTravelledRequest& request, bool encoder) {
  // A distance is no setting of its own, so it borrows the conversion of "pos", whose units are
  // those of a position on the same axis.
  auto [native, err] = convertSettingValue(request, "pos", request.distance, request.unit);
  if (err) return err;
  // Truncated toward zero; only a whole number the device can take is sent.
  const double whole = std::trunc(native);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The upper bound is exclusive because 2^63 is one more than the largest 64-bit integer, and
  // casting a value outside the range would be undefined.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
    return errors::ErrInvalidArgument(
        utils::Sprintf("The distance %g is out of range for the device.", native));
  }
  const auto distance = static_cast<long long>(whole);
  // Both formats take the same arguments in the same order; they differ just in the word
  // "encoder".
  const char* format = encoder ? "trigger %d when %d encoder dist %lld" : "trigger %d when %d dist %lld";
  return send(request, utils::Sprintf(format, request.triggerNumber, request.axis, distance)).second;
}

errors::Err triggersManager::triggerFireWhenIo(const dto::TriggerFireWhenIoRequest& request) {
  const char* port = PortWord(request.portType);
  if (!port) return errors::ErrInvalidArgument("Port type must be specified.");
  // The value is formatted as given, since this request has no unit and the port's reading is
  // compared directly.
  auto [value, valueErr] = commands::FormatCommandValue(request.value);
  if (valueErr) return valueErr;
  const std::string command =
      utils::Sprintf("trigger %d when io %s %d %s %s", request.triggerNumber, port, request.channel,
                     ConditionWord(request.triggerCondition).c_str(), value.c_str());
  return send(request, command).second;
}

errors::Err triggersManager::triggerFireWhenSetting(const dto::TriggerFireWhenSettingRequest& request,
                                                    bool absolute) {
  if (auto err = CheckSettingName(request.setting)) return err;
  // Conversion also rejects a setting of the wrong scope on an identified device, so such a
  // condition fails here and not at the device.
  auto [native, err] = convertSettingValue(request, request.setting, request.value, request.unit);
  if (err) return err;
  auto [value, valueErr] = commands::FormatCommandValue(native);
  if (valueErr) return valueErr;
  // The formats share one argument list, so a change to either must keep the order of trigger,
  // axis, setting, comparison and value.
  const char* format = absolute ? "trigger %d when %d abs %s %s %s" : "trigger %d when %d %s %s %s";
  const std::string command =
      utils::Sprintf(format, request.triggerNumber, request.axis, request.setting.c_str(),
                     ConditionWord(request.triggerCondition).c_str(), value.c_str());
  return send(request, command).second;
}

errors::Err triggersManager::triggerOnFireSet(const dto::TriggerOnFireSetRequest& request) {
  // An assignment must go into one action slot. The value All has a meaning just for clearing, so
  // it is refused before the device is looked up.
  if (request.action == dto::AsciiTriggerAction::All) return ActionAllRefused();
  if (auto err = CheckSettingName(request.setting)) return err;
  auto [device, err] = devices_.GetDeviceInfo(request);
  if (err) return err;
  double value = request.value;
  // Sorts out a setting known to some axis but not to the device, addressed at axis 0.
  // convertSettingValue would refuse that, so it must be caught first. Unidentified devices take
  // the other branch, where a value without a unit passes unchanged.
  if (request.axis == 0 && device->IsIdentified() && !deviceHasSetting(*device, request.setting) &&
      anyAxisHasSetting(*device, request.setting)) {
    // An axis-scope setting at device level: the device applies the value
    // to every axis, so there is no one axis to convert it for.
    if (!request.unit.empty()) {
      return errors::ErrInvalidArgument(
          "Unit conversion is not supported without axis selected for axis-scope setting: '" + request.setting +
          "'");
    }
  } else {
    auto [native, convErr] = convertSettingValue(request, request.setting, request.value, request.unit);
    if (convErr) return convErr;
    value = native;
  }
  auto [valueText, valueErr] = commands::FormatCommandValue(value);
  if (valueErr) return valueErr;
  // Trigger 1, action 2, axis 3, setting "pos", operation 1 and a value text of 100 give "trigger
  // 1 action b 3 pos += 100".
  const std::string command = utils::Sprintf(
      "trigger %d action %s %d %s %s %s", request.triggerNumber, ActionLetter(request.action).c_str(), request.axis,
      request.setting.c_str(), OperationWord(request.operation).c_str(), valueText.c_str());
  return send(request, command).second;
}

errors::Err triggersManager::triggerOnFireSetToSetting(const dto::TriggerOnFireSetToSettingRequest& request) {
  if (request.action == dto::AsciiTriggerAction::All) return ActionAllRefused();
  if (auto err = CheckSettingName(request.setting)) return err;
  if (auto err = CheckSettingName(request.fromSetting)) return err;
  auto [device, err] = devices_.GetDeviceInfo(request);
  if (err) return err;
  // The names can be checked just where the device's settings are known. For an unidentified
  // device the command goes out unchecked and the device's reply decides.
  if (device->IsIdentified()) {
    const std::shared_ptr<ioc::DeviceInfo> info = device;  // a copy: lambdas cannot capture bindings
    auto validate = [&info](int32_t axis, const std::string& setting) -> errors::Err {
      if (axis == 0) {
        // At axis 0 a setting of either scope will do: the device's own, or one that at least one
        // axis has. A numbered axis must have the setting itself.
        if (deviceHasSetting(*info, setting) || anyAxisHasSetting(*info, setting)) return nullptr;
        return errors::ErrInvalidArgument("The following setting is invalid for device: '" + setting + "'");
      }
      if (axisHasSetting(*info, axis, setting)) return nullptr;
      return errors::ErrInvalidArgument(
          utils::Sprintf("The following setting is invalid for axis %d: '%s'", axis, setting.c_str()));
    };
    // The written setting is checked before the one read, so when both are wrong the error names
    // the written one.
    if (auto vErr = validate(request.axis, request.setting)) return vErr;
    if (auto vErr = validate(request.fromAxis, request.fromSetting)) return vErr;
  }
  // Copying "pos" of axis 2 to "pos" of axis 1 in action 1 of trigger 4 gives "trigger 4 action a
  // 1 pos = setting 2 pos". The word "setting" tells a source setting from a literal value.
  const std::string command = utils::Sprintf(
      "trigger %d action %s %d %s %s setting %d %s", request.triggerNumber, ActionLetter(request.action).c_str(),
      request.axis, request.setting.c_str(), OperationWord(request.operation).c_str(), request.fromAxis,
      request.fromSetting.c_str());
  return send(request, command).second;
}

errors::Err triggersManager::TriggerClearAction(const dto::TriggerClearActionRequest& request) {
  const std::string command =
      request.action == dto::AsciiTriggerAction::All
          ? utils::Sprintf("trigger %d action none", request.triggerNumber)
          : utils::Sprintf("trigger %d action %s none", request.triggerNumber, ActionLetter(request.action).c_str());
  return send(request, command).second;
}

errors::Err triggersManager::TriggerFireWhen(const dto::TriggerFireWhenRequest& request) {
  // The condition is free text, so it goes through the command builder as separate words and not
  // straight into a format.
  std::vector<std::string> words = {"trigger", std::to_string(request.triggerNumber), "when"};
  AppendWords(words, request.condition);
  auto [command, err] = devices_.BuildCommand(DeviceLevel(request), words, {});
  // NotSupported from the builder may mean either a device without triggers or a condition it does
  // not know, so the message offers both and quotes the condition. Other errors pass on unchanged
  // below.
  if (err && err->Type() == dto::Errors::NotSupported) {
    return errors::ErrNotSupported(
        "The specified device does not support Triggers, or the following condition is invalid for specified "
        "device/axis: '" +
        request.condition + "'");
  }
  if (err) return err;
  return send(request, command).second;
}

errors::Err triggersManager::TriggerOnFire(const dto::TriggerOnFireRequest& request) {
  if (request.action == dto::AsciiTriggerAction::All) return ActionAllRefused();
  std::vector<std::string> words = {"trigger", std::to_string(request.triggerNumber), "action",
                                    ActionLetter(request.action)};
  // Axis 0 adds no number, so the command applies at device level: "trigger 1 action a" is
  // followed directly by the command's own words.
  if (request.axis > 0) words.push_back(std::to_string(request.axis));
  AppendWords(words, request.command);
  // The axis is already among the words, so the builder is given the device as its target; passing
  // the request's axis as well would state it twice.
  auto [command, err] = devices_.BuildCommand(DeviceLevel(request), words, {});
  if (err && err->Type() == dto::Errors::NotSupported) {
    return errors::ErrNotSupported(
        "The specified device does not support Triggers, or the following command is invalid for specified "
        "device/axis: '" +
        request.command + "'");
  }
  if (err) return err;
  return send(request, command).second;
}

errors::Err triggersManager::triggerFireAtInterval(const dto::TriggerFireAtIntervalRequest& request) {
  // The argument is handed over by pointer, so this local must live until BuildCommand returns.
  const commands::CommandArgImpl interval(request.interval, request.unit);
  // The "?" marks the place that the interval fills, letting the builder convert the unit as the
  // matched command requires.
  auto [command, err] = devices_.BuildCommand(
      DeviceLevel(request), {"trigger", std::to_string(request.triggerNumber), "when", "time", "?"}, {&interval});
  // Building can fail with NotSupported before anything is sent. It is translated here so that the
  // caller sees the same error as for a refusal by the device.
  if (err) return checkTriggersSupported(err);
  return send(request, command).second;
}

// ---- states, settings and labels ------------------------------------------------------------------

std::pair<dto::IntResponse, errors::Err> triggersManager::TriggersGetSetting(
    const dto::DeviceGetSettingRequest& request) {
  if (auto err = CheckSettingName(request.setting)) return {{}, err};
  auto [device, err] = devices_.GetDeviceInfo(request);
  if (err) return {{}, err};
  if (device->IsIdentified()) {
    auto [info, infoErr] = device->GetCommandIssuingInfo(0);
    if (infoErr) return {{}, infoErr};
    // An identified device that lacks one of these two count settings has no triggers to count, so
    // a default answer is returned and nothing is sent. Other unknown settings still go to the
    // device, whose refusal becomes the error.
    if (!Knows(info, request.setting) &&
        (request.setting == "trigger.numtriggers" || request.setting == "trigger.numactions")) {
      return {dto::IntResponse{}, nullptr};
    }
  }
  auto [reply, sendErr] = send(request, "get " + request.setting);
  if (sendErr) return {{}, sendErr};
  // The answer type holds one integer, so a reply that cannot be read as one is an error and not a
  // zero.
  auto [value, parseErr] = reply.DataAsInt();
  if (parseErr) return {{}, parseErr};
  dto::IntResponse out;
  out.value = value;
  return {out, nullptr};
}

// Returns the reply's text unparsed, since some callers need one trigger's word and others all of
// them.
std::pair<std::string, errors::Err> triggersManager::showData(const common::DeviceTargetImpl& target) {
  auto [reply, err] = send(target, "trigger show");
  if (err) return {"", err};
  return {reply.Data, nullptr};
}

std::pair<dto::AsciiTriggerState, errors::Err> triggersManager::TriggerGetState(
    const dto::TriggerEmptyRequest& request) {
  // Checked before anything is sent: no word of "trigger show" belongs to it.
  if (request.triggerNumber < 1) {
    return {{}, errors::ErrInvalidArgument(
                    utils::Sprintf("Trigger number must be 1 or more (got %d).", request.triggerNumber))};
  }
  auto [requests, err] = devices_.GetRequests(request.interfaceId);
  if (err) return {{}, err};
  // A printout comes as several messages, one line each, so this goes to the request manager
  // directly and not through send(). That is why the error is translated by hand below.
  auto [messages, printErr] = commands::SingleCommandMultiResponse(
      *requests, {request.device, 0, 0, utils::Sprintf("trigger %d print", request.triggerNumber)});
  if (printErr) return {{}, checkTriggersSupported(printErr)};
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (const auto& m : messages) lines.push_back(m.Data);
  dto::AsciiTriggerState state = parseTriggerState(lines);
  auto [data, showErr] = showData(request);
  if (showErr) return {{}, showErr};
  // The printed lines supply the condition, the actions and the total fires; enabled and the fires
  // remaining are copied in from the "show" word of the same trigger.
  auto [enabled, parseErr] = parseEnabledState(data, request.triggerNumber);
  if (parseErr) return {{}, parseErr};
  state.enabled = enabled.enabled;
  state.firesRemaining = enabled.firesRemaining;
  return {std::move(state), nullptr};
}

std::pair<dto::AsciiTriggerEnabledState, errors::Err> triggersManager::triggerGetEnabledState(
    const dto::TriggerEmptyRequest& request) {
  // The empty data is not looked at: State tests the number first, so this returns the
  // InvalidArgument error and saves an exchange with the device.
  if (request.triggerNumber < 1) return parseEnabledState("", request.triggerNumber);
  auto [data, err] = showData(request);
  if (err) return {{}, err};
  return parseEnabledState(data, request.triggerNumber);
}

std::pair<dto::TriggerStates, errors::Err> triggersManager::TriggersGetStates(const dto::DeviceEmptyRequest& request) {
  auto [requests, err] = devices_.GetRequests(request.interfaceId);
  if (err) return {{}, err};
  auto [messages, printErr] = commands::SingleCommandMultiResponse(*requests, {request.device, 0, 0, "trigger print"});
  if (printErr) return {{}, checkTriggersSupported(printErr)};
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (const auto& m : messages) lines.push_back(m.Data);
  // A printout with a missing or misplaced heading ends the request here, before "trigger show" is
  // sent.
  auto [groups, groupErr] = groupTriggerPrint(lines);
  if (groupErr) return {{}, groupErr};
  auto [data, showErr] = showData(request);
  if (showErr) return {{}, showErr};
  // Words and groups number far fewer than 2^31: the request manager bounds
  // an answer's messages and bytes.
  const ShownTriggers shown(data);
  dto::TriggerStates out;
  out.states.reserve(groups.size());
  for (size_t k = 0; k < groups.size(); k++) {
    dto::AsciiTriggerState state = parseTriggerState(groups[k]);
    // Group index 0 is trigger 1, hence k + 1. With three groups but two words, this fails for
    // trigger 3 with "Data not available".
    auto [enabled, parseErr] = shown.State(static_cast<int32_t>(k + 1));
    if (parseErr) return {{}, parseErr};
    state.enabled = enabled.enabled;
    state.firesRemaining = enabled.firesRemaining;
    out.states.emplace_back(std::make_unique<dto::AsciiTriggerState>(std::move(state)));
  }
  // Fewer groups than words: the lines of the last triggers were lost.
  if (auto countErr = checkPrintedTriggerCount(groups.size(), data, shown.Count())) return {{}, countErr};
  return {std::move(out), nullptr};
}

std::pair<dto::TriggerEnabledStates, errors::Err> triggersManager::triggersGetEnabledStates(
    const dto::DeviceEmptyRequest& request) {
  auto [data, err] = showData(request);
  if (err) return {{}, err};
  const ShownTriggers shown(data);
  const size_t count = shown.Count();  // bounded as above
  dto::TriggerEnabledStates out;
  out.states.reserve(count);
  // Counts from 1 as State does, up to and including the last word. One unreadable word fails the
  // whole request, so a partial list is not returned.
  for (size_t k = 1; k <= count; k++) {
    auto [state, parseErr] = shown.State(static_cast<int32_t>(k));
    if (parseErr) return {{}, parseErr};
    out.states.emplace_back(std::make_unique<dto::AsciiTriggerEnabledState>(state));
  }
  return {std::move(out), nullptr};
}

std::pair<dto::StringResponse, errors::Err> triggersManager::triggerGetLabel(const dto::TriggerEmptyRequest& request) {
  // The label comes from storage at device level; the trigger number serves just to form the key
  // and is not checked against the device.
  auto [label, err] = storage_.GetStorage(DeviceLevel(request), labelKey(request.triggerNumber), true);
  if (err) return {{}, err};
  dto::StringResponse out;
  out.value = std::move(label);
  return {std::move(out), nullptr};
}

errors::Err triggersManager::triggerSetLabel(const dto::TriggerSetLabelRequest& request) {
  const std::string key = labelKey(request.triggerNumber);
  // A missing label and an empty one both mean removal, so no empty text is stored. The null test
  // must come first, as the label is optional.
  if (!request.label || request.label->empty()) return storage_.Erase(DeviceLevel(request), key).second;
  return storage_.SetStorage(DeviceLevel(request), key, *request.label, true);
}

std::pair<dto::StringArrayResponse, errors::Err> triggersManager::triggersGetAllLabels(
    const dto::DeviceEmptyRequest& request) {
  // The device is asked for its count first because stored labels alone cannot tell how many
  // triggers there are.
  auto [reply, err] = send(request, "get trigger.numtriggers");
  if (err) return {{}, err};
  auto [count, parseErr] = reply.DataAsInt();
  if (parseErr) return {{}, parseErr};
  // The answer is sized by the device's count: refuse one no device has.
  if (count < 0 || count > kMaxTriggerCount) {
    return {{}, errors::ErrInvalidData(utils::Sprintf("The device reports an invalid number of triggers (%d).", count))};
  }
  auto [pairs, listErr] = storage_.ListKeyValuePairs(DeviceLevel(request), kLabelPrefix, true);
  if (listErr) return {{}, listErr};
  dto::StringArrayResponse out;
  // Every trigger gets a place, filled with an empty text until a label is found. With three
  // triggers and a label "x" on the second, the answer is "", "x", "".
  out.values.resize(static_cast<size_t>(count));
  for (int32_t k = 1; k <= count; k++) {
    // Looking up by number and not walking the pairs keeps the order numeric, whereas sorted text
    // would put 10 before 2. Labels stored for numbers above the count are left out.
    auto it = pairs.find(labelKey(k));
    if (it != pairs.end()) out.values[static_cast<size_t>(k) - 1] = it->second;
  }
  return {std::move(out), nullptr};
}

// ---- request paths --------------------------------------------------------------------------------

void triggersManager::registerCallbacks() {
  // Adapts methods that return just an error: a failure becomes the reply, and success becomes an
  // empty one.
  auto none = [](errors::Err err) -> gateway::Reply {
    if (err) return err;
    return gateway::Reply{};
  };
  // Adapts methods that return a value with an error. Being generic, it serves each response type;
  // the error is tested first, so the value of a failed call is dropped.
  auto record = [](auto result) -> gateway::Reply {
    if (result.second) return result.second;
    using R = std::decay_t<decltype(result.first)>;
    // The reply owns its message through a pointer, so the value is moved to the heap under its
    // plain type, with references and const removed.
    return std::make_unique<R>(std::move(result.first));
  };
  // The adapters are captured by copy because the handlers outlive this function; a reference to
  // either would dangle once registration returns.
  gateway_.Register<dto::DeviceGetSettingRequest, dto::IntResponse>(
      "triggers/get_setting",
      [this, record](dto::DeviceGetSettingRequest& req) -> gateway::Reply { return record(TriggersGetSetting(req)); });
  gateway_.Register<dto::TriggerEnableRequest>(
      "trigger/enable", [this, none](dto::TriggerEnableRequest& req) -> gateway::Reply { return none(TriggerEnable(req)); });
  gateway_.Register<dto::TriggerEmptyRequest>(
      "trigger/disable", [this, none](dto::TriggerEmptyRequest& req) -> gateway::Reply { return none(TriggerDisable(req)); });
  gateway_.Register<dto::TriggerEmptyRequest, dto::AsciiTriggerState>(
      "trigger/get_state",
      [this, record](dto::TriggerEmptyRequest& req) -> gateway::Reply { return record(TriggerGetState(req)); });
  gateway_.Register<dto::TriggerEmptyRequest, dto::AsciiTriggerEnabledState>(
      "trigger/get_enabled_state",
      [this, record](dto::TriggerEmptyRequest& req) -> gateway::Reply { return record(triggerGetEnabledState(req)); });
  gateway_.Register<dto::TriggerFireWhenRequest>(
      "trigger/fire_when",
      [this, none](dto::TriggerFireWhenRequest& req) -> gateway::Reply { return none(TriggerFireWhen(req)); });
  // This path and the next share one request type and one method. The flag alone selects the
  // encoder form, so swapping true and false would silently measure the wrong distance.
  gateway_.Register<dto::TriggerFireWhenDistanceTravelledRequest>(
      "trigger/fire_when_encoder_distance_travelled",
      [this, none](dto::TriggerFireWhenDistanceTravelledRequest& req) -> gateway::Reply {
        return none(triggerFireWhenDistanceTravelled(req, true));
      });
  gateway_.Register<dto::TriggerFireWhenDistanceTravelledRequest>(
      "trigger/fire_when_distance_travelled",
      [this, none](dto::TriggerFireWhenDistanceTravelledRequest& req) -> gateway::Reply {
        return none(triggerFireWhenDistanceTravelled(req, false));
      });
  gateway_.Register<dto::TriggerFireWhenIoRequest>(
      "trigger/fire_when_io",
      [this, none](dto::TriggerFireWhenIoRequest& req) -> gateway::Reply { return none(triggerFireWhenIo(req)); });
  gateway_.Register<dto::TriggerFireWhenSettingRequest>(
      "trigger/fire_when_setting", [this, none](dto::TriggerFireWhenSettingRequest& req) -> gateway::Reply {
        return none(triggerFireWhenSetting(req, false));
      });
  // Shares its method with the path above; true adds the word "abs" to the command, while
  // conversion and checks stay the same.
  gateway_.Register<dto::TriggerFireWhenSettingRequest>(
      "trigger/fire_when_setting_absolute", [this, none](dto::TriggerFireWhenSettingRequest& req) -> gateway::Reply {
        return none(triggerFireWhenSetting(req, true));
      });
  gateway_.Register<dto::TriggerFireAtIntervalRequest>(
      "trigger/fire_at_interval",
      [this, none](dto::TriggerFireAtIntervalRequest& req) -> gateway::Reply { return none(triggerFireAtInterval(req)); });
  gateway_.Register<dto::TriggerOnFireRequest>(
      "trigger/on_fire", [this, none](dto::TriggerOnFireRequest& req) -> gateway::Reply { return none(TriggerOnFire(req)); });
  gateway_.Register<dto::TriggerOnFireSetRequest>(
      "trigger/on_fire_set",
      [this, none](dto::TriggerOnFireSetRequest& req) -> gateway::Reply { return none(triggerOnFireSet(req)); });
  // The response type is left out for paths that just succeed or fail, which go through none;
  // those with a second type go through record, and the two must match.
  gateway_.Register<dto::TriggerOnFireSetToSettingRequest>(
      "trigger/on_fire_set_to_setting", [this, none](dto::TriggerOnFireSetToSettingRequest& req) -> gateway::Reply {
        return none(triggerOnFireSetToSetting(req));
      });
  gateway_.Register<dto::TriggerClearActionRequest>(
      "trigger/clear_action",
      [this, none](dto::TriggerClearActionRequest& req) -> gateway::Reply { return none(TriggerClearAction(req)); });
  gateway_.Register<dto::TriggerEmptyRequest, dto::StringResponse>(
      "trigger/get_label",
      [this, record](dto::TriggerEmptyRequest& req) -> gateway::Reply { return record(triggerGetLabel(req)); });
  gateway_.Register<dto::TriggerSetLabelRequest>(
      "trigger/set_label",
      [this, none](dto::TriggerSetLabelRequest& req) -> gateway::Reply { return none(triggerSetLabel(req)); });
  gateway_.Register<dto::DeviceEmptyRequest, dto::TriggerStates>(
      "triggers/get_trigger_states",
      [this, record](dto::DeviceEmptyRequest& req) -> gateway::Reply { return record(TriggersGetStates(req)); });
  gateway_.Register<dto::DeviceEmptyRequest, dto::TriggerEnabledStates>(
      "triggers/get_enabled_states",
      [this, record](dto::DeviceEmptyRequest& req) -> gateway::Reply { return record(triggersGetEnabledStates(req)); });
  // The type named here must be the one the method returns, since record builds the reply from the
  // method's own result type.
  gateway_.Register<dto::DeviceEmptyRequest, dto::StringArrayResponse>(
      "triggers/get_all_labels",
      [this, record](dto::DeviceEmptyRequest& req) -> gateway::Reply { return record(triggersGetAllLabels(req)); });
}

}  // namespace triggers
