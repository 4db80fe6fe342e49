/*
 * Joins a scripted peer to a request manager and keeps what the manager reports. Tcp and Pty each
 * create the peer, open a transport to it and pass both to Connect, which stacks protocol,
 * recorder and manager on top. Callbacks then arrive at Add, which stores them under mu_ and wakes
 * WaitFor. Tear-down runs the other way: closing the port comes before waiting for the manager.
 */
#include "support/device_link.h"

#include <stdexcept>

#include "communication/transports.h"

namespace testsupport {

template <class T>
void RecordedEvents::Add(std::vector<T>& list, T value) {
  {
    std::lock_guard l(mu_);
    list.push_back(std::move(value));
  }
  cv_.notify_all();
}

communication::RequestManagerEvents RecordedEvents::Callbacks() {
  communication::RequestManagerEvents e;
  RecordedEvents* self = this;
  e.UnknownResponse = [self](const communication::Response& r) { self->Add(self->unknown_, r); };
  e.Alert = [self](const communication::Response& r) { self->Add(self->alerts_, r); };
  e.InvalidPacket = [self](const errors::Err& err) { self->Add(self->invalid_, err); };
  e.Error = [self](const errors::Err& err, const std::shared_ptr<communication::IO>&) {
    self->Add(self->errors_, err);
  };
  e.Ended = [self](const errors::Err& err) { self->Add(self->ended_, err); };
  return e;
}

std::vector<communication::Response> RecordedEvents::Unknown() const {
  // The copy is made under the lock, so the caller can walk it while further callbacks append.
  std::lock_guard l(mu_);
  return unknown_;
}
std::vector<communication::Response> RecordedEvents::Alerts() const {
  std::lock_guard l(mu_);
  return alerts_;
}
std::vector<errors::Err> RecordedEvents::InvalidPackets() const {
  std::lock_guard l(mu_);
  return invalid_;
}
std::vector<errors::Err> RecordedEvents::Errors() const {
  std::lock_guard l(mu_);
  return errors_;
}
std::vector<errors::Err> RecordedEvents::Ended() const {
  std::lock_guard l(mu_);
  return ended_;
}

bool RecordedEvents::WaitFor(const std::function<bool()>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  // Releases mu_ while sleeping, so Add can get in; pred runs with it held. At the timeout the
  // result is whatever pred then returns.
  return cv_.wait_for(l, timeout, pred);
}

namespace {

std::unique_ptr<DeviceLink> Connect(std::unique_ptr<DeviceLink> link,
                                    std::shared_ptr<communication::IO> io) {
  // Throwing here destroys a link whose protocol and requests are still null, which the destructor
  // tests for.
  if (!io) throw std::runtime_error("cannot open the transport to the scripted device");
  link->io = std::move(io);
  link->protocol = std::make_shared<communication::ProtocolCommunication>(link->io);
  link->events = std::make_shared<RecordedEvents>();
  link->requests =
      std::make_unique<communication::RequestManager>(link->protocol, link->events->Callbacks());
  return link;
}

}  // namespace

std::unique_ptr<DeviceLink> DeviceLink::Tcp() {
  auto link = std::make_unique<DeviceLink>();
  link->peer = AsciiPeer::Tcp();
  auto [conn, err] = communication::OpenTCP("127.0.0.1", link->peer->Port());
  return Connect(std::move(link), conn);
}

std::unique_ptr<DeviceLink> DeviceLink::Pty() {
  auto link = std::make_unique<DeviceLink>();
  link->peer = AsciiPeer::Pty();
  auto [port, err] = communication::OpenSerial(link->peer->Path(), 115200);
  return Connect(std::move(link), port);
}

DeviceLink::~DeviceLink() {
  if (protocol) {
    if (auto port = protocol->Port()) port->Close();
  }
  // Members are destroyed in reverse order, requests before events, so the recorder the callbacks
  // point to is still there during the manager's own destruction.
  if (requests) requests->WaitToStop();
}

}  // namespace testsupport
