// Connections as other managers see them: the interface manager, which owns
// every connection from open until free, and one connection record, which
// is at once an ASCII and a binary connection interface (the parts of the
// other protocol are absent and answer neutrally).
//
// Records are shared: a caller that holds one may go on using it after the
// connection was freed; its operations then fail at the transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "communication/ascii.h"
#include "communication/binary_protocol.h"
#include "communication/binary_request_manager.h"
#include "communication/request_manager.h"
#include "errors/errors.h"
#include "utils/one_slot_queue.h"

namespace dto {
struct AsciiMockDevice;
}  // namespace dto

namespace ioc {

// Selects the messages a subscription wants; runs on the connection's reader
// while the subscription set is locked, so it must not subscribe or cancel
// on the same connection.
using ResponseFilter = std::function<bool(const communication::Response&)>;
using BinaryAlertFilter = std::function<bool(const communication::BinaryMessage&)>;

// A one-shot subscription: its channel yields at most one message and is
// then closed. Cancel closes it without a message; cancelling after the
// delivery, or twice, does nothing.
class ResponseSubscription {
 public:
  virtual ~ResponseSubscription() = default;
  virtual void Cancel() = 0;
  virtual utils::OneSlotQueue<communication::Response>& Channel() = 0;
};

class BinaryAlertSubscription {
 public:
  virtual ~BinaryAlertSubscription() = default;
  virtual void Cancel() = 0;
  virtual utils::OneSlotQueue<communication::BinaryMessage>& Channel() = 0;
};

class CommunicationInterface {
 public:
  virtual ~CommunicationInterface() = default;
  virtual int32_t ID() const = 0;
  // "Connection <id> (<info text>)"
  virtual std::string ToString() const = 0;
};

class ASCIICommunicationInterface : public virtual CommunicationInterface {
 public:
  // The device's limits (none when none are stored) and the packet size.
  virtual std::pair<std::optional<communication::DeviceProtocolInfo>, int32_t> GetDeviceLimits(
      int32_t device) const = 0;
  // The mock devices of a mock connection; empty for every other connection.
  virtual std::vector<dto::AsciiMockDevice> GetMockDevices() const = 0;
  virtual bool IsMockConnection() const = 0;
  // Null on a binary connection. The pointer keeps the connection record alive.
  virtual std::shared_ptr<communication::RequestManager> Requests() const = 0;
  virtual void SetDeviceProtocolInfo(int32_t device, communication::DeviceProtocolInfo info) = 0;
  virtual void SetPacketSize(int32_t packetSize) = 0;
  // The next alert that passes the filter (null: any alert).
  virtual std::shared_ptr<ResponseSubscription> SubscribeForAlert(ResponseFilter filter) = 0;
  // The next reply that no request claimed and that passes the filter.
  virtual std::shared_ptr<ResponseSubscription> SubscribeForUnknownResponse(
      ResponseFilter filter) = 0;
};

class BinaryCommunicationInterface : public virtual CommunicationInterface {
 public:
  // Null on an ASCII connection. The pointer keeps the connection record alive.
  virtual std::shared_ptr<communication::BinaryRequestManager> BinaryRequests() const = 0;
  // The next reply-only packet that passes the filter (required).
  virtual std::shared_ptr<BinaryAlertSubscription> SubscribeForBinaryAlert(
      BinaryAlertFilter filter) = 0;
};

using OnInterfaceRemovedCallback = std::function<void(const std::shared_ptr<CommunicationInterface>&)>;

class InterfaceManager {
 public:
  virtual ~InterfaceManager() = default;

  // Adds an already opened transport as a new ASCII connection (it cannot be
  // reopened) and returns its interface id; 0, with the transport closed,
  // when the connection's reader cannot start.
  virtual int32_t AddCommunication(std::shared_ptr<communication::IO> io,
                                   const std::string& infoText) = 0;
  // The record of a connection in the table; ConnectionClosed "Connection has
  // been closed" for any other id. The caller casts it to the ASCII or the
  // binary interface as its own kind of device requires.
  virtual std::pair<std::shared_ptr<CommunicationInterface>, errors::Err> GetInterface(
      int32_t interfaceId) = 0;
  // Called, in registration order, with every connection when it is freed.
  // Only while the container is built.
  virtual void OnInterfaceRemoved(OnInterfaceRemovedCallback callback) = 0;
};

}  // namespace ioc
