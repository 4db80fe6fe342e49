// A close or free ends every wait of a reopen's opening, whatever the
// connection's kind, from any thread, the connection's own
// "interface/disconnected" handler included: one table, a row for each wait.
// Each row is run with a close and with a free, landing at several instants:
// as the wait begins (the stage transition into it), well into the wait,
// and, where the wait can be let go, just as the opening completes. The
// close or free returns within a second, the reopen answers within a second
// of it (ConnectionClosed "Connection has been closed", or InvalidOperation
// "The connection has been freed already."; at the completing instant it
// may have opened just before), a closed connection is closed afterwards
// and the next reopen opens at once, and the process's threads and
// descriptors come back to their level once the connections are closed,
// before any of them is freed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "communication/pipe_name.h"
#include "communication/transports.h"
#include "communication/routed_connection.h"
#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "message_router/cloud.h"
#include "support/device_chain.h"
#include "support/host_calls.h"
#include "support/name_lookup.h"
#include "support/node_peer.h"
#include "support/process_counts.h"
#include "support/silent_peer.h"

namespace reopenendstest {
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A listener (TCP on a loopback address, or a Unix socket) whose backlog
// holds one connection. It accepts in the background until Fill(), which
// queues a connection of its own and stops accepting: a further connect
// then waits (a TCP SYN goes unanswered; a Unix connect finds no room).
// Release() accepts again. The connections it took are kept until Drop()
// or its end.
class QueueListener {
 public:
  // backlog 0 lets Fill() fill it with one connection; a listener that is
  // never filled takes a longer one, so that a connect made while its
  // thread is slow to accept (a loaded machine) is not dropped and sent
  // again a second later.
  static std::unique_ptr<QueueListener> Tcp(const char* address = "127.0.0.1", int port = 0, int backlog = 0) {
    std::unique_ptr<QueueListener> l(new QueueListener());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    l->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = sizeof a;
    if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(l->fd_, backlog) != 0 ||
        ::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    l->port_ = ntohs(a.sin_port);
    std::memcpy(&l->address_, &a, sizeof a);
    l->addressSize_ = sizeof a;
    l->Start();
    return l;
  }
  static std::unique_ptr<QueueListener> Unix(const std::string& path) {
    std::unique_ptr<QueueListener> l(new QueueListener());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    l->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l->fd_, 0) != 0)
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    std::memcpy(&l->address_, &a, sizeof a);
    l->addressSize_ = sizeof a;
    l->Start();
    return l;
  }
  ~QueueListener() {
    stop_ = true;
    thread_.join();
    Drop();
    for (int fd : own_) ::close(fd);
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  void Fill() {
    {
      // What came before is taken first: only the own connection waits.
      std::lock_guard guard(lock_);
      accepting_ = false;
      for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0; accepted_++)
        taken_.push_back(fd);
    }
    const int fd = ::socket(address_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address_), addressSize_);
    own_.push_back(fd);
    std::this_thread::sleep_for(20ms);  // the handshake is done: the backlog is full
  }
  // Takes what waits in the backlog at once, and accepts again.
  void Release() {
    std::lock_guard guard(lock_);
    accepting_ = true;
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0; accepted_++)
      taken_.push_back(fd);
  }
  // Closes the connections taken: their peers see the end.
  void Drop() {
    std::lock_guard guard(lock_);
    for (int fd : taken_) ::close(fd);
    taken_.clear();
  }
  // Closes every connection, the own ones filling the backlog too: only
  // the listener is left, as it was before any connection.
  void DropAll() {
    Drop();
    for (int fd : own_) ::close(fd);
    own_.clear();
  }

 private:
  QueueListener() = default;
  void Start() {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        std::lock_guard guard(lock_);
        if (!accepting_) continue;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        taken_.push_back(fd);
        accepted_++;
      }
    });
  }

  int fd_ = -1;
  int port_ = 0;
  sockaddr_storage address_{};
  socklen_t addressSize_ = 0;
  std::mutex lock_;
  bool accepting_ = true;
  std::vector<int> taken_;
  std::vector<int> own_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a row does to make a reopen wait, and how the test sees the wait.
struct Stage {
  std::function<CallResult<dto::OpenInterfaceResponse>()> open;  // a served opening
  std::function<void()> hold;     // from now on an opening waits here
  std::function<bool()> waiting;  // the opening waits here now (null: 100 ms after the reopen)
  std::function<void()> release;  // lets the wait end (null: it cannot be let go)
  bool releaseOpens = true;       // the opening then completes (else it only reaches its next wait)
  std::function<void()> restore;  // an opening is served again
  std::function<void()> drop;     // the peer drops the connection (the end then comes from the handler)
};

enum class At { WaitBegins, InTheWait, AsItCompletes };
const char* AtName(At at) {
  switch (at) {
    case At::WaitBegins: return "as the wait begins";
    case At::InTheWait: return "well into the wait";
    case At::AsItCompletes: return "as the opening completes";
  }
  return "";
}

// The rows: every wait of every connection kind.
const char* const kRows[] = {
    "TcpConnect", "TcpSlowLookup", "TcpFromTheHandler",
    "ShareRouter", "ShareSlowLookup", "ShareConnect",
    "LocalRouter", "LocalRouterBacklog",
    "CloudTokenService", "CloudBrokerLookup", "CloudProxyConnect", "CloudProxyLookup", "CloudUpgrade",
    "CloudTlsHandshake", "CloudConnack", "CloudRouter", "CloudFromTheHandler",
};

class ReopenEnds : public QrnTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
    QrnTest::SetUp();
    // Both encodings have rows.
    mode_ = static_cast<int>((std::find(std::begin(kRows), std::end(kRows), std::string(GetParam())) - kRows) % 2);
    Qrn().set_serialization_mode(mode_);
    events_ = &HostEvents::Install(mode_);
    SetLookupsSlow(false);
    // A reopen left alone ends here; a lookup at its 1.5 s.
    ::setenv(communication::kRouterTimeoutEnv, "5000", 1);
    ::setenv(communication::kCloudTimeoutEnv, "5000", 1);
    ::setenv(messagerouter::kBrokerTimeoutEnv, "5000", 1);
    char tmpl[] = "/tmp/qrn-reopen-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv(communication::kMessageRouterPipeEnv, (dir_ + "/router.sock").c_str(), 1);
    stage_ = MakeStage(GetParam());
  }
  void TearDown() override {
    for (int32_t id : opened_) {
      dto::InterfaceEmptyRequest req;
      req.interfaceId = id;
      (void)CallPath("interface/free", &req, mode_);
    }
    for (const char* name : {"http_proxy", "no_proxy", communication::kRouterTimeoutEnv, communication::kCloudTimeoutEnv,
                             messagerouter::kBrokerTimeoutEnv, communication::kMessageRouterPipeEnv})
      ::unsetenv(name);
    SetLookupsSlow(true);
    SetTestAddress("127.0.0.1");
    stage_ = {};
    peers_.clear();
    listeners_.clear();
    silent_.clear();
    chain_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    QrnTest::TearDown();
  }

  CallResult<dto::OpenInterfaceResponse> Open(dto::OpenInterfaceRequest req) {
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode_);
    if (r.ok()) opened_.push_back(r.record.interfaceId);
    return r;
  }
  std::function<CallResult<dto::OpenInterfaceResponse>()> OpenTcp(std::string host, int port) {
    return [this, host, port] {
      dto::OpenInterfaceRequest req;
      req.interfaceType = dto::InterfaceType::Tcp;
      req.hostName = host;
      req.port = port;
      return Open(req);
    };
  }
  std::function<CallResult<dto::OpenInterfaceResponse>()> OpenShare(std::string host, int port) {
    return [this, host, port] {
      dto::OpenInterfaceRequest req;
      req.interfaceType = dto::InterfaceType::NetworkShare;
      req.hostName = host;
      req.port = port;
      req.connectionName = "share";
      return Open(req);
    };
  }
  NodePeer& Peer(const char* script, std::vector<std::string> args) {
    peers_.push_back(std::make_unique<NodePeer>(script, std::move(args)));
    return *peers_.back();
  }
  QueueListener& Listener(std::unique_ptr<QueueListener> l) {
    listeners_.push_back(std::move(l));
    return *listeners_.back();
  }
  SilentPeer& Silent() {
    silent_.push_back(SilentPeer::Tcp());
    return *silent_.back();
  }
  static std::function<void()> Control(NodePeer& peer, std::string line) {
    return [&peer, line] { ASSERT_EQ(peer.Control(line), "OK") << line; };
  }
  static int ControlCount(NodePeer& peer, const std::string& line) {
    const std::string answer = peer.Control(line);
    return answer.rfind("OK ", 0) == 0 ? std::stoi(answer.substr(3)) : -1;
  }

  Stage MakeStage(const std::string& row) {
    Stage s;
    // A count taken when the row holds the opening, for its waiting.
    const auto mark = std::make_shared<int>(0);
    if (row.rfind("Tcp", 0) == 0) {
      QueueListener& device = Listener(QueueListener::Tcp("127.0.0.1", 0, row == "TcpSlowLookup" ? 8 : 0));
      s.open = OpenTcp(row == "TcpSlowLookup" ? "device.slow-found.test" : "127.0.0.1", device.Port());
      if (row == "TcpSlowLookup") {
        s.hold = [mark] { *mark = SlowLookupsStarted(); SetLookupsSlow(true); };
        s.waiting = [mark] { return SlowLookupsStarted() > *mark; };
        s.release = [] { ReleaseSlowLookups(); };
        s.restore = [] { SetLookupsSlow(false); };
        return s;
      }
      s.hold = [&device] { device.Fill(); };
      s.restore = [&device] { device.Release(); };
      // A SYN that found the backlog full is sent again after a second.
      s.release = [&device] {
        const int before = device.Accepted();
        device.Release();
        const auto start = Clock::now();
        while (device.Accepted() < before + 2 && SecondsSince(start) < 4) std::this_thread::sleep_for(1ms);
      };
      if (row == "TcpFromTheHandler") {
        s.release = nullptr;
        s.drop = [&device] { device.Drop(); };
      }
      return s;
    }
    if (row.rfind("Share", 0) == 0) {
      chain_ = std::make_unique<DeviceChain>();
      NodePeer& share = Peer("router.js", {"--tcp", "--conn", "share=" + std::to_string(chain_->Port())});
      const int port = std::stoi(share.Ready());
      if (row == "ShareRouter") {
        s.open = OpenShare("127.0.0.1", port);
        s.hold = Control(share, "silent");
        s.restore = Control(share, "silent off");
      } else if (row == "ShareSlowLookup") {
        s.open = OpenShare("share.slow-found.test", port);
        s.hold = [mark] { *mark = SlowLookupsStarted(); SetLookupsSlow(true); };
        s.waiting = [mark] { return SlowLookupsStarted() > *mark; };
        s.release = [] { ReleaseSlowLookups(); };
        s.restore = [] { SetLookupsSlow(false); };
      } else {
        // The router's name moves to an address whose listener, on the
        // router's port, has a full backlog.
        QueueListener& full = Listener(QueueListener::Tcp("127.0.0.2", port));
        s.open = OpenShare("share.test", port);
        s.hold = [&full] {
          full.Fill();
          SetTestAddress("127.0.0.2");
        };
        s.release = [&full] {
          const int before = full.Accepted();
          full.Release();
          const auto start = Clock::now();
          while (full.Accepted() < before + 2 && SecondsSince(start) < 4) std::this_thread::sleep_for(1ms);
        };
        s.releaseOpens = false;  // the listener never answers the router's calls
        s.restore = [] { SetTestAddress("127.0.0.1"); };
      }
      return s;
    }
    if (row.rfind("LocalRouter", 0) == 0) {
      const std::string path = dir_ + "/router.sock";
      NodePeer& local = Peer("router.js", {"--unix", path, "--echo", "/dev/ttyQuiet0"});
      s.open = [this] {
        dto::OpenInterfaceRequest req;
        req.interfaceType = dto::InterfaceType::SerialPort;
        req.portName = "/dev/ttyQuiet0";
        req.baudRate = 115200;
        return Open(req);
      };
      if (row == "LocalRouter") {
        s.hold = Control(local, "silent");
        s.restore = Control(local, "silent off");
        return s;
      }
      // The router's socket moves to one whose backlog is full.
      const std::string fullPath = dir_ + "/full.sock";
      QueueListener& full = Listener(QueueListener::Unix(fullPath));
      s.hold = [&full, fullPath] {
        full.Fill();
        ::setenv(communication::kMessageRouterPipeEnv, fullPath.c_str(), 1);
      };
      s.release = [&full] {
        const int before = full.Accepted();
        full.Release();
        const auto start = Clock::now();
        while (full.Accepted() < before + 2 && SecondsSince(start) < 2) std::this_thread::sleep_for(1ms);
      };
      s.releaseOpens = false;
      s.restore = [path] { ::setenv(communication::kMessageRouterPipeEnv, path.c_str(), 1); };
      return s;
    }
    // Cloud connections: the token service as "localhost" (which no_proxy
    // can exempt), the broker at 127.0.0.1.
    chain_ = std::make_unique<DeviceChain>();
    NodePeer& router = Peer("router.js", {"--cloud", "cloud-7", "--token", "t", "--realm", "lab", "--conn",
                                          "chain=" + std::to_string(chain_->Port())});
    std::string api = router.TokenService();
    api = "http://localhost:" + api.substr(api.rfind(':') + 1);
    s.open = [this, api] {
      dto::OpenInterfaceRequest req;
      req.interfaceType = dto::InterfaceType::Iot;
      req.cloudId = "cloud-7";
      req.token = "t";
      req.api = api;
      return Open(req);
    };
    if (row == "CloudTokenService") {
      s.hold = Control(router, "hold");
      s.waiting = [&router] { return ControlCount(router, "held") > 0; };
      s.release = Control(router, "hold off");
      s.restore = Control(router, "hold off");
    } else if (row == "CloudBrokerLookup") {
      s.hold = [&router, mark] {
        *mark = SlowLookupsStarted();
        SetLookupsSlow(true);
        ASSERT_EQ(router.Control("host broker.slow-found.test"), "OK");
      };
      s.waiting = [mark] { return SlowLookupsStarted() > *mark; };
      s.release = [] { ReleaseSlowLookups(); };
      s.restore = [&router] {
        SetLookupsSlow(false);
        ASSERT_EQ(router.Control("host 127.0.0.1"), "OK");
      };
    } else if (row == "CloudProxyConnect") {
      SilentPeer& proxy = Silent();
      s.hold = [&proxy, mark] {
        *mark = proxy.Accepted();
        ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
        ::setenv("no_proxy", "localhost", 1);
      };
      s.waiting = [&proxy, mark] { return proxy.Accepted() > *mark; };
      s.restore = [] {
        ::unsetenv("http_proxy");
        ::unsetenv("no_proxy");
      };
    } else if (row == "CloudProxyLookup") {
      s.hold = [mark] {
        *mark = SlowLookupsStarted();
        SetLookupsSlow(true);
        ::setenv("http_proxy", "http://proxy.slow-lookup.test:1", 1);
      };
      s.waiting = [mark] { return SlowLookupsStarted() > *mark; };
      s.restore = [] {
        SetLookupsSlow(false);
        ::unsetenv("http_proxy");
      };
    } else if (row == "CloudUpgrade") {
      SilentPeer& broker = Silent();
      s.hold = [&router, &broker, mark] {
        *mark = broker.Accepted();
        ASSERT_EQ(router.Control("url ws://127.0.0.1:" + std::to_string(broker.Port()) + "/mqtt"), "OK");
      };
      s.waiting = [&broker, mark] { return broker.Accepted() > *mark; };
      s.restore = Control(router, "url off");
    } else if (row == "CloudTlsHandshake") {
      // The handshake stops in the middle of the server's first record.
      // Each hold has a fresh peer; one is there from the start.
      Silent();
      s.hold = [this, &router] {
        silent_.clear();
        SilentPeer& broker = Silent();
        ASSERT_EQ(router.Control("url wss://127.0.0.1:" + std::to_string(broker.Port()) + "/mqtt"), "OK");
      };
      s.waiting = [this] {
        return !silent_.empty() && silent_.back()->Accepted() > 0 &&
               silent_.back()->Send(std::string("\x16\x03\x03\x00\x40\x02\x00\x00\x3c\x03\x03", 11));
      };
      s.restore = Control(router, "url off");
    } else if (row == "CloudConnack") {
      NodePeer& broker = Peer("broker.js", {"--mode", "silent"});
      const std::string port = broker.Ready().substr(broker.Ready().find(' ') + 1);
      s.hold = [&router, &broker, port, mark] {
        *mark = ControlCount(broker, "connections");
        ASSERT_EQ(router.Control("url ws://127.0.0.1:" + port + "/mqtt"), "OK");
      };
      s.waiting = [&broker, mark] { return ControlCount(broker, "connections") > *mark; };
      s.restore = Control(router, "url off");
    } else {
      s.hold = Control(router, "silent");
      s.restore = Control(router, "silent off");
      if (row == "CloudFromTheHandler") s.drop = Control(router, "cut");
    }
    return s;
  }

  // Waits until the opening waits where the row holds it.
  void WaitForTheWait(Clock::time_point reopened) {
    if (!stage_.waiting) {
      std::this_thread::sleep_until(reopened + 100ms);
      return;
    }
    while (!stage_.waiting() && SecondsSince(reopened) < 3) std::this_thread::sleep_for(1ms);
    ASSERT_LT(SecondsSince(reopened), 3) << "the opening never reached its wait";
  }

  struct Times {
    double ended = 0, answered = 0, next = 0;
  };

  // One run: open, make the reopen wait, end it at `at` by a close or free.
  // A row whose peer drops the connection runs its reopen from the handler
  // of "interface/disconnected": the handler starts it on another thread
  // and ends it itself (endInHandler), or runs it itself, on the ending
  // reader, and another thread ends it.
  void Run(bool free, At at, Times* worst, bool endInHandler = true) {
    SCOPED_TRACE(std::string(free ? "free " : "close ") + AtName(at) +
                 (!stage_.drop ? "" : endInHandler ? " from the handler" : " of a reopen in the handler"));
    auto open = stage_.open();
    ASSERT_TRUE(open.ok()) << open.message();
    dto::InterfaceEmptyRequest which;
    which.interfaceId = open.record.interfaceId;
    const auto end = [&] { return CallPath(free ? "interface/free" : "interface/close", &which, mode_).ok(); };
    const auto reopen = [&] { return CallFor<dto::IntResponse>("interface/reopen", &which, mode_); };
    const auto endAt = [&](Clock::time_point reopened) {
      WaitForTheWait(reopened);
      if (at == At::InTheWait) std::this_thread::sleep_for(100ms);
      if (at == At::AsItCompletes) stage_.release();
    };
    std::future<CallResult<dto::IntResponse>> reopening;
    Clock::time_point ending;
    double ended = 0;
    if (stage_.drop && !endInHandler) {
      std::promise<CallResult<dto::IntResponse>> answering;
      reopening = answering.get_future();
      std::atomic<bool> started{false};
      Clock::time_point reopened;
      events_->SetHook([&](const HostEvents::Event& e) {
        if (e.name != "interface/disconnected") return;
        reopened = Clock::now();
        started = true;
        answering.set_value(reopen());
      });
      stage_.hold();
      stage_.drop();
      const auto dropped = Clock::now();
      while (!started.load() && SecondsSince(dropped) < 5) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(started.load()) << "no disconnected event";
      endAt(reopened);
      ending = Clock::now();
      EXPECT_TRUE(end());
      ended = SecondsSince(ending);
    } else if (stage_.drop) {
      std::promise<void> handled;
      events_->SetHook([&](const HostEvents::Event& e) {
        if (e.name != "interface/disconnected") return;
        const auto reopened = Clock::now();
        reopening = std::async(std::launch::async, reopen);
        endAt(reopened);
        ending = Clock::now();
        EXPECT_TRUE(end());
        ended = SecondsSince(ending);
        handled.set_value();
      });
      stage_.hold();
      stage_.drop();
      ASSERT_EQ(handled.get_future().wait_for(5s), std::future_status::ready) << "no disconnected event";
      events_->SetHook(nullptr);
    } else {
      ASSERT_TRUE(CallPath("interface/close", &which, mode_).ok());
      stage_.hold();
      const auto reopened = Clock::now();
      reopening = std::async(std::launch::async, reopen);
      endAt(reopened);
      ending = Clock::now();
      EXPECT_TRUE(end());
      ended = SecondsSince(ending);
    }
    const auto answer = reopening.get();
    const double answered = SecondsSince(ending);
    events_->SetHook(nullptr);
    stage_.restore();
    EXPECT_LT(ended, 1.0);
    EXPECT_LT(answered, 1.0);
    worst->ended = std::max(worst->ended, ended);
    worst->answered = std::max(worst->answered, answered);
    const bool mayHaveOpened = at == At::AsItCompletes && stage_.releaseOpens;
    if (!(mayHaveOpened && answer.ok())) {
      if (free) {
        EXPECT_EQ(answer.error(), dto::Errors::InvalidOperation);
        EXPECT_EQ(answer.message(), "The connection has been freed already.");
      } else {
        EXPECT_EQ(answer.error(), dto::Errors::ConnectionClosed);
        EXPECT_EQ(answer.message(), "Connection has been closed");
      }
    }
    if (free) {
      EXPECT_EQ(reopen().message(), "The connection has been freed already.");
      return;
    }
    EXPECT_FALSE(CallFor<dto::BoolResponse>("interface/get_is_open", &which, mode_).record.value);
    const auto again = Clock::now();
    auto next = reopen();
    const double took = SecondsSince(again);
    worst->next = std::max(worst->next, took);
    EXPECT_TRUE(next.ok()) << next.message();
    EXPECT_LT(took, 1.0);
    EXPECT_TRUE(CallPath("interface/close", &which, mode_).ok());
  }

  int mode_ = 0;
  HostEvents* events_ = nullptr;
  std::string dir_;
  Stage stage_;
  std::unique_ptr<DeviceChain> chain_;
  std::vector<std::unique_ptr<NodePeer>> peers_;
  std::vector<std::unique_ptr<QueueListener>> listeners_;
  std::vector<std::unique_ptr<SilentPeer>> silent_;
  std::vector<int32_t> opened_;
};

TEST_P(ReopenEnds, ACloseOrFreeEndsEveryWaitOfTheOpening) {
  // What the first connection of its kind sets up once for the process.
  {
    auto first = stage_.open();
    ASSERT_TRUE(first.ok()) << first.message();
    dto::InterfaceEmptyRequest which;
    which.interfaceId = first.record.interfaceId;
    ASSERT_TRUE(CallPath("interface/free", &which, mode_).ok());
  }
  // The peers' ends of it go: the peers hold then what they will hold
  // once the runs are over and their connections dropped.
  for (auto& l : listeners_) l->DropAll();
  for (auto& p : silent_) p->DropAccepted();
  const auto before = SettledCounts({0, 0});
  Times worst;
  for (const bool free : {false, true}) {
    for (const At at : {At::WaitBegins, At::InTheWait, At::AsItCompletes}) {
      if (at == At::AsItCompletes && !stage_.release) continue;
      Run(free, at, &worst);
      if (stage_.drop) Run(free, at, &worst, false);
      if (HasFatalFailure()) return;
    }
  }
  std::printf("%s: the close or free returned within %.3f s, the reopen answered within %.3f s of it, "
              "the next reopen took at most %.3f s\n",
              GetParam(), worst.ended, worst.answered, worst.next);
  // Lookups given up on end on their own. The connections of the close
  // runs are closed, not freed: already then nothing of them or of their
  // openings is left, and nothing after the frees either.
  for (auto& l : listeners_) l->DropAll();
  for (auto& p : silent_) p->DropAccepted();
  EXPECT_TRUE(WaitForSlowLookups(SlowLookupDelay() + 2s));
  const auto closed = SettledCounts(before);
  EXPECT_LE(closed.first, before.first) << "threads held by closed connections";
  EXPECT_LE(closed.second, before.second) << "descriptors held by closed connections";
  for (int32_t id : opened_) {
    dto::InterfaceEmptyRequest which;
    which.interfaceId = id;
    EXPECT_TRUE(CallPath("interface/free", &which, mode_).ok());
  }
  opened_.clear();
  const auto freed = SettledCounts(before);
  EXPECT_LE(freed.first, before.first);
  EXPECT_LE(freed.second, before.second);
  std::printf("%s: threads, descriptors: %d, %d before; %d, %d once closed; %d, %d once freed\n", GetParam(),
              before.first, before.second, closed.first, closed.second, freed.first, freed.second);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReopenEnds, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace reopenendstest

namespace reopenendstest {

// An opening whose stop was requested before it began ends at once: a
// stop's callback placed after the stop runs at once, so no stage waits
// unseen. Each row's peer would otherwise hold the opening: a slow name
// lookup that then finds a full backlog, a full local-router backlog, a
// token service that never answers.
TEST(StoppedOpenings, AnOpeningStoppedBeforeItBeginsEndsAtOnce) {
  if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto full = QueueListener::Tcp();
  full->Fill();
  char tmpl[] = "/tmp/qrn-stopped-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto fullLocal = QueueListener::Unix(dir + "/router.sock");
  fullLocal->Fill();
  ::setenv(communication::kMessageRouterPipeEnv, (dir + "/router.sock").c_str(), 1);
  NodePeer router("router.js", {"--cloud", "cloud-7", "--token", "t", "--realm", "lab"});
  ASSERT_EQ(router.Control("hold"), "OK");
  const std::string slowName = "device.slow-found.test";
  const int port = full->Port();
  const std::pair<const char*, std::function<std::string(std::stop_token)>> rows[] = {
      {"a TCP device",
       [&](std::stop_token stop) {
         auto [io, err] = communication::OpenTCP(slowName, port, stop);
         if (io) (void)io->Close();
         return err ? err->Error() : std::string("opened");
       }},
      {"a network share",
       [&](std::stop_token stop) {
         auto [io, err] = communication::OpenNetworkShare(slowName, port, "", stop);
         if (io) (void)io->Close();
         return err ? err->Message() : std::string("opened");
       }},
      {"a serial port through the local router",
       [&](std::stop_token stop) {
         auto [io, err] = communication::OpenSerialThroughMessageRouter("/dev/ttyQuiet0", stop);
         if (io) (void)io->Close();
         return err ? err->Message() : std::string("opened");
       }},
      {"a cloud connection",
       [&](std::stop_token stop) {
         auto [io, err] = communication::OpenIoTConnection("cloud-7", "", "", "t", router.TokenService(), stop);
         if (io) (void)io->Close();
         return err ? err->Message() : std::string("opened");
       }},
  };
  for (const auto& [what, open] : rows) {
    SCOPED_TRACE(what);
    std::stop_source stopped;
    stopped.request_stop();
    const auto start = Clock::now();
    auto opening = std::async(std::launch::async, open, stopped.get_token());
    const bool ended = opening.wait_for(1s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting after 1 s";
    if (!ended) {
      // Let the stuck opening go, so that the test can end.
      ReleaseSlowLookups();
      full->Release();
      fullLocal->Release();
      (void)router.Control("hold off");
    }
    const std::string text = opening.get();
    std::printf("%s stopped before it began: \"%s\" after %.3f s\n", what, text.c_str(), SecondsSince(start));
    EXPECT_NE(text.find("closed"), std::string::npos) << text;
  }
  ::unsetenv(communication::kMessageRouterPipeEnv);
  fullLocal.reset();
  std::filesystem::remove_all(dir);
  // The lookups given up on end.
  ReleaseSlowLookups();
  EXPECT_TRUE(WaitForSlowLookups(1s));
}

}  // namespace reopenendstest
