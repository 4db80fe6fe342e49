// JSON-RPC 2.0 over one byte stream, in both directions: the library calls
// the router's methods and serves the callbacks the router calls on it.
//
// Framing: every message goes out as one line of compact JSON followed by
// "\n"; incoming bytes are split by JsonStreamDecoder, which also accepts
// values without separators. Calls carry positional parameters; every
// write, and every wait for an answer, is bounded by a deadline;
// notifications expect no answer.
//
// Threads: a reader takes messages off the stream and completes calls; a
// dispatcher runs the callbacks one at a time in arrival order, so a
// callback that blocks holds back later callbacks and, once 64 of them (or
// 32 MiB of their text) are waiting, the reader, and with it the answers to
// our own calls: whoever can block a callback must release it before waiting
// for an answer. Close ends and joins both. Callbacks must not call Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "message_router/json_stream.h"
#include "utils/error.h"
#include "utils/turn.h"

namespace messagerouter {

using Deadline = std::chrono::steady_clock::time_point;

// The byte stream under a link. Read blocks until at least one byte is there:
// > 0 bytes, 0 at the end of the stream, < 0 on failure (text in *error).
// Write sends all of data, waiting for room no longer than the deadline:
// TimedOut means nothing went out and the stream is as it was; a write cut
// off part way is Failed (text in *error), since the stream is then
// undefined. One writer at a time (the RpcClient serialises them). Close
// makes blocked and later reads and writes return; it may be called from any
// thread and more than once.
class ByteStream {
 public:
  enum class WriteResult { Done, TimedOut, Failed };

  virtual ~ByteStream() = default;
  virtual long Read(uint8_t* buffer, size_t size, std::string* error) = 0;
  virtual WriteResult Write(const std::string& data, Deadline deadline, std::string* error) = 0;
  virtual void Close() = 0;
};

// A connected socket (Unix-domain or TCP); the descriptor is released when
// the object is destroyed.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  long Read(uint8_t* buffer, size_t size, std::string* error) override;
  WriteResult Write(const std::string& data, Deadline deadline, std::string* error) override;
  void Close() override;

 private:
  const int fd_;
};

// Connects to "host:port" ("[host]:port" for a host containing ":") over
// TCP, giving up after timeout (the lookup's included), or at once at a stop
// (when given: "connection is closed", the lookup's too); the text is "dial
// tcp <address>: <reason>".
std::pair<std::unique_ptr<ByteStream>, utils::PlainErr> DialTcp(const std::string& host, int port,
                                                                std::chrono::milliseconds timeout,
                                                                std::stop_token stop = {});

class RpcClient {
 public:
  // A callback answers its result, or fails with an error text.
  struct Outcome {
    nlohmann::json result;
    std::string error;  // empty: success
  };
  using Handler = std::function<Outcome(nlohmann::json params)>;

  // Ids of the peer's calls longer than this (as text) are refused.
  static constexpr size_t kMaxIdLength = 256;

  // Starts the reader and dispatcher. onBroken runs once (on the reader) when
  // the stream delivers something that is not JSON (or JSON past the
  // decoder's bounds). answerTimeout bounds the write of each answer to a
  // callback.
  RpcClient(std::unique_ptr<ByteStream> stream, std::function<void(const std::string&)> onBroken,
            std::chrono::milliseconds answerTimeout = std::chrono::seconds(10));
  ~RpcClient();

  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Serves "<service>_<name>" for each entry; replaces earlier handlers of
  // the same names.
  void RegisterReceiver(const std::string& service, const std::map<std::string, Handler>& handlers);

  // Calls method and waits for its answer until deadline; the call's write
  // has the same deadline. The error is the router's error message,
  // "timeout" or the failure of the stream.
  std::pair<nlohmann::json, utils::PlainErr> Call(const std::string& method, nlohmann::json params,
                                                  Deadline deadline);
  // Sends without waiting for an answer; the write gives up at the deadline.
  // *timedOut (when given) tells a write that gave up before anything went
  // out, which leaves the stream usable; it is then "timeout".
  utils::PlainErr Notify(const std::string& method, nlohmann::json params, Deadline deadline,
                         bool* timedOut = nullptr);

  // Ends the stream, fails waiting calls and joins the threads.
  void Close();

 private:
  struct Pending {
    bool done = false;
    nlohmann::json result;
    utils::PlainErr error;
  };

  // Callbacks waiting for the dispatcher: at most this many, and at most
  // this much JSON text between them (one larger message still passes).
  static constexpr size_t kMaxInbox = 64;
  static constexpr size_t kMaxInboxBytes = 32 << 20;

  struct Inbound {
    nlohmann::json message;
    size_t size = 0;  // length of its text
  };

  utils::PlainErr Send(const nlohmann::json& message, Deadline deadline, bool* timedOut);
  utils::PlainErr SendAnswer(const nlohmann::json& answer);
  void ReadLoop();
  void DispatchLoop();
  void HandleMessage(nlohmann::json message, size_t size);
  void FailAllPending(const std::string& text);

  std::unique_ptr<ByteStream> stream_;
  std::function<void(const std::string&)> onBroken_;
  const std::chrono::milliseconds answerTimeout_;

  // The writer's turn, waited for with a deadline.
  utils::Turn writeTurn_;

  std::mutex lock_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool streamEnded_ = false;
  std::string endText_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, Handler> handlers_;
  std::deque<Inbound> inbox_;  // callbacks waiting for the dispatcher
  size_t inboxBytes_ = 0;

  std::thread reader_;
  std::thread dispatcher_;
  std::once_flag closeOnce_;
};

}  // namespace messagerouter
