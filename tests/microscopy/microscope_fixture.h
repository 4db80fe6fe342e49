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
#include "dto/requests_generic.h"
#include "dto/requests_microscopy.h"
#include "dto/requests_storage.h"
#include "support/chain_fixture.h"

namespace microscopetest {
using namespace testsupport;

// The connection is open; a test identifies the devices it needs.
class MicroscopeTest : public ChainTest {
 protected:
  MicroscopeTest()
      : ChainTest({.chain = {.devices = 4,
                             .axes = 2,
                             .extraArgs = {"--product", "1:objective-turret", "--product", "2:focus-drive",
                                           "--product", "3:illuminator", "--product", "4:io-controller"}},
                   .fixtureDb = true}) {}

  // Identifies the devices on id_, all four by default.
  void Identify(std::vector<int32_t> devices = {1, 2, 3, 4}) {
    for (int32_t d : devices) ASSERT_NO_FATAL_FAILURE(ChainTest::Identify(d));
  }

  // A failed call's kind and message.
  static std::string Failure(const Answer& a) {
    return std::to_string(static_cast<int>(a.envelope.errorType)) + " " + a.envelope.errorMessage;
  }
  static std::string Failure(dto::Errors kind, const std::string& message) {
    return std::to_string(static_cast<int>(kind)) + " " + message;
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
    auto req = To<dto::DeviceSetStorageRequest>(device, axis);
    req.key = key;
    req.value = value;
    auto r = Call("device/set_storage", req);
    ASSERT_TRUE(r.ok()) << r.envelope.errorMessage;
  }
  std::string Control(const std::string& line) { return chain_.Control(line); }
};

}  // namespace microscopetest
