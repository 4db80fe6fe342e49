/*
 * Finds devices on the local network by multicast DNS. DiscoverTcpDevices picks the network
 * interfaces and runs one worker thread for each pair of interface and service type. A worker
 * sends its question, merges the packets that arrive before the deadline into per-service answers,
 * and then pushes those answers into a bounded queue. One collector thread turns them into device
 * results, logging and dropping those that do not parse. The workers are joined before the
 * collector is told to stop, and duplicate results are removed at the end.
 */
#include "tools/discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <ldns/ldns.h>

#include "logging/log.h"
#include "utils/message_ordering.h"

namespace tools {
namespace {

struct ServiceType {
  const char* name;
  dto::DevicePortType portType;
};
// Drives both sides: DiscoverTcpDevices asks one question per entry, and ParseMdnsResponse
// searches a service name for each label. That search is by substring, so no label may be
// contained in another. "_quarn._tcp" does not occur in "_quarn-non-fwd._tcp", because a hyphen
// follows "_quarn" there.
constexpr ServiceType kServiceTypes[] = {
    {"_quarn._tcp", dto::DevicePortType::DeviceChain},
    {"_quarn-non-fwd._tcp", dto::DevicePortType::Device},
};
constexpr const char* kDomain = "local";
constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr const char* kMdnsGroup6 = "ff02::fb";
constexpr uint16_t kMdnsPort = 5353;
// A peer may not make one query keep more services than this.
constexpr size_t kMaxAnswersPerQuery = 256;

// Gives the text form of a record field, or an empty string when the field is absent or cannot be
// converted. ldns allocates the text with malloc, so it is copied and released with free.
std::string RdfText(const ldns_rdf* rdf) {
  if (!rdf) return {};
  char* text = ldns_rdf2str(rdf);
  if (!text) return {};
  std::string s(text);
  std::free(text);
  return s;
}

// DNS names compare without regard to ASCII case, so a host spelled differently in its SRV and
// address records still matches.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for a negative char, and names off the network can hold
  // bytes above 127.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Returns the entry for the name, creating it if needed. Once the list is full a new name gets
// null, while names already listed are still found and updated. The pointer lasts only until the
// next insertion, which may move the vector's storage.
MdnsAnswer* FindOrAdd(std::vector<MdnsAnswer>* answers, const std::string& name) {
  for (auto& a : *answers)
    if (SameName(a.name, name)) return &a;
  if (answers->size() >= kMaxAnswersPerQuery) return nullptr;
  answers->push_back(MdnsAnswer{});
  answers->back().name = name;
  return &answers->back();
}

// A decimal integer as a signed 32-bit value, or the reason it is not one.
std::string ParseDecimal(const std::string& text, int32_t* out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars does not accept a leading plus sign, so it is skipped here.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, *out);
  if (ec == std::errc::result_out_of_range) return "parsing \"" + text + "\": value out of range";
  // The whole text must be consumed: "12" gives 12, while "12a" stops at the "a" and is refused,
  // as is an empty value.
  if (ec != std::errc() || ptr != end || begin == end) return "parsing \"" + text + "\": invalid syntax";
  return {};
}

struct DiscoveryInterface {
  std::string name;
  unsigned index = 0;
  in_addr ipv4{};
  // Both families start disabled; GetInterfaces enables one when it meets an address of that
  // family on the interface.
  bool DisableIPv4 = true;
  bool DisableIPv6 = true;
};

// A socket of one address family joined to the mDNS group on one interface,
// with the group's address to send the question to.
struct MdnsSocket {
  int fd = -1;
  sockaddr_storage group{};
  socklen_t groupSize = 0;
  // Copying is ruled out because the object owns the descriptor, and two owners would close it
  // twice.
  MdnsSocket() = default;
  MdnsSocket(const MdnsSocket&) = delete;
  MdnsSocket& operator=(const MdnsSocket&) = delete;
  ~MdnsSocket() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Opens *out for one family on the interface. Empty on success, else the
// reason.
std::string OpenMdnsSocket(const DiscoveryInterface& iface, bool ipv6, MdnsSocket* out) {
  // The descriptor goes into *out at once, so the early returns below need no cleanup: the
  // caller's Close or the destructor releases it.
  out->fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (out->fd < 0) return std::string("socket: ") + std::strerror(errno);
  const int fd = out->fd;
  // Both options must be set before bind. They let the workers of one discovery share the mDNS
  // port with each other, and with a responder on this computer that sets them too.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (!ipv6) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kMdnsPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return std::string("bind: ") + std::strerror(errno);
    // The interface is named by index, not by address. The same structure then serves twice: to
    // join the group on that interface and to send the question out through it.
    ip_mreqn mreq{};
    ::inet_pton(AF_INET, kMdnsGroup, &mreq.imr_multiaddr);
    mreq.imr_ifindex = static_cast<int>(iface.index);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
      return std::string("join group: ") + std::strerror(errno);
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0)
      return std::string("multicast interface: ") + std::strerror(errno);
    // These IPv4 options are given as single bytes, unlike the IPv6 ones below, which need a full
    // int. Their results are not checked, so a refusal does not stop the query.
    unsigned char loop = 1, ttl = 255;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    auto* group = reinterpret_cast<sockaddr_in*>(&out->group);
    group->sin_family = AF_INET;
    group->sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kMdnsGroup, &group->sin_addr);
    out->groupSize = sizeof(sockaddr_in);
    return {};
  }
  // Only IPv6 on this socket: IPv4 has a socket of its own.
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(kMdnsPort);
  local.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return std::string("bind: ") + std::strerror(errno);
  ipv6_mreq mreq{};
  ::inet_pton(AF_INET6, kMdnsGroup6, &mreq.ipv6mr_multiaddr);
  mreq.ipv6mr_interface = iface.index;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
    return std::string("join group: ") + std::strerror(errno);
  const unsigned index = iface.index;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0)
    return std::string("multicast interface: ") + std::strerror(errno);
  int loop = 1, hops = 255;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  auto* group = reinterpret_cast<sockaddr_in6*>(&out->group);
  group->sin6_family = AF_INET6;
  group->sin6_port = htons(kMdnsPort);
  ::inet_pton(AF_INET6, kMdnsGroup6, &group->sin6_addr);
  group->sin6_scope_id = iface.index;  // the group is link-local
  out->groupSize = sizeof(sockaddr_in6);
  return {};
}

// One question on one interface, over each address family the interface
// is queried with: sends it, collects what comes back until the deadline and
// merges it. Empty on success, else the reason (only when no family could be
// set up and asked).
std::string RunQuery(const DiscoveryInterface& iface, const ServiceType& type,
                     std::chrono::milliseconds duration, std::vector<MdnsAnswer>* answers) {
  // For the first service type this gives "_quarn._tcp.local."; the final dot marks the name as
  // fully qualified.
  const std::string question = std::string(type.name) + "." + kDomain + ".";
  ldns_rdf* qname = ldns_dname_new_frm_str(question.c_str());
  if (!qname) return "cannot build the question";
  ldns_pkt* query = ldns_pkt_query_new(qname, LDNS_RR_TYPE_PTR, LDNS_RR_CLASS_IN, 0);
  if (!query) return "cannot build the question";
  // Multicast DNS questions carry the ID zero. Replies are therefore not matched by ID, and
  // MergeMdnsPacket takes any response that reaches the socket.
  ldns_pkt_set_id(query, 0);
  uint8_t* wire = nullptr;
  size_t wireSize = 0;
  ldns_status st = ldns_pkt2wire(&wire, query, &wireSize);
  ldns_pkt_free(query);
  if (st != LDNS_STATUS_OK) return ldns_get_errorstr_by_id(st);
  // Frees the encoded question on every way out of the function from here on.
  struct WireFree {
    uint8_t* p;
    ~WireFree() { std::free(p); }
  } wireFree{wire};

  MdnsSocket sockets[2];
  pollfd polls[2];
  size_t open = 0;
  std::string failure;
  for (const bool ipv6 : {false, true}) {
    if (ipv6 ? iface.DisableIPv6 : iface.DisableIPv4) continue;
    // Slots fill without gaps because poll reads the first "open" entries. If IPv4 fails and IPv6
    // works, IPv6 takes slot 0 and open is 1.
    MdnsSocket& sock = sockets[open];
    std::string why = OpenMdnsSocket(iface, ipv6, &sock);
    if (why.empty() &&
        ::sendto(sock.fd, wire, wireSize, 0, reinterpret_cast<sockaddr*>(&sock.group), sock.groupSize) < 0)
      why = std::string("send: ") + std::strerror(errno);
    if (!why.empty()) {
      sock.Close();  // the slot is taken by the next family
      // The first reason is kept. It is returned if no family works, and logged if the other one
      // does.
      if (failure.empty()) failure = why;
      continue;
    }
    polls[open] = pollfd{sock.fd, POLLIN, 0};
    ++open;
  }
  if (open == 0) return failure.empty() ? "no address family to query" : failure;
  if (!failure.empty()) logging::Println("mDNS query on " + iface.name + " with one address family only: " + failure);

  // The time starts once the questions are out. With a duration of zero they are still sent, but
  // the loop below ends before reading a reply.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::vector<uint8_t> buffer(9000);
  for (;;) {
    // Recomputed on each round, so a stream of packets or an interrupted poll cannot extend the
    // wait. The value is cut to whole milliseconds, so the last fraction of one ends the loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    for (size_t i = 0; i < open; ++i) polls[i].revents = 0;
    int n = ::poll(polls, open, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t i = 0; i < open; ++i) {
      if (polls[i].revents == 0) continue;
      // An error pending on the socket is taken (and dropped) by the read.
      ssize_t got = ::recv(polls[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got <= 0) continue;
      // A packet that cannot be decoded is logged and skipped; what earlier packets brought stays
      // in the answers.
      std::string err = MergeMdnsPacket(buffer.data(), static_cast<size_t>(got), answers);
      if (!err.empty()) logging::Println("mDNS answer dropped: " + err);
    }
  }
  return {};
}

// The interfaces to query, or the failure of the request.
std::pair<std::vector<DiscoveryInterface>, errors::Err> GetInterfaces(
    const std::optional<std::string>& wantedText) {
  // Absent and empty text both mean that no particular interface is asked for.
  bool wanted = wantedText && !wantedText->empty();
  bool wantedV4 = false;
  in_addr want4{};
  in6_addr want6{};
  std::string parsedText;
  if (wanted) {
    if (::inet_pton(AF_INET, wantedText->c_str(), &want4) == 1) {
      wantedV4 = true;
    } else if (::inet_pton(AF_INET6, wantedText->c_str(), &want6) == 1) {
      // An IPv4-mapped IPv6 address is treated as the IPv4 address in its last four bytes, so
      // either spelling selects the same interface.
      if (IN6_IS_ADDR_V4MAPPED(&want6)) {
        wantedV4 = true;
        std::memcpy(&want4, &want6.s6_addr[12], 4);
      }
    } else {
      return {{}, errors::ErrInvalidArgument(
                      "Could not parse address " + *wantedText +
                      ". Ensure it is in IPv4 dotted decimal, IPv6, or IPv4-mapped IPv6 format.")};
    }
    char buf[INET6_ADDRSTRLEN];
    parsedText = wantedV4 ? ::inet_ntop(AF_INET, &want4, buf, sizeof buf)
                          : ::inet_ntop(AF_INET6, &want6, buf, sizeof buf);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {{}, errors::ErrOSError(std::strerror(errno))};
  // getifaddrs lists one entry per address, so an interface with several appears several times.
  // The maps gather these entries under the interface's name.
  std::map<std::string, DiscoveryInterface> byName;
  std::map<std::string, unsigned> flagsByName;
  std::map<std::string, bool> holdsWanted;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    auto& di = byName[ifa->ifa_name];
    di.name = ifa->ifa_name;
    di.index = ::if_nametoindex(ifa->ifa_name);
    flagsByName[ifa->ifa_name] = ifa->ifa_flags;
    bool isV4 = family == AF_INET;
    in_addr a4{};
    in6_addr a6{};
    if (isV4) {
      a4 = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else {
      a6 = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        isV4 = true;
        std::memcpy(&a4, &a6.s6_addr[12], 4);
      }
    }
    if (isV4) {
      // The first IPv4 address met is kept, unless a later one is the address asked for, which
      // replaces it below.
      if (di.DisableIPv4) di.ipv4 = a4;
      di.DisableIPv4 = false;
    } else {
      di.DisableIPv6 = false;
    }
    if (wanted && ((wantedV4 && isV4 && a4.s_addr == want4.s_addr) ||
                   (!wantedV4 && !isV4 && std::memcmp(&a6, &want6, sizeof a6) == 0))) {
      holdsWanted[ifa->ifa_name] = true;
      if (isV4) di.ipv4 = a4;
    }
  }
  ::freeifaddrs(list);
  std::vector<DiscoveryInterface> chosen;
  for (auto& [name, di] : byName) {
    if (wanted) {
      // An interface chosen by address skips the flag checks below, so loopback can be asked for
      // explicitly. Only the family of the given address is then queried.
      if (!holdsWanted[name]) continue;
      di.DisableIPv4 = !wantedV4;
      di.DisableIPv6 = wantedV4;
      chosen.push_back(di);
    } else {
      const unsigned f = flagsByName[name];
      if ((f & IFF_LOOPBACK) || !(f & IFF_UP) || !(f & IFF_RUNNING) || !(f & IFF_MULTICAST)) continue;
      chosen.push_back(di);
    }
  }
  if (chosen.empty()) {
    if (wanted)
      return {{}, errors::ErrInvalidOperation("No network interface with address " + parsedText + " found.")};
    return {{}, errors::ErrInvalidOperation(
                    "No relevant network interface found. Ensure computer is connected to a network.")};
  }
  return {chosen, nullptr};
}

}  // namespace

// Merges one packet into the answers, which may already hold records from earlier packets. Returns
// the reason if the packet cannot be decoded, and otherwise an empty string, even when nothing was
// added.
std::string MergeMdnsPacket(const uint8_t* data, size_t size, std::vector<MdnsAnswer>* answers) {
  ldns_pkt* pkt = nullptr;
  ldns_status st = ldns_wire2pkt(&pkt, data, size);
  if (st != LDNS_STATUS_OK) return ldns_get_errorstr_by_id(st);
  struct PacketFree {
    ldns_pkt* p;
    ~PacketFree() { ldns_pkt_free(p); }
  } freer{pkt};
  // Questions arrive here too, since every member of the group receives them and loopback is
  // switched on for our own.
  if (!ldns_pkt_qr(pkt)) return {};  // a question, not an answer
  ldns_rr_list* sections[] = {ldns_pkt_answer(pkt), ldns_pkt_authority(pkt), ldns_pkt_additional(pkt)};
  // Services first, then the addresses of their hosts.
  for (int pass = 0; pass < 2; ++pass) {
    for (ldns_rr_list* list : sections) {
      if (!list) continue;
      for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
        ldns_rr* rr = ldns_rr_list_rr(list, i);
        const ldns_rr_type type = ldns_rr_get_type(rr);
        const std::string owner = RdfText(ldns_rr_owner(rr));
        if (pass == 0) {
          if (type == LDNS_RR_TYPE_PTR && ldns_rr_rd_count(rr) >= 1) {
            // A PTR record only reserves an entry under the service's name; SRV and TXT records
            // fill it. The service type is not checked here, so foreign services are also listed
            // until ParseMdnsResponse rejects them.
            FindOrAdd(answers, RdfText(ldns_rr_rdf(rr, 0)));
          } else if (type == LDNS_RR_TYPE_SRV && ldns_rr_rd_count(rr) >= 4) {
            MdnsAnswer* a = FindOrAdd(answers, owner);
            if (!a) continue;
            // SRV data holds priority, weight, port and target in that order, hence the indexes 2
            // and 3.
            const ldns_rdf* port = ldns_rr_rdf(rr, 2);
            if (port && ldns_rdf_size(port) == 2) a->port = ldns_rdf2native_int16(port);
            a->host = RdfText(ldns_rr_rdf(rr, 3));
          } else if (type == LDNS_RR_TYPE_TXT) {
            MdnsAnswer* a = FindOrAdd(answers, owner);
            if (!a) continue;
            // A newer TXT record replaces the old fields instead of adding to them.
            a->txt.clear();
            for (size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
              const ldns_rdf* rdf = ldns_rr_rdf(rr, k);
              const size_t rdfSize = ldns_rdf_size(rdf);
              const uint8_t* bytes = ldns_rdf_data(rdf);
              // Each string is a length byte followed by its text. "sn=42" takes 6 bytes with a
              // length of 5, and 5 + 1 fits in 6. A length reaching past the data is skipped.
              if (rdfSize < 1 || bytes[0] + 1u > rdfSize) continue;
              a->txt.emplace_back(reinterpret_cast<const char*>(bytes + 1), bytes[0]);
            }
          }
        } else if (type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_AAAA) {
          const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
          const size_t want = type == LDNS_RR_TYPE_A ? 4 : 16;
          if (!rdf || ldns_rdf_size(rdf) != want) continue;
          char buf[INET6_ADDRSTRLEN];
          if (!::inet_ntop(type == LDNS_RR_TYPE_A ? AF_INET : AF_INET6, ldns_rdf_data(rdf), buf, sizeof buf))
            continue;
          // Several services may share one host, so the address goes to each of them. It reaches
          // only entries whose host is known by now, which is why the SRV records are read in the
          // first pass.
          for (auto& a : *answers) {
            if (!SameName(a.host, owner)) continue;
            (type == LDNS_RR_TYPE_A ? a.ipv4 : a.ipv6) = buf;
          }
        }
      }
    }
  }
  return {};
}

// Checks one merged answer and converts it. The result counts only when the returned reason is
// empty; otherwise it may be partly filled.
std::pair<dto::DeviceDiscoveryResult, std::string> ParseMdnsResponse(const MdnsAnswer& answer) {
  dto::DeviceDiscoveryResult r;
  const ServiceType* type = nullptr;
  for (const auto& t : kServiceTypes)
    if (answer.name.find(t.name) != std::string::npos) type = &t;
  if (!type) return {r, "Response name does not contain prefix"};
  // An IPv4 address is required, so a service known only by an IPv6 address is rejected.
  if (answer.ipv4.empty() || answer.port == 0) return {r, "Address or port type is missing"};
  r.hostname = answer.host;
  r.address = answer.ipv4;
  r.port = answer.port;
  r.portType = type->portType;
  r.deviceId = 0;
  r.serialNumber = 0;
  bool hasVersion = false, hasId = false, hasSerial = false;
  for (const auto& field : answer.txt) {
    // Splits at the first equals sign. Fields without one and unknown keys are ignored, and a
    // repeated key overwrites the earlier value.
    const size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    int32_t number = 0;
    if (key == "sn") {
      if (auto err = ParseDecimal(value, &number); !err.empty()) return {r, err};
      r.serialNumber = number;
      hasSerial = true;
    } else if (key == "devid") {
      if (auto err = ParseDecimal(value, &number); !err.empty()) return {r, err};
      r.deviceId = number;
      hasId = true;
    } else if (key == "txtvers") {
      if (auto err = ParseDecimal(value, &number); !err.empty()) return {r, err};
      if (number != 1) return {r, "Text Version " + std::to_string(number) + " does not match expected version 1"};
      hasVersion = true;
    }
  }
  if (!hasVersion) return {r, "Text Version is missing"};
  if (!hasId || !hasSerial) return {r, "Device ID or serial number is missing"};
  return {r, {}};
}

std::pair<std::vector<dto::DeviceDiscoveryResult>, errors::Err> DiscoverTcpDevices(
    std::chrono::milliseconds duration, const std::optional<std::string>& interfaceIpAddress) {
  auto [interfaces, err] = GetInterfaces(interfaceIpAddress);
  if (err) return {{}, err};
  if (duration.count() < 0) duration = std::chrono::milliseconds(0);

  utils::BoundedQueue<MdnsAnswer> queue(10);
  std::atomic<bool> queriesDone{false};
  // Only the collector writes to this, and it is read after that thread is joined, so it needs no
  // lock.
  std::vector<dto::DeviceDiscoveryResult> results;
  std::thread collector;
  try {
    collector = std::thread([&] {
      while (auto answer = queue.Pop([&] { return queriesDone.load(); })) {
        auto [result, reason] = ParseMdnsResponse(*answer);
        if (!reason.empty()) {
          logging::Println("mDNS device parsing error: " + reason);
          continue;
        }
        results.push_back(std::move(result));
      }
    });
  } catch (const std::system_error& e) {
    // Nothing has started yet.
    return {{}, errors::ErrOSError(std::string("Cannot start a discovery query: ") + e.what())};
  }
  std::mutex errLock;
  errors::Err queryErr;
  std::vector<std::thread> workers;
  // A worker that cannot start ends the queries started so far (they end by
  // their duration) and the discovery fails; the threads started are joined
  // all the same.
  auto startQuery = [&](auto fn) {
    try {
      workers.emplace_back(std::move(fn));
      return true;
    } catch (const std::system_error& e) {
      std::lock_guard lock(errLock);
      if (!queryErr) queryErr = errors::ErrOSError(std::string("Cannot start a discovery query: ") + e.what());
      return false;
    }
  };
  bool started = true;
  for (const auto& iface : interfaces) {
    for (const auto& type : kServiceTypes) {
      if (!started) break;
      // The interface is copied, while the service type refers to the static table; both stay
      // valid for as long as the worker runs.
      started = startQuery([&, iface, &type = type] {
        std::vector<MdnsAnswer> answers;
        std::string failure = RunQuery(iface, type, duration, &answers);
        if (!failure.empty()) {
          logging::Println("Query Error: " + iface.name + ": " + failure);
          std::lock_guard lock(errLock);
          if (!queryErr) queryErr = errors::ErrOSError(failure);
        }
        // Answers are handed over only after the whole query, so records spread over several
        // packets are already merged. After a failure the list is empty, since RunQuery fails only
        // before it starts receiving.
        for (auto& a : answers) queue.Push(std::move(a), [] { return false; });
      });
    }
  }
  // This order matters: the workers must have pushed everything before the flag is set, and the
  // flag must be set before the wake-up so that the collector sees it.
  for (auto& w : workers) w.join();
  queriesDone = true;
  queue.Wake();
  collector.join();
  if (!started) return {{}, queryErr};
  // A failed query fails the discovery only when the caller named an interface. Otherwise it has
  // just been logged, and the results of the other queries are returned.
  if (interfaceIpAddress && !interfaceIpAddress->empty() && queryErr) return {{}, queryErr};

  // The same device can be reported more than once, for example through two interfaces. Results
  // equal in all six fields collapse into the first one, keeping the order of arrival.
  std::vector<dto::DeviceDiscoveryResult> distinct;
  for (auto& r : results) {
    bool seen = false;
    for (const auto& d : distinct) {
      if (d.hostname == r.hostname && d.address == r.address && d.port == r.port &&
          d.portType == r.portType && d.deviceId == r.deviceId && d.serialNumber == r.serialNumber) {
        seen = true;
        break;
      }
    }
    if (!seen) distinct.push_back(std::move(r));
  }
  return {std::move(distinct), nullptr};
}

}  // namespace tools
