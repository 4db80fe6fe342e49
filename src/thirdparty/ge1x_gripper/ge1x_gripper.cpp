/*
 * Serves the gripper's request paths and turns each one into single-register Modbus transactions
 * on a connection named by an integer handle. A request passes from its handler through
 * readRegister or writeRegister, which look the handle up, log the transfer and translate client
 * errors into library errors. Raw values are then checked against their known range before they
 * become a state, an error code or a scaled number. An open request has to succeed first, because
 * it alone creates handles; closing stops the line but keeps the handle, and freeing removes it.
 * The connection table is shared by all requests, and closes that follow a free run on background
 * threads which the manager waits for when it is destroyed.
 */
#include "thirdparty/ge1x_gripper/ge1x_gripper.h"

#include <system_error>

#include "dto/requests_generic.h"
#include "dto/requests_gripper.h"
#include "errors/errors_detail.h"
#include "gateway/common.h"
#include "logging/log.h"
#include "utils/format.h"

namespace ge1xgripper {
namespace {

// Shown for both busy texts that openRequest recognises, in place of the client's own short
// wording.
constexpr const char* kBusyMessage =
    "Cannot open serial port: Port is likely already opened by another application. Please close the "
    "application that is using the port.";
constexpr const char* kProbeFailed =
    "Failed to communicate with GE1x Gripper. Ensure the port is correct and that the gripper is connected.";

// The kind decides the error type the host sees, and code in this library depends on it too:
// saveToFlash keeps polling only while the mapped type is RequestTimeout. Kinds without a case of
// their own become an internal error that carries the client's text.
errors::Err mapModbusError(const ClientError& e) {
  switch (e.kind) {
    case ClientError::kTimeout:
      return errors::NewError(dto::Errors::RequestTimeout, "Device has not responded in given timeout");
    case ClientError::kIllegalAddress:
      return errors::ErrInvalidArgument("Invalid register address");
    case ClientError::kIllegalValue:
      return errors::ErrInvalidArgument("Invalid data");
    default:
      return errors::ErrInternal(e.text);
  }
}

// A register address given by the host as a 16-bit address.
std::pair<uint16_t, errors::Err> convertRegisterAddressArg(int32_t address) {
  // The check comes before the narrowing cast, which would otherwise wrap: 65536 would silently
  // become register 0.
  if (address < 0 || address > 0xFFFF) {
    return {0, errors::ErrInvalidArgument(utils::Sprintf("Register address must be between 0 and %X", 0xFFFF))};
  }
  return {static_cast<uint16_t>(address), nullptr};
}

}  // namespace

// Expects the guard to be locked and returns with it locked again, but releases it in between, so
// the task list may have changed by the time this returns. Finished entries are moved to a local
// list first, so no other caller can join the same thread twice.
void backgroundTasks::JoinFinished(std::unique_lock<std::mutex>& guard) {
  std::list<task> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The successor is taken before the splice, because afterwards the iterator belongs to the
    // other list and would continue there.
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  guard.unlock();
  // These threads set their flag as their last step under the lock, so each join only waits for a
  // thread that is about to exit.
  for (task& t : finished) t.thread.join();
  guard.lock();
}

// Starts fn on its own thread, or runs it on the calling thread when no thread can be created. The
// lock is held until the thread handle is stored in its entry, so a very quick task cannot be
// marked done, and be joined by someone else, before its handle is in place.
void backgroundTasks::Run(std::function<void()> fn) {
  std::unique_lock guard(lock_);
  JoinFinished(guard);
  auto it = tasks_.emplace(tasks_.end());
  try {
    // The list iterator stays valid when the entry is spliced into another list, so the thread can
    // still mark its entry after WaitAll has taken it over. fn is captured by copy because the
    // fallback below needs it if the thread does not start.
    it->thread = std::thread([this, it, fn] {
      try {
        // An exception leaving a thread function would terminate the process, so it is swallowed
        // here and the task still counts as done.
        fn();
      } catch (...) {
      }
      std::lock_guard done(lock_);
      it->done = true;
    });
  } catch (const std::system_error&) {
    // The entry has no thread to join, so it must go before anyone waits on it. The lock is
    // released before fn runs, so a slow task does not hold up others.
    tasks_.erase(it);
    guard.unlock();
    fn();
  }
}

// Takes the whole list in one step and joins outside the lock, since tasks still running need that
// lock to set their flag; joining with it held would deadlock. The entries live in the local list
// until their threads have ended. Tasks started after the splice are not waited for.
void backgroundTasks::WaitAll() {
  std::unique_lock guard(lock_);
  std::list<task> all;
  all.splice(all.end(), tasks_);
  guard.unlock();
  for (task& t : all) t.thread.join();
}

// Builds a message with the register and the signed value: 7 read from 0x0200 as "Homing State"
// gives "Homing State - Reading register 0x0200: 7".
errors::Err makeInvalidResponseError(uint16_t address, int16_t value, const std::string& name) {
  return errors::ErrInvalidResponse(name, utils::Sprintf("%s - Reading register 0x%04X: %d", name.c_str(),
                                                         static_cast<unsigned>(address), static_cast<int>(value)));
}

// Hands out a shared reference, so the client stays alive for the caller's transaction even if
// another thread frees the handle meanwhile.
std::pair<std::shared_ptr<modbusClient>, errors::Err> Ge1xGripperManager::getConnection(int32_t handle) {
  auto client = connections_->Load(handle);
  if (!client) return {nullptr, errors::NewError(dto::Errors::ConnectionClosed, "Connection has been closed")};
  return {*client, nullptr};
}

// Looks up the client, runs one transaction and returns the value as signed. On an error the value
// is 0 and carries no meaning, so callers have to test the error first.
std::pair<int16_t, errors::Err> Ge1xGripperManager::readRegister(int32_t handle, uint16_t address) {
  auto [client, err] = getConnection(handle);
  if (err) return {0, err};
  logging::Printf("Modbus RTU TX: Read Register 0x%04X", static_cast<unsigned>(address));
  uint16_t raw = 0;
  if (ClientError e = client->ReadRegister(address, raw)) return {0, mapModbusError(e)};
  // Registers travel as unsigned 16-bit words; 0xFFFF becomes -1 here, which the homing and
  // gripping checks accept as a valid value.
  const auto value = static_cast<int16_t>(raw);
  logging::Printf("Modbus RTU RX: Data %d", static_cast<int>(value));
  return {value, nullptr};
}

// The signed value is sent as its 16-bit pattern, so -1 goes out as 0xFFFF. Success means the
// device answered the write, not that a movement it started has ended.
errors::Err Ge1xGripperManager::writeRegister(int32_t handle, uint16_t address, int16_t value) {
  auto [client, err] = getConnection(handle);
  if (err) return err;
  logging::Printf("Modbus RTU TX: Write Register 0x%04X - Data %d", static_cast<unsigned>(address),
                  static_cast<int>(value));
  if (ClientError e = client->WriteRegister(address, static_cast<uint16_t>(value))) return mapModbusError(e);
  return nullptr;
}

// Checks the arguments, opens the line, sets the unit and proves with one read that a device
// answers. Each failure after the open closes the port again, so a failed attempt does not leave
// it taken.
std::pair<int32_t, errors::Err> Ge1xGripperManager::openRequest(const std::string& portName, int32_t deviceAddress,
                                                                int32_t timeout) {
  if (deviceAddress < 1 || deviceAddress > 247) {
    return {0, errors::ErrInvalidArgument("Device address must be between 1 and 247")};
  }
  if (timeout <= 0) return {0, errors::ErrInvalidArgument("Timeout must be a positive integer")};
  logging::Printf("Opening Modbus RTU connection on port %s with device address %d", portName.c_str(),
                  deviceAddress);
  const std::string address = portName.find("://") != std::string::npos ? portName : "rtu://" + portName;
  auto [client, createErr] = modbusClient::Create(address, timeout);
  if (createErr) {
    return {0, errors::ErrConnectionFailed("Failed to create GE1x Gripper connection: " + createErr.text)};
  }
  if (ClientError e = client->Open()) {
    // Busy ports are recognised by text, as the client reports them with the general kind. The
    // first text has to stay equal to modbusClient::kBusyText, or a busy port would be reported as
    // a plain connection failure.
    if (e.text == "resource busy" || e.text == "Access is denied.") return {0, errors::ErrSerialPortBusy(kBusyMessage)};
    return {0, errors::ErrConnectionFailed("Failed to open GE1x Gripper connection: " + e.text)};
  }
  if (ClientError e = client->SetUnit(deviceAddress)) {
    client->Close();
    return {0, errors::ErrConnectionFailed("Failed to set GE1x Gripper Device Address: " + e.text)};
  }
  // Stored before the probe because readRegister works on handles. The caller does not know the
  // handle yet, so a failed probe can withdraw it unnoticed.
  const int32_t handle = connections_->Store(client);
  // Only the error matters, not the value. Opening a serial port succeeds without any device
  // attached, so this is the first step that notices a wrong port or device address.
  if (auto [probe, err] = readRegister(handle, reg::kProbe); err) {
    (void)probe;
    client->Close();
    connections_->Delete(handle);
    return {0, errors::ErrConnectionFailed(kProbeFailed)};
  }
  return {handle, nullptr};
}

// Succeeds for an unknown handle and for a line already closed, so it can be repeated. The table
// entry stays, and later register requests reach the closed client and fail with its error until
// the handle is freed.
errors::Err Ge1xGripperManager::closeRequest(int32_t handle) {
  auto client = connections_->Load(handle);
  if (!client) return nullptr;
  // Closing cannot fail with this client: the line is released whatever
  // the port answers.
  (*client)->Close();
  return nullptr;
}

// Removes the handle at once, so new requests get ConnectionClosed, and leaves the close to a
// background thread. Close may have to wait for a transaction in progress, up to its response
// timeout, and the caller is spared that. An unknown handle is ignored.
void Ge1xGripperManager::freeRequest(int32_t handle) {
  auto client = connections_->Delete(handle);
  if (!client) return;
  // A request still running on this connection holds its own reference;
  // the close waits for its transaction in progress, and the last owner
  // frees the client.
  closes_.Run([c = std::move(*client)] { c->Close(); });
}

// Accepts -1 to 2; a value such as 5 becomes an invalid response error instead of reaching
// getState.
std::pair<int16_t, errors::Err> Ge1xGripperManager::getHomingState(int32_t handle) {
  auto [value, err] = readRegister(handle, reg::kHomingState);
  if (err) return {0, err};
  if (value < -1 || value > 2) return {0, makeInvalidResponseError(reg::kHomingState, value, "Homing State")};
  return {value, nullptr};
}

// Accepts -1 to 3, one value more than the homing state. Each value in this range needs a case in
// getState.
std::pair<int16_t, errors::Err> Ge1xGripperManager::getGrippingState(int32_t handle) {
  auto [value, err] = readRegister(handle, reg::kGrippingState);
  if (err) return {0, err};
  if (value < -1 || value > 3) return {0, makeInvalidResponseError(reg::kGrippingState, value, "Gripping State")};
  return {value, nullptr};
}

// Combines two registers into one state. Homing is read first and settles the result for -1, 0 and
// 2, so the gripping register is read only when homing is 1. Homing 1 with gripping 0 gives
// Moving, and homing 1 with gripping 2 gives ObjectDetected. The state returned with an error is a
// filler.
std::pair<dto::ProductGe1xGripperState, errors::Err> Ge1xGripperManager::getState(int32_t handle) {
  using S = dto::ProductGe1xGripperState;
  auto [homing, err] = getHomingState(handle);
  if (err) return {S::NoReferencePosition, err};
  if (homing == -1 || homing == 0) return {S::NoReferencePosition, nullptr};
  if (homing == 2) return {S::Homing, nullptr};
  auto [gripping, gerr] = getGrippingState(handle);
  if (gerr) return {S::NoReferencePosition, gerr};
  // The range checks leave only homing 1 and gripping -1 to 3 at this point, so the internal error
  // at the end is reached only if an accepted range grows without a matching case here.
  if (homing == 1) {
    switch (gripping) {
      case -1:
        return {S::NoReferencePosition, nullptr};
      case 0:
        return {S::Moving, nullptr};
      case 1:
        return {S::Idle, nullptr};
      case 2:
        return {S::ObjectDetected, nullptr};
      case 3:
        return {S::ObjectDropped, nullptr};
      default:
        break;
    }
  }
  return {S::NoReferencePosition, errors::ErrInternal("Invalid Gripper State")};
}

// The cast alone accepts any number, so EnumHas decides whether the code is known; an unknown one
// is reported with its raw value. None returned with an error does not mean that the gripper is
// free of errors.
std::pair<dto::ProductGe1xGripperError, errors::Err> Ge1xGripperManager::getError(int32_t handle) {
  auto [value, err] = readRegister(handle, reg::kErrorCode);
  if (err) return {dto::ProductGe1xGripperError::None, err};
  const auto code = static_cast<dto::ProductGe1xGripperError>(value);
  if (!dto::EnumHas(code)) {
    return {dto::ProductGe1xGripperError::None, makeInvalidResponseError(reg::kErrorCode, value, "Error")};
  }
  return {code, nullptr};
}

// The handlers keep a pointer to this manager, so it has to stay alive and in place as long as the
// gateway can call them.
void Ge1xGripperManager::Register() {
  using gateway::Reply;
  // Handlers capture this helper by copy, since they run long after this method has returned.
  auto intReply = [](int32_t v) {
    auto r = std::make_unique<dto::IntResponse>();
    r->value = v;
    return Reply(std::move(r));
  };
  gateway_.Register<dto::Ge1xGripperOpenConnectionRequest, dto::IntResponse>(
      "ge1x_gripper/open_connection", [this, intReply](dto::Ge1xGripperOpenConnectionRequest& req) -> Reply {
        auto [handle, err] = openRequest(req.portName, req.deviceAddress, req.timeout);
        if (err) return err;
        return intReply(handle);
      });
  gateway_.Register<dto::Ge1xGripperEmptyRequest>(
      "ge1x_gripper/close_connection",
      [this](dto::Ge1xGripperEmptyRequest& req) -> Reply { return closeRequest(req.connectionId); });
  gateway_.Register<dto::Ge1xGripperEmptyRequest>("ge1x_gripper/free_connection",
                                                  [this](dto::Ge1xGripperEmptyRequest& req) -> Reply {
                                                    freeRequest(req.connectionId);
                                                    return {};
                                                  });
  gateway_.Register<dto::Ge1xGripperReadRegisterRequest, dto::IntResponse>(
      "ge1x_gripper/read_register", [this, intReply](dto::Ge1xGripperReadRegisterRequest& req) -> Reply {
        auto [address, aerr] = convertRegisterAddressArg(req.registerAddress);
        if (aerr) return aerr;
        auto [value, err] = readRegister(req.connectionId, address);
        if (err) return err;
        return intReply(value);
      });
  gateway_.Register<dto::Ge1xGripperWriteRegisterRequest>(
      "ge1x_gripper/write_register", [this](dto::Ge1xGripperWriteRegisterRequest& req) -> Reply {
        auto [address, aerr] = convertRegisterAddressArg(req.registerAddress);
        if (aerr) return aerr;
        // Checked before the narrowing cast. A host that wants the bit pattern 0xFFFF must pass
        // -1, as 65535 is refused.
        if (req.data < -32768 || req.data > 32767) {
          return errors::ErrInvalidArgument(
              utils::Sprintf("Data must fit in a signed 16-bit integer (%d to %d)", -32768, 32767));
        }
        return writeRegister(req.connectionId, address, static_cast<int16_t>(req.data));
      });
  gateway_.Register<dto::Ge1xGripperEmptyRequest, dto::Ge1xGripperGetStateResponse>(
      "ge1x_gripper/get_state", [this](dto::Ge1xGripperEmptyRequest& req) -> Reply {
        auto [state, err] = getState(req.connectionId);
        if (err) return err;
        auto r = std::make_unique<dto::Ge1xGripperGetStateResponse>();
        r->value = state;
        return r;
      });
  gateway_.Register<dto::Ge1xGripperEmptyRequest, dto::Ge1xGripperGetErrorResponse>(
      "ge1x_gripper/get_error", [this](dto::Ge1xGripperEmptyRequest& req) -> Reply {
        auto [code, err] = getError(req.connectionId);
        if (err) return err;
        auto r = std::make_unique<dto::Ge1xGripperGetErrorResponse>();
        r->value = code;
        return r;
      });
  gateway_.Register<dto::Ge1xGripperEmptyRequest>(
      "ge1x_gripper/clear_error", [this](dto::Ge1xGripperEmptyRequest& req) -> Reply {
        return writeRegister(req.connectionId, reg::kClearError, 1);
      });
  // True only for homing state 1. A homing run in progress (2) answers false rather than an error.
  gateway_.Register<dto::Ge1xGripperEmptyRequest, dto::BoolResponse>(
      "ge1x_gripper/is_homed", [this](dto::Ge1xGripperEmptyRequest& req) -> Reply {
        auto [homing, err] = getHomingState(req.connectionId);
        if (err) return err;
        auto r = std::make_unique<dto::BoolResponse>();
        r->value = homing == 1;
        return r;
      });
  gateway_.Register<dto::Ge1xGripperEmptyRequest, dto::DoubleResponse>(
      "ge1x_gripper/get_position", [this](dto::Ge1xGripperEmptyRequest& req) -> Reply {
        auto [value, err] = readRegister(req.connectionId, reg::kPosition);
        if (err) return err;
        auto r = std::make_unique<dto::DoubleResponse>();
        // The register counts in tenths, so 253 is returned as 25.3; positionValue applies the
        // same scale in the other direction.
        r->value = value / 10.0;
        return r;
      });
  gateway_.Register<dto::Ge1xGripperEmptyRequest, dto::IntResponse>(
      "ge1x_gripper/get_current", [this, intReply](dto::Ge1xGripperEmptyRequest& req) -> Reply {
        auto [value, err] = readRegister(req.connectionId, reg::kCurrent);
        if (err) return err;
        return intReply(value);
      });
  // A register value of 0 is reported as 1. At the upper end the sum wraps, so 32767 is reported
  // as -32768.
  gateway_.Register<dto::Ge1xGripperEmptyRequest, dto::IntResponse>(
      "ge1x_gripper/get_io_input_preset_number", [this, intReply](dto::Ge1xGripperEmptyRequest& req) -> Reply {
        auto [value, err] = readRegister(req.connectionId, reg::kIoInputPreset);
        if (err) return err;
        // Counted from 1 at the interface; the sum stays in 16 bits.
        return intReply(static_cast<int16_t>(static_cast<uint16_t>(value) + 1u));
      });
  registerMovementPaths();
}

// Registration runs once the manager has its final heap address; handing the unique_ptr on does
// not move the object, so the pointers held by the handlers stay valid.
std::unique_ptr<Ge1xGripperManager> NewGe1xGripperManager(ioc::GatewayManager& gateway,
                                                          std::unique_ptr<Connections> connections) {
  auto m = std::make_unique<Ge1xGripperManager>(gateway, std::move(connections));
  m->Register();
  return m;
}

}  // namespace ge1xgripper
