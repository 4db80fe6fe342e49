// What the single and the many-settings reads share.
#pragma once

#include <string>
#include <utility>

#include "common/targets.h"
#include "communication/ascii.h"
#include "errors/errors.h"
#include "ioc/device_manager.h"

namespace devices {

// A setting name goes into the command as one word: white space or a
// control character would change the command's meaning or put a second
// command on the line, so such a name fails with InvalidArgument.
errors::Err CheckSettingName(const std::string& setting);

// "get <setting>" to the target, its reply checked.
std::pair<communication::Response, errors::Err> ReadSettingReply(ioc::DeviceManager& devices,
                                                                 const common::AxisTargetImpl& target,
                                                                 const std::string& setting);

// NotSupported "Unit conversion is not supported for setting "%s" of type %s."
errors::Err ErrUnitNotSupported(const std::string& setting, const std::string& type);

}  // namespace devices
