/*
 * Turns the lines of a host into command packets, and replies, infos and alerts into lines to
 * send. ParsePacket checks and takes apart one line; PacketJoiner then merges a command that spans
 * several lines, so a packet's text is whole only once Add returns Complete. In the other
 * direction the Format functions build a header, and long data is broken at spaces into
 * continuation lines. Both directions share the word splitting and the checksum.
 */
#include "protocol.h"

#include <cstdio>

namespace sim {
namespace {

// Nine digits at most keep ToInt within an int: 999999999 still fits, while ten digits might not.
bool IsNumber(std::string_view word) {
  if (word.empty() || word.size() > 9) return false;
  for (char c : word)
    if (c < '0' || c > '9') return false;
  return true;
}

int ToInt(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead character is left out and the sum stops at a colon. The result is what brings the byte
// sum to a multiple of 256: for "/1" the sum is 49, so the checksum is 207, or CF. The outer
// modulo turns 256 into 0 when the sum is already a multiple.
int ChecksumValue(std::string_view line) {
  unsigned sum = 0;
  for (size_t i = 1; i < line.size() && line[i] != ':'; i++) sum += static_cast<unsigned char>(line[i]);
  return static_cast<int>((256 - sum % 256) % 256);
}

// A negative id means the command had none, and the field is then left out.
std::string Header(char lead, const ReplyHeader& h) {
  char buf[48];
  if (h.id >= 0)
    std::snprintf(buf, sizeof buf, "%c%02d %d %02d", lead, h.device, h.axis, h.id);
  else
    std::snprintf(buf, sizeof buf, "%c%02d %d", lead, h.device, h.axis);
  return buf;
}

// Splits "first-line-prefix data" into lines no longer than maxLength,
// moving whole words into "#dd a id cont ..." lines.
std::vector<std::string> SplitLong(const std::string& prefix, const ReplyHeader& header,
                                   std::string_view data, size_t maxLength, bool checksum) {
  const size_t suffix = checksum ? 3 : 0;  // ":XX"
  std::vector<std::string> lines;
  const std::vector<std::string> words = SplitWords(data);
  std::string line = prefix;
  bool firstWordOfLine = true;
  bool wroteAny = false;
  size_t i = 0;
  for (; i < words.size(); i++) {
    const bool last = i + 1 == words.size();
    // The line keeps room for "\" unless this word ends the message.
    const size_t need = line.size() + 1 + words[i].size() + suffix + (last ? 0 : 1);
    // The first word of a line is placed even if it is too long by itself, since a fresh line
    // would give it no more room; such a line exceeds maxLength.
    if (!firstWordOfLine && need > maxLength) {
      lines.push_back(line + "\\");
      line = Header('#', header) + " cont";
      firstWordOfLine = true;
    }
    line += ' ';
    line += words[i];
    firstWordOfLine = false;
    wroteAny = true;
  }
  if (!wroteAny && !data.empty()) line += ' ';  // data of blanks only
  lines.push_back(line);
  // Checksums come last because they must also cover the "\" that ends a continued line.
  if (checksum)
    for (std::string& l : lines) l = WithChecksum(l);
  return lines;
}

}  // namespace

std::string ChecksumOf(std::string_view line) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", ChecksumValue(line));
  return buf;
}

std::string WithChecksum(std::string_view line) {
  return std::string(line) + ":" + ChecksumOf(line);
}

// Splits at every single space, so a run of spaces gives empty words: "a  b" becomes "a", "", "b".
// JoinWords from 0 therefore restores the text exactly.
std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(' ', start);
    if (pos == std::string_view::npos) {
      words.emplace_back(text.substr(start));
      return words;
    }
    words.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string JoinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); i++) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Header fields that the line leaves out keep the values a new Packet starts with. When the state
// is BadChecksum or BadHeader, the device, axis, id and text have not been filled in.
Packet ParsePacket(std::string_view line) {
  Packet p;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line[0] != '/') {
    p.state = Packet::State::NotACommand;
    return p;
  }
  std::string_view body = line.substr(1);
  const size_t colon = body.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view sum = body.substr(colon + 1);
    int value = 0;
    bool ok = !sum.empty() && sum.size() <= 2;
    for (char c : sum) {
      const int h = HexValue(c);
      if (h < 0) ok = false;
      value = value * 16 + (h < 0 ? 0 : h);
    }
    // The colon's index counts from body, one behind line, so this substring ends just before the
    // colon: "/1:CF" is summed over "/1".
    if (!ok || value != ChecksumValue(line.substr(0, colon + 1))) {
      p.state = Packet::State::BadChecksum;
      return p;
    }
    body = body.substr(0, colon);
  }
  // The "\" stands before the checksum, so it can be found only after that has been cut off.
  if (!body.empty() && body.back() == '\\') {
    p.more = true;
    body.remove_suffix(1);
  }
  std::vector<std::string> words = SplitWords(body);
  // Up to three leading numbers are device, axis and id, in that order: "/1 2 home" gives device
  // 1, axis 2 and no id. After three of them, a further number belongs to the text.
  size_t header = 0;
  while (header < words.size() && header < 3 && IsNumber(words[header])) header++;
  // A word that is a number but too long for a header field is no header.
  if (header < words.size() && header < 3 && !words[header].empty() &&
      words[header][0] >= '0' && words[header][0] <= '9') {
    p.state = Packet::State::BadHeader;
    return p;
  }
  if (header >= 1) p.device = ToInt(words[0]);
  if (header >= 2) {
    p.axis = ToInt(words[1]);
    p.hasAxis = true;
  }
  if (header >= 3) p.id = ToInt(words[2]);
  p.text = JoinWords(words, header);
  return p;
}

// Commands in progress are held per device, axis and id, so lines of different commands may
// interleave. On Complete the packet carries the whole text; on Held or Broken it is left as it
// came and must not be run.
PacketJoiner::Result PacketJoiner::Add(Packet& packet) {
  const auto key = std::make_tuple(packet.device, packet.axis, packet.id);
  std::vector<std::string> words = SplitWords(packet.text);
  const bool isCont = words.size() >= 2 && words[0] == "cont" && IsNumber(words[1]);
  if (isCont) {
    auto it = held_.find(key);
    // The first line is held with next at 1, so "cont 1", "cont 2" and so on must follow in order.
    // A repeated or skipped number drops what was held, and the host has to start the command
    // over.
    if (it == held_.end() || ToInt(words[1]) != it->second.next) {
      if (it != held_.end()) held_.erase(it);
      return Result::Broken;
    }
    const std::string rest = JoinWords(words, 2);
    if (!rest.empty()) {
      if (!it->second.text.empty()) it->second.text += ' ';
      it->second.text += rest;
    }
    // Checked after appending, so the last part counts towards the limit too.
    if (it->second.text.size() > kMaxLength) {
      held_.erase(it);
      return Result::Broken;
    }
    if (packet.more) {
      it->second.next++;
      return Result::Held;
    }
    packet.text = std::move(it->second.text);
    held_.erase(it);
    return Result::Complete;
  }
  if (packet.more) {
    // The limit bounds memory, at the price of dropping every unfinished command; their later
    // "cont" lines then come back as Broken.
    if (held_.size() >= 64) held_.clear();  // a host that never finishes its commands
    held_[key] = Held{packet.text, 1};
    return Result::Held;
  }
  held_.erase(key);  // a new command replaces an unfinished one
  return Result::Complete;
}

// Flag, status and warning stand only in the first line; data that does not fit goes on in "#"
// lines with the same device, axis and id.
std::vector<std::string> FormatReply(const ReplyHeader& header, std::string_view flag,
                                     std::string_view status, std::string_view warning,
                                     std::string_view data, size_t maxLength, bool checksum) {
  std::string prefix = Header('@', header);
  prefix += ' ';
  prefix += flag;
  prefix += ' ';
  prefix += status;
  prefix += ' ';
  prefix += warning;
  return SplitLong(prefix, header, data, maxLength, checksum);
}

std::vector<std::string> FormatInfo(const ReplyHeader& header, std::string_view data,
                                    size_t maxLength, bool checksum) {
  if (data.empty()) {
    std::string line = Header('#', header);
    return {checksum ? WithChecksum(line) : line};
  }
  return SplitLong(Header('#', header), header, data, maxLength, checksum);
}

// An alert answers no command, so it has no id, and it stays one line whatever its length.
std::string FormatAlert(int device, int axis, std::string_view status, std::string_view warning,
                        std::string_view data, bool checksum) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "!%02d %d ", device, axis);
  std::string line = buf;
  line += status;
  line += ' ';
  line += warning;
  if (!data.empty()) {
    line += ' ';
    line += data;
  }
  return checksum ? WithChecksum(line) : line;
}

}  // namespace sim
