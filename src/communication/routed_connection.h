// A device connection owned by a message router, used as a transport: lines
// written go to the router with "routing_sendMessage", lines the router reads
// from the device come back as numbered batches through "routing_reply", are
// put back into order and are handed out one at a time by ReadLine.
//
// Every fault (the stream ends or fails, the router reports an error for the
// connection, a batch stays missing) closes the connection's close signal
// with a describing error: the next ReadLine fails with it, so the reader
// loop above ends. Close cools the connection down at the router unless a
// fault already ended it, and lets go of the router client: a closed
// connection holds no thread and no descriptor (a write under way when the
// close came holds the client until it returns, with ConnectionClosed).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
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
#include "utils/turn.h"

namespace communication {

using LineBatch = std::vector<std::string>;

// Internal settings, process-wide; tests shorten them. The gap time-out of
// the batch ordering (10 s) and the keep-alive period of cloud links (60 s).
// Until SetRoutedGapTimeout is called, the environment variable below may
// shorten the gap time-out (1 to 10000 ms); the default is unchanged.
inline constexpr const char* kGapTimeoutEnv = "QUARN_INTERNAL_ROUTED_GAP_TIMEOUT_MS";
std::chrono::milliseconds RoutedGapTimeout();
void SetRoutedGapTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds RoutedKeepAlivePeriod();
void SetRoutedKeepAlivePeriod(std::chrono::milliseconds period);
// The time limit T of every call to the local router and to network shares
// (10 s), also the limit of connecting to the local router and of each
// write. Until SetRouterTimeout is called, the environment variable below
// may shorten it (1 to 10000 ms).
inline constexpr const char* kRouterTimeoutEnv = "QUARN_INTERNAL_ROUTER_TIMEOUT_MS";
std::chrono::milliseconds RouterTimeout();
void SetRouterTimeout(std::chrono::milliseconds timeout);

// What the batch ordering of one connection may hold in lines: behind a gap
// (more ends the connection as a missing batch does) and released but not
// yet read (more makes the router's deliveries wait). A line costs its
// length and the bookkeeping of a string.
inline constexpr size_t kRoutedOrderingBytes = 16 << 20;
size_t LineBatchCost(const std::vector<std::string>& batch);

// The JSON-RPC client of one routed connection and the router API over it,
// owned together by whoever calls the router: a close lets go of the
// connection's share while a call may still be under way, and the last
// holder frees them, the stream (its descriptor) with them.
struct RouterCalls {
  std::unique_ptr<messagerouter::RpcClient> rpc;
  std::unique_ptr<messagerouter::RouterAPI> api;  // over rpc; goes before it
};

// The router client of one routed connection with its close signal and
// reliability (local routers and network shares are reliable; cloud links
// are kept alive with pings).
struct RoutedClient {
  std::shared_ptr<utils::CloseChannel> control;
  std::shared_ptr<RouterCalls> router;
  bool isReliable = true;
};

// Wraps the stream so that every failure closes control: the end of the
// stream with "Connection closed by the remote host", a read failure with
// "Connection failed: %s", a write failure with "Write failed: %s". A
// stream that is not JSON closes it with "Connection failed: %s". An
// InternalError (and the stream closed) when the client's threads cannot
// start.
std::pair<RoutedClient, errors::Err> DialRPC(std::unique_ptr<messagerouter::ByteStream> stream,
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
  // Without a deadline of its own a write has the router's time limit T.
  CommErr WriteLines(const std::vector<std::string>& lines) override;
  // A line that cannot go out by the deadline fails with Timeout. When an
  // earlier line of the same call went out, or the line itself went out
  // only in part, the lines left the link undefined: the connection then
  // fails as after any fault (reads end with the reason). A write after the
  // close, or in progress when it began, fails with ConnectionClosed.
  CommErr WriteLinesUntil(const std::vector<std::string>& lines, Deadline deadline) override;

  const std::string& Name() const { return name_; }

 private:
  friend std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenRoutedConnection(
      RoutedClient client, const std::string& name, bool resolve);
  class Listener;

  errors::Err StartKeepAlive();
  void KeepAliveLoop();
  // The router client until the close, then null.
  std::shared_ptr<RouterCalls> Router();

  // The router client goes at the close (guarded by lock_); the close
  // signal stays until the end.
  RoutedClient client_;
  const std::chrono::milliseconds callTimeout_;
  const std::string name_;
  utils::MessageOrdering<LineBatch> ordering_;
  uint64_t wakeSubscription_ = 0;

  // Serialises Close; held across the cool-down, but nothing else takes it,
  // so readers and IsClosed never wait for the router's answer.
  std::mutex closeLock_;
  std::mutex lock_;  // guards isClosed_ and client_.router only
  bool isClosed_ = false;
  std::mutex closingLock_;
  std::condition_variable closingCv_;
  bool closing_ = false;
  std::thread keepAlive_;

  std::mutex readerLock_;
  LineBatch lastBatch_;
  size_t lastBatchIndex_ = 0;

  // The writers' turn, waited for with a deadline; it keeps message
  // numbers in the order lines are sent.
  utils::Turn writerTurn_;
  std::atomic<uint32_t> nextMessageID_{0};  // advanced only by the turn's holder
};

// Exchanges versions, resolves the name when asked, starts the ordering,
// registers the callbacks, warms the connection up and, for a client that is
// not reliable, starts the keep-alive loop. Failures are ConnectionFailed.
std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenRoutedConnection(
    RoutedClient client, const std::string& name, bool resolve);

// The connection named by the serial port at the local message router (no
// name resolution). The router socket is used only when the process
// listening on it runs as our own user. A stop (when given) ends at once
// the wait for room in the router's backlog and for its answers.
std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenSerialThroughMessageRouter(
    const std::string& portName, std::stop_token stop = {});

// A connection of a router reached over TCP; an empty name picks the only
// connection. A stop (when given) ends the name lookup, the TCP connect and
// the wait for the router's answers at once.
std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenNetworkShare(
    const std::string& hostName, int32_t port, const std::string& connectionName,
    std::stop_token stop = {});

// A connection of a router reached through the cloud: the token is
// exchanged for a broker address, the router link runs over MQTT and is kept
// alive with pings. Empty realm: the token service's default realm. A stop
// (when given) ends the opening at once, whatever it waits for, and fails
// it with what was cut short.
std::pair<std::shared_ptr<RoutedConnection>, errors::Err> OpenIoTConnection(
    const std::string& cloudId, const std::string& connectionName, const std::string& realm,
    const std::string& token, const std::string& api, std::stop_token stop = {});

// The time limit of every router call over the cloud (20 s). Until set here,
// the environment variable below may shorten it (1 to 20000 ms).
inline constexpr const char* kCloudTimeoutEnv = "QUARN_INTERNAL_CLOUD_TIMEOUT_MS";
std::chrono::milliseconds CloudApiTimeout();

}  // namespace communication
