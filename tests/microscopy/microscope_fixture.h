// A simulated microscope behind the C boundary: device 1 the K-VTR turret,
// device 2 the K-PNB focus drive, device 3 the four-channel illuminator and
// device 4 an I/O controller whose two axes are the stage's X and Y and
// whose digital outputs trigger the camera; the device database is the
// fixture file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dto/requests_connection.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "dto/requests_microscopy.h"
#include "dto/requests_storage.h"
#include "support/device_chain.h"
#include "support/device_db_env.h"
#include "support/host_calls.h"

namespace microscopetest {
using namespace testsupport;

class MicroscopeTest : public QrnModeTest {
 protected:
  MicroscopeTest()
      : chain_(DeviceChainOptions{.devices = 4,
                                  .axes = 2,
                                  .extraArgs = {"--product", "1:objective-turret", "--product", "2:focus-drive",
                                                "--product", "3:illuminator", "--product", "4:io-controller"}}) {}

  void SetUp() override {
    QrnModeTest::SetUp();
    dto::ToggleDeviceDbStoreRequest store;
    store.toggleOn = false;
    ASSERT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
    dto::SetDeviceDbSourceRequest source;
    source.sourceType = dto::DeviceDbSourceType::File;
    source.urlOrFilePath = DeviceDbFixturePath();
    ASSERT_TRUE(CallPath("device_db/set_source", &source, mode()).ok());
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = chain_.Port();
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    ASSERT_TRUE(r.ok()) << r.message();
    id_ = r.record.interfaceId;
  }
  void TearDown() override {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id_;
    EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
    dto::SetDeviceDbSourceRequest source;
    source.sourceType = dto::DeviceDbSourceType::WebService;
    EXPECT_TRUE(CallPath("device_db/set_source", &source, mode()).ok());
    dto::ToggleDeviceDbStoreRequest store;
    store.toggleOn = true;
    EXPECT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
    QrnModeTest::TearDown();
  }

  void Identify(std::vector<int32_t> devices = {1, 2, 3, 4}) {
    for (int32_t d : devices) {
      dto::DeviceIdentifyRequest req;
      req.interfaceId = id_;
      req.device = d;
      auto r = CallFor<dto::AsciiDeviceIdentity>("device/identify", &req, mode());
      ASSERT_TRUE(r.ok()) << d << ": " << r.message();
    }
  }

  Answer Call(const std::string& path, dto::Message& req) { return CallPath(path, &req, mode()); }
  template <class R>
  CallResult<R> Get(const std::string& path, dto::Message& req) {
    return CallFor<R>(path, &req, mode());
  }
  // A failed call's kind and message.
  static std::string Failure(const Answer& a) {
    return std::to_string(static_cast<int>(a.envelope.errorType)) + " " + a.envelope.errorMessage;
  }
  static std::string Failure(dto::Errors kind, const std::string& message) {
    return std::to_string(static_cast<int>(kind)) + " " + message;
  }

  // The commands the chain received since the last call, as "<device>
  // <axis> <text>"; bare polls are left out.
  std::vector<std::string> Commands() {
    std::string h = chain_.Control("history");
    EXPECT_EQ(chain_.Control("history clear"), "OK");
    std::vector<std::string> out;
    if (h.size() <= 3) return out;
    h = h.substr(3);
    size_t start = 0;
    for (;;) {
      const size_t bar = h.find(" | ", start);
      const std::string entry = h.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      if (std::count(entry.begin(), entry.end(), ' ') > 1) out.push_back(entry);
      if (bar == std::string::npos) break;
      start = bar + 3;
    }
    return out;
  }
  // The commands that begin with one of the words, in order.
  static std::vector<std::string> Only(const std::vector<std::string>& commands, std::vector<std::string> words) {
    std::vector<std::string> out;
    for (const std::string& c : commands)
      for (const std::string& w : words)
        if (c.find(" " + w) != std::string::npos) {
          out.push_back(c);
          break;
        }
    return out;
  }
  void StoreAxis(int32_t device, int32_t axis, const std::string& key, const std::string& value) {
    dto::DeviceSetStorageRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.axis = axis;
    req.key = key;
    req.value = value;
    auto r = Call("device/set_storage", req);
    ASSERT_TRUE(r.ok()) << r.envelope.errorMessage;
  }
  std::string Control(const std::string& line) { return chain_.Control(line); }

  DeviceChain chain_;
  int32_t id_ = 0;
};

}  // namespace microscopetest
