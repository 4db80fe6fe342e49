// Operations of the device manager whose features are still being built.
// Each answers NotSupported until its feature replaces it here.
#include "devices/device_manager.h"

namespace devices {
namespace {
errors::Err Pending(const char* what) { return errors::ErrNotSupported(std::string(what) + " is not available yet."); }
}  // namespace

std::pair<dto::StringResponse, errors::Err> deviceManager::AxisToString(const dto::AxisToStringRequest&) {
  return {{}, Pending("Axis text")};
}
errors::Err deviceManager::RestoreDeviceAxis(const dto::DeviceRestoreRequest&) { return Pending("Restoring"); }

}  // namespace devices
