// A request manager connected to a scripted device over a real transport,
// with every callback of the manager recorded:
//
//   auto link = DeviceLink::Tcp();          // or DeviceLink::Pty()
//   link->peer->On("get pos", {Ok("1234")});
//   auto [replies, err] = link->requests->Request({1, 0, 0, "get pos"});
//   EXPECT_TRUE(link->events->WaitFor([&] { return !link->events->Alerts().empty(); }));
//
// The destructor closes the transport and waits for the read loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "communication/request_manager.h"
#include "support/ascii_peer.h"

namespace testsupport {

class RecordedEvents {
 public:
  // The callbacks refer to the recorder without keeping it alive, as an
  // owner's do: it must outlive the manager (the manager's shutdown waits
  // for the workers that report failed sends).
  communication::RequestManagerEvents Callbacks();

  std::vector<communication::Response> Unknown() const;
  std::vector<communication::Response> Alerts() const;
  std::vector<errors::Err> InvalidPackets() const;
  std::vector<errors::Err> Errors() const;
  std::vector<errors::Err> Ended() const;
  // Waits until pred holds; pred may call the getters above.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  template <class T>
  void Add(std::vector<T>& list, T value);

  // Recursive so that a predicate may use the getters while WaitFor holds it.
  mutable std::recursive_mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<communication::Response> unknown_, alerts_;
  std::vector<errors::Err> invalid_, errors_, ended_;
};

struct DeviceLink {
  static std::unique_ptr<DeviceLink> Tcp();
  static std::unique_ptr<DeviceLink> Pty();
  static std::unique_ptr<DeviceLink> Open(bool tcp) { return tcp ? Tcp() : Pty(); }
  ~DeviceLink();

  std::unique_ptr<AsciiPeer> peer;
  std::shared_ptr<communication::IO> io;
  std::shared_ptr<communication::ProtocolCommunication> protocol;
  std::shared_ptr<RecordedEvents> events;
  std::unique_ptr<communication::RequestManager> requests;
};

}  // namespace testsupport
