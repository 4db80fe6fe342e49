/*
 * Routes requests to registered callbacks and delivers events to the host. Registration fills the
 * path and event tables until they are sealed; afterwards Process splits and decodes a buffer,
 * Request runs the callback, and EncodeReply turns the outcome into a malloc buffer. Failures
 * along that path become error replies where one can still be encoded. Events go either straight
 * to the host's handler or into a queue that PollEvents empties, depending on the event mode.
 */
#include "gateway/call_manager.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "gateway/codec.h"
#include "gateway/report.h"
#include "gateway/settings.h"
#include "utils/format.h"

namespace gateway {
namespace {

RateLimitedReport g_noHandler("Events are not initialized (call setEventHandler)");

Reply InternalFault(const char* what) {
  return errors::ErrInternal(std::string("Internal error: ") + what);
}

// The success envelope is the same for every call; it is encoded once per mode.
const dto::Bytes* OkEnvelope(int32_t mode) {
  static const dto::Bytes* cached[2] = {nullptr, nullptr};
  // The initializer of a function-local static runs once, and threads arriving meanwhile wait for
  // it, so cached is read without a lock afterwards. The encoded bytes are never freed, which
  // keeps the returned pointers valid.
  static const bool ready = [] {
    for (int32_t m : {kModeBson, kModeJson}) {
      dto::GatewayResponse ok;
      auto bytes = Encode(ok, m);
      if (bytes.ok()) cached[m] = new dto::Bytes(std::move(bytes.value));
    }
    return true;
  }();
  (void)ready;
  return (mode == kModeBson || mode == kModeJson) ? cached[mode] : nullptr;
}

// Last attempt at an answer when the real one cannot be encoded. It may return null, and it may
// throw while building its strings, so EncodeReply's handlers wrap it in another try.
void* EncodeFailure(const std::string& cause, int32_t mode) {
  dto::GatewayResponse env;
  env.response = dto::ResponseType::Error;
  env.errorType = dto::Errors::InternalError;
  env.errorMessage = "Cannot encode response: " + cause;
  auto bytes = Encode(env, mode);
  if (!bytes.ok()) {
    // Only an unusable mode gets here; nothing can be encoded in it.
    Report("Cannot encode response: %s", bytes.status.text().c_str());
    return nullptr;
  }
  Part part{bytes.value.data(), bytes.value.size()};
  std::string error;
  void* out = AssembleBuffer(&part, 1, &error);
  if (!out) Report("Cannot encode response: %s", error.c_str());
  return out;
}

// Encodes one event: its envelope, and its record (empty bytes when it has
// none). An event that cannot be encoded is reported as dropped.
bool EncodeEvent(dto::GatewayEvent& envelope, dto::Message* record, int32_t mode,
                 dto::Bytes* envelopeBytes, dto::Bytes* recordBytes) {
  auto env = Encode(envelope, mode);
  dto::Result<dto::Bytes> rec;
  if (env.ok() && record) rec = Encode(*record, mode);
  if (!env.ok() || !rec.ok()) {
    // The record is not encoded once the envelope has failed, so the reason comes from whichever
    // of the two was tried last.
    const std::string& why = env.ok() ? rec.status.text() : env.status.text();
    Report("Event %s dropped: cannot encode it: %s", envelope.event.c_str(), why.c_str());
    return false;
  }
  *envelopeBytes = std::move(env.value);
  *recordBytes = std::move(rec.value);
  return true;
}

// Why a handler's record (null: none) is not one its path was registered
// with; "" when it is.
std::string UnexpectedReply(ReplyRecords replies, const dto::Message* record) {
  if (!record) {
    if (replies.empty()) return {};
    return std::string("without a record where one of its records was due");
  }
  // Record types are told apart by the address of their RecordInfo, not by name, so a table
  // function must return the same object on every call.
  const dto::RecordInfo& info = record->record_info();
  for (RecordTable table : replies)
    if (&table() == &info) return {};
  return std::string("with a record ") + info.type_name + " it was not registered with";
}

}  // namespace

CallManager::CallManager(HostHandler& host) : host_(host) {}

void CallManager::RegisterCallback(const std::string& path, CreateMessage factory,
                                   ReplyRecords replies, Callback callback) {
  if (sealed_.load(std::memory_order_acquire)) {
    Report("Request path %s registered after start-up; ignored", path.c_str());
    return;
  }
  // try_emplace leaves an existing entry alone: the first callback for a path stays, and the
  // duplicate is only noted in registrationError_, which keeps the first problem found.
  auto [it, inserted] = callbacks_.try_emplace(path, Entry{factory, replies, std::move(callback)});
  (void)it;
  if (!inserted && registrationError_.empty())
    registrationError_ = "Multiple callbacks registered for request path " + path;
}

void CallManager::DeclareEventRecord(const std::string& name, RecordTable record) {
  if (sealed_.load(std::memory_order_acquire)) {
    Report("Event %s declared after start-up; ignored", name.c_str());
    return;
  }
  auto [it, inserted] = declaredEvents_.try_emplace(name, record);
  // Declaring an event again with the same record function is harmless; only a different one
  // counts as an error.
  if (!inserted && it->second != record && registrationError_.empty())
    registrationError_ = "Event " + name + " declared with two records";
}

Reply CallManager::Request(std::string_view path, const RequestParts& parts,
                           int32_t mode) const {
  auto it = callbacks_.find(path);
  if (it == callbacks_.end()) return errors::ErrUnknownRequest(std::string(path));
  const Entry& entry = it->second;
  std::unique_ptr<dto::Message> record;
  // A record sent to a path without a factory is ignored undecoded. The callback receives null
  // then, and also when the request has no second part, so callbacks that expect a record must
  // handle null.
  if (parts.hasRecord && entry.factory) {
    record = entry.factory();
    dto::Status s = Decode(*record, parts.record.data, parts.record.len, mode);
    if (s.failed()) return errors::ErrInvalidRequestData(s.text());
  }
  Reply reply;
  try {
    reply = entry.callback(record.get());
  } catch (const std::exception& e) {
    return InternalFault(e.what());
  } catch (...) {
    return InternalFault("unknown exception");
  }
  if (reply.err) {
    // An error wins over a record returned with it; any detail sent to the host comes from the
    // error's CustomData instead.
    reply.record.reset();
    return reply;
  }
  // A record the path was not registered with is not sent: the request
  // reference says what each path answers.
  const std::string unexpected = UnexpectedReply(entry.replies, reply.record.get());
  if (!unexpected.empty()) return InternalFault((std::string(path) + " answered " + unexpected).c_str());
  return reply;
}

void* CallManager::Process(const uint8_t* buf, uint32_t total) const {
  // Read once, so that the request is decoded and its reply encoded in the same mode even if the
  // setting changes during the call.
  const int32_t mode = GetSerializationMode();
  Reply reply;
  try {
    RequestParts parts;
    std::string malformed = buf ? SplitRequest(buf, total, &parts) : "there is no request buffer";
    if (!malformed.empty()) {
      reply = errors::ErrInvalidRequestData("malformed buffer: " + malformed);
    } else {
      dto::GatewayRequest envelope;
      // The path is only looked up: in BSON it is read in place, within
      // the request buffer, which outlives the call.
      std::string_view path;
      dto::Status s;
      if (mode == kModeBson) {
        s = envelope.FromBytesViewing(parts.envelope.data, parts.envelope.len, "request", &path);
      } else {
        s = Decode(envelope, parts.envelope.data, parts.envelope.len, mode);
        // Here the path views the string inside envelope, so Request has to run while envelope is
        // still in scope.
        path = envelope.request;
      }
      if (s.failed()) {
        reply = errors::ErrInvalidRequestData("malformed envelope: " + s.text());
      } else {
        reply = Request(path, parts, mode);
      }
    }
  } catch (const std::exception& e) {
    reply = InternalFault(e.what());
  } catch (...) {
    reply = InternalFault("unknown exception");
  }
  return EncodeReply(reply, mode);
}

// Builds one part for the envelope and, when there is a record or error detail, a second for it.
// The result belongs to the caller, who frees it with std::free; null means that not even a
// failure envelope could be built.
void* EncodeReply(const Reply& reply, int32_t mode) {
  try {
    dto::Result<dto::Bytes> envelope;
    const dto::Bytes* envelopeBytes = nullptr;
    dto::Message* second = nullptr;
    std::shared_ptr<const dto::Message> detail;
    if (reply.err) {
      dto::GatewayResponse env;
      env.response = dto::ResponseType::Error;
      env.errorType = reply.err->Type();
      env.errorMessage = reply.err->Message();
      envelope = Encode(env, mode);
      if (!envelope.ok()) return EncodeFailure(envelope.status.text(), mode);
      envelopeBytes = &envelope.value;
      // Holding the shared pointer keeps the detail alive until it is encoded, since second is
      // only a raw pointer into it.
      detail = reply.err->CustomData();
      // The error's record is shared by whoever holds the error; encoding
      // only reads it (the encoder walks its fields through untyped
      // pointers, hence the non-const parameter).
      second = const_cast<dto::Message*>(detail.get());
    } else {
      envelopeBytes = OkEnvelope(mode);
      if (!envelopeBytes) return EncodeFailure(utils::Sprintf("Unsupported serialization mode: %d", mode), mode);
      second = reply.record.get();
    }
    const Part envelopePart{envelopeBytes->data(), envelopeBytes->size()};
    std::string error;
    if (!second) {
      void* out = AssembleBuffer(&envelopePart, 1, &error);
      if (!out) return EncodeFailure(error, mode);
      return out;
    }
    // The record, the bulk of the answer, is written where it ends up in
    // the buffer; the envelope goes in front of it.
    dto::Result<dto::MallocBytes> record = EncodeAfter(*second, mode, LastPartOffset(&envelopePart, 1));
    if (!record.ok()) return EncodeFailure(record.status.text(), mode);
    // EncodeAfter left the leading bytes of the block free for exactly this header, so the offset
    // there and the envelope given here must match.
    error = FrameLastPart(record.value.data(), record.value.size(), &envelopePart, 1);
    if (!error.empty()) return EncodeFailure(error, mode);
    return record.value.release();
  } catch (const std::exception& e) {
    try {
      return EncodeFailure(e.what(), mode);
    } catch (...) {
      return nullptr;
    }
  } catch (...) {
    try {
      return EncodeFailure("unknown exception", mode);
    } catch (...) {
      return nullptr;
    }
  }
}

void* EmptyBuffer() {
  // Four bytes are the smallest buffer: a total length that counts only itself, with no parts.
  // SplitRequest would refuse it as a request, but here it tells the host that there are no
  // events.
  auto* out = static_cast<uint8_t*>(std::malloc(4));
  if (out) WriteU32(out, 4);
  return out;
}

std::vector<EventData> CallManager::GetEvents() {
  std::vector<EventData> events = events_.SnapshotAndClear();
  unpolled_.Flush();  // how many went since the last line, before the host sees the rest
  return events;
}

void CallManager::HandleEvent(const std::string& name, std::unique_ptr<dto::Message> record) {
  try {
    // A non-zero mode queues the event unencoded, so its serialization mode is the one in force
    // when it is polled. Mode zero encodes now and calls the host on the current thread.
    if (GetEventMode() != 0) {
      EventData queued;
      queued.event.event = name;
      queued.data = std::move(record);
      if (events_.Enqueue(std::move(queued))) unpolled_.Dropped();
      return;
    }
    // The function and its tag are fetched together, so a handler is not called with another
    // handler's tag.
    const HostHandler::Pair handler = host_.Get();
    if (!handler.fn) {
      g_noHandler.Emit();
      return;
    }
    dto::GatewayEvent envelope;
    envelope.event = name;
    dto::Bytes envelopeBytes, recordBytes;
    if (!EncodeEvent(envelope, record.get(), GetSerializationMode(), &envelopeBytes, &recordBytes)) return;
    Part parts[2] = {{envelopeBytes.data(), envelopeBytes.size()},
                     {recordBytes.data(), recordBytes.size()}};
    std::string error;
    // A pushed event without a record has one part, whereas a polled one has two.
    void* buf = AssembleBuffer(parts, record ? 2 : 1, &error);
    if (!buf) {
      Report("Event %s dropped: %s", name.c_str(), error.c_str());
      return;
    }
    // The buffer is valid only during the callback; the host must copy what it wants to keep.
    handler.fn(buf, handler.tag);
    std::free(buf);
  } catch (const std::exception& e) {
    Report("Event %s dropped: %s", name.c_str(), e.what());
  }
}

void* CallManager::PollEvents() {
  try {
    // This empties the queue first, so events that fail to encode or assemble below are lost, not
    // offered again at the next poll.
    std::vector<EventData> events = GetEvents();
    if (events.empty()) return EmptyBuffer();
    const int32_t mode = GetSerializationMode();
    std::vector<dto::Bytes> encoded;
    encoded.reserve(events.size() * 2);
    for (EventData& e : events) {
      dto::Bytes envelopeBytes, recordBytes;
      // Skipping both parts together keeps the buffer in envelope and record pairs: three events
      // of which one fails give four parts.
      if (!EncodeEvent(e.event, e.data.get(), mode, &envelopeBytes, &recordBytes)) continue;
      encoded.push_back(std::move(envelopeBytes));
      // An event without a record still takes two parts; its second is empty.
      encoded.push_back(std::move(recordBytes));
    }
    std::vector<Part> parts;
    parts.reserve(encoded.size());
    // The parts borrow the bytes in encoded, which must stay unchanged until AssembleBuffer has
    // copied them.
    for (const dto::Bytes& b : encoded) parts.push_back(Part{b.data(), b.size()});
    std::string error;
    void* out = AssembleBuffer(parts.data(), parts.size(), &error);
    if (out) return out;
    Report("Polled events dropped: %s", error.c_str());
  } catch (const std::exception& e) {
    Report("Polled events dropped: %s", e.what());
  }
  return EmptyBuffer();
}

CallManager::PathRecords CallManager::Records(std::string_view path) const {
  PathRecords records;
  auto it = callbacks_.find(path);
  if (it == callbacks_.end()) return records;
  // A message is created just to ask for its RecordInfo and destroyed at once, so the info must
  // not live inside the message.
  if (it->second.factory) records.request = &it->second.factory()->record_info();
  for (RecordTable table : it->second.replies) records.replies.push_back(&table());
  return records;
}

std::vector<std::pair<std::string, const dto::RecordInfo*>> CallManager::Events() const {
  std::vector<std::pair<std::string, const dto::RecordInfo*>> events;
  for (const auto& [name, table] : declaredEvents_) events.emplace_back(name, &table());
  return events;
}

std::vector<std::string> CallManager::Paths() const {
  std::vector<std::string> paths;
  paths.reserve(callbacks_.size());
  for (const auto& [path, entry] : callbacks_) paths.push_back(path);
  // Sorted so that the result does not depend on the map's iteration order.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace gateway
