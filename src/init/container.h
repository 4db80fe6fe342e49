// The one container of the process: it owns the gateway and every manager
// for the life of the process. Nothing in it is ever torn down. Managers
// that are not built yet stay empty; each is added at its place in the
// order of start-up.
#pragma once

#include <memory>

#include "customconnections/custom_connections.h"
#include "devicedb/devicedb.h"
#include "deviceio/device_io_manager.h"
#include "devices/device_manager.h"
#include "devicesbinary/device_manager.h"
#include "gateway/call_manager.h"
#include "gcode/gcode.h"
#include "interfaces/interface_manager.h"
#include "logging/log_manager.h"
#include "microscopy/microscopy.h"
#include "motion/motion.h"
#include "moveable/moveable.h"
#include "oscilloscope/oscilloscope_manager.h"
#include "savestate/save_state.h"
#include "servotuning/servo_tuning.h"
#include "storage/storage_manager.h"
#include "stream/stream.h"
#include "test/test_requests.h"
#include "thirdparty/wdi/wdi.h"
#include "thirdparty/ge1x_gripper/ge1x_gripper.h"
#include "tools/tools.h"
#include "triggers/triggers_manager.h"
#include "units/units.h"

namespace init {

struct Container {
  std::unique_ptr<gateway::CallManager> gatewayManager;
  std::unique_ptr<test::TestGateway> testRequests;
  std::unique_ptr<logging::logManager> log;
  std::unique_ptr<tools::tools> tools;
  std::unique_ptr<devicedb::deviceDb> deviceDb;
  std::unique_ptr<units::units> units;
  std::unique_ptr<customconnections::customConnections> customConnections;
  std::unique_ptr<interfaces::interfaceManager> interfaceManager;
  std::unique_ptr<devices::deviceManager> deviceManager;
  std::unique_ptr<oscilloscope::oscilloscopeManager> oscilloscopeManager;
  std::unique_ptr<storage::storageManager> storageManager;
  std::unique_ptr<motion::MotionManager> motion;
  std::unique_ptr<deviceio::deviceIOManager> deviceIO;
  std::unique_ptr<devicesbinary::deviceManager> binaryDeviceManager;
  std::unique_ptr<triggers::triggersManager> triggersManager;
  std::unique_ptr<moveable::moveableManager> moveableManager;
  std::unique_ptr<stream::streamManager> streamManager;
  std::unique_ptr<servotuning::servoTuningManager> servoTuningManager;
  std::unique_ptr<savestate::saveStateManager> saveStateManager;
  std::unique_ptr<microscopy::microscopyManager> microscopy;
  std::unique_ptr<wdi::interfaceManager> wdi;
  std::unique_ptr<gcode::gcodeManager> gcode;
  std::unique_ptr<ge1xgripper::Ge1xGripperManager> gripper;

  ioc::GatewayManager& GetGateway() const { return *gatewayManager; }
};

// The container once start-up has completed; null before or when it failed.
const Container* GetContainer();

}  // namespace init
