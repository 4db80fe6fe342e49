#include "communication/pipe_name.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>

namespace communication {
namespace {

// How often a connect to a full backlog is tried again.
constexpr std::chrono::milliseconds kConnectTurn{20};

bool IsDirectory(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory (not a link to one) owned by the user, with none of the
// forbidden permission bits (by default: no one else may write to it).
bool IsOwnDirectory(const std::string& path, uid_t uid, mode_t forbidden = S_IWGRP | S_IWOTH) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & forbidden) == 0;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::pair<std::string, utils::PlainErr> GetPipeName(const std::string& base,
                                                    const std::string& envName) {
  const char* fromEnv = std::getenv(envName.c_str());
  if (fromEnv && *fromEnv) return {fromEnv, nullptr};

  const uid_t uid = ::getuid();
  const std::string name = base + "-" + std::to_string(uid) + ".sock";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && IsOwnDirectory(runtime, uid)) return {Join(runtime, name), nullptr};

  auto unsuitable = [] {
    return std::pair<std::string, utils::PlainErr>(
        {}, utils::NewPlainError("Cannot find suitable runtime directory for the socket"));
  };
  const char* tmp = std::getenv("TMPDIR");
  const std::string shared = (tmp && *tmp) ? tmp : "/tmp";
  if (!IsDirectory(shared.c_str())) return unsuitable();
  const std::string dir =
      Join(shared, std::string(kPrivateSocketDirBase) + "-" + std::to_string(uid));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unsuitable();
  // Whoever made it, it must be ours alone now (someone else may have made
  // it first, or a link in its place).
  if (!IsOwnDirectory(dir, uid, 077)) return unsuitable();
  return {Join(dir, name), nullptr};
}

std::pair<int, utils::PlainErr> DialLocalMessageRouter(std::chrono::milliseconds timeout, std::stop_token stop) {
  auto [found, err] = GetPipeName(kMessageRouterPipeBase, kMessageRouterPipeEnv);
  if (err) return {-1, err};
  const std::string path = found;
  auto fail = [&path](const std::string& why) {
    return std::pair<int, utils::PlainErr>(-1, utils::NewPlainError("dial unix " + path + ": " + why));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const uid_t uid = ::getuid();
  // A socket file of another user is refused unopened: connecting alone can
  // block on its listener.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid != uid)
    return fail("the listening process belongs to another user");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, utils::NewPlainError(std::string("socket: ") + std::strerror(errno))};
  // A connect to a Unix socket whose listener's backlog is full cannot be
  // waited for in poll (the socket shows writable at once): done without
  // blocking, it fails with EAGAIN, and it is tried again in short turns
  // until the time limit or the stop.
  std::mutex lock;
  std::condition_variable woken;
  bool stopped = false;
  const std::stop_callback hook(stop, [&] {
    std::lock_guard guard(lock);
    stopped = true;
    woken.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int rc;
  for (;;) {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc == 0 || (errno != EAGAIN && errno != EINTR)) break;
    const int error = errno;
    std::unique_lock wait(lock);
    if (woken.wait_until(wait, std::min(deadline, std::chrono::steady_clock::now() + kConnectTurn),
                         [&] { return stopped; })) {
      ::close(fd);
      return fail("connection is closed");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return fail(error == EAGAIN ? "connect: i/o timeout" : std::string("connect: ") + std::strerror(error));
    }
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    return fail(std::string("connect: ") + std::strerror(error));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != uid) {
    ::close(fd);
    return fail("the listening process belongs to another user");
  }
  return {fd, nullptr};
}

}  // namespace communication
