// Restoring a saved state to a device or to one peripheral axis. After the
// checks, the drivers that were on are turned off and the device is opened
// for writing (access level 2); then every writer runs and gathers what
// failed, so one bad item never stops the rest. A restore that gathered
// anything fails with the whole record and leaves the drivers off.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "commands/command_error.h"
#include "commands/replies.h"
#include "commands/singles.h"
#include "errors/errors_detail.h"
#include "savestate/save_state.h"
#include "savestate/state_text.h"
#include "utils/format.h"
#include "utils/regex.h"

namespace savestate {
namespace {

// Passed to DriverEnable separately for each axis, so it does not bound the restore of several
// drivers as a whole.
constexpr auto kStateDriverEnableLimit = std::chrono::seconds(10);

// The general pass in setSettings leaves these out because they have their own place: the modified
// flags go first, knob.enable goes last, and system.access is set by the restores around all the
// writers.
const char* const kStateSpecialSettings[] = {"peripheral.hw.modified", "device.hw.modified", "system.access",
                                        "knob.enable"};
// Marks which settings belong to the group written before the others. The order inside the group
// comes from StateSettingOrder, not from this list.
const char* const kStateFirstSettings[] = {"resolution", "motor.current.overdrive.max", "motor.current.max"};

// Taking the array by reference keeps its length, so names can be added to a list without updating
// a count.
template <size_t N>
bool StateIsOneOf(const char* const (&names)[N], const std::string& name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The pattern wants a dot and the end of the name: "motor.current.max" matches, "max.speed" does
// not. It is built on first use and shared by later calls.
const utils::Regex& StateLimitSettingPattern() {
  static const utils::Regex* pattern = new utils::Regex(R"(\.(min|max)$)");  // never freed
  return *pattern;
}

// Limits first, then ascending byte order.
bool StateSettingOrder(const std::string& a, const std::string& b) {
  utils::RegexMatch m;
  const bool la = StateLimitSettingPattern().Search(a, &m);
  const bool lb = StateLimitSettingPattern().Search(b, &m);
  // When just one of the two is a limit, that one sorts first, so "z.max" comes before "a.b". Two
  // equal names give false both ways, as std::sort requires.
  if (la != lb) return la;
  return a < b;
}

// Decides whether an axis restore succeeded, so a failure field added to the record must be tested
// here too, or its failures would pass as success. The axis number is not a failure and is left
// out.
bool StateClean(const dto::ExceptionsSetPeripheralStateExceptionData& r) {
  return r.settings.empty() && r.servoTuning.empty() && r.storedPositions.empty() && r.storage.empty();
}

// The same rule for the device record. Warnings are not part of it, so a restore with warnings
// alone still succeeds.
bool StateClean(const dto::ExceptionsSetDeviceStateExceptionData& r) {
  return r.settings.empty() && r.streamBuffers.empty() && r.pvtBuffers.empty() && r.triggers.empty() &&
         r.servoTuning.empty() && r.storedPositions.empty() && r.storage.empty() && r.peripherals.empty();
}

template <class Out>
void StateAppend(std::vector<Out>& to, std::vector<Out> from) {
  // The source is taken by value, so its strings can be moved out. Appending keeps the failures
  // already gathered in the target list.
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// ---- settings -------------------------------------------------------------------------------------

void saveStateManager::writeListOfSettings(const common::AxisTargetImpl& target, const std::vector<std::string>& names,
                                           const StringMap& settings, std::vector<std::string>& failed) {
  // Each name must be a key of settings, because at() throws on a missing one. A refused write is
  // recorded by name and the loop goes on.
  for (const std::string& name : names) {
    auto [reply, err] = single(target, "set " + name + " " + settings.at(name));
    if (err) failed.push_back(name);
  }
}

saveStateManager::settingsResult saveStateManager::setSettings(const common::AxisTargetImpl& target,
                                                               const StringMap& settings) {
  settingsResult out;
  // Axis 0 stands for the device itself, so the same method serves both restores and differs just
  // in this key.
  const std::string modifiedKey = target.Axis > 0 ? "peripheral.hw.modified" : "device.hw.modified";
  // Only a saved "1" is written, ahead of the other settings. The opposite case, a flag set on the
  // target but not in the state, is dealt with by the restores before they call this.
  if (auto it = settings.find(modifiedKey); it != settings.end() && it->second == "1") {
    if (single(target, "set " + modifiedKey + " 1").second) out.failed.push_back(modifiedKey);
  }

  std::vector<std::string> first, currentController, general;
  for (const auto& entry : settings) {
    const std::string& name = entry.first;
    // The branches are tried in order, so a name from the first list is taken here before the
    // prefix and skip tests are reached.
    if (StateIsOneOf(kStateFirstSettings, name)) {
      first.push_back(name);
    } else if (name.rfind("ictrl", 0) == 0) {
      // The type is held back because it is written ahead of its group, and the outcome of that
      // write decides whether the group is written at all.
      if (name != "ictrl.type") currentController.push_back(name);
    } else if (StateIsOneOf(kStateSpecialSettings, name) || isUnsavedSetting(name)) {
      continue;
    } else {
      general.push_back(name);
    }
  }
  // Sorted group by group, so limits lead inside a group but do not jump ahead of an earlier one.
  // For example "a.min" and "b.max" of the general group precede its "a.speed", yet follow the
  // current controller settings.
  for (auto* group : {&first, &currentController, &general}) std::sort(group->begin(), group->end(), StateSettingOrder);

  writeListOfSettings(target, first, settings, out.failed);
  // The ictrl settings depend on the type: they are sent only after the type was accepted, and are
  // not written when the state holds no type.
  if (auto it = settings.find("ictrl.type"); it != settings.end()) {
    auto [reply, err] = single(target, "set ictrl.type " + it->second);
    if (!err) {
      // BADDATA means that the target knows the setting but not this value. That costs a warning
      // instead of a failure, and the group's settings are skipped. Another error is recorded
      // once, as "ictrl.*", for the whole group.
      writeListOfSettings(target, currentController, settings, out.failed);
    } else if (detail::ReasonOf(err) == "BADDATA") {
      out.warnings.push_back(utils::Sprintf(
          "Current controller type %s is not supported. Default current tuning will be used.", it->second.c_str()));
    } else {
      out.failed.push_back("ictrl.*");
    }
  }
  writeListOfSettings(target, general, settings, out.failed);
  // Comes after the other settings. A saved "-1" is sent as "1", and other values go out as they
  // were saved.
  if (auto it = settings.find("knob.enable"); it != settings.end()) {
    const std::string value = it->second == "-1" ? "1" : it->second;
    if (single(target, "set knob.enable " + value).second) out.failed.push_back("knob.enable");
  }
  return out;
}

// ---- triggers -------------------------------------------------------------------------------------

std::string saveStateManager::setAction(const common::DeviceTargetImpl& target, int32_t trigger, bool actionB,
                                        const std::string& saved) {
  // A saved action is either a bare command or an axis number followed by one. "2 move abs 1000"
  // gives axis 2 and "move abs 1000": the number takes one character, so the command starts at
  // index 2, just past the space.
  const std::vector<std::string> words = detail::SplitSingle(saved);
  int32_t axis = 0;
  std::string command = saved;
  if (words.size() >= 2 && detail::ParseWholeInt32(words[0], &axis)) {
    command = saved.substr(words[0].size() + 1);
  } else {
    // Set again because the parse attempt was given this variable; a command without an axis
    // number goes to axis 0.
    axis = 0;
  }
  errors::Err err;
  // Tested after the axis number is cut off, so "1 none" clears the action just as "none" and an
  // empty text do.
  if (command.empty() || command == "none") {
    dto::TriggerClearActionRequest clear;
    clear.interfaceId = target.InterfaceID;
    clear.device = target.Device;
    clear.triggerNumber = trigger;
    clear.action = actionB ? dto::AsciiTriggerAction::B : dto::AsciiTriggerAction::A;
    err = triggers_.TriggerClearAction(clear);
  } else {
    dto::TriggerOnFireRequest set;
    set.interfaceId = target.InterfaceID;
    set.device = target.Device;
    set.triggerNumber = trigger;
    set.action = actionB ? dto::AsciiTriggerAction::B : dto::AsciiTriggerAction::A;
    set.axis = axis;
    set.command = command;
    err = triggers_.TriggerOnFire(set);
  }
  // An empty string means success, here as in setServoTuning; setTriggers tests for it.
  if (!err) return "";
  return utils::Sprintf("Failed to set trigger action %s: %s", actionB ? "b" : "a", err->Message().c_str());
}

std::vector<std::string> saveStateManager::setTriggers(const common::DeviceTargetImpl& target,
                                                       const TriggerMap& triggers) {
  std::vector<std::string> failures;
  // A state without triggers leaves the device's triggers as they are. As soon as it holds one,
  // the walk below resets the triggers that it does not name.
  if (triggers.empty()) return failures;
  dto::DeviceGetSettingRequest countRequest;
  countRequest.interfaceId = target.InterfaceID;
  countRequest.device = target.Device;
  countRequest.setting = "trigger.numtriggers";
  auto [count, countErr] = triggers_.TriggersGetSetting(countRequest);
  // The count comes from the device and sets the number of requests sent below, so it is checked
  // against a ceiling before it is used. The check is skipped if the read itself failed.
  if (!countErr) countErr = commands::CheckDeviceCount(count.value, "number of triggers", commands::kMostNumbered);
  if (countErr) {
    failures.push_back("Could not get number of triggers: " + countErr->Message());
    return failures;
  }
  // Triggers are numbered from 1, so the count itself is the last number. The walk follows the
  // device's triggers rather than the saved ones, which is how unsaved ones get reset.
  for (int32_t t = 1; t <= count.value; t++) {
    dto::TriggerEmptyRequest one;
    one.interfaceId = target.InterfaceID;
    one.device = target.Device;
    one.triggerNumber = t;
    auto saved = triggers.find(std::to_string(t));
    // An unsaved trigger loses both actions and is disabled, while its condition stays, since a
    // condition cannot be taken away.
    if (saved == triggers.end()) {
      dto::TriggerClearActionRequest clear;
      clear.interfaceId = target.InterfaceID;
      clear.device = target.Device;
      clear.triggerNumber = t;
      clear.action = dto::AsciiTriggerAction::All;
      if (auto err = triggers_.TriggerClearAction(clear))
        failures.push_back(utils::Sprintf("Failed to clear trigger %d actions: %s", t, err->Message().c_str()));
      if (auto err = triggers_.TriggerDisable(one)) failures.push_back("Failed to disable trigger: " + err->Message());
      continue;
    }
    const Trigger& trigger = saved->second;
    if (trigger.When == "none") {
      // A condition cannot be taken away: the trigger must have none already.
      auto [state, stateErr] = triggers_.TriggerGetState(one);
      // A state that cannot be read counts as a failure as well, because the absence of a
      // condition is then not confirmed.
      if (stateErr || triggerCondition(state) != "none")
        failures.push_back(
            utils::Sprintf("Unable to fully restore state of trigger %d: cannot set condition to none.", t));
    } else if (!trigger.When.empty()) {
      // An empty When reaches neither branch, so the trigger's condition is left alone without a
      // failure.
      dto::TriggerFireWhenRequest when;
      when.interfaceId = target.InterfaceID;
      when.device = target.Device;
      when.triggerNumber = t;
      when.condition = trigger.When;
      if (auto err = triggers_.TriggerFireWhen(when))
        failures.push_back("Failed to set trigger condition: " + err->Message());
    }
    // The actions are restored even when the condition failed, and each failure gets its own
    // entry. The enabled state follows last, once the condition and both actions have been sent.
    if (auto text = setAction(target, t, false, trigger.A); !text.empty())
      failures.push_back("Failed to set trigger action A: " + text);
    if (auto text = setAction(target, t, true, trigger.B); !text.empty())
      failures.push_back("Failed to set trigger action B: " + text);
    // A count above zero enables the trigger even when Enabled is false, and Enabled with a count
    // of zero sends zero.
    if (trigger.Enabled || trigger.Count > 0) {
      dto::TriggerEnableRequest enable;
      enable.interfaceId = target.InterfaceID;
      enable.device = target.Device;
      enable.triggerNumber = t;
      // Only the low 32 bits are sent. The detour through unsigned types masks the value first, so
      // 3 stays 3, while 4294967301, which is 2^32 + 5, would go out as 5.
      enable.count = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(trigger.Count) & 0xffffffffu));
      if (auto err = triggers_.TriggerEnable(enable)) failures.push_back("Failed to enable trigger: " + err->Message());
    } else if (auto err = triggers_.TriggerDisable(one)) {
      failures.push_back("Failed to disable trigger: " + err->Message());
    }
  }
  // A saved trigger the walk above did not reach is named, never dropped.
  for (const auto& entry : triggers) {
    const std::string& key = entry.first;
    int32_t t = 0;
    // Turning the number back into text catches keys such as "01": it parses to 1, but the walk
    // looked for "1" and did not find it. "0" and negative numbers are refused as well.
    if (!detail::ParseWholeInt32(key, &t) || t < 1 || std::to_string(t) != key) {
      failures.push_back(utils::Sprintf("Unable to restore state of trigger %s: not a trigger number.", key.c_str()));
    } else if (t > count.value) {
      // On a device with 6 triggers, a saved trigger "9" ends up here and makes the restore report
      // a failure.
      failures.push_back(utils::Sprintf("Unable to restore state of trigger %d: the device has %d trigger%s.", t,
                                        count.value, count.value == 1 ? "" : "s"));
    }
  }
  return failures;
}

// ---- buffers --------------------------------------------------------------------------------------

std::vector<std::string> saveStateManager::setStreamBuffers(const common::DeviceTargetImpl& target,
                                                            const BufferMap& buffers, bool pvt) {
  // Works in three passes: disable the streams, erase buffers that the state does not have, then
  // rewrite those whose contents differ. An error is recorded as the command or step that failed,
  // and later passes still run.
  std::vector<std::string> failures;
  const common::AxisTargetImpl device(target.InterfaceID, target.Device, 0);
  const char* word = detail::BufferWord(pvt);
  // With nothing saved there is nothing to record, so the streams are not disabled; the erase pass
  // below still runs and removes the buffers listed on the device.
  if (!buffers.empty()) {
    const std::string countCommand = pvt ? "get pvt.numseqs" : "get stream.numstreams";
    auto [reply, err] = single(device, countCommand);
    // Each stream costs a command: only a count the protocol can address.
    auto [count, countErr] = err ? std::pair<int32_t, errors::Err>{0, err}
                                 : commands::ReadDeviceCount(reply, pvt ? "number of PVT sequences" : "number of streams",
                                                             commands::kMostNumbered);
    // A failed count skips the disabling but not the rest, and the count command itself serves as
    // the failure text.
    if (countErr) {
      failures.push_back(countCommand);
    } else {
      for (int32_t i = 1; i <= count; i++) {
        const std::string command = utils::Sprintf("%s %d setup disable", word, i);
        if (single(device, command).second) failures.push_back(command);
      }
    }
  }

  auto [listed, listErr] = listStreamBuffers(target, pvt);
  if (listErr) {
    failures.push_back(utils::Sprintf("%s buffer list", word));
  }
  for (int32_t k : listed) {
    // Buffers that the state also holds are left for the next pass, which may find them unchanged
    // and spare the erase.
    if (buffers.count(std::to_string(k))) continue;
    const std::string command = utils::Sprintf("%s buffer %d erase", word, k);
    if (single(device, command).second) failures.push_back(command);
  }

  for (const auto& [key, buffer] : buffers) {
    int32_t k = 0;
    if (!detail::ParseWholeInt32(key, &k)) k = 0;
    auto [current, printErr] = getStreamBuffer(target, pvt, k);
    if (printErr) {
      failures.push_back(utils::Sprintf("%s buffer %d print", word, k));
      continue;
    }
    // Equal contents in equal order need no commands, so repeating a restore does not rewrite
    // buffers that already match.
    if (current.lines == buffer.Lines) continue;
    // A buffer that holds something must be emptied before it is recorded anew. If the erase
    // fails, the buffer is skipped, so the saved lines are not sent on top of the old ones.
    if (!current.lines.empty()) {
      const std::string command = utils::Sprintf("%s buffer %d erase", word, k);
      if (single(device, command).second) {
        failures.push_back(command);
        continue;
      }
    }
    for (const std::string& line : buffer.Lines) {
      // The saved lines are replayed in order through number 1, which the first pass disabled
      // along with the others. With "stream" as the word, a saved line "x" is sent as "stream 1
      // x".
      const std::string command = std::string(word) + " 1 " + line;
      if (single(device, command).second) {
        failures.push_back(command);
        // The lines of a buffer build on each other, so one refusal ends this buffer; the next
        // buffer is still tried.
        break;
      }
    }
  }
  return failures;
}

// ---- storage, servo tuning, stored positions ------------------------------------------------------

std::vector<std::string> saveStateManager::setStorage(const common::AxisTargetImpl& target, const StringMap& storage) {
  // Writes the saved keys and touches no others, so keys that exist on the target but not in the
  // state remain there.
  std::vector<std::string> failures;
  for (const auto& [key, value] : storage) {
    if (auto err = storage_.SetStorage(target, key, value, false))
      failures.push_back(
          utils::Sprintf("Could not store value with key %s: %s", key.c_str(), err->Message().c_str()));
  }
  return failures;
}

// Unlike the other writers, this one stops at the first refusal and returns its text. The
// parameters after it and the startup paramset are then not written.
std::string saveStateManager::setServoTuning(const common::AxisTargetImpl& target,
                                             const std::optional<ServoTuningRecord>& tuning) {
  if (!tuning) return "";
  // Looks up "1" up to kParamsets, so keys outside that range are not reached, and a paramset
  // missing from the state is left as it is on the axis.
  for (int32_t p = 1; p <= detail::kParamsets; p++) {
    auto set = tuning->Paramsets.find(std::to_string(p));
    if (set == tuning->Paramsets.end()) continue;
    for (const auto& [name, value] : set->second.Parameters) {
      auto [reply, err] = single(target, utils::Sprintf("servo %d set %s %s", p, name.c_str(), value.c_str()));
      if (err)
        return utils::Sprintf("Could not set %s to %s: %s", name.c_str(), value.c_str(), err->Message().c_str());
    }
  }
  // Sent after the parameters, so the startup choice changes only once the paramsets it may point
  // to were written without an error.
  if (auto err = single(target, utils::Sprintf("servo set startup %d", tuning->Startup)).second)
    return utils::Sprintf("Could not set startup paramset to %d: %s", tuning->Startup, err->Message().c_str());
  return "";
}

std::vector<std::string> saveStateManager::setStoredPositions(const common::AxisTargetImpl& target,
                                                              const PositionMap& positions) {
  std::vector<std::string> failures;
  // A state without positions leaves the stored ones alone. Once it holds at least one, the loop
  // writes every slot.
  if (positions.empty()) return failures;
  for (int32_t i = 1; i <= detail::kStoredPositions; i++) {
    auto it = positions.find(std::to_string(i));
    // A slot missing from the state is set to 0: with just "2" saved as 5000, slot 1 gets 0, slot
    // 2 gets 5000 and later slots get 0. The cast matches the %lld in the command.
    const long long position = it == positions.end() ? 0 : static_cast<long long>(it->second);
    if (auto err = single(target, utils::Sprintf("tools storepos %d %lld", i, position)).second)
      failures.push_back(utils::Sprintf("Could not store position %d at %lld: %s", i, position, err->Message().c_str()));
  }
  return failures;
}

// ---- one axis ---------------------------------------------------------------------------------------

std::optional<dto::ExceptionsSetPeripheralStateExceptionData> saveStateManager::setStateToPeripheral(
    const common::AxisTargetImpl& target, const PeripheralState& peripheral, std::vector<std::string>& warnings) {
  // Runs the four axis writers in turn and collects what they return. It expects the caller to
  // have raised the access level and turned off the driver.
  dto::ExceptionsSetPeripheralStateExceptionData out;
  out.axisNumber = target.Axis;
  settingsResult settings = setSettings(target, peripheral.Settings);
  // Replaces the caller's list instead of adding to it, so each axis needs its own vector.
  warnings = std::move(settings.warnings);
  out.settings = std::move(settings.failed);
  out.servoTuning = setServoTuning(target, peripheral.ServoTuning);
  out.storedPositions = setStoredPositions(target, peripheral.StoredPositions);
  out.storage = setStorage(target, peripheral.Storage);
  // An empty result means success. The warnings have already reached the caller through the
  // parameter, whichever way this ends.
  if (StateClean(out)) return std::nullopt;
  return out;
}

// ---- whole restores -----------------------------------------------------------------------------------

std::pair<dto::AsciiSetStateDeviceResponse, errors::Err> saveStateManager::setDeviceState(
    const dto::SetStateRequest& request) {
  const setStateTarget stateTarget(request);
  // The check runs in full before the first write, so a state that does not fit leaves the device
  // untouched.
  deviceCheck check = canSetToDevice(stateTarget, nullptr, request.deviceOnly);
  if (check.response.error) return {{}, errors::ErrNotSupported(*check.response.error)};
  if (!request.deviceOnly) {
    // One axis that does not fit refuses the whole restore, including the device part.
    for (const auto& axis : check.response.axisResponses)
      if (axis && axis->error) return {{}, errors::ErrNotSupported(*axis->error)};
  }
  // checkContext already refuses a missing context, so this guards the two dereferences below
  // should that check ever change.
  if (!check.state || !check.state->Context)
    return {{}, errors::ErrInvalidArgument("Invalid save state. The state does not say what it was made from.")};
  // Refers into check, which therefore has to stay in scope until the last writer is done.
  const DeviceState& state = *check.state;
  const common::DeviceTargetImpl target(request.interfaceId, request.device);
  const common::AxisTargetImpl device(request.interfaceId, request.device, 0);

  // The drivers that are on are turned off for the writes.
  std::vector<int32_t> enabledDrivers;
  dto::DeviceGetSettingRequest driverRequest;
  driverRequest.interfaceId = request.interfaceId;
  driverRequest.device = request.device;
  driverRequest.setting = "driver.enabled";
  auto [drivers, driversErr] = devices_.GetSettingFromAllAxes(driverRequest);
  // BADCOMMAND means that the device does not know the setting, so there are no drivers to turn
  // off and the restore goes on. Another error ends it.
  if (driversErr && detail::ReasonOf(driversErr) != "BADCOMMAND") return {{}, driversErr};
  if (!driversErr) {
    // Values are indexed from 0 and axes from 1, so {1, 0, 1} records axes 1 and 3. The same list
    // later tells which drivers to turn back on, so drivers that were off stay off.
    for (size_t i = 0; i < drivers.values.size(); i++)
      if (drivers.values[i] == 1) enabledDrivers.push_back(static_cast<int32_t>(i + 1));
    for (int32_t axis : enabledDrivers)
      if (auto err = motion_.DriverDisable({request.interfaceId, request.device, axis})) return {{}, err};
  }
  // Only the error matters here; it ends the restore before the first setting is written.
  if (auto err = devices_.GetRequests(request.interfaceId).second) return {{}, err};

  // If the state does not call for the modified flag but the device has it set, the device is
  // restored to defaults first. This must precede the writers, since it would undo what they
  // wrote. A device that does not know the flag is passed over.
  if (auto it = state.Settings.find("device.hw.modified"); it == state.Settings.end() || it->second != "1") {
    auto [reply, err] = single(device, "get device.hw.modified");
    if (err && detail::ReasonOf(err) != "BADCOMMAND") return {{}, err};
    if (!err && reply.Data == "1") {
      if (auto restoreErr = single(device, "system restore").second) return {{}, restoreErr};
    }
  }
  // A failure here ends the restore, because the writes that follow rely on this access level.
  if (auto err = single(device, "set system.access 2").second) return {{}, err};

  dto::AsciiSetStateDeviceResponse response;
  dto::ExceptionsSetDeviceStateExceptionData failures;
  // Settings go before triggers, buffers and storage. Each writer returns its failures instead of
  // throwing or stopping, so the order decides what the device sees but not whether a later writer
  // runs.
  settingsResult settings = setSettings(device, state.Settings);
  response.warnings = std::move(settings.warnings);
  failures.settings = std::move(settings.failed);
  failures.triggers = setTriggers(target, state.Triggers);
  failures.streamBuffers = setStreamBuffers(target, state.StreamBuffers, false);
  failures.pvtBuffers = setStreamBuffers(target, state.PvtBuffers, true);
  failures.storage = setStorage(device, state.Storage);

  // The branch follows the type recorded in the state. A type other than these two gets the
  // device-level parts above and nothing more.
  const std::string& type = state.Context->Type;
  if (type == "device") {
    const common::AxisTargetImpl axis(request.interfaceId, request.device, 1);
    failures.servoTuning = setServoTuning(axis, state.ServoTuning);
    failures.storedPositions = setStoredPositions(axis, state.StoredPositions);
    // Appended because failures.storage already holds the failures of the device's own storage
    // written above.
    StateAppend(failures.storage, setStorage(axis, state.AxisStorage));
  } else if (type == "controller" && !request.deviceOnly && check.peripherals) {
    // Runs in ascending axis order, since the map is keyed by number. An axis that fails does not
    // stop the next one.
    for (const auto& [number, peripheral] : *check.peripherals) {
      std::vector<std::string> warnings;
      auto axisFailures = setStateToPeripheral({request.interfaceId, request.device, number}, peripheral, warnings);
      if (axisFailures) failures.peripherals.push_back(dto::make_value<dto::ExceptionsSetPeripheralStateExceptionData>(std::move(*axisFailures)));
      // Added for failed axes too, but the caller sees these entries only if the whole restore is
      // clean, because a failure returns an empty response.
      auto& axisResponse = response.axisResponses.emplace_back();
      axisResponse = dto::make_value<dto::AsciiSetStateAxisResponse>();
      axisResponse->axisNumber = number;
      axisResponse->warnings = std::move(warnings);
    }
  }

  // Comes before the failure test, so the access level is set back on both outcomes. The level is
  // the one saved in the state, or 1 without one, and not what the device had before the restore.
  auto access = state.Settings.find("system.access");
  single(device, "set system.access " + (access == state.Settings.end() ? std::string("1") : access->second));

  if (!StateClean(failures)) return {{}, errors::ErrCouldNotSetDeviceState(std::move(failures))};
  // The state is written by now, so a driver that does not come on does not keep the others from
  // being tried. The last such error is returned together with the filled response, so the two can
  // be present at once.
  errors::Err enableErr;
  for (int32_t axis : enabledDrivers) {
    if (auto err = motion_.DriverEnable({request.interfaceId, request.device, axis}, kStateDriverEnableLimit))
      enableErr = err;
  }
  return {std::move(response), enableErr};
}

std::pair<dto::AsciiSetStateAxisResponse, errors::Err> saveStateManager::setPeripheralState(
    const dto::SetStateRequest& request) {
  const setStateTarget stateTarget(request);
  axisCheck check = canSetToPeripheral(stateTarget, nullptr);
  // Tested before the response's error, which holds the same message; the other order would turn
  // this refusal into a plain not-supported error.
  if (check.axisErr) return {{}, check.axisErr};
  if (check.response.error) return {{}, errors::ErrNotSupported(*check.response.error)};
  // checkPeripheral has already refused a state with no axis part, so this protects the
  // dereference below if that check changes.
  if (!check.state || !check.state->Axis)
    return {{}, errors::ErrInvalidArgument(
                    "Invalid save state. This save state cannot be set to an axis, are you sure it's for axes?")};
  const PeripheralState& peripheral = *check.state->Axis;
  const common::AxisTargetImpl axis(request.interfaceId, request.device, request.axis);
  // The access level belongs to the device as a whole, so it is read and set through axis 0 while
  // the state itself goes to the axis.
  const common::AxisTargetImpl device(request.interfaceId, request.device, 0);

  dto::DeviceGetSettingRequest driverRequest;
  driverRequest.interfaceId = request.interfaceId;
  driverRequest.device = request.device;
  driverRequest.axis = request.axis;
  driverRequest.setting = "driver.enabled";
  auto [driver, driverErr] = devices_.GetSettingBool(driverRequest);
  if (driverErr && detail::ReasonOf(driverErr) != "BADCOMMAND") return {{}, driverErr};
  // The value counts only when the read succeeded; an axis that does not know the setting is
  // treated as having its driver off.
  const bool driverWasOn = !driverErr && driver.value;
  if (driverWasOn) {
    if (auto err = motion_.DriverDisable(axis)) return {{}, err};
  }
  if (auto err = devices_.GetRequests(request.interfaceId).second) return {{}, err};

  // The same rule as for a whole device, but "axis restore" resets this axis alone and leaves its
  // neighbours as they are.
  if (auto it = peripheral.Settings.find("peripheral.hw.modified");
      it == peripheral.Settings.end() || it->second != "1") {
    auto [reply, err] = single(axis, "get peripheral.hw.modified");
    if (err && detail::ReasonOf(err) != "BADCOMMAND") return {{}, err};
    if (!err && reply.Data == "1") {
      if (auto restoreErr = single(axis, "axis restore").second) return {{}, restoreErr};
    }
  }
  // An axis restore puts back the level the device had, for example 1 before, 2 during the writes
  // and 1 again afterwards. If the level cannot be read, the restore ends before changing it.
  auto [access, accessErr] = single(device, "get system.access");
  if (accessErr) return {{}, accessErr};
  if (auto err = single(device, "set system.access 2").second) return {{}, err};

  std::vector<std::string> warnings;
  auto failures = setStateToPeripheral(axis, peripheral, warnings);
  // Precedes the failure test, so the old level is put back whether or not the writers succeeded.
  single(device, "set system.access " + access.Data);
  if (failures) return {{}, errors::ErrCouldNotSetPeripheralState(std::move(*failures))};
  if (driverWasOn) motion_.DriverEnable(axis, kStateDriverEnableLimit);
  dto::AsciiSetStateAxisResponse response;
  response.warnings = std::move(warnings);
  response.axisNumber = request.axis;
  return {std::move(response), nullptr};
}

}  // namespace savestate
