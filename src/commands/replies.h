// Checks of ASCII replies: from the addressed device and axis, not a
// rejection, no critical fault.
#pragma once

#include <string>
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

}  // namespace commands
