/*
 * Supplies the compiled part of the I/O records, together with argument checks and the building of
 * setting names and label keys. The checks return null when the input is acceptable and an
 * invalid-argument or out-of-range error otherwise; they change nothing in the request. Digital
 * and analog variants follow the same rules and share a helper or a message. The assertions below
 * keep the requests usable as device targets.
 */
#include "dto/requests_io.h"

#include "common/targets.h"
#include "dto/field_ops.h"
#include "utils/format.h"
#include "utils/helpers.h"

namespace dto {

// Every request addresses a device (its axis 0) through its getters.
static_assert(common::DeviceTarget<DeviceGetDigitalIORequest> &&
              common::DeviceTarget<DeviceGetAllDigitalIORequest> &&
              common::DeviceTarget<DeviceGetAnalogIORequest> &&
              common::DeviceTarget<DeviceGetAllAnalogIORequest> &&
              common::DeviceTarget<DeviceSetDigitalOutputRequest> &&
              common::DeviceTarget<DeviceSetAllDigitalOutputsRequest> &&
              common::DeviceTarget<DeviceSetDigitalOutputScheduleRequest> &&
              common::DeviceTarget<DeviceSetAllDigitalOutputsScheduleRequest> &&
              common::DeviceTarget<DeviceSetAnalogOutputRequest> &&
              common::DeviceTarget<DeviceSetAllAnalogOutputsRequest> &&
              common::DeviceTarget<DeviceSetAnalogOutputScheduleRequest> &&
              common::DeviceTarget<DeviceSetAllAnalogOutputsScheduleRequest> &&
              common::DeviceTarget<DeviceCancelOutputScheduleRequest> &&
              common::DeviceTarget<DeviceCancelAllOutputsScheduleRequest> &&
              common::DeviceTarget<DeviceSetLowpassFilterRequest> &&
              common::DeviceTarget<GetIoPortLabelRequest> && common::DeviceTarget<SetIoPortLabelRequest>);

namespace {

// Compares the whole text, case included. With "di" and "do" allowed, "DO" or an empty string
// gives an error that quotes the input and both choices.
errors::Err CheckChannelTypeIn(const std::string& channelType, const char* a, const char* b) {
  if (channelType == a || channelType == b) return nullptr;
  return errors::ErrInvalidArgument(utils::Sprintf(
      "Invalid channel type \"%s\"; expected \"%s\" or \"%s\".", channelType.c_str(), a, b));
}

// Shared by the digital and analog schedule checks so that both report the same text.
const char* const kFutureValuesMessage =
    "FutureValues must be set when Delay is specified and nonzero, and must be the same length "
    "as Values.";

}  // namespace

// Accepts just the digital pair, so "ai" is refused here although the analog check takes it.
errors::Err CheckDigitalChannelType(const std::string& channelType) {
  return CheckChannelTypeIn(channelType, "di", "do");
}

errors::Err CheckAnalogChannelType(const std::string& channelType) {
  return CheckChannelTypeIn(channelType, "ai", "ao");
}

errors::Err DeviceSetAllDigitalOutputsScheduleRequest::CheckFutureValues() const {
  // Lengths matter only with a schedule; without one, futureValues may have any size. With one, 4
  // values need exactly 4 future values, and 3 or none give the error. Two empty lists pass, since
  // their sizes match.
  if (HasSchedule() && futureValues.size() != values.size())
    return errors::ErrInvalidArgument(kFutureValuesMessage);
  return nullptr;
}

errors::Err DeviceSetAllAnalogOutputsScheduleRequest::CheckFutureValues() const {
  // Same rule as for the digital outputs: with a schedule, 2 values and 1 future value are
  // refused.
  if (HasSchedule() && futureValues.size() != values.size())
    return errors::ErrInvalidArgument(kFutureValuesMessage);
  return nullptr;
}

errors::Err DeviceCancelOutputScheduleRequest::CheckChannel() const {
  // Channels count from 1, so 0 and negative numbers are refused. No upper limit is applied here,
  // so a number beyond the device's last channel still passes.
  if (channelNumber > 0) return nullptr;
  // The analog flag has no effect on the test itself; it selects the port name shown in the error.
  return errors::ErrChannelOutOfRange(channelNumber, analog ? "AnalogOutput" : "DigitalOutput");
}

std::string DeviceSetLowpassFilterRequest::SettingName() const {
  // Channel 2 gives "io.ai.2.fc". The number is inserted as it stands, without a range check.
  return utils::Sprintf("io.ai.%d.fc", channelNumber);
}

// Returns the key and an error together. On failure the key is empty, so callers must look at the
// error before using it.
std::pair<std::string, errors::Err> IoLabelKey(AsciiIoPortType portType, int32_t channelNumber) {
  std::string_view code = utils::IoPortTypeToFirmwarePort(portType);
  // An empty code means the port type has no firmware port name, and no key can be built from it.
  if (code.empty()) return {"", errors::ErrInvalidArgument("Port type must be specified.")};
  // A string_view need not end in a null character, so its length is passed along, cast to the int
  // that "%.*s" requires. A code of "di" with channel 3 gives the prefix followed by ".di.3". The
  // channel number is not checked.
  return {utils::Sprintf("%s.%.*s.%d", kIoLabelKeyPrefix, static_cast<int>(code.size()),
                         code.data(), channelNumber),
          nullptr};
}

// The three response types in this list are the only ones without a device-target assertion above.
QRN_RECORD_IMPL(DeviceGetDigitalIORequest, "DeviceGetDigitalIORequest")
QRN_RECORD_IMPL(DeviceGetAllDigitalIORequest, "DeviceGetAllDigitalIORequest")
QRN_RECORD_IMPL(DeviceGetAllDigitalIOResponse, "DeviceGetAllDigitalIOResponse")
QRN_RECORD_IMPL(DeviceGetAnalogIORequest, "DeviceGetAnalogIORequest")
QRN_RECORD_IMPL(DeviceGetAllAnalogIORequest, "DeviceGetAllAnalogIORequest")
QRN_RECORD_IMPL(DeviceGetAllAnalogIOResponse, "DeviceGetAllAnalogIOResponse")
QRN_RECORD_IMPL(DeviceSetDigitalOutputRequest, "DeviceSetDigitalOutputRequest")
QRN_RECORD_IMPL(DeviceSetAllDigitalOutputsRequest, "DeviceSetAllDigitalOutputsRequest")
QRN_RECORD_IMPL(DeviceSetDigitalOutputScheduleRequest, "DeviceSetDigitalOutputScheduleRequest")
QRN_RECORD_IMPL(DeviceSetAllDigitalOutputsScheduleRequest,
                "DeviceSetAllDigitalOutputsScheduleRequest")
QRN_RECORD_IMPL(DeviceSetAnalogOutputRequest, "DeviceSetAnalogOutputRequest")
QRN_RECORD_IMPL(DeviceSetAllAnalogOutputsRequest, "DeviceSetAllAnalogOutputsRequest")
QRN_RECORD_IMPL(DeviceSetAnalogOutputScheduleRequest, "DeviceSetAnalogOutputScheduleRequest")
QRN_RECORD_IMPL(DeviceSetAllAnalogOutputsScheduleRequest,
                "DeviceSetAllAnalogOutputsScheduleRequest")
QRN_RECORD_IMPL(DeviceCancelOutputScheduleRequest, "DeviceCancelOutputScheduleRequest")
QRN_RECORD_IMPL(DeviceCancelAllOutputsScheduleRequest, "DeviceCancelAllOutputsScheduleRequest")
QRN_RECORD_IMPL(DeviceSetLowpassFilterRequest, "DeviceSetLowpassFilterRequest")
QRN_RECORD_IMPL(GetIoPortLabelRequest, "GetIoPortLabelRequest")
QRN_RECORD_IMPL(SetIoPortLabelRequest, "SetIoPortLabelRequest")
QRN_RECORD_IMPL(GetAllIoPortLabelsResponse, "GetAllIoPortLabelsResponse")

}  // namespace dto
