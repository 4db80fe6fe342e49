/*
 * Adapts a handler that needs a record to the gateway's nullable-pointer callback, settling at
 * registration how a missing record is answered.
 */
#include "ioc/gateway_manager.h"

#include "dto/status.h"
#include "errors/errors.h"

namespace ioc {

void GatewayManager::RegisterRecordCallback(const std::string& path, gateway::CreateMessage factory,
                                            gateway::ReplyRecords replies,
                                            std::function<gateway::Reply(dto::Message& request)> handler) {
  std::string emptyInvalid;
  {
    // The factory runs right here, so it must not be null, unlike the one RegisterCallback
    // accepts.
    std::unique_ptr<dto::Message> empty = factory();
    dto::Status s = empty->Sanitize();
    // Empty text doubles as the mark of a valid empty record.
    if (s.failed()) emptyInvalid = s.text();
  }
  RegisterCallback(path, factory, replies,
                   [handler = std::move(handler), factory,
                    emptyInvalid = std::move(emptyInvalid)](dto::Message* request) -> gateway::Reply {
                     if (request) return handler(*request);
                     if (!emptyInvalid.empty()) return errors::ErrInvalidRequestData(emptyInvalid);
                     // Made anew per call, since the handler may modify its record.
                     std::unique_ptr<dto::Message> empty = factory();
                     return handler(*empty);
                   });
}

}  // namespace ioc
