#include "interfaces/interface_manager.h"

#include <condition_variable>
#include <system_error>
#include <thread>

#include "communication/log.h"
#include "communication/routed_connection.h"
#include "communication/transports.h"
#include "dto/events_connection.h"
#include "utils/format.h"

namespace interfaces {
namespace {

// The connection whose reader is handing its "interface/disconnected" event
// to the host on this thread. A close, reopen or free that the host starts
// from that handler must neither wait for this reader (it is the caller) nor
// for ioLock, which a close on another thread may hold while it waits for
// this very reader.
thread_local const communicationInterface* tlsEndingReader = nullptr;

constexpr std::chrono::milliseconds kLockRetry{1};

}  // namespace

// ---- the connection record ------------------------------------------------------------

communicationInterface::communicationInterface(std::string infoString,
                                               std::shared_ptr<communication::IO> io)
    : infoString_(std::move(infoString)), io_(std::move(io)) {}

communicationInterface::~communicationInterface() {
  // Normally the reader stopped long ago (close or free). A reader that
  // outlives the record (held up past the limit) finds it gone: its
  // callbacks hold the record weakly, and none holds it now (else it would
  // not be going, unless on that reader's own thread, which is not waited
  // for).
  if (auto io = io_.Get()) io->Close();
  if (requests_) requests_->WaitToStop();
  if (binaryRequests_) binaryRequests_->WaitToStop();
}

void communicationInterface::SetID(int32_t id) {
  {
    std::lock_guard lock(idLock_);
    id_.store(id);
  }
  idKnown_.notify_all();
}

int32_t communicationInterface::WaitForID() {
  if (int32_t id = id_.load()) return id;
  std::unique_lock lock(idLock_);
  // The opener stores the id right after starting the reader; the limit
  // only guards against a fault there.
  idKnown_.wait_for(lock, std::chrono::seconds(5), [&] { return id_.load() != 0; });
  return id_.load();
}

std::string communicationInterface::ToString() const {
  return utils::Sprintf("Connection %d (%s)", ID(), infoString_.c_str());
}

bool communicationInterface::IsOpen() const {
  if (requests_) return requests_->IsRunning();
  if (binaryRequests_) return binaryRequests_->IsRunning();
  return false;
}

std::pair<std::optional<communication::DeviceProtocolInfo>, int32_t>
communicationInterface::GetDeviceLimits(int32_t device) const {
  if (!protocol_) return {std::nullopt, 0};
  return protocol_->GetDeviceLimits(device);
}

std::vector<dto::AsciiMockDevice> communicationInterface::GetMockDevices() const {
  std::vector<dto::AsciiMockDevice> devices;
  if (!IsMockConnection() || !openRequest_->mockDevices) return devices;
  for (const auto& d : *openRequest_->mockDevices) {
    devices.push_back(d ? *d : dto::AsciiMockDevice());
  }
  return devices;
}

bool communicationInterface::IsMockConnection() const {
  return openRequest_ && openRequest_->interfaceType == dto::InterfaceType::Mock;
}

std::shared_ptr<communication::RequestManager> communicationInterface::Requests() const {
  if (!requests_) return nullptr;
  // Shares the record's ownership: the manager lives as long as the record.
  return std::shared_ptr<communication::RequestManager>(shared_from_this(), requests_.get());
}

std::shared_ptr<communication::BinaryRequestManager> communicationInterface::BinaryRequests() const {
  if (!binaryRequests_) return nullptr;
  return std::shared_ptr<communication::BinaryRequestManager>(shared_from_this(),
                                                              binaryRequests_.get());
}

void communicationInterface::SetDeviceProtocolInfo(int32_t device,
                                                   communication::DeviceProtocolInfo info) {
  if (protocol_) protocol_->SetDeviceProtocolInfo(device, info);
}

void communicationInterface::SetPacketSize(int32_t packetSize) {
  if (protocol_) protocol_->SetPacketSize(packetSize);
}

std::shared_ptr<ioc::ResponseSubscription> communicationInterface::SubscribeForAlert(
    ioc::ResponseFilter filter) {
  if (!spontaneousResponses_) return nullptr;
  return spontaneousResponses_->Subscribe(communication::ResponseType::Alert, std::move(filter));
}

std::shared_ptr<ioc::ResponseSubscription> communicationInterface::SubscribeForUnknownResponse(
    ioc::ResponseFilter filter) {
  if (!spontaneousResponses_) return nullptr;
  return spontaneousResponses_->Subscribe(communication::ResponseType::Reply, std::move(filter));
}

std::shared_ptr<ioc::BinaryAlertSubscription> communicationInterface::SubscribeForBinaryAlert(
    ioc::BinaryAlertFilter filter) {
  if (!binaryAlerts_) return nullptr;
  return binaryAlerts_->Subscribe(std::move(filter));
}

namespace {

// Waits until the reader of the connection (either protocol) has ended, for
// at most the connection's shutdown limit (a reader still running then is
// logged and finishes on its own: it holds the record and the request
// manager's state).
void WaitForReader(communication::RequestManager* ascii,
                   communication::BinaryRequestManager* binary) {
  if (ascii) ascii->WaitToStop();
  if (binary) binary->WaitToStop();
}

}  // namespace

// ---- the manager ----------------------------------------------------------------------

namespace {

// Locks ioLock of the record unless a close holds it while it waits for the
// reader; false in that case. Every other holder keeps the lock briefly.
bool LockUnlessCloseWaits(std::atomic<bool>& closeWaits, std::unique_lock<std::mutex>& lock) {
  while (!lock.try_lock()) {
    if (closeWaits.load()) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
  return true;
}

}  // namespace

// A transport failure reported by the request manager, on the reader or on a
// worker after a failed send. A transport the library closed reports
// ConnectionClosed and is left alone; any other failure closes the transport,
// which ends the reader and so raises "interface/disconnected". A close that
// holds ioLock while it waits for this reader has closed the transport
// already: then nothing is left to do, and waiting for the lock would never end.
// A failure of a transport that a reopen has replaced since (its report came
// late) is over with that session: the current transport stays open. The
// transport is replaced only under ioLock and never comes back, so a failed
// one that is not current on a first look never will be.
struct TransportErrors {
  static void Handle(const std::weak_ptr<communicationInterface>& weak, const errors::Err& err,
                     const std::shared_ptr<communication::IO>& failed) {
    if (!err || err->Type() == dto::Errors::ConnectionClosed || !failed) return;
    auto rec = weak.lock();
    if (!rec || rec->io_.Get() != failed) return;
    std::unique_lock lock(rec->ioLock_, std::defer_lock);
    if (!LockUnlessCloseWaits(rec->closeWaitsForReader_, lock)) return;
    if (rec->io_.Get() == failed) failed->Close();
  }
};

interfaceManager::interfaceManager(ioc::GatewayManager& gateway,
                                   ioc::CustomConnections& customConnections,
                                   std::chrono::nanoseconds shutdownLimit)
    : gateway_(gateway),
      customConnections_(customConnections),
      shutdownLimit_(shutdownLimit),
      link_(std::make_shared<Link>()),
      events_(shutdownLimit) {
  link_->manager = this;
}

interfaceManager::~interfaceManager() {
  // Only test fixtures ever drop the manager; the library keeps it for the
  // life of the process. Every reader must be gone before the members its
  // callbacks use.
  std::vector<std::shared_ptr<communicationInterface>> open;
  {
    std::lock_guard lock(allLock_);
    for (auto& weak : all_) {
      if (auto rec = weak.lock()) open.push_back(std::move(rec));
    }
  }
  for (auto& rec : open) {
    if (auto io = rec->io_.Get()) io->Close();
    WaitForReader(rec->requests_.get(), rec->binaryRequests_.get());
  }
  // A reader left running at the limit may still make callbacks; from here
  // on they find the manager gone.
  std::unique_lock lock(link_->lock);
  link_->manager = nullptr;
}

void interfaceManager::OnInterfaceRemoved(ioc::OnInterfaceRemovedCallback callback) {
  removeCommunicationCallbacks_.push_back(std::move(callback));
}

std::pair<std::shared_ptr<communicationInterface>, errors::Err> interfaceManager::lookup(
    int32_t interfaceId) const {
  auto found = communications_.Load(interfaceId);
  if (!found) return {nullptr, errors::ErrConnectionClosed()};
  return {std::move(*found), nullptr};
}

std::pair<std::shared_ptr<communicationInterface>, errors::Err> interfaceManager::lookupAscii(
    int32_t interfaceId) const {
  auto [rec, err] = lookup(interfaceId);
  if (err) return {nullptr, err};
  if (!rec->requests_) {
    return {nullptr, errors::ErrInvalidOperation(utils::Sprintf(
                         "Connection %d uses the binary protocol; this request needs an ASCII "
                         "connection.",
                         interfaceId))};
  }
  return {std::move(rec), nullptr};
}

std::pair<std::shared_ptr<communicationInterface>, errors::Err> interfaceManager::lookupBinary(
    int32_t interfaceId) const {
  auto [rec, err] = lookup(interfaceId);
  if (err) return {nullptr, err};
  if (!rec->binaryRequests_) {
    return {nullptr, errors::ErrInvalidOperation(utils::Sprintf(
                         "Connection %d uses the ASCII protocol; this request needs a binary "
                         "connection.",
                         interfaceId))};
  }
  return {std::move(rec), nullptr};
}

std::pair<std::shared_ptr<ioc::CommunicationInterface>, errors::Err> interfaceManager::GetInterface(
    int32_t interfaceId) {
  auto [rec, err] = lookup(interfaceId);
  if (err) return {nullptr, err};
  return {std::static_pointer_cast<ioc::ASCIICommunicationInterface>(rec), nullptr};
}

errors::Err TestPort(const std::shared_ptr<communication::IO>& io, std::chrono::nanoseconds limit) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    communication::CommErr result;
  };
  auto slot = std::make_shared<Slot>();
  std::thread writer;
  try {
    writer = std::thread([io, slot] {
      communication::CommErr result = io->WriteLines({std::string()});
      {
        std::lock_guard lock(slot->mutex);
        slot->finished = true;
        slot->result = std::move(result);
      }
      slot->done.notify_all();
    });
  } catch (const std::system_error& e) {
    return errors::ErrInternal(std::string("Cannot start the port test: ") + e.what());
  }
  bool finished;
  communication::CommErr result;
  {
    std::unique_lock lock(slot->mutex);
    finished = slot->done.wait_for(lock, limit, [&] { return slot->finished; });
    result = slot->result;
  }
  // A write still blocked at the limit is woken by closing the port, so the
  // writer ends here instead of outliving the test.
  if (!finished) io->Close();
  writer.join();
  if (!finished) return errors::ErrConnectionFailed("The serial port is not writeable.");
  return communication::ConvertCommErr(result);
}

std::pair<std::shared_ptr<communication::IO>, errors::Err> interfaceManager::openIO(
    const dto::OpenInterfaceRequest& request, std::string* infoText, std::stop_token stop) {
  switch (request.interfaceType) {
    case dto::InterfaceType::SerialPort: {
      // A port that the local message router owns is shared through it;
      // when no router (of our own user) answers, or it refuses, the
      // router's failure is dropped and the port is opened directly.
      if (!request.rejectRoutedConnection) {
        auto [routed, routedErr] = communication::OpenSerialThroughMessageRouter(request.portName, stop);
        if (!routedErr) {
          *infoText = utils::Sprintf("ASCII Serial port (message router): %s", request.portName.c_str());
          return {routed, nullptr};
        }
        // Stopped: no port is taken after all.
        if (stop.stop_requested()) return {nullptr, errors::ErrConnectionClosed()};
      }
      auto [port, err] = communication::OpenSerial(request.portName, request.baudRate);
      if (err) return {nullptr, communication::ConvertCommErr(err)};
      std::shared_ptr<communication::IO> io = port;
      if (request.testPort) {
        if (auto testErr = TestPort(io, kPortTestTimeout)) {
          io->Close();
          return {nullptr, testErr};
        }
      }
      *infoText = utils::Sprintf("ASCII Serial port: %s", request.portName.c_str());
      return {io, nullptr};
    }
    case dto::InterfaceType::Tcp: {
      auto [conn, err] = communication::OpenTCP(request.hostName, request.port, stop);
      if (err) return {nullptr, communication::ConvertCommErr(err)};
      *infoText = utils::Sprintf("ASCII TCP: %s:%d", request.hostName.c_str(), request.port);
      return {conn, nullptr};
    }
    case dto::InterfaceType::Custom: {
      auto [io, err] = customConnections_.GetAndBindTransport(request.transport);
      if (err) return {nullptr, err};
      *infoText = utils::Sprintf("ASCII Custom: %d", request.transport);
      return {io, nullptr};
    }
    case dto::InterfaceType::Iot: {
      auto [routed, err] = communication::OpenIoTConnection(
          request.cloudId, request.connectionName.value_or(""), request.realm.value_or(""),
          request.token, request.api, stop);
      if (err) return {nullptr, err};
      *infoText = utils::Sprintf("ASCII IoT: %s", request.cloudId.c_str());
      return {routed, nullptr};
    }
    case dto::InterfaceType::NetworkShare: {
      auto [routed, err] = communication::OpenNetworkShare(request.hostName, request.port,
                                                           request.connectionName.value_or(""), stop);
      if (err) return {nullptr, err};
      *infoText = utils::Sprintf("ASCII Network Share: %s:%d", request.hostName.c_str(), request.port);
      return {routed, nullptr};
    }
    case dto::InterfaceType::Mock:
      *infoText = "ASCII Mock Connection";
      return {std::make_shared<communication::MockConnection>(), nullptr};
  }
  return {nullptr, errors::ErrInvalidArgument(utils::Sprintf(
                       "Unknown interface type %d.", static_cast<int32_t>(request.interfaceType)))};
}

std::pair<std::shared_ptr<communication::IO>, errors::Err> interfaceManager::openBinaryIO(
    const dto::OpenBinaryInterfaceRequest& request, std::string* infoText) {
  switch (request.interfaceType) {
    case dto::InterfaceType::SerialPort: {
      auto [port, err] = communication::OpenSerial(request.portName, request.baudRate);
      if (err) return {nullptr, communication::ConvertCommErr(err)};
      *infoText = utils::Sprintf("Binary Serial port: %s", request.portName.c_str());
      return {port, nullptr};
    }
    case dto::InterfaceType::Tcp: {
      auto [conn, err] = communication::OpenTCP(request.hostName, request.port);
      if (err) return {nullptr, communication::ConvertCommErr(err)};
      *infoText = utils::Sprintf("Binary TCP: %s", request.hostName.c_str());
      return {conn, nullptr};
    }
    default:
      break;
  }
  return {nullptr, errors::ErrInvalidArgument(utils::Sprintf(
                       "Unknown binary interface type %d (0 serial port or 1 TCP).",
                       static_cast<int32_t>(request.interfaceType)))};
}

void interfaceManager::track(const std::shared_ptr<communicationInterface>& rec) {
  std::lock_guard lock(allLock_);
  std::erase_if(all_, [](const auto& weak) { return weak.expired(); });
  all_.push_back(rec);
}

std::pair<int32_t, errors::Err> interfaceManager::addCommunication(
    std::shared_ptr<communication::IO> io, std::string infoText,
    std::shared_ptr<const dto::OpenInterfaceRequest> request) {
  auto rec = std::make_shared<communicationInterface>(std::move(infoText), io);
  rec->openRequest_ = std::move(request);
  rec->spontaneousResponses_ = std::make_shared<responseManager>();
  rec->protocol_ = std::make_shared<communication::ProtocolCommunication>(io, protocolOptions_, 80);

  // The callbacks hold the record weakly and the manager through its link.
  std::weak_ptr<communicationInterface> weak = rec;
  communication::RequestManagerEvents events;
  events.UnknownResponse = [link = link_, weak](const communication::Response& m) {
    onUnknown(*link, weak, m);
  };
  events.Alert = [link = link_, weak](const communication::Response& m) { onAlert(*link, weak, m); };
  events.Error = [weak](const errors::Err& err, const std::shared_ptr<communication::IO>& transport) {
    TransportErrors::Handle(weak, err, transport);
  };
  events.Ended = [link = link_, weak](const errors::Err& err) { onEnded(*link, weak, err); };
  // The reader starts at once; its handlers wait until the id is known.
  rec->requests_ =
      std::make_unique<communication::RequestManager>(rec->protocol_, std::move(events), shutdownLimit_);
  // Without its reader no answer would ever arrive: every request would
  // wait out its time limit and report a silent device.
  if (errors::Err err = rec->requests_->StartError()) {
    io->Close();
    return {0, err};
  }
  track(rec);
  const int32_t id = communications_.Store(rec);
  rec->SetID(id);
  return {id, nullptr};
}

int32_t interfaceManager::AddCommunication(std::shared_ptr<communication::IO> io,
                                           const std::string& infoText) {
  return addCommunication(std::move(io), infoText, nullptr).first;
}

std::pair<int32_t, errors::Err> interfaceManager::openInterface(
    const dto::OpenInterfaceRequest& request) {
  std::string info;
  auto [io, err] = openIO(request, &info);
  if (err) return {0, err};
  return addCommunication(std::move(io), std::move(info),
                          std::make_shared<const dto::OpenInterfaceRequest>(request));
}

std::pair<int32_t, errors::Err> interfaceManager::openBinaryInterface(
    const dto::OpenBinaryInterfaceRequest& request) {
  std::string info;
  auto [io, err] = openBinaryIO(request, &info);
  if (err) return {0, err};
  auto rec = std::make_shared<communicationInterface>(std::move(info), io);
  rec->binaryOpenRequest_ = std::make_shared<const dto::OpenBinaryInterfaceRequest>(request);
  rec->binaryAlerts_ = std::make_shared<binaryAlertManager>();
  auto protocol = std::make_shared<communication::BinaryProtocolCommunication>(
      io, communication::BinaryProtocolOptions{request.useMessageIds});

  std::weak_ptr<communicationInterface> weak = rec;
  communication::BinaryRequestManagerEvents events;
  events.UnknownResponse = [link = link_, weak](const communication::BinaryMessage& m) {
    onBinaryUnknown(*link, weak, m);
  };
  events.Alert = [link = link_, weak](const communication::BinaryMessage& m) {
    onBinaryAlert(*link, weak, m);
  };
  events.Error = [weak](const errors::Err& e, const std::shared_ptr<communication::IO>& transport) {
    TransportErrors::Handle(weak, e, transport);
  };
  events.Ended = [link = link_, weak](const errors::Err& e) { onEnded(*link, weak, e); };
  rec->binaryRequests_ = std::make_unique<communication::BinaryRequestManager>(
      std::move(protocol), std::move(events), shutdownLimit_);
  if (errors::Err startErr = rec->binaryRequests_->StartError()) {
    io->Close();
    return {0, startErr};
  }
  track(rec);
  const int32_t id = communications_.Store(rec);
  rec->SetID(id);
  return {id, nullptr};
}

errors::Err interfaceManager::closeInterface(int32_t interfaceId) {
  auto found = communications_.Load(interfaceId);
  if (!found) return nullptr;
  const std::shared_ptr<communicationInterface>& rec = *found;
  std::unique_lock lock(rec->ioLock_, std::defer_lock);
  if (tlsEndingReader == rec.get()) {
    // From the handler of this connection's disconnected event: its reader
    // has ended, so there is no reader to wait for. A reopen under way (on
    // another thread) is stopped all the same. A close or free that holds
    // the lock while it waits for this reader has stopped it already.
    if (LockUnlessCloseWaits(rec->closeWaitsForReader_, lock) && rec->opening_) rec->opening_->request_stop();
    return communication::ConvertCommErr(rec->io_.Get()->Close());
  }
  lock.lock();
  // A reopen's opening ends at once, and the reopen answers that the
  // connection was closed.
  if (rec->opening_) rec->opening_->request_stop();
  rec->closeWaitsForReader_ = true;
  communication::CommErr err = rec->io_.Get()->Close();
  WaitForReader(rec->requests_.get(), rec->binaryRequests_.get());
  rec->closeWaitsForReader_ = false;
  return communication::ConvertCommErr(err);
}

std::pair<int32_t, errors::Err> interfaceManager::reopenInterface(int32_t interfaceId) {
  static constexpr const char* kFreed = "The connection has been freed already.";
  static constexpr const char* kStillOpen = "The connection is still open.";
  auto found = communications_.Load(interfaceId);
  if (!found) return {0, errors::ErrInvalidOperation(kFreed)};
  const std::shared_ptr<communicationInterface>& rec = *found;
  if (!rec->openRequest_ || !rec->requests_ ||
      rec->openRequest_->interfaceType == dto::InterfaceType::Custom) {
    return {0, errors::ErrInvalidOperation("This type of connection cannot be reopened.")};
  }
  // One reopen at a time. On the ending reader a close that waits for it
  // holds ioLock, and so may hold up a reopen that holds reopenLock: both
  // are given up then.
  const bool onEndingReader = tlsEndingReader == rec.get();
  const auto take = [&](std::unique_lock<std::mutex>& lock) {
    if (onEndingReader) return LockUnlessCloseWaits(rec->closeWaitsForReader_, lock);
    lock.lock();
    return true;
  };
  std::unique_lock reopening(rec->reopenLock_, std::defer_lock);
  std::unique_lock lock(rec->ioLock_, std::defer_lock);
  if (!take(reopening) || !take(lock)) return {0, errors::ErrInvalidOperation(kStillOpen)};
  if (rec->IsOpen()) return {0, errors::ErrInvalidOperation(kStillOpen)};
  if (rec->freed_) return {0, errors::ErrInvalidOperation(kFreed)};

  // The opening runs without ioLock, so that a close or free can stop it
  // and need not wait for it.
  // Every wait of the opening ends once the stop is requested; the
  // reopen lock is never held across a wait the stop cannot end.
  const std::stop_source stop;
  rec->opening_ = stop;
  lock.unlock();
  std::string info;  // the record keeps the text it was opened with
  auto [io, err] = openIO(*rec->openRequest_, &info, stop.get_token());
  if (!take(lock)) {
    // On the ending reader, a close or free holds the lock and waits for
    // this reader: it has stopped the opening first.
    if (io) io->Close();
    if (rec->freed_) return {0, errors::ErrInvalidOperation(kFreed)};
    return {0, errors::ErrConnectionClosed()};
  }
  rec->opening_.reset();
  if (stop.stop_requested()) {
    // Closed or freed meanwhile: whatever the opening made goes.
    if (io) io->Close();
    if (rec->freed_) return {0, errors::ErrInvalidOperation(kFreed)};
    return {0, errors::ErrConnectionClosed()};
  }
  if (err) return {0, err};
  const int32_t session = rec->sessionID_.fetch_add(1) + 1;
  rec->io_.Set(io);
  rec->protocol_->ReplacePort(io);
  if (auto restartErr = rec->requests_->Restart()) {
    io->Close();
    return {0, restartErr};
  }
  return {session, nullptr};
}

void interfaceManager::free(int32_t interfaceId) {
  auto removed = communications_.Delete(interfaceId);
  if (!removed) return;
  std::shared_ptr<communicationInterface> rec = std::move(*removed);
  for (const auto& callback : removeCommunicationCallbacks_) callback(rec);
  auto closeAndWait = [rec] {
    std::lock_guard lock(rec->ioLock_);
    rec->freed_ = true;
    if (rec->opening_) rec->opening_->request_stop();
    rec->closeWaitsForReader_ = true;
    rec->io_.Get()->Close();
    WaitForReader(rec->requests_.get(), rec->binaryRequests_.get());
    rec->closeWaitsForReader_ = false;
  };
  if (tlsEndingReader == rec.get()) {
    // Freed from the handler of this connection's disconnected event: the
    // reader is the caller and cannot be waited for here, so a task of the
    // manager waits for it once the handler has returned.
    tasks_.StartOrRunHere(std::move(closeAndWait));
    return;
  }
  // Anywhere else the free returns only once the reader has ended, like a
  // close: no thread of the connection is left running behind the caller's
  // back (a host that frees its connections and exits would otherwise have
  // readers and closes running through the process's exit-time destructors).
  closeAndWait();
}

// ---- events ----------------------------------------------------------------------------

void interfaceManager::emitLater(std::string name, std::unique_ptr<dto::Message> record) {
  // The job owns the record; std::function needs a copyable callable.
  // It reaches the gateway (the container's, kept for the life of the
  // process), never the manager: a job held up in a host's handler past the
  // manager's shutdown finishes after the manager has gone.
  auto holder = std::make_shared<std::unique_ptr<dto::Message>>(std::move(record));
  events_.Post([gateway = &gateway_, name = std::move(name), holder] {
    if (*holder) gateway->HandleEvent(name, std::move(*holder));
  });
}

void interfaceManager::onAlert(Link& link, const std::weak_ptr<communicationInterface>& weak,
                               const communication::Response& m) {
  auto rec = weak.lock();
  if (!rec) return;
  rec->spontaneousResponses_->Deliver(communication::ResponseType::Alert, m);
  auto event = std::make_unique<dto::AlertEventWrapper>();
  event->interfaceId = rec->WaitForID();
  event->sessionId = rec->SessionID();
  event->alert.emplace();
  event->alert->deviceAddress = m.Device;
  event->alert->axisNumber = m.Axis;
  event->alert->status = m.Status;
  event->alert->warningFlag = m.WarningFlag;
  event->alert->data = m.Data;
  withManager(link, [&](interfaceManager& manager) { manager.emitLater(kAlertEvent, std::move(event)); });
}

void interfaceManager::onUnknown(Link& link, const std::weak_ptr<communicationInterface>& weak,
                                 const communication::Response& m) {
  auto rec = weak.lock();
  if (!rec) return;
  // Unknown infos are reported but reach no subscription.
  if (m.Type == communication::ResponseType::Reply) {
    rec->spontaneousResponses_->Deliver(communication::ResponseType::Reply, m);
  }
  auto event = std::make_unique<dto::UnknownResponseEventWrapper>();
  event->interfaceId = rec->WaitForID();
  event->sessionId = rec->SessionID();
  event->unknownResponse.emplace();
  auto& u = *event->unknownResponse;
  u.deviceAddress = m.Device;
  u.axisNumber = m.Axis;
  u.replyFlag = m.ReplyFlag;
  u.status = m.Status;
  u.warningFlag = m.WarningFlag;
  u.data = m.Data;
  u.messageType = communication::ToMessageType(m.Type);
  withManager(link, [&](interfaceManager& manager) {
    manager.emitLater(kUnknownResponseEvent, std::move(event));
  });
}

void interfaceManager::onBinaryAlert(Link& link, const std::weak_ptr<communicationInterface>& weak,
                                     const communication::BinaryMessage& m) {
  auto rec = weak.lock();
  if (!rec) return;
  rec->binaryAlerts_->Deliver(m);
  auto event = std::make_unique<dto::BinaryReplyOnlyEventWrapper>();
  event->interfaceId = rec->WaitForID();
  event->sessionId = rec->SessionID();
  event->reply.emplace();
  event->reply->deviceAddress = m.Device;
  event->reply->command = m.CommandNumber();
  event->reply->data = m.Data;
  withManager(link, [&](interfaceManager& manager) {
    manager.emitLater(kBinaryReplyOnlyEvent, std::move(event));
  });
}

void interfaceManager::onBinaryUnknown(Link& link, const std::weak_ptr<communicationInterface>& weak,
                                       const communication::BinaryMessage& m) {
  auto rec = weak.lock();
  if (!rec) return;
  auto event = std::make_unique<dto::UnknownBinaryResponseEventWrapper>();
  event->interfaceId = rec->WaitForID();
  event->sessionId = rec->SessionID();
  event->unknownResponse.emplace();
  event->unknownResponse->deviceAddress = m.Device;
  event->unknownResponse->command = m.CommandNumber();
  event->unknownResponse->data = m.Data;
  withManager(link, [&](interfaceManager& manager) {
    manager.emitLater(kBinaryUnknownResponseEvent, std::move(event));
  });
}

void interfaceManager::onEnded(Link& link, const std::weak_ptr<communicationInterface>& weak,
                               const errors::Err& err) {
  auto rec = weak.lock();
  if (!rec) return;
  // Whoever waits for an alert of this connection hears now that none will
  // come, freed connection or not.
  if (rec->spontaneousResponses_) rec->spontaneousResponses_->CloseAll();
  const int32_t id = rec->WaitForID();
  // A freed connection (no longer in the table under its id) stays silent,
  // and so does one whose manager is going.
  ioc::GatewayManager* gateway = nullptr;
  withManager(link, [&](interfaceManager& manager) {
    auto current = manager.communications_.Load(id);
    if (current && current->get() == rec.get()) gateway = &manager.gateway_;
  });
  if (!gateway) return;
  auto event = std::make_unique<dto::DisconnectedEvent>();
  event->interfaceId = id;
  event->sessionId = rec->SessionID();
  event->errorType = err ? err->Type() : dto::Errors::ConnectionClosed;
  event->errorMessage = err ? err->Message() : errors::ErrConnectionClosed()->Message();
  // The host's handler runs outside the link, through the gateway (the
  // container's, kept for the life of the process): it may hold this reader
  // for long, and neither the manager's shutdown nor a close waits for it
  // past the limit. Once it returns, nothing of the manager is touched.
  const communicationInterface* previous = tlsEndingReader;
  tlsEndingReader = rec.get();
  gateway->HandleEvent(kDisconnectedEvent, std::move(event));
  tlsEndingReader = previous;
}

std::unique_ptr<interfaceManager> NewInterfaceManager(ioc::GatewayManager& gateway,
                                                      ioc::CustomConnections& customConnections,
                                                      std::chrono::nanoseconds shutdownLimit) {
  auto m = std::make_unique<interfaceManager>(gateway, customConnections, shutdownLimit);
  m->register_();
  return m;
}

}  // namespace interfaces
