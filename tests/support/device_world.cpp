/*
 * Assembles the gateway and its managers in-process around a simulated chain and opens one
 * connection to it. The constructor builds the managers from those before them, seals the gateway
 * once they are in place, and only then calls Open, which needs both interfaces and the chain.
 * LinesReceived reads the chain's own count over its control socket.
 */
#include "support/device_world.h"

#include <gtest/gtest.h>

#include "dto/requests_connection.h"
#include "support/device_db_env.h"

namespace testsupport {

DeviceWorld::DeviceWorld(DeviceChainOptions options) : chain(std::move(options)) {
  gateway = std::make_unique<gateway::CallManager>(host_);
  deviceDb = std::make_unique<devicedb::deviceDb>(*gateway);
  deviceDb->register_();
  EXPECT_EQ(deviceDb->setSource(dto::DeviceDbSourceType::File, DeviceDbFixturePath()), nullptr);
  units = units::NewUnits(*gateway);
  custom = customconnections::NewCustomConnections(*gateway);
  interfaces = interfaces::NewInterfaceManager(*gateway, *custom);
  devices = devices::NewDeviceManager(*gateway, *interfaces, *deviceDb, *units);
  storage = storage::NewStorageManager(*gateway, *devices);
  EXPECT_EQ(gateway->RegistrationError(), "");
  gateway->Seal();
  id = Open();
}

DeviceWorld::~DeviceWorld() {
  // The connections close before the managers that use them go.
  interfaces.reset();
}

int32_t DeviceWorld::Open() {
  dto::OpenInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::Tcp;
  req.hostName = "127.0.0.1";
  req.port = chain.Port();
  auto [opened, err] = interfaces->openInterface(req);
  EXPECT_EQ(err, nullptr) << (err ? err->Message() : "");
  // 0 stands for a failed open; EXPECT_EQ lets the caller go on with it.
  return err ? 0 : opened;
}

long DeviceWorld::LinesReceived() {
  const std::string stats = chain.Control("stats");
  const auto at = stats.find("lines=");
  if (at == std::string::npos) return -1;
  // Skips the six characters of "lines="; stol stops at the first non-digit, so "lines=12 x" gives
  // 12.
  return std::stol(stats.substr(at + 6));
}

}  // namespace testsupport
