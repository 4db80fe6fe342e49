#include "communication/pipe_name.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

namespace {

namespace fs = std::filesystem;
using communication::GetPipeName;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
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

TEST(PipeName, RuntimeDirectoryRules) {
  const std::string uid = std::to_string(::getuid());
  const std::string existing = fs::temp_directory_path().string();
  const std::string file = "quarn-message-router-" + uid + ".sock";
  struct Case {
    const char* name;
    std::optional<std::string> env, xdg, tmpdir;
    std::string path;  // empty: a failure
  };
  const Case cases[] = {
      {"variable wins even when nothing is there", "/nowhere/router.sock", existing, {},
       "/nowhere/router.sock"},
      {"empty variable is ignored", "", "/tmp", {}, "/tmp/" + file},
      {"runtime directory", {}, "/tmp", "/nowhere", "/tmp/" + file},
      {"missing runtime directory falls back to TMPDIR", {}, "/nowhere", "/tmp", "/tmp/" + file},
      {"nothing set", {}, {}, {}, "/tmp/" + file},
      {"empty TMPDIR means /tmp", {}, {}, "", "/tmp/" + file},
      {"unusable TMPDIR does not fall back to /tmp", {}, {}, "/nowhere", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
      ASSERT_EQ(err, nullptr) << err->Message();
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(PipeName, DialsTheLocalRouterOfTheSameUser) {
  const std::string path =
      (fs::temp_directory_path() / ("qrn-router-" + std::to_string(::getpid()) + ".sock")).string();
  ::unlink(path.c_str());
  ScopedEnv env;
  env.Set("QUARN_MESSAGE_ROUTER_PIPE_NAME", path);

  auto [none, refused] = communication::DialLocalMessageRouter();
  EXPECT_EQ(none, -1);
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(refused->Message().find(path), std::string::npos);

  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto [fd, err] = communication::DialLocalMessageRouter();
  EXPECT_EQ(err, nullptr);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::close(listener);
  ::unlink(path.c_str());
}

}  // namespace
