// The oscilloscope built into devices: channels (settings of an axis, I/O
// channels) sampled at a fixed timebase into the device's buffer. The
// manager turns the oscilloscope paths into "scope" commands, converts the
// sampling frequency to and from the device's timebase, and reads a
// finished capture into one stored record per channel, handed to the host
// as a data handle until it is freed. Records outlive the connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "dto/ascii.h"
#include "dto/requests_generic.h"
#include "dto/requests_oscilloscope.h"
#include "dto/requests_settings.h"
#include "ioc/device_manager.h"
#include "ioc/gateway_manager.h"
#include "ioc/units.h"
#include "oscilloscope/channel_data.h"
#include "utils/token_map.h"

namespace oscilloscope {

class oscilloscopeManager {
 public:
  oscilloscopeManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices, const ioc::Units& units)
      : gateway_(gateway), devices_(devices), units_(units) {}

  errors::Err oscilloscopeAddSettingChannel(const dto::OscilloscopeAddSettingChannelRequest& request);
  errors::Err oscilloscopeAddIoChannel(const dto::OscilloscopeAddIoChannelRequest& request);
  errors::Err oscilloscopeClearChannels(const dto::DeviceEmptyRequest& request);
  errors::Err oscilloscopeStart(const dto::OscilloscopeStartRequest& request);
  errors::Err oscilloscopeStop(const dto::OscilloscopeRequest& request);
  std::pair<dto::IntResponse, errors::Err> oscilloscopeGetSetting(const dto::DeviceGetSettingRequest& request);
  std::pair<dto::DoubleResponse, errors::Err> oscilloscopeGetFrequency(const dto::DeviceGetSettingRequest& request);
  errors::Err oscilloscopeSetFrequency(const dto::DeviceSetSettingRequest& request);
  // Waits while the device is still capturing, up to a deadline that the
  // capture's length, timebase and delay give (RequestTimeout after it).
  std::pair<dto::OscilloscopeReadResponse, errors::Err> oscilloscopeRead(const dto::DeviceEmptyRequest& request);

  std::pair<dto::AsciiOscilloscopeCaptureProperties, errors::Err> oscilloscopeDataGetProperties(
      const dto::OscilloscopeDataIdentifier& request);
  std::pair<dto::DoubleResponse, errors::Err> oscilloscopeDataGetTimebase(const dto::OscilloscopeDataGetRequest& request);
  std::pair<dto::DoubleResponse, errors::Err> oscilloscopeDataGetFrequency(const dto::OscilloscopeDataGetRequest& request);
  std::pair<dto::DoubleResponse, errors::Err> oscilloscopeDataGetDelay(const dto::OscilloscopeDataGetRequest& request);
  std::pair<dto::DoubleResponse, errors::Err> oscilloscopeDataGetSampleTime(
      const dto::OscilloscopeDataGetSampleTimeRequest& request);
  std::pair<dto::DoubleArrayResponse, errors::Err> oscilloscopeDataGetSampleTimes(
      const dto::OscilloscopeDataGetSampleTimeRequest& request);
  std::pair<dto::OscilloscopeDataGetSamplesResponse, errors::Err> oscilloscopeDataGetSamples(
      const dto::OscilloscopeDataGetRequest& request);
  void oscilloscopeDataFree(const dto::OscilloscopeDataIdentifier& request);

  void registerCallbacks();

  // Pause between "scope print" attempts while the device is capturing.
  static constexpr std::chrono::milliseconds kBusyRetryPeriod{50};

 private:
  using Record = std::shared_ptr<const oscilloscopeChannelData>;
  using Converter = std::function<std::pair<double, errors::Err>(double)>;

  std::pair<Record, errors::Err> getOscilloscopeChannelData(int32_t dataId) const;
  std::pair<double, errors::Err> convertSavedSetting(const oscilloscopeChannelData& record, const char* setting,
                                                     double value, const std::string& unit);
  std::pair<dto::DoubleArrayResponse, errors::Err> sampleTimes(const dto::OscilloscopeDataGetSampleTimeRequest& request,
                                                               bool all);
  std::pair<Converter, errors::Err> makeUnitConverter(const oscilloscopeChannelData& record, const std::string& unit);
  // The "Time" base unit, InternalError when the registry lacks it.
  std::pair<std::string, errors::Err> timeBaseUnit() const;
  // "scope print" until the device is no longer busy or the deadline passes.
  std::pair<std::vector<communication::Response>, errors::Err> printCapture(communication::RequestManager& requests,
                                                                            const common::DeviceTargetImpl& target,
                                                                            double timebase, double delay);

  ioc::GatewayManager& gateway_;
  ioc::DeviceManager& devices_;
  const ioc::Units& units_;
  utils::TokenMap<Record> data_;
};

// Builds the manager with an empty handle table and registers its 17
// request paths.
std::unique_ptr<oscilloscopeManager> NewOscilloscopeManager(ioc::GatewayManager& gateway, ioc::DeviceManager& devices,
                                                            const ioc::Units& units);

// How long a read waits for a capture that is still running: the capture
// (samples × timebase, after the delay; times in milliseconds) with half
// again as a margin and one second more, at most one hour. Non-finite or
// negative parts count as nothing.
std::chrono::milliseconds captureWaitLimit(double samples, double timebaseMs, double delayMs);

}  // namespace oscilloscope
