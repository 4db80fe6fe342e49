#include "communication/routed_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "communication/library_settings.h"
#include "communication/pipe_name.h"
#include "communication/request_manager.h"
#include "communication/transports.h"
#include "message_router/cloud.h"
#include "support/device_chain.h"
#include "support/node_peer.h"
#include "support/process_counts.h"

namespace {

using namespace std::chrono_literals;
using communication::OpenNetworkShare;
using communication::OpenSerialThroughMessageRouter;
using testsupport::NodePeer;

#define SKIP_WITHOUT_NODE()                                          \
  do {                                                               \
    if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

int RouterPort(const NodePeer& router) { return std::stoi(router.Ready()); }

// The [method, params] pairs the router received, for one method.
std::vector<nlohmann::json> CallsOf(NodePeer& router, const std::string& method) {
  const std::string answer = router.Control("calls");
  EXPECT_EQ(answer.rfind("OK ", 0), 0u) << answer;
  std::vector<nlohmann::json> out;
  if (answer.rfind("OK ", 0) != 0) return out;
  for (auto& c : nlohmann::json::parse(answer.substr(3)))
    if (c[0] == method) out.push_back(c[1]);
  return out;
}

// Sets an environment variable for one scope.
class RouterEnv {
 public:
  RouterEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~RouterEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A private directory for router sockets.
class RouterSocketDir {
 public:
  RouterSocketDir() {
    char tmpl[] = "/tmp/qrn-router-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~RouterSocketDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};


std::string ReadRoutedLine(communication::IO& io) {
  std::string line;
  auto err = io.ReadLine(&line);
  if (err) return "ERR " + err->Error();
  return line;
}

// The version exchange with routers of API 1.1, 1.2, 1.3 and 2.0 and
// unparsable answers; one router announces each in turn.
TEST(RoutedConnection, VersionExchange) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--tcp", "--echo", "echo"});
  const std::string oldLanguage = communication::GetHostLanguage();
  communication::SetHostLanguage("py");
  struct {
    const char* version;
    const char* error;  // empty: opens
    nlohmann::json setVersion;  // params of client_setVersion, null: not called
    bool oneLinePerReply;
  } const cases[] = {
      {"1.1", "", nullptr, true},
      {"1.2", "", nlohmann::json::array({"2.0"}), false},
      {"1.3", "", nlohmann::json::array({"2.0", "QuarnKit Library Python (9.3.2)"}), false},
      {"2.0", "message router API not compatible: 2.0 (required ^1.0)", nullptr, false},
      {"1", "status_getApiVersion (parse) failed: cannot parse version 1", nullptr, false},
  };
  size_t setVersionCalls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_EQ(router.Control(std::string("version ") + c.version), "OK");
    auto [conn, err] = OpenNetworkShare("127.0.0.1", RouterPort(router), "echo");
    auto calls = CallsOf(router, "client_setVersion");
    if (*c.error) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Type(), dto::Errors::ConnectionFailed);
      EXPECT_EQ(err->Message(), c.error);
      EXPECT_EQ(calls.size(), setVersionCalls);
      continue;
    }
    ASSERT_EQ(err, nullptr) << err->Message();
    if (c.setVersion.is_null()) {
      EXPECT_EQ(calls.size(), setVersionCalls);
    } else {
      ASSERT_EQ(calls.size(), setVersionCalls + 1);
      EXPECT_EQ(calls.back(), c.setVersion);
      setVersionCalls = calls.size();
    }
    // The echo connection answers every line; with API 1.0 each reply carries
    // one line, with 2.0 a list.
    ASSERT_EQ(conn->WriteLines({"first", "second"}), nullptr);
    EXPECT_EQ(ReadRoutedLine(*conn), "first");
    EXPECT_EQ(ReadRoutedLine(*conn), "second");
    EXPECT_EQ(conn->Close(), nullptr);
  }
  communication::SetHostLanguage(oldLanguage);
}

TEST(RoutedConnection, NameResolution) {
  SKIP_WITHOUT_NODE();
  NodePeer two("router.js", {"--tcp", "--echo", "alpha", "--echo", "beta"});
  NodePeer one("router.js", {"--tcp", "--echo", "only"});
  NodePeer none("router.js", {"--tcp"});
  struct {
    NodePeer* router;
    const char* name;
    const char* error;  // empty: opens
  } const cases[] = {
      {&one, "", ""},
      {&two, "beta", ""},
      {&two, "", "Connection  not available. Choose one of [alpha, beta]"},
      {&two, "gamma", "Connection gamma not available. Choose one of [alpha, beta]"},
      {&none, "", "There are no connections available on this message router"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto [conn, err] = OpenNetworkShare("127.0.0.1", RouterPort(*c.router), c.name);
    if (*c.error) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Type(), dto::Errors::ConnectionFailed);
      EXPECT_EQ(err->Message(), c.error);
    } else {
      ASSERT_EQ(err, nullptr) << err->Message();
      ASSERT_EQ(conn->WriteLines({"ping"}), nullptr);
      EXPECT_EQ(ReadRoutedLine(*conn), "ping");
    }
  }
  auto [conn, err] = OpenNetworkShare("127.0.0.1", 1, "x");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message().rfind("Cannot establish TCP connection: dial tcp 127.0.0.1:1: ", 0), 0u)
      << err->Message();
}

// Out-of-order and duplicate batches come out in order and once; a missing
// batch closes the connection after the (shortened) gap time-out.
TEST(RoutedConnection, BatchesAreReorderedAndAGapEndsTheConnection) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--tcp", "--version", "1.3", "--echo", "echo"});
  auto [conn, err] = OpenNetworkShare("127.0.0.1", RouterPort(router), "echo");
  ASSERT_EQ(err, nullptr) << err->Message();
  ASSERT_EQ(router.Control("swap"), "OK");
  ASSERT_EQ(conn->WriteLines({"a", "b"}), nullptr);
  EXPECT_EQ(ReadRoutedLine(*conn), "a");
  EXPECT_EQ(ReadRoutedLine(*conn), "b");
  ASSERT_EQ(router.Control("dup"), "OK");
  ASSERT_EQ(conn->WriteLines({"c", "d"}), nullptr);
  EXPECT_EQ(ReadRoutedLine(*conn), "c");
  EXPECT_EQ(ReadRoutedLine(*conn), "d");
  EXPECT_EQ(conn->Close(), nullptr);

  const auto oldTimeout = communication::RoutedGapTimeout();
  communication::SetRoutedGapTimeout(200ms);
  auto [gappy, err2] = OpenNetworkShare("127.0.0.1", RouterPort(router), "echo");
  communication::SetRoutedGapTimeout(oldTimeout);
  ASSERT_EQ(err2, nullptr);
  ASSERT_EQ(router.Control("drop"), "OK");
  ASSERT_EQ(gappy->WriteLines({"lost", "waiting"}), nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadRoutedLine(*gappy), "ERR Missing packet caused connection interruption");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(ReadRoutedLine(*gappy), "ERR Connection has been closed");
  EXPECT_FALSE(gappy->IsClosed());
  const size_t cooldowns = CallsOf(router, "routing_cooldown").size();
  EXPECT_EQ(gappy->Close(), nullptr);
  EXPECT_EQ(CallsOf(router, "routing_cooldown").size(), cooldowns);  // skipped after a fault
  EXPECT_EQ(communication::RoutedGapTimeout(), 10s);
}

TEST(RoutedConnection, FaultsCloseTheConnectionWithTheirMessage) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--tcp", "--echo", "echo", "--echo", "other"});
  const int port = RouterPort(router);
  // The router's words, with control characters escaped: a terminal that
  // shows them is not driven by them.
  for (const auto& [sent, shown] : {std::pair<const char*, const char*>{"device unplugged", "device unplugged"},
                                    {"\x1b[2Jcleared\x07 screen", "\\x1b[2Jcleared\\x07 screen"}}) {
    SCOPED_TRACE(shown);
    auto [conn, err] = OpenNetworkShare("127.0.0.1", port, "echo");
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(router.Control("error other not mine"), "OK");  // another connection's error
    ASSERT_EQ(router.Control(std::string("error echo ") + sent), "OK");
    EXPECT_EQ(ReadRoutedLine(*conn), std::string("ERR ") + shown);
  }
  {
    auto [conn, err] = OpenNetworkShare("127.0.0.1", port, "echo");
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(router.Control("kill"), "OK");
    EXPECT_EQ(ReadRoutedLine(*conn), "ERR Connection closed by the remote host");
    EXPECT_EQ(conn->Close(), nullptr);
    EXPECT_TRUE(conn->IsClosed());
  }
  {
    ASSERT_EQ(router.Control("failwarmup"), "OK");
    auto [conn, err] = OpenNetworkShare("127.0.0.1", port, "echo");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), "Could not warm up connection echo: port is busy");
  }
  {
    // An empty line is refused and uses no message number.
    auto [conn, err] = OpenNetworkShare("127.0.0.1", port, "other");
    ASSERT_EQ(err, nullptr);
    const size_t before = CallsOf(router, "routing_sendMessage").size();
    auto empty = conn->WriteLines({""});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Kind(), communication::CommErrKind::InvalidArgument);
    EXPECT_EQ(empty->Error(), "Empty input is invalid");
    ASSERT_EQ(conn->WriteLines({"x"}), nullptr);
    EXPECT_EQ(ReadRoutedLine(*conn), "x");
    auto sends = CallsOf(router, "routing_sendMessage");
    ASSERT_EQ(sends.size(), before + 1);
    EXPECT_EQ(sends.back(), nlohmann::json::array({"other", "x", 0}));
    auto read = conn->Read(1, nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Kind(), communication::CommErrKind::NotSupported);
    EXPECT_EQ(conn->Close(), nullptr);
    EXPECT_EQ(CallsOf(router, "routing_cooldown").back(), nlohmann::json::array({"other"}));
    EXPECT_EQ(ReadRoutedLine(*conn), "ERR Connection has been closed");
    EXPECT_EQ(conn->WriteLines({"y"})->Error(), "Connection has been closed");
  }
}

// Sets a process-wide router setting for one scope.
class ScopedRouterTimeout {
 public:
  explicit ScopedRouterTimeout(std::chrono::milliseconds t) : old_(communication::RouterTimeout()) {
    communication::SetRouterTimeout(t);
  }
  ~ScopedRouterTimeout() { communication::SetRouterTimeout(old_); }

 private:
  std::chrono::milliseconds old_;
};
class ScopedGapTimeout {
 public:
  explicit ScopedGapTimeout(std::chrono::milliseconds t) : old_(communication::RoutedGapTimeout()) {
    communication::SetRoutedGapTimeout(t);
  }
  ~ScopedGapTimeout() { communication::SetRoutedGapTimeout(old_); }

 private:
  std::chrono::milliseconds old_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A value nested far deeper than any message is a protocol error that ends
// the link; the process survives it (it used to overflow the stack of the
// JSON-RPC dispatcher). Nesting within the bound is an ordinary message.
TEST(RoutedConnection, DeeplyNestedValueEndsTheLink) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--tcp", "--echo", "echo"});
  auto [conn, err] = OpenNetworkShare("127.0.0.1", RouterPort(router), "echo");
  ASSERT_EQ(err, nullptr) << err->Message();
  ASSERT_EQ(router.Control("deep 400"), "OK");  // an id the library refuses, answered
  ASSERT_EQ(conn->WriteLines({"still here"}), nullptr);
  EXPECT_EQ(ReadRoutedLine(*conn), "still here");
  ASSERT_EQ(router.Control("deep 100000"), "OK");
  EXPECT_EQ(ReadRoutedLine(*conn),
            "ERR Connection failed: JSON value nested deeper than 512 levels");
  EXPECT_EQ(conn->Close(), nullptr);
}

// A router that stops reading: every write gives up at its deadline (the
// first that cannot go out whole ends the link, since the router then holds
// half a message), and close returns within the router's time limit.
TEST(RoutedConnection, RouterThatStopsReadingCannotHoldWritesOrClose) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--tcp", "--echo", "echo"});
  ScopedRouterTimeout limit(500ms);
  auto [conn, err] = OpenNetworkShare("127.0.0.1", RouterPort(router), "echo");
  ASSERT_EQ(err, nullptr) << err->Message();
  ASSERT_EQ(router.Control("deaf"), "OK");
  const std::string big(256 << 10, 'x');
  // Every write returns by its deadline: Timeout while nothing of it went
  // out, and once one went out only in part the link has ended, so the next
  // fails at once with ConnectionFailed saying why.
  int timeouts = 0;
  communication::CommErr ended;
  for (int writes = 0; writes < 400 && timeouts < 20 && !ended; ++writes) {
    const auto start = std::chrono::steady_clock::now();
    auto err = conn->WriteLinesUntil({big}, start + 200ms);
    const double took = SecondsSince(start);
    EXPECT_LT(took, 5.0) << "write " << writes;
    if (!err) continue;
    if (err->Kind() == communication::CommErrKind::Timeout) {
      ++timeouts;
      continue;
    }
    ended = err;
    EXPECT_LT(took, 0.15);  // less than the write's own time limit
  }
  EXPECT_GT(timeouts, 0);
  if (ended) {
    EXPECT_EQ(ended->Kind(), communication::CommErrKind::ConnectionFailed);
    EXPECT_EQ(ended->Error(), "Write failed: write: i/o timeout");
    EXPECT_EQ(ReadRoutedLine(*conn), "ERR Write failed: write: i/o timeout");
  }
  // A write without a deadline of its own has the router's time limit.
  const auto plain = std::chrono::steady_clock::now();
  EXPECT_NE(conn->WriteLines({big}), nullptr);
  EXPECT_LT(SecondsSince(plain), 5.0);
  const auto closing = std::chrono::steady_clock::now();
  (void)conn->Close();
  EXPECT_LT(SecondsSince(closing), 5.0);
  EXPECT_TRUE(conn->IsClosed());
}

// A batch delivered twice while an earlier one is missing is kept once: once
// the gap closes nothing stays behind to be mistaken for a new gap.
TEST(RoutedConnection, DuplicateAheadOfAGapIsDropped) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--tcp", "--echo", "echo"});
  ScopedGapTimeout gap(200ms);
  auto [conn, err] = OpenNetworkShare("127.0.0.1", RouterPort(router), "echo");
  ASSERT_EQ(err, nullptr) << err->Message();
  ASSERT_EQ(router.Control("swap"), "OK");  // batch 0 comes after batch 1...
  ASSERT_EQ(router.Control("dup"), "OK");   // ...which comes twice
  ASSERT_EQ(conn->WriteLines({"a"}), nullptr);
  ASSERT_EQ(conn->WriteLines({"b"}), nullptr);
  EXPECT_EQ(ReadRoutedLine(*conn), "a");
  EXPECT_EQ(ReadRoutedLine(*conn), "b");
  std::this_thread::sleep_for(800ms);  // four gap time-outs
  ASSERT_EQ(conn->WriteLines({"c"}), nullptr);
  EXPECT_EQ(ReadRoutedLine(*conn), "c");
  EXPECT_EQ(conn->Close(), nullptr);
}

// Batches held behind a missing one are bounded in bytes, not only in
// number: a few huge batches end the connection at once instead of growing
// the host's memory until the gap time-out.
TEST(RoutedConnection, BatchesHeldBehindAGapAreBoundedInBytes) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--tcp", "--echo", "echo"});
  ScopedGapTimeout gap(60s);
  auto [conn, err] = OpenNetworkShare("127.0.0.1", RouterPort(router), "echo");
  ASSERT_EQ(err, nullptr) << err->Message();
  ASSERT_EQ(router.Control("drop"), "OK");
  ASSERT_EQ(router.Control("flood echo 10 200000"), "OK");  // 6 MB of strings each
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadRoutedLine(*conn), "ERR Missing packet caused connection interruption");
  EXPECT_LT(SecondsSince(start), 30.0);  // the gap time-out is 60 s
  EXPECT_EQ(conn->Close(), nullptr);
}

// Closing while the router floods the connection and nobody reads: the
// cool-down's answer still gets through (it used to wait behind the flood
// until its time-out, whatever that was). The answer comes after the
// flood's lines already sent, which the close drains: on a loaded machine
// under the sanitizers that can take longer than 2 s.
TEST(RoutedConnection, CloseUnderABatchFlood) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--tcp", "--echo", "echo"});
  ScopedRouterTimeout limit(10s);
  auto [conn, err] = OpenNetworkShare("127.0.0.1", RouterPort(router), "echo");
  ASSERT_EQ(err, nullptr) << err->Message();
  ASSERT_EQ(router.Control("flood echo 3000 20"), "OK");
  std::this_thread::sleep_for(300ms);  // the ordering and the callback queue fill up
  const auto closed = conn->Close();
  EXPECT_EQ(closed, nullptr) << closed->Error();
  EXPECT_EQ(CallsOf(router, "routing_cooldown").back(), nlohmann::json::array({"echo"}));
}

// Commands through the local router reach the simulated chain and come back
// to the request manager in order.
TEST(RoutedConnection, LocalRouterCarriesCommandsToTheChain) {
  SKIP_WITHOUT_NODE();
  testsupport::DeviceChain chain;
  RouterSocketDir dir;
  const std::string socket = dir.File("router.sock");
  NodePeer router("router.js", {"--unix", socket, "--conn",
                                "/dev/ttyUSB7=" + std::to_string(chain.Port())});
  RouterEnv env(communication::kMessageRouterPipeEnv, socket);
  auto [conn, err] = OpenSerialThroughMessageRouter("/dev/ttyUSB7");
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_TRUE(CallsOf(router, "routing_listConnections").empty());  // no resolution

  auto protocol = std::make_shared<communication::ProtocolCommunication>(conn);
  communication::RequestManager requests(protocol, {});
  for (int device : {1, 2, 1}) {
    auto [replies, rerr] = requests.Request({device, 0, 0, "get system.serial"});
    ASSERT_EQ(rerr, nullptr) << rerr->String();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Device, device);
    EXPECT_EQ(replies[0].ReplyFlag, "OK");
  }
  EXPECT_EQ(conn->Close(), nullptr);
  requests.WaitToStop();

  // A name the router does not know fails at the warm-up.
  auto [bad, badErr] = OpenSerialThroughMessageRouter("/dev/ttyUSB9");
  ASSERT_NE(badErr, nullptr);
  EXPECT_EQ(badErr->Message(), "Could not warm up connection /dev/ttyUSB9: unknown connection /dev/ttyUSB9");
}

// A router socket whose listener runs as another user is not used: in a
// shared directory anyone could have created it.
TEST(RoutedConnection, RouterOfAnotherUserIsRefused) {
  if (auto why = NodePeer::MissingAs(65534); !why.empty()) GTEST_SKIP() << why;
  RouterSocketDir dir;
  ::chmod(dir.Path().c_str(), 0777);
  const std::string socket = dir.File("router.sock");
  NodePeer router("router.js", {"--unix", socket, "--echo", "/dev/ttyS0"}, {}, 65534);
  ::chmod(socket.c_str(), 0777);
  RouterEnv env(communication::kMessageRouterPipeEnv, socket);
  auto [conn, err] = OpenSerialThroughMessageRouter("/dev/ttyS0");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::ConnectionFailed);
  EXPECT_EQ(err->Message(), "Cannot open: dial unix " + socket +
                                ": the listening process belongs to another user");
  EXPECT_TRUE(CallsOf(router, "status_getApiVersion").empty());
}

// The copies of the peers run as another user that a killed test process
// left behind go when the next copy is made: only those whose maker has
// ended, never a copy of a process that still runs (concurrent test
// processes share the temporary folder), nor a link or one named for a pid
// of another pid namespace.
TEST(RoutedConnection, CopiesOfThePeersLeftByEndedProcessesAreRemoved) {
  namespace fs = std::filesystem;
  RouterSocketDir base;
  // A child that runs until it is killed, and one that has ended.
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const auto copy = [&](pid_t maker) {
    const std::string dir = base.File(testsupport::PeerCopyPrefix(maker) + "a1b2c3");
    fs::create_directories(dir + "/node_modules/mqtt");
    std::ofstream(dir + "/router.js") << "// peer\n";
    return dir;
  };
  const std::string ofEnded = copy(ended), ofRunning = copy(running), own = copy(::getpid());
  std::string otherNamespace = testsupport::PeerCopyPrefix(ended);  // "...-<pid>-<ns>-"
  otherNamespace = base.File(otherNamespace.substr(0, otherNamespace.rfind('-', otherNamespace.size() - 2)) +
                             "-1-a1b2c3");
  fs::create_directory(otherNamespace);
  const std::string target = base.File("target");
  fs::create_directory(target);
  std::ofstream(target + "/kept") << "kept\n";
  const std::string link = base.File(testsupport::PeerCopyPrefix(ended) + "link00");
  fs::create_directory_symlink(target, link);

  testsupport::RemoveStalePeerCopies(base.Path());
  EXPECT_FALSE(fs::exists(ofEnded));
  EXPECT_TRUE(fs::exists(ofRunning + "/router.js"));
  EXPECT_TRUE(fs::exists(own + "/router.js"));
  EXPECT_TRUE(fs::exists(otherNamespace));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target + "/kept"));

  // Once its maker has ended, the running one's goes too.
  ASSERT_EQ(::kill(running, SIGKILL), 0);
  ASSERT_EQ(::waitpid(running, nullptr, 0), running);
  testsupport::RemoveStalePeerCopies(base.Path());
  EXPECT_FALSE(fs::exists(ofRunning));
  EXPECT_TRUE(fs::exists(own + "/router.js"));
}

// Cloud links ping an idle router every keep-alive period (shortened here),
// skip the ping while lines flow, and end when the router stops answering.
TEST(RoutedConnection, CloudKeepAlive) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--cloud", "cid", "--token", "t", "--echo", "echo"});
  const std::string api = router.TokenService();
  const auto oldPeriod = communication::RoutedKeepAlivePeriod();
  communication::SetRoutedKeepAlivePeriod(200ms);
  RouterEnv shortCalls(communication::kCloudTimeoutEnv, "400");
  auto [conn, err] = communication::OpenIoTConnection("cid", "", "", "t", api);
  ASSERT_EQ(err, nullptr) << err->Message();
  const size_t atOpen = CallsOf(router, "status_ping").size();
  EXPECT_EQ(atOpen, 1u);
  for (int i = 0; i < 12; ++i) {  // lines flow: no ping
    ASSERT_EQ(conn->WriteLines({"busy"}), nullptr);
    EXPECT_EQ(ReadRoutedLine(*conn), "busy");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(CallsOf(router, "status_ping").size(), atOpen + 1);  // at most the first tick's
  std::this_thread::sleep_for(700ms);  // idle
  const size_t idle = CallsOf(router, "status_ping").size();
  EXPECT_GE(idle, atOpen + 2);
  ASSERT_EQ(router.Control("mute"), "OK");
  EXPECT_EQ(ReadRoutedLine(*conn), "ERR Message router cannot be reached: timeout");
  EXPECT_EQ(conn->Close(), nullptr);
  communication::SetRoutedKeepAlivePeriod(oldPeriod);
}

// A cloud message larger than any message of the link ends it rather than
// being queued whole.
TEST(RoutedConnection, CloudMessagesAreBounded) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--cloud", "cid", "--token", "t", "--echo", "echo"});
  const std::string api = router.TokenService();
  auto [conn, err] = communication::OpenIoTConnection("cid", "", "", "t", api);
  ASSERT_EQ(err, nullptr) << err->Message();
  ASSERT_EQ(router.Control("blob 100000"), "OK");  // white space between messages: harmless
  ASSERT_EQ(conn->WriteLines({"fine"}), nullptr);
  EXPECT_EQ(ReadRoutedLine(*conn), "fine");
  ASSERT_EQ(router.Control("blob 17000000"), "OK");
  EXPECT_EQ(ReadRoutedLine(*conn),
            "ERR Connection failed: Connection Lost: a message of 17000000 bytes is larger than the "
            "link accepts");
  EXPECT_EQ(conn->Close(), nullptr);
}

// Cloud links closed while the broker keeps publishing to them. The MQTT
// client delivers messages from one thread for every link of the process,
// and another link stays open so that thread runs on: a message for the
// closing link may be in delivery while it is torn down. Run under the
// address sanitizer this shows any use of the link after it is freed; under
// the thread sanitizer also a message the close frees (its disconnect
// empties the client's queue) while the thread hands it to the link.
TEST(RoutedConnection, CloudLinksClosedWhileMessagesArrive) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--cloud", "cid", "--token", "t", "--echo", "echo"});
  const std::string api = router.TokenService();
  auto [keeper, keeperErr] = communication::OpenIoTConnection("cid", "", "", "t", api);
  ASSERT_EQ(keeperErr, nullptr) << keeperErr->Message();
  ASSERT_EQ(router.Control("stream 5"), "OK");
  for (int round = 0; round < 30; ++round) {
    auto [conn, err] = communication::OpenIoTConnection("cid", "", "", "t", api);
    ASSERT_EQ(err, nullptr) << "round " << round << ": " << err->Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 10 * (round % 4)));
    EXPECT_EQ(conn->Close(), nullptr);
    conn.reset();
  }
  ASSERT_EQ(router.Control("stream 0"), "OK");
  ASSERT_EQ(keeper->WriteLines({"still here"}), nullptr);
  EXPECT_EQ(ReadRoutedLine(*keeper), "still here");
  EXPECT_EQ(keeper->Close(), nullptr);
}

// The cloud link's stream closed while writers publish on it in a loop: the
// close waits for a publish in progress (cutting its wait for completion
// short) instead of disconnecting the client beside it, and every write
// either goes out or fails as closed, never with the client's own failure.
TEST(RoutedConnection, CloudStreamCloseIsSerializedWithWrites) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--cloud", "cid", "--token", "t", "--echo", "echo"});
  const std::string line = "{\"jsonrpc\":\"2.0\",\"method\":\"status_ping\",\"params\":[]}\n";
  constexpr int kWriters = 4;
  size_t written = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    messagerouter::CloudConfig config;
    config.API = router.TokenService();
    config.Token = "t";
    config.ID = messagerouter::NewUuid();
    config.Router = "cid";
    auto opened = messagerouter::NewMqttIoClient(&config);
    ASSERT_EQ(opened.second, nullptr) << opened.second->Message();
    auto& stream = opened.first;
    std::atomic<size_t> done{0};
    std::vector<std::string> ends(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 100000; ++i) {
          std::string error;
          const auto result = stream->Write(line, std::chrono::steady_clock::now() + 2s, &error);
          if (result != messagerouter::ByteStream::WriteResult::Done) {
            ends[w] = result == messagerouter::ByteStream::WriteResult::TimedOut ? "timed out" : error;
            return;
          }
          done++;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 10 * (round % 4)));
    const auto closing = std::chrono::steady_clock::now();
    stream->Close();
    EXPECT_LT(SecondsSince(closing), 6.0);
    for (auto& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(ends[w], "connection is closed") << "writer " << w;
    written += done.load();
    stream.reset();
  }
  EXPECT_GT(written, 0u);  // the writes were going on when the links closed
}

namespace {

// Writers send on conn in a loop of at most `writes` each and a reader
// takes the echoes until conn is closed `pause` later; the close returns
// within closeLimit seconds and every writer ends with ConnectionClosed.
// Returns how many writes went out.
size_t WriteUntilClosed(communication::RoutedConnection& conn, std::chrono::milliseconds pause, double closeLimit,
                        int writes) {
  constexpr int kWriters = 4;
  std::atomic<size_t> done{0};
  std::vector<communication::CommErr> ends(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each write is bounded by the call time limit; the close ends the loop.
      for (int i = 0; i < writes; ++i) {
        if (auto werr = conn.WriteLines({"w" + std::to_string(w)})) {
          ends[w] = werr;
          return;
        }
        done++;
      }
    });
  }
  std::thread reader([&] {
    while (ReadRoutedLine(conn).rfind("ERR ", 0) != 0) {
    }
  });
  std::this_thread::sleep_for(pause);
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.Close(), nullptr);
  EXPECT_LT(SecondsSince(closing), closeLimit);
  for (auto& t : writers) t.join();
  reader.join();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_NE(ends[w], nullptr) << "writer " << w << " ended without the close";
    if (ends[w]) {
      EXPECT_EQ(ends[w]->Kind(), communication::CommErrKind::ConnectionClosed)
          << "writer " << w << ": " << ends[w]->Error();
    }
  }
  return done.load();
}

}  // namespace

// Cloud links closed while writers publish on them in a loop and a reader
// takes the echoes. The close waits for a publish in progress rather than
// disconnecting the client beside it, and fails the writes after it: every
// write either goes out or fails as closed (not as a failed link), and the
// close returns in bounded time. Run under the address sanitizer this also
// shows any use of the client handle after the link is freed.
TEST(RoutedConnection, CloudLinksClosedWhileWritersPublish) {
  SKIP_WITHOUT_NODE();
  NodePeer router("router.js", {"--cloud", "cid", "--token", "t", "--echo", "echo"});
  const std::string api = router.TokenService();
  RouterEnv shortCalls(communication::kCloudTimeoutEnv, "3000");
  size_t written = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto opened = communication::OpenIoTConnection("cid", "", "", "t", api);
    ASSERT_EQ(opened.second, nullptr) << opened.second->Message();
    auto& conn = opened.first;
    written += WriteUntilClosed(*conn, std::chrono::milliseconds(20 + 15 * (round % 4)), 8.0, 100000);
    conn.reset();
  }
  EXPECT_GT(written, 0u);  // the writes were going on when the links closed
}

// Connections through the local router and a network share closed while
// writers send on them in a loop and a reader takes the echoes. Every write
// either goes out or fails as closed, and once the close has returned and
// the writers have, the connection (still referenced) holds no thread and
// no descriptor: the close lets go of the router client, and a write under
// way that still used it frees it as it returns. Run under the address
// sanitizer this shows any use of the client after it is freed.
TEST(RoutedConnection, ConcurrentWritesAndACloseLeaveNothingHeld) {
  SKIP_WITHOUT_NODE();
  RouterSocketDir dir;
  const std::string socket = dir.File("router.sock");
  NodePeer local("router.js", {"--unix", socket, "--echo", "echo"});
  NodePeer share("router.js", {"--tcp", "--echo", "echo"});
  RouterEnv env(communication::kMessageRouterPipeEnv, socket);
  RouterEnv shortCalls(communication::kRouterTimeoutEnv, "3000");
  const std::pair<const char*, std::function<std::shared_ptr<communication::RoutedConnection>()>> kinds[] = {
      {"local router",
       [&] {
         auto [conn, err] = OpenSerialThroughMessageRouter("echo");
         EXPECT_EQ(err, nullptr) << err->Message();
         return conn;
       }},
      {"network share",
       [&] {
         auto [conn, err] = OpenNetworkShare("127.0.0.1", RouterPort(share), "echo");
         EXPECT_EQ(err, nullptr) << err->Message();
         return conn;
       }},
  };
  for (const auto& entry : kinds) {
    const char* const kind = entry.first;
    const auto& open = entry.second;
    // What the first connection of its kind sets up once for the process.
    if (auto first = open()) (void)first->Close();
    const auto before = testsupport::SteadyCounts();
    size_t written = 0;
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(std::string(kind) + ", round " + std::to_string(round));
      auto conn = open();
      ASSERT_NE(conn, nullptr);
      written += WriteUntilClosed(*conn, std::chrono::milliseconds(10 + 10 * (round % 3)), 3.0, 1000000);
      EXPECT_EQ(conn->WriteLines({"after"})->Kind(), communication::CommErrKind::ConnectionClosed);
      const auto closed = testsupport::SettledCounts(before);
      EXPECT_LE(closed.first, before.first) << "threads held by the closed connection";
      EXPECT_LE(closed.second, before.second) << "descriptors held by the closed connection";
      conn.reset();
    }
    EXPECT_GT(written, 0u) << kind << ": the writes were going on when the connections closed";
  }
}

// One run: the same commands to the same simulated chain through the local
// router and directly over TCP; the ratio of the mean round trips is printed.
TEST(RoutedConnection, RoundTripThroughLocalRouterAgainstDirectTcp) {
  SKIP_WITHOUT_NODE();
  testsupport::DeviceChain chain;
  RouterSocketDir dir;
  const std::string socket = dir.File("router.sock");
  NodePeer router("router.js", {"--unix", socket, "--conn", "sim=" + std::to_string(chain.Port())});
  RouterEnv env(communication::kMessageRouterPipeEnv, socket);
  constexpr int kRounds = 300;
  auto measure = [&](std::shared_ptr<communication::IO> io) {
    auto protocol = std::make_shared<communication::ProtocolCommunication>(io);
    communication::RequestManager requests(protocol, {});
    for (int i = 0; i < 20; ++i) (void)requests.Request({1, 0, 0, ""});  // warm up
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto [replies, err] = requests.Request({1, 0, 0, ""});
      EXPECT_EQ(err, nullptr);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    (void)io->Close();
    requests.WaitToStop();
    return std::chrono::duration<double, std::micro>(elapsed).count() / kRounds;
  };
  auto [routed, err] = OpenSerialThroughMessageRouter("sim");
  ASSERT_EQ(err, nullptr) << err->Message();
  const double routedUs = measure(routed);
  auto [direct, tcpErr] = communication::OpenTCP("127.0.0.1", chain.Port());
  ASSERT_EQ(tcpErr, nullptr);
  const double directUs = measure(direct);
  std::printf("round trip: local router %.1f us, direct TCP %.1f us, ratio %.2f\n", routedUs,
              directUs, routedUs / directUs);
  RecordProperty("router_to_direct_ratio", std::to_string(routedUs / directUs));
  EXPECT_GT(directUs, 0);
}

}  // namespace
