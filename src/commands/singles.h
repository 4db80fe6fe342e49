// Sending one command and checking its reply.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/targets.h"
#include "communication/request_manager.h"

namespace ioc {
class DeviceManager;
}  // namespace ioc

namespace commands {

// Sends with the manager's default options; a failed request comes back as
// it is (no reply). The first reply is then checked (CheckDeviceAndAxis,
// CheckOk); on a failed check the reply comes back with the error, so the
// caller can look at the reason word.
std::pair<communication::Response, errors::Err> SingleCommand(
    communication::RequestManager& requests, const communication::Command& command);

// As SingleCommand, collecting every reply and info of the command; the
// checks apply to the first reply and the whole list comes back either way.
std::pair<std::vector<communication::Response>, errors::Err> SingleCommandMultiResponse(
    communication::RequestManager& requests, const communication::Command& command);

// Collects the replies (normally to device 0) and keeps the accepted ones in
// arrival order; rejections are dropped, nothing else is checked.
std::pair<std::vector<communication::Response>, errors::Err> BroadcastCommand(
    communication::RequestManager& requests, const communication::Command& command);

// SingleCommand addressed to the device (axis 0), to the target's axis, or to
// the given axis of the device.
std::pair<communication::Response, errors::Err> SingleCommandDevice(
    communication::RequestManager& requests, const common::DeviceTargetImpl& target,
    const std::string& command);
std::pair<communication::Response, errors::Err> SingleCommandAxis(
    communication::RequestManager& requests, const common::AxisTargetImpl& target,
    const std::string& command);
std::pair<communication::Response, errors::Err> SingleCommandAxisNumber(
    communication::RequestManager& requests, const common::DeviceTargetImpl& target, int32_t axis,
    const std::string& command);

// The same, first asking the device manager for the request manager of the
// target's connection (whose failure comes back without reply).
std::pair<communication::Response, errors::Err> SingleRequestDevice(ioc::DeviceManager& devices,
                                                                    const common::DeviceTargetImpl& target,
                                                                    const std::string& command);
std::pair<communication::Response, errors::Err> SingleRequestAxis(ioc::DeviceManager& devices,
                                                                  const common::AxisTargetImpl& target,
                                                                  const std::string& command);
std::pair<communication::Response, errors::Err> SingleRequestAxisNumber(ioc::DeviceManager& devices,
                                                                        const common::DeviceTargetImpl& target,
                                                                        int32_t axis, const std::string& command);

}  // namespace commands
