// A simulated GE1x gripper: a Modbus RTU server on the master side of a
// pseudo-terminal, served by a thread of its own. The library opens the
// terminal's other side by its path (Port()).
//
// The register map behaves like the gripper: a move, a homing or a
// calibration runs for a number of polls of the state registers and then
// ends idle (or with an object detected, or with an error code set);
// unknown registers answer "illegal data address" and values out of range
// "illegal data value"; after a save to flash the save register can stay
// silent for a number of reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace testsupport {

class GripperPeer {
 public:
  struct Access {
    bool write;
    uint16_t address;
    int16_t value;  // the value written, or the value answered
  };

  explicit GripperPeer(int unit = 1);
  ~GripperPeer();
  GripperPeer(const GripperPeer&) = delete;
  GripperPeer& operator=(const GripperPeer&) = delete;

  const std::string& Port() const { return port_; }

  // Register content, as the gripper holds it.
  int16_t Get(uint16_t address);
  void Set(uint16_t address, int16_t value);

  // Every register access answered so far (failed ones are not listed).
  std::vector<Access> Log();
  // Only the writes.
  std::vector<std::pair<uint16_t, int16_t>> Writes();
  void ClearLog();

  // How many state polls a motion lasts (default 3).
  void SetMotionPolls(int polls);
  // A motion ends with this error code set (0: none).
  void SetErrorAfterMotion(int16_t code);
  // A move ends with an object detected instead of at its target.
  void SetObjectInTheWay(bool on);
  // Reads of the save register that get no answer after a save (-1: all).
  void SetSilentSaveReads(int reads);
  // Answers nothing at all while set.
  void SetSilent(bool on);
  // State polls (reads of 0x0200 and 0x0201) answered so far.
  int StatePolls();

 private:
  void Serve();
  void Handle(const uint8_t* req, int length);
  bool Known(uint16_t address) const;
  bool ValidValue(uint16_t address, int16_t value) const;
  void StartMotion(int16_t target);
  void AdvanceMotion();
  int16_t RegLocked(uint16_t address) const;
  void SetLocked(uint16_t address, int16_t value);

  int unit_;
  int master_ = -1;
  int slaveHold_ = -1;
  std::string port_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  std::vector<Access> log_;
  int motionPolls_ = 3;
  int16_t errorAfterMotion_ = 0;
  bool objectInTheWay_ = false;
  int silentSaveReads_ = 0;
  int silentLeft_ = 0;
  bool silent_ = false;
  int statePolls_ = 0;
  // The motion under way.
  enum class Motion { kNone, kMove, kHoming } motion_ = Motion::kNone;
  int motionLeft_ = 0;
  int16_t motionTarget_ = 0;

  std::thread thread_;
};

}  // namespace testsupport
