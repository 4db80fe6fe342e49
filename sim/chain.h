// The simulated devices: a chain of ASCII devices, each with axes, with
// settings, motion, warning flags, key-value storage and scripted
// misbehaviour. Single-threaded: the server's loop calls everything.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trigger_scope.h"
#include "protocol.h"

namespace sim {

using Clock = std::chrono::steady_clock;

// Where the chain's output goes: the device connection.
class Bus {
 public:
  virtual ~Bus() = default;
  // Sends one line (no line feed) now, or at due.
  virtual void Write(std::string line, Clock::time_point due) = 0;
  // Drops the connection to the host.
  virtual void Disconnect() = 0;
};

struct ChainOptions {
  int devices = 2;
  int axes = 2;
  bool replyChecksums = true;
  int motionMs = 0;  // a fixed duration for every movement; 0: from distance and speed
  int ioCounts[4] = {2, 4, 4, 4};  // analog outputs, analog inputs, digital outputs, inputs
  std::vector<std::pair<int, std::string>> products;  // device number, product name
};

// A setting's number, or fallback when it is missing or not a number.
double NumberOf(const std::map<std::string, std::string>& settings, const std::string& name,
                double fallback);

struct Axis {
  int number = 1;
  std::map<std::string, std::string> settings;
  std::vector<std::string> warnings;  // flags in the order they were raised
  std::map<std::string, std::string> storage;

  // Motion: the position goes linearly from `from` to `to` between start
  // and end. A busy axis that does not move has from == to. On a cyclic
  // axis ("limit.cycle.dist" above 0) positions are read modulo the cycle.
  double position = 0;
  bool busy = false;
  double from = 0, to = 0;
  Clock::time_point start, end;

  // A broken axis that "stop" does not stop ("ignorestop" on the control
  // socket): it goes on until its movement ends.
  bool ignoresStop = false;

  // Homing clears WR and sets this; "unhome" on the control socket undoes it.
  bool homed = true;
  // "tools parking park": every movement is refused until unparked.
  bool parked = false;
  // "driver disable" (or a fault) turns the driver off; movements are then
  // refused with DRIVERDISABLED. While driverHeld, "driver enable" is refused
  // too (a fault that has not gone away); driverAttempts counts those.
  bool driverEnabled = true;
  bool driverHeld = false;
  int driverAttempts = 0;
  // A process of a process controller.
  bool processOn = false;
  // Servo tuning (servo.cpp): the parameter sets by their command word
  // ("live", "1".."9", "staging", "default"), each its parameters in
  // order; filled with the defaults when first used. The type word each
  // set reports, and the set loaded at start-up.
  std::map<std::string, std::vector<std::pair<std::string, double>>> paramsets;
  std::string servoType = "ffpid";
  std::string servoStartup = "1";
  // "tools storepos <n> [<position>]": positions 1 to 16, 0 until stored.
  long long storedPositions[16] = {};

  double PositionAt(Clock::time_point now) const;
  bool BusyAt(Clock::time_point now) const { return busy && now < end; }
  bool Cyclic() const;
  // The position as the device reports it (wrapped on a cyclic axis).
  double Wrap(double raw) const;
};

// A scripted answer to the next command a device receives.
struct Scripted {
  enum class Kind { Reject, Silence, Garbage, Disconnect, Delay, Data, Line, Trickle };
  Kind kind = Kind::Reject;
  std::string text;  // the reason, the data, the line
  int delayMs = 0;   // a delay; for Trickle the gap between lines
  int count = 0;     // Trickle: the number of info lines
};

// One input or output channel, with a value scheduled for later.
struct IoChannel {
  double value = 0;
  std::optional<Clock::time_point> due;  // when `next` takes over
  double next = 0;
};

struct IoPorts {
  std::vector<IoChannel> ao, ai, dout, din;

  // "ao", "ai", "do", "di"; null for anything else.
  std::vector<IoChannel>* Port(const std::string& type);
  bool Empty() const { return ao.empty() && ai.empty() && dout.empty() && din.empty(); }
};

// An enabled lockstep group: its axes (the primary axis first), each axis's
// offset from the primary axis when the group was enabled, and the twist
// tolerance last set.
struct LockstepGroup {
  std::vector<int> axes;
  std::vector<double> offsets;
  double tolerance = 0;
};

// One stream or PVT sequence of a device: its mode ("disabled", "live",
// "store"), the device axis behind each stream axis (a lockstep group's
// primary axis), every axis it drives, its limits and its last fault word.
struct StreamState {
  std::string mode = "disabled";
  std::vector<int> axes;
  std::vector<int> physical;
  int axesCount = 0;
  int buffer = 0;
  std::string maxSpeed = "20000", tanAccel = "5000", centripAccel = "3000";
  std::string fault = "-";
};

struct Device {
  int number = 1;
  std::string product = "controller";  // see products.cpp
  int serial = 12345;  // fixed for life, whatever its number
  IoPorts io;
  std::map<std::string, std::string> settings;  // device scope
  std::vector<std::string> warnings;            // device-level flags
  std::vector<Axis> axes;
  std::map<std::string, std::string> storage;
  std::deque<Scripted> script;
  bool processController = false;  // the axes are processes
  std::vector<Trigger> triggers;  // trigger n at n - 1
  ScopeState scope;
  std::map<int, LockstepGroup> lockstep;  // enabled groups by number
  std::map<std::string, StreamState> streams;  // by "stream 1", "pvt 2"
  // Stored actions by "stream 3", "pvt 4"; a buffer in use is not empty.
  std::map<std::string, std::vector<std::string>> streamBuffers;
  // Firmware without "tools gotolimit": "move min" then stalls at once at
  // the lower end ("WS"), as a focus drive pressed against its stop does.
  bool legacyFocus = false;

  Axis* AxisAt(int number);
};

// The answer of one device to one command, built by a command handler.
struct Answer {
  struct InfoLine {
    int axis;  // -1: the command's axis
    std::string data;
  };
  std::string flag = "OK";
  std::string data = "0";
  std::vector<InfoLine> infos;  // sent after the reply, with the command's id
  bool silent = false;
  // The reply's warning field when the command itself changed the flags
  // (otherwise the flags after the command).
  std::optional<std::string> warning;

  void Reject(std::string reason) {
    flag = "RJ";
    data = std::move(reason);
  }
  void Data(std::string d) { data = std::move(d); }
  void Info(std::string d) { infos.push_back({-1, std::move(d)}); }
  // An info whose header names another axis of the device.
  void InfoFrom(int axis, std::string d) { infos.push_back({axis, std::move(d)}); }
};

class Chain;

// What a command handler sees.
struct Context {
  Chain& chain;
  Device& device;
  int axis;                        // 0: the device itself
  std::vector<std::string> args;   // the words after the command's name
  Clock::time_point now;
  Answer answer;
  // Set when a lockstep group runs the command on one of its axes, which
  // the axis then takes although it belongs to the group.
  bool fromGroup = false;

  // The axes a command addresses: all of them at axis 0, else the one.
  std::vector<Axis*> Axes();
  // True when the command names one axis that belongs to an enabled
  // lockstep group and does not come from the group itself.
  bool LockedInGroup() const;
};

class Chain {
 public:
  Chain(ChainOptions options, Bus& bus);

  // A line received from the host.
  void HandleLine(std::string_view line, Clock::time_point now);
  // Ends movements that are due and sends their alerts.
  void Tick(Clock::time_point now);
  // When Tick next has something to do.
  std::optional<Clock::time_point> NextDeadline() const;
  // One control command; answers "OK ..." or "ERR <reason>".
  std::string Control(std::string_view line, Clock::time_point now);
  // Drops what belonged to the old connection (held packets).
  void ConnectionChanged();

  Device* FindDevice(int number);
  std::vector<Device>& Devices() { return devices_; }
  const ChainOptions& Options() const { return options_; }

  // Settings as the device reads them ("pos" follows the motion).
  // Device-scope read of an axis setting: one value per axis.
  // Answers nullopt and sets *reason when the device rejects the read.
  std::optional<std::string> ReadSetting(Device& device, int axis, const std::string& name,
                                         Clock::time_point now, std::string* reason);
  // Writes a setting as the device does; forced writes skip read-only
  // checks and create unknown settings.
  bool WriteSetting(Device& device, int axis, const std::string& name, const std::string& value,
                    Clock::time_point now, std::string* reason, bool forced = false);

  // Puts every setting of the device and its axes back to its default.
  void ResetDevice(Device& device);
  // The same for one axis of the device.
  void ResetAxis(Device& device, Axis& axis);
  // The device as it left the factory: default settings, empty stores, no
  // warnings.
  void FactoryReset(Device& device);
  // Gives the device that many channels of each kind, all at 0.
  void SetIoCounts(Device& device, int ao, int ai, int dout, int din);

  // Starts a movement of one axis towards target (clipped to the limits,
  // except on a cyclic axis, where the target may lie beyond one cycle). A
  // speed above 0 (native speed units) replaces "maxspeed".
  void StartMove(Axis& axis, double target, Clock::time_point now, double speed = 0);
  // Starts a movement at velocity (native speed units) up to a limit; on a
  // cyclic axis it runs until stopped.
  void StartVelocity(Axis& axis, double velocity, Clock::time_point now);
  // Makes the axis busy for ms without moving.
  void MakeBusy(Axis& axis, int ms, Clock::time_point now);
  // Stops the axis after a short deceleration.
  void Stop(Axis& axis, Clock::time_point now, bool immediately);

  // The status word and warning field of a device or one of its axes.
  std::string Status(Device& device, int axis, Clock::time_point now);
  std::string WarningField(Device& device, int axis);
  std::vector<std::string> Warnings(Device& device, int axis);
  void ClearWarnings(Device& device, int axis);
  static void RaiseWarning(std::vector<std::string>& flags, const std::string& flag);
  static void DropWarning(std::vector<std::string>& flags, const std::string& flag);

  void SendAlert(Device& device, int axis, const std::string& status, const std::string& warning,
                 const std::string& data = "");
  void SendRaw(const std::string& line, bool checksum);

  // Counters for the control socket.
  int linesReceived = 0;
  // The last commands received, oldest first, as "<device> <axis> <text>"
  // (a bare header as "<device> <axis>"); at most kHistory of them.
  static constexpr size_t kHistory = 256;
  std::deque<std::string> history;
  int badChecksums = 0;
  std::string lastLine;
  // The next address "renumber" hands out while one command renumbers the
  // whole chain (0: none yet).
  int renumberNext = 0;
  int connections = 0;

  void DropConnection() { bus_.Disconnect(); }
  void SetReplyChecksums(bool on) { options_.replyChecksums = on; }

 private:
  void Execute(Device& device, const Packet& packet, Clock::time_point now);
  size_t MaxLineLength(Device& device);

  // A device that goes on talking slowly: info lines "trickle <i>" for
  // i = next..count, line i due at start + i * gap. Each line is made when
  // it is due, so that the reply before them goes out at once however many
  // lines follow.
  struct Trickle {
    ReplyHeader header;
    size_t maxLength = 0;
    bool checksum = false;
    Clock::time_point start;
    std::chrono::milliseconds gap{0};
    int next = 1;
    int count = 0;
    Clock::time_point Due() const { return start + gap * next; }
  };

  ChainOptions options_;
  Bus& bus_;
  std::vector<Device> devices_;
  PacketJoiner joiner_;
  std::vector<Trickle> trickles_;
};

// Products (products.cpp). ApplyProduct makes the device play the named
// product (false for an unknown name); ApplyProductSettings puts the
// product's identity back into the settings after a reset.
bool ApplyProduct(Chain& chain, Device& device, const std::string& name);
void ApplyProductSettings(Device& device);
bool KnownProduct(const std::string& name);
// Every product's name, in the table's order, separated by ", ".
std::string ProductNames();

// Command handling (commands.cpp): runs the handler of the command's text.
void RunCommand(Context& context, const std::string& text);
// Control commands (control.cpp).
std::string RunControl(Chain& chain, const std::vector<std::string>& words, Clock::time_point now);

}  // namespace sim
