/*
 * Controls a device's oscilloscope by text commands and serves the captures read from it. A read
 * fetches timebase and delay, prints the capture, has it parsed and stores each channel in data_,
 * returning one id per channel. The data calls find a record by its id and work out times,
 * frequency or samples from it, converting units only at that point. Gateway requests reach the
 * methods through the handlers set up in registerCallbacks, which NewOscilloscopeManager runs
 * right after construction.
 */
#include "oscilloscope/oscilloscope_manager.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "commands/command_error.h"
#include "commands/singles.h"
#include "commands/words.h"
#include "utils/format.h"

namespace oscilloscope {
namespace {

constexpr const char* kNoLongerInMemory = "The requested oscilloscope data is no longer in memory.";
// The buffer size assumed for a device that cannot tell its own.
constexpr int32_t kFallbackChannelSize = 1024;

// A setting name with the value that oscilloscopeGetSetting returns for it in place of a device
// reply.
struct FixedSetting {
  const char* name;
  int32_t value;
};
// Answered without the device when an identified device's table lacks them.
constexpr FixedSetting kFixedSettings[] = {
    {"scope.numchannels", 6},
    {"scope.channel.size", 1024},
    {"scope.channel.size.max", 1024},
};

// The scope settings are looked up for the device as a whole, so the axis is 0 here whatever axis
// a channel was recorded on.
common::AxisTargetImpl ScopeDeviceLevel(const common::DeviceTargetImpl& target) {
  return common::AxisTargetImpl(target.InterfaceID, target.Device, 0);
}

// Compares the data word of a rejected command, such as STATUSBUSY. An error that is no command
// rejection gives false.
bool RejectedWith(const errors::Err& err, const char* reason) {
  const commands::CommandFailedErr* failed = commands::AsCommandFailed(err);
  return failed && failed->Data() == reason;
}

errors::Err CheckFrequency(double value) {
  // The isfinite test is also what stops NaN, since NaN <= 0 is false.
  if (!std::isfinite(value) || value <= 0) {
    return errors::ErrInvalidArgument(
        utils::Sprintf("The frequency must be a finite number above 0 (got %g).", value));
  }
  return nullptr;
}

errors::Err ZeroTimebase() {
  return errors::ErrInvalidData("The device reports an oscilloscope timebase of 0, which gives no frequency.");
}

// The reciprocal of a timebase; a timebase so close to 0 that it has no
// finite reciprocal gives no frequency either.
std::pair<double, errors::Err> FrequencyOf(double timebase) {
  // An exact 0 gets its own message. The test after the division catches tiny values such as
  // 1e-310, whose reciprocal is larger than a double can hold.
  if (timebase == 0) return {0, ZeroTimebase()};
  const double frequency = 1 / timebase;
  if (!std::isfinite(frequency)) {
    return {0, errors::ErrInvalidData(utils::Sprintf(
                   "The device reports an oscilloscope timebase of %g, which gives no finite frequency.", timebase))};
  }
  return {frequency, nullptr};
}

gateway::Reply NoRecord(errors::Err err) {
  if (err) return err;
  return gateway::Reply{};
}

// On success the result moves into a heap record that the reply takes over; on failure only the
// error goes out and the first half of the pair is dropped.
template <class R>
gateway::Reply WithRecord(std::pair<R, errors::Err> result) {
  if (result.second) return result.second;
  return std::make_unique<R>(std::move(result.first));
}

}  // namespace

std::chrono::milliseconds captureWaitLimit(double samples, double timebaseMs, double delayMs) {
  // Negative, infinite and NaN inputs count as 0, so a strange device reply shortens the estimate
  // and cannot turn it into NaN.
  auto part = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
  constexpr double kMaxMs = 3600.0 * 1000;
  const double capture = part(samples) * part(timebaseMs) + part(delayMs);
  // The cap of one hour also catches a product that overflowed to infinity, which keeps the cast
  // to int64_t in range.
  const double limit = std::min(capture * 1.5 + 1000, kMaxMs);
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(limit)));
}

std::unique_ptr<oscilloscopeManager> NewOscilloscopeManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                            const ioc::Units& units) {
  auto m = std::make_unique<oscilloscopeManager>(gateway, devices, units);
  // The handlers hold a plain pointer to the manager, so it must stay alive for as long as the
  // gateway can call them.
  m->registerCallbacks();
  return m;
}

// ---- channels and captures ------------------------------------------------------------------------

errors::Err oscilloscopeManager::oscilloscopeAddSettingChannel(const dto::OscilloscopeAddSettingChannelRequest& request) {
  // The name becomes part of the command text, so it has to be a single word; a space in it would
  // add further arguments to the command.
  if (auto err = commands::CheckSingleWord(request.setting, "Setting name")) return err;
  return commands::SingleRequestAxis(devices_, request, "scope add " + request.setting).second;
}

errors::Err oscilloscopeManager::oscilloscopeAddIoChannel(const dto::OscilloscopeAddIoChannelRequest& request) {
  // Uses the same words that parsePrintout accepts in channel lines. Port type 1 with channel 3
  // gives "scope add io ai 3"; a type without a word is refused before anything is sent.
  const char* port = portWord(request.ioType);
  if (!port) return errors::ErrInvalidArgument("Port type must be specified.");
  return commands::SingleRequestDevice(devices_, request, utils::Sprintf("scope add io %s %d", port, request.ioChannel))
      .second;
}

// Affects the device only: records stored by earlier reads stay in data_ until they are freed.
errors::Err oscilloscopeManager::oscilloscopeClearChannels(const dto::DeviceEmptyRequest& request) {
  return commands::SingleRequestDevice(devices_, request, "scope clear").second;
}

errors::Err oscilloscopeManager::oscilloscopeStop(const dto::OscilloscopeRequest& request) {
  return commands::SingleRequestDevice(devices_, request, "scope stop").second;
}

// A length above 0 is sent as an argument; otherwise the bare command goes out. Two rejections a
// caller can act on are reworded as invalid operations, and other errors pass through as they
// came.
errors::Err oscilloscopeManager::oscilloscopeStart(const dto::OscilloscopeStartRequest& request) {
  std::string command = "scope start";
  if (request.captureLength > 0) {
    auto [device, err] = devices_.GetDeviceInfo(request);
    if (err) return err;
    // An identified device is checked against its command tree, so a missing length parameter is
    // reported without sending the command. For an unidentified device the check is skipped and
    // the device itself accepts or rejects the argument.
    if (device->IsIdentified()) {
      auto [info, infoErr] = device->GetCommandIssuingInfo(0);
      if (infoErr) return infoErr;
      if (!info.CommandTree || !info.CommandTree->GetParamsInfo({"scope", "start", "?"}).second) {
        return errors::ErrNotSupported("The Capture Length parameter is not supported by this device's firmware version.");
      }
    }
    command = utils::Sprintf("scope start %d", request.captureLength);
  }
  auto err = commands::SingleRequestDevice(devices_, request, command).second;
  // The message names two causes because this one rejection word does not tell them apart.
  if (RejectedWith(err, "BADDATA")) {
    return errors::ErrInvalidOperation(
        "The oscilloscope command was rejected; ensure at least one channel was added and that you did not request "
        "more data than will fit in the buffer.");
  }
  if (RejectedWith(err, "STATUSBUSY")) return errors::ErrInvalidOperation("An oscilloscope capture is already in progress.");
  return err;
}

// Asks the device for the value, except where an identified device's settings table lacks the name
// and kFixedSettings has it.
std::pair<dto::IntResponse, errors::Err> oscilloscopeManager::oscilloscopeGetSetting(
    const dto::DeviceGetSettingRequest& request) {
  if (auto err = commands::CheckSingleWord(request.setting, "Setting name")) return {{}, err};
  auto [device, err] = devices_.GetDeviceInfo(request);
  if (err) return {{}, err};
  if (device->IsIdentified()) {
    auto [info, infoErr] = device->GetCommandIssuingInfo(0);
    if (infoErr) return {{}, infoErr};
    // A device without a settings table is treated like one whose table lacks the name.
    const bool known = info.SettingsTable && info.SettingsTable->GetParamInfo(request.setting).second;
    if (!known) {
      // If scope.numchannels is missing from the table, the answer is 6 and no command is sent. A
      // name found in neither place goes on to the device, whose reply or rejection then decides.
      for (const FixedSetting& fixed : kFixedSettings) {
        if (request.setting != fixed.name) continue;
        dto::IntResponse out;
        out.value = fixed.value;
        return {out, nullptr};
      }
    }
  }
  auto [reply, sendErr] = commands::SingleRequestAxis(devices_, request, "get " + request.setting);
  if (sendErr) return {{}, sendErr};
  auto [value, parseErr] = reply.DataAsInt();
  if (parseErr) return {{}, parseErr};
  dto::IntResponse out;
  out.value = value;
  return {out, nullptr};
}

// The dimension name is fixed here and does not come from the caller, so a failed lookup is
// reported as an internal error and not as a bad argument.
std::pair<std::string, errors::Err> oscilloscopeManager::timeBaseUnit() const {
  auto [base, err] = units_.GetBaseUnits("Time");
  if (err) return {"", errors::ErrInternal(err->Message())};
  return {base, nullptr};
}

// Reads the setting named in the request as a timebase and returns its reciprocal, so a reading of
// 0.5 gives 2. With a unit, the timebase is read in the base unit of time, which makes the
// reciprocal a frequency in base units that can then be converted to the unit asked for.
std::pair<dto::DoubleResponse, errors::Err> oscilloscopeManager::oscilloscopeGetFrequency(
    const dto::DeviceGetSettingRequest& request) {
  dto::DeviceGetSettingRequest timebase = request;
  if (!request.unit.empty()) {
    // Checked before the setting is read, so a unit of the wrong dimension fails without asking
    // for the timebase.
    if (auto err = units_.CheckDimension(request.unit, "Frequency")) return {{}, err};
    auto [base, err] = timeBaseUnit();
    if (err) return {{}, err};
    timebase.unit = base;
  }
  auto [read, err] = devices_.GetSetting(timebase);
  if (err) return {{}, err};
  auto [value, freqErr] = FrequencyOf(read.value);
  if (freqErr) return {{}, freqErr};
  if (!request.unit.empty()) {
    auto [converted, convErr] = units_.ConvertStaticUnitFromDimensionBase(value, request.unit);
    if (convErr) return {{}, convErr};
    value = converted;
  }
  dto::DoubleResponse out;
  out.value = value;
  return {out, nullptr};
}

// The reverse of oscilloscopeGetFrequency: the copied request keeps its target and setting name
// while value and unit are replaced. Without a unit, a frequency of 200 is written as a timebase
// of 0.005.
errors::Err oscilloscopeManager::oscilloscopeSetFrequency(const dto::DeviceSetSettingRequest& request) {
  // A frequency of 0, below 0 or not finite has no timebase.
  if (auto err = CheckFrequency(request.value)) return err;
  dto::DeviceSetSettingRequest timebase = request;
  double frequency = request.value;
  if (!request.unit.empty()) {
    if (auto err = units_.CheckDimension(request.unit, "Frequency")) return err;
    auto [base, err] = units_.ConvertStaticUnitToDimensionBase(request.value, request.unit);
    if (err) return err;
    // Scaling to the base unit can take a tiny value to 0 or a huge one to infinity, so the result
    // is tested again before it is used as a divisor.
    if (auto fErr = CheckFrequency(base)) return fErr;
    frequency = base;
    auto [unit, unitErr] = timeBaseUnit();
    if (unitErr) return unitErr;
    // The value sent is a time, so the request's frequency unit must not stay with it.
    timebase.unit = unit;
  }
  timebase.value = 1 / frequency;
  return devices_.SetSetting(timebase);
}

// Repeats the print command while the device answers STATUSBUSY and returns at once on any other
// outcome, good or bad. The calling thread is blocked throughout.
std::pair<std::vector<communication::Response>, errors::Err> oscilloscopeManager::printCapture(
    communication::RequestManager& requests, const common::DeviceTargetImpl& target, double timebase, double delay) {
  const communication::Command print{target.Device, 0, 0, "scope print"};
  // Set once, at the first busy answer. A finished capture therefore costs no extra query, and
  // later rounds cannot push the limit back.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    auto [messages, err] = commands::SingleCommandMultiResponse(requests, print);
    if (!RejectedWith(err, "STATUSBUSY")) return {std::move(messages), err};
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) {
      // The capture is still running: wait no longer than it can take.
      // The device's buffer size bounds its length.
      double samples = kFallbackChannelSize;
      // The size only shapes the wait, so an error, an unreadable value or one not above 0 leaves
      // the fallback in place and does not fail the read.
      auto [size, sizeErr] = commands::SingleCommandDevice(requests, target, "get scope.channel.size.max");
      if (!sizeErr) {
        auto [value, parseErr] = size.DataAsFloat();
        if (!parseErr && value > 0) samples = value;
      }
      deadline = now + captureWaitLimit(samples, timebase, delay);
    }
    // Tested after a print attempt, so a device that finishes during the last sleep still gets its
    // data read.
    if (now >= *deadline) {
      return {{}, errors::NewError(dto::Errors::RequestTimeout,
                                   "The oscilloscope capture did not finish in time; the device is still busy.")};
    }
    // Limited to the time left, so the last sleep ends near the deadline and not up to a full
    // retry period after it.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kBusyRetryPeriod, *deadline - now));
  }
}

std::pair<dto::OscilloscopeReadResponse, errors::Err> oscilloscopeManager::oscilloscopeRead(
    const dto::DeviceEmptyRequest& request) {
  auto [requests, err] = devices_.GetRequests(request.interfaceId);
  if (err) return {{}, err};
  const std::shared_ptr<communication::RequestManager> manager = requests;  // a copy: lambdas cannot capture bindings
  auto readFloat = [&manager, &request](const char* command) -> std::pair<double, errors::Err> {
    auto [reply, sendErr] = commands::SingleCommandDevice(*manager, request, command);
    if (sendErr) return {0, sendErr};
    return reply.DataAsFloat();
  };
  // Both settings are read before printing because printCapture needs them for its wait limit.
  // They are asked for with plain get commands and no unit, so the records carry native values.
  auto [timebase, tbErr] = readFloat("get scope.timebase");
  if (tbErr) return {{}, tbErr};
  auto [delay, delayErr] = readFloat("get scope.delay");
  if (delayErr) return {{}, delayErr};
  auto [messages, printErr] = printCapture(*requests, request, timebase, delay);
  if (printErr) return {{}, printErr};
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  // The first message is left out and the rest go to the parser in their order. With one message
  // or none the parser gets no lines and the response has no ids.
  for (size_t i = 1; i < messages.size(); i++) lines.push_back(messages[i].Data);
  auto [channels, parseErr] = parsePrintout(lines, request, timebase, delay);
  if (parseErr) return {{}, parseErr};
  dto::OscilloscopeReadResponse out;
  out.dataIds.reserve(channels.size());
  // Reached only when the whole print-out was parsed, so a failed read leaves no records behind.
  // The ids follow the order of the channels, and each record is const from here on, which lets
  // calls share it without copying.
  for (oscilloscopeChannelData& channel : channels)
    out.dataIds.push_back(data_.Store(std::make_shared<const oscilloscopeChannelData>(std::move(channel))));
  return {std::move(out), nullptr};
}

// ---- data handles ---------------------------------------------------------------------------------

std::pair<oscilloscopeManager::Record, errors::Err> oscilloscopeManager::getOscilloscopeChannelData(
    int32_t dataId) const {
  // The caller gets shared ownership of the record, so freeing the id meanwhile does not destroy
  // it under a running call. An id that is not found and an empty entry give the same error.
  std::optional<Record> found = data_.Load(dataId);
  if (!found || !*found) return {nullptr, errors::ErrInvalidOperation(kNoLongerInMemory)};
  return {std::move(*found), nullptr};
}

std::pair<dto::AsciiOscilloscopeCaptureProperties, errors::Err> oscilloscopeManager::oscilloscopeDataGetProperties(
    const dto::OscilloscopeDataIdentifier& request) {
  // Answered from the stored record alone, so the device need not be reachable.
  auto [record, err] = getOscilloscopeChannelData(request.dataId);
  if (err) return {{}, err};
  dto::AsciiOscilloscopeCaptureProperties out;
  out.dataSource = record->source;
  out.setting = record->setting;
  out.axisNumber = record->target.Axis;
  out.ioType = record->ioPort;
  out.ioChannel = record->ioChannel;
  return {std::move(out), nullptr};
}

// Converts a number saved with the capture by the rules of the named scope setting. The record's
// axis is left out because it belongs to the recorded channel and is -1 for I/O.
std::pair<double, errors::Err> oscilloscopeManager::convertSavedSetting(const oscilloscopeChannelData& record,
                                                                        const char* setting, double value,
                                                                        const std::string& unit) {
  return devices_.ConvertUnitSetting(ScopeDeviceLevel({record.target.InterfaceID, record.target.Device}), setting,
                                     value, unit, common::ConversionMode::FromNative);
}

std::pair<dto::DoubleResponse, errors::Err> oscilloscopeManager::oscilloscopeDataGetTimebase(
    const dto::OscilloscopeDataGetRequest& request) {
  auto [record, err] = getOscilloscopeChannelData(request.dataId);
  if (err) return {{}, err};
  // The value converted is the one saved by the read, so changing the timebase on the device later
  // does not alter the answer for this capture.
  auto [value, convErr] = convertSavedSetting(*record, "scope.timebase", record->timebase, request.unit);
  if (convErr) return {{}, convErr};
  dto::DoubleResponse out;
  out.value = value;
  return {out, nullptr};
}

std::pair<dto::DoubleResponse, errors::Err> oscilloscopeManager::oscilloscopeDataGetDelay(
    const dto::OscilloscopeDataGetRequest& request) {
  auto [record, err] = getOscilloscopeChannelData(request.dataId);
  if (err) return {{}, err};
  auto [value, convErr] = convertSavedSetting(*record, "scope.delay", record->delay, request.unit);
  if (convErr) return {{}, convErr};
  dto::DoubleResponse out;
  out.value = value;
  return {out, nullptr};
}

// Follows the steps of oscilloscopeGetFrequency, but starts from the saved timebase and not from a
// new reading.
std::pair<dto::DoubleResponse, errors::Err> oscilloscopeManager::oscilloscopeDataGetFrequency(
    const dto::OscilloscopeDataGetRequest& request) {
  auto [record, err] = getOscilloscopeChannelData(request.dataId);
  if (err) return {{}, err};
  std::string timeUnit;
  if (!request.unit.empty()) {
    if (auto dimErr = units_.CheckDimension(request.unit, "Frequency")) return {{}, dimErr};
    auto [base, baseErr] = timeBaseUnit();
    if (baseErr) return {{}, baseErr};
    timeUnit = base;
  }
  // The time must be brought to the base unit before it is inverted: 0.1 ms inverted as it stands
  // gives 10 per ms, which is 10000 Hz and not 10.
  auto [timebase, convErr] = convertSavedSetting(*record, "scope.timebase", record->timebase, timeUnit);
  if (convErr) return {{}, convErr};
  auto [value, freqErr] = FrequencyOf(timebase);
  if (freqErr) return {{}, freqErr};
  if (!request.unit.empty()) {
    auto [converted, fErr] = units_.ConvertStaticUnitFromDimensionBase(value, request.unit);
    if (fErr) return {{}, fErr};
    value = converted;
  }
  dto::DoubleResponse out;
  out.value = value;
  return {out, nullptr};
}

// Computes the times of all samples, or of the requested index alone, as delay plus index times
// timebase, and converts them by the rules of scope.delay. One failure drops the whole list.
std::pair<dto::DoubleArrayResponse, errors::Err> oscilloscopeManager::sampleTimes(
    const dto::OscilloscopeDataGetSampleTimeRequest& request, bool all) {
  auto [record, err] = getOscilloscopeChannelData(request.dataId);
  if (err) return {{}, err};
  const common::AxisTargetImpl target = ScopeDeviceLevel({record->target.InterfaceID, record->target.Device});
  auto [device, devErr] = devices_.GetDeviceInfo(target);
  if (devErr) return {{}, devErr};
  const bool identified = device->IsIdentified();
  // The record does not hold the firmware version, so it is taken from the device at the time of
  // the call. An unidentified device gets zeros here, but sampleOffset ignores them and returns 0.
  const dto::FirmwareVersion fw = identified ? device->GetFirmwareVersion() : dto::FirmwareVersion{};
  const int32_t offset = sampleOffset(identified, fw.major, fw.minor, fw.build);
  std::vector<int64_t> indices;
  if (all) {
    indices.reserve(record->data.size());
    for (size_t i = 0; i < record->data.size(); i++) indices.push_back(static_cast<int64_t>(i));
  } else {
    indices.push_back(request.index);
  }
  dto::DoubleArrayResponse out;
  out.values.reserve(indices.size());
  for (int64_t i : indices) {
    // With delay 2 and timebase 0.5, sample 3 is at 2 + 3 * 0.5 = 3.5, or at 4 where the offset is
    // 1. The sum is formed in native units, before conversion, because both saved values are
    // native.
    const double native = record->delay + static_cast<double>(i + offset) * record->timebase;
    // The device's timebase and delay are finite each, but far from any
    // real capture their sum may not be.
    if (!std::isfinite(native)) {
      return {{}, errors::ErrInvalidData(utils::Sprintf(
                      "The time of sample %lld is no finite number (delay %g, timebase %g).",
                      static_cast<long long>(i), record->delay, record->timebase))};
    }
    auto [value, convErr] = devices_.ConvertUnitSetting(target, "scope.delay", native, request.unit,
                                                        common::ConversionMode::FromNative);
    if (convErr) return {{}, convErr};
    out.values.push_back(value);
  }
  return {std::move(out), nullptr};
}

std::pair<dto::DoubleResponse, errors::Err> oscilloscopeManager::oscilloscopeDataGetSampleTime(
    const dto::OscilloscopeDataGetSampleTimeRequest& request) {
  auto [times, err] = sampleTimes(request, false);
  if (err) return {{}, err};
  dto::DoubleResponse out;
  // Asked for a single index, sampleTimes returns exactly one value on success, so front() has an
  // element to read.
  out.value = times.values.front();
  return {out, nullptr};
}

std::pair<dto::DoubleArrayResponse, errors::Err> oscilloscopeManager::oscilloscopeDataGetSampleTimes(
    const dto::OscilloscopeDataGetSampleTimeRequest& request) {
  // The index in the request plays no part when all times are wanted.
  return sampleTimes(request, true);
}

// Chooses the conversion once per request, so an unsupported source or port is reported before any
// sample is converted. Two of the returned functions call devices_ through this, so a converter
// must not outlive the manager.
std::pair<oscilloscopeManager::Converter, errors::Err> oscilloscopeManager::makeUnitConverter(
    const oscilloscopeChannelData& record, const std::string& unit) {
  const common::AxisTargetImpl deviceLevel = ScopeDeviceLevel({record.target.InterfaceID, record.target.Device});
  switch (static_cast<int32_t>(record.source)) {
    case 0: {
      // The function gets its own copies, as it must not depend on the caller's reference to the
      // record.
      const common::AxisTargetImpl target = record.target;
      const std::string setting = record.setting;
      // Samples of a setting convert like the setting itself, on the axis it was recorded from.
      return {[this, target, setting, unit](double v) {
                return devices_.ConvertUnitSetting(target, setting, v, unit, common::ConversionMode::FromNative);
              },
              nullptr};
    }
    case 1:
      // I/O data has no setting to convert by, so the port type decides below.
      break;
    default:
      return {nullptr, errors::ErrNotSupported("The oscilloscope data source is neither I/O nor setting.")};
  }
  switch (static_cast<int32_t>(record.ioPort)) {
    case 1: {
      auto [device, err] = devices_.GetDeviceInfo(deviceLevel);
      if (err) return {nullptr, err};
      // The conversion table comes with the device's identification, so without that there is
      // nothing to look the voltage up in.
      if (!device->IsIdentified())
        return {nullptr, errors::ErrNotSupported("Cannot perform unit conversion on unidentified devices.")};
      auto [info, infoErr] = device->GetCommandIssuingInfo(0);
      if (infoErr) return {nullptr, infoErr};
      std::shared_ptr<const ioc::ConversionTable> table = info.ConversionTable;
      if (table) {
        // Analog inputs convert by the first contextual dimension named Voltage. Entries without a
        // name are passed over, and a missing table ends in the same error as a table without a
        // match.
        for (common::ContextualDimensionID id : table->GetContextualDimensionIDs()) {
          auto [name, has] = table->GetContextualDimensionName(id);
          if (!has || name != "Voltage") continue;
          // Capturing the shared pointer keeps the table alive for as long as the converter
          // exists.
          return {[table, id, unit](double v) { return table->ConvertBack(v, unit, id); }, nullptr};
        }
      }
      return {nullptr, errors::ErrNotSupported("No unit conversion info is available for analog inputs.")};
    }
    case 2:
      // Analog outputs convert like an argument of the command that sets them, addressed to the
      // device because the port belongs to no axis.
      return {[this, deviceLevel, unit](double v) {
                return devices_.ConvertUnitForCommandArg(deviceLevel, {"io", "set", "ao", "?", "?"}, 1, v, unit,
                                                         common::ConversionMode::FromNative);
              },
              nullptr};
    case 3:
    // Digital samples can still be fetched without a unit, since oscilloscopeDataGetSamples then
    // asks for no converter.
    case 4:
      return {nullptr, errors::ErrNotSupported("Digital I/O channels do not support unit conversion.")};
    default:
      return {nullptr, errors::ErrNotSupported("The oscilloscope I/O channel type is invalid.")};
  }
}

std::pair<dto::OscilloscopeDataGetSamplesResponse, errors::Err> oscilloscopeManager::oscilloscopeDataGetSamples(
    const dto::OscilloscopeDataGetRequest& request) {
  auto [record, err] = getOscilloscopeChannelData(request.dataId);
  if (err) return {{}, err};
  dto::OscilloscopeDataGetSamplesResponse out;
  // Without a unit the native samples are copied out as stored, with no device lookup, so this
  // works for each kind of channel.
  if (request.unit.empty()) {
    out.data = record->data;
    return {std::move(out), nullptr};
  }
  auto [convert, convErr] = makeUnitConverter(*record, request.unit);
  if (convErr) return {{}, convErr};
  out.data.reserve(record->data.size());
  // An error in one sample discards those already converted, so the caller gets a full list or
  // none.
  for (double v : record->data) {
    auto [converted, cErr] = convert(v);
    if (cErr) return {{}, cErr};
    out.data.push_back(converted);
  }
  return {std::move(out), nullptr};
}

void oscilloscopeManager::oscilloscopeDataFree(const dto::OscilloscopeDataIdentifier& request) {
  // Removes the entry from data_; a call still holding the record keeps it alive until it returns.
  data_.Delete(request.dataId);
}

// ---- request paths --------------------------------------------------------------------------------

void oscilloscopeManager::registerCallbacks() {
  // The first type is the request the handler receives. Paths that return data name a second type,
  // which must be kept in step with the record WithRecord builds from the method's result; paths
  // without one answer through NoRecord.
  gateway_.Register<dto::OscilloscopeAddSettingChannelRequest>(
      "oscilloscope/add_setting_channel", [this](dto::OscilloscopeAddSettingChannelRequest& req) -> gateway::Reply {
        return NoRecord(oscilloscopeAddSettingChannel(req));
      });
  gateway_.Register<dto::OscilloscopeAddIoChannelRequest>(
      "oscilloscope/add_io_channel", [this](dto::OscilloscopeAddIoChannelRequest& req) -> gateway::Reply {
        return NoRecord(oscilloscopeAddIoChannel(req));
      });
  gateway_.Register<dto::DeviceEmptyRequest>(
      "oscilloscope/clear_channels",
      [this](dto::DeviceEmptyRequest& req) -> gateway::Reply { return NoRecord(oscilloscopeClearChannels(req)); });
  gateway_.Register<dto::OscilloscopeStartRequest>(
      "oscilloscope/start",
      [this](dto::OscilloscopeStartRequest& req) -> gateway::Reply { return NoRecord(oscilloscopeStart(req)); });
  gateway_.Register<dto::OscilloscopeRequest>(
      "oscilloscope/stop", [this](dto::OscilloscopeRequest& req) -> gateway::Reply { return NoRecord(oscilloscopeStop(req)); });
  gateway_.Register<dto::DeviceGetSettingRequest, dto::IntResponse>(
      "oscilloscope/get_setting",
      [this](dto::DeviceGetSettingRequest& req) -> gateway::Reply { return WithRecord(oscilloscopeGetSetting(req)); });
  gateway_.Register<dto::DeviceGetSettingRequest, dto::DoubleResponse>(
      "oscilloscope/get_frequency",
      [this](dto::DeviceGetSettingRequest& req) -> gateway::Reply { return WithRecord(oscilloscopeGetFrequency(req)); });
  gateway_.Register<dto::DeviceSetSettingRequest>(
      "oscilloscope/set_frequency",
      [this](dto::DeviceSetSettingRequest& req) -> gateway::Reply { return NoRecord(oscilloscopeSetFrequency(req)); });
  // This handler can hold its thread for long: while the device is busy, printCapture waits up to
  // its limit, which is capped at one hour, plus the time the commands take.
  gateway_.Register<dto::DeviceEmptyRequest, dto::OscilloscopeReadResponse>(
      "oscilloscope/read",
      [this](dto::DeviceEmptyRequest& req) -> gateway::Reply { return WithRecord(oscilloscopeRead(req)); });
  gateway_.Register<dto::OscilloscopeDataIdentifier, dto::AsciiOscilloscopeCaptureProperties>(
      "oscilloscopedata/get_properties", [this](dto::OscilloscopeDataIdentifier& req) -> gateway::Reply {
        return WithRecord(oscilloscopeDataGetProperties(req));
      });
  gateway_.Register<dto::OscilloscopeDataGetRequest, dto::DoubleResponse>(
      "oscilloscopedata/get_timebase", [this](dto::OscilloscopeDataGetRequest& req) -> gateway::Reply {
        return WithRecord(oscilloscopeDataGetTimebase(req));
      });
  gateway_.Register<dto::OscilloscopeDataGetRequest, dto::DoubleResponse>(
      "oscilloscopedata/get_frequency", [this](dto::OscilloscopeDataGetRequest& req) -> gateway::Reply {
        return WithRecord(oscilloscopeDataGetFrequency(req));
      });
  gateway_.Register<dto::OscilloscopeDataGetRequest, dto::DoubleResponse>(
      "oscilloscopedata/get_delay",
      [this](dto::OscilloscopeDataGetRequest& req) -> gateway::Reply { return WithRecord(oscilloscopeDataGetDelay(req)); });
  // This path and the next take the same request type, but only this one uses its index.
  gateway_.Register<dto::OscilloscopeDataGetSampleTimeRequest, dto::DoubleResponse>(
      "oscilloscopedata/get_sample_time", [this](dto::OscilloscopeDataGetSampleTimeRequest& req) -> gateway::Reply {
        return WithRecord(oscilloscopeDataGetSampleTime(req));
      });
  gateway_.Register<dto::OscilloscopeDataGetSampleTimeRequest, dto::DoubleArrayResponse>(
      "oscilloscopedata/get_sample_times", [this](dto::OscilloscopeDataGetSampleTimeRequest& req) -> gateway::Reply {
        return WithRecord(oscilloscopeDataGetSampleTimes(req));
      });
  gateway_.Register<dto::OscilloscopeDataGetRequest, dto::OscilloscopeDataGetSamplesResponse>(
      "oscilloscopedata/get_samples", [this](dto::OscilloscopeDataGetRequest& req) -> gateway::Reply {
        return WithRecord(oscilloscopeDataGetSamples(req));
      });
  gateway_.Register<dto::OscilloscopeDataIdentifier>(
      "oscilloscopedata/free", [this](dto::OscilloscopeDataIdentifier& req) -> gateway::Reply {
        oscilloscopeDataFree(req);
        // Freeing returns no error to pass on, so the reply is always an empty success.
        return gateway::Reply{};
      });
}

}  // namespace oscilloscope
