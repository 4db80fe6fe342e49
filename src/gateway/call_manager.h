// The gateway: the registry of request paths, the dispatch of one request
// buffer, and event delivery (at once through the host's handler, or queued
// until the host polls).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gateway/buffer.h"
#include "gateway/common.h"
#include "gateway/host_handler.h"
#include "gateway/report.h"
#include "ioc/gateway_manager.h"
#include "utils/ring_buffer.h"

namespace gateway {

inline constexpr size_t kEventQueueCapacity = 128;

class CallManager final : public ioc::GatewayManager {
 public:
  explicit CallManager(HostHandler& host);

  std::vector<EventData> GetEvents() override;
  void HandleEvent(const std::string& name, std::unique_ptr<dto::Message> record) override;
  void RegisterCallback(const std::string& path, CreateMessage factory, ReplyRecords replies,
                        Callback callback) override;
  void DeclareEventRecord(const std::string& name, RecordTable record) override;

  // The first registration fault ("" when none); start-up stops on it.
  const std::string& RegistrationError() const { return registrationError_; }
  // Ends registration: from here on the registry is only read, by any number
  // of threads without a lock.
  void Seal() { sealed_.store(true, std::memory_order_release); }
  size_t PathCount() const { return callbacks_.size(); }
  // Every registered path, sorted.
  std::vector<std::string> Paths() const;

  // The records of a registered path, as it was registered.
  struct PathRecords {
    const dto::RecordInfo* request = nullptr;  // null: it takes none
    std::vector<const dto::RecordInfo*> replies;  // empty: the envelope alone
  };
  PathRecords Records(std::string_view path) const;
  // Every declared event with its record, sorted by name.
  std::vector<std::pair<std::string, const dto::RecordInfo*>> Events() const;

  // Runs the handler of `path` with the record bytes decoded in `mode`.
  Reply Request(std::string_view path, const RequestParts& parts, int32_t mode) const;

  // Answers one request buffer of `total` bytes with a response buffer from
  // malloc. The serialization mode is read once for the whole call.
  void* Process(const uint8_t* buf, uint32_t total) const;

  // Every queued event as one buffer from malloc, 04 00 00 00 when none.
  void* PollEvents();

 private:
  struct Entry {
    CreateMessage factory;
    ReplyRecords replies;
    Callback callback;
  };

  // Paths are looked up by any string_view, without making a string.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  HostHandler& host_;
  std::unordered_map<std::string, Entry, PathHash, std::equal_to<>> callbacks_;
  std::map<std::string, RecordTable> declaredEvents_;
  std::atomic<bool> sealed_{false};
  std::string registrationError_;
  utils::RingBuffer<EventData> events_{kEventQueueCapacity};
  DropReport unpolled_{"Events are not polled in time", "queued"};
};

// Encodes a handler's outcome as a response buffer from malloc in `mode`.
// A record that cannot be encoded, or an exception while encoding, turns the
// answer into an InternalError naming the cause. Null only when memory runs
// out. Throws nothing.
void* EncodeReply(const Reply& reply, int32_t mode);

// The empty event buffer, 04 00 00 00, from malloc.
void* EmptyBuffer();

}  // namespace gateway
