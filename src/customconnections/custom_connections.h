// Transports the host carries itself: the library's lines wait in one pipe
// until the host fetches them ("custom/interface/read"); the lines the host
// received from its device go into the other pipe ("custom/interface/write")
// for the connection's reader. One transport serves one connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "communication/io.h"
#include "errors/errors.h"
#include "ioc/custom_connections.h"
#include "ioc/gateway_manager.h"
#include "utils/pipe.h"
#include "utils/token_map.h"

namespace customconnections {

// One host-carried transport. As the connection's IO it reads lines from rx
// and writes lines into tx; a write returns once the host has fetched the
// line and come back for the next one (or the transport closed). A write
// with a deadline gives up then: Timeout while the host has not fetched the
// line (it is taken back), success once it has. A command of several lines
// given up on after its first lines went out also closes the transport.
class transport final : public communication::IO {
 public:
  transport();

  int32_t ID() const { return id_; }
  void SetID(int32_t id) { id_ = id; }

  // ConnectionClosed when rx is closed, TransportAlreadyUsed when bound before.
  errors::Err BindToConnection();
  // Closes both pipes with the error (null: the plain closed state).
  void CloseWith(utils::PlainErr err);

  // The host's side.
  std::pair<std::string, communication::CommErr> ReadFromTransport();
  communication::CommErr WriteFromTransport(const std::string& message);

  communication::CommErr Close() override;
  bool IsClosed() override;
  communication::CommErr Read(int32_t n, std::vector<uint8_t>* out) override;
  communication::CommErr ReadLine(std::string* line) override;
  communication::CommErr Write(std::span<const uint8_t> bytes) override;
  communication::CommErr WriteLines(const std::vector<std::string>& lines) override;
  communication::CommErr WriteLinesUntil(const std::vector<std::string>& lines,
                                         communication::Deadline deadline) override;

 private:
  int32_t id_ = 0;
  std::mutex closeLock_;
  std::atomic<bool> isBound_{false};
  utils::Pipe<std::string> tx_{true};
  utils::Pipe<std::string> rx_{false};
};

class customConnections final : public ioc::CustomConnections {
 public:
  explicit customConnections(ioc::GatewayManager& gateway) : gateway_(gateway) {}

  void register_();

  std::pair<std::shared_ptr<communication::IO>, errors::Err> GetAndBindTransport(
      int32_t transportId) override;

 private:
  std::pair<std::shared_ptr<transport>, errors::Err> getTransport(int32_t id) const;

  ioc::GatewayManager& gateway_;
  utils::TokenMap<std::shared_ptr<transport>> transports_;
};

// Builds the manager and registers its five paths.
std::unique_ptr<customConnections> NewCustomConnections(ioc::GatewayManager& gateway);

}  // namespace customconnections
