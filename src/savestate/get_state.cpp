// Reading a device's or one peripheral axis's whole state: settings chosen
// from the product's settings table, triggers, stream and PVT buffers,
// key-value storage, servo tuning and stored positions. A part the device
// does not support (it rejects the command with BADCOMMAND, or BADDATA
// where noted) is left out; any other failure ends the read.
#include <cctype>
#include <charconv>

#include "commands/command_error.h"
#include "commands/replies.h"
#include "commands/singles.h"
#include "savestate/save_state.h"
#include "savestate/state_text.h"
#include "utils/format.h"
#include "utils/regex.h"
#include "utils/utf8.h"

namespace savestate {
namespace {


// Splits on runs of whitespace, so no field is ever empty. For " a  b " it pushes "a" and "b",
// then skips the last space, finds j equal to i at the end and pushes nothing. The cast to
// unsigned char is required because isspace is undefined for negative char values, which bytes
// above 127 can be.
std::vector<std::string> StateSplitFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) j++;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  return fields;
}

// Joins the words from index first onward with single spaces: {"a", "b", "c"} with first 1 gives
// "b c". A first at or past the end gives an empty string, so callers check the word count
// beforehand.
std::string StateJoinFrom(const std::vector<std::string>& words, size_t first) {
  std::string out;
  for (size_t i = first; i < words.size(); i++) {
    if (i > first) out += ' ';
    out += words[i];
  }
  return out;
}

// Captures the number that opens a buffer list line; for "buffer 12" group 1 is "12", and anything
// after the digits is ignored. The group has no length limit, so whoever converts it must check
// for overflow.
const utils::Regex& StateBufferListPattern() {
  static const utils::Regex* pattern = new utils::Regex(R"(^buffer\s+(\d+))");  // never freed
  return *pattern;
}

}  // namespace

// ---- commands -------------------------------------------------------------------------------------

std::pair<std::vector<communication::Response>, errors::Err> saveStateManager::multi(
    const common::AxisTargetImpl& target, const std::string& command) {
  // For commands answered by more than one message. The callers below that walk the responses
  // start at index 1, because the first answers the command itself and the printed lines follow
  // it.
  auto [requests, err] = devices_.GetRequests(target.InterfaceID);
  if (err) return {{}, err};
  return commands::SingleCommandMultiResponse(*requests, {target.Device, target.Axis, 0, command});
}

// For commands answered by one message. Axis 0 addresses the device as a whole, and callers pass
// it for device-wide values.
std::pair<communication::Response, errors::Err> saveStateManager::single(const common::AxisTargetImpl& target,
                                                                         const std::string& command) {
  return commands::SingleRequestAxisNumber(devices_, {target.InterfaceID, target.Device}, target.Axis, command);
}

// ---- settings -------------------------------------------------------------------------------------

std::pair<StringMap, errors::Err> saveStateManager::readSettings(const common::AxisTargetImpl& target,
                                                                 const dbservice::dto::SettingsTable& table,
                                                                 bool modified) {
  StringMap out;
  for (const auto& row : table.Rows) {
    // Only settings writable at access level 1 or 2 are kept; rows with any other write level are
    // skipped without asking the device.
    if (row.WriteAccessLevel != 1 && row.WriteAccessLevel != 2) continue;
    // Settings of this visibility are read only when the caller says the hardware is modified, so
    // an unmodified product's state doesn't carry them.
    if (row.Visibility == "hardware_modification" && !modified) continue;
    if (isUnsavedSetting(row.Name)) continue;
    auto [reply, err] = single(target, "get " + row.Name);
    // Unlike the optional parts of the state, one refused setting fails the whole read, BADCOMMAND
    // included. The error is rewrapped as NotSupported to name the setting, and the values
    // gathered so far are dropped.
    if (err)
      return {{}, errors::ErrNotSupported(
                      utils::Sprintf("Cannot save the current value of %s: %s", row.Name.c_str(), err->Message().c_str()))};
    out[row.Name] = reply.Data;
  }
  return {std::move(out), nullptr};
}

// ---- triggers -------------------------------------------------------------------------------------

std::pair<TriggerMap, errors::Err> saveStateManager::getTriggers(const common::DeviceTargetImpl& target) {
  dto::DeviceEmptyRequest request;
  request.interfaceId = target.InterfaceID;
  request.device = target.Device;
  auto [states, err] = triggers_.TriggersGetStates(request);
  // A device without triggers yields an empty map and no error, which the record's kOmitEmpty
  // field then receives.
  if (err && err->Type() == dto::Errors::NotSupported) return {{}, nullptr};
  if (err) return {{}, err};
  TriggerMap out;
  for (size_t i = 0; i < states.states.size(); i++) {
    // An absent state is skipped, but the loop index still advances, so later triggers keep their
    // own numbers.
    if (!states.states[i]) continue;
    const dto::AsciiTriggerState& state = *states.states[i];
    Trigger t;
    t.When = triggerCondition(state);
    // These defaults stay in place when no action line with at least three words names the letter,
    // so an unset action reads "none".
    t.A = "none";
    t.B = "none";
    for (const char* letter : {"a", "b"}) {
      for (const std::string& action : state.actions) {
        const std::vector<std::string> words = detail::SplitSingle(action);
        // The second word of an action line selects the slot and everything after it is the
        // action. Words {"action", "a", "x", "1"} set A to "x 1" and leave B alone. The break
        // makes the first matching line win.
        if (words.size() >= 3 && words[1] == letter) {
          (letter[0] == 'a' ? t.A : t.B) = StateJoinFrom(words, 2);
          break;
        }
      }
    }
    // A negative total is stored as 0, so a saved count is never below zero.
    t.Count = state.firesTotal < 0 ? 0 : state.firesTotal;
    t.Enabled = state.enabled;
    // A trigger with no condition, no actions and not enabled is left out of the state. The fire
    // count plays no part in this test.
    if (t.When == "none" && t.A == "none" && t.B == "none" && !t.Enabled) continue;
    // Keys are the one-based trigger numbers as text, so index 0 becomes "1". The map orders them
    // as strings, which puts "10" before "2".
    out[std::to_string(i + 1)] = std::move(t);
  }
  return {std::move(out), nullptr};
}

// Drops the condition's leading word: "when none" becomes "none", the same text that getTriggers
// compares against to find unset triggers. A condition of fewer than two words also gives "none".
std::string saveStateManager::triggerCondition(const dto::AsciiTriggerState& state) {
  const std::vector<std::string> words = detail::SplitSingle(state.condition);
  if (words.size() < 2) return "none";
  return StateJoinFrom(words, 1);
}

// ---- stream and PVT buffers -----------------------------------------------------------------------

std::pair<std::vector<int32_t>, errors::Err> saveStateManager::listStreamBuffers(
    const common::DeviceTargetImpl& target, bool pvt) {
  const common::AxisTargetImpl device(target.InterfaceID, target.Device, 0);
  auto [countReply, countErr] = single(device, pvt ? "get pvt.numseqs" : "get stream.numbufs");
  // A device that refuses the count setting has no such buffers to list, so the answer is an empty
  // list and getStreamBuffers returns an empty map.
  if (countErr && detail::ReasonOf(countErr) == "BADCOMMAND") return {{}, nullptr};
  if (countErr) return {{}, countErr};
  // With "buffer list" refused the count alone names the buffers.
  auto [count, parseErr] = commands::ReadDeviceCount(
      countReply, pvt ? "number of PVT sequence buffers" : "number of stream buffers", commands::kMostNumbered);
  // The count is parsed before the list is requested, so an unreadable count ends the read even on
  // devices where the list would have supplied the numbers.
  if (parseErr) return {{}, parseErr};

  auto [replies, listErr] = multi(device, utils::Sprintf("%s buffer list", detail::BufferWord(pvt)));
  std::vector<int32_t> out;
  if (listErr && detail::ReasonOf(listErr) == "BADCOMMAND") {
    // Buffers are numbered from 1, so a count of 3 gives 1, 2, 3. Some of these may hold nothing;
    // getStreamBuffer reports those as not found and they are skipped later.
    for (int32_t k = 1; k <= count; k++) out.push_back(k);
    return {std::move(out), nullptr};
  }
  if (listErr) return {{}, listErr};
  for (size_t i = 1; i < replies.size(); i++) {
    const std::string& line = replies[i].Data;
    utils::RegexMatch match;
    int32_t number = 0;
    bool ok = StateBufferListPattern().Search(line, &match);
    if (ok) {
      const std::string_view digits = match.Group(1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // The pattern admits digits only, so what can still fail here is the range: 3000000000 does
      // not fit an int32_t, from_chars reports it, and the line is treated as unparsable.
      ok = ec == std::errc() && end == digits.data() + digits.size();
    }
    // One unreadable line fails the whole list, so a state is not saved with a buffer silently
    // missing.
    if (!ok) return {{}, errors::ErrInvalidData("Could not parse buffer list reply: " + utils::PeerText(line))};
    out.push_back(number);
  }
  return {std::move(out), nullptr};
}

std::pair<saveStateManager::bufferRead, errors::Err> saveStateManager::getStreamBuffer(
    const common::DeviceTargetImpl& target, bool pvt, int32_t buffer) {
  auto [replies, err] =
      multi({target.InterfaceID, target.Device, 0}, utils::Sprintf("%s buffer %d print", detail::BufferWord(pvt), buffer));
  // BADDATA means there is nothing to print under this number. It is returned with found false and
  // no error, which keeps it apart from a buffer that exists but printed no lines.
  if (err && detail::ReasonOf(err) == "BADDATA") return {bufferRead{}, nullptr};
  if (err) return {bufferRead{}, err};
  bufferRead out;
  out.found = true;
  for (size_t i = 1; i < replies.size(); i++) out.lines.push_back(replies[i].Data);
  return {std::move(out), nullptr};
}

std::pair<BufferMap, errors::Err> saveStateManager::getStreamBuffers(const common::DeviceTargetImpl& target,
                                                                     bool pvt) {
  auto [numbers, err] = listStreamBuffers(target, pvt);
  if (err) return {{}, err};
  BufferMap out;
  for (int32_t k : numbers) {
    auto [read, readErr] = getStreamBuffer(target, pvt, k);
    if (readErr) return {{}, readErr};
    // Numbers may come from the bare count, so a missing buffer is expected here and simply gets
    // no entry.
    if (!read.found) continue;
    out[std::to_string(k)].Lines = std::move(read.lines);
  }
  return {std::move(out), nullptr};
}

// ---- storage, servo tuning, stored positions --------------------------------------------------------

std::pair<StringMap, errors::Err> saveStateManager::getStorage(const common::AxisTargetImpl& target) {
  // Axis 0 reads the device's own storage; any other axis number reads the storage of that axis.
  // getControllerState uses both forms for an integrated device.
  auto [replies, err] = multi(target, target.Axis == 0 ? "storage print" : "storage axis print");
  if (err && detail::ReasonOf(err) == "BADCOMMAND") return {{}, nullptr};
  if (err) return {{}, err};
  StringMap out;
  for (size_t i = 1; i < replies.size(); i++) {
    const std::vector<std::string> parts = detail::SplitSingle(replies[i].Data, 3);
    // Lines that are not "set", a key and a value are passed over rather than treated as errors.
    if (parts.size() != 3 || parts[0] != "set") continue;
    // emplace leaves an existing entry untouched, so a repeated key is seen as a continuation. The
    // lines "set k a" and "set k b" together store "a b" under k, which relies on the device
    // printing the pieces in order.
    auto [it, added] = out.emplace(parts[1], parts[2]);
    if (!added) it->second += " " + parts[2];  // a long value printed over several lines
  }
  return {std::move(out), nullptr};
}

std::pair<std::optional<ServoTuningRecord>, errors::Err> saveStateManager::getServoTunings(
    const common::AxisTargetImpl& target) {
  auto [startupReply, startupErr] = single(target, "servo get startup");
  // An axis without servo tuning gives nullopt, so the field is omitted, rather than a record with
  // no paramsets.
  if (startupErr && detail::ReasonOf(startupErr) == "BADCOMMAND") return {std::nullopt, nullptr};
  if (startupErr) return {std::nullopt, startupErr};
  auto [startup, parseErr] = startupReply.DataAsInt();
  if (parseErr) return {std::nullopt, parseErr};
  ServoTuningRecord out;
  out.Startup = startup;
  for (int32_t p = 1; p <= detail::kParamsets; p++) {
    auto [replies, err] = multi(target, utils::Sprintf("servo %d get all", p));
    // The first paramset refused with BADDATA ends the loop. Those already read are kept, so a
    // device that refuses number 5 yields keys "1" to "4".
    if (err && detail::ReasonOf(err) == "BADDATA") break;
    if (err) return {std::nullopt, err};
    Paramset set;
    for (size_t i = 1; i < replies.size(); i++) {
      const std::vector<std::string> fields = StateSplitFields(replies[i].Data);
      // A line "type x" sets the type and "parameter kp 5" stores "5" under "kp". Fields after
      // these are dropped, and lines of other shapes are ignored.
      if (fields.size() >= 2 && fields[0] == "type") set.Type = fields[1];
      else if (fields.size() >= 3 && fields[0] == "parameter") set.Parameters[fields[1]] = fields[2];
    }
    out.Paramsets[std::to_string(p)] = std::move(set);
  }
  return {std::move(out), nullptr};
}

std::pair<PositionMap, errors::Err> saveStateManager::getStoredPositions(const common::AxisTargetImpl& target) {
  PositionMap out;
  for (int32_t i = 1; i <= detail::kStoredPositions; i++) {
    auto [reply, err] = single(target, utils::Sprintf("tools storepos %d", i));
    // A BADCOMMAND at any position discards the positions read before it; the result is either the
    // full set or an empty map.
    if (err && detail::ReasonOf(err) == "BADCOMMAND") return {{}, nullptr};
    if (err) return {{}, err};
    auto [position, parseErr] = reply.DataAsInt64();
    if (parseErr) return {{}, parseErr};
    out[std::to_string(i)] = position;
  }
  return {std::move(out), nullptr};
}

// ---- one peripheral axis ---------------------------------------------------------------------------

std::pair<std::optional<PeripheralState>, errors::Err> saveStateManager::getAxis(
    const common::AxisTargetImpl& target, const dbservice::dto::Peripheral& product, const ioc::AxisInfo& axis) {
  auto [idReply, idErr] = single(target, "get peripheral.id");
  if (idErr) return {std::nullopt, idErr};
  auto [id, idParseErr] = idReply.DataAsInt();
  if (idParseErr) return {std::nullopt, idParseErr};
  // A peripheral ID of 0 means nothing is connected. This is nullopt without an error:
  // getControllerState leaves the axis out, while getAxisState turns it into NotSupported.
  if (id == 0) return {std::nullopt, nullptr};

  PeripheralState out;
  auto [serialReply, serialErr] = single(target, "get peripheral.serial");
  // Only BADCOMMAND is tolerated for the serial number, which then stays an empty string. The
  // field is kPlain, unlike the kOmitEmpty ones.
  if (serialErr && detail::ReasonOf(serialErr) != "BADCOMMAND") return {std::nullopt, serialErr};
  if (!serialErr) out.SerialNumber = serialReply.Data;

  // Whether hardware modification settings are read depends on this axis's own identity, not the
  // device's.
  auto [settings, settingsErr] = readSettings(target, product.Settings, axis.GetIdentity().isModified);
  if (settingsErr) return {std::nullopt, settingsErr};
  out.Settings = std::move(settings);
  auto [servo, servoErr] = getServoTunings(target);
  if (servoErr) return {std::nullopt, servoErr};
  out.ServoTuning = std::move(servo);
  auto [positions, positionsErr] = getStoredPositions(target);
  if (positionsErr) return {std::nullopt, positionsErr};
  out.StoredPositions = std::move(positions);
  auto [storage, storageErr] = getStorage(target);
  if (storageErr) return {std::nullopt, storageErr};
  out.Storage = std::move(storage);
  // The saved ID comes from the axis info passed in; the ID read from the device above serves only
  // to tell whether a peripheral is present.
  out.PeripheralID = std::to_string(axis.GetIdentity().peripheralId);
  return {std::move(out), nullptr};
}

// ---- whole states -----------------------------------------------------------------------------------

std::pair<std::string, errors::Err> saveStateManager::getControllerState(const common::DeviceTargetImpl& target) {
  auto [device, err] = devices_.GetDeviceInfo(target);
  if (err) return {"", err};
  // The product's settings table and the identity used below belong to an identified device, so
  // this check must come before they are read.
  if (auto verr = device->VerifyIdentified()) return {"", verr};
  const dto::FirmwareVersion fw = device->GetFirmwareVersion();
  const dbservice::dto::DeviceInfo product = device->GetProductInfo();
  const dto::AsciiDeviceIdentity identity = device->GetIdentity();
  // Exactly one firmware major is accepted, newer ones included in the refusal. Both this and the
  // version limit are tested before any settings are requested.
  if (fw.major != kSupportedFirmwareMajor)
    return {"", errors::ErrNotSupported(utils::Sprintf("Cannot get state of firmware %d devices", fw.major))};
  if (product.SaveStateVersion > kMaxSaveStateVersion)
    return {"", errors::ErrNotSupported(utils::Sprintf(
                    "No support for getting state of devices with firmware version %d.%d. Upgrade to the newest "
                    "version of QRN.",
                    fw.major, fw.minor))};

  DeviceState state;
  const common::AxisTargetImpl deviceTarget(target.InterfaceID, target.Device, 0);
  auto [settings, settingsErr] = readSettings(deviceTarget, product.Settings, identity.isModified);
  if (settingsErr) return {"", settingsErr};
  state.Settings = std::move(settings);
  state.Context = makeSaveStateContext(*device, false);

  // An integrated device has its axis at number 1, and that axis's parts are stored directly in
  // the device record. Its storage goes to AxisStorage, apart from the device's own Storage read
  // further down.
  if (state.Context->Type == "device") {
    const common::AxisTargetImpl axis(target.InterfaceID, target.Device, 1);
    auto [servo, servoErr] = getServoTunings(axis);
    if (servoErr) return {"", servoErr};
    state.ServoTuning = std::move(servo);
    auto [positions, positionsErr] = getStoredPositions(axis);
    if (positionsErr) return {"", positionsErr};
    state.StoredPositions = std::move(positions);
    auto [storage, storageErr] = getStorage(axis);
    if (storageErr) return {"", storageErr};
    state.AxisStorage = std::move(storage);
  } else if (state.Context->Type == "controller") {
    for (size_t k = 0; k < product.Peripherals.size(); k++) {
      // The product lists peripherals from index 0 while axes count from 1, so entry 0 describes
      // axis 1.
      const int32_t n = static_cast<int32_t>(k + 1);
      auto [axis, axisErr] = device->GetAxisInfo(n);
      if (axisErr) return {"", axisErr};
      auto [peripheral, peripheralErr] =
          getAxis({target.InterfaceID, target.Device, n}, product.Peripherals[k], *axis);
      if (peripheralErr) return {"", peripheralErr};
      // An axis with no peripheral leaves a gap in the keys instead of renumbering the rest: with
      // axes 1 and 3 in use, the map holds "1" and "3".
      if (peripheral) state.Axes[std::to_string(n)] = std::move(*peripheral);
    }
  }

  // Triggers, stream and PVT buffers and device storage belong to the device as a whole, so they
  // are read for every context type.
  auto [triggers, triggersErr] = getTriggers(target);
  if (triggersErr) return {"", triggersErr};
  state.Triggers = std::move(triggers);
  auto [streams, streamsErr] = getStreamBuffers(target, false);
  if (streamsErr) return {"", streamsErr};
  state.StreamBuffers = std::move(streams);
  auto [pvts, pvtsErr] = getStreamBuffers(target, true);
  if (pvtsErr) return {"", pvtsErr};
  state.PvtBuffers = std::move(pvts);
  auto [storage, storageErr] = getStorage(deviceTarget);
  if (storageErr) return {"", storageErr};
  state.Storage = std::move(storage);

  state.DeviceID = std::to_string(identity.deviceId);
  state.SerialNumber = std::to_string(identity.serialNumber);
  auto [json, jsonErr] = dbservice::dto::ToJson(state);
  if (jsonErr) return {"", errors::ErrInternal("Could not serialize the device state.")};
  return {std::move(json), nullptr};
}

std::pair<std::string, errors::Err> saveStateManager::getAxisState(const common::AxisTargetImpl& target) {
  auto [device, err] = devices_.GetDeviceInfo({target.InterfaceID, target.Device});
  if (err) return {"", err};
  if (auto verr = device->VerifyIdentified()) return {"", verr};
  auto [axis, axisErr] = device->GetAxisInfo(target.Axis);
  if (axisErr) return {"", axisErr};
  const dto::FirmwareVersion fw = device->GetFirmwareVersion();
  const dbservice::dto::DeviceInfo product = device->GetProductInfo();
  if (fw.major != kSupportedFirmwareMajor)
    return {"", errors::ErrNotSupported(utils::Sprintf("Cannot get state of peripherals on firmware %d devices", fw.major))};
  if (product.SaveStateVersion > kMaxSaveStateVersion)
    return {"", errors::ErrNotSupported(utils::Sprintf(
                    "No support for getting state of peripherals on controllers with firmware version %d.%d. "
                    "Upgrade to the newest version of QRN.",
                    fw.major, fw.minor))};
  // A negative axis becomes a huge size_t and is refused here. Axis 0 would pass, and the index
  // Axis - 1 below depends on it not arriving; getState sends axis 0 to getControllerState
  // instead.
  if (product.Peripherals.size() < static_cast<size_t>(target.Axis))
    return {"", errors::ErrInvalidArgument(utils::Sprintf("No peripheral at address %d", target.Axis))};

  auto [peripheral, peripheralErr] =
      getAxis(target, product.Peripherals[static_cast<size_t>(target.Axis) - 1], *axis);
  if (peripheralErr) return {"", peripheralErr};
  if (!peripheral) return {"", errors::ErrNotSupported("Could not get this axis' state")};
  AxisState state;
  state.Context = makeSaveStateContext(*device, true);
  state.Axis = std::move(peripheral);
  auto [json, jsonErr] = dbservice::dto::ToJson(state);
  if (jsonErr) return {"", errors::ErrInternal("Could not serialize the device state.")};
  return {std::move(json), nullptr};
}

// Axis 0 selects the whole device, any other number a single peripheral axis. The two give JSON of
// different shapes, DeviceState and AxisState, told apart by the context inside.
std::pair<dto::StringResponse, errors::Err> saveStateManager::getState(const dto::AxisEmptyRequest& request) {
  auto [text, err] = request.axis == 0
                         ? getControllerState({request.interfaceId, request.device})
                         : getAxisState({request.interfaceId, request.device, request.axis});
  if (err) return {{}, err};
  dto::StringResponse out;
  out.value = std::move(text);
  return {std::move(out), nullptr};
}

}  // namespace savestate
