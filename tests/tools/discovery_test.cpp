#include "tools/discovery.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

#include "dto/requests_tools.h"
#include "logging/log.h"
#include "support/child_process.h"
#include "support/host_calls.h"
#include "support/node_peer.h"

namespace discoverytest {
using namespace testsupport;
using namespace std::chrono_literals;

tools::MdnsAnswer Answer(std::vector<std::string> txt, std::string name = "d1._quarn._tcp.local.",
                         std::string ipv4 = "10.0.0.5", int port = 55550) {
  tools::MdnsAnswer a;
  a.name = std::move(name);
  a.host = "d1.local.";
  a.ipv4 = std::move(ipv4);
  a.port = port;
  a.txt = std::move(txt);
  return a;
}

// In a child process: runs a discovery for each wanted address (none: every
// interface) and prints what it found, then the questions the responder
// heard.
int DiscoverAndPrint(std::initializer_list<std::optional<std::string>> wanted, NodePeer& responder) {
  for (const std::optional<std::string>& address : wanted) {
    auto [found, err] = tools::DiscoverTcpDevices(600ms, address);
    if (err) {
      std::printf("ERR %s\n", err->Message().c_str());
      continue;
    }
    std::printf("RUN %zu\n", found.size());
    for (const auto& r : found)
      std::printf("R %s %s %d %d %d %d\n", r.hostname.c_str(), r.address.c_str(), r.port,
                  static_cast<int>(r.portType), r.deviceId, r.serialNumber);
  }
  std::printf("%s\n", responder.Control("questions").c_str());
  std::fflush(stdout);
  return 0;
}

TEST(Discovery, AnswerToResult) {
  struct {
    const char* name;
    tools::MdnsAnswer answer;
    const char* reason;  // empty: a result
  } const cases[] = {
      {"complete", Answer({"txtvers=1", "devid=50081", "sn=1234", "other=x", "flag"}), ""},
      {"non-forwarding type", Answer({"txtvers=1", "devid=1", "sn=2"}, "d._quarn-non-fwd._tcp.local."), ""},
      {"other service", Answer({"txtvers=1"}, "printer._ipp._tcp.local."), "Response name does not contain prefix"},
      {"no address", Answer({"txtvers=1", "devid=1", "sn=2"}, "d._quarn._tcp.local.", ""), "Address or port type is missing"},
      {"no port", Answer({"txtvers=1", "devid=1", "sn=2"}, "d._quarn._tcp.local.", "10.0.0.5", 0), "Address or port type is missing"},
      {"version 2", Answer({"txtvers=2", "devid=1", "sn=2"}), "Text Version 2 does not match expected version 1"},
      {"no version", Answer({"devid=1", "sn=2"}), "Text Version is missing"},
      {"no serial", Answer({"txtvers=1", "devid=1"}), "Device ID or serial number is missing"},
      {"serial not a number", Answer({"txtvers=1", "devid=1", "sn=12a"}), "parsing \"12a\": invalid syntax"},
      {"serial too large", Answer({"txtvers=1", "devid=1", "sn=99999999999"}), "parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, reason] = tools::ParseMdnsResponse(c.answer);
    EXPECT_EQ(reason, c.reason);
  }
  auto [r, reason] = tools::ParseMdnsResponse(cases[0].answer);
  EXPECT_EQ(r.hostname, "d1.local.");
  EXPECT_EQ(r.address, "10.0.0.5");
  EXPECT_EQ(r.port, 55550);
  EXPECT_EQ(r.portType, dto::DevicePortType::DeviceChain);
  EXPECT_EQ(r.deviceId, 50081);
  EXPECT_EQ(r.serialNumber, 1234);
  EXPECT_EQ(tools::ParseMdnsResponse(cases[1].answer).first.portType, dto::DevicePortType::Device);
}

// Truncated and lying packets are refused without reading past their end
// (the ASan build checks the reads).
TEST(Discovery, UndecodablePacketsAreRefused) {
  const std::vector<std::vector<uint8_t>> packets = {
      {},
      {0, 0, 0x84, 0},
      {0, 0, 0x84, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0xc0},
      {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 63, 'a'},
  };
  for (const auto& p : packets) {
    std::vector<tools::MdnsAnswer> answers;
    EXPECT_FALSE(tools::MergeMdnsPacket(p.data(), p.size(), &answers).empty()) << p.size();
    EXPECT_TRUE(answers.empty());
  }
}

class DiscoveryPaths : public QrnModeTest {};

TEST_P(DiscoveryPaths, AddressChecksComeBeforeAnyQuery) {
  struct {
    const char* address;
    dto::Errors kind;
    const char* message;
  } const cases[] = {
      {"not-an-ip", dto::Errors::InvalidArgument,
       "Could not parse address not-an-ip. Ensure it is in IPv4 dotted decimal, IPv6, or "
       "IPv4-mapped IPv6 format."},
      {"203.0.113.77", dto::Errors::InvalidOperation, "No network interface with address 203.0.113.77 found."},
      {"::ffff:203.0.113.77", dto::Errors::InvalidOperation, "No network interface with address 203.0.113.77 found."},
  };
  for (const auto& c : cases) {
    dto::DiscoverMdnsRequest req;
    req.duration = 100;
    req.interfaceIpAddress = std::string(c.address);
    auto r = CallFor<dto::DiscoverTCPDevicesResponse>("tools/discover_tcp_devices", &req, mode());
    EXPECT_EQ(r.error(), c.kind) << c.address;
    EXPECT_EQ(r.message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DiscoveryPaths, ::testing::Values(0, 1), ModeName);

// The responder and the library meet in a network namespace of their own with
// a pair of multicast-capable interfaces, so the test neither depends on nor
// disturbs the machine's network. Without an address both interfaces are
// asked; a device heard on both is listed once.
TEST(Discovery, FindsAdvertisedServicesAndDropsMalformedOnes) {
  if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
  if (::getuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0)
    GTEST_SKIP() << "needs iproute2 (scripts/deps.sh installs it)";
  const char* services = R"([
    {"type":"_quarn._tcp","instance":"chain1","host":"dev1.local","port":55550,"ipv4":"10.77.0.1","txt":["txtvers=1","devid=50081","sn=1001"]},
    {"type":"_quarn-non-fwd._tcp","instance":"chain1","host":"dev1.local","port":55551,"ipv4":"10.77.0.1","txt":["txtvers=1","devid=50081","sn=1001"]},
    {"type":"_quarn._tcp","instance":"old","host":"dev2.local","port":55550,"ipv4":"10.77.0.2","txt":["txtvers=2","devid=1","sn=2"]},
    {"type":"_quarn._tcp","instance":"nover","host":"dev3.local","port":55550,"ipv4":"10.77.0.3","txt":["devid=1","sn=2"]},
    {"type":"_quarn._tcp","instance":"v6","host":"dev4.local","port":55550,"ipv6":"fd00::4","txt":["txtvers=1","devid=1","sn=2"]}
  ])";
  char logPath[] = "/tmp/qrn-mdns-log-XXXXXX";
  const int logFd = ::mkstemp(logPath);
  ASSERT_GE(logFd, 0);
  ::close(logFd);
  auto child = RunInChild([&] {
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    if (std::system("ip link set lo up && ip link add qv0 type veth peer name qv1 && "
                    "ip addr add 10.77.0.1/24 dev qv0 && ip addr add 10.77.1.1/24 dev qv1 && "
                    "ip link set qv0 up && ip link set qv1 up") != 0)
      return 11;
    logging::SetOutput(dto::LogOutputMode::File, logPath);
    NodePeer responder("mdns.js", {"--interface", "10.77.0.1", "--services", services});
    return DiscoverAndPrint({std::nullopt, "10.77.0.1"}, responder);
  }, 30000);
  std::string log;
  if (FILE* f = std::fopen(logPath, "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
    std::fclose(f);
  }
  ::unlink(logPath);
  ASSERT_EQ(child.exitCode, 0) << child.output;
  RecordProperty("discovery_output", child.output);
  const std::string expected =
      "RUN 2\n"
      "R dev1.local. 10.77.0.1 55550 1 50081 1001\n"
      "R dev1.local. 10.77.0.1 55551 0 50081 1001\n";
  // Both runs (all interfaces, then the one holding the address) find the
  // two services once each, in either order.
  const std::string swapped =
      "RUN 2\n"
      "R dev1.local. 10.77.0.1 55551 0 50081 1001\n"
      "R dev1.local. 10.77.0.1 55550 1 50081 1001\n";
  size_t runs = 0;
  for (size_t at = 0; (at = child.output.find("RUN 2\n", at)) != std::string::npos; ++at) {
    EXPECT_TRUE(child.output.compare(at, expected.size(), expected) == 0 ||
                child.output.compare(at, swapped.size(), swapped) == 0)
        << child.output;
    ++runs;
  }
  EXPECT_EQ(runs, 2u) << child.output;
  EXPECT_NE(log.find("mDNS device parsing error: Text Version 2 does not match expected version 1"),
            std::string::npos) << log;
  EXPECT_NE(log.find("mDNS device parsing error: Text Version is missing"), std::string::npos);
  EXPECT_NE(log.find("mDNS device parsing error: Address or port type is missing"), std::string::npos);
  EXPECT_NE(log.find("mDNS answer dropped: "), std::string::npos);
}

// Over IPv6: a responder that listens only on the IPv6 group of one end of
// the pair, and interfaces without any IPv4 address. Asked for the IPv6
// address of that end, and then for no address (both ends, each holding
// IPv6 addresses only), discovery must ask over IPv6 and find the services
// the responder announces.
TEST(Discovery, AsksOverIPv6) {
  if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
  if (::getuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0)
    GTEST_SKIP() << "needs iproute2 (scripts/deps.sh installs it)";
  if (::access("/proc/sys/net/ipv6", F_OK) != 0) GTEST_SKIP() << "IPv6 is not available here";
  const char* services = R"([
    {"type":"_quarn._tcp","instance":"chain6","host":"dev6.local","port":55550,"ipv4":"10.78.0.1","ipv6":"fd77::1","txt":["txtvers=1","devid=50081","sn=1006"]}
  ])";
  auto child = RunInChild([&] {
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    // New interfaces skip duplicate address detection, so their addresses
    // (the link-local ones included) are usable at once.
    if (std::system("echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad && ip link set lo up && "
                    "ip link add qv0 type veth peer name qv1 && "
                    "ip addr add fd77::1/64 dev qv0 nodad && ip addr add fd77:1::1/64 dev qv1 nodad && "
                    "ip link set qv0 up && ip link set qv1 up") != 0)
      return 11;
    NodePeer responder("mdns.js", {"--family", "6", "--interface", "qv0", "--services", services});
    return DiscoverAndPrint({"fd77::1", std::nullopt}, responder);
  }, 30000);
  ASSERT_EQ(child.exitCode, 0) << child.output;
  const std::string run = "RUN 1\nR dev6.local. 10.78.0.1 55550 1 50081 1006\n";
  // The responder hears nothing but IPv6, so each result came from a
  // question asked over IPv6.
  EXPECT_EQ(child.output.substr(0, 2 * run.size()), run + run) << child.output;
}

// Asked for the IPv6 address of one interface, discovery asks through that
// interface. Two links, each from an interface of this namespace to a far
// end: the responder sits at the far end of the second link, in a network
// namespace of its own, so only a question sent out through that link
// reaches it. Asked for the first interface's address it hears nothing and
// nothing is found; asked for the second's it hears the question and the
// service is found.
TEST(Discovery, AsksOverIPv6ThroughTheInterfaceItChose) {
  if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
  if (::getuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0)
    GTEST_SKIP() << "needs iproute2 (scripts/deps.sh installs it)";
  if (::access("/proc/sys/net/ipv6", F_OK) != 0) GTEST_SKIP() << "IPv6 is not available here";
  const char* services = R"([
    {"type":"_quarn._tcp","instance":"far","host":"far.local","port":55550,"ipv4":"10.79.0.2","ipv6":"fd79:b::2","txt":["txtvers=1","devid=50081","sn=1007"]}
  ])";
  auto child = RunInChild([&] {
    // This namespace, then the responder's, both new; the thread switches
    // between them (a process started meanwhile stays where it started).
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    const int near = ::open("/proc/self/ns/net", O_RDONLY);
    if (near < 0 || ::unshare(CLONE_NEWNET) != 0) return 11;
    const int far = ::open("/proc/self/ns/net", O_RDONLY);
    // New interfaces skip duplicate address detection, so their addresses
    // (the link-local ones too) are usable at once.
    const std::string noDad = "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad";
    if (far < 0 || std::system((noDad + " && ip link set lo up").c_str()) != 0) return 12;
    if (::setns(near, CLONE_NEWNET) != 0) return 13;
    const std::string farPath = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(far);
    if (std::system((noDad + " && ip link set lo up && "
                             "ip link add qa0 type veth peer name qa1 && ip link add qb0 type veth peer name qb1 && "
                             "ip link set qb1 netns " + farPath + " && "
                             "ip addr add fd79:a::1/64 dev qa0 nodad && ip addr add fd79:b::1/64 dev qb0 nodad && "
                             "ip link set qa0 up && ip link set qa1 up && ip link set qb0 up")
                        .c_str()) != 0)
      return 14;
    if (::setns(far, CLONE_NEWNET) != 0) return 15;
    if (std::system("ip addr add fd79:b::2/64 dev qb1 nodad && ip link set qb1 up") != 0) return 16;
    NodePeer responder("mdns.js", {"--family", "6", "--interface", "qb1", "--services", services});
    if (::setns(near, CLONE_NEWNET) != 0) return 17;
    for (const char* address : {"fd79:a::1", "fd79:b::1"}) {
      auto [found, err] = tools::DiscoverTcpDevices(600ms, std::string(address));
      std::printf("ASKED %s: ", address);
      if (err) {
        std::printf("ERR %s\n", err->Message().c_str());
      } else {
        std::printf("%zu found", found.size());
        for (const auto& r : found) std::printf(", %s %s %d", r.hostname.c_str(), r.address.c_str(), r.port);
        std::printf("\n");
      }
      std::printf("HEARD %s\n", responder.Control("questions").c_str());
    }
    std::fflush(stdout);
    return 0;
  }, 30000);
  ASSERT_EQ(child.exitCode, 0) << child.output;
  EXPECT_EQ(child.output,
            "ASKED fd79:a::1: 0 found\n"
            "HEARD OK 0\n"
            "ASKED fd79:b::1: 1 found, far.local. 10.79.0.2 55550\n"
            "HEARD OK 1\n");
}

}  // namespace discoverytest
