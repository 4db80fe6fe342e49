// The interface manager: every device connection of the library from open
// until free, kept in a handle table under its interface id. A connection is
// one transport with the ASCII or the binary protocol machinery on it; the
// manager opens, closes, reopens and frees connections, turns alerts,
// unknown replies and the end of a reader into events for the host, and
// registers the "interface/" and "binary/interface/" request paths.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "communication/ascii.h"
#include "communication/binary_protocol.h"
#include "communication/binary_request_manager.h"
#include "communication/request_manager.h"
#include "dto/requests_connection.h"
#include "errors/errors.h"
#include "interfaces/subscriptions.h"
#include "interfaces/workers.h"
#include "ioc/custom_connections.h"
#include "ioc/gateway_manager.h"
#include "ioc/interfaces.h"
#include "utils/atomic_value.h"
#include "utils/read_loop.h"
#include "utils/token_map.h"
#include "utils/worker_group.h"

namespace interfaces {

// The events of connections, declared with their records (those of
// dto/events_connection.h) where the paths are registered.
inline constexpr const char* kAlertEvent = "interface/alert";
inline constexpr const char* kUnknownResponseEvent = "interface/unknown_response";
inline constexpr const char* kDisconnectedEvent = "interface/disconnected";
inline constexpr const char* kBinaryUnknownResponseEvent = "binary/interface/unknown_response";
inline constexpr const char* kBinaryReplyOnlyEvent = "binary/interface/reply_only";

class interfaceManager;
struct TransportErrors;

// One connection record. It is shared: the table holds it from open until
// free, and anyone who looked it up may keep it longer.
class communicationInterface final : public ioc::ASCIICommunicationInterface,
                                     public ioc::BinaryCommunicationInterface,
                                     public std::enable_shared_from_this<communicationInterface> {
 public:
  communicationInterface(std::string infoString, std::shared_ptr<communication::IO> io);
  ~communicationInterface() override;

  int32_t ID() const override { return id_.load(); }
  std::string ToString() const override;

  std::pair<std::optional<communication::DeviceProtocolInfo>, int32_t> GetDeviceLimits(
      int32_t device) const override;
  std::vector<dto::AsciiMockDevice> GetMockDevices() const override;
  bool IsMockConnection() const override;
  std::shared_ptr<communication::RequestManager> Requests() const override;
  void SetDeviceProtocolInfo(int32_t device, communication::DeviceProtocolInfo info) override;
  void SetPacketSize(int32_t packetSize) override;
  std::shared_ptr<ioc::ResponseSubscription> SubscribeForAlert(ioc::ResponseFilter filter) override;
  std::shared_ptr<ioc::ResponseSubscription> SubscribeForUnknownResponse(
      ioc::ResponseFilter filter) override;

  std::shared_ptr<communication::BinaryRequestManager> BinaryRequests() const override;
  std::shared_ptr<ioc::BinaryAlertSubscription> SubscribeForBinaryAlert(
      ioc::BinaryAlertFilter filter) override;

  const std::string& InfoString() const { return infoString_; }
  int32_t SessionID() const { return sessionID_.load(); }
  // The protocol layer of an ASCII connection; null on a binary one.
  const std::shared_ptr<communication::ProtocolCommunication>& Protocol() const { return protocol_; }
  // Whether the reader of the connection (either protocol) is running.
  bool IsOpen() const;

 private:
  friend class interfaceManager;
  friend struct TransportErrors;

  // The reader starts before the record is stored under its id; handlers
  // that need the id wait for it here (only for that short moment).
  void SetID(int32_t id);
  int32_t WaitForID();

  std::atomic<int32_t> id_{0};
  std::mutex idLock_;
  std::condition_variable idKnown_;
  const std::string infoString_;
  std::shared_ptr<const dto::OpenInterfaceRequest> openRequest_;
  std::shared_ptr<const dto::OpenBinaryInterfaceRequest> binaryOpenRequest_;
  std::unique_ptr<communication::RequestManager> requests_;
  std::unique_ptr<communication::BinaryRequestManager> binaryRequests_;
  std::shared_ptr<communication::ProtocolCommunication> protocol_;
  // The current transport; replaced on reopening. Read without ioLock_ by
  // the error handling, which must never wait for that lock.
  utils::AtomicValue<std::shared_ptr<communication::IO>> io_;
  // Serialises closing, freeing, the steps of a reopen before and after its
  // opening, and error-driven closing; never held across an opening.
  std::mutex ioLock_;
  // Held by a reopen throughout, opening included: one reopen at a time.
  // Every wait of the opening ends at a close or free, so a reopen after a
  // close never waits long behind it. Close and free never take it.
  std::mutex reopenLock_;
  // The stop of the opening of the reopen under way, which a close or free
  // requests (from any thread, the ending reader's handler included); none
  // between reopens. Guarded by ioLock_.
  std::optional<std::stop_source> opening_;
  // Set while a close holds ioLock_ and waits for the reader to stop.
  std::atomic<bool> closeWaitsForReader_{false};
  // Set under ioLock_ by a free before it stops the opening; read without
  // it by a reopen on the ending reader that a free waits for.
  std::atomic<bool> freed_{false};
  std::atomic<int32_t> sessionID_{0};
  std::shared_ptr<responseManager> spontaneousResponses_;
  std::shared_ptr<binaryAlertManager> binaryAlerts_;
};

class interfaceManager final : public ioc::InterfaceManager {
 public:
  // shutdownLimit bounds each wait for a connection's reader (close, free,
  // the manager's destruction) and for its callbacks.
  interfaceManager(ioc::GatewayManager& gateway, ioc::CustomConnections& customConnections,
                   std::chrono::nanoseconds shutdownLimit = utils::ReadLoop::kStopLimit);
  // Closes every connection still in the table and waits for its reader,
  // for at most the shutdown limit each, then for the event worker and
  // background tasks. A reader still running then (held up in the host's
  // disconnected handler) finishes on its own and reaches nothing of the
  // manager any more.
  ~interfaceManager() override;

  int32_t AddCommunication(std::shared_ptr<communication::IO> io,
                           const std::string& infoText) override;
  std::pair<std::shared_ptr<ioc::CommunicationInterface>, errors::Err> GetInterface(
      int32_t interfaceId) override;
  void OnInterfaceRemoved(ioc::OnInterfaceRemovedCallback callback) override;

  // The operations behind the request paths.
  std::pair<int32_t, errors::Err> openInterface(const dto::OpenInterfaceRequest& request);
  std::pair<int32_t, errors::Err> openBinaryInterface(const dto::OpenBinaryInterfaceRequest& request);
  errors::Err closeInterface(int32_t interfaceId);
  std::pair<int32_t, errors::Err> reopenInterface(int32_t interfaceId);
  void free(int32_t interfaceId);

  void register_();

  // How long the port test of a serial port waits for its write.
  static constexpr std::chrono::seconds kPortTestTimeout{2};

 private:
  std::pair<std::shared_ptr<communicationInterface>, errors::Err> lookup(int32_t interfaceId) const;
  std::pair<std::shared_ptr<communicationInterface>, errors::Err> lookupAscii(int32_t interfaceId) const;
  std::pair<std::shared_ptr<communicationInterface>, errors::Err> lookupBinary(int32_t interfaceId) const;

  // The transport of an ASCII open request and its info text. A stop (when
  // given) ends at once every wait of the opening: a name lookup, a TCP
  // connect, a local router's full backlog, a router's answers, a cloud
  // connection's token exchange and broker. (A serial port's test write is
  // bounded by kPortTestTimeout.)
  std::pair<std::shared_ptr<communication::IO>, errors::Err> openIO(
      const dto::OpenInterfaceRequest& request, std::string* infoText, std::stop_token stop = {});
  std::pair<std::shared_ptr<communication::IO>, errors::Err> openBinaryIO(
      const dto::OpenBinaryInterfaceRequest& request, std::string* infoText);
  // The new connection's id; with the error and no connection (the
  // transport closed) when its reader cannot start.
  std::pair<int32_t, errors::Err> addCommunication(std::shared_ptr<communication::IO> io, std::string infoText,
                                                   std::shared_ptr<const dto::OpenInterfaceRequest> request);

  // What the connections' readers reach of the manager. Their callbacks
  // share it, and a reader may outlive the manager (one held up in a host's
  // handler past the shutdown limit): it then finds no manager, never a
  // freed one. It is taken only around short steps of the library (queueing
  // an event, a look-up in the table), never across a host's handler, so
  // the manager's destruction waits for it as for any short lock.
  struct Link {
    std::shared_mutex lock;
    interfaceManager* manager = nullptr;  // null once the manager is going
  };
  // Runs fn(manager) under the link unless the manager is going.
  template <class Fn>
  static void withManager(Link& link, Fn&& fn) {
    std::shared_lock lock(link.lock);
    if (link.manager) fn(*link.manager);
  }

  // Event handling, on the connection's reader.
  static void onAlert(Link& link, const std::weak_ptr<communicationInterface>& weak,
                      const communication::Response& m);
  static void onUnknown(Link& link, const std::weak_ptr<communicationInterface>& weak,
                        const communication::Response& m);
  static void onBinaryAlert(Link& link, const std::weak_ptr<communicationInterface>& weak,
                            const communication::BinaryMessage& m);
  static void onBinaryUnknown(Link& link, const std::weak_ptr<communicationInterface>& weak,
                              const communication::BinaryMessage& m);
  static void onEnded(Link& link, const std::weak_ptr<communicationInterface>& weak,
                      const errors::Err& err);
  std::pair<std::vector<communication::Response>, errors::Err> genericCommandImpl(
      const dto::GenericCommandRequest& req, bool collect);
  std::pair<std::vector<communication::BinaryMessage>, errors::Err> genericBinaryCommandImpl(
      const dto::GenericBinaryRequest& req, bool collect);
  void emitLater(std::string name, std::unique_ptr<dto::Message> record);
  // Remembers the record so the destructor can stop its reader.
  void track(const std::shared_ptr<communicationInterface>& rec);

  ioc::GatewayManager& gateway_;
  ioc::CustomConnections& customConnections_;
  const std::chrono::nanoseconds shutdownLimit_;
  const std::shared_ptr<Link> link_;
  utils::TokenMap<std::shared_ptr<communicationInterface>> communications_;
  std::vector<ioc::OnInterfaceRemovedCallback> removeCommunicationCallbacks_;
  const communication::ProtocolOptions protocolOptions_{true};
  std::mutex allLock_;
  std::vector<std::weak_ptr<communicationInterface>> all_;
  // Declared last: destroyed (and so waited for) first. The tasks close
  // freed connections. The event worker is waited for at most the shutdown
  // limit; its jobs reach the gateway, never the manager.
  utils::WorkerGroup tasks_;
  EventWorker events_;
};

// Builds the manager and registers its 18 paths.
std::unique_ptr<interfaceManager> NewInterfaceManager(
    ioc::GatewayManager& gateway, ioc::CustomConnections& customConnections,
    std::chrono::nanoseconds shutdownLimit = utils::ReadLoop::kStopLimit);

// The port test of a directly opened serial port: one empty line must be
// written within the time limit. ConnectionFailed "The serial port is not
// writeable." at the limit; the write's own failure otherwise.
errors::Err TestPort(const std::shared_ptr<communication::IO>& io, std::chrono::nanoseconds limit);

}  // namespace interfaces
