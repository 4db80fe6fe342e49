// Autofocus: the focus axis's tracking mode driven by an external sensor,
// with the tracking gains of each objective kept in the focus axis's
// storage ("quarn.microscope.af.obj.<objective>.kp" and ".ki").
#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "commands/singles.h"
#include "devices/waits.h"
#include "microscopy/internal.h"
#include "microscopy/microscopy.h"
#include "motion/motion.h"
#include "utils/format.h"
#include "utils/utf8.h"

namespace microscopy {
namespace {

constexpr const char* kGainKeyPrefix = "quarn.microscope.af.obj.";
constexpr const char* kKpParameter = "control_loop_kp";
constexpr const char* kKiParameter = "control_loop_ki";
// Gains closer than this to the axis's are not written again.
constexpr double kGainTolerance = 0.001;

// One slot for each axis, so two focus axes of one device keep separate data: axis 2 uses
// "autofocus_2".
std::string AutofocusSlotName(int32_t focusAxis) { return utils::Sprintf("autofocus_%d", focusAxis); }

common::AxisTargetImpl FocusAxis(const dto::EmptyAutofocusRequest& view) {
  return {view.interfaceId, view.focusAddress, view.focusAxis};
}

common::WaitUntilIdleTargetImpl getFocusAxisTarget(const dto::EmptyAutofocusRequest& view, bool waitUntilIdle) {
  return {view.interfaceId, view.focusAddress, view.focusAxis, waitUntilIdle};
}

// Reduces a request of any type with these five fields to the common view, so the helpers below
// need a single signature. Fields such as scan or timeout are left behind.
template <class R>
dto::EmptyAutofocusRequest ViewOf(const R& r) {
  dto::EmptyAutofocusRequest view;
  view.providerId = r.providerId;
  view.interfaceId = r.interfaceId;
  view.focusAddress = r.focusAddress;
  view.focusAxis = r.focusAxis;
  view.turretAddress = r.turretAddress;
  return view;
}

// The interface id is not compared: the slot hangs on a device record that was already found
// through it.
bool isAutofocusSameTarget(const dto::EmptyAutofocusRequest& a, const dto::EmptyAutofocusRequest& b) {
  return a.focusAddress == b.focusAddress && a.focusAxis == b.focusAxis && a.turretAddress == b.turretAddress &&
         a.providerId == b.providerId;
}

errors::Err addToMovementFailed(errors::Err err) {
  if (err && err->Type() == dto::Errors::MovementFailed)
    return errors::AddToMessage(err,
                                "The autofocus loop has either reached the tracking limits or moved out of range.");
  return err;
}

std::vector<std::string> AfSplitSpace(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool AfParseInt(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  // from_chars takes no leading space or plus sign and reports a number out of range; the test of
  // the end refuses trailing text such as "12a".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

bool AfParseDouble(const std::string& text, double* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars also reads "inf" and "nan", which are of no use as gains and are refused here.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(*out);
}

// The objective number and the gain name of a stored key.
bool parseObjectiveStorageKey(const std::string& key, int32_t* objective, std::string* gain) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dot = key.find('.', start);
    // At the last piece dot is npos, and substr cuts the huge length down to the end of the text.
    pieces.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Counted from the end, so the dots of the prefix do not matter: "quarn.microscope.af.obj.3.kp"
  // gives objective 3 and gain "kp".
  if (pieces.size() < 2 || !AfParseInt(pieces[pieces.size() - 2], objective)) return false;
  *gain = pieces.back();
  return true;
}

std::string GainKey(int32_t objective, const char* gain) {
  return utils::Sprintf("%s%d.%s", kGainKeyPrefix, objective, gain);
}

}  // namespace

// ---- the autofocus of a focus axis ---------------------------------------------------------------

std::tuple<std::shared_ptr<autofocus>, std::shared_ptr<ioc::AutofocusProvider>, errors::Err>
microscopyManager::getAutofocus(communication::RequestManager& requests, const dto::EmptyAutofocusRequest& view,
                                bool force) {
  // Finds the autofocus data of the axis or builds it. The provider and the device are looked up
  // first, so a failure there leaves the stored data as it was.
  auto [provider, perr] = getAutofocusProvider(view.providerId);
  if (perr) return {nullptr, nullptr, perr};
  auto [record, rerr] = devices_.GetUnidentifiedDeviceInfo({view.interfaceId, view.focusAddress});
  if (rerr) return {nullptr, nullptr, rerr};
  const std::string slot = AutofocusSlotName(view.focusAxis);
  // With force the stored data is passed over and the gains are read from the axis again. Without
  // it a match is returned as it stands, with no new load or sync.
  if (!force) {
    auto [value, found] = record->GetAssociatedStruct(slot);
    if (found) {
      auto existing = ioc::SlotAs<autofocus>(value);
      // Another turret or provider on the same axis makes the stored data unfit, and new data is
      // built below.
      if (isAutofocusSameTarget(existing->target, view)) return {existing, provider, nullptr};
    }
  }
  auto af = std::make_shared<autofocus>();
  af->target = view;
  record->AssociateStruct(slot, af);
  // Objective 0 loads the gains of all objectives. This has to come before the sync, which looks
  // the current objective up in what was loaded.
  if (auto [loaded, err] = loadAutofocusObjectives(requests, *af, 0); err) return {nullptr, nullptr, err};
  if (auto err = autofocusSyncCurrentObjective(requests, *af, *provider)) return {nullptr, nullptr, err};
  return {af, provider, nullptr};
}

std::pair<std::vector<autofocusObjective>, errors::Err> microscopyManager::loadAutofocusObjectives(
    communication::RequestManager& requests, autofocus& af, int32_t objective) {
  // The closing dot matters: with it the prefix for objective 1 ends in "obj.1." and does not
  // match the keys of objective 10.
  const std::string prefix =
      objective <= 0 ? std::string(kGainKeyPrefix) : utils::Sprintf("%s%d.", kGainKeyPrefix, objective);
  auto [messages, err] = commands::SingleCommandMultiResponse(
      requests, communication::Command{af.target.focusAddress, af.target.focusAxis, 0,
                                       "storage axis print prefix " + prefix});
  if (err) return {{}, err};

  // Taken only after the device has answered, so other users of the objectives are not held up by
  // the exchange.
  std::lock_guard lock(af.lock);
  // The old entries go first; a gain erased from storage would otherwise live on here.
  if (objective <= 0) {
    af.objectives.clear();
  } else {
    af.objectives.erase(objective);
  }
  std::vector<int32_t> touched;
  for (size_t i = 1; i < messages.size(); i++) {
    const std::string& data = messages[i].Data;
    const std::vector<std::string> words = AfSplitSpace(data);
    if (words.empty() || words[0] != "set") continue;
    auto fail = [&] { return errors::ErrInvalidData("cannot parse data: " + utils::PeerText(data)); };
    int32_t number = 0;
    std::string gain;
    if (words.size() < 3 || !parseObjectiveStorageKey(words[1], &number, &gain)) return {{}, fail()};
    double value = 0;
    if (!AfParseDouble(words[2], &value)) return {{}, fail()};
    // The two keys of an objective meet in one entry: "obj.3.kp" creates it and "obj.3.ki" fills
    // in the rest. touched lists each number once, in the order of arrival.
    auto [it, inserted] = af.objectives.try_emplace(number);
    if (inserted) {
      it->second.number = number;
      touched.push_back(number);
    } else if (std::find(touched.begin(), touched.end(), number) == touched.end()) {
      touched.push_back(number);
    }
    // A gain of another name is ignored, though its key and value must still parse.
    if (gain == "kp") it->second.kp = value;
    if (gain == "ki") it->second.ki = value;
  }
  std::vector<autofocusObjective> out;
  for (int32_t n : touched) out.push_back(af.objectives[n]);
  return {out, nullptr};
}

std::pair<int32_t, errors::Err> microscopyManager::autofocusGetCurrentObjective(
    communication::RequestManager& requests, const dto::EmptyAutofocusRequest& view) {
  // Without a turret there is a single objective, numbered 1.
  if (view.turretAddress == 0) return {1, nullptr};
  auto [reply, err] =
      commands::SingleCommand(requests, communication::Command{view.turretAddress, 1, 0, "get motion.index.num"});
  if (err) return {0, err};
  return reply.DataAsInt();
}

errors::Err microscopyManager::autofocusSyncCurrentObjective(communication::RequestManager& requests, autofocus& af,
                                                             ioc::AutofocusProvider& provider) {
  auto [current, err] = autofocusGetCurrentObjective(requests, af.target);
  if (err) return err;
  // An index of 0 or less names no objective; that is not an error, and neither the provider nor
  // the axis is touched.
  if (current <= 0) return nullptr;
  auto [providerObjective, perr] = provider.GetCurrentObjective();
  if (perr) return perr;
  if (providerObjective != current)
    if (auto serr = provider.SetCurrentObjective(current)) return serr;
  std::optional<autofocusObjective> entry;
  {
    std::lock_guard lock(af.lock);
    auto it = af.objectives.find(current);
    if (it != af.objectives.end()) entry = it->second;
  }
  if (!entry) return nullptr;
  return autofocusSyncTrackingParams(requests, af, *entry);
}

errors::Err microscopyManager::autofocusSyncTrackingParams(communication::RequestManager& requests, autofocus& af,
                                                           const autofocusObjective& objective) {
  if (!objective.kp && !objective.ki) return nullptr;
  const common::AxisTargetImpl axis = FocusAxis(af.target);
  auto [reply, err] = commands::SingleCommandAxis(requests, axis, "get motion.tracking.kp motion.tracking.ki");
  if (err) return err;
  auto [groups, perr] = reply.DataAsFloatArrayArray(false);
  if (perr) return perr;
  // Both gains must be there; a short reply is not read past its end.
  if (groups.size() < 2 || groups[0].empty() || groups[1].empty())
    return errors::ErrInvalidData("Cannot parse response data \"" + utils::PeerText(reply.Data) + "\" as the two tracking gains");
  const double axisGains[2] = {groups[0][0], groups[1][0]};
  const std::optional<double> stored[2] = {objective.kp, objective.ki};
  const char* settings[2] = {"set motion.tracking.kp ", "set motion.tracking.ki "};
  for (int i = 0; i < 2; i++) {
    // A gain without a stored value is left alone. A stored 5.0 against 5.0004 on the axis is
    // close enough; against 5.002 it is written. Put as a negated >=, the test also skips a NaN
    // from the axis.
    if (!stored[i] || !(std::abs(*stored[i] - axisGains[i]) >= kGainTolerance)) continue;
    auto [r, serr] = commands::SingleCommandAxis(requests, axis, settings[i] + FormatShortest(*stored[i]));
    if (serr) return serr;
  }
  return nullptr;
}

std::pair<std::shared_ptr<autofocus>, std::shared_ptr<ioc::AutofocusProvider>>
microscopyManager::getAutofocusFromObjectiveChanger(const objectiveChangerTarget& target) {
  // Only looks up what getAutofocus has stored and builds nothing. An unknown device, an empty
  // slot, another turret or an unregistered provider all give null pointers rather than an error.
  auto [record, err] = devices_.GetUnidentifiedDeviceInfo({target.interfaceId, target.focusAddress});
  if (err) return {nullptr, nullptr};
  auto [value, found] = record->GetAssociatedStruct(AutofocusSlotName(target.focusAxis));
  if (!found) return {nullptr, nullptr};
  auto af = ioc::SlotAs<autofocus>(value);
  if (af->target.turretAddress != target.turretAddress) return {nullptr, nullptr};
  auto [provider, registered] = GetAutofocusProvider(af->target.providerId);
  if (!registered) return {nullptr, nullptr};
  return {af, provider};
}

// ---- paths ----------------------------------------------------------------------------------------

errors::Err microscopyManager::autofocusFocus(const dto::AutofocusFocusRequest& request) {
  auto [connection, cerr] = devices_.GetInterface(request.interfaceId);
  if (cerr) return cerr;
  auto requests = connection->Requests();
  if (!requests) return errors::ErrInternal("The connection has no request manager.");
  const dto::EmptyAutofocusRequest view = ViewOf(request);
  auto [af, provider, err] = getAutofocus(*requests, view, false);
  if (err) return err;
  ioc::IsReadyToFocusOptions options;
  // A scan may start out of the sensor's range, so the provider is told to overlook that.
  options.IgnoreInRange = request.scan;
  if (auto rerr = provider->IsReadyToFocus(options)) return rerr;

  // The words are added in a fixed order: scan and once give "move scan track once", neither gives
  // "move track".
  std::string command = "move";
  if (request.scan) command += " scan";
  command += " track";
  if (request.once) command += " once";
  // Without once the axis goes on tracking, so there is no idle state to wait for.
  const common::WaitUntilIdleTargetImpl target = getFocusAxisTarget(view, request.once);
  // A negative timeout means no limit from the request, while 0 counts as one; without once the
  // timeout is not used.
  if (request.once && request.timeout >= 0) {
    motion::TimedResult result =
        motion::MoveCommandTimeout(*connection, target, command, std::chrono::milliseconds(request.timeout));
    // A Timeout error gets the autofocus text in front. Any other error wins over the flag, since
    // it says more, and a timeout that came without an error is still reported as one.
    if (result.timedOut && result.err && result.err->Type() == dto::Errors::Timeout)
      return errors::ErrTimeout("The autofocus operation timed out. " + result.err->Message());
    if (result.err) return addToMovementFailed(result.err);
    if (result.timedOut) return errors::ErrTimeout("The autofocus operation timed out.");
    return nullptr;
  }
  return addToMovementFailed(motion::MoveCommand(*connection, target, command));
}

errors::Err microscopyManager::autofocusStopLoop(const dto::EmptyAutofocusRequest& request) {
  auto [connection, cerr] = devices_.GetInterface(request.interfaceId);
  if (cerr) return cerr;
  auto requests = connection->Requests();
  if (!requests) return errors::ErrInternal("The connection has no request manager.");
  // An empty command asks for no movement; its reply brings the status and warnings of the axis.
  auto [reply, err] = commands::SingleCommandAxis(*requests, FocusAxis(request), "");
  if (err) return err;
  // Checked before the stop, so that a loop that has already failed is reported instead of being
  // stopped in silence.
  if (auto werr = devices::CheckWarningsForWaitUntilIdle(*requests, reply, true, false, false))
    return addToMovementFailed(werr);
  if (reply.Status == "IDLE") return nullptr;
  return motion::MoveCommand(*connection, getFocusAxisTarget(request, true), "stop");
}

std::pair<dto::MicroscopyAutofocusStatus, errors::Err> microscopyManager::autofocusGetStatus(
    const dto::EmptyAutofocusRequest& request) {
  dto::MicroscopyAutofocusStatus status;
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return {status, rerr};
  // On first use this also loads and syncs the gains, so even a status request can write to the
  // axis.
  auto [af, provider, err] = getAutofocus(*requests, request, false);
  if (err) return {status, err};
  auto [providerStatus, serr] = provider->GetStatus();
  if (serr) return {status, serr};
  auto [reply, gerr] =
      commands::SingleCommandAxis(*requests, FocusAxis(request), "get motion.tracking.settle.tolerance.met");
  if (gerr) return {status, gerr};
  status.inFocus = reply.Data != "0";
  status.inRange = providerStatus && providerStatus->GetInRange();
  return {status, nullptr};
}

errors::Err microscopyManager::autofocusSetZero(const dto::EmptyAutofocusRequest& request) {
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return rerr;
  auto [af, provider, err] = getAutofocus(*requests, request, false);
  if (err) return err;
  return provider->SetFocusZero();
}

errors::Err microscopyManager::autofocusSyncParamsRequest(const dto::EmptyAutofocusRequest& request) {
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return rerr;
  // Forced, so gains changed in storage since the last load are read again and written to the axis
  // where they differ.
  auto [af, provider, err] = getAutofocus(*requests, request, true);
  return err;
}

std::string microscopyManager::autofocusToString(const dto::EmptyAutofocusRequest& request) {
  auto [provider, found] = GetAutofocusProvider(request.providerId);
  if (!found) return utils::Sprintf("Unknown provider %d", request.providerId);
  return provider->ToString();
}

std::pair<std::vector<dto::NamedParameter>, errors::Err> microscopyManager::autofocusGetObjectiveParams(
    const dto::AutofocusGetObjectiveParamsRequest& request) {
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return {{}, rerr};
  auto [af, provider, err] = getAutofocus(*requests, ViewOf(request), false);
  if (err) return {{}, err};
  // Read again from the axis, so the answer shows what storage holds now and not what was loaded
  // earlier.
  auto [loaded, lerr] = loadAutofocusObjectives(*requests, *af, request.objective);
  if (lerr) return {{}, lerr};
  // The two gains always lead the list; one that is not stored keeps its name and has no value.
  std::vector<dto::NamedParameter> out(2);
  out[0].name = kKpParameter;
  out[1].name = kKiParameter;
  if (!loaded.empty()) {
    out[0].value = loaded[0].kp;
    out[1].value = loaded[0].ki;
  }
  auto [own, perr] = provider->GetObjectiveParameters(request.objective);
  if (perr) return {{}, perr};
  for (auto& p : own) out.push_back(std::move(p));
  return {out, nullptr};
}

errors::Err microscopyManager::autofocusSetObjectiveParams(const dto::AutofocusSetObjectiveParamsRequest& request) {
  // Needed because loadAutofocusObjectives takes 0 or less as all objectives.
  if (request.objective <= 0) return errors::ErrInvalidArgument("Objective number must be greater than 0");
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return rerr;
  const dto::EmptyAutofocusRequest view = ViewOf(request);
  auto [af, provider, err] = getAutofocus(*requests, view, false);
  if (err) return err;

  std::vector<dto::NamedParameter> parameters;
  for (const auto& p : request.parameters)
    if (p) parameters.push_back(*p);
  const common::AxisTargetImpl axis = FocusAxis(view);
  for (const dto::NamedParameter& p : parameters) {
    if (p.name == kKpParameter || p.name == kKiParameter) {
      const std::string key = GainKey(request.objective, p.name == kKpParameter ? "kp" : "ki");
      errors::Err werr;
      // A gain sent without a value erases its key, so the objective no longer has one of its own.
      if (p.value) {
        werr = storage_.SetNumber(axis, key, *p.value);
      } else {
        werr = storage_.Erase(axis, key).second;
      }
      if (werr) return werr;
    } else if (!provider->IsValidParameter(p.name)) {
      return errors::ErrInvalidArgument("Invalid parameter: " + p.name);
    }
  }
  if (auto perr = provider->SetObjectiveParameters(request.objective, parameters)) return perr;

  // Read back from storage rather than patched here, so the loaded gains match what the axis
  // holds.
  auto [loaded, lerr] = loadAutofocusObjectives(*requests, *af, request.objective);
  if (lerr) return lerr;
  // No gain is stored for this objective now; the axis keeps those it runs with.
  if (loaded.empty()) return nullptr;
  auto [current, cerr] = autofocusGetCurrentObjective(*requests, view);
  if (cerr) return cerr;
  // Gains of an objective that is not in place are stored but not applied: setting objective 3
  // while 1 is in place leaves the axis's gains as they are.
  if (current != request.objective) return nullptr;
  return autofocusSyncTrackingParams(*requests, *af, loaded[0]);
}

}  // namespace microscopy
