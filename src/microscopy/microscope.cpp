// The microscope as a whole: which device plays which part, found from the
// part records in the devices' own storage ("quarn.microscope.part" keys)
// and from the detection of the illuminator and the objective changer;
// homing, the reference check and the description.
#include "commands/singles.h"
#include "devices/waits.h"
#include "logging/log.h"
#include "microscopy/internal.h"
#include "microscopy/microscopy.h"
#include "motion/motion.h"
#include "utils/format.h"
#include "utils/helpers.h"
#include "utils/utf8.h"

namespace microscopy {
namespace {

// Used both to query the devices and to recognise their replies, so the two can't drift apart.
constexpr const char* kPartKey = "quarn.microscope.part";

// A part is absent when its pointer is null or its device number is 0. The null test has to come
// first, as the second half dereferences. The two checks below follow the same rule.
bool IsSetAxis(const dto::value_ptr<dto::AxisAddress>& a) { return a && a->device != 0; }
bool IsSetDevice(const std::optional<int32_t>& d) { return d && *d != 0; }
bool IsSetChannel(const dto::value_ptr<dto::ChannelAddress>& c) { return c && c->device != 0; }

// Keeps the detection type "multiple", so callers can tell this from other failures while the text
// names the part.
errors::Err MultipleParts(const std::string& name) {
  return std::make_shared<errors::DeviceDetectionFailedError>(
      utils::Sprintf("Multiple %s detected. Create the microscope configuration manually.", name.c_str()),
      errors::kDetectionMultiple);
}

// The detection type of a failure, or -1 when it is no detection failure.
int DetectionType(const errors::Err& err) {
  // The cast gives null for other error types and for a null error, and both end as -1. Callers
  // test for a value below 0, so real detection types must not be negative.
  auto* d = dynamic_cast<const errors::DeviceDetectionFailedError*>(err.get());
  return d ? d->ErrType() : -1;
}

dto::value_ptr<dto::AxisAddress> AxisAt(int32_t device, int32_t axis) {
  auto a = std::make_unique<dto::AxisAddress>();
  a->device = device;
  a->axis = axis;
  return dto::value_ptr<dto::AxisAddress>(std::move(a));
}

// "Microscope -> Connection Closed" for a closed connection; other failures
// stay failures.
std::pair<std::string, errors::Err> handleToStringErr(const errors::Err& err) {
  // The error is dereferenced at once, so callers must have checked that there is one.
  if (err->Type() == dto::Errors::ConnectionClosed) return {"Microscope -> Connection Closed", nullptr};
  return {"", err};
}

}  // namespace

// Works in a fixed order: illuminator, stored part records, objective changer, autofocus. The last
// two depend on the focus axis found in the records. Parts that aren't found stay unset, whereas a
// part found twice or a communication failure ends the detection. The config returned beside an
// error may be half filled.
std::pair<dto::MicroscopyMicroscopeConfig, errors::Err> microscopyManager::microscopeDetect(
    const dto::MicroscopeFindRequest& request) {
  dto::MicroscopyMicroscopeConfig config;
  const int32_t iface = request.interfaceId;
  auto [requests, rerr] = devices_.GetRequests(iface);
  if (rerr) return {config, rerr};
  auto [identified, ierr] = devices_.GetAllIdentifiedDevices(iface);
  if (ierr) return {config, ierr};

  auto [illuminator, lerr] = illuminatorDetect(*requests, iface, 0);
  if (lerr) {
    // Three outcomes: several illuminators are reported in the microscope's own words, another
    // detection failure just leaves the part unset, and an error that is no detection failure is
    // passed on.
    const int type = DetectionType(lerr);
    if (type == errors::kDetectionMultiple) return {config, MultipleParts("illuminators")};
    if (type < 0) return {config, lerr};
  } else {
    config.illuminator = illuminator;
  }

  communication::RequestOptions options;
  // Several devices may answer, each with several records, so the request must gather all messages
  // instead of stopping at the first.
  options.CollectMultiple = true;
  auto [messages, merr] = requests->Request(
      communication::Command{0, 0, 0, std::string("storage all print prefix ") + kPartKey}, options);
  // A timeout is taken to mean that there are no part records, which is no error. Other failures
  // end the detection.
  if (merr && merr->Type() != dto::Errors::RequestTimeout) return {config, merr};
  if (merr) messages.clear();

  const std::string entryStart = std::string("set ") + kPartKey;
  const std::string keyWithName = std::string(kPartKey) + ".";
  for (const communication::Response& m : messages) {
    // Replies that aren't info messages carry no record. rfind with position 0 tests for a prefix
    // only and doesn't search the rest of the text.
    if (m.Type != communication::ResponseType::Info || m.Data.rfind(entryStart, 0) != 0) continue;
    const std::vector<std::string> words = utils::SplitAtSpaces(m.Data);
    std::string part;
    std::vector<std::string> further;
    // A record comes in two layouts. In "set quarn.microscope.part focus" the part is the value,
    // so the third word names it; in "set quarn.microscope.part.focus" it is the end of the key.
    // Further words follow the part name in the first layout and the key in the second.
    if (words.size() >= 2 && words[1] == kPartKey) {
      if (words.size() < 3) continue;  // a record without a part name
      part = words[2];
      further.assign(words.begin() + 3, words.end());
    } else if (words.size() >= 2 && words[1].rfind(keyWithName, 0) == 0) {
      // Cuts off the key and its dot, so "quarn.microscope.part.x" leaves "x".
      part = words[1].substr(keyWithName.size());
      further.assign(words.begin() + 2, words.end());
    } else {
      // A longer key such as "quarn.microscope.parts" passes the prefix test above but fits
      // neither layout, so it is ignored.
      continue;
    }
    if (part == "x" || part == "y" || part == "focus") {
      // The reference makes the duplicate check and the assignment below work on the same config
      // member.
      auto& member = part == "x" ? config.xAxis : part == "y" ? config.yAxis : config.focusAxis;
      if (IsSetAxis(member))
        return {config, MultipleParts(part == "x" ? "X axes" : part == "y" ? "Y axes" : "focus axes")};
      // The address is that of the sender: a record marks the device and axis that store it and
      // contains no address itself.
      member = AxisAt(m.Device, m.Axis);
    } else if (part == "filter_changer") {
      if (IsSetDevice(config.filterChanger)) return {config, MultipleParts("filter changers")};
      // Only the device is kept; homing and the reference check use its axis 1.
      config.filterChanger = m.Device;
    } else if (part == "camera_trigger") {
      if (IsSetChannel(config.cameraTrigger)) return {config, MultipleParts("camera triggers")};
      auto trigger = std::make_unique<dto::ChannelAddress>();
      trigger->device = m.Device;
      // Looks for the output channel among the further words, so "do=3" gives channel 3. Other
      // words are skipped, and if "do=" occurs twice the last one counts. Without it the channel
      // keeps its default.
      for (const std::string& w : further) {
        if (w.rfind("do=", 0) != 0) continue;
        auto [channel, perr] = utils::ParseInt32(w.substr(3));
        // A "do=" without a valid number fails the whole detection, and the message quotes the
        // record.
        if (perr) return {config, errors::AddToMessagef(perr, "Cannot parse part reply: %s", utils::PeerText(m.Data).c_str())};
        trigger->channel = channel;
      }
      config.cameraTrigger = dto::value_ptr<dto::ChannelAddress>(std::move(trigger));
    } else {
      // An unknown part name is only logged, so records this code doesn't know don't stop the
      // known parts from being found.
      logging::Printf("Unknown microscope part: %s. Consider updating the library.", m.Data.c_str());
    }
  }

  // The objective changer is addressed together with the focus axis, so without one it isn't
  // looked for and stays unset.
  if (IsSetAxis(config.focusAxis)) {
    auto [turret, terr] = locateDevice(*requests, identified, kTurretName, {kTurretDeviceID}, 0);
    if (terr) {
      // Sorted like the illuminator's failures: several are an error, none leaves the part unset,
      // and anything else is passed on.
      const int type = DetectionType(terr);
      if (type == errors::kDetectionMultiple) return {config, MultipleParts("objective changers")};
      if (type < 0) return {config, terr};
    } else {
      config.objectiveChanger = turret;
      // The changer's data isn't used here; the call is made so that a changer that can't be set
      // up fails now and not at its first use.
      auto [changer, cerr] = getObjectiveChangerBase(
          *requests, {iface, turret, config.focusAxis->device, config.focusAxis->axis}, true);
      if (cerr) return {config, cerr};
    }
  }

  // Autofocus is never searched for. It comes from the request, and a handle of 0 counts as not
  // given.
  if (request.thirdParty && IsSetDevice(request.thirdParty->autofocus)) {
    const int32_t handle = *request.thirdParty->autofocus;
    // Only the error matters: a handle without a provider ends the detection.
    auto [provider, perr] = getAutofocusProvider(handle);
    if (perr) return {config, perr};
    config.autofocus = handle;
    if (IsSetAxis(config.focusAxis)) {
      dto::EmptyAutofocusRequest view;
      view.providerId = handle;
      view.interfaceId = iface;
      view.focusAddress = config.focusAxis->device;
      view.focusAxis = config.focusAxis->axis;
      // An address of 0 stands for a missing objective changer.
      view.turretAddress = IsSetDevice(config.objectiveChanger) ? *config.objectiveChanger : 0;
      // As with the objective changer, the result is dropped and only a failure counts.
      auto [af, afProvider, aerr] = getAutofocus(*requests, view, true);
      if (aerr) return {config, aerr};
    }
  }
  return {config, nullptr};
}

// Homes one axis. Without force the axis is asked for its warnings first, and one that already has
// its reference position is left where it is, so repeated calls cause no movement.
errors::Err microscopyManager::homeAxis(ioc::ASCIICommunicationInterface& connection,
                                        const common::AxisTargetImpl& axis, bool force) {
  if (!force) {
    auto requests = connection.Requests();
    if (!requests) return errors::ErrInternal("The connection has no request manager.");
    auto [flags, reply, err] = devices::GetAxisWarnings(*requests, axis.Device, axis.Axis, true);
    if (err) return err;
    // "WR" is the warning that the axis has no reference position.
    if (!flags.Has("WR")) return nullptr;
  }
  return motion::MoveCommand(connection, {axis.InterfaceID, axis.Device, axis.Axis, true}, "home");
}

// Homes the focus axis first, with the objective changer if there is one, then X, Y and the filter
// changer. The first error returns at once and leaves the parts after it untouched. Unset parts
// are skipped. The config pointer is dereferenced unchecked, so the request must carry one.
errors::Err microscopyManager::microscopeInitialize(const dto::MicroscopeInitRequest& request) {
  logging::Printf("Initializing microscope");
  auto [connection, err] = devices_.GetInterface(request.interfaceId);
  if (err) return err;
  const int32_t iface = request.interfaceId;
  const dto::MicroscopyMicroscopeConfig& config = *request.config;
  if (IsSetAxis(config.focusAxis)) {
    if (IsSetDevice(config.objectiveChanger)) {
      // With an objective changer, both it and the focus axis are handed to one call, and homeAxis
      // isn't used for either.
      const objectiveChangerTarget target{iface, *config.objectiveChanger, config.focusAxis->device,
                                          config.focusAxis->axis};
      // Carries the force flag over into the changer's terms, matching what homeAxis does: home in
      // any case, or only when the reference is missing.
      if (auto e = objectiveChangerChange(*connection, target, 1, nullptr,
                                          request.force ? ChangeMode::HomeAlways : ChangeMode::HomeIfUnreferenced))
        return e;
    } else if (auto e = homeAxis(*connection, {iface, config.focusAxis->device, config.focusAxis->axis}, request.force)) {
      return e;
    }
  }
  if (IsSetAxis(config.xAxis))
    if (auto e = homeAxis(*connection, {iface, config.xAxis->device, config.xAxis->axis}, request.force)) return e;
  if (IsSetAxis(config.yAxis))
    if (auto e = homeAxis(*connection, {iface, config.yAxis->device, config.yAxis->axis}, request.force)) return e;
  // The config stores just a device for the filter changer, so its axis is fixed at 1.
  if (IsSetDevice(config.filterChanger))
    if (auto e = homeAxis(*connection, {iface, *config.filterChanger, 1}, request.force)) return e;
  return nullptr;
}

// Collects the same axes that initializing deals with and asks each for the "WR" warning. Any
// change to the set of parts homed there has to be made here too, or the two disagree.
std::pair<bool, errors::Err> microscopyManager::microscopeIsInitialized(const dto::MicroscopeEmptyRequest& request) {
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return {false, rerr};
  const dto::MicroscopyMicroscopeConfig& config = *request.config;
  std::vector<std::pair<int32_t, int32_t>> axes;
  if (IsSetAxis(config.focusAxis)) {
    // Added only together with a focus axis, as initializing leaves a changer without one alone.
    if (IsSetDevice(config.objectiveChanger)) axes.emplace_back(*config.objectiveChanger, 1);
    axes.emplace_back(config.focusAxis->device, config.focusAxis->axis);
  }
  if (IsSetAxis(config.xAxis)) axes.emplace_back(config.xAxis->device, config.xAxis->axis);
  if (IsSetAxis(config.yAxis)) axes.emplace_back(config.yAxis->device, config.yAxis->axis);
  if (IsSetDevice(config.filterChanger)) axes.emplace_back(*config.filterChanger, 1);
  // Stops at the first axis that lacks its reference or can't be read. A config with no axes sends
  // no request and counts as initialized.
  for (const auto& [device, axis] : axes) {
    auto [flags, reply, err] = devices::GetAxisWarnings(*requests, device, axis, false);
    if (err) return {false, err};
    if (flags.Has("WR")) return {false, nullptr};
  }
  return {true, nullptr};
}

std::pair<std::string, errors::Err> microscopyManager::microscopeToString(const dto::MicroscopeEmptyRequest& request) {
  auto [connection, err] = devices_.GetInterface(request.interfaceId);
  if (err) return handleToStringErr(err);
  const int32_t iface = request.interfaceId;
  const dto::MicroscopyMicroscopeConfig& config = *request.config;
  std::vector<std::string> parts;

  // The two helpers append to parts only on success and hand errors back. They capture by
  // reference, so they may be used only within this call.
  auto deviceText = [&](int32_t device, const std::string& label) -> errors::Err {
    auto [record, rerr] = devices_.GetUnidentifiedDeviceInfo({iface, device});
    if (rerr) return rerr;
    parts.push_back(record->ToString(label));
    return nullptr;
  };
  auto axisText = [&](const dto::AxisAddress& axis, const std::string& label) -> errors::Err {
    auto [record, rerr] = devices_.GetUnidentifiedDeviceInfo({iface, axis.device});
    if (rerr) return rerr;
    auto [text, terr] = record->ToStringAxis(axis.axis, label);
    if (terr) return terr;
    parts.push_back(utils::Sprintf("%s -> %s", text.c_str(), record->ToString("").c_str()));
    return nullptr;
  };

  // Holds the first failure; each later step is skipped once it is set. The order of these lines
  // is the order of the parts in the text.
  errors::Err failure;
  if (!failure && IsSetDevice(config.illuminator)) failure = deviceText(*config.illuminator, "Illuminator");
  if (!failure && IsSetDevice(config.objectiveChanger))
    failure = deviceText(*config.objectiveChanger, "Objective Changer");
  if (!failure && IsSetDevice(config.filterChanger)) failure = deviceText(*config.filterChanger, "Filter Changer");
  if (!failure && IsSetAxis(config.focusAxis)) failure = axisText(*config.focusAxis, "Focus Axis");
  if (!failure && IsSetAxis(config.xAxis)) failure = axisText(*config.xAxis, "X Axis");
  if (!failure && IsSetAxis(config.yAxis)) failure = axisText(*config.yAxis, "Y Axis");
  // Parts gathered so far are dropped on failure. If the connection closes midway, the result is
  // the short "Connection Closed" text and not a partial list.
  if (failure) return handleToStringErr(failure);
  if (IsSetDevice(config.autofocus)) {
    // A handle without a provider is shown as unknown, with its number, and doesn't fail the
    // description.
    auto [provider, found] = GetAutofocusProvider(*config.autofocus);
    parts.push_back("Autofocus -> " +
                    (found ? provider->ToString() : utils::Sprintf("Unknown provider %d", *config.autofocus)));
  }
  // The connection comes first and the parts follow, separated by commas. Without parts the text
  // ends after the connection.
  std::string text = "Microscope -> " + connection->ToString();
  for (const std::string& p : parts) text += ", " + p;
  return {text, nullptr};
}

}  // namespace microscopy
