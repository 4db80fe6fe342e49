// A device connection owned by a message router, used as a transport: lines
// written go to the router with "routing_sendMessage", lines the router reads
// from the device come back as numbered batches through "routing_reply", are
// put back into order and are handed out one at a time by ReadLine.
//
// Every fault (the stream ends or fails, the router reports an error for the
// connection, a batch stays missing) closes the connection's close signal
// with a describing error: the next ReadLine fails with it, so the reader
// loop above ends. Close cools the connection down at the router unless a
// fault already ended it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "communication/io.h"
#include "errors/errors.h"
#include "message_router/router_api.h"
#include "message_router/rpc_client.h"
#include "utils/close_channel.h"
#include "utils/message_ordering.h"

namespace communication {

using LineBatch = std::vector<std::string>;

// Internal settings, process-wide; tests shorten them. The gap time-out of
// the batch ordering (10 s) and the keep-alive period of cloud links (60 s).
std::chrono::milliseconds RoutedGapTimeout();
void SetRoutedGapTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds RoutedKeepAlivePeriod();
void SetRoutedKeepAlivePeriod(std::chrono::milliseconds period);

// The JSON-RPC client of one routed connection with its router API, close
// signal and reliability (local routers and network shares are reliable;
// cloud links are kept alive with pings).
struct RoutedClient {
  std::shared_ptr<utils::CloseChannel> control;
  std::unique_ptr<messagerouter::RpcClient> rpc;
  std::unique_ptr<messagerouter::RouterAPI> api;
  bool isReliable = true;
};

// Wraps the stream so that every failure closes control: the end of the
// stream with "Connection closed by the remote host", a read failure with
// "Connection failed: %s", a write failure with "Write failed: %s". A
// stream that is not JSON closes it with "Connection failed: %s".
RoutedClient DialRPC(std::unique_ptr<messagerouter::ByteStream> stream,
                     std::chrono::milliseconds apiTimeout, bool reliable);

class RoutedConnection final : public IO,
                               public std::enable_shared_from_this<RoutedConnection> {
 public:
  // Use OpenRoutedConnection.
  RoutedConnection(RoutedClient client, std::string name);
  ~RoutedConnection() override;

  CommErr Close() override;
  bool IsClosed() override;
  CommErr Read(int32_t n, std::vector<uint8_t>* out) override;
  CommErr ReadLine(std::string* line) override;
  CommErr Write(std::span<const uint8_t> bytes) override;
  CommErr WriteLines(const std::vector<std::string>& lines) override;

  const std::string& Name() const { return name_; }

 private:
  friend std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenRoutedConnection(
      RoutedClient client, const std::string& name, bool resolve);
  class Listener;

  void StartKeepAlive();
  void KeepAliveLoop();

  RoutedClient client_;
  const std::string name_;
  utils::MessageOrdering<LineBatch> ordering_;
  uint64_t wakeSubscription_ = 0;

  std::mutex lock_;
  bool isClosed_ = false;
  std::mutex closingLock_;
  std::condition_variable closingCv_;
  bool closing_ = false;
  std::thread keepAlive_;

  std::mutex readerLock_;
  LineBatch lastBatch_;
  size_t lastBatchIndex_ = 0;

  std::mutex writerLock_;
  uint32_t nextMessageID_ = 0;
};

// Exchanges versions, resolves the name when asked, starts the ordering,
// registers the callbacks, warms the connection up and, for a client that is
// not reliable, starts the keep-alive loop. Failures are ConnectionFailed.
std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenRoutedConnection(
    RoutedClient client, const std::string& name, bool resolve);

// The connection named by the serial port at the local message router (no
// name resolution). The router socket is used only when the process
// listening on it runs as our own user.
std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenSerialThroughMessageRouter(
    const std::string& portName);

// A connection of a router reached over TCP; an empty name picks the only
// connection.
std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenNetworkShare(
    const std::string& hostName, int32_t port, const std::string& connectionName);

}  // namespace communication
