// The texts of the ASCII commands that set digital and analog outputs (one
// channel or a whole port, now, and optionally another value after a
// delay) and cancel such schedules. The device I/O paths send them; streams
// place the same texts inside a stream, so both must build them here.
//
// The four "set" builders convert the delay (and analog values with a unit)
// to the device's native units along its command tree and format every
// argument with the decimal places the device database gives; without
// identification only native values (empty unit) can be built. A delay
// counts only when it is present and greater than 0; otherwise no schedule
// is built and the future values are not looked at. Nothing is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/targets.h"
#include "dto/common.h"
#include "dto/enums.h"
#include "dto/value_ptr.h"
#include "errors/errors.h"
#include "ioc/device_manager.h"

namespace deviceio {

// "io set do <channel> <action>" [schedule <delay> <future action>]
std::pair<std::string, errors::Err> BuildSetDigitalOutputCommand(ioc::DeviceManager& devices,
                                                                 const common::DeviceTargetImpl& target,
                                                                 int32_t channel, dto::AsciiDigitalOutputAction action,
                                                                 const std::optional<dto::Measurement>& delay,
                                                                 dto::AsciiDigitalOutputAction futureAction);

// "io set do port <actions...>" [schedule <delay> <future actions...>]; with
// a delay that counts there must be as many future actions as actions.
std::pair<std::string, errors::Err> BuildSetDigitalPortOutputCommand(
    ioc::DeviceManager& devices, const common::DeviceTargetImpl& target,
    const std::vector<dto::AsciiDigitalOutputAction>& actions, const std::optional<dto::Measurement>& delay,
    const std::vector<dto::AsciiDigitalOutputAction>& futureActions);

// "io set ao <channel> <value>" [schedule <delay> <future value>]; with a
// delay that counts the future value must be given.
std::pair<std::string, errors::Err> BuildSetAnalogOutputCommand(ioc::DeviceManager& devices,
                                                                const common::DeviceTargetImpl& target,
                                                                int32_t channel, const dto::Measurement& value,
                                                                const std::optional<dto::Measurement>& delay,
                                                                const std::optional<dto::Measurement>& futureValue);

// "io set ao port <values...>" [schedule <delay> <future values...>]; with
// a delay that counts the future values must be given, as many as values.
std::pair<std::string, errors::Err> BuildSetAnalogPortOutputCommand(
    ioc::DeviceManager& devices, const common::DeviceTargetImpl& target, const std::vector<dto::Measurement>& values,
    const std::optional<dto::Measurement>& delay, const std::optional<std::vector<dto::Measurement>>& futureValues);

// "io cancel schedule <ao|do> <channel>" for a channel above 0, else
// "io cancel schedule <ao|do> port" followed by one "1" (cancel) or "0"
// (leave) per flag. Only analog and digital outputs have schedules.
std::pair<std::string, errors::Err> BuildCancelOutputScheduleCommand(dto::AsciiIoPortType portType, int32_t channel,
                                                                     const std::vector<dto::qbool>& channelFlags);

// The measurement of a delay given as a value and a unit key (empty: native).
dto::Measurement DelayOf(double delay, const std::string& unit);
// A value without unit: taken in the device's native units.
dto::Measurement NativeValue(double value);

}  // namespace deviceio
