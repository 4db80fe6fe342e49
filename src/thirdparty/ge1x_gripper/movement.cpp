// Homing, calibration, moves, stopping, presets and the settings of the
// gripper, each a sequence of single-register reads and writes.
#include <chrono>
#include <map>
#include <thread>

#include "communication/library_settings.h"
#include "dto/requests_gripper.h"
#include "gateway/common.h"
#include "thirdparty/ge1x_gripper/ge1x_gripper.h"
#include "utils/format.h"

namespace ge1xgripper {
namespace {

// The three registers of one stored preset.
struct presetRegisterAddresses {
  uint16_t position;
  uint16_t force;
  uint16_t speed;
};

// Each preset owns three consecutive registers, so preset 2 uses 0x0408 for position, 0x0409 for
// force and 0x040A for speed. The table is built on first use and never destroyed, which keeps it
// usable while the process shuts down.
const std::map<int32_t, presetRegisterAddresses>& presetTable() {
  static const auto* table = new std::map<int32_t, presetRegisterAddresses>{
      {1, {0x0405, 0x0406, 0x0407}},
      {2, {0x0408, 0x0409, 0x040A}},
      {3, {0x040B, 0x040C, 0x040D}},
      {4, {0x040E, 0x040F, 0x0410}},
  };
  return *table;
}

// Checked only after a read has timed out, so the real wait can be longer: with a response timeout
// of 2 s the reads end after about 2, 4 and 6 s, and the error comes at 6 s.
constexpr auto kSaveAnswerLimit = std::chrono::seconds(5);

// The range must match the keys of presetTable, because setPresetRequest looks the number up with
// at(), which throws for a missing key.
errors::Err checkPreset(int32_t preset) {
  if (preset < 1 || preset > 4) return errors::ErrInvalidArgument("Preset number must be between 1 and 4");
  return nullptr;
}
// Also refuses a position that is not a number.
errors::Err checkPosition(double position) {
  if (!(position >= 0 && position <= 100)) return errors::ErrInvalidArgument("Position must be between 0 and 100");
  return nullptr;
}
// Both ends are allowed, so 20 and 100 pass and 19 is refused. The range also keeps the later cast
// to 16 bits lossless.
errors::Err checkForce(int32_t force) {
  if (force < 20 || force > 100) return errors::ErrInvalidArgument("Force must be between 20 and 100");
  return nullptr;
}
errors::Err checkSpeed(int32_t speed) {
  if (speed < 1 || speed > 100) return errors::ErrInvalidArgument("Speed must be between 1 and 100");
  return nullptr;
}
// Tenths of the stroke, truncated toward zero; position is within 0..100.
int16_t positionValue(double position) { return static_cast<int16_t>(position * 10); }

}  // namespace

// Polls until the state is neither Homing nor Moving. ObjectDetected, ObjectDropped and
// NoReferencePosition end the wait just as Idle does, so a null result does not mean that the
// target was reached. There is no time limit; a failed read ends the loop, which is also how
// closing or freeing the connection from another thread stops it.
errors::Err Ge1xGripperManager::waitUntilIdle(int32_t handle) {
  using S = dto::ProductGe1xGripperState;
  for (;;) {
    auto [state, err] = getState(handle);
    if (err) return err;
    if (state != S::Homing && state != S::Moving) return nullptr;
    std::this_thread::sleep_for(communication::GetIdlePollingPeriod());
  }
}

// Reads the error register and turns a code other than None into a movement failure named after
// it. The waits report only failed reads, so this step is what brings a fault of the gripper
// itself to the host.
errors::Err Ge1xGripperManager::checkMovementErrors(int32_t handle) {
  auto [code, err] = getError(handle);
  if (err) return err;
  if (code == dto::ProductGe1xGripperError::None) return nullptr;
  // The device's error is cleared before it is reported, so that it does not show up again as the
  // failure of the next command. If the clearing fails, the host gets that error instead of the
  // movement failure.
  if (auto werr = writeRegister(handle, reg::kClearError, 1)) return werr;
  return errors::ErrGe1xGripperMovementFailed(std::string(dto::EnumName(code)));
}

// Starts homing and checks for errors. Without waiting, the check sees only what the gripper has
// reported right after the command; a later fault surfaces in the next call that checks.
errors::Err Ge1xGripperManager::home(int32_t handle, bool wait) {
  if (auto err = writeRegister(handle, reg::kInitialise, 1)) return err;
  if (wait) {
    if (auto err = waitUntilIdle(handle)) return err;
  }
  return checkMovementErrors(handle);
}

// Runs in a fixed order: I/O control off, driver on, home, I/O control back. The save flag is
// false in both I/O steps, so this temporary change is not written to flash.
errors::Err Ge1xGripperManager::homeRequest(int32_t handle, bool wait) {
  // I/O control is off while homing and restored afterwards.
  setResult io = setIfDifferent(handle, reg::kIoEnabled, 0, false);
  if (io.err) return io.err;
  errors::Err result = writeRegister(handle, reg::kDriverEnabled, 1);
  if (!result) result = home(handle, wait);
  // Runs even when enabling the driver or homing has failed. If I/O control was 1 it is set back
  // to 1; if it was already 0 nothing was changed and nothing is restored. The outcome is dropped
  // so that the homing result is what the host sees.
  if (io.changed) (void)setIfDifferent(handle, reg::kIoEnabled, io.previous, false);
  return result;
}

errors::Err Ge1xGripperManager::moveRequest(int32_t handle, double position, bool wait) {
  if (auto err = checkPosition(position)) return err;
  // The range check above has to come first: it limits the result to 0 to 1000, which fits the
  // register. A position of 45.67 is sent as 456.
  if (auto err = writeRegister(handle, reg::kTargetPosition, positionValue(position))) return err;
  if (wait) {
    if (auto err = waitUntilIdle(handle)) return err;
  }
  return checkMovementErrors(handle);
}

// The same sequence as a move: command, optional wait, error check. A pending error is therefore
// reported, and cleared, by a stop as well.
errors::Err Ge1xGripperManager::stopRequest(int32_t handle, bool wait) {
  if (auto err = writeRegister(handle, reg::kStop, 1)) return err;
  if (wait) {
    if (auto err = waitUntilIdle(handle)) return err;
  }
  return checkMovementErrors(handle);
}

// The number is checked before anything is sent, so a preset such as 5 fails without reaching the
// device. The preset's registers are not read here.
errors::Err Ge1xGripperManager::activatePresetRequest(int32_t handle, int32_t preset, bool wait) {
  if (auto err = checkPreset(preset)) return err;
  if (auto err = writeRegister(handle, reg::kActivatePreset, static_cast<int16_t>(preset))) return err;
  if (wait) {
    if (auto err = waitUntilIdle(handle)) return err;
  }
  return checkMovementErrors(handle);
}

// Uses the same register as homing but with the value 0xA5 instead of 1, and it has no option to
// skip the wait. The save comes last and only after a run without errors, so a failed calibration
// is not stored.
errors::Err Ge1xGripperManager::calibrateRequest(int32_t handle) {
  if (auto err = writeRegister(handle, reg::kDriverEnabled, 1)) return err;
  if (auto err = writeRegister(handle, reg::kInitialise, 0xA5)) return err;
  if (auto err = waitUntilIdle(handle)) return err;
  if (auto err = checkMovementErrors(handle)) return err;
  return saveToFlash(handle);
}

// Only 0 and 1 are accepted; any other value is an invalid response rather than being taken as
// enabled.
std::pair<bool, errors::Err> Ge1xGripperManager::getDriverEnabled(int32_t handle) {
  auto [value, err] = readRegister(handle, reg::kDriverEnabled);
  if (err) return {false, err};
  if (value != 0 && value != 1) return {false, makeInvalidResponseError(reg::kDriverEnabled, value, "Driver Enabled")};
  return {value == 1, nullptr};
}

// A driver that is already on is switched off first, so the final write is a change from 0 to 1 in
// either case. If that final write fails, the driver may be left off.
errors::Err Ge1xGripperManager::driverEnableRequest(int32_t handle) {
  auto [enabled, err] = getDriverEnabled(handle);
  if (err) return err;
  if (enabled) {
    if (auto werr = writeRegister(handle, reg::kDriverEnabled, 0)) return werr;
  }
  return writeRegister(handle, reg::kDriverEnabled, 1);
}

// The mirror of enabling: a driver that is already off is switched on for a moment, so the final
// write is a change from 1 to 0.
errors::Err Ge1xGripperManager::driverDisableRequest(int32_t handle) {
  auto [enabled, err] = getDriverEnabled(handle);
  if (err) return err;
  if (!enabled) {
    if (auto werr = writeRegister(handle, reg::kDriverEnabled, 1)) return werr;
  }
  return writeRegister(handle, reg::kDriverEnabled, 0);
}

// Reads the register first and writes only a different value. The result carries the earlier value
// so that a caller can put it back, as homeRequest does with I/O control.
Ge1xGripperManager::setResult Ge1xGripperManager::setIfDifferent(int32_t handle, uint16_t address, int16_t value,
                                                                 bool save) {
  auto [previous, err] = readRegister(handle, address);
  if (err) return {false, 0, err};
  if (previous == value) return {false, previous, nullptr};
  // A failed write still counts as changed, since an error such as a timeout does not tell whether
  // the device took the value.
  if (auto werr = writeRegister(handle, address, value)) return {true, previous, werr};
  if (save) {
    if (auto serr = saveToFlash(handle)) return {true, previous, serr};
  }
  return {true, previous, nullptr};
}

// Starts the save and then reads the same register until the device answers. A timeout is taken as
// the device still being busy and is retried up to the limit; any other error ends the wait at
// once. The first write is not retried, so its own timeout is returned directly.
errors::Err Ge1xGripperManager::saveToFlash(int32_t handle) {
  if (auto err = writeRegister(handle, reg::kSaveToFlash, 1)) return err;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto [value, err] = readRegister(handle, reg::kSaveToFlash);
    (void)value;
    // Any answer counts as the end of the save; the value read is not examined.
    if (!err) return nullptr;
    if (err->Type() != dto::Errors::RequestTimeout) return err;
    if (std::chrono::steady_clock::now() - start >= kSaveAnswerLimit) {
      return errors::ErrDeviceFailed("Device did not respond after saving settings to flash.");
    }
  }
}

// All four arguments are checked before the first register is touched, so a bad speed does not
// leave a new position behind. A transfer that fails midway does: the registers written before it
// keep their new values.
errors::Err Ge1xGripperManager::setPresetRequest(int32_t handle, int32_t preset, double position, int32_t force,
                                                 int32_t speed, bool save) {
  if (auto err = checkPreset(preset)) return err;
  if (auto err = checkPosition(position)) return err;
  if (auto err = checkForce(force)) return err;
  if (auto err = checkSpeed(speed)) return err;
  const presetRegisterAddresses& regs = presetTable().at(preset);
  bool changed = false;
  // Saving is off for the single registers, so that one save at the end covers all three.
  for (auto [address, value] : {std::pair<uint16_t, int16_t>{regs.position, positionValue(position)},
                                {regs.force, static_cast<int16_t>(force)},
                                {regs.speed, static_cast<int16_t>(speed)}}) {
    setResult r = setIfDifferent(handle, address, value, false);
    if (r.err) return r.err;
    changed = changed || r.changed;
  }
  // Nothing is saved when all three registers already held the requested values.
  if (save && changed) return saveToFlash(handle);
  return nullptr;
}

// Handlers either pass the request to a method above or, for single settings, check the value and
// write it directly. They hold a pointer to the manager just as those in Register do.
void Ge1xGripperManager::registerMovementPaths() {
  using gateway::Reply;
  gateway_.Register<dto::Ge1xGripperWaitUntilIdleRequest>(
      "ge1x_gripper/home", [this](dto::Ge1xGripperWaitUntilIdleRequest& req) -> Reply {
        return homeRequest(req.connectionId, req.waitUntilIdle);
      });
  // Also checks and clears the gripper's error, so a host that started a move without waiting
  // learns of its failure here.
  gateway_.Register<dto::Ge1xGripperEmptyRequest>(
      "ge1x_gripper/wait_until_idle", [this](dto::Ge1xGripperEmptyRequest& req) -> Reply {
        if (auto err = waitUntilIdle(req.connectionId)) return err;
        return checkMovementErrors(req.connectionId);
      });
  gateway_.Register<dto::Ge1xGripperMoveRequest>(
      "ge1x_gripper/move", [this](dto::Ge1xGripperMoveRequest& req) -> Reply {
        return moveRequest(req.connectionId, req.position, req.waitUntilIdle);
      });
  gateway_.Register<dto::Ge1xGripperWaitUntilIdleRequest>(
      "ge1x_gripper/stop", [this](dto::Ge1xGripperWaitUntilIdleRequest& req) -> Reply {
        return stopRequest(req.connectionId, req.waitUntilIdle);
      });
  // Writes without reading the old value first and has no option to save to flash, unlike the
  // settings further down.
  gateway_.Register<dto::Ge1xGripperSetForceRequest>(
      "ge1x_gripper/set_force", [this](dto::Ge1xGripperSetForceRequest& req) -> Reply {
        if (auto err = checkForce(req.force)) return err;
        return writeRegister(req.connectionId, reg::kForce, static_cast<int16_t>(req.force));
      });
  gateway_.Register<dto::Ge1xGripperSetSpeedRequest>(
      "ge1x_gripper/set_speed", [this](dto::Ge1xGripperSetSpeedRequest& req) -> Reply {
        if (auto err = checkSpeed(req.speed)) return err;
        return writeRegister(req.connectionId, reg::kSpeed, static_cast<int16_t>(req.speed));
      });
  gateway_.Register<dto::Ge1xGripperEmptyRequest>(
      "ge1x_gripper/driver_enable",
      [this](dto::Ge1xGripperEmptyRequest& req) -> Reply { return driverEnableRequest(req.connectionId); });
  gateway_.Register<dto::Ge1xGripperEmptyRequest>(
      "ge1x_gripper/driver_disable",
      [this](dto::Ge1xGripperEmptyRequest& req) -> Reply { return driverDisableRequest(req.connectionId); });
  gateway_.Register<dto::Ge1xGripperEmptyRequest>(
      "ge1x_gripper/calibrate",
      [this](dto::Ge1xGripperEmptyRequest& req) -> Reply { return calibrateRequest(req.connectionId); });
  gateway_.Register<dto::Ge1xGripperActivatePresetRequest>(
      "ge1x_gripper/activate_preset", [this](dto::Ge1xGripperActivatePresetRequest& req) -> Reply {
        return activatePresetRequest(req.connectionId, req.presetNumber, req.waitUntilIdle);
      });
  gateway_.Register<dto::Ge1xGripperSetPresetRequest>(
      "ge1x_gripper/set_preset", [this](dto::Ge1xGripperSetPresetRequest& req) -> Reply {
        return setPresetRequest(req.connectionId, req.presetNumber, req.position, req.force, req.speed,
                                req.saveToFlash);
      });
  // Only the error of the result goes back to the host, which is not told whether the value was
  // different.
  gateway_.Register<dto::Ge1xGripperSetHomeDirectionRequest>(
      "ge1x_gripper/set_home_direction", [this](dto::Ge1xGripperSetHomeDirectionRequest& req) -> Reply {
        return setIfDifferent(req.connectionId, reg::kHomeDirection, static_cast<int16_t>(req.direction),
                              req.saveToFlash)
            .err;
      });
  gateway_.Register<dto::Ge1xGripperSetAutoHomeRequest>(
      "ge1x_gripper/set_auto_home", [this](dto::Ge1xGripperSetAutoHomeRequest& req) -> Reply {
        return setIfDifferent(req.connectionId, reg::kAutoHome, req.enabled ? 1 : 0, req.saveToFlash).err;
      });
  gateway_.Register<dto::Ge1xGripperSetIoEnabledRequest>(
      "ge1x_gripper/set_io_enabled", [this](dto::Ge1xGripperSetIoEnabledRequest& req) -> Reply {
        return setIfDifferent(req.connectionId, reg::kIoEnabled, req.enabled ? 1 : 0, req.saveToFlash).err;
      });
  gateway_.Register<dto::Ge1xGripperSetIoInputFilterRequest>(
      "ge1x_gripper/set_io_input_filter", [this](dto::Ge1xGripperSetIoInputFilterRequest& req) -> Reply {
        // Without the upper limit the cast to 16 bits would wrap: 40000 would be written as
        // -25536.
        if (req.duration < 0 || req.duration > 32767) {
          return errors::ErrInvalidArgument(utils::Sprintf("Duration must be between 0 and %d", 32767));
        }
        return setIfDifferent(req.connectionId, reg::kIoInputFilter, static_cast<int16_t>(req.duration),
                              req.saveToFlash)
            .err;
      });
}

}  // namespace ge1xgripper
