// The ASCII device protocol: commands framed into packets, the line
// checksum, parsing of replies, info messages and alerts, joining of
// messages a device splits over several lines, and reading reply data.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "communication/io.h"
#include "dto/enums.h"
#include "errors/errors.h"
#include "utils/atomic_value.h"

namespace communication {

struct Command {
  int32_t Device = 0;  // left out of the line when negative
  int32_t Axis = 0;    // left out when negative (the id then too)
  int32_t ID = 0;      // left out when negative
  std::string Command;  // the words, without the header; may be empty

  bool IsBroadcast() const { return Device == 0; }
};

// The devices whose messages answer a request: the device it went to, or
// every device for a request to device 0. A command that gives the device a
// new number is answered from that number (or, when the device refuses it,
// from the old one), so both are taken.
struct MessageSources {
  int32_t device = 0;  // 0: every device
  int32_t alt = -1;    // a second device whose messages are taken; -1: none

  bool Every() const { return device == 0; }
  bool Accepts(int32_t from) const { return device == 0 || from == device || (alt >= 0 && from == alt); }
};

// Who answers an ASCII command: its device, and for "renumber N" to one
// device, also N.
MessageSources SourcesOf(const Command& command);
// N when the command text is "renumber N" (blanks around N allowed).
std::optional<int32_t> RenumberTarget(std::string_view text);

enum class ResponseType : int { Reply = 0, Alert = 1, Info = 2 };

// "Reply", "Alert", "Info"; "Undefined" for any other value.
std::string ToString(ResponseType type);
// The type as the host sees it (Reply 0, Info 1, Alert 2).
dto::AsciiMessageType ToMessageType(ResponseType type);

struct Response {
  ResponseType Type = ResponseType::Reply;
  int32_t Device = 0;
  int32_t Axis = 0;
  int32_t ID = -1;          // -1 when the message carries none (always for alerts)
  std::string ReplyFlag;    // replies only: "OK", "RJ"
  std::string Status;       // replies and alerts: "IDLE", "BUSY"
  std::string WarningFlag;  // replies and alerts: "--"
  std::string Data;
  bool IsToBeContinued = false;  // the line ended with "\"
  bool IsContinuation = false;   // an info whose data began with "cont "

  // &{Type:0 Device:1 Axis:0 ID:5 ReplyFlag:OK Status:IDLE WarningFlag:-- Data:0
  //   IsToBeContinued:false IsContinuation:false}
  std::string Render() const;
  // The same without the field names: &{0 1 0 5 OK IDLE -- 0 false false}
  std::string RenderValues() const;

  // Exactly "1" or "0".
  std::pair<bool, errors::Err> DataAsBool() const;
  std::pair<int32_t, errors::Err> DataAsInt() const;
  std::pair<int64_t, errors::Err> DataAsInt64() const;
  // Words split at single spaces; "NA" gives 0 when allowNA is set.
  std::pair<std::vector<int64_t>, errors::Err> DataAsIntArray(bool allowNA) const;
  std::pair<double, errors::Err> DataAsFloat() const;
  // Words split at single spaces; "NA" gives NaN when allowNA is set.
  std::pair<std::vector<double>, errors::Err> DataAsFloatArray(bool allowNA) const;
  // Data split at ";", each part trimmed of spaces, each a float array.
  std::pair<std::vector<std::vector<double>>, errors::Err> DataAsFloatArrayArray(
      bool allowNA) const;
  std::vector<std::string> DataAsStrArray() const;

  bool operator==(const Response&) const = default;
};

std::pair<std::vector<double>, errors::Err> DataStringAsFloatArray(std::string_view data,
                                                                   bool allowNA);

struct DeviceProtocolInfo {
  int32_t MaxPackets = 0;       // packets one command may span
  int32_t MaxWordLen = 0;       // longest word the device accepts
  int32_t MaxSyncSettings = 0;  // most settings one synchronized read may ask for

  bool operator==(const DeviceProtocolInfo&) const = default;
};

struct ProtocolOptions {
  bool TxChecksum = true;
};

// The longitudinal redundancy check of a line: the bytes from the second up
// to the first ":" (or the end) summed, negated modulo 256.
uint8_t ComputeLRC(std::string_view line);
// True when checksum is a hexadecimal number equal to the line's checksum.
bool VerifyLRC(std::string_view line, std::string_view checksum);

// Refuses a command text that would not go out as the words of one command:
// a control character (below 0x20, or 0x7F) could end the line early and put
// a second, unframed command on the wire. InvalidArgument, or null.
errors::Err CheckNoControlCharacters(std::string_view text);

// The packets of a command, each without its line feed. limits is the
// device's, when it has any. Fails with InvalidArgument (a word too long for
// the device or for a packet, a control character) or CommandTooLong.
std::pair<std::vector<std::string>, errors::Err> FramePackets(
    const Command& command, const std::optional<DeviceProtocolInfo>& limits, int32_t packetSize,
    bool checksum);

// The same packets, each followed by "\n", appended to *out. textChecked:
// the text has passed CheckNoControlCharacters (or a check that refuses
// more) already, and a command of one packet is not checked again.
errors::Err AppendFramedLines(const Command& command, const std::optional<DeviceProtocolInfo>& limits,
                              int32_t packetSize, bool checksum, std::pmr::string* out,
                              bool textChecked = false);

// Parses one received line (already trimmed) without joining continuations.
// Fails with InvalidPacket. A reply or alert whose words before the data
// (reply flag, status, warning flag) hold the start of a message ("@", "!",
// "#" or "/") is a line whose end was lost and that ran into the next
// message: it fails as a line of unknown format rather than being read with
// the other message as its data.
std::pair<Response, errors::Err> ParseLine(std::string_view line);
// The same parse done by the line formats' regular expressions alone.
// ParseLine reads the common reply lines by hand and must agree with it on
// every line; anything else it leaves to this.
std::pair<Response, errors::Err> ParseLineByFormats(std::string_view line);

// Joins messages that a device continues in info messages starting with
// "cont ", keyed by device number. Not thread-safe: one reader uses it.
//
// What a peer can make it hold is bounded: a message whose joined data
// would grow past kMaxJoinedLength is reported as an invalid packet and the
// rest of it is skipped; at most kMaxPending unfinished messages holding at
// most kMaxHeldBytes together are kept, the oldest being dropped (with a log
// line) to make room.
class ContinuationJoiner {
 public:
  // The same order as the longest line a transport accepts.
  static constexpr size_t kMaxJoinedLength = 1 << 20;
  static constexpr size_t kMaxPending = 128;
  static constexpr size_t kMaxHeldBytes = 8 << 20;

  // A complete message, nothing (the message is held until its
  // continuation arrives, or the line belonged to a message being skipped)
  // or an InvalidPacket failure.
  std::pair<std::optional<Response>, errors::Err> Handle(Response message);

  // Unfinished messages held now, skipped ones included.
  size_t Pending() const { return incomplete_.size(); }

  // After a Handle that failed: the message id of the message the failure
  // dropped (a continuation without its start, or the unfinished message
  // that was replaced or grew too long); -1 when it carried none.
  int32_t DroppedId() const { return droppedId_; }
  // The device of that message.
  int32_t DroppedDevice() const { return droppedDevice_; }
  // When that message began (its first line came).
  std::chrono::steady_clock::time_point DroppedBegan() const { return droppedBegan_; }
  // Whether that message was an info (not when only its continuation came).
  bool DroppedInfo() const { return droppedInfo_; }
  // Removes the unfinished messages that carry the message id and come
  // from the sources, and gives the first of them that `counts` (every one
  // when null); none when there is none (a message being skipped was
  // reported already and goes quietly).
  std::optional<Response> TakeUnfinished(int32_t id, const MessageSources& from,
                                         const std::function<bool(const Response&)>& counts = nullptr);
  // Whether an unfinished message carrying the message id, begun at
  // `since` or later, is held.
  bool HoldsUnfinished(int32_t id, std::chrono::steady_clock::time_point since) const;
  // When the earliest unfinished message carrying a message id, begun at
  // `since` or later, began; none when there is none.
  std::optional<std::chrono::steady_clock::time_point> EarliestHeld(std::chrono::steady_clock::time_point since) const;
  // How many unfinished messages have left it so far (completed, dropped,
  // taken or skipped to their end).
  uint64_t Ended() const { return ended_; }

 private:
  struct Held {
    Response message;
    uint64_t order = 0;    // when it started; the smallest is the oldest
    std::chrono::steady_clock::time_point began;
    bool skipping = false;  // grew too long: its remaining lines are dropped
  };
  using Map = std::map<int32_t, Held>;

  void Erase(Map::iterator it);
  // Drops the oldest message other than `keep`; false when there is none.
  bool DropOldest(int32_t keep, const char* why);
  // Drops the oldest messages other than `keep` while too much data is held.
  void KeepWithinBytes(int32_t keep);
  // Holds a message that the line `line` has made too long: reports it, and
  // skips its remaining lines when more are to come.
  errors::Err TooLong(Map::iterator it, const Response& line);

  Map incomplete_;
  uint64_t started_ = 0;
  uint64_t ended_ = 0;
  size_t heldBytes_ = 0;
  int32_t droppedId_ = -1;
  int32_t droppedDevice_ = -1;
  std::chrono::steady_clock::time_point droppedBegan_;
  bool droppedInfo_ = false;
  // Sets what DroppedId, DroppedDevice, DroppedBegan and DroppedInfo give.
  void Dropped(const Response& message, std::chrono::steady_clock::time_point began) {
    droppedId_ = message.ID;
    droppedDevice_ = message.Device;
    droppedBegan_ = began;
    droppedInfo_ = message.Type == ResponseType::Info && !message.IsContinuation;
  }
};

// The ASCII protocol layer of one connection.
class ProtocolCommunication {
 public:
  explicit ProtocolCommunication(std::shared_ptr<IO> port, ProtocolOptions options = {},
                                 int32_t packetSize = 80);

  // Frames and writes one command; all its packets go out in one write.
  errors::Err Send(const Command& command);
  // The packets of a command for its device with the connection's settings
  // (see FramePackets).
  std::pair<std::vector<std::string>, errors::Err> Frame(const Command& command) const;
  // The same packets, each followed by "\n", appended to *out (see
  // AppendFramedLines).
  errors::Err FrameLines(const Command& command, std::pmr::string* out, bool textChecked = false) const;
  // Reads and parses one line. Returns no message and no failure when the
  // line only continued an unfinished message. One reader at a time calls
  // it or ReadLineUntil (the callers take turns; any thread).
  std::pair<std::optional<Response>, errors::Err> ReadLine();
  // As ReadLine, but gives up at the deadline: *timedOut is then set and
  // nothing else is returned. Only for a port whose ReadsUntil is true.
  std::pair<std::optional<Response>, errors::Err> ReadLineUntil(Deadline deadline,
                                                                bool* timedOut);
  // ReadLine until it yields a message or a failure.
  std::pair<Response, errors::Err> Receive();
  // After a read that failed with InvalidPacket: the message id of the
  // message that was dropped as broken, -1 when none (a line that does not
  // parse carries no id to trust). The reader's only.
  int32_t DroppedId() const { return droppedId_; }
  // The device of that message.
  int32_t DroppedDevice() const { return droppedDevice_; }
  // When that message began (its first line came).
  std::chrono::steady_clock::time_point DroppedBegan() const { return droppedBegan_; }
  // Whether that message was an info (not when only its continuation came).
  bool DroppedInfo() const { return droppedInfo_; }
  // Removes the unfinished messages that carry the message id and come
  // from the sources, and gives the first of them that `counts` (see
  // ContinuationJoiner::TakeUnfinished). Any thread.
  std::optional<Response> TakeUnfinished(int32_t id, const MessageSources& from,
                                         const std::function<bool(const Response&)>& counts = nullptr);
  // Whether an unfinished message carrying the message id, begun at
  // `since` or later, is held (its continuation has not come yet). Any
  // thread.
  bool HoldsUnfinished(int32_t id, std::chrono::steady_clock::time_point since) const;
  // When the earliest unfinished message carrying a message id, begun at
  // `since` or later, began (its id is held until a window after). Any
  // thread.
  std::optional<std::chrono::steady_clock::time_point> EarliestUnfinished(
      std::chrono::steady_clock::time_point since) const;
  // Grows each time an unfinished message ends (completed, dropped or
  // taken): an id it held may be free. Any thread.
  uint64_t UnfinishedEnded() const { return unfinishedEnded_.load(std::memory_order_acquire); }

  void ReplacePort(std::shared_ptr<IO> port);
  std::shared_ptr<IO> Port() const;

  void SetTxChecksumEnabled(bool enabled);
  bool GetTxChecksumEnabled() const;
  void SetPacketSize(int32_t packetSize);
  void SetDeviceProtocolInfo(int32_t device, DeviceProtocolInfo info);
  // The device's limits (none when it has none) and the packet size.
  std::pair<std::optional<DeviceProtocolInfo>, int32_t> GetDeviceLimits(int32_t device) const;

 private:
  // What framing a command for its device takes from the settings, read
  // under the lock.
  struct FrameSettings {
    std::optional<DeviceProtocolInfo> limits;
    int32_t packetSize;
    bool checksum;
  };
  FrameSettings FrameSettingsFor(int32_t device) const;

  utils::AtomicValue<std::shared_ptr<IO>> port_;
  mutable std::mutex lock_;
  ProtocolOptions options_;
  int32_t packetSize_;
  std::map<int32_t, DeviceProtocolInfo> devices_;
  // Used by the reader; guarded so that the end of an answer may look for
  // its unfinished messages from another thread.
  mutable std::mutex joinerLock_;
  ContinuationJoiner joiner_;
  std::atomic<uint64_t> unfinishedEnded_{0};  // the joiner's Ended(), for any thread
  std::string line_;       // the reader's only: the line being read
  int32_t droppedId_ = -1;  // the reader's only
  int32_t droppedDevice_ = -1;
  std::chrono::steady_clock::time_point droppedBegan_;
  bool droppedInfo_ = false;

  std::pair<std::optional<Response>, errors::Err> Parse(const std::string& line);
};

}  // namespace communication
