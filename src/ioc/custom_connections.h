// Host-implemented transports as the interface manager sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "communication/io.h"
#include "errors/errors.h"

namespace ioc {

class CustomConnections {
 public:
  virtual ~CustomConnections() = default;

  // The transport with this id, marked as bound to the one connection that
  // will use it. ConnectionClosed for an unknown id or a closed transport,
  // TransportAlreadyUsed when it was bound before.
  virtual std::pair<std::shared_ptr<communication::IO>, errors::Err> GetAndBindTransport(
      int32_t transportId) = 0;
};

}  // namespace ioc
