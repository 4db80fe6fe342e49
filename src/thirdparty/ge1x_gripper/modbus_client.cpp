/*
 * Wraps one libmodbus RTU context and turns its return codes and errno values into ClientError.
 * Create only prepares the context; Open then takes the port, SetUnit picks the device, and
 * register transactions follow until Close. One mutex covers the context and the open flag, so a
 * close and a transaction cannot overlap.
 */
#include "thirdparty/ge1x_gripper/modbus_client.h"

#include <modbus/modbus.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

namespace ge1xgripper {
namespace {

constexpr const char* kScheme = "rtu://";

std::string ErrnoText(int err) { return modbus_strerror(err); }

}  // namespace

std::pair<std::shared_ptr<modbusClient>, ClientError> modbusClient::Create(const std::string& address,
                                                                           int32_t responseTimeoutMs) {
  const std::string scheme(kScheme);
  if (address.compare(0, scheme.size(), scheme) != 0) {
    return {nullptr, {ClientError::kOther, "unsupported address " + address + ", expected " + scheme + "<port>"}};
  }
  const std::string device = address.substr(scheme.size());
  if (device.empty()) return {nullptr, {ClientError::kOther, "no serial port in address " + address}};
  modbus_t* ctx = modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
  if (!ctx) return {nullptr, {ClientError::kOther, ErrnoText(errno)}};
  // The constructor is private, so make_shared cannot be used. From here on the client owns the
  // context and frees it on the error return below.
  std::shared_ptr<modbusClient> client(new modbusClient(ctx));
  // libmodbus takes seconds and microseconds separately, so 1500 ms becomes 1 and 500000. A value
  // of zero or less is raised to 1 ms.
  const uint32_t ms = responseTimeoutMs > 0 ? static_cast<uint32_t>(responseTimeoutMs) : 1u;
  if (modbus_set_response_timeout(ctx, ms / 1000, (ms % 1000) * 1000) != 0) {
    return {nullptr, {ClientError::kOther, ErrnoText(errno)}};
  }
  return {client, {}};
}

// No lock is needed, as the last owner is gone. The port is closed first because modbus_free does
// not close it.
modbusClient::~modbusClient() {
  CloseLocked();
  modbus_free(ctx_);
}

ClientError modbusClient::LastError(int err) const {
  switch (err) {
    case ETIMEDOUT:
      return {ClientError::kTimeout, "request timed out"};
    case EMBXILADD:
      return {ClientError::kIllegalAddress, "illegal data address"};
    case EMBXILVAL:
      return {ClientError::kIllegalValue, "illegal data value"};
    default:
      return {ClientError::kOther, ErrnoText(err)};
  }
}

// Opening an open client succeeds without doing anything. Each failure after the connect closes
// the port again, with errno saved first because the close may change it.
ClientError modbusClient::Open() {
  std::lock_guard guard(lock_);
  if (open_) return {};
  if (modbus_connect(ctx_) != 0) {
    const int err = errno;
    if (err == EBUSY) return {ClientError::kOther, kBusyText};
    return {ClientError::kOther, ErrnoText(err)};
  }
  const int fd = modbus_get_socket(ctx_);
  // The client waits for replies with select(), which cannot watch a
  // descriptor beyond FD_SETSIZE.
  if (fd >= FD_SETSIZE) {
    modbus_close(ctx_);
    return {ClientError::kOther, "too many open files for a serial port"};
  }
  // A port already taken by another client, here or in another process, is
  // refused; others who open it later without locking get EBUSY.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    modbus_close(ctx_);
    if (err == EWOULDBLOCK) return {ClientError::kOther, kBusyText};
    return {ClientError::kOther, ErrnoText(err)};
  }
  (void)ioctl(fd, TIOCEXCL);
  open_ = true;
  return {};
}

// Only stores the address in the context and sends nothing, so a wrong device shows up at the
// first transaction.
ClientError modbusClient::SetUnit(int32_t unit) {
  std::lock_guard guard(lock_);
  if (modbus_set_slave(ctx_, unit) != 0) return LastError(errno);
  return {};
}

ClientError modbusClient::ReadRegister(uint16_t address, uint16_t& value) {
  std::lock_guard guard(lock_);
  if (!open_) return {ClientError::kOther, "serial port is closed"};
  // The library returns the number of registers read, so anything but 1 is a failure.
  if (modbus_read_registers(ctx_, address, 1, &value) != 1) return LastError(errno);
  return {};
}

ClientError modbusClient::WriteRegister(uint16_t address, uint16_t value) {
  std::lock_guard guard(lock_);
  if (!open_) return {ClientError::kOther, "serial port is closed"};
  if (modbus_write_register(ctx_, address, value) != 1) return LastError(errno);
  return {};
}

void modbusClient::Close() {
  std::lock_guard guard(lock_);
  CloseLocked();
}

// Callers hold the lock, except the destructor. Exclusive mode is lifted while the descriptor is
// still open; closing it also drops the flock.
void modbusClient::CloseLocked() {
  if (!open_) return;
  const int fd = modbus_get_socket(ctx_);
  (void)ioctl(fd, TIOCNXCL);
  modbus_close(ctx_);
  open_ = false;
}

}  // namespace ge1xgripper
