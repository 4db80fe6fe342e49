// The GE1x electric gripper of another maker, reached over a serial line
// with Modbus RTU: the "ge1x_gripper/" request paths, the table of open
// connections named by handles, and the register operations every path is
// built from. Requests run on the calling thread; the gripper's own state is
// only ever read from its registers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "dto/enums.h"
#include "errors/errors.h"
#include "ioc/gateway_manager.h"
#include "thirdparty/ge1x_gripper/modbus_client.h"
#include "utils/token_map.h"

namespace ge1xgripper {

using Connections = utils::TokenMap<std::shared_ptr<modbusClient>>;

// Registers of the gripper.
namespace reg {
constexpr uint16_t kInitialise = 0x0100;
constexpr uint16_t kForce = 0x0101;
constexpr uint16_t kTargetPosition = 0x0103;
constexpr uint16_t kSpeed = 0x0104;
constexpr uint16_t kHomingState = 0x0200;
constexpr uint16_t kGrippingState = 0x0201;
constexpr uint16_t kPosition = 0x0202;
constexpr uint16_t kCurrent = 0x0204;
constexpr uint16_t kErrorCode = 0x0205;
constexpr uint16_t kSaveToFlash = 0x0300;
constexpr uint16_t kHomeDirection = 0x0301;
constexpr uint16_t kProbe = 0x0302;
constexpr uint16_t kActivatePreset = 0x0400;
constexpr uint16_t kIoEnabled = 0x0402;
constexpr uint16_t kIoInputFilter = 0x0411;
constexpr uint16_t kIoInputPreset = 0x0412;
constexpr uint16_t kStop = 0x0502;
constexpr uint16_t kClearError = 0x0503;
constexpr uint16_t kAutoHome = 0x0504;
constexpr uint16_t kDriverEnabled = 0x050F;
}  // namespace reg

// Runs short tasks each on its own thread and waits for all of them when
// destroyed. Finished threads are joined whenever a task is started.
class backgroundTasks {
 public:
  backgroundTasks() = default;
  backgroundTasks(const backgroundTasks&) = delete;
  backgroundTasks& operator=(const backgroundTasks&) = delete;
  ~backgroundTasks() { WaitAll(); }

  void Run(std::function<void()> fn);
  // Waits until every task started so far has ended.
  void WaitAll();

 private:
  struct task {
    std::thread thread;
    bool done = false;
  };
  void JoinFinished(std::unique_lock<std::mutex>& guard);

  std::mutex lock_;
  std::list<task> tasks_;
};

class Ge1xGripperManager {
 public:
  Ge1xGripperManager(ioc::GatewayManager& gateway, std::unique_ptr<Connections> connections)
      : gateway_(gateway), connections_(std::move(connections)) {}

  // Registers the 27 paths.
  void Register();

  // Register primitives; every one looks the handle up first.
  std::pair<int16_t, errors::Err> readRegister(int32_t handle, uint16_t address);
  errors::Err writeRegister(int32_t handle, uint16_t address, int16_t value);
  std::pair<dto::ProductGe1xGripperState, errors::Err> getState(int32_t handle);
  std::pair<dto::ProductGe1xGripperError, errors::Err> getError(int32_t handle);

  // Waits until every background close has ended.
  void WaitForBackgroundCloses() { closes_.WaitAll(); }

 private:
  std::pair<std::shared_ptr<modbusClient>, errors::Err> getConnection(int32_t handle);
  std::pair<int32_t, errors::Err> openRequest(const std::string& portName, int32_t deviceAddress, int32_t timeout);
  errors::Err closeRequest(int32_t handle);
  void freeRequest(int32_t handle);

  std::pair<int16_t, errors::Err> getHomingState(int32_t handle);
  std::pair<int16_t, errors::Err> getGrippingState(int32_t handle);
  std::pair<bool, errors::Err> getDriverEnabled(int32_t handle);

  // Movement and settings.
  errors::Err waitUntilIdle(int32_t handle);
  errors::Err checkMovementErrors(int32_t handle);
  errors::Err home(int32_t handle, bool wait);
  errors::Err homeRequest(int32_t handle, bool wait);
  errors::Err moveRequest(int32_t handle, double position, bool wait);
  errors::Err stopRequest(int32_t handle, bool wait);
  errors::Err activatePresetRequest(int32_t handle, int32_t preset, bool wait);
  errors::Err calibrateRequest(int32_t handle);
  errors::Err driverEnableRequest(int32_t handle);
  errors::Err driverDisableRequest(int32_t handle);
  errors::Err setPresetRequest(int32_t handle, int32_t preset, double position, int32_t force, int32_t speed,
                               bool save);
  struct setResult {
    bool changed = false;
    int16_t previous = 0;
    errors::Err err;
  };
  setResult setIfDifferent(int32_t handle, uint16_t address, int16_t value, bool save);
  errors::Err saveToFlash(int32_t handle);

  void registerMovementPaths();

  ioc::GatewayManager& gateway_;
  std::unique_ptr<Connections> connections_;
  // Closes after "free_connection"; declared last, so that it is waited for
  // before the table goes.
  backgroundTasks closes_;
};

// The error for a register value outside its known set.
errors::Err makeInvalidResponseError(uint16_t address, int16_t value, const std::string& name);

std::unique_ptr<Ge1xGripperManager> NewGe1xGripperManager(ioc::GatewayManager& gateway,
                                                          std::unique_ptr<Connections> connections);

}  // namespace ge1xgripper
