// Operations of the device manager whose features are still being built.
// Each answers NotSupported until its feature replaces it here.
#include "devices/device_manager.h"

namespace devices {
namespace {
errors::Err Pending(const char* what) { return errors::ErrNotSupported(std::string(what) + " is not available yet."); }
}  // namespace

errors::Err deviceManager::identifyDetected(int32_t, int32_t) { return Pending("Identifying devices"); }

}  // namespace devices
