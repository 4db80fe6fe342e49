// A scripted device (or chain of devices) speaking the ASCII protocol over a
// real transport: a loopback TCP socket or a pty pair. Tests point the
// library at it (Port() / Path()) and describe how the devices answer with a
// table of command -> steps:
//
//   AsciiPeer peer = AsciiPeer::Tcp();
//   peer.On("get pos", {Ok("1234")});
//   peer.On("home", {Delay(200ms), Ok()});
//   peer.On("storage print", {Ok(), Info("set a 1"), Info("set b 2")});
//   peer.On("get maxspeed", {});                 // silence
//   peer.On("get limit.max", {Disconnect()});
//   peer.On("bad", {Raw("garbage")});
//   peer.OnPrefix("echo ", [](const PeerCommand& c) { return Steps{Ok(c.text.substr(5))}; });
//
// Unmatched commands are rejected with BADCOMMAND, like a real device; the
// empty command (a poll, or the bare header that ends a collection) answers
// "OK IDLE -- 0". Replies echo the command's device, axis and message id and
// carry a checksum unless SetReplyChecksums(false). Incoming packets split
// with "\" and "cont n" are joined before matching; every received line is
// recorded as it arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// One step of a device's answer.
struct PeerStep {
  enum class Kind { Reply, Info, Alert, Raw, Delay, Disconnect, Continued };
  Kind kind = Kind::Reply;
  std::string flag = "OK";
  std::string status = "IDLE";
  std::string warning = "--";
  std::string text;                // data, or the raw line
  std::vector<std::string> parts;  // Continued: the data of each line
  std::chrono::milliseconds delay{0};
  bool checksum = true;            // Raw: whether to append one
};
using Steps = std::vector<PeerStep>;

// "@dd a id OK IDLE -- data"
PeerStep Ok(std::string data = "0");
// A reply with its own flag, status and warning flag.
PeerStep Reply(std::string flag, std::string status, std::string warning, std::string data);
// "@dd a id RJ IDLE -- reason"
PeerStep Reject(std::string reason);
// "#dd a id data"
PeerStep Info(std::string data);
// "!dd a <text>", e.g. Alert("IDLE --")
PeerStep Alert(std::string text);
// A reply whose data spans several lines: "@... OK IDLE -- p0\" then
// "#dd a id cont p1\" ... up to the last part without "\".
PeerStep ContinuedOk(std::vector<std::string> parts);
// A line sent as it is (no checksum unless asked for).
PeerStep Raw(std::string line, bool withChecksum = false);
// Later steps of this answer go out that much later; meanwhile the device
// goes on answering other commands.
PeerStep Delay(std::chrono::milliseconds delay);
// Drops the connection (TCP: the peer accepts a new one; pty: the master
// side is closed for good).
PeerStep Disconnect();

// A command as the device received it.
struct PeerCommand {
  int32_t device = -1;  // -1: no address (the bare "/")
  int32_t axis = -1;
  int32_t id = -1;
  std::string text;     // the words, continuation packets joined
  int32_t answeringDevice = 0;  // the device that answers (differs for device 0)
};

class AsciiPeer {
 public:
  using Handler = std::function<Steps(const PeerCommand&)>;

  // Listens on 127.0.0.1 (an ephemeral port) and serves one connection at a
  // time.
  static std::unique_ptr<AsciiPeer> Tcp();
  // Opens a pty pair; the library opens Path() as a serial port.
  static std::unique_ptr<AsciiPeer> Pty();

  ~AsciiPeer();
  AsciiPeer(const AsciiPeer&) = delete;
  AsciiPeer& operator=(const AsciiPeer&) = delete;

  int Port() const { return port_; }
  const std::string& Path() const { return path_; }

  // The device numbers on the bus; {1} by default. A command to device 0 is
  // answered by each of them in turn, to an absent device by no one.
  void SetDevices(std::vector<int32_t> devices);
  void SetReplyChecksums(bool on);

  // Answers the exact command text. Later rules win over earlier ones; a
  // rule with times >= 0 is used that many times and then forgotten.
  void On(const std::string& text, Steps steps, int times = -1);
  // The same, for one device only.
  void On(int32_t device, const std::string& text, Steps steps, int times = -1);
  // Answers every command starting with prefix through the handler.
  void OnPrefix(const std::string& prefix, Handler handler);

  // Sends a line now, as it is.
  void Send(const std::string& line);
  // Sends bytes now, without a line feed.
  void SendBytes(const std::string& bytes);
  // Sends a line now with its checksum appended.
  void SendWithChecksum(const std::string& line);
  // Closes the current connection from the device side.
  void DropConnection();

  // Every line received so far, as it arrived (without the line feed).
  std::vector<std::string> Lines() const;
  std::vector<PeerCommand> Commands() const;
  // Waits until at least n lines have arrived; false at the time limit.
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Received lines whose checksum was wrong (they are not answered).
  int BadChecksums() const;
  // Connections accepted so far (TCP).
  int Connections() const;

  // "@01 0 05 OK IDLE -- 0" -> with ":XX" appended.
  static std::string WithChecksum(const std::string& line);

  struct Impl;

 private:
  AsciiPeer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string path_;
};

// The line with its checksum appended, as a device with checksums sends it.
inline std::string Sum(const std::string& line) { return AsciiPeer::WithChecksum(line); }

}  // namespace testsupport
