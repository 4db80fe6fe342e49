#include "gateway/boundary.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "gateway/report.h"
#include "gateway/settings.h"

namespace gateway {
namespace {

// The total length a request announces; what the host promises to be
// readable. A null request reads nothing.
uint32_t RequestSize(const void* request) {
  return request ? ReadU32(static_cast<const uint8_t*>(request)) : 0;
}

void* Answer(const CallManager* gw, const std::string& startupError, const uint8_t* request,
             uint32_t total) noexcept {
  try {
    if (!gw) return EncodeReply(errors::ErrInternal(startupError), GetSerializationMode());
    return gw->Process(request, total);
  } catch (const std::exception& e) {
    try {
      return EncodeReply(errors::ErrInternal(std::string("Internal error: ") + e.what()),
                         GetSerializationMode());
    } catch (...) {
    }
  } catch (...) {
  }
  return nullptr;
}

void Deliver(CallbackFn callback, void* response, long long tag) {
  if (callback && response) callback(response, tag);
  std::free(response);
}

void CallAsyncOrInline(const CallManager* gw, const std::string& startupError,
                       const void* request, long long tag, CallbackFn callback, uint8_t async);

}  // namespace

void* CallInternalSync(const CallManager* gw, const std::string& startupError,
                       const void* request) noexcept {
  // The request is only read while this call runs, so it is used in place.
  return Answer(gw, startupError, static_cast<const uint8_t*>(request), RequestSize(request));
}

void CallInternal(const CallManager* gw, const std::string& startupError, const void* request,
                  long long tag, CallbackFn callback, uint8_t async) noexcept {
  try {
    CallAsyncOrInline(gw, startupError, request, tag, callback, async);
  } catch (...) {
    // Only the construction of a last-resort answer can get here.
    Report("A request was dropped: out of memory");
  }
}

namespace {

void CallAsyncOrInline(const CallManager* gw, const std::string& startupError,
                       const void* request, long long tag, CallbackFn callback, uint8_t async) {
  if (!async) {
    Deliver(callback, CallInternalSync(gw, startupError, request), tag);
    return;
  }
  const uint32_t total = RequestSize(request);
  // A buffer too short to hold a part is answered the same on any thread;
  // only its four header bytes can be read.
  const size_t copyLen = request ? (total < 4 ? 4 : total) : 0;
  std::unique_ptr<uint8_t[]> copy;
  try {
    if (copyLen) {
      copy.reset(new uint8_t[copyLen]);
      std::memcpy(copy.get(), request, copyLen);
    }
  } catch (const std::exception& e) {
    Deliver(callback,
            EncodeReply(errors::ErrInternal(std::string("Cannot copy the request: ") + e.what()),
                        GetSerializationMode()),
            tag);
    return;
  }
  try {
    // The gateway lives as long as the process, so the worker may outlive
    // any host state except the callback, which the host keeps valid.
    std::thread([gw, &startupError, copy = std::move(copy), total, tag, callback]() noexcept {
      Deliver(callback, Answer(gw, startupError, copy.get(), total), tag);
    }).detach();
  } catch (const std::system_error& e) {
    Report("Cannot start a worker thread for a request: %s", e.what());
    Deliver(callback,
            EncodeReply(errors::ErrInternal(std::string("Cannot start a worker thread: ") + e.what()),
                        GetSerializationMode()),
            tag);
  } catch (const std::exception& e) {
    Deliver(callback,
            EncodeReply(errors::ErrInternal(std::string("Internal error: ") + e.what()),
                        GetSerializationMode()),
            tag);
  }
}

}  // namespace

void* PollEventsInternal(CallManager* gw) noexcept {
  if (!gw) return EmptyBuffer();
  return gw->PollEvents();
}

}  // namespace gateway
