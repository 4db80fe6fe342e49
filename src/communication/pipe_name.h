// Where local services listen: the socket paths of the local message router
// and the local device-database service.
#pragma once

#include <string>
#include <utility>

#include "utils/error.h"

namespace communication {

inline constexpr const char* kMessageRouterPipeBase = "quarn-message-router";
inline constexpr const char* kMessageRouterPipeEnv = "QUARN_MESSAGE_ROUTER_PIPE_NAME";
inline constexpr const char* kDbServicePipeBase = "quarn-db-service";
inline constexpr const char* kDbServicePipeEnv = "QUARN_DB_SERVICE_PIPE_NAME";

// The value of the environment variable envName when it is set and not
// empty. Otherwise "<dir>/<base>-<uid>.sock" with dir XDG_RUNTIME_DIR when
// that is an existing directory, else TMPDIR (or "/tmp" when TMPDIR is unset
// or empty) when that is an existing directory; else a failure.
std::pair<std::string, utils::PlainErr> GetPipeName(const std::string& base,
                                                    const std::string& envName);

// Connects a Unix-domain stream socket to the local message router and
// returns its descriptor (the caller owns it). The listening process must
// run as the same user: in a shared directory such as /tmp any user could
// otherwise have created the socket and would see every device command.
std::pair<int, utils::PlainErr> DialLocalMessageRouter();

}  // namespace communication
