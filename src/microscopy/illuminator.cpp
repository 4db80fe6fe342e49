// The illuminator, a device whose axes are lamp channels (recognised by its
// setting "lamp.status"), and the camera trigger, a digital output pulsed
// on and off again.
#include <chrono>
#include <cmath>
#include <thread>

#include "commands/building.h"
#include "commands/replies.h"
#include "commands/singles.h"
#include "devices/waits.h"
#include "errors/errors_detail.h"
#include "microscopy/internal.h"
#include "microscopy/microscopy.h"
#include "utils/format.h"
#include "utils/regex.h"

namespace microscopy {
namespace {

// A lamp reports only these as faults ("WL" is no fault of a lamp).
const utils::Regex& LampFaultPattern() {
  // A function-local static is built once, on the first call, and the heap object behind it
  // outlives the destructors that run at program exit. The pattern is anchored at both ends, so a
  // flag must be exactly F and one word character: "FS" matches, "WR" does not.
  static const utils::Regex& pattern = *new utils::Regex("^(F\\w)$");  // never freed
  return pattern;
}

// Callers hand over the error before testing it for null, so this has to yield false when there is
// no error.
bool ChannelRejected(const errors::Err& err) { return RejectedWith(err, "BADCOMMAND") || RejectedWith(err, "BADDATA"); }

// Lamp state "lamp.status": 2 is on, anything else off.
constexpr int32_t kLampOn = 2;
// The camera trigger's wait is bounded: no pulse is longer than a day.
constexpr double kMaxTriggerWaitMs = 24.0 * 3600 * 1000;

// One axis with the lamp setting is enough. Axis numbers start at 1, and an axis whose info can't
// be read or that has no settings table is passed over, not reported.
bool illuminatorIsIlluminator(const std::shared_ptr<ioc::DeviceInfo>& device) {
  for (size_t axis = 1; axis <= device->GetAxes().size(); axis++) {
    auto [info, err] = device->GetCommandIssuingInfo(static_cast<int32_t>(axis));
    if (!err && info.SettingsTable && info.SettingsTable->GetParamInfo(kLampStatusSetting).second) return true;
  }
  return false;
}

}  // namespace

// Gets the channel's maximum flux, which the intensity methods scale by. The value is kept on the
// device record, so later calls without force send no request. With force the stored value is
// ignored, read again from the device and replaced.
std::pair<IlluminatorChannel, errors::Err> microscopyManager::illuminatorGetChannelInfoBase(
    communication::RequestManager& requests, const common::AxisTargetImpl& channel, bool force) {
  auto [record, err] = devices_.GetUnidentifiedDeviceInfo({channel.InterfaceID, channel.Device});
  if (err) return {{}, err};
  // The axis number is part of the key, so channels of one device don't overwrite each other: axis
  // 3 is stored under "lamp.channel3".
  const std::string slot = utils::Sprintf("lamp.channel%d", channel.Axis);
  if (!force) {
    auto [value, found] = record->GetAssociatedStruct(slot);
    // The slot has to hold an IlluminatorChannel, so no other type may be stored under this key.
    if (found) return {*ioc::SlotAs<IlluminatorChannel>(value), nullptr};
  }
  auto [reply, cerr] = commands::SingleCommandAxis(requests, channel, "get lamp.flux.max");
  if (cerr) return {{}, cerr};
  auto [fluxMax, perr] = reply.DataAsFloat();
  if (perr) return {{}, perr};
  IlluminatorChannel info{fluxMax};
  // Reached only after the reply was received and parsed. A failed refresh therefore leaves an
  // earlier stored value as it was.
  record->AssociateStruct(slot, std::make_shared<IlluminatorChannel>(info));
  return {info, nullptr};
}

// Finds the device by its lamp setting, then reads each channel's maximum flux anew. That
// refreshes the values the intensity methods use later and lets a failing channel end the
// detection. Returns the device's address.
std::pair<int32_t, errors::Err> microscopyManager::illuminatorDetect(communication::RequestManager& requests,
                                                                     int32_t interfaceId, int32_t address) {
  auto [identified, ierr] = devices_.GetAllIdentifiedDevices(interfaceId);
  if (ierr) return {0, ierr};
  auto [found, record, err] =
      locateDeviceBasedOnSetting(requests, identified, kIlluminatorName, kLampStatusSetting, address);
  if (err) return {0, err};
  int64_t channels = 0;
  if (record) {
    // With a device record at hand the axis count is known without a request; otherwise the device
    // itself is asked below.
    channels = static_cast<int64_t>(record->GetAxes().size());
  } else {
    auto [reply, cerr] = commands::SingleCommandDevice(requests, {interfaceId, found}, "get system.axiscount");
    if (cerr) return {0, cerr};
    // A channel per axis: only a count the protocol can address is looped over.
    auto [count, perr] = commands::ReadDeviceCount(reply, "number of axes", commands::kMostAxes);
    if (perr) return {0, perr};
    channels = count;
  }
  for (int64_t ch = 1; ch <= channels; ch++) {
    // The returned info is not needed here. What counts is the stored value that force renews, and
    // the error.
    auto [info, cerr] = illuminatorGetChannelInfoBase(requests, {interfaceId, found, static_cast<int32_t>(ch)}, true);
    // An axis that doesn't know the setting is skipped and the loop goes on. Other failures, a
    // BADDATA rejection among them, end the detection.
    if (RejectedWith(cerr, "BADCOMMAND")) continue;
    if (cerr) return {0, cerr};
  }
  return {found, nullptr};
}

// ---- paths ----------------------------------------------------------------------------------------

std::pair<int32_t, errors::Err> microscopyManager::illuminatorDetectRequest(const dto::FindDeviceRequest& request) {
  auto [requests, err] = devices_.GetRequests(request.interfaceId);
  if (err) return {0, err};
  return illuminatorDetect(*requests, request.interfaceId, request.deviceAddress);
}

errors::Err microscopyManager::illuminatorOn(const dto::ChannelOn& request) {
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return rerr;
  const common::AxisTargetImpl channel{request.interfaceId, request.device, request.axis};
  // This text is sent as it stands when no duration is given; a duration replaces it with a built
  // command.
  std::string command = request.on ? "lamp on" : "lamp off";
  if (request.duration) {
    // A duration of 0 passes this check and is sent to the device.
    if (request.duration->value < 0) return errors::ErrInvalidArgument("Duration must be non-negative.");
    commands::CommandArgImpl duration(request.duration->value, request.duration->unit.value_or(""));
    // The builder puts the duration, in the unit given with it, in place of "?" for this channel.
    // A failure here returns before anything is sent to the lamp.
    auto [text, berr] = devices_.BuildCommand(channel, {"lamp", "on", "?"}, {&duration});
    if (berr) return berr;
    command = text;
  }
  auto [reply, err] = commands::SingleCommandAxis(*requests, channel, command);
  if (ChannelRejected(err))
    return errors::AddToMessage(err, "The channel is likely in fault, not connected, or not supported.");
  if (err) return err;
  // An accepted command may still leave the lamp in fault, so the warning flag of the reply is
  // looked at. "--" means no warning, and a flag starting with N is only a note; both end here
  // without a second request. Flags such as "FS" or "WR" lead to the full query below.
  if (reply.WarningFlag == "--" || (!reply.WarningFlag.empty() && reply.WarningFlag[0] == 'N')) return nullptr;
  auto [flags, warnings, werr] = devices::GetAxisWarnings(*requests, request.device, request.axis, true);
  if (werr) return werr;
  // Only flags matching the lamp's fault pattern become an error. A "WR" brings the code this far
  // but does not fail the call. The lambda copies device and axis so that the error can name the
  // channel.
  return devices::CheckErrorFlags(flags, LampFaultPattern(),
                                  [device = request.device, axis = request.axis](
                                      const std::string& reason, const std::vector<std::string>& all) {
                                    return errors::ErrOperationFailed(reason, all, device, axis);
                                  });
}

errors::Err microscopyManager::illuminatorAllOff(const dto::DeviceEmptyRequest& request) {
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return rerr;
  // One command to the device as a whole switches its channels off, so no loop over the axes is
  // needed. Unlike switching on, no warning flags are checked afterwards.
  auto [reply, err] = commands::SingleCommandDevice(*requests, {request.interfaceId, request.device}, "lamp off");
  if (ChannelRejected(err))
    return errors::AddToMessage(err, "All the channels are likely in fault, not connected, or not supported.");
  return err;
}

std::pair<bool, errors::Err> microscopyManager::illuminatorIsOn(const dto::AxisEmptyRequest& request) {
  auto [reply, err] = commands::SingleRequestAxis(devices_, {request.interfaceId, request.device, request.axis},
                                                  "get lamp.status");
  if (err) return {false, err};
  auto [status, perr] = reply.DataAsInt();
  if (perr) return {false, perr};
  return {status == kLampOn, nullptr};
}

errors::Err microscopyManager::illuminatorSetIntensity(const dto::ChannelSetIntensity& request) {
  // Written as a negated range check so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(request.intensity >= 0 && request.intensity <= 1))
    return errors::ErrInvalidArgument("Intensity must be between 0 and 1.");
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return rerr;
  const common::AxisTargetImpl channel{request.interfaceId, request.device, request.axis};
  auto [info, err] = illuminatorGetChannelInfoBase(*requests, channel, false);
  if (err) return err;
  // The intensity is a fraction of the channel's maximum: with a maximum of 20, an intensity of
  // 0.25 asks for a flux of 5. The maximum is the stored one if there is any, so only the first
  // use costs a request.
  commands::CommandArgImpl flux(info.fluxMax * request.intensity);
  auto [text, berr] = devices_.BuildCommand(channel, {"set", "lamp.flux", "?"}, {&flux});
  if (berr) return berr;
  return commands::SingleCommandAxis(*requests, channel, text).second;
}

std::pair<double, errors::Err> microscopyManager::illuminatorGetIntensity(const dto::AxisEmptyRequest& request) {
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return {0, rerr};
  const common::AxisTargetImpl channel{request.interfaceId, request.device, request.axis};
  auto [info, err] = illuminatorGetChannelInfoBase(*requests, channel, false);
  if (err) return {0, err};
  auto [reply, cerr] = commands::SingleCommandAxis(*requests, channel, "get lamp.flux");
  if (cerr) return {0, cerr};
  auto [flux, perr] = reply.DataAsFloat();
  if (perr) return {0, perr};
  // A channel without any flux reports intensity 0; dividing would give NaN for 0 / 0.
  if (info.fluxMax == 0) return {0, nullptr};
  // The reverse of setting the intensity: a flux of 5 at a maximum of 20 gives 0.25. The result is
  // not limited to 1.
  const double intensity = flux / info.fluxMax;
  // A maximum so close to 0 that the quotient overflows tells no intensity.
  if (!std::isfinite(intensity)) {
    return {0, errors::ErrInvalidData(utils::Sprintf(
                   "The channel reports a flux of %g at a maximum of %g, which gives no finite intensity.", flux,
                   info.fluxMax))};
  }
  return {intensity, nullptr};
}

errors::Err microscopyManager::illuminatorVerify(const dto::DeviceEmptyRequest& request) {
  auto [device, err] = devices_.GetDeviceInfo({request.interfaceId, request.device});
  // With the connection closed the device can't be checked, so the check passes and it is left to
  // later calls to report the closed connection.
  if (err && err->Type() == dto::Errors::ConnectionClosed) return nullptr;
  if (err) return err;
  // The test needs the settings table, so a device not yet identified is let through. Only an
  // identified device without a lamp axis is refused.
  if (!device->IsIdentified() || illuminatorIsIlluminator(device)) return nullptr;
  return errors::ErrInvalidArgument(
      utils::Sprintf("Device with address %d is not an %s.", request.device, kIlluminatorName));
}

// The device gets both edges of the pulse in one schedule, on now and off after the delay. The
// pulse therefore ends without further help from here, and waiting only holds back the caller.
errors::Err microscopyManager::triggerCamera(const dto::MicroscopeTriggerCameraRequest& request) {
  dto::DeviceSetDigitalOutputScheduleRequest schedule;
  schedule.interfaceId = request.interfaceId;
  schedule.device = request.device;
  schedule.channelNumber = request.channelNumber;
  schedule.value = dto::AsciiDigitalOutputAction::On;
  schedule.futureValue = dto::AsciiDigitalOutputAction::Off;
  schedule.delay = request.delay;
  schedule.unit = request.unit;
  if (auto err = deviceIO_.SetDigitalOutputSchedule(schedule)) return err;
  if (!request.wait) return nullptr;
  // Without a unit the delay is taken as milliseconds.
  double ms = request.delay;
  if (!request.unit.empty()) {
    // The schedule has been sent by now, so an error from this conversion concerns the wait, not
    // the pulse.
    auto [converted, err] = units_.ConvertStaticUnit(request.delay, request.unit, "Time:milliseconds");
    if (err) return err;
    ms = converted;
  }
  // Whole milliseconds; nothing to wait for below one, and never a
  // conversion of a value no integer holds.
  if (!(ms >= 1)) return nullptr;
  // Limiting comes before the cast: a day is 86,400,000 ms, which int64_t holds easily, while an
  // infinite or huge delay would not fit.
  if (ms > kMaxTriggerWaitMs) ms = kMaxTriggerWaitMs;
  // Blocks the calling thread. The cast drops the fraction, so 2.9 ms waits for 2 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(ms)));
  return nullptr;
}

}  // namespace microscopy
