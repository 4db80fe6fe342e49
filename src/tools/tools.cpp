/*
 * Registers request paths with the gateway; each handler turns a decoded request into a Reply that
 * is empty, a message or an error. The handlers capture nothing, so they work through free
 * functions and process-wide settings in the communication and gateway namespaces and do not
 * depend on the tools object after registration. Errors from lower layers are mostly wrapped as OS
 * errors with a prefix saying what was attempted, while those of device discovery pass through
 * unchanged. NewTools builds the object and registers at once, so a caller has no second step to
 * remember.
 */
#include "tools/tools.h"

#include <string_view>

#include "communication/library_settings.h"
#include "communication/pipe_name.h"
#include "communication/serial_port.h"
#include "dto/requests_generic.h"
#include "dto/requests_tools.h"
#include "gateway/settings.h"
#include "tools/discovery.h"
#include "utils/format.h"

namespace tools {
namespace {

// The views point into string literals, so the result stays valid after the call. A host code
// outside the table gives an empty view, and the mismatch message then simply ends after "corrupt.
// ".
std::string_view ReinstallHint(std::string_view host) {
  struct Hint {
    std::string_view host, text;
  };
  static constexpr Hint kHints[] = {
      {"cs", "Reinstall the NuGet package and rebuild your project."},
      {"js", "Delete the library from node_modules and install it again."},
      {"py", "Reset your virtual environment and reinstall the library."},
      {"cpp", "Reinstall the library into your system and rebuild your project."},
      {"java", "Reinstall the Maven package and rebuild your project."},
      {"swift", "Delete the .build directory and rebuild your project."},
      {"matlab", "Uninstall the toolbox, restart MATLAB and then reinstall the toolbox."},
  };
  for (const auto& h : kHints)
    if (h.host == host) return h.text;
  return {};
}

// Shared by both pipe paths, which differ in the base name, the environment name and the error
// prefix. The prefix must end with its own ": " because the message is appended directly.
gateway::Reply PipePath(const char* base, const char* env, const char* failure) {
  auto [path, err] = communication::GetPipeName(base, env);
  if (err) return errors::ErrOSError(failure + err->Message());
  auto r = std::make_unique<dto::StringResponse>();
  r->value = path;
  return r;
}

}  // namespace

std::string VersionMismatchMessage(const std::string& requested, const std::string& host) {
  // The format ends with a space because the next sentence is joined straight onto it.
  return utils::Sprintf("The loaded QuarnKit shared library version %s does not match expected version %s. ",
                        communication::kLibraryVersion, requested.c_str()) +
         "The installation of the library is corrupt. " + std::string(ReinstallHint(host));
}

void tools::register_() {
  gateway_.Register<dto::EmptyRequest, dto::ToolsListSerialPortsResponse>(
      "tools/list_serial_ports", [](dto::EmptyRequest&) -> gateway::Reply {
        auto [ports, err] = communication::serial::ListPorts();
        if (err) return errors::ErrOSError("Cannot list ports: " + err->Error());
        auto r = std::make_unique<dto::ToolsListSerialPortsResponse>();
        r->ports = std::move(ports);
        return r;
      });
  gateway_.Register<dto::EmptyRequest, dto::StringResponse>("tools/get_message_router_pipe", [](dto::EmptyRequest&) {
    return PipePath(communication::kMessageRouterPipeBase, communication::kMessageRouterPipeEnv,
                    "Cannot get message router pipe: ");
  });
  gateway_.Register<dto::EmptyRequest, dto::StringResponse>("tools/get_db_service_pipe", [](dto::EmptyRequest&) {
    return PipePath(communication::kDbServicePipeBase, communication::kDbServicePipeEnv,
                    "Cannot get database service pipe: ");
  });
  gateway_.Register<dto::SetInternalModeRequest>(
      "library/set_internal_mode", [](dto::SetInternalModeRequest& req) -> gateway::Reply {
        // The flag is inverted: turning internal mode on turns the check off.
        communication::SetFfCheckEnabled(!req.mode);
        return {};
      });
  gateway_.Register<dto::IntRequest>("library/set_idle_polling_period",
                                     [](dto::IntRequest& req) -> gateway::Reply {
                                       // The request is in milliseconds. It is widened before
                                       // multiplying, as 3000 ms is already 3,000,000,000 ns and
                                       // would overflow 32 bits.
                                       int64_t ns = int64_t{req.value} * 1000000;
                                       // A negative period selects the default of 50 ms. Zero is
                                       // not negative and is passed on as zero.
                                       if (ns < 0) ns = 50000000;
                                       communication::SetIdlePollingPeriod(std::chrono::nanoseconds(ns));
                                       return {};
                                     });
  gateway_.Register<dto::CheckVersionRequest>(
      "library/check_version", [](dto::CheckVersionRequest& req) -> gateway::Reply {
        gateway::SetHostLanguage(req.host);  // kept whatever the outcome
        // The texts must be equal; a newer version is refused just as an older one is.
        if (req.version == communication::kLibraryVersion) return {};
        return errors::ErrIncompatibleSharedLibrary(VersionMismatchMessage(req.version, req.host));
      });
  gateway_.Register<dto::StringResponse>("library/set_host_application",
                                         [](dto::StringResponse& req) -> gateway::Reply {
                                           communication::SetHostApplication(req.value);
                                           return {};
                                         });
  gateway_.Register<dto::DiscoverMdnsRequest, dto::DiscoverTCPDevicesResponse>(
      "tools/discover_tcp_devices", [](dto::DiscoverMdnsRequest& req) -> gateway::Reply {
        auto [found, err] =
            DiscoverTcpDevices(std::chrono::milliseconds(int64_t{req.duration}), req.interfaceIpAddress);
        if (err) return err;
        auto r = std::make_unique<dto::DiscoverTCPDevicesResponse>();
        // Each result is moved into its own heap object, since the response holds pointers; the
        // elements of found are spent afterwards.
        for (auto& f : found) r->result.emplace_back(std::make_unique<dto::DeviceDiscoveryResult>(std::move(f)));
        return r;
      });
}

std::unique_ptr<tools> NewTools(ioc::GatewayManager& gateway) {
  auto t = std::make_unique<tools>(gateway);
  t->register_();
  return t;
}

}  // namespace tools
