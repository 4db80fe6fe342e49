// Checks of ASCII replies: from the addressed device and axis, not a
// rejection, no critical fault.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

#include "communication/ascii.h"
#include "errors/errors.h"

namespace commands {

// The fixed description of a rejection's reason word ("Unknown reply.
// Please see the documentation." for words not in the table).
std::string_view ReasonDescription(std::string_view reason);
// BadCommand, BadData, DriverDisabled, RemoteMode or CommandFailed.
dto::Errors ReasonKind(std::string_view reason);

// Null for an accepted reply. A rejection gives a CommandFailedErr; an
// accepted reply with the warning flag "FF" gives DeviceFailed, except for
// commands starting with "get" or "system" and a blank, and except in
// internal mode.
errors::Err CheckOk(const communication::Response& reply, const communication::Command& command);

// InvalidData when the reply comes from another device or axis.
errors::Err CheckDeviceAndAxis(const communication::Command& command,
                               const communication::Response& reply);

// Counts a device reports about itself size the library's loops and lists,
// so a count is taken only within what the protocol can address.
// Axis numbers are one digit in the ASCII protocol.
inline constexpr int32_t kMostAxes = 9;
// Triggers, streams, PVT sequences and stream buffers: no device keeps more
// than a 16-bit count of any of them.
inline constexpr int32_t kMostNumbered = 65535;

// Nothing for a count from 0 to most; InvalidData "The device reports %lld
// as its %s, outside 0 to %d." (the number, what it counts, most) for any
// other number.
errors::Err CheckDeviceCount(int64_t value, const std::string& what, int32_t most);

// The reply's data as a count checked by CheckDeviceCount, and the integer
// parse failure for no number.
std::pair<int32_t, errors::Err> ReadDeviceCount(const communication::Response& reply, const std::string& what,
                                                int32_t most);

}  // namespace commands
