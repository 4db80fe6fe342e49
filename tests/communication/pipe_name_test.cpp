/*
 * Checks against the real file system, environment and Unix sockets how the message router's
 * socket path is chosen and how the router is dialled. Each test builds its directories first,
 * then points environment variables at them through a scoped helper, and only then calls the code
 * under test, which takes its input from that environment. The helpers clean up in their
 * destructors, so declaration order matters: variables are restored and listeners closed before
 * the directories holding the socket files are removed. Some checks need a folder or socket owned
 * by someone else and so depend on running as root.
 */
#include "communication/pipe_name.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using communication::GetPipeName;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const std::optional<std::string>& value) {
    // Only the first Set of a name records the old value. With A=1, Set(A, 2) and then Set(A, 3)
    // still restore 1, because the second call finds A already saved.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // A variable that was unset is kept as nullopt, distinct from one set to "", so the
      // destructor unsets it again instead of leaving it empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A scratch directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qrn-pipe-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a symlink reports its own mode. A missing path gives 0, which
  // can't match the expected 0700.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// The socket lies only in a folder of the user's own: the runtime folder
// when it is one, else a private folder (0700) made in TMPDIR or /tmp.
TEST(PipeName, RuntimeDirectoryRules) {
  const std::string uid = std::to_string(::getuid());
  // For uid 1000 the fallback under TMPDIR=/t is /t/quarn-1000/quarn-message-router-1000.sock.
  const std::string file = "quarn-message-router-" + uid + ".sock";
  const std::string privateName = "quarn-" + uid;
  ScratchDir own;  // mkdtemp: 0700, ours
  ScratchDir shared;
  ::chmod(shared.Path().c_str(), 01777);
  ScratchDir wrongMode;
  fs::create_directory(wrongMode.Path() + "/" + privateName);
  ::chmod((wrongMode.Path() + "/" + privateName).c_str(), 0755);
  ScratchDir linked;
  // The target is a 0700 folder of our own, so the link itself is the only ground for refusing it.
  fs::create_directory_symlink(own.Path(), linked.Path() + "/" + privateName);
  ScratchDir othersFolder;
  fs::create_directory(othersFolder.Path() + "/" + privateName);
  ::chmod((othersFolder.Path() + "/" + privateName).c_str(), 0700);
  const bool root = ::getuid() == 0;
  // Only root can give a folder away. For other users it stays ours, and the matching case below
  // expects success instead of a failure.
  if (root) (void)::chown((othersFolder.Path() + "/" + privateName).c_str(), 65534, 65534);
  ScratchDir fresh;
  struct Case {
    const char* name;
    // nullopt leaves the variable unset and "" sets it to empty; the cases test both.
    std::optional<std::string> env, xdg, tmpdir;
    std::string path;  // empty: a failure
  };
  const Case cases[] = {
      {"variable wins even when nothing is there", "/nowhere/router.sock", own.Path(), {},
       "/nowhere/router.sock"},
      {"empty variable is ignored", "", own.Path(), {}, own.Path() + "/" + file},
      {"runtime directory of our own", {}, own.Path(), "/nowhere", own.Path() + "/" + file},
      {"runtime directory others may write to is passed over", {}, shared.Path(), fresh.Path(),
       fresh.Path() + "/" + privateName + "/" + file},
      {"missing runtime directory: a private folder in TMPDIR", {}, "/nowhere", fresh.Path(),
       fresh.Path() + "/" + privateName + "/" + file},
      {"nothing set: a private folder in /tmp", {}, {}, {}, "/tmp/" + privateName + "/" + file},
      {"empty TMPDIR means /tmp", {}, {}, "", "/tmp/" + privateName + "/" + file},
      {"unusable TMPDIR does not fall back to /tmp", {}, {}, "/nowhere", ""},
      {"private folder others may use", {}, {}, wrongMode.Path(), ""},
      {"private folder is a link", {}, {}, linked.Path(), ""},
      {"private folder of another user", {}, {}, othersFolder.Path(),
       root ? "" : othersFolder.Path() + "/" + privateName + "/" + file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so one case's variables are undone before the next begins.
    ScopedEnv env;
    env.Set("QUARN_MESSAGE_ROUTER_PIPE_NAME", c.env);
    env.Set("XDG_RUNTIME_DIR", c.xdg);
    env.Set("TMPDIR", c.tmpdir);
    auto [path, err] = GetPipeName(communication::kMessageRouterPipeBase,
                                   communication::kMessageRouterPipeEnv);
    if (c.path.empty()) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Message(), "Cannot find suitable runtime directory for the socket");
    } else {
      // The streamed message is evaluated only when the assertion fails, that is when err is not
      // null.
      ASSERT_EQ(err, nullptr) << err->Message();
      EXPECT_EQ(path, c.path);
    }
  }
  // The folder made for us is ours alone.
  EXPECT_EQ(ModeOf(fresh.Path() + "/" + privateName) & 07777, 0700u);
}

// A listening socket at path with room for no further connection: its
// backlog is filled with connections nobody accepts.
class FullListener {
 public:
  explicit FullListener(const std::string& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 0) != 0)
      return;
    // With a backlog of 0, Linux queues one connection and answers the next non-blocking connect
    // with EAGAIN. The limit of 64 merely bounds the loop; if it is reached, or bind or listen
    // fails, Full() stays false.
    for (int i = 0; i < 64; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is read before close, which may change it.
        full_ = errno == EAGAIN;
        ::close(c);
        break;
      }
      // Kept open until destruction so the queue stays full.
      clients_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : clients_) ::close(c);
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool Full() const { return full_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::vector<int> clients_;
  bool full_ = false;
};

TEST(PipeName, DialsTheLocalRouterOfTheSameUser) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/router.sock";
  ScopedEnv env;
  env.Set("QUARN_MESSAGE_ROUTER_PIPE_NAME", path);

  // No socket file exists yet, so this dial must fail and name the path.
  auto [none, refused] = communication::DialLocalMessageRouter(std::chrono::seconds(1));
  EXPECT_EQ(none, -1);
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(refused->Message().find(path), std::string::npos);

  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The kernel completes the connection from the backlog, so one thread can dial first and accept
  // afterwards. That accept also empties the queue, which the poll below relies on.
  auto [fd, err] = communication::DialLocalMessageRouter(std::chrono::seconds(1));
  EXPECT_EQ(err, nullptr);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::close(::accept(listener, nullptr, nullptr));

  // A socket file that belongs to another user is refused without a
  // connection being made.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto [other, otherErr] = communication::DialLocalMessageRouter(std::chrono::seconds(1));
    EXPECT_EQ(other, -1);
    ASSERT_NE(otherErr, nullptr);
    EXPECT_EQ(otherErr->Message(),
              "dial unix " + path + ": the listening process belongs to another user");
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0);  // nothing tried to connect
  }
  ::close(listener);
}

// A router that never accepts (its backlog full) makes the dial fail at its
// time limit instead of blocking for ever.
TEST(PipeName, DialGivesUpOnARouterThatNeverAccepts) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/router.sock";
  // Declared after dir, so its socket is closed and unlinked before the directory goes.
  FullListener router(path);
  ASSERT_TRUE(router.Full());
  ScopedEnv env;
  env.Set("QUARN_MESSAGE_ROUTER_PIPE_NAME", path);
  const auto start = std::chrono::steady_clock::now();
  auto [fd, err] = communication::DialLocalMessageRouter(std::chrono::milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fd, -1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "dial unix " + path + ": connect: i/o timeout");
  // The lower bound, a little under the 200 ms limit, shows that the dial kept waiting and did not
  // give up at the first full backlog. The upper one is loose to tolerate slow machines.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
