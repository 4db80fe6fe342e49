// The gateway as every manager sees it: where request paths are registered
// while the library starts, and where events are emitted at any time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gateway/common.h"

namespace ioc {

class GatewayManager {
 public:
  virtual ~GatewayManager() = default;

  // Every queued event, oldest first; the queue is left empty.
  virtual std::vector<gateway::EventData> GetEvents() = 0;

  // Emits an event from any thread: delivered at once through the host's
  // handler on this thread, or queued, as the host chose.
  virtual void HandleEvent(const std::string& name, std::unique_ptr<dto::Message> record) = 0;

  // Declares an event a manager emits, during start-up only: its name and
  // the record it carries, which the request reference lists.
  template <class R>
  void DeclareEvent(const std::string& name) {
    static_assert(std::is_base_of_v<dto::Message, R>, "an event carries a record");
    DeclareEventRecord(name, &R::Descriptor);
  }
  virtual void DeclareEventRecord(const std::string& name, gateway::RecordTable record) {
    (void)name;
    (void)record;
  }

  // Registers the handler of one path, during start-up only. factory makes
  // the path's empty request record; null for a path that takes none.
  // replies are the records the handler may answer with (none: it answers
  // with the envelope alone). A path registered twice makes start-up fail.
  virtual void RegisterCallback(const std::string& path, gateway::CreateMessage factory,
                                gateway::ReplyRecords replies, gateway::Callback callback) = 0;

  // Registers a path whose request carries a Req record and whose answer
  // carries one of the records Resp (none: the envelope alone):
  //   gw.Register<dto::DeviceEmptyRequest, dto::BoolResponse>("device/foo",
  //       [this](dto::DeviceEmptyRequest& req) -> gateway::Reply { ... });
  // Req void: the path takes no request record (the handler takes no
  // argument), and a record sent with such a request is ignored.
  // The handler only ever sees a validated record. A record part is decoded
  // and validated by the gateway; a request sent without one reads as the
  // empty record (every field at its empty value), validated here like one
  // the host sent with nothing set. A record type whose empty record is
  // invalid (it requires a nested record) therefore answers a missing record
  // part exactly as it answers "{}": InvalidRequestData, and the handler does
  // not run. Whether the empty record is valid is a property of the type, so
  // it is found once, when the path is registered.
  // The records are those the request reference lists; an answer with
  // another record than Resp names (or with one where none is named) is an
  // InternalError, not sent.
  template <class Req, class... Resp, class Fn>
  void Register(const std::string& path, Fn fn) {
    constexpr gateway::ReplyRecords replies = gateway::RepliesOf<Resp...>();
    if constexpr (std::is_void_v<Req>) {
      static_assert(std::is_invocable_v<const Fn&>, "a path without a record takes no argument");
      RegisterCallback(path, nullptr, replies,
                       [fn = std::move(fn)](dto::Message*) -> gateway::Reply { return fn(); });
    } else {
      static_assert(std::is_base_of_v<dto::Message, Req>, "Req must be a record");
      RegisterRecordCallback(path, &gateway::NewRecord<Req>, replies,
                             [fn = std::move(fn)](dto::Message& request) -> gateway::Reply {
                               return fn(static_cast<Req&>(request));
                             });
    }
  }

 private:
  // What Register<Req> does apart from the cast to Req, compiled once here
  // rather than for every path: handler sees the request record, or a new
  // empty one made by factory.
  void RegisterRecordCallback(const std::string& path, gateway::CreateMessage factory,
                              gateway::ReplyRecords replies,
                              std::function<gateway::Reply(dto::Message& request)> handler);
};

}  // namespace ioc
