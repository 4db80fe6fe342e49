// Device streams as the G-code translator sees them: five operations on one
// stream of a device. Each behaves exactly as the stream paths it stands for.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/targets.h"
#include "dto/enums.h"
#include "errors/errors.h"
#include "ioc/conversion_table.h"

namespace ioc {

class StreamManager {
 public:
  virtual ~StreamManager() = default;

  // Reads `setting` once per stream axis (creating the stream's record, so a
  // first use disables the stream on the device).
  virtual std::pair<std::vector<double>, errors::Err> GetStreamAxisSetting(
      const common::StreamTargetImpl& target, const std::string& setting, bool verify) = 0;
  // Command building information of each stream axis, in stream-axis order.
  virtual std::pair<std::vector<CommandIssuingInfo>, errors::Err> GetStreamCommandIssuingInfo(
      const common::StreamTargetImpl& target) = 0;
  // The recorded mode; Disabled when the stream has no record.
  virtual std::pair<dto::AsciiStreamMode, errors::Err> GetStreamMode(
      const common::StreamTargetImpl& target) = 0;
  // Sends the raw command texts in order through the stream.
  virtual errors::Err StreamCommands(const common::StreamTargetImpl& target,
                                     const std::vector<std::string>& commands) = 0;
  // Waits until the stream's axes are idle, failing on faults.
  virtual errors::Err StreamWaitUntilIdle(const common::StreamTargetImpl& target) = 0;
};

}  // namespace ioc
