// Products a simulated device can play: what it answers to the
// identification sequence (device id, firmware, peripherals) and what its
// storage holds. The ids are those of the device-database fixture. Every
// device starts as the two-axis controller with linear stages; a product
// is chosen with "--product <device>:<name>" or the control command
// "product <device> <name>".
#include <string>

#include "chain.h"

namespace sim {
namespace {

struct Product {
  const char* name;
  const char* deviceId;
  const char* version;
  const char* build;
  int axes;                    // 0: as the chain was started
  const char* peripherals[2];  // per axis (the last repeats); null: integrated, no peripheral
  bool modified;
  const char* conversions;  // stored under "quarn.unit_conversions", or null
  const char* limitMax = nullptr;  // the axes' travel in microsteps, or null for the default
  // Further axis settings of the product, "name=value" each; null ends.
  const char* axisSettings[8] = {nullptr};
};

// {"v":1,"rows":[{"contextual_dimension_id":1,"dimension_name":"Length",
//   "function_name":"linear-resolution","scale":656167.9790026246}]} and a
// line feed, Base64-encoded in words of 40: the position scale twice the
// database's.
constexpr const char* kDoubleScale =
    "eyJ2IjoxLCJyb3dzIjpbeyJjb250ZXh0dWFsX2Rp bWVuc2lvbl9pZCI6MSwiZGltZW5zaW9uX25hbWUi "
    "OiJMZW5ndGgiLCJmdW5jdGlvbl9uYW1lIjoibGlu ZWFyLXJlc29sdXRpb24iLCJzY2FsZSI6NjU2MTY3 "
    "Ljk3OTAwMjYyNDZ9XX0K";

const Product kProducts[] = {
    // QK-C2 with the linear stage QK-LS100 on every axis (the default)
    {"controller", "50001", "7.38", "15566", 0, {"70001", "70001"}, false, nullptr},
    // QK-C2 with QK-LS100 on axis 1 and the rotary stage QK-RS360 on the others
    {"mixed-controller", "50001", "7.38", "15566", 0, {"70001", "70002"}, false, nullptr},
    // QK-ILS50, one integrated linear axis
    {"stage", "50101", "7.30", "700", 1, {nullptr, nullptr}, false, nullptr, "1049869"},
    // QK-ILS50 marked modified, with its own position scale in storage
    {"modified-stage", "50101", "7.30", "700", 1, {nullptr, nullptr}, true, kDoubleScale, "1049869"},
    // QK-IO4 I/O controller with QK-LS100 on every axis
    {"io-controller", "50501", "7.38", "15566", 0, {"70001", "70001"}, false, nullptr},
    // SX-C2: the controller with streams, stages as the mixed controller's
    {"stream-controller", "50601", "7.38", "15566", 0, {"70001", "70002"}, false, nullptr},
    // SX-ILS50: the integrated stage with streams
    {"stream-stage", "50711", "7.30", "700", 1, {nullptr, nullptr}, false, nullptr, "1049869"},
    // SV-4, one integrated servo axis
    {"servo-stage", "58001", "7.30", "700", 1, {nullptr, nullptr}, false, nullptr, "1049869"},
    // SV-C2 with QK-LS100 on axis 1 and the servo rotary table SV-R on the others
    {"servo-controller", "58002", "7.38", "15566", 0, {"70001", "78002"}, false, nullptr},
    // QK-PC1 process controller with two processes
    {"process-controller", "50301", "7.30", "700", 2, {nullptr, nullptr}, false, nullptr},
    // The microscope's parts. K-VTR objective turret: four objectives 10000
    // microsteps apart.
    {"objective-turret", "53115", "7.30", "700", 1, {nullptr, nullptr}, false, nullptr, nullptr,
     {"motion.index.dist=10000"}},
    // K-PNB focus drive: the datum, the approach speed and the tracking
    // loop's gains and state.
    {"focus-drive", "50852", "7.30", "700", 1, {nullptr, nullptr}, false, nullptr, "2000000",
     {"limit.home.offset=50000", "limit.approach.maxspeed=2000", "motion.tracking.kp=0.5",
      "motion.tracking.ki=0.25", "motion.tracking.settle.tolerance.met=1"}},
    // K-LED4 illuminator: four lamp channels, off, with 100 units of flux.
    {"illuminator", "50701", "7.30", "700", 4, {nullptr, nullptr}, false, nullptr, nullptr,
     {"lamp.status=1", "lamp.flux=0", "lamp.flux.max=100"}},
};

const Product* FindProduct(const std::string& name) {
  for (const Product& p : kProducts)
    if (name == p.name) return &p;
  return nullptr;
}

}  // namespace

bool KnownProduct(const std::string& name) { return FindProduct(name) != nullptr; }

std::string ProductNames() {
  std::string names;
  for (const Product& p : kProducts) names += std::string(names.empty() ? "" : ", ") + p.name;
  return names;
}

void ApplyProductSettings(Device& device) {
  const Product* product = FindProduct(device.product);
  if (!product) return;
  device.settings["deviceid"] = product->deviceId;
  device.settings["version"] = product->version;
  device.settings["version.build"] = product->build;
  device.settings["device.hw.modified"] = product->modified ? "1" : "0";
  for (Axis& a : device.axes) {
    if (product->limitMax) a.settings["limit.max"] = product->limitMax;  // 50 mm of travel
    for (const char* setting : product->axisSettings) {
      if (!setting) break;
      const std::string text(setting);
      const size_t eq = text.find('=');
      a.settings[text.substr(0, eq)] = text.substr(eq + 1);
    }
    const char* peripheral = product->peripherals[a.number == 1 ? 0 : 1];
    if (peripheral) {
      a.settings["peripheralid"] = peripheral;
    } else {
      for (const char* s : {"peripheralid", "peripheral.serial", "peripheral.hw.modified"}) a.settings.erase(s);
    }
  }
}

bool ApplyProduct(Chain& chain, Device& device, const std::string& name) {
  const Product* product = FindProduct(name);
  if (!product) return false;
  device.product = name;
  const int axes = product->axes > 0 ? product->axes : chain.Options().axes;
  device.axes.resize(static_cast<size_t>(axes));
  for (int a = 1; a <= axes; a++) device.axes[static_cast<size_t>(a - 1)].number = a;
  chain.ResetDevice(device);  // applies the product's settings
  device.storage.clear();
  for (Axis& a : device.axes) {
    a.storage.clear();
    if (product->conversions) a.storage["quarn.unit_conversions"] = product->conversions;
  }
  return true;
}

}  // namespace sim
