#include "communication/pipe_name.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace communication {
namespace {

bool IsDirectory(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::pair<std::string, utils::PlainErr> GetPipeName(const std::string& base,
                                                    const std::string& envName) {
  const char* fromEnv = std::getenv(envName.c_str());
  if (fromEnv && *fromEnv) return {fromEnv, nullptr};

  const uid_t uid = ::getuid();
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && IsDirectory(runtime)) {
    dir = runtime;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string candidate = (tmp && *tmp) ? tmp : "/tmp";
    if (!IsDirectory(candidate.c_str())) {
      return {{}, utils::NewPlainError("Cannot find suitable runtime directory for the socket")};
    }
    dir = candidate;
  }
  std::string name = base + "-" + std::to_string(uid) + ".sock";
  if (!dir.empty() && dir.back() == '/') return {dir + name, nullptr};
  return {dir + "/" + name, nullptr};
}

std::pair<int, utils::PlainErr> DialLocalMessageRouter() {
  auto [path, err] = GetPipeName(kMessageRouterPipeBase, kMessageRouterPipeEnv);
  if (err) return {-1, err};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return {-1, utils::NewPlainError("dial unix " + path + ": socket path too long")};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, utils::NewPlainError(std::string("socket: ") + std::strerror(errno))};
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    std::string text = "dial unix " + path + ": connect: " + std::strerror(errno);
    ::close(fd);
    return {-1, utils::NewPlainError(text)};
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
    ::close(fd);
    return {-1, utils::NewPlainError("dial unix " + path +
                                     ": the listening process belongs to another user")};
  }
  return {fd, nullptr};
}

}  // namespace communication
