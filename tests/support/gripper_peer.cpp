/*
 * Answers Modbus RTU requests on a pseudo-terminal from a register table and takes that table
 * through simulated motions. The constructor opens the terminal, fills the table and starts the
 * thread last; Serve() runs there, waits for requests and passes them to Handle(), which checks,
 * logs and answers them and then applies their effect. A motion has no clock: a write starts it
 * and reads of 0x0200 or 0x0201 advance it. The thread and the test's calls share the table, the
 * log and the settings under mu_.
 */
#include "support/gripper_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

namespace testsupport {
namespace {

// The table covers this whole range, 1040 registers; Handle() refuses single reads and writes that
// fall in its gaps.
constexpr uint16_t kFirst = 0x0100;
constexpr uint16_t kLast = 0x050F;

const std::set<uint16_t>& KnownRegisters() {
  static const std::set<uint16_t> known = [] {
    std::set<uint16_t> s = {0x0100, 0x0101, 0x0103, 0x0104, 0x0200, 0x0201, 0x0202, 0x0204, 0x0205,
                            0x0300, 0x0301, 0x0302, 0x0400, 0x0402, 0x0411, 0x0412, 0x0502, 0x0503,
                            0x0504, 0x050F};
    for (uint16_t a = 0x0405; a <= 0x0410; a++) s.insert(a);
    return s;
  }();
  return known;
}

}  // namespace

GripperPeer::GripperPeer(int unit) : unit_(unit) {
  // The other side can be opened by name only after grantpt and unlockpt have succeeded.
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return;
  }
  port_ = ptsname(master_);
  // Held open so that the terminal stays up while the library's side is
  // closed; raw, so nothing is echoed or translated before the library
  // sets the line up.
  slaveHold_ = open(port_.c_str(), O_RDWR | O_NOCTTY);
  termios tios{};
  if (slaveHold_ >= 0 && tcgetattr(slaveHold_, &tios) == 0) {
    cfmakeraw(&tios);
    tcsetattr(slaveHold_, TCSANOW, &tios);
  }
  ctx_ = modbus_new_rtu(port_.c_str(), 115200, 'N', 8, 1);
  map_ = modbus_mapping_new_start_address(0, 0, 0, 0, kFirst, kLast - kFirst + 1, 0, 0);
  if (!ctx_ || !map_) {
    ADD_FAILURE() << "cannot build the Modbus server";
    return;
  }
  modbus_set_slave(ctx_, unit_);
  // The context gets the master side that is already open instead of connecting, so it never opens
  // port_ itself.
  modbus_set_socket(ctx_, master_);
  SetLocked(0x0200, 0);      // not referenced
  SetLocked(0x0201, -1);
  SetLocked(0x0204, 120);    // motor current
  SetLocked(0x0302, 0x1234);
  for (int p = 0; p < 4; p++) {
    SetLocked(0x0405 + 3 * p, 0);
    SetLocked(0x0406 + 3 * p, 50);
    SetLocked(0x0407 + 3 * p, 50);
  }
  SetLocked(0x0411, 10);
  // Started last: the thread uses the context and the table, and the register values above are set
  // without the lock.
  thread_ = std::thread([this] { Serve(); });
}

GripperPeer::~GripperPeer() {
  // The thread uses ctx_, map_ and master_, so it must end before they are released. The checks
  // allow for a constructor that returned early.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (ctx_) modbus_free(ctx_);  // the socket is ours, closed below
  if (map_) modbus_mapping_free(map_);
  if (slaveHold_ >= 0) close(slaveHold_);
  if (master_ >= 0) close(master_);
}

// The caller holds mu_, and the address must lie between kFirst and kLast, since it indexes the
// table directly: 0x0201 is entry 0x0101. Negative values survive the casts, so -1 is stored as
// 0xFFFF and read back as -1.
int16_t GripperPeer::RegLocked(uint16_t address) const {
  return static_cast<int16_t>(map_->tab_registers[address - kFirst]);
}
void GripperPeer::SetLocked(uint16_t address, int16_t value) {
  map_->tab_registers[address - kFirst] = static_cast<uint16_t>(value);
}

int16_t GripperPeer::Get(uint16_t address) {
  std::lock_guard g(mu_);
  return RegLocked(address);
}
void GripperPeer::Set(uint16_t address, int16_t value) {
  std::lock_guard g(mu_);
  SetLocked(address, value);
}
std::vector<GripperPeer::Access> GripperPeer::Log() {
  std::lock_guard g(mu_);
  return log_;
}
std::vector<std::pair<uint16_t, int16_t>> GripperPeer::Writes() {
  std::lock_guard g(mu_);
  std::vector<std::pair<uint16_t, int16_t>> out;
  for (const Access& a : log_)
    if (a.write) out.emplace_back(a.address, a.value);
  return out;
}
void GripperPeer::ClearLog() {
  std::lock_guard g(mu_);
  log_.clear();
}
void GripperPeer::SetMotionPolls(int polls) {
  std::lock_guard g(mu_);
  motionPolls_ = polls;
}
void GripperPeer::SetErrorAfterMotion(int16_t code) {
  std::lock_guard g(mu_);
  errorAfterMotion_ = code;
}
void GripperPeer::SetObjectInTheWay(bool on) {
  std::lock_guard g(mu_);
  objectInTheWay_ = on;
}
void GripperPeer::SetSilentSaveReads(int reads) {
  std::lock_guard g(mu_);
  silentSaveReads_ = reads;
}
void GripperPeer::SetSilent(bool on) {
  std::lock_guard g(mu_);
  silent_ = on;
}
int GripperPeer::StatePolls() {
  std::lock_guard g(mu_);
  return statePolls_;
}

bool GripperPeer::Known(uint16_t address) const { return KnownRegisters().count(address) > 0; }

bool GripperPeer::ValidValue(uint16_t address, int16_t v) const {
  switch (address) {
    case 0x0100:
      return v == 1 || v == 0xA5;
    case 0x0101:
      return v >= 20 && v <= 100;
    case 0x0103:
      return v >= 0 && v <= 1000;
    case 0x0104:
      return v >= 1 && v <= 100;
    case 0x0400:
      return v >= 1 && v <= 4;
    case 0x0301:
    case 0x0402:
    case 0x0504:
    case 0x050F:
    case 0x0502:
    case 0x0503:
    case 0x0300:
      return v == 0 || v == 1;
    case 0x0411:
      return v >= 0;
    default:
      break;
  }
  // The groups of three repeat the limits of 0x0103, 0x0101 and 0x0104 in that order. For 0x040B
  // the offset is 6 and 6 % 3 is 0, so 0 to 1000 is allowed.
  if (address >= 0x0405 && address <= 0x0410) {
    switch ((address - 0x0405) % 3) {
      case 0:
        return ValidValue(0x0103, v);
      case 1:
        return ValidValue(0x0101, v);
      default:
        return ValidValue(0x0104, v);
    }
  }
  return false;  // read-only
}

// Replaces any motion under way and restarts the count; 0x0201 reads 0 until the motion ends.
void GripperPeer::StartMotion(int16_t target) {
  motion_ = Motion::kMove;
  motionTarget_ = target;
  motionLeft_ = motionPolls_;
  SetLocked(0x0201, 0);
}

// Runs before the state read is answered, so the read that ends a motion already reports the end.
// With 3 polls the count goes 2, 1, 0: two reads see the motion running and the third sees it
// finished. A count of 0 ends at the first read too.
void GripperPeer::AdvanceMotion() {
  if (motion_ == Motion::kNone || --motionLeft_ > 0) return;
  if (motion_ == Motion::kHoming) {
    SetLocked(0x0200, 1);
    SetLocked(0x0201, 1);
    SetLocked(0x0202, 0);
  } else if (objectInTheWay_) {
    // Stops halfway, so a target of 600 leaves 300 in 0x0202.
    SetLocked(0x0202, static_cast<int16_t>(motionTarget_ / 2));
    SetLocked(0x0201, 2);
  } else {
    SetLocked(0x0202, motionTarget_);
    SetLocked(0x0201, 1);
  }
  if (errorAfterMotion_) SetLocked(0x0205, errorAfterMotion_);
  motion_ = Motion::kNone;
}

void GripperPeer::Handle(const uint8_t* req, int length) {
  // Held until the effects of a write are applied as well, so a test that has its answer and then
  // calls Get() or Log() sees them.
  std::lock_guard g(mu_);
  if (silent_) return;
  const int function = req[1];
  // Byte 0 is the unit, byte 1 the function; two big-endian words follow. The second is the value
  // of a write but the register count of a read, which must be 1.
  const auto address = static_cast<uint16_t>(req[2] << 8 | req[3]);
  const auto value = static_cast<int16_t>(req[4] << 8 | req[5]);
  if (function == MODBUS_FC_READ_HOLDING_REGISTERS) {
    if (!Known(address) || value != 1) {
      modbus_reply_exception(ctx_, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      return;
    }
    // A negative count is never used up, so these reads stay unanswered until another save sets a
    // new count.
    if (address == 0x0300 && silentLeft_ != 0) {
      if (silentLeft_ > 0) silentLeft_--;
      return;
    }
    if (address == 0x0200 || address == 0x0201) {
      statePolls_++;
      AdvanceMotion();
    }
    log_.push_back({false, address, RegLocked(address)});
    modbus_reply(ctx_, req, length, map_);
    return;
  }
  if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    if (!Known(address)) {
      modbus_reply_exception(ctx_, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      return;
    }
    if (!ValidValue(address, value)) {
      modbus_reply_exception(ctx_, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      return;
    }
    log_.push_back({true, address, value});
    // The reply also stores the value in the table, so the effects below come after it and may
    // overwrite registers.
    modbus_reply(ctx_, req, length, map_);
    switch (address) {
      case 0x0100:  // homing, or calibration
        motion_ = Motion::kHoming;
        motionLeft_ = motionPolls_;
        SetLocked(0x0200, 2);
        break;
      case 0x0103:
        StartMotion(value);
        break;
      case 0x0400:
        // Value 3 selects 0x0405 + 6 = 0x040B and moves to the target held there.
        StartMotion(RegLocked(static_cast<uint16_t>(0x0405 + 3 * (value - 1))));
        break;
      case 0x0502:
        // Only a move is cut short; a homing runs on. 0x0202 keeps the value it had before the
        // move.
        if (motion_ == Motion::kMove) {
          motion_ = Motion::kNone;
          SetLocked(0x0201, 1);
        }
        break;
      case 0x0503:
        SetLocked(0x0205, 0);
        break;
      case 0x0300:
        silentLeft_ = silentSaveReads_;
        break;
      default:
        break;
    }
    return;
  }
  // Other functions are left to libmodbus and skip the checks and the log above.
  modbus_reply(ctx_, req, length, map_);
}

void GripperPeer::Serve() {
  uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    // The time limit lets the loop notice stop_ within about 20 ms when no request comes.
    const int n = poll(&p, 1, 20);
    if (n <= 0 || !(p.revents & POLLIN)) {
      // A hang-up or error makes poll return at once, so this pause keeps the loop from spinning.
      if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const int rc = modbus_receive(ctx_, req);
    // 0 means a request for another unit and -1 a failed receive; neither gets an answer.
    if (rc > 0) Handle(req, rc);
  }
}

}  // namespace testsupport
