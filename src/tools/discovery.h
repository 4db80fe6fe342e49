// Finding devices on the local network: mDNS / DNS-SD questions for the two
// service types the devices announce, on every suitable interface (or the
// one holding a given address), answers collected for a given time and
// turned into discovery results. Each interface is asked over IPv4
// (224.0.0.251) and IPv6 (ff02::fb) as its addresses allow, or over the one
// family of the wanted address.
//
// Received packets are decoded with ldns; a packet that does not decode, or
// an answer that lacks what a result needs, is logged and dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dto/common.h"
#include "errors/errors.h"

namespace tools {

// One announced service, merged from the records of the packets received.
struct MdnsAnswer {
  std::string name;  // the service instance, e.g. "X123._quarn._tcp.local."
  std::string host;  // the SRV target
  std::string ipv4;  // empty when none
  std::string ipv6;  // empty when none
  int port = 0;
  std::vector<std::string> txt;  // "key=value" texts
};

// Decodes one mDNS packet and merges its service records into *answers (by
// instance name). An error text when the packet cannot be decoded; nothing
// is then merged.
std::string MergeMdnsPacket(const uint8_t* data, size_t size, std::vector<MdnsAnswer>* answers);

// One answer to one result, or the reason it cannot be one.
std::pair<dto::DeviceDiscoveryResult, std::string> ParseMdnsResponse(const MdnsAnswer& answer);

// The whole request: interfaces chosen, queries run in parallel for
// duration, results de-duplicated.
std::pair<std::vector<dto::DeviceDiscoveryResult>, errors::Err> DiscoverTcpDevices(
    std::chrono::milliseconds duration, const std::optional<std::string>& interfaceIpAddress);

}  // namespace tools
