// The request paths of PVT sequence data that need no device: time
// conversion of complete and partial sequences, and CSV files.
#pragma once

#include "ioc/gateway_manager.h"
#include "ioc/units.h"

namespace stream {

// Registers "device/stream_pvt_convert_time", "device/stream_pvt_convert_time_partial",
// "device/stream_pvt_save_csv", "device/stream_pvt_load_csv" and
// "device/stream_pvt_load_partial_csv". The registry must outlive the gateway.
void RegisterPvtDataPaths(ioc::GatewayManager& gateway, const ioc::Units& units);

}  // namespace stream
