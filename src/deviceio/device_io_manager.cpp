/*
 * Turns typed I/O requests into text commands for one device, sends them, and turns replies and
 * rejections into results for the host. Channel reads send "io get" directly, while the output
 * setters and the cancel paths first have a builder produce the text and send nothing if that
 * fails. Where a path supplies a replacement, a BADDATA rejection is rewritten into an error about
 * the channel or the array length. Labels go through the storage manager instead, under dotted
 * keys that are split again when they are listed. registerCallbacks ties the methods to gateway
 * paths, and NewDeviceIOManager runs it once the object exists.
 */
#include "deviceio/device_io_manager.h"

#include <charconv>
#include <climits>
#include <functional>
#include <map>
#include <optional>

#include "commands/building.h"
#include "commands/command_error.h"
#include "commands/singles.h"
#include "deviceio/builders.h"
#include "dto/requests_generic.h"
#include "dto/requests_tuning.h"
#include "utils/format.h"
#include "utils/utf8.h"

namespace deviceio {
namespace {

// A rejection of the command by the device with the given reason.
bool RejectedWith(const errors::Err& err, dto::Errors kind) {
  // Both tests are needed: the type says which kind of error it is, the cast says that it came as
  // a rejected command. A null err stops at the first test, so callers may pass the result of a
  // successful request.
  return err && err->Type() == kind && commands::AsCommandFailed(err) != nullptr;
}

// Replaces a BADDATA rejection with the given error; other errors stay.
errors::Err MapBadData(errors::Err err, const std::function<errors::Err()>& replacement) {
  // The replacement is a function so that its message is only built when a BADDATA rejection
  // really occurred. A null err is no rejection and falls through, which lets setters return the
  // result of this call directly, on success too.
  if (RejectedWith(err, dto::Errors::BadData)) return replacement();
  return err;
}

// Channel and type text are captured by value, because the returned function runs after this call
// has ended and its parameters are gone.
std::function<errors::Err()> ChannelOutOfRange(int32_t channel, std::string typeText) {
  return [channel, typeText] { return errors::ErrChannelOutOfRange(channel, typeText); };
}

// As above, the message is copied into the function so that it lives as long as the function does.
std::function<errors::Err()> InvalidArgument(std::string message) {
  return [message] { return errors::ErrInvalidArgument(message); };
}

// The schedule flag names both lists, since either may have the wrong length. For example (true,
// false) gives "Values and FutureValues array length must be equal to the number of digital output
// channels on this device."
std::string ArrayLengthMessage(bool schedule, bool analog) {
  return utils::Sprintf("%s array length must be equal to the number of %s output channels on this device.",
                        schedule ? "Values and FutureValues" : "Values", analog ? "analog" : "digital");
}

// Wraps plain numbers one by one without changing count or order. Both matter: the device judges
// the number of values it receives, and a position in the list stands for an output.
std::vector<dto::Measurement> NativeValues(const std::vector<double>& values) {
  std::vector<dto::Measurement> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(NativeValue(v));
  return out;
}

// Empty parts are kept, so positions stay meaningful: "a..b" gives "a", "" and "b", and an empty
// key gives one empty part. The result therefore holds at least one element.
std::vector<std::string> SplitDots(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    // Without a further dot, the count computed from npos is still larger than what remains, and
    // substr cuts it to the end of the key. That is how the last part is taken before the loop
    // ends.
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Accepts the text only if the number uses up every character: "12" passes, while "12a", "+3" and
// " 3" fail, as does a number too large for int32_t. A leading minus is accepted by from_chars.
// For "12a" the 12 has already been written to out, so callers must look at the result first.
bool ParseChannel(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

// The match is exact and case-sensitive. These words have to stay the same as the ones
// dto::IoLabelKey puts into keys, or labels already stored would vanish from the listing.
std::optional<dto::AsciiIoPortType> PortTypeOfWord(const std::string& word) {
  if (word == "ai") return dto::AsciiIoPortType::AnalogInput;
  if (word == "ao") return dto::AsciiIoPortType::AnalogOutput;
  if (word == "di") return dto::AsciiIoPortType::DigitalInput;
  if (word == "do") return dto::AsciiIoPortType::DigitalOutput;
  return std::nullopt;
}

// Drops whatever axis notion the caller has and addresses axis 0, which is the device as a whole.
// Labels and the filter setting both use it, so writing and reading a label reach the same
// storage.
common::AxisTargetImpl DeviceItself(const common::DeviceTargetImpl& target) {
  return {target.InterfaceID, target.Device, 0};
}

}  // namespace

std::pair<std::string, errors::Err> ioLabelKey(dto::AsciiIoPortType portType, int32_t channel) {
  return dto::IoLabelKey(portType, channel);
}

// For the pair "quarn.label.io.ai.3" the parts at index 3 and 4 are "ai" and "3", giving analog
// input 3. The result follows the text order of the map keys, not the channel numbers, so channel
// 10 of a kind comes before channel 2.
std::vector<dto::AsciiIoPortLabel> labelsFromPairs(const std::map<std::string, std::string>& pairs) {
  std::vector<dto::AsciiIoPortLabel> labels;
  for (const auto& [key, value] : pairs) {
    const std::vector<std::string> parts = SplitDots(key);
    // This guard is what makes the access to index 3 and 4 valid. Longer keys pass too and their
    // further parts are ignored, so "quarn.label.io.do.2.x" is listed as digital output 2.
    if (parts.size() < 5) continue;
    const auto portType = PortTypeOfWord(parts[3]);
    int32_t channel = 0;
    // The port type must be tested before it is dereferenced below. A foreign key is skipped
    // instead of failing the listing, so one odd entry does not hide the labels next to it.
    if (!portType || !ParseChannel(parts[4], &channel)) continue;
    dto::AsciiIoPortLabel label;
    label.portType = *portType;
    label.channelNumber = channel;
    label.label = value;
    labels.push_back(std::move(label));
  }
  return labels;
}

std::unique_ptr<deviceIOManager> NewDeviceIOManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                    ioc::StorageManager& storage) {
  // The handlers capture the object's address, so registration comes after the object has its
  // final place on the heap. Handing on the unique_ptr does not move the object itself, but the
  // manager has to stay alive as long as the gateway may call its handlers.
  auto m = std::make_unique<deviceIOManager>(gateway, devices, storage);
  m->registerCallbacks();
  return m;
}

// ---- channel information ------------------------------------------------------------------------

std::pair<dto::AsciiDeviceIOInfo, errors::Err> deviceIOManager::GetIOInfo(const common::DeviceTargetImpl& target) {
  // The counts are filled in only after the whole reply has passed its checks, so an error never
  // comes with half of them set.
  dto::AsciiDeviceIOInfo info;
  auto [reply, err] = commands::SingleRequestDevice(devices_, target, "io info");
  // This case has to come before the general error branch, which would otherwise report a device
  // without the command as failed.
  if (RejectedWith(err, dto::Errors::BadCommand)) {
    err = nullptr;  // a device without I/O: every count is 0
  } else if (err) {
    return {info, err};
  } else {
    auto [numbers, perr] = reply.DataAsIntArray(false);
    if (perr) return {info, perr};
    // A shorter reply would make the fixed indexes below run past the end. More than four numbers
    // are accepted and the rest is ignored.
    if (numbers.size() < 4)
      return {info, errors::ErrInvalidData("Invalid reply data: expected four channel counts, got \"" + utils::PeerText(reply.Data) +
                                           "\".")};
    // The numbers are parsed as 64-bit values, so the range is checked before the casts below
    // narrow them; a count beyond INT32_MAX would otherwise turn into a different number
    // unnoticed.
    for (int64_t n : numbers)
      if (n < 0 || n > INT32_MAX)
        return {info, errors::ErrInvalidData("Invalid reply data: channel count out of range in \"" + utils::PeerText(reply.Data) +
                                             "\".")};
    // The device lists outputs before inputs and analog before digital. A reply of "1 4 2 8" means
    // 1 analog output, 4 analog inputs, 2 digital outputs and 8 digital inputs.
    info.numberAnalogOutputs = static_cast<int32_t>(numbers[0]);
    info.numberAnalogInputs = static_cast<int32_t>(numbers[1]);
    info.numberDigitalOutputs = static_cast<int32_t>(numbers[2]);
    info.numberDigitalInputs = static_cast<int32_t>(numbers[3]);
  }
  return {info, nullptr};
}

// ---- reading ------------------------------------------------------------------------------------

std::pair<std::vector<dto::qbool>, errors::Err> deviceIOManager::GetAllDigitalIO(
    const dto::DeviceGetAllDigitalIORequest& request) {
  // The channel type is pasted into the command text as it is, so it is checked before the command
  // is put together.
  if (auto err = request.CheckChannelType()) return {{}, err};
  auto [reply, err] = commands::SingleRequestDevice(devices_, request, "io get " + request.channelType);
  if (err) return {{}, err};
  auto [numbers, perr] = reply.DataAsIntArray(false);
  if (perr) return {{}, perr};
  std::vector<dto::qbool> values;
  values.reserve(numbers.size());
  // Only the number 1 counts as on; another number reads as off and is not treated as an error.
  // GetDigitalIO uses the same rule.
  for (int64_t n : numbers) values.emplace_back(n == 1);
  return {values, nullptr};
}

std::pair<std::vector<double>, errors::Err> deviceIOManager::GetAllAnalogIO(
    const dto::DeviceGetAllAnalogIORequest& request) {
  // Works like GetAllDigitalIO up to the reply, but the values are fractional, so the data goes to
  // the float parser. Its pair of values and error is returned unchanged.
  if (auto err = request.CheckChannelType()) return {{}, err};
  auto [reply, err] = commands::SingleRequestDevice(devices_, request, "io get " + request.channelType);
  if (err) return {{}, err};
  return communication::DataStringAsFloatArray(reply.Data, false);
}

std::pair<bool, errors::Err> deviceIOManager::GetDigitalIO(const dto::DeviceGetDigitalIORequest& request) {
  if (auto err = request.CheckChannelType()) return {false, err};
  const std::string& type = request.channelType;
  auto [reply, err] = commands::SingleRequestDevice(
      devices_, request, utils::Sprintf("io get %s %d", type.c_str(), request.channelNumber));
  // The type was checked above, so a BADDATA answer to, say, "io get di 9" is put down to the
  // channel number. Other errors, such as a time-out, reach the caller unchanged.
  if (err) return {false, MapBadData(err, ChannelOutOfRange(request.channelNumber, type))};
  auto [n, perr] = reply.DataAsInt();
  if (perr) return {false, perr};
  return {n == 1, nullptr};
}

std::pair<double, errors::Err> deviceIOManager::GetAnalogIO(const dto::DeviceGetAnalogIORequest& request) {
  // Follows the steps of GetDigitalIO, with the same reading of BADDATA, but leaves the number as
  // a float. A reply that cannot be parsed comes back in the error half of the returned pair.
  if (auto err = request.CheckChannelType()) return {0, err};
  const std::string& type = request.channelType;
  auto [reply, err] = commands::SingleRequestDevice(
      devices_, request, utils::Sprintf("io get %s %d", type.c_str(), request.channelNumber));
  if (err) return {0, MapBadData(err, ChannelOutOfRange(request.channelNumber, type))};
  return reply.DataAsFloat();
}

// ---- digital outputs ----------------------------------------------------------------------------

errors::Err deviceIOManager::SetDigitalOutput(const dto::DeviceSetDigitalOutputRequest& request) {
  // An absent delay asks for the plain form of the command. Off fills the position where
  // SetDigitalOutputSchedule passes the request's future value.
  auto [text, err] = BuildSetDigitalOutputCommand(devices_, request, request.channelNumber, request.value,
                                                  std::nullopt, dto::AsciiDigitalOutputAction::Off);
  if (err) return err;
  auto [reply, serr] = commands::SingleRequestDevice(devices_, request, text);
  // A successful send gives a null error, which MapBadData hands back, so this line covers both
  // outcomes.
  return MapBadData(serr, ChannelOutOfRange(request.channelNumber, "do"));
}

errors::Err deviceIOManager::SetDigitalOutputSchedule(const dto::DeviceSetDigitalOutputScheduleRequest& request) {
  // Uses the builder of SetDigitalOutput, but with a delay made from the number and its unit and
  // with the value to follow after it. A delay that cannot be built into the command ends here,
  // before the output has changed.
  auto [text, err] = BuildSetDigitalOutputCommand(devices_, request, request.channelNumber, request.value,
                                                  DelayOf(request.delay, request.unit), request.futureValue);
  if (err) return err;
  auto [reply, serr] = commands::SingleRequestDevice(devices_, request, text);
  return MapBadData(serr, ChannelOutOfRange(request.channelNumber, "do"));
}

errors::Err deviceIOManager::SetAllDigitalOutputs(const dto::DeviceSetAllDigitalOutputsRequest& request) {
  // The whole port goes out in one command, so the outputs are not set by separate requests. The
  // empty list stands where the schedule variant passes its future values.
  auto [text, err] = BuildSetDigitalPortOutputCommand(devices_, request, request.values, std::nullopt, {});
  if (err) return err;
  auto [reply, serr] = commands::SingleRequestDevice(devices_, request, text);
  // The values are not counted here. BADDATA on this path is read as a wrong number of values, and
  // the message tells the caller which length is needed.
  return MapBadData(serr, InvalidArgument(ArrayLengthMessage(false, false)));
}

errors::Err deviceIOManager::SetAllDigitalOutputsSchedule(
    const dto::DeviceSetAllDigitalOutputsScheduleRequest& request) {
  // Both lists travel in the same command as the delay. The flag true in the error below makes the
  // message name both of them, since the rejection does not say which one had the wrong length.
  auto [text, err] = BuildSetDigitalPortOutputCommand(devices_, request, request.values,
                                                      DelayOf(request.delay, request.unit), request.futureValues);
  if (err) return err;
  auto [reply, serr] = commands::SingleRequestDevice(devices_, request, text);
  return MapBadData(serr, InvalidArgument(ArrayLengthMessage(true, false)));
}

// ---- analog outputs -----------------------------------------------------------------------------

errors::Err deviceIOManager::SetAnalogOutput(const dto::DeviceSetAnalogOutputRequest& request) {
  // Delay and future value are both absent, which separates this call from the one in
  // SetAnalogOutputSchedule. The number is wrapped as a native value, so no unit conversion is
  // asked for.
  auto [text, err] = BuildSetAnalogOutputCommand(devices_, request, request.channelNumber,
                                                 NativeValue(request.value), std::nullopt, std::nullopt);
  if (err) return err;
  // A rejection reaches the caller as the reply check maps it.
  return commands::SingleRequestDevice(devices_, request, text).second;
}

errors::Err deviceIOManager::SetAnalogOutputSchedule(const dto::DeviceSetAnalogOutputScheduleRequest& request) {
  // The present and the future value are both native; only the delay carries a unit. Unlike the
  // unscheduled setter, this one turns BADDATA into a channel error for "ao".
  auto [text, err] =
      BuildSetAnalogOutputCommand(devices_, request, request.channelNumber, NativeValue(request.value),
                                  DelayOf(request.delay, request.unit), NativeValue(request.futureValue));
  if (err) return err;
  auto [reply, serr] = commands::SingleRequestDevice(devices_, request, text);
  return MapBadData(serr, ChannelOutOfRange(request.channelNumber, "ao"));
}

errors::Err deviceIOManager::SetAllAnalogOutputs(const dto::DeviceSetAllAnalogOutputsRequest& request) {
  // The wrapped list keeps the caller's length, so a list of the wrong size reaches the device,
  // whose rejection becomes the length error below.
  auto [text, err] =
      BuildSetAnalogPortOutputCommand(devices_, request, NativeValues(request.values), std::nullopt, std::nullopt);
  if (err) return err;
  auto [reply, serr] = commands::SingleRequestDevice(devices_, request, text);
  return MapBadData(serr, InvalidArgument(ArrayLengthMessage(false, true)));
}

errors::Err deviceIOManager::SetAllAnalogOutputsSchedule(const dto::DeviceSetAllAnalogOutputsScheduleRequest& request) {
  // The delay applies to the port as a whole: one delay serves the complete list of future values,
  // and there is no delay per channel.
  auto [text, err] = BuildSetAnalogPortOutputCommand(devices_, request, NativeValues(request.values),
                                                     DelayOf(request.delay, request.unit),
                                                     NativeValues(request.futureValues));
  if (err) return err;
  auto [reply, serr] = commands::SingleRequestDevice(devices_, request, text);
  return MapBadData(serr, InvalidArgument(ArrayLengthMessage(true, true)));
}

// ---- schedules ----------------------------------------------------------------------------------

errors::Err deviceIOManager::CancelOutputSchedule(const dto::DeviceCancelOutputScheduleRequest& request) {
  // The channel is checked before building because CancelAllOutputsSchedule hands channel 0 to the
  // same builder for its whole-port form.
  if (auto err = request.CheckChannel()) return err;
  const std::string kind = request.analog ? "ao" : "do";
  auto [text, err] = BuildCancelOutputScheduleCommand(
      request.analog ? dto::AsciiIoPortType::AnalogOutput : dto::AsciiIoPortType::DigitalOutput,
      request.channelNumber, {});
  if (err) return err;
  auto [reply, serr] = commands::SingleRequestDevice(devices_, request, text);
  return MapBadData(serr, ChannelOutOfRange(request.channelNumber, kind));
}

errors::Err deviceIOManager::CancelAllOutputsSchedule(const dto::DeviceCancelAllOutputsScheduleRequest& request) {
  // Channel 0 together with the list selects the form for several outputs. An empty list is a
  // valid length here, unlike in the setters, as the message below tells the caller.
  auto [text, err] = BuildCancelOutputScheduleCommand(
      request.analog ? dto::AsciiIoPortType::AnalogOutput : dto::AsciiIoPortType::DigitalOutput, 0,
      request.channels);
  if (err) return err;
  auto [reply, serr] = commands::SingleRequestDevice(devices_, request, text);
  return MapBadData(serr, InvalidArgument(utils::Sprintf(
                              "Channel array length must be 0 or equal to the number of %s output channels on "
                              "this device.",
                              request.analog ? "analog" : "digital")));
}

// ---- analog input filter ------------------------------------------------------------------------

errors::Err deviceIOManager::SetLowpassFilter(const dto::DeviceSetLowpassFilterRequest& request) {
  // The argument is passed on by address, so it has to stay in scope until BuildCommand has
  // returned. It takes the place of the "?" word, with the cutoff frequency in the unit the caller
  // chose.
  const commands::CommandArgImpl frequency(request.cutoffFrequency, request.unit);
  auto [text, err] = devices_.BuildCommand(DeviceItself(request), {"set", request.SettingName(), "?"}, {&frequency});
  if (err) return err;
  return commands::SingleRequestDevice(devices_, request, text).second;
}

// ---- labels -------------------------------------------------------------------------------------

errors::Err deviceIOManager::SetIoLabel(const dto::SetIoPortLabelRequest& request) {
  // The key is built first, so a port type without a kind word fails before storage is touched.
  auto [key, err] = ioLabelKey(request.portType, request.channelNumber);
  if (err) return err;
  // Removing a label erases its key, so the label no longer shows up in the listing. Only the
  // error half of the result of Erase is handed on.
  if (request.RemovesLabel()) return storage_.Erase(DeviceItself(request), key).second;
  // The dereference relies on RemovesLabel having answered true for a request without a label, so
  // the two lines must keep this order.
  return storage_.SetStorage(DeviceItself(request), key, *request.label, true);
}

std::pair<std::string, errors::Err> deviceIOManager::GetIoLabel(const dto::GetIoPortLabelRequest& request) {
  // Builds the key the same way as SetIoLabel, which is what makes a stored label findable.
  // Storage errors are returned as they come.
  auto [key, err] = ioLabelKey(request.portType, request.channelNumber);
  if (err) return {"", err};
  return storage_.GetStorage(DeviceItself(request), key, true);
}

std::pair<std::vector<dto::AsciiIoPortLabel>, errors::Err> deviceIOManager::GetAllIoLabels(
    const common::DeviceTargetImpl& target) {
  // The prefix only narrows the search. labelsFromPairs still sorts out keys that start alike but
  // name no kind or channel.
  auto [pairs, err] = storage_.ListKeyValuePairs(DeviceItself(target), dto::kIoLabelKeyPrefix, true);
  if (err) return {{}, err};
  return {labelsFromPairs(pairs), nullptr};
}

// ---- request paths ------------------------------------------------------------------------------

void deviceIOManager::registerCallbacks() {
  // Turns the error of a method without a result into a reply: the error itself, or an empty reply
  // on success. The handlers below copy it, because this local variable is gone by the time the
  // gateway calls them.
  auto none = [](errors::Err err) -> gateway::Reply {
    if (err) return err;
    return gateway::Reply{};
  };
  // Handlers with a result check the error first and only then create the response object, so a
  // failed request never returns a partly filled one. They capture this, which ties them to the
  // lifetime of the manager.
  gateway_.Register<dto::DeviceGetAllDigitalIORequest, dto::DeviceGetAllDigitalIOResponse>(
      "device/get_all_digital_io", [this](dto::DeviceGetAllDigitalIORequest& req) -> gateway::Reply {
        auto [values, err] = GetAllDigitalIO(req);
        if (err) return err;
        auto out = std::make_unique<dto::DeviceGetAllDigitalIOResponse>();
        out->values = std::move(values);
        return out;
      });
  gateway_.Register<dto::DeviceGetAllAnalogIORequest, dto::DeviceGetAllAnalogIOResponse>(
      "device/get_all_analog_io", [this](dto::DeviceGetAllAnalogIORequest& req) -> gateway::Reply {
        auto [values, err] = GetAllAnalogIO(req);
        if (err) return err;
        auto out = std::make_unique<dto::DeviceGetAllAnalogIOResponse>();
        out->values = std::move(values);
        return out;
      });
  gateway_.Register<dto::DeviceGetDigitalIORequest, dto::BoolResponse>(
      "device/get_digital_io", [this](dto::DeviceGetDigitalIORequest& req) -> gateway::Reply {
        auto [value, err] = GetDigitalIO(req);
        if (err) return err;
        auto out = std::make_unique<dto::BoolResponse>();
        out->value = value;
        return out;
      });
  gateway_.Register<dto::DeviceGetAnalogIORequest, dto::DoubleResponse>(
      "device/get_analog_io", [this](dto::DeviceGetAnalogIORequest& req) -> gateway::Reply {
        auto [value, err] = GetAnalogIO(req);
        if (err) return err;
        auto out = std::make_unique<dto::DoubleResponse>();
        out->value = value;
        return out;
      });
  gateway_.Register<dto::DeviceSetAllDigitalOutputsRequest>(
      "device/set_all_digital_outputs",
      [this, none](dto::DeviceSetAllDigitalOutputsRequest& req) -> gateway::Reply {
        return none(SetAllDigitalOutputs(req));
      });
  gateway_.Register<dto::DeviceSetAllDigitalOutputsScheduleRequest>(
      "device/set_all_digital_outputs_schedule",
      [this, none](dto::DeviceSetAllDigitalOutputsScheduleRequest& req) -> gateway::Reply {
        return none(SetAllDigitalOutputsSchedule(req));
      });
  gateway_.Register<dto::DeviceCancelAllOutputsScheduleRequest>(
      "device/cancel_all_outputs_schedule",
      [this, none](dto::DeviceCancelAllOutputsScheduleRequest& req) -> gateway::Reply {
        return none(CancelAllOutputsSchedule(req));
      });
  gateway_.Register<dto::DeviceSetAllAnalogOutputsRequest>(
      "device/set_all_analog_outputs", [this, none](dto::DeviceSetAllAnalogOutputsRequest& req) -> gateway::Reply {
        return none(SetAllAnalogOutputs(req));
      });
  gateway_.Register<dto::DeviceSetAllAnalogOutputsScheduleRequest>(
      "device/set_all_analog_outputs_schedule",
      [this, none](dto::DeviceSetAllAnalogOutputsScheduleRequest& req) -> gateway::Reply {
        return none(SetAllAnalogOutputsSchedule(req));
      });
  gateway_.Register<dto::DeviceSetDigitalOutputRequest>(
      "device/set_digital_output", [this, none](dto::DeviceSetDigitalOutputRequest& req) -> gateway::Reply {
        return none(SetDigitalOutput(req));
      });
  gateway_.Register<dto::DeviceSetDigitalOutputScheduleRequest>(
      "device/set_digital_output_schedule",
      [this, none](dto::DeviceSetDigitalOutputScheduleRequest& req) -> gateway::Reply {
        return none(SetDigitalOutputSchedule(req));
      });
  gateway_.Register<dto::DeviceCancelOutputScheduleRequest>(
      "device/cancel_output_schedule", [this, none](dto::DeviceCancelOutputScheduleRequest& req) -> gateway::Reply {
        return none(CancelOutputSchedule(req));
      });
  gateway_.Register<dto::DeviceSetAnalogOutputRequest>(
      "device/set_analog_output", [this, none](dto::DeviceSetAnalogOutputRequest& req) -> gateway::Reply {
        return none(SetAnalogOutput(req));
      });
  gateway_.Register<dto::DeviceSetAnalogOutputScheduleRequest>(
      "device/set_analog_output_schedule",
      [this, none](dto::DeviceSetAnalogOutputScheduleRequest& req) -> gateway::Reply {
        return none(SetAnalogOutputSchedule(req));
      });
  // The request itself serves as the device target, as it carries nothing else. The counts need no
  // separate response type, because the info structure is the reply.
  gateway_.Register<dto::DeviceEmptyRequest, dto::AsciiDeviceIOInfo>(
      "device/get_io_info", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        auto [info, err] = GetIOInfo(req);
        if (err) return err;
        return std::make_unique<dto::AsciiDeviceIOInfo>(std::move(info));
      });
  gateway_.Register<dto::SetIoPortLabelRequest>(
      "device/set_io_label",
      [this, none](dto::SetIoPortLabelRequest& req) -> gateway::Reply { return none(SetIoLabel(req)); });
  gateway_.Register<dto::GetIoPortLabelRequest, dto::StringResponse>(
      "device/get_io_label", [this](dto::GetIoPortLabelRequest& req) -> gateway::Reply {
        auto [label, err] = GetIoLabel(req);
        if (err) return err;
        auto out = std::make_unique<dto::StringResponse>();
        out->value = std::move(label);
        return out;
      });
  gateway_.Register<dto::DeviceEmptyRequest, dto::GetAllIoPortLabelsResponse>(
      "device/get_all_io_labels", [this](dto::DeviceEmptyRequest& req) -> gateway::Reply {
        auto [labels, err] = GetAllIoLabels(req);
        if (err) return err;
        auto out = std::make_unique<dto::GetAllIoPortLabelsResponse>();
        // The response holds wrapped values, so the plain labels are moved over one at a time, in
        // the order labelsFromPairs produced.
        for (auto& l : labels) out->labels.push_back(dto::make_value<dto::AsciiIoPortLabel>(std::move(l)));
        return out;
      });
  gateway_.Register<dto::DeviceSetLowpassFilterRequest>(
      "device/set_lowpass_filter",
      [this, none](dto::DeviceSetLowpassFilterRequest& req) -> gateway::Reply { return none(SetLowpassFilter(req)); });
}

}  // namespace deviceio
