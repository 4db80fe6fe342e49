// The device managers built in the test process as the container builds
// them (gateway, device database, unit registry, connections, device
// manager, storage), with one TCP connection open to a simulated device
// chain and the device-database fixture file as the database's source (no
// cache store):
//
//   DeviceWorld w;                 // chain of 2 devices with 2 axes
//   auto [info, err] = w.devices->GetDeviceInfo({w.id, 1});
//   w.chain.Control("stats");
//
// Tests that need the C boundary use qrn_library.h instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "customconnections/custom_connections.h"
#include "devicedb/devicedb.h"
#include "devices/device_manager.h"
#include "gateway/call_manager.h"
#include "gateway/host_handler.h"
#include "interfaces/interface_manager.h"
#include "storage/storage_manager.h"
#include "support/device_chain.h"
#include "units/units.h"

namespace testsupport {

class DeviceWorld {
 public:
  explicit DeviceWorld(DeviceChainOptions options = {});
  ~DeviceWorld();

  // Opens one more TCP connection to the chain; 0 (and a test failure) when
  // that fails.
  int32_t Open();
  // The number of lines the chain has received so far.
  long LinesReceived();

  DeviceChain chain;

 private:
  gateway::HostFn handler_ = nullptr;
  long long tag_ = 0;
  gateway::HostHandler host_{&handler_, &tag_};

 public:
  std::unique_ptr<gateway::CallManager> gateway;
  std::unique_ptr<devicedb::deviceDb> deviceDb;
  std::unique_ptr<units::units> units;
  std::unique_ptr<customconnections::customConnections> custom;
  std::unique_ptr<interfaces::interfaceManager> interfaces;
  std::unique_ptr<devices::deviceManager> devices;
  std::unique_ptr<storage::storageManager> storage;
  int32_t id = 0;  // the first connection
};

}  // namespace testsupport
