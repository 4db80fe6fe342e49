// Line level of the simulated devices: checksums, parsing of the command
// lines a host sends, joining of commands split into several packets, and
// the text of replies, info lines and alerts (long ones split into
// continuation lines as a device does).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sim {

// The two upper-case hexadecimal digits of a line's checksum: the bytes
// from the second up to the first ":" (or the end) summed and negated
// modulo 256.
std::string ChecksumOf(std::string_view line);
// The line with ":XX" appended.
std::string WithChecksum(std::string_view line);

// Words split at single spaces; an empty text gives no words.
std::vector<std::string> SplitWords(std::string_view text);
std::string JoinWords(const std::vector<std::string>& words, size_t from = 0);

// One command packet as received.
struct Packet {
  enum class State { Ok, NotACommand, BadChecksum, BadHeader };
  State state = State::Ok;
  int device = 0;         // 0: every device (also when the line names none)
  int axis = 0;           // 0 when the line names none
  int id = -1;            // -1: the line carries no message id
  bool hasAxis = false;
  std::string text;       // the words after the header
  bool more = false;      // the packet ended with "\": another one follows
};

// Parses one line without its line feed (a trailing "\r" is ignored).
Packet ParsePacket(std::string_view line);

// Joins commands that arrive in several packets ("...\" then
// "/1 0 05 cont 1 ..."). Bounded: a held command longer than maxLength is
// dropped.
class PacketJoiner {
 public:
  enum class Result { Complete, Held, Broken };
  // Complete: packet now holds the whole command.
  Result Add(Packet& packet);

 private:
  struct Held {
    std::string text;
    int next = 1;
  };
  static constexpr size_t kMaxLength = 64 * 1024;
  std::map<std::tuple<int, int, int>, Held> held_;
};

// What one device answers to one command.
struct ReplyHeader {
  int device = 1;
  int axis = 0;
  int id = -1;
};

// "@01 0 05 OK IDLE -- data", split into "...\" and "#01 0 05 cont ..."
// lines when longer than maxLength (checksum included when on).
std::vector<std::string> FormatReply(const ReplyHeader& header, std::string_view flag,
                                     std::string_view status, std::string_view warning,
                                     std::string_view data, size_t maxLength, bool checksum);
// "#01 0 05 data", split the same way.
std::vector<std::string> FormatInfo(const ReplyHeader& header, std::string_view data,
                                    size_t maxLength, bool checksum);
// "!01 1 IDLE --" (with data when not empty).
std::string FormatAlert(int device, int axis, std::string_view status, std::string_view warning,
                        std::string_view data, bool checksum);

}  // namespace sim
