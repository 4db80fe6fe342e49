/*
 * Connects five request paths to the functions that convert PVT times and read or write CSV files.
 * Each handler passes its request on and turns the outcome into a gateway reply: an error, a
 * record or, for a save, nothing. The CSV handlers keep a reference to the unit registry, not a
 * copy.
 */
#include "stream/pvt/paths.h"

#include <memory>

#include "dto/requests_pvt.h"
#include "stream/pvt/csv.h"
#include "stream/pvt/time.h"

namespace stream {

void RegisterPvtDataPaths(ioc::GatewayManager& gateway, const ioc::Units& units) {
  // A handler's record, or its error.
  auto reply = [](auto result) -> gateway::Reply {
    if (result.second) return result.second;
    // The record moves to the heap under its own type, so one generic lambda serves four handlers.
    return std::make_unique<decltype(result.first)>(std::move(result.first));
  };
  gateway.Register<dto::PvtConvertTimeRequest, dto::PvtConvertTimeResponse>(
      "device/stream_pvt_convert_time",
      [reply](dto::PvtConvertTimeRequest& req) -> gateway::Reply { return reply(convertTime(req)); });
  gateway.Register<dto::PvtPartialConvertTimeRequest, dto::PvtPartialConvertTimeResponse>(
      "device/stream_pvt_convert_time_partial",
      [reply](dto::PvtPartialConvertTimeRequest& req) -> gateway::Reply { return reply(convertTimePartial(req)); });
  gateway.Register<dto::PvtSaveCsvRequest>(
      "device/stream_pvt_save_csv", [&units](dto::PvtSaveCsvRequest& req) -> gateway::Reply {
        if (errors::Err err = savePvtCsv(req, units)) return err;
        return gateway::Reply{};
      });
  gateway.Register<dto::PvtLoadCsvRequest, dto::AsciiPvtCsvData>(
      "device/stream_pvt_load_csv",
      [reply, &units](dto::PvtLoadCsvRequest& req) -> gateway::Reply { return reply(loadPvtCsv(req, units)); });
  // Takes the same request type as the full load; the path and the response type tell them apart.
  gateway.Register<dto::PvtLoadCsvRequest, dto::AsciiPvtPartialCsvData>(
      "device/stream_pvt_load_partial_csv",
      [reply, &units](dto::PvtLoadCsvRequest& req) -> gateway::Reply { return reply(loadPartialPvtCsv(req, units)); });
}

}  // namespace stream
