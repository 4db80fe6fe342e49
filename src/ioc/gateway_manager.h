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

  // Registers the handler of one path, during start-up only. factory makes
  // the path's empty request record; null for a path that takes none. A path
  // registered twice makes start-up fail.
  virtual void RegisterCallback(const std::string& path, gateway::CreateMessage factory,
                                gateway::Callback callback) = 0;

  // Registers a path whose request carries a Req record:
  //   gw.Register<dto::DeviceEmptyRequest>("device/foo",
  //       [this](dto::DeviceEmptyRequest& req) -> gateway::Reply { ... });
  // The handler only ever sees a validated record. A record part is decoded
  // and validated by the gateway; a request sent without one reads as the
  // empty record (every field at its empty value), validated here like one
  // the host sent with nothing set. A record type whose empty record is
  // invalid (it requires a nested record) therefore answers a missing record
  // part exactly as it answers "{}": InvalidRequestData, and the handler does
  // not run. Whether the empty record is valid is a property of the type, so
  // it is found once, when the path is registered.
  template <class Req, class Fn>
  void Register(const std::string& path, Fn fn) {
    static_assert(std::is_base_of_v<dto::Message, Req>, "Req must be a record");
    RegisterRecordCallback(path, &gateway::NewRecord<Req>,
                           [fn = std::move(fn)](dto::Message& request) -> gateway::Reply {
                             return fn(static_cast<Req&>(request));
                           });
  }

  // Registers a path that takes no request record:
  //   gw.Register("test/foo", [this]() -> gateway::Reply { ... });
  // A record sent with such a request is ignored.
  template <class Fn>
  void Register(const std::string& path, Fn fn) {
    static_assert(std::is_invocable_v<const Fn&>, "a path without a record takes no argument");
    RegisterCallback(path, nullptr,
                     [fn = std::move(fn)](dto::Message*) -> gateway::Reply { return fn(); });
  }

 private:
  // What Register<Req> does apart from the cast to Req, compiled once here
  // rather than for every path: handler sees the request record, or a new
  // empty one made by factory.
  void RegisterRecordCallback(const std::string& path, gateway::CreateMessage factory,
                              std::function<gateway::Reply(dto::Message& request)> handler);
};

}  // namespace ioc
