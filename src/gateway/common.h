// What handlers, record factories and queued events look like to the gateway
// and to every manager that registers request paths.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "dto/gateway.h"
#include "dto/message.h"
#include "errors/errors.h"

namespace gateway {

// The outcome of a handler: a response record (or none) on success, or an
// error. A record returned together with an error is never sent.
struct Reply {
  std::unique_ptr<dto::Message> record;
  errors::Err err;

  Reply() = default;
  Reply(errors::Err e) : err(std::move(e)) {}
  template <class R, class = std::enable_if_t<std::is_base_of_v<dto::Message, R>>>
  Reply(std::unique_ptr<R> r) : record(std::move(r)) {}
};

// A request handler. The record is null when the request carried none.
// Handlers run on many threads at once.
using Callback = std::function<Reply(dto::Message* request)>;

// Makes the empty request record of one path.
using CreateMessage = std::unique_ptr<dto::Message> (*)();

// Through the record's table, whose factory is compiled once with the
// record, rather than R's constructor in every source that registers a path.
template <class R>
std::unique_ptr<dto::Message> NewRecord() {
  return std::unique_ptr<dto::Message>(R::Descriptor().create());
}

// The table of one record type (its Descriptor).
using RecordTable = const dto::RecordInfo& (*)();

// The records a path may answer with: none for a path that answers with
// the envelope alone, several for one whose record depends on the request
// (another for an axis than for its device).
using ReplyRecords = std::span<const RecordTable>;

template <class... R>
struct ReplyTables {
  static_assert((std::is_base_of_v<dto::Message, R> && ...), "replies are records");
  static constexpr RecordTable tables[] = {&R::Descriptor..., nullptr};
};

// The ReplyRecords of the record types R (none: no record).
template <class... R>
constexpr ReplyRecords RepliesOf() {
  return ReplyRecords(ReplyTables<R...>::tables, sizeof...(R));
}

// One queued event.
struct EventData {
  dto::GatewayEvent event;
  std::unique_ptr<dto::Message> data;
};

}  // namespace gateway
