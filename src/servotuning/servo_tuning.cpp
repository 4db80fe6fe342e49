// The servo-tuning manager: paramset names, raw reads and writes of a
// paramset, the default parameters, the start-up paramset, copying one
// paramset into another, and the request paths.
#include "servotuning/servo_tuning.h"
#include "dbservice/api/api.h"

#include <cmath>
#include <cstdlib>

#include "commands/singles.h"
#include "utils/format.h"
#include "utils/helpers.h"
#include "utils/number_format.h"
#include "utils/utf8.h"

namespace servotuning {
namespace {

// The highest of the paramset indexes 0 to 11. Its contents serve as the default parameters, and
// loadParamset treats it specially as a source.
constexpr dto::AsciiServoTuningParamset kDefaultParamset{11};
// Bounds the name search in getParamsetEnumFromName, so it must stay one above the highest index.
constexpr int32_t kParamsetCount = 12;

// The whole text as a finite 64-bit float ("nan" and "inf" parse with
// strtod but are no parameter value). A value too small for a normal double
// underflows to a subnormal or zero, which is still the finite value the
// device holds; one too large becomes an infinity and is refused with them.
bool ParseFloat(const std::string& text, double* out) {
  // strtod skips leading white space by itself, so a leading blank has to be refused before the
  // call.
  if (text.empty() || text.front() == ' ') return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text, so "1.5x" is refused although strtod reads 1.5
  // from it. On failure the caller's value stays untouched.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// A parameter name goes into a device command as one word: anything that
// could end the word or the line, or start another command, is refused.
errors::Err CheckParamName(const std::string& name) {
  if (name.empty()) return errors::ErrInvalidArgument("Servo tuning parameter name must not be empty.");
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would compare as small numbers.
    // After the cast, 0xC3 is 195 and falls under the upper limit, so only printable ASCII
    // remains, as in "kd.hs".
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '/' || c == ':' || c == '@' || c == '!' || c == '#' || c == '\\')
      return errors::ErrInvalidArgument(utils::Sprintf(
          "Servo tuning parameter name \"%s\" contains a blank, a control character or a reserved character.",
          name.c_str()));
  }
  return nullptr;
}

}  // namespace

// An enum value cast from a request can lie outside the known range. It has no word then and ends
// as an error here, before a command is built from it.
std::pair<std::string, errors::Err> getParamsetNameFromEnum(dto::AsciiServoTuningParamset paramset) {
  const std::string_view word = dto::ParamsetWord(paramset);
  if (word.empty())
    return {"", errors::ErrInvalidArgument(
                    utils::Sprintf("No paramset is indexed by: %d", static_cast<int32_t>(paramset)))};
  return {std::string(word), nullptr};
}

// The inverse of getParamsetNameFromEnum, found by trying each index against the same word table,
// so the two directions cannot drift apart.
std::pair<dto::AsciiServoTuningParamset, errors::Err> getParamsetEnumFromName(const std::string& name) {
  for (int32_t i = 0; i < kParamsetCount; i++) {
    const auto p = static_cast<dto::AsciiServoTuningParamset>(i);
    if (dto::ParamsetWord(p) == name) return {p, nullptr};
  }
  return {dto::AsciiServoTuningParamset{}, errors::ErrInvalidArgument("No paramset is named: " + name)};
}

std::unique_ptr<servoTuningManager> NewServoTuningManager(ioc::GatewayManager& gateway, ioc::DeviceDb& deviceDb,
                                                          ioc::DeviceManager& deviceManager,
                                                          ioc::StorageManager& storageManager, ioc::Units& units) {
  auto m = std::make_unique<servoTuningManager>(gateway, deviceDb, deviceManager, storageManager, units);
  // Registration is a separate step after construction. The handlers hold a bare pointer to the
  // manager, so it must outlive any request the gateway may still pass to them.
  m->register_();
  return m;
}

// ---- algorithm information --------------------------------------------------------------------

std::pair<dbservice::dto::ServoTuningInfo, errors::Err> servoTuningManager::getInfo(
    const common::AxisTargetImpl& target) {
  // The tuning data depends on the product and its firmware, so the device has to be identified
  // before the database key can be built.
  auto [device, err] = deviceManager_.GetIdentifiedDeviceInfo(target);
  if (err) return {{}, err};
  auto [axis, axisErr] = device->GetAxisInfo(target.Axis);
  if (axisErr) return {{}, axisErr};
  dbservice::api::ProductInfo key;
  key.DeviceID = device->GetProduct().DeviceID;
  const dto::FirmwareVersion fw = device->GetFirmwareVersion();
  dbservice::dto::FirmwareVersion dbFw;
  dbFw.Major = fw.major;
  dbFw.Minor = fw.minor;
  dbFw.Build = fw.build;
  key.FW = dbFw;
  // A zero product ID leaves the peripheral out of the key, and the lookup then goes by device and
  // firmware alone.
  if (axis->GetProduct().DeviceID != 0) key.PeripheralID = axis->GetProduct().DeviceID;
  return deviceDb_.GetServoTuningInfo(key);
}

// ---- commands ---------------------------------------------------------------------------------

std::pair<communication::Command, errors::Err> servoTuningManager::createParamsetCommand(
    const paramsetTarget& target, const std::string& text) {
  // The device and axis travel in the command's address fields, so the text holds only the
  // paramset word and the tail. With the word "1" and the tail "get all" it reads "servo 1 get
  // all".
  auto [name, err] = getParamsetNameFromEnum(target.Paramset);
  if (err) return {{}, err};
  return {communication::Command{target.Device, target.Axis, 0, utils::Sprintf("servo %s %s", name.c_str(),
                                                                               text.c_str())},
          nullptr};
}

// ---- raw read and write -----------------------------------------------------------------------

std::pair<dto::AsciiParamsetInfo, errors::Err> servoTuningManager::getTuning(const paramsetTarget& target) {
  // The device's reply names the controller type but no version. Both fields of the result
  // therefore come from the database, and an axis without tuning information fails before anything
  // is read from the paramset.
  auto [info, infoErr] = getInfo(target.AxisTarget());
  if (infoErr) return {{}, infoErr};
  auto [requests, reqErr] = deviceManager_.GetRequests(target.InterfaceID);
  if (reqErr) return {{}, reqErr};
  auto [command, cmdErr] = createParamsetCommand(target, "get all");
  if (cmdErr) return {{}, cmdErr};
  auto [messages, err] = commands::SingleCommandMultiResponse(*requests, command);
  if (err) return {{}, err};
  std::vector<std::string> lines;
  // The first message is the reply to the command itself; the content follows in the info
  // messages. Messages of other types are passed over.
  for (size_t i = 1; i < messages.size(); i++)
    if (messages[i].Type == communication::ResponseType::Info) lines.push_back(messages[i].Data);
  // A reply without any info line names no type: the same as an unknown one.
  const std::string first = lines.empty() ? std::string() : lines.front();
  // The type line must come first, and no other controller type is accepted, since the lines after
  // it are read as ffpid parameters.
  if (first != "type ffpid")
    return {{}, errors::ErrNotSupported(
                    utils::Sprintf("No support for '%s' servo tuning. Please update QRN.", first.c_str()))};
  dto::AsciiParamsetInfo out;
  out.type = info.Algorithm;
  out.version = info.AlgorithmVersion;
  // Starts behind the type line. A line "parameter kp 0.5" becomes the name "kp" with the value
  // 0.5. Any line of another shape fails the whole read, so callers never work with a partial
  // paramset.
  for (size_t i = 1; i < lines.size(); i++) {
    const std::vector<std::string> words = utils::SplitAtSpaces(lines[i]);
    if (words.size() != 3 || words[0] != "parameter" || words[1].empty())
      return {{}, errors::ErrInvalidData(utils::Sprintf("Unexpected response '%s'", lines[i].c_str()))};
    double value = 0;
    if (!ParseFloat(words[2], &value))
      return {{}, errors::ErrInvalidData(utils::Sprintf("Cannot parse parameter value of '%s'", lines[i].c_str()))};
    // The list holds optional entries: the first call appends an empty one, the second creates the
    // parameter inside it.
    auto& p = out.params.emplace_back().emplace();
    p.name = words[1];
    p.value = value;
  }
  return {std::move(out), nullptr};
}

// Hands the device object a function that reads the default paramset, leaving it to the device
// object when to call it. The function copies the target, so it does not depend on the caller's
// reference staying alive.
std::pair<Params, errors::Err> servoTuningManager::getServoTuningDefaultParams(const common::AxisTargetImpl& target) {
  auto [device, err] = deviceManager_.GetIdentifiedDeviceInfo(target);
  if (err) return {{}, err};
  return device->GetServoTuningDefaultParams([this, target]() -> std::pair<Params, errors::Err> {
    auto [info, readErr] = getTuning(paramsetTarget(target, kDefaultParamset));
    if (readErr) return {{}, readErr};
    Params params;
    // Unwraps the optional entries into the plain list that addDefaultsToParams works on.
    for (const auto& p : info.params)
      if (p) params.push_back(*p);
    return {std::move(params), nullptr};
  });
}

// Keeps the caller's parameters first and in their order, then appends the defaults whose names
// the caller did not give. With kp given and defaults for kp, ki and kd, the result is the given
// kp followed by the default ki and kd.
std::pair<Params, errors::Err> servoTuningManager::addDefaultsToParams(const paramsetTarget& target, Params params) {
  auto [defaults, err] = getServoTuningDefaultParams(target.AxisTarget());
  if (err) return {{}, err};
  // Fixed before the loop appends anything, so each default is compared with the caller's
  // parameters only and not with defaults added earlier.
  const size_t given = params.size();
  for (const auto& d : defaults) {
    bool named = false;
    for (size_t i = 0; i < given && !named; i++) named = params[i].name == d.name;
    if (!named) params.push_back(d);
  }
  return {std::move(params), nullptr};
}

// Checks names and values completely before the first set command, then sends one command per
// parameter. A command that fails ends the write, and the parameters sent before it keep their new
// values.
errors::Err servoTuningManager::setTuning(const dto::SetServoTuningRequest& request) {
  const paramsetTarget target(request);
  auto [requests, reqErr] = deviceManager_.GetRequests(target.InterfaceID);
  if (reqErr) return reqErr;
  Params params;
  // An empty entry becomes a parameter with an empty name, which the name check below then
  // refuses; it is not silently dropped.
  for (const auto& p : request.tuningParams) params.push_back(p ? *p : dto::AsciiServoTuningParam{});
  // Done before the defaults are fetched, so a bad name costs no read of the default paramset. The
  // defaults themselves bypass this check, as their names come from the device.
  for (const auto& p : params)
    if (auto err = CheckParamName(p.name)) return err;
  // Without this flag only the named parameters are written, and the others keep what the paramset
  // already holds.
  if (request.setUnspecifiedToDefault) {
    auto [withDefaults, err] = addDefaultsToParams(target, std::move(params));
    if (err) return err;
    params = std::move(withDefaults);
  }
  // Every write of a paramset (raw, PID and simple tuning) comes here: a
  // value that is no finite number (an infinite inertia, a zero force
  // constant in the database) fails the whole write before anything is sent.
  for (const auto& p : params)
    if (!std::isfinite(p.value))
      return errors::ErrInvalidArgument("Servo tuning parameter " + p.name + " cannot be set to " +
                                        utils::FormatShortest(p.value) + ": it is not a finite number.");
  for (const auto& p : params) {
    // Fixed notation with nine decimals keeps exponents out of the command: a kp of 0.5 is sent as
    // "set kp 0.500000000".
    auto [command, cmdErr] = createParamsetCommand(target, "set " + p.name + " " + utils::FormatFixed(p.value, 9));
    if (cmdErr) return cmdErr;
    auto [reply, err] = commands::SingleCommand(*requests, command);
    if (err) return err;
  }
  return nullptr;
}

// ---- parameter names --------------------------------------------------------------------------

std::pair<std::vector<std::string>, errors::Err> servoTuningManager::getParamNames(const paramsetTarget& target) {
  // Needs two exchanges: the paramset tells its controller type, and that type then selects the
  // list of parameter names to print.
  auto [requests, reqErr] = deviceManager_.GetRequests(target.InterfaceID);
  if (reqErr) return {{}, reqErr};
  auto [typeCommand, cmdErr] = createParamsetCommand(target, "get type");
  if (cmdErr) return {{}, cmdErr};
  auto [typeReply, typeErr] = commands::SingleCommand(*requests, typeCommand);
  if (typeErr) return {{}, typeErr};
  const std::string type = typeReply.Data;
  // This command is about a controller type and not about one paramset, so it is built directly
  // and not by createParamsetCommand.
  auto [messages, err] = commands::SingleCommandMultiResponse(
      *requests, communication::Command{target.Device, target.Axis, 0, "servo print params " + type});
  if (err) return {{}, err};
  std::vector<std::string> names;
  for (size_t i = 1; i < messages.size(); i++) {
    if (messages[i].Type != communication::ResponseType::Info) continue;
    const std::vector<std::string> words = utils::SplitAtSpaces(messages[i].Data);
    // Each line must repeat the type that was asked for. For the type "ffpid", the line "ffpid kp"
    // yields "kp"; a line for another type fails the call.
    if (words.size() != 2 || words[0] != type || words[1].empty())
      return {{}, errors::ErrInvalidData(
                      utils::Sprintf("Unexpected response '%s' to print params", utils::PeerText(messages[i].Data).c_str()))};
    names.push_back(words[1]);
  }
  return {std::move(names), nullptr};
}

// ---- start-up paramset and copying ------------------------------------------------------------

std::pair<dto::ServoTuningParamsetResponse, errors::Err> servoTuningManager::getStartupParamset(
    const dto::AxisEmptyRequest& request) {
  auto [reply, err] = commands::SingleRequestAxis(deviceManager_, request, "servo get startup");
  if (err) return {{}, err};
  // The device answers with the paramset's word, and a word outside the table becomes an error
  // instead of a wrong index.
  auto [paramset, nameErr] = getParamsetEnumFromName(reply.Data);
  if (nameErr) return {{}, nameErr};
  dto::ServoTuningParamsetResponse out;
  out.paramset = paramset;
  return {out, nullptr};
}

errors::Err servoTuningManager::setStartupParamset(const dto::ServoTuningRequest& request) {
  auto [name, err] = getParamsetNameFromEnum(request.paramset);
  if (err) return err;
  // Only the error of the pair is passed on, since a successful reply carries nothing the caller
  // needs.
  return commands::SingleRequestAxis(deviceManager_, request, "servo set startup " + name).second;
}

// Copies the parameters on the device first, and then brings the target's simple-tuning record
// into line. An error in the second part is returned although the parameters have already been
// copied.
errors::Err servoTuningManager::loadParamset(const dto::LoadParamset& request) {
  auto [requests, reqErr] = deviceManager_.GetRequests(request.interfaceId);
  if (reqErr) return reqErr;
  // Both words are resolved before the command is sent. The command names the target first:
  // copying from "1" to "2" sends "servo 2 load 1".
  auto [from, fromErr] = getParamsetNameFromEnum(request.fromParamset);
  if (fromErr) return fromErr;
  auto [to, toErr] = getParamsetNameFromEnum(request.toParamset);
  if (toErr) return toErr;
  const common::AxisTargetImpl axis(request);
  auto [reply, err] = commands::SingleCommand(
      *requests, communication::Command{request.device, request.axis, 0,
                                        utils::Sprintf("servo %s load %s", to.c_str(), from.c_str())});
  if (err) return err;
  auto [storage, storageErr] = storageCommandsSupported(axis);
  if (storageErr) return storageErr;
  // A device without storage commands can hold no such record, so the copy alone counts as
  // success.
  if (!storage) return nullptr;
  // The simple-tuning record follows the parameters it describes.
  auto [tuning, readErr] = getSimpleTuning(paramsetTarget(axis, request.fromParamset));
  if (readErr) return readErr;
  if (tuning.isUsed) return writeSimpleTuningToStorage(paramsetTarget(axis, request.toParamset), tuning);
  // Default parameters do not come from a simple tuning, so a record left at the target would
  // describe values that have just been replaced.
  if (request.fromParamset == kDefaultParamset)
    return eraseSimpleTuningFromStorage(paramsetTarget(axis, request.toParamset));
  return nullptr;
}

// Decides by the device's command tree, without sending a command, whether "storage print" exists.
std::pair<bool, errors::Err> servoTuningManager::storageCommandsSupported(const common::AxisTargetImpl& target) {
  auto [device, err] = deviceManager_.GetIdentifiedDeviceInfo(target);
  if (err) return {false, err};
  // Asks for the command tree of axis 0, not of the target's axis.
  auto [issuing, issuingErr] = device->GetCommandIssuingInfo(0);
  if (issuingErr) return {false, issuingErr};
  // A missing tree means no support and is not an error, so loadParamset still succeeds on such a
  // device.
  if (!issuing.CommandTree) return {false, nullptr};
  return {issuing.CommandTree->GetParamsInfo({"storage", "print"}).second, nullptr};
}

// ---- request paths ----------------------------------------------------------------------------

void servoTuningManager::register_() {
  // Adapts methods that return only an error: success becomes an empty reply.
  auto none = [](errors::Err err) -> gateway::Reply {
    if (err) return err;
    return gateway::Reply{};
  };
  // Adapts methods that return a value with an error. The error wins, and the value beside it is
  // then ignored.
  auto record = [](auto result) -> gateway::Reply {
    if (result.second) return result.second;
    using R = std::decay_t<decltype(result.first)>;
    // The result is moved to the heap because the reply outlives the handler's local pair.
    return std::make_unique<R>(std::move(result.first));
  };
  // Paths that declare a response type use the record adapter, and paths with only a request type
  // use none. The adapters are captured by value because they are locals of this method and the
  // handlers run after it has returned.
  gateway_.Register<dto::ServoTuningRequest, dto::AsciiParamsetInfo>(
      "servotuning/get_raw",
      [this, record](dto::ServoTuningRequest& req) -> gateway::Reply { return record(getTuning(req)); });
  gateway_.Register<dto::SetServoTuningRequest>(
      "servotuning/set_raw",
      [this, none](dto::SetServoTuningRequest& req) -> gateway::Reply { return none(setTuning(req)); });
  gateway_.Register<dto::ServoTuningRequest, dto::AsciiPidTuning>(
      "servotuning/get_pid",
      [this, record](dto::ServoTuningRequest& req) -> gateway::Reply { return record(getPIDTuning(req)); });
  // Unlike the other setters this one has a response: the PID values computed from the paramset
  // after the write.
  gateway_.Register<dto::SetServoTuningPIDRequest, dto::AsciiPidTuning>(
      "servotuning/set_pid",
      [this, record](dto::SetServoTuningPIDRequest& req) -> gateway::Reply { return record(setPIDTuning(req)); });
  gateway_.Register<dto::AxisEmptyRequest, dto::GetSimpleTuningParamDefinitionResponse>(
      "servotuning/get_simple_params_definition",
      [this, record](dto::AxisEmptyRequest& req) -> gateway::Reply { return record(getSimpleTuningParams(req)); });
  gateway_.Register<dto::SetSimpleTuning>(
      "servotuning/set_simple_tuning",
      [this, none](dto::SetSimpleTuning& req) -> gateway::Reply { return none(setSimpleTuningParams(req)); });
  gateway_.Register<dto::ServoTuningRequest, dto::AsciiSimpleTuning>(
      "servotuning/get_simple_tuning",
      [this, record](dto::ServoTuningRequest& req) -> gateway::Reply { return record(getSimpleTuning(req)); });
  gateway_.Register<dto::AxisEmptyRequest, dto::ServoTuningParamsetResponse>(
      "servotuning/get_startup_set",
      [this, record](dto::AxisEmptyRequest& req) -> gateway::Reply { return record(getStartupParamset(req)); });
  // Shares its request type with the read paths, but here the paramset field names the new
  // start-up paramset and not one to read.
  gateway_.Register<dto::ServoTuningRequest>(
      "servotuning/set_startup_set",
      [this, none](dto::ServoTuningRequest& req) -> gateway::Reply { return none(setStartupParamset(req)); });
  gateway_.Register<dto::LoadParamset>(
      "servotuning/load_paramset",
      [this, none](dto::LoadParamset& req) -> gateway::Reply { return none(loadParamset(req)); });
}

}  // namespace servotuning
