// Where local services listen: the socket paths of the local message router
// and the local device-database service.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>

#include "utils/error.h"

namespace communication {

inline constexpr const char* kMessageRouterPipeBase = "quarn-message-router";
inline constexpr const char* kMessageRouterPipeEnv = "QUARN_MESSAGE_ROUTER_PIPE_NAME";
inline constexpr const char* kDbServicePipeBase = "quarn-db-service";
inline constexpr const char* kDbServicePipeEnv = "QUARN_DB_SERVICE_PIPE_NAME";

// The private folder made for sockets when there is no runtime folder:
// "<TMPDIR or /tmp>/quarn-<uid>".
inline constexpr const char* kPrivateSocketDirBase = "quarn";

// The value of the environment variable envName when it is set and not
// empty. Otherwise "<dir>/<base>-<uid>.sock", where dir is a folder that
// belongs to the user alone: XDG_RUNTIME_DIR when that is such a directory,
// else the private folder "quarn-<uid>" in TMPDIR (or "/tmp" when TMPDIR is
// unset or empty), created with mode 0700 when missing. In a folder others
// may write to, anyone could put a socket of their own in the router's
// place. Fails when TMPDIR is not an existing directory, or the private
// folder is not a directory of the user's own that only the user may use.
std::pair<std::string, utils::PlainErr> GetPipeName(const std::string& base,
                                                    const std::string& envName);

// Connects a Unix-domain stream socket to the local message router within
// the time limit (a router whose backlog is full never accepts) and returns
// its descriptor (the caller owns it). A socket file of another user is
// refused before connecting, and the listening process must run as the same
// user: anyone who could put a socket there would otherwise see every device
// command. A stop ends the wait for room in the backlog at once.
std::pair<int, utils::PlainErr> DialLocalMessageRouter(std::chrono::milliseconds timeout,
                                                       std::stop_token stop = {});

}  // namespace communication
