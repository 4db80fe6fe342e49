// One Modbus RTU client on a serial line: single-register reads (function 3)
// and writes (function 6) to one unit. Every operation holds the client's
// lock, so one transaction runs at a time and closing waits for the
// transaction in progress. After Close every transaction fails at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

typedef struct _modbus modbus_t;

namespace ge1xgripper {

// A failed operation of the client. The kinds that callers tell apart have
// their own value; everything else is kOther with the text.
struct ClientError {
  enum Kind { kNone, kTimeout, kIllegalAddress, kIllegalValue, kOther };
  Kind kind = kNone;
  std::string text;
  explicit operator bool() const { return kind != kNone; }
};

class modbusClient {
 public:
  // The text of an open failure caused by a port that another holder has
  // open exclusively.
  static constexpr const char* kBusyText = "resource busy";

  // A client for an address "rtu://<serial device>" at 115200 baud, 8 data
  // bits, no parity, 1 stop bit, answering within responseTimeoutMs.
  static std::pair<std::shared_ptr<modbusClient>, ClientError> Create(const std::string& address,
                                                                      int32_t responseTimeoutMs);
  ~modbusClient();

  modbusClient(const modbusClient&) = delete;
  modbusClient& operator=(const modbusClient&) = delete;

  // Opens the serial line and takes it for this client alone.
  ClientError Open();
  ClientError SetUnit(int32_t unit);
  ClientError ReadRegister(uint16_t address, uint16_t& value);
  ClientError WriteRegister(uint16_t address, uint16_t value);
  // Closes the line (nothing when it is not open).
  void Close();

 private:
  explicit modbusClient(modbus_t* ctx) : ctx_(ctx) {}
  ClientError LastError(int err) const;
  void CloseLocked();

  std::mutex lock_;
  modbus_t* ctx_;
  bool open_ = false;
};

}  // namespace ge1xgripper
