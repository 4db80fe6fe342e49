// Building stream commands (conversion per stream axis) and sending them:
// the wire text, the "AGAIN" resend, the warning and fault checks of a live
// stream, and the detection of a stream that the device disabled.
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "commands/command_error.h"
#include "commands/singles.h"
#include "communication/library_settings.h"
#include "devices/waits.h"
#include "errors/errors_detail.h"
#include "stream/pvt_live.h"
#include "stream/stream.h"
#include "stream/words.h"
#include "utils/format.h"
#include "utils/regex.h"

namespace stream {

namespace {

// Keyed by the error word that the device reports in its stream or PVT info. The table is built on
// the first call and never deleted, so a lookup that runs while the process exits still finds it.
const std::map<std::string, std::string>& FaultReasons() {
  static const auto* table = new std::map<std::string, std::string>{
      {"axislimit",
       "A path segment tried to move an axis either to a position less than limit.min or greater than limit.max, "
       "or at a speed greater than maxspeed."},
      {"setting", "A stream set action had an out-of-range value."},
      {"stackdepth",
       "The stream's action queue overflowed from too many nested stream call actions (i.e. a stream buffer "
       "contained a stream call action, which called another buffer containing a stream call action, etc.)"},
      {"bufempty", "A stream call action called a buffer which is empty."},
      {"bufaxes",
       "A stream call action called a buffer which was recorded for a different number of axes than are driven by "
       "the stream."},
      {"arcradius",
       "A stream arc path segment specified coordinates that are not congruent to a circle (i.e. the arc\u2019s "
       "radius is significantly different between the start and end of the arc)."},
      {"decellimit",
       "A PVT segment tried to move an axis to a position at a velocity that would eventually cause the axis to hit "
       "a limit, even if decelerating at max deceleration."},
      {"endvel",
       "A PVT sequence reached its final point with nonzero velocity, causing the affected axes to overshoot the "
       "final position point and deviate from the prescribed path. This is likely caused by exceeding "
       "communication bandwidth."},
  };
  return *table;
}

// Never freed: a request still checking warnings while the process exits
// finds it intact.
const utils::Regex& InterruptionFlagPattern() {
  // Anchored at both ends, so only a flag that is exactly NI or NC matches, not a longer one that
  // contains those letters.
  static const auto* pattern = new utils::Regex("^(NI|NC)$");
  return *pattern;
}

// Puts the kind word and the real stream number in front of a body that carries neither. With
// stream 3 and the body "abc", the line is the kind word followed by " 3 abc".
std::string WireText(bool pvt, int32_t streamId, const std::string& body) {
  return utils::Sprintf("%s %d %s", KindWord(pvt), streamId, body.c_str());
}

// True only for a rejection by the device whose data is exactly `reason`. An error of another
// kind, such as a time-out, has no CommandFailedErr and answers false, so it is neither resent as
// AGAIN nor taken for BADDATA.
bool RejectedWith(const errors::Err& err, const char* reason) {
  const commands::CommandFailedErr* failed = commands::AsCommandFailed(err);
  return failed && failed->Data() == reason;
}

}  // namespace

// A word missing from the table still gives a usable text: "xyz" becomes "Unknown stream error:
// xyz.".
std::string StreamFaultReason(const std::string& word) {
  const auto& table = FaultReasons();
  auto it = table.find(word);
  if (it != table.end()) return it->second;
  return utils::Sprintf("Unknown stream error: %s.", word.c_str());
}

// ---- building ---------------------------------------------------------------------------------

std::pair<std::vector<streamArgImpl>, errors::Err> streamManager::convertAxisStreamArgsToNative(
    const Target& target, const stream& rec, const std::vector<streamArgImpl>& args) {
  // One result per argument, in the same order, because the arguments fill the slots of the
  // command template by position.
  std::vector<streamArgImpl> out;
  out.reserve(args.size());
  for (const streamArgImpl& arg : args) {
    // A negative index marks a value tied to no axis. It passes through unchanged, with its unit,
    // and reaches BuildCommand that way.
    if (arg.axisIndex < 0) {
      out.push_back(arg);
      continue;
    }
    // Must come before the lookup below, which casts the index and reads the vector without a
    // range check.
    if (auto err = rec.checkAxisIndex(arg.axisIndex)) return {{}, err};
    // `axisIndex` counts the axes of the stream, not those of the device: in a stream over device
    // axes 3 and 5, index 1 gives axis 5.
    const int32_t axis = rec.data.axes[static_cast<size_t>(arg.axisIndex)].primaryAxisNumber;
    auto [value, err] = devices_.ConvertUnitSetting({target.InterfaceID, target.Device, axis}, arg.settingName,
                                                    arg.Value, arg.Unit, common::ConversionMode::ToNative);
    if (err) return {{}, err};
    // The value is now native, and the unit is left empty to say so; an empty unit is what
    // buildStreamCommand takes to mean that nothing needs converting.
    out.emplace_back(value, "", arg.axisIndex, arg.settingName);
  }
  return {std::move(out), nullptr};
}

// Gives the body only, without kind word and stream number. The sending methods add those through
// WireText, so a body that still had them would repeat them on the wire.
std::pair<std::string, errors::Err> streamManager::buildStreamCommand(const Target& target, const stream& rec,
                                                                      const std::vector<std::string>& templ,
                                                                      const std::vector<streamArgImpl>& args) {
  bool anyUnit = false;
  // One argument with a unit is enough to send the whole list through the conversion; without any,
  // the axes of the record are not looked at.
  for (const streamArgImpl& arg : args) anyUnit = anyUnit || !arg.Unit.empty();
  std::vector<streamArgImpl> converted;
  if (anyUnit) {
    // Conversion depends on the settings of particular axes, and a stream stored with arbitrary
    // axes has none to ask.
    if (rec.data.mode == StreamMode::StoreArbitrary) {
      const std::string name = Noun(rec.pvt);
      return {"", ModeError(rec.pvt, utils::Sprintf("Command failed because it requires unit conversion, and the %s "
                                                    "was setup with arbitrary axes. Setup %s with specific axes.",
                                                    name.c_str(), name.c_str()))};
    }
    auto [native, err] = convertAxisStreamArgsToNative(target, rec, args);
    if (err) return {"", err};
    converted = std::move(native);
  }
  // The pointers collected below refer to elements of this vector, so neither `args` nor
  // `converted` may change until BuildCommand has returned.
  const std::vector<streamArgImpl>& use = anyUnit ? converted : args;
  // The number 1 merely fills the slot for the stream number while the command is built. It is cut
  // off again below, and the real number comes in when the line is sent.
  std::vector<std::string> words{KindWord(rec.pvt), "1"};
  words.insert(words.end(), templ.begin(), templ.end());
  std::vector<const common::CommandArg*> pointers;
  pointers.reserve(use.size());
  for (const streamArgImpl& arg : use) pointers.push_back(&arg);
  auto [text, err] = devices_.BuildCommand({target.InterfaceID, target.Device, 0}, words, pointers);
  if (err) return {"", err};
  const std::string prefix = std::string(KindWord(rec.pvt)) + " 1 ";
  // Comparing from position 0 is valid even when the text is shorter than the prefix. A text that
  // does not start with the prefix is returned whole.
  if (text.compare(0, prefix.size(), prefix) == 0) return {text.substr(prefix.size()), nullptr};
  return {text, nullptr};
}

// ---- sending --------------------------------------------------------------------------------------

std::pair<communication::Response, errors::Err> streamManager::streamRequest(const Target& target,
                                                                             const std::string& body) {
  // A single exchange: no resend on AGAIN, no check of warnings and no change to the stream
  // record. Actions that need those go through streamActionRequest.
  auto [requests, err] = devices_.GetRequests(target.InterfaceID);
  if (err) return {{}, err};
  return commands::SingleCommandDevice(*requests, {target.InterfaceID, target.Device},
                                       WireText(target.Pvt, target.StreamID, body));
}

std::pair<std::vector<communication::Response>, errors::Err> streamManager::streamRequestMulti(
    const Target& target, const std::string& body) {
  auto [requests, err] = devices_.GetRequests(target.InterfaceID);
  if (err) return {{}, err};
  return commands::SingleCommandMultiResponse(*requests,
                                              {target.Device, 0, 0, WireText(target.Pvt, target.StreamID, body)});
}

// Sends one action and then finds the error that explains its outcome best. An error can be
// returned although the device took the action, for example when a warning is found afterwards, so
// a caller that must know whether it was taken reads `accepted`. The method changes `rec.runtime`;
// streamActions holds the record's lock around it.
std::pair<communication::Response, errors::Err> streamManager::streamActionRequest(const Target& target, stream& rec,
                                                                                   const std::string& body,
                                                                                   bool* accepted) {
  // Cleared first, so that the early returns for a missing connection or an expired deadline
  // report the action as not taken.
  if (accepted) *accepted = false;
  auto [requests, rerr] = devices_.GetRequests(target.InterfaceID);
  if (rerr) return {{}, rerr};
  const std::string wire = WireText(rec.pvt, target.StreamID, body);
  communication::Response reply;
  errors::Err err;
  // A full queue on the device answers AGAIN; the same line goes again, one
  // idle-polling period apart, until the device takes it or the overall
  // deadline (a multiple of the connection's time-out) passes.
  using Clock = std::chrono::steady_clock;
  const auto allowed = requests->GetDefaultTimeout() * communication::RequestManager::kOverallTimeouts;
  const Clock::time_point deadline = Clock::now() + allowed;
  for (;;) {
    // Assigns to the variables declared outside the loop, since the checks below need the last
    // reply and its error.
    std::tie(reply, err) = commands::SingleCommandDevice(*requests, {target.InterfaceID, target.Device}, wire);
    if (!err || !RejectedWith(err, "AGAIN")) break;
    // Tested only after an AGAIN, so the line is sent at least once, and an answer of another kind
    // counts even when it arrives past the deadline.
    if (Clock::now() >= deadline) {
      return {reply, errors::ErrTimeout(utils::Sprintf(
                         "The device did not take the %s action within %lld ms: it kept answering AGAIN.",
                         Noun(rec.pvt).c_str(),
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(allowed).count())))};
    }
    // When called from streamActions, the record's lock stays held during this wait, so no other
    // action of the same stream can overtake the one being resent.
    std::this_thread::sleep_for(communication::GetIdlePollingPeriod());
  }

  // A rejection is also a reply, with a status and a warning flag to examine. After other errors
  // the fields of `reply` are not used.
  const bool hasReply = !err || commands::AsCommandFailed(err) != nullptr;
  bool checkDiscontinuity = false;
  // A discontinuity is looked for only if the axes were still moving when the device answered.
  // `ignoreCurrentDiscontinuity` excuses one such reply: the first BUSY skips the check and clears
  // the flag, and the next BUSY is checked. An IDLE reply leaves the flag set.
  if (hasReply && reply.Status == "BUSY" && rec.runtime.discontinuitiesAsError) {
    checkDiscontinuity = !rec.runtime.ignoreCurrentDiscontinuity;
    rec.runtime.ignoreCurrentDiscontinuity = false;
  }
  // Taken from the action's own result, before the checks of warnings and of the mode can add
  // errors of their own.
  if (accepted) *accepted = !err;
  errors::Err warningErr;
  // The flag "--" means no warning, which spares a read of the warnings of each axis after an
  // ordinary action.
  if (hasReply && reply.WarningFlag != "--") {
    bool readFailed = false;
    warningErr = checkAndClearStreamWarnings(*requests, target, rec, checkDiscontinuity, &readFailed);
    // A refused read of the warnings says nothing of the action itself.
    if (warningErr && readFailed && !err)
      warningErr = errors::AddToMessagef(warningErr,
                                         "The device accepted the %s action; this error comes from the check of the "
                                         "device's warnings that followed it.",
                                         rec.pvt ? "PVT" : "stream");
  }
  errors::Err disabledErr;
  // A disabled stream rejects actions with BADDATA, but so does one given bad values; asking the
  // device for its mode tells the two apart.
  if (err && RejectedWith(err, "BADDATA")) {
    auto [disabled, derr] = checkIfStreamDisabled(target, rec);
    if (derr) {
      disabledErr = derr;
    } else if (disabled) {
      const std::string name = Noun(rec.pvt);
      disabledErr = ModeError(rec.pvt, utils::Sprintf("The %s was disabled during operation. Setup the %s again.",
                                                      name.c_str(), name.c_str()));
    }
  }
  // The order sets which error wins: a warning names the cause of a failure, a disabled stream
  // explains a rejection, and the plain rejection is left for when neither applies.
  if (warningErr) return {reply, warningErr};
  if (disabledErr) return {reply, disabledErr};
  return {reply, err};
}

errors::Err streamManager::streamActions(const Target& target, std::vector<streamAction> actions,
                                         const std::vector<StreamMode>& modes, bool resetBuffer) {
  auto [rec, err] = getStream(target, true);
  if (err) return err;
  // Held for the whole batch, so actions from two callers do not mix.
  std::lock_guard<std::mutex> hold(rec->lock);
  return streamActionsWithoutLocking(target, *rec, std::move(actions), modes, resetBuffer);
}

// The caller holds `rec.lock`. Every body is built before the first action is queued or sent, so
// if the third of three actions fails to convert, the first two have not gone out either.
errors::Err streamManager::streamActionsWithoutLocking(const Target& target, stream& rec,
                                                       std::vector<streamAction> actions,
                                                       const std::vector<StreamMode>& modes, bool resetBuffer) {
  // An empty list of modes means that no mode is required.
  if (!modes.empty())
    if (auto err = rec.assureMode(modes)) return err;
  for (streamAction& action : actions) {
    // An action that already has its text is used as it stands; only one given as a template with
    // arguments is built here.
    if (!action.command.empty()) continue;
    auto [body, err] = buildStreamCommand(target, rec, action.templ, action.arguments);
    if (err) return err;
    action.command = std::move(body);
  }
  if (rec.pvt && rec.pvtData) {
    if (auto cerr = checkPvtConversions(target, rec)) return cerr;
    // Actions join the queue behind the points that still wait for their
    // velocities, so the device receives everything in the host's order.
    if (resetBuffer && rec.pvtData->HasUnsent())
      return errors::ErrInvalidOperation(
          "Cannot perform the action because the PVT sequence has queued points for calculation. The action could "
          "potentially result in an incorrect result of the calculation.");
    // Room is checked for the whole batch before the first entry joins, so a batch that is too
    // large leaves no part of itself in the queue.
    if (auto rerr = rec.pvtData->RoomFor(actions.size())) return rerr;
    for (streamAction& action : actions) {
      pvtBufferedAction entry;
      entry.resetBuffer = resetBuffer;
      entry.command = std::move(action.command);
      rec.pvtData->Queue(std::move(entry));
    }
    return flushPvtBuffer(target, rec);
  }
  // A PVT record without a queue of its own (no live PVT state) sends its
  // actions one at a time, as a stream does.
  for (const streamAction& action : actions) {
    // Stops at the first error; the actions sent before it stay with the device.
    auto [reply, err] = streamActionRequest(target, rec, action.command);
    if (err) return err;
  }
  return nullptr;
}

errors::Err streamManager::streamActionsBasic(const Target& target, const std::vector<std::string>& commands,
                                              const std::vector<StreamMode>& modes, bool resetBuffer) {
  std::vector<streamAction> actions;
  actions.reserve(commands.size());
  // The texts go out as given, with no template and no arguments, so no units are converted.
  for (const std::string& text : commands) actions.push_back(streamAction{text, {}, {}});
  return streamActions(target, std::move(actions), modes, resetBuffer);
}

std::pair<communication::Response, errors::Err> streamManager::streamDirectCommand(
    const Target& target, const std::string& body, const std::vector<StreamMode>& modes) {
  // The record is optional here: without one the mode check is skipped and the device itself
  // judges the command.
  auto [rec, err] = getStream(target, false);
  if (err) return {{}, err};
  if (rec && !modes.empty()) {
    // Takes `dataLock`, not `lock`, so the mode check need not wait for a batch that holds `lock`.
    // The guard ends with this block, before the request is sent.
    std::lock_guard<std::mutex> hold(rec->dataLock);
    if (auto merr = rec->assureMode(modes)) return {{}, merr};
  }
  return streamRequest(target, body);
}

// ---- faults -----------------------------------------------------------------------------------------

errors::Err streamManager::checkAndClearStreamWarnings(communication::RequestManager& requests, const Target& target,
                                                       stream& rec, bool checkDiscontinuity, bool* readFailed) {
  bool ignored = false;
  // Lets the code below set the flag without testing whether the caller passed a pointer.
  bool& failed = readFailed ? *readFailed : ignored;
  failed = false;
  // In other modes nothing is read or cleared.
  if (rec.data.mode != StreamMode::Live) return nullptr;
  const std::vector<int32_t> axes = rec.data.physicalAxesNumbers;
  std::vector<devices::WarningsFlags> flags;
  flags.reserve(axes.size());
  for (int32_t axis : axes) {
    // The last argument is false, so this pass leaves the flags on the device; they are cleared
    // only once an error is found to report.
    auto [read, reply, err] = devices::GetAxisWarnings(requests, target.Device, axis, false);
    if (err) {
      failed = true;
      return err;
    }
    flags.push_back(std::move(read));
  }
  errors::Err found;
  // The checks run from the most specific error to the least: FB with its reason, other faults,
  // interruptions, then a discontinuity. The first one found is reported.
  for (const auto& f : flags) {
    if (!f.Has("FB")) continue;
    found = target.Pvt ? processPvtFBError(target) : processFBError(target);
    // Anything but the execution error is the failed read of "info".
    if (found && found->Type() != dto::Errors::PvtExecution && found->Type() != dto::Errors::StreamExecution) {
      failed = true;
      return found;
    }
    // The reason is read for the stream as a whole, so one axis with FB is enough. If the device
    // gives no reason, `found` is still null and the general fault check below takes over.
    break;
  }
  if (!found) {
    // Within this block the name `failed` is the function that makes the error and hides the flag
    // of the same name above.
    const errors::WarningErrorFn failed = rec.pvt ? errors::WarningErrorFn(errors::ErrPvtMovementFailed)
                                                  : errors::WarningErrorFn(errors::ErrStreamMovementFailed);
    for (const auto& f : flags)
      if ((found = devices::CheckErrorFlags(f, devices::FaultFlagPattern(), failed))) break;
  }
  if (!found) {
    const errors::WarningErrorFn interrupted = rec.pvt ? errors::WarningErrorFn(errors::ErrPvtMovementInterrupted)
                                                       : errors::WarningErrorFn(errors::ErrStreamMovementInterrupted);
    for (const auto& f : flags)
      if ((found = devices::CheckErrorFlags(f, InterruptionFlagPattern(), interrupted))) break;
  }
  // Comes last, so that a discontinuity does not hide a fault or an interruption that was flagged
  // along with it.
  if (!found && checkDiscontinuity) {
    for (const auto& f : flags) {
      if (!f.Has("ND")) continue;
      found = rec.pvt ? errors::ErrPvtDiscontinuity() : errors::ErrStreamDiscontinuity();
      break;
    }
  }
  // Flags that led to no error, such as ND when the check was not asked for, stay set on the
  // device.
  if (!found) return nullptr;
  // Clears every axis, not only the one that gave the error, so that the next action does not
  // report the same event again. With axes 1 and 2 and NI on axis 2, both are cleared. If a clear
  // fails, its error replaces the one found.
  for (int32_t axis : axes) {
    auto [cleared, reply, err] = devices::GetAxisWarnings(requests, target.Device, axis, true);
    if (err) {
      failed = true;
      return err;
    }
  }
  return found;
}

std::pair<bool, errors::Err> streamManager::checkIfStreamDisabled(const Target& target, stream& rec) {
  std::string mode;
  if (target.Pvt) {
    auto [info, err] = requestPvtInfo(target);
    if (err) return {false, err};
    mode = info.mode;
  } else {
    auto [info, err] = requestStreamInfo(target);
    if (err) return {false, err};
    mode = info.mode;
  }
  if (mode != "disabled") return {false, nullptr};
  // The device no longer has this setup, so the record drops it too, unless it is already marked
  // disabled.
  if (rec.data.mode != StreamMode::Disabled) rec.setupWithData({});
  return {true, nullptr};
}

errors::Err streamManager::processFBError(const Target& target) {
  auto [info, err] = requestStreamInfo(target);
  if (err) return err;
  // A dash means that the device names no error. The null result sends checkAndClearStreamWarnings
  // on to its general fault check, whereas a failed read is returned as an error and ends it.
  if (info.streamError == "-") return nullptr;
  const std::string reason = StreamFaultReason(info.streamError);
  return errors::ErrStreamExecution(info.streamError, reason);
}

errors::Err streamManager::processPvtFBError(const Target& target) {
  auto [info, err] = requestPvtInfo(target);
  if (err) return err;
  if (info.streamError == "-") return nullptr;
  const std::string reason = StreamFaultReason(info.streamError);
  errors::InvalidPvtPointList points;
  // Each invalid point keeps the index and data that the device reported; with none reported, the
  // error carries an empty list.
  for (const invalidPoint& p : info.invalidPoints) {
    auto item = dto::make_value<dto::ExceptionsInvalidPvtPoint>();
    item->index = p.index;
    item->point = p.data;
    points.push_back(std::move(item));
  }
  return errors::ErrPvtExecution(info.streamError, reason, std::move(points));
}

}  // namespace stream
