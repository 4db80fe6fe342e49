// I/O actions placed in a stream or PVT sequence: outputs set at once or on
// a schedule, cancelled schedules and waits for inputs. The output texts are
// those of the device I/O commands; they are built (and checked) before the
// stream record is looked up, so a refused request creates nothing. Each
// request sends one action with no mode check of its own: the device judges
// whether its stream takes it.
#include <optional>

#include "deviceio/builders.h"
#include "stream/stream.h"
#include "utils/format.h"

namespace stream {

namespace {

// The output builders address a device, so only the interface and device numbers are passed on;
// the stream number and the PVT flag stay with the original target.
common::DeviceTargetImpl IoDeviceOf(const common::StreamTargetImpl& target) {
  return common::DeviceTargetImpl(target.InterfaceID, target.Device);
}

// Keeps the order and count of the request, so entry i of the result still belongs to the same
// output of the port as entry i of the input. An empty list stays empty.
std::vector<dto::Measurement> NativeIoValues(const std::vector<double>& values) {
  std::vector<dto::Measurement> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(deviceio::NativeValue(v));
  return out;
}

}  // namespace

// Takes a builder's result as it comes, text and error together, so callers can nest the builder
// call in the argument list. An error ends the request here and streamActions is not reached.
// Otherwise the finished text becomes the template of a single action that has no arguments to
// fill in.
errors::Err streamManager::streamIOCommand(const Target& target, std::pair<std::string, errors::Err> built) {
  if (built.second) return built.second;
  return streamActions(target, {streamAction{std::move(built.first), {}, {}}}, {}, false);
}

// The condition is plain text, so no builder is involved and the error half of the pair is null.
// The device compares with a number: waiting for channel 3 to be on gives "wait io di 3 == 1", and
// for off "wait io di 3 == 0".
errors::Err streamManager::waitDigitalInput(const dto::StreamWaitDigitalInputRequest& request) {
  return streamIOCommand(
      request, {utils::Sprintf("wait io di %d == %d", request.channelNumber, request.value ? 1 : 0), nullptr});
}

// Unlike the digital wait, this one goes to streamActions as a word template with an argument,
// because the analog value is a number that still has to be formatted for the device.
errors::Err streamManager::waitAnalogInput(const dto::StreamWaitAnalogInputRequest& request) {
  streamAction action;
  // The closing "?" is the place of the single argument pushed below; the two must stay matched in
  // number and order.
  action.templ = {"wait", "io", "ai", std::to_string(request.channelNumber), request.DeviceCondition(), "?"};
  // Stream axis 0 without a setting: the value goes unconverted and the
  // device's command tree formats it.
  action.arguments.push_back(streamArgImpl(request.value, "", 0, ""));
  return streamActions(request, {std::move(action)}, {}, false);
}

// Uses the same builder as the scheduled form, with no delay. The last parameter is the future
// value; it simply repeats the value being set.
errors::Err streamManager::setDigitalOutput(const dto::StreamSetDigitalOutputRequest& request) {
  return streamIOCommand(request, deviceio::BuildSetDigitalOutputCommand(devices_, IoDeviceOf(request),
                                                                         request.channelNumber, request.value,
                                                                         std::nullopt, request.value));
}

// The whole-port form without a schedule: no delay, and an empty list of future values.
errors::Err streamManager::setAllDigitalOutputs(const dto::StreamSetAllDigitalOutputsRequest& request) {
  return streamIOCommand(request, deviceio::BuildSetDigitalPortOutputCommand(devices_, IoDeviceOf(request),
                                                                             request.values, std::nullopt, {}));
}

// Sets the value now and the future value once the delay has passed. DelayOf joins the number and
// its unit into the one delay argument the builder takes.
errors::Err streamManager::setDigitalOutputSchedule(const dto::StreamSetDigitalOutputScheduleRequest& request) {
  return streamIOCommand(
      request, deviceio::BuildSetDigitalOutputCommand(devices_, IoDeviceOf(request), request.channelNumber,
                                                      request.value, deviceio::DelayOf(request.delay, request.unit),
                                                      request.futureValue));
}

errors::Err streamManager::setAllDigitalOutputsSchedule(
    const dto::StreamSetAllDigitalOutputsScheduleRequest& request) {
  return streamIOCommand(request, deviceio::BuildSetDigitalPortOutputCommand(
                                      devices_, IoDeviceOf(request), request.values,
                                      deviceio::DelayOf(request.delay, request.unit), request.futureValues));
}

// The request carries a bare number while the builder takes a measurement, so NativeValue wraps
// it. Delay and future value are both left out, which makes this the immediate form.
errors::Err streamManager::setAnalogOutput(const dto::StreamSetAnalogOutputRequest& request) {
  return streamIOCommand(request, deviceio::BuildSetAnalogOutputCommand(
                                      devices_, IoDeviceOf(request), request.channelNumber,
                                      deviceio::NativeValue(request.value), std::nullopt, std::nullopt));
}

errors::Err streamManager::setAllAnalogOutputs(const dto::StreamSetAllAnalogOutputsRequest& request) {
  return streamIOCommand(request, deviceio::BuildSetAnalogPortOutputCommand(
                                      devices_, IoDeviceOf(request), NativeIoValues(request.values), std::nullopt,
                                      std::nullopt));
}

errors::Err streamManager::setAnalogOutputSchedule(const dto::StreamSetAnalogOutputScheduleRequest& request) {
  return streamIOCommand(request, deviceio::BuildSetAnalogOutputCommand(
                                      devices_, IoDeviceOf(request), request.channelNumber,
                                      deviceio::NativeValue(request.value),
                                      deviceio::DelayOf(request.delay, request.unit),
                                      deviceio::NativeValue(request.futureValue)));
}

// Both lists go through NativeIoValues and keep their order, so values[i] and futureValues[i]
// describe the same output before and after the delay.
errors::Err streamManager::setAllAnalogOutputsSchedule(const dto::StreamSetAllAnalogOutputsScheduleRequest& request) {
  return streamIOCommand(request, deviceio::BuildSetAnalogPortOutputCommand(
                                      devices_, IoDeviceOf(request), NativeIoValues(request.values),
                                      deviceio::DelayOf(request.delay, request.unit),
                                      NativeIoValues(request.futureValues)));
}

errors::Err streamManager::cancelOutputSchedule(const dto::StreamCancelOutputScheduleRequest& request) {
  const auto type = request.analog ? dto::AsciiIoPortType::AnalogOutput : dto::AsciiIoPortType::DigitalOutput;
  // Channel 0 is what cancelAllOutputsSchedule hands to the same builder for the whole port. It
  // has to be stopped here, or a request for one channel would turn into a request for all of
  // them.
  if (request.channelNumber <= 0)
    return errors::ErrChannelOutOfRange(request.channelNumber, request.analog ? "AnalogOutput" : "DigitalOutput");
  return streamIOCommand(request, deviceio::BuildCancelOutputScheduleCommand(type, request.channelNumber, {}));
}

// Channel 0 selects the port form of the command, and the channel list from the request goes along
// with it.
errors::Err streamManager::cancelAllOutputsSchedule(const dto::StreamCancelAllOutputsScheduleRequest& request) {
  const auto type = request.analog ? dto::AsciiIoPortType::AnalogOutput : dto::AsciiIoPortType::DigitalOutput;
  return streamIOCommand(request, deviceio::BuildCancelOutputScheduleCommand(type, 0, request.channels));
}

void streamManager::registerStreamIOCallbacks() {
// Ties a path to a request record and the member function that handles it; the error the function
// returns becomes the reply. Record and op must agree, since the lambda passes the record straight
// to op.
#define QRN_STREAM_IO_PATH(path, Record, op) \
  gateway_.Register<dto::Record>(path, [this](dto::Record& req) -> gateway::Reply { return op(req); })
  QRN_STREAM_IO_PATH("device/stream_wait_digital_input", StreamWaitDigitalInputRequest, waitDigitalInput);
  QRN_STREAM_IO_PATH("device/stream_wait_analog_input", StreamWaitAnalogInputRequest, waitAnalogInput);
  QRN_STREAM_IO_PATH("device/stream_set_digital_output", StreamSetDigitalOutputRequest, setDigitalOutput);
  QRN_STREAM_IO_PATH("device/stream_set_all_digital_outputs", StreamSetAllDigitalOutputsRequest,
                     setAllDigitalOutputs);
  QRN_STREAM_IO_PATH("device/stream_set_digital_output_schedule", StreamSetDigitalOutputScheduleRequest,
                     setDigitalOutputSchedule);
  QRN_STREAM_IO_PATH("device/stream_set_all_digital_outputs_schedule", StreamSetAllDigitalOutputsScheduleRequest,
                     setAllDigitalOutputsSchedule);
  QRN_STREAM_IO_PATH("device/stream_set_analog_output", StreamSetAnalogOutputRequest, setAnalogOutput);
  QRN_STREAM_IO_PATH("device/stream_set_all_analog_outputs", StreamSetAllAnalogOutputsRequest, setAllAnalogOutputs);
  QRN_STREAM_IO_PATH("device/stream_set_analog_output_schedule", StreamSetAnalogOutputScheduleRequest,
                     setAnalogOutputSchedule);
  QRN_STREAM_IO_PATH("device/stream_set_all_analog_outputs_schedule", StreamSetAllAnalogOutputsScheduleRequest,
                     setAllAnalogOutputsSchedule);
  QRN_STREAM_IO_PATH("device/stream_cancel_output_schedule", StreamCancelOutputScheduleRequest,
                     cancelOutputSchedule);
  QRN_STREAM_IO_PATH("device/stream_cancel_all_outputs_schedule", StreamCancelAllOutputsScheduleRequest,
                     cancelAllOutputsSchedule);
#undef QRN_STREAM_IO_PATH
}

}  // namespace stream
