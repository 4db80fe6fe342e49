/*
 * Reads and writes key-value storage on devices and their axes through text commands. Writers
 * check the key, may encode the value, and send it as one command or, when it is too long, as a
 * set followed by appends; readers undo the encoding on request. An axis number above 0 selects
 * the axis's storage, otherwise the device's own is meant. Reads turn the device's rejections into
 * errors that tell a missing key from a device without storage. Handlers registered at creation
 * expose the methods as request paths.
 */
#include "storage/storage_manager.h"

#include <sstream>

#include "commands/command_error.h"
#include "commands/singles.h"
#include "dto/error_data.h"
#include "dto/requests_generic.h"
#include "dto/requests_storage.h"
#include "utils/format.h"
#include "utils/utf8.h"

namespace storage {
namespace {

constexpr const char* kNoStorage = "This device does not support key-value storage";

// Ends in a space so that it can stand straight before the next word of a command.
std::string Scope(const common::AxisTargetImpl& target) { return target.Axis > 0 ? "axis " : ""; }

communication::Command CommandFor(const common::AxisTargetImpl& target, std::string text) {
  return {target.Device, target.Axis, 0, std::move(text)};
}

// Tests the class as well as the kind, so that an error of the same kind that is not a failed
// command is not taken for the device's answer.
bool RejectedWith(const errors::Err& err, dto::Errors kind) {
  return err && err->Type() == kind && std::dynamic_pointer_cast<const commands::CommandFailedErr>(err);
}

// A rejection naming a command the device lacks means it has no storage.
errors::Err MapNoStorage(errors::Err err) {
  // A null err passes through as null, which setSingleWord relies on to report success.
  if (RejectedWith(err, dto::Errors::BadCommand)) return errors::ErrNotSupported(kNoStorage);
  return err;
}

std::vector<std::string> SplitWhite(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The infos after the reply of a listing.
std::vector<communication::Response> Infos(std::vector<communication::Response> messages) {
  std::vector<communication::Response> infos;
  for (size_t i = 1; i < messages.size(); i++)
    if (messages[i].Type == communication::ResponseType::Info) infos.push_back(std::move(messages[i]));
  return infos;
}

// Compact JSON with <, > and & escaped, ending in a line feed. The three
// characters can only appear inside strings, so every one is replaced.
std::string StoredJson(const dto::Bytes& json) {
  std::string out;
  out.reserve(json.size() + 1);
  // Working byte by byte leaves UTF-8 intact, since the bytes of multi-byte characters are 0x80 or
  // above and never equal one of the three. Each replaced byte grows to six characters.
  for (uint8_t b : json) {
    switch (b) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += static_cast<char>(b);
    }
  }
  out += "\n";
  return out;
}

}  // namespace

// A set starts the value and an append adds to it. For axis 2, key k and value v the first text is
// "storage axis set k v"; the axis number itself travels in the command's address.
communication::Command makeStoreCommand(const common::AxisTargetImpl& target, bool first, const std::string& key,
                                        const std::string& value) {
  return CommandFor(target, "storage " + Scope(target) + (first ? "set " : "append ") + key + " " + value);
}

// The caller owns the result, while the device manager is given a plain pointer and the registered
// handlers capture one. The object must therefore stay alive as long as either may use it.
std::unique_ptr<storageManager> NewStorageManager(ioc::GatewayManager& gateway, ioc::DeviceManager& deviceManager) {
  auto m = std::make_unique<storageManager>(gateway, deviceManager);
  deviceManager.SetStorageManager(m.get());
  m->register_();
  return m;
}

// ---- writing ---------------------------------------------------------------------------------

std::pair<int32_t, errors::Err> storageManager::getMaxWordLen(const common::AxisTargetImpl& target) {
  // The limit follows from the target's protocol settings, so it is asked for before each encoded
  // or numeric write.
  auto [limits, err] = deviceManager_.GetProtocolInfo({target.InterfaceID, target.Device});
  if (err) return {0, err};
  return dto::StorageMaxWordLength(limits.first.MaxWordLen, limits.first.MaxPackets, limits.second);
}

errors::Err storageManager::setStorageRaw(const common::AxisTargetImpl& target, const std::string& key,
                                          std::string value) {
  // Without this check an empty value would skip the loop and report success with nothing sent.
  if (value.empty()) return errors::ErrInvalidArgument("Empty values are not supported.");
  auto [requests, rerr] = deviceManager_.GetRequests(target.InterfaceID);
  if (rerr) return rerr;
  bool first = true;
  // Each round tries the whole remaining value first. Only a too-long error leads to splitting:
  // its data carries the command that fits and the text left over. A value that needs three pieces
  // goes out as one set and two appends.
  while (!value.empty()) {
    auto [reply, err] = commands::SingleCommand(*requests, makeStoreCommand(target, first, key, value));
    if (!err) return nullptr;
    if (err->Type() != dto::Errors::CommandTooLong) return MapNoStorage(err);
    auto detail = std::dynamic_pointer_cast<const dto::ExceptionsCommandTooLongExceptionData>(err->CustomData());
    if (!detail) return err;
    // Send what fits, then go on with the rest as appended pieces.
    auto [fitReply, fitErr] = commands::SingleCommand(*requests, CommandFor(target, detail->fit));
    if (fitErr) return MapNoStorage(fitErr);
    // The rest must shrink in each round, or the loop would never end, for instance when the key
    // leaves no room for any of the value.
    if (detail->remainder.size() >= value.size())
      return errors::ErrInvalidArgument(utils::Sprintf("Cannot write value '%s' in %d packets of length %d",
                                                       value.c_str(), detail->packetsMax, detail->packetSize));
    value = detail->remainder;
    // Later pieces must be appended; another set would start the value anew.
    first = false;
  }
  return nullptr;
}

errors::Err storageManager::SetStorage(const common::AxisTargetImpl& target, const std::string& key,
                                       const std::string& value, bool encode) {
  if (auto err = dto::CheckStorageKey(key)) return err;
  if (!encode) return setStorageRaw(target, key, value);
  // Tested on the plain text, because setStorageRaw sees only the encoded form.
  if (value.empty()) return errors::ErrInvalidArgument("Empty values are not supported.");
  auto [wordLen, err] = getMaxWordLen(target);
  if (err) return err;
  return setStorageRaw(target, key, dto::EncodeStorageValue(value, wordLen));
}

// Sends one command and never splits, so a word that is too long comes back as an error. SetNumber
// therefore passes the device's word length to the formatting.
errors::Err storageManager::setSingleWord(const common::AxisTargetImpl& target, const std::string& key,
                                          const std::string& word) {
  auto [requests, rerr] = deviceManager_.GetRequests(target.InterfaceID);
  if (rerr) return rerr;
  auto [reply, err] = commands::SingleCommand(*requests, makeStoreCommand(target, true, key, word));
  return MapNoStorage(err);
}

errors::Err storageManager::SetNumber(const common::AxisTargetImpl& target, const std::string& key, double value) {
  if (auto err = dto::CheckStorageKey(key)) return err;
  auto [wordLen, err] = getMaxWordLen(target);
  if (err) return err;
  auto [text, ferr] = dto::FormatStorageNumber(value, wordLen);
  if (ferr) return ferr;
  return setSingleWord(target, key, text);
}

// The request path that reads a bool goes through GetNumber and tests for non-zero, so the text
// written here has to parse as a number.
errors::Err storageManager::SetBool(const common::AxisTargetImpl& target, const std::string& key, bool value) {
  if (auto err = dto::CheckStorageKey(key)) return err;
  return setSingleWord(target, key, dto::StorageBoolText(value));
}

errors::Err storageManager::SetStorageStructure(const common::AxisTargetImpl& target, const std::string& key,
                                                dto::Message& value) {
  // The JSON ends in a line feed and may hold blanks, which do not fit a command of
  // blank-separated words, so it is always stored encoded. GetStoredStructure has to decode in
  // turn.
  auto json = value.ToBytesJson();
  if (json.status.failed()) return errors::ErrInvalidData("Cannot encode stored value: " + json.status.text());
  return SetStorage(target, key, StoredJson(json.value), true);
}

// ---- reading ---------------------------------------------------------------------------------

std::pair<std::string, errors::Err> storageManager::getStoredValue(const common::AxisTargetImpl& target,
                                                                   const std::string& key) {
  auto [requests, rerr] = deviceManager_.GetRequests(target.InterfaceID);
  if (rerr) return {"", rerr};
  auto [reply, err] = commands::SingleCommand(
      *requests, CommandFor(target, (target.Axis > 0 ? "storage axis get " : "storage get ") + key));
  // A bad-data rejection is taken to mean that the key holds nothing. It gets an error kind of its
  // own, so callers such as getSimpleTuning can fall back to a default.
  if (RejectedWith(err, dto::Errors::BadData)) return {"", errors::ErrNoValueForKey(key)};
  if (err) return {"", MapNoStorage(err)};
  return {reply.Data, nullptr};
}

std::pair<std::string, errors::Err> storageManager::GetStorage(const common::AxisTargetImpl& target,
                                                               const std::string& key, bool decode) {
  if (auto err = dto::CheckStorageKey(key)) return {"", err};
  auto [value, err] = getStoredValue(target, key);
  if (err || !decode) return {value, err};
  // Text written with encode off may fail here, so writer and reader of a key must agree on the
  // setting.
  auto [decoded, derr] = dto::DecodeStorageValue(value, key);
  if (derr)
    return {"", errors::ErrInvalidData(utils::Sprintf(
                    "Could not decode the value at %s. This value is probably not encoded.", key.c_str()))};
  return {decoded, nullptr};
}

std::pair<double, errors::Err> storageManager::GetNumber(const common::AxisTargetImpl& target,
                                                         const std::string& key) {
  auto [text, err] = GetStorage(target, key, false);
  if (err) return {0, err};
  return dto::ParseStorageNumber(text);
}

std::pair<bool, errors::Err> storageManager::GetStoredStructure(const common::AxisTargetImpl& target,
                                                                const std::string& key, dto::Message& out) {
  auto [text, err] = GetStorage(target, key, true);
  if (err) {
    // A missing key and a device without storage both count as no structure: the result is false
    // without an error, and out is left untouched.
    if (errors::IsAnyOf(err, {dto::Errors::NoValueForKey, dto::Errors::NotSupported})) return {false, nullptr};
    return {false, err};
  }
  auto status = out.FromBytesJson(text);
  if (status.failed()) return {false, errors::ErrInvalidData("Cannot decode stored value: " + status.text())};
  return {true, nullptr};
}

// ---- listing, erasing, testing ----------------------------------------------------------------

std::pair<std::vector<std::string>, errors::Err> storageManager::ListKeys(const common::AxisTargetImpl& target,
                                                                          const std::string& prefix) {
  if (auto err = dto::CheckStoragePrefix(prefix)) return {{}, err};
  auto [requests, rerr] = deviceManager_.GetRequests(target.InterfaceID);
  if (rerr) return {{}, rerr};
  std::string text = "storage " + Scope(target) + "print keys";
  // An empty prefix leaves the filter out, so the listing covers all keys in scope.
  if (!prefix.empty()) text += " prefix " + prefix;
  auto [messages, err] = commands::SingleCommandMultiResponse(*requests, CommandFor(target, text));
  if (err) return {{}, MapNoStorage(err)};
  std::vector<std::string> keys;
  for (const communication::Response& info : Infos(std::move(messages))) {
    // A listing line holds the word set and then the key, so "set k 12" yields k. One line of
    // another shape fails the whole listing instead of being dropped.
    auto words = SplitWhite(info.Data);
    if (words.size() < 2 || words[0] != "set") return {{}, errors::ErrInvalidData("Invalid reply data: " + utils::PeerText(info.Data))};
    keys.push_back(words[1]);
  }
  return {keys, nullptr};
}

std::pair<std::map<std::string, std::string>, errors::Err> storageManager::ListKeyValuePairs(
    const common::AxisTargetImpl& target, const std::string& prefix, bool decode) {
  if (auto err = dto::CheckStoragePrefix(prefix)) return {{}, err};
  auto [requests, rerr] = deviceManager_.GetRequests(target.InterfaceID);
  if (rerr) return {{}, rerr};
  std::string text = "storage " + Scope(target) + "print";
  if (!prefix.empty()) text += " prefix " + prefix;
  // Addressed to the device: the word "axis" selects the axes' storage.
  auto [messages, err] =
      commands::SingleCommandMultiResponse(*requests, {target.Device, 0, 0, text});
  if (err) return {{}, MapNoStorage(err)};
  std::map<std::string, std::string> pairs;
  for (const communication::Response& info : Infos(std::move(messages))) {
    auto words = SplitWhite(info.Data);
    if (words.size() < 2 || words[0] != "set") return {{}, errors::ErrInvalidData("Invalid reply data: " + utils::PeerText(info.Data))};
    std::string value;
    // With decode on, the words are glued together without gaps before decoding. Otherwise single
    // blanks join them, so a stored run of blanks comes back as one, and a key with no value words
    // yields an empty text.
    for (size_t i = 2; i < words.size(); i++) {
      if (!decode && i > 2) value += " ";
      value += words[i];
    }
    if (decode) {
      auto [decoded, derr] = dto::DecodeStorageValue(value, words[1]);
      if (derr)
        return {{}, errors::ErrInvalidData(utils::Sprintf(
                        "Could not decode the value at key %s. This value is probably not encoded.",
                        utils::PeerText(words[1]).c_str()))};
      value = std::move(decoded);
    }
    pairs[words[1]] = std::move(value);
  }
  return {pairs, nullptr};
}

std::pair<bool, errors::Err> storageManager::Erase(const common::AxisTargetImpl& target, const std::string& key) {
  if (auto err = dto::CheckStorageKey(key)) return {false, err};
  auto [reply, err] = commands::SingleRequestAxis(deviceManager_, target, "storage " + Scope(target) + "erase " + key);
  // Erasing a key that is not there is no failure: the result is false with no error.
  // writeSimpleTuningToStorage and SetLabel rely on this when they clear a value that may never
  // have been set.
  if (RejectedWith(err, dto::Errors::BadData)) return {false, nullptr};
  if (err) return {false, MapNoStorage(err)};
  return {true, nullptr};
}

errors::Err storageManager::EraseWithPrefix(const common::AxisTargetImpl& target, const std::string& prefix,
                                            bool allAxes) {
  if (auto err = dto::CheckStoragePrefix(prefix)) return err;
  auto [requests, rerr] = deviceManager_.GetRequests(target.InterfaceID);
  if (rerr) return rerr;
  // The allAxes flag matters only for a device target; an axis target stays within the axis scope.
  const std::string scope = target.Axis > 0 ? "axis " : allAxes ? "all " : "";
  auto [messages, err] = commands::SingleCommandMultiResponse(
      *requests, CommandFor(target, "storage " + scope + "print keys prefix " + prefix));
  if (err) return err;
  // Keys are erased one by one at the device and axis that each line came from, since a listing
  // over all axes spans several. The first failed erase ends the run, with the earlier keys
  // already gone.
  for (const communication::Response& info : Infos(std::move(messages))) {
    const auto space = info.Data.find(' ');
    if (space == std::string::npos || info.Data.compare(0, space, "set") != 0) continue;
    // For "set abc 12" the first blank is at 3 and the next at 7, so 7 - 3 - 1 = 3 characters from
    // position 4 give abc. Without a second blank the count becomes huge and substr takes the
    // rest.
    const std::string key = info.Data.substr(space + 1, info.Data.find(' ', space + 1) - space - 1);
    if (key.empty()) continue;
    const common::AxisTargetImpl where{target.InterfaceID, info.Device, info.Axis};
    auto [reply, eerr] = commands::SingleCommand(
        *requests, CommandFor(where, "storage " + Scope(where) + "erase " + key));
    if (eerr) return eerr;
  }
  return nullptr;
}

std::pair<bool, errors::Err> storageManager::KeyExists(const common::AxisTargetImpl& target, const std::string& key) {
  if (auto err = dto::CheckStorageKey(key)) return {false, err};
  auto [reply, err] = commands::SingleRequestAxis(deviceManager_, target, "storage " + Scope(target) + "exists " + key);
  if (err) return {false, MapNoStorage(err)};
  // The device answers with a number, and one above 0 means that the key exists.
  auto [n, perr] = reply.DataAsInt();
  if (perr) return {false, perr};
  return {n > 0, nullptr};
}

// ---- labels ------------------------------------------------------------------------------------

errors::Err storageManager::SetLabel(const common::AxisTargetImpl& target, const std::string& label) {
  auto [info, err] = deviceManager_.GetDeviceInfo({target.InterfaceID, target.Device});
  if (err) return err;
  // An unidentified device skips the axis check below, and its label goes to storage only.
  const bool identified = info->IsIdentified();
  if (target.Axis > 0 && identified && !info->IsPeripheralLikeAxis(target.Axis))
    return errors::ErrInvalidOperation("Cannot set the name of an axis of integrated device");
  if (!label.empty()) {
    if (auto serr = SetStorage(target, dto::kLabelStorageKey, label, true)) return serr;
  } else {
    // Empty values cannot be stored, so an empty label erases the key instead.
    if (auto [erased, eerr] = Erase(target, dto::kLabelStorageKey); eerr) return eerr;
  }
  // The device info changes only once storage has accepted the label, so device/get_label, which
  // asks the info, is not handed one that the device refused.
  if (identified) return info->SetLabel(target.Axis, label);
  return nullptr;
}

// ---- request paths -------------------------------------------------------------------------------

void storageManager::register_() {
  // The handlers copy this helper and the next instead of referring to them, because they run
  // after register_ has returned and its locals are gone.
  auto boolReply = [](std::pair<bool, errors::Err> r) -> gateway::Reply {
    if (r.second) return r.second;
    auto out = std::make_unique<dto::BoolResponse>();
    out->value = r.first;
    return out;
  };
  auto none = [](errors::Err err) -> gateway::Reply {
    if (err) return err;
    return gateway::Reply{};
  };
  gateway_.Register<dto::DeviceSetStorageRequest>(
      "device/set_storage", [this, none](dto::DeviceSetStorageRequest& req) -> gateway::Reply {
        return none(SetStorage(req, req.key, req.value, req.encode));
      });
  gateway_.Register<dto::DeviceGetStorageRequest, dto::StringResponse>(
      "device/get_storage", [this](dto::DeviceGetStorageRequest& req) -> gateway::Reply {
        auto [value, err] = GetStorage(req, req.key, req.decode);
        if (err) return err;
        auto out = std::make_unique<dto::StringResponse>();
        out->value = std::move(value);
        return out;
      });
  gateway_.Register<dto::DeviceSetStorageNumberRequest>(
      "device/set_storage_number", [this, none](dto::DeviceSetStorageNumberRequest& req) -> gateway::Reply {
        return none(SetNumber(req, req.key, req.value));
      });
  gateway_.Register<dto::DeviceStorageRequest, dto::DoubleResponse>(
      "device/get_storage_number", [this](dto::DeviceStorageRequest& req) -> gateway::Reply {
        auto [value, err] = GetNumber(req, req.key);
        if (err) return err;
        auto out = std::make_unique<dto::DoubleResponse>();
        out->value = value;
        return out;
      });
  gateway_.Register<dto::DeviceSetStorageBoolRequest>(
      "device/set_storage_bool", [this, none](dto::DeviceSetStorageBoolRequest& req) -> gateway::Reply {
        return none(SetBool(req, req.key, req.value));
      });
  gateway_.Register<dto::DeviceStorageRequest, dto::BoolResponse>(
      "device/get_storage_bool", [this, boolReply](dto::DeviceStorageRequest& req) -> gateway::Reply {
        // Any non-zero number reads as true. After a failed read boolReply returns the error and
        // ignores the value.
        auto [value, err] = GetNumber(req, req.key);
        return boolReply({value != 0, err});
      });
  gateway_.Register<dto::DeviceStorageRequest, dto::BoolResponse>(
      "device/erase_storage",
      [this, boolReply](dto::DeviceStorageRequest& req) -> gateway::Reply { return boolReply(Erase(req, req.key)); });
  gateway_.Register<dto::DeviceStorageListKeysRequest, dto::StringArrayResponse>(
      "device/storage_list_keys", [this](dto::DeviceStorageListKeysRequest& req) -> gateway::Reply {
        auto [keys, err] = ListKeys(req, req.HasPrefix() ? *req.prefix : "");
        if (err) return err;
        auto out = std::make_unique<dto::StringArrayResponse>();
        out->values = std::move(keys);
        return out;
      });
  gateway_.Register<dto::DeviceStorageRequest, dto::BoolResponse>(
      "device/storage_key_exists", [this, boolReply](dto::DeviceStorageRequest& req) -> gateway::Reply {
        return boolReply(KeyExists(req, req.key));
      });
  // Shares the request type of device/set_storage but uses only its target and value; SetLabel
  // fixes the key and the encoding itself.
  gateway_.Register<dto::DeviceSetStorageRequest>(
      "device/set_label",
      [this, none](dto::DeviceSetStorageRequest& req) -> gateway::Reply { return none(SetLabel(req, req.value)); });
  gateway_.Register<dto::AxisEmptyRequest, dto::StringResponse>(
      "device/get_label", [this](dto::AxisEmptyRequest& req) -> gateway::Reply {
        auto [info, err] = deviceManager_.GetDeviceInfo(req);
        if (err) return err;
        auto [label, lerr] = info->GetLabel(req.axis);
        if (lerr) return lerr;
        auto out = std::make_unique<dto::StringResponse>();
        out->value = std::move(label);
        return out;
      });
}

}  // namespace storage
