#include "communication/ascii.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "communication/log.h"
#include "errors/errors_detail.h"
#include "utils/format.h"
#include "utils/regex.h"
#include "utils/utf8.h"

namespace communication {
namespace {

// ---- numbers ---------------------------------------------------------------------------

// An optional sign and decimal digits filling the whole text, within T.
template <class T>
bool ParseInteger(std::string_view text, T* out) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, 10);
  return ec == std::errc() && ptr == end;
}

// A decimal floating-point number filling the whole text; "inf" and "nan"
// are no device's numbers.
bool ParseFloat(std::string_view text, double* out) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  if (text.empty()) return false;
  // "nan(...)" is a C spelling only; devices send plain numbers.
  if (text.find('(') != std::string_view::npos) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, std::chars_format::general);
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // A value too small for a double is zero (with its sign); one too large
    // is a failure.
    const std::string copy(text);
    const double value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return false;
    *out = value;
    return true;
  }
  return ec == std::errc() && std::isfinite(*out);
}

std::vector<std::string_view> SplitSpaces(std::string_view text, char sep = ' ') {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// ---- received line formats ---------------------------------------------------------------

// The formats use RE2 classes: \s is [\t\n\f\r ] (no vertical tab) and \S
// its complement. PCRE2's \s also takes the vertical tab, so the two are
// spelled out before compiling.
std::string Re2Classes(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      char next = pattern[i + 1];
      if (next == 's') {
        out += "[\\t\\n\\f\\r ]";
        i++;
        continue;
      }
      if (next == 'S') {
        out += "[^\\t\\n\\f\\r ]";
        i++;
        continue;
      }
      out += pattern.substr(i, 2);
      i++;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

constexpr std::string_view kReplyPattern =
    R"(^@(\d+)\s(\d+)\s((\d+)\s)?(\S+)\s(\S+)\s(\S+)\s([^\:\\]*)(\\)?(\:(\S+))?$)";
constexpr std::string_view kInfoPattern =
    R"(^#(\d+)\s(\d+)(\s(\d+))?(\s([^\:\\]*))?(\\)?(\:(\S+))?$)";
constexpr std::string_view kAlertPattern =
    R"(^!(\d+)\s(\d+)\s(\S+)\s(\S{2})(\s([^\:]*))?(\:(\S+))?$)";
constexpr std::string_view kJoystickPattern =
    R"(^!(\d+)\s(\d+)\s((key)(\s([^\:]*)))?(\:(\S+))?$)";

struct LineFormats {
  utils::Regex reply{Re2Classes(kReplyPattern)};
  utils::Regex info{Re2Classes(kInfoPattern)};
  utils::Regex alert{Re2Classes(kAlertPattern)};
  utils::Regex joystick{Re2Classes(kJoystickPattern)};
};

const LineFormats& Formats() {
  static const LineFormats& formats = *new LineFormats();  // never freed
  return formats;
}

std::pair<Response, errors::Err> Invalid(std::string_view line, const char* reason) {
  return {Response{}, errors::ErrInvalidPacket(std::string(line), reason)};
}

// Whether a word holds a character that starts a message. Devices' flags
// and statuses are letters and "-"; such a character in one is the start of
// the next message on a line whose end was lost.
bool HoldsMessageStart(std::string_view word) {
  return word.find_first_of("@!#/") != std::string_view::npos;
}

}  // namespace

// ---- messages ----------------------------------------------------------------------------

std::optional<int32_t> RenumberTarget(std::string_view text) {
  constexpr std::string_view kRenumber = "renumber";
  if (text.substr(0, kRenumber.size()) != kRenumber) return std::nullopt;
  text.remove_prefix(kRenumber.size());
  const size_t blanks = text.find_first_not_of(' ');
  if (blanks == 0 || blanks == std::string_view::npos) return std::nullopt;
  text.remove_prefix(blanks);
  text = text.substr(0, text.find_last_not_of(' ') + 1);
  int32_t address = -1;
  if (!ParseInteger(text, &address) || address < 0) return std::nullopt;
  return address;
}

MessageSources SourcesOf(const Command& command) {
  MessageSources sources{command.Device, -1};
  if (command.Device == 0) return sources;
  if (const std::optional<int32_t> address = RenumberTarget(command.Command)) sources.alt = *address;
  return sources;
}

std::string ToString(ResponseType type) {
  switch (type) {
    case ResponseType::Reply:
      return "Reply";
    case ResponseType::Alert:
      return "Alert";
    case ResponseType::Info:
      return "Info";
  }
  return "Undefined";
}

dto::AsciiMessageType ToMessageType(ResponseType type) {
  switch (type) {
    case ResponseType::Alert:
      return dto::AsciiMessageType::Alert;
    case ResponseType::Info:
      return dto::AsciiMessageType::Info;
    default:
      return dto::AsciiMessageType::Reply;
  }
}

std::string Response::Render() const {
  return utils::Sprintf(
      "&{Type:%d Device:%d Axis:%d ID:%d ReplyFlag:%s Status:%s WarningFlag:%s Data:%s "
      "IsToBeContinued:%s IsContinuation:%s}",
      static_cast<int>(Type), Device, Axis, ID, ReplyFlag.c_str(), Status.c_str(),
      WarningFlag.c_str(), Data.c_str(), IsToBeContinued ? "true" : "false",
      IsContinuation ? "true" : "false");
}

std::string Response::RenderValues() const {
  return utils::Sprintf("&{%d %d %d %d %s %s %s %s %s %s}", static_cast<int>(Type), Device, Axis,
                        ID, ReplyFlag.c_str(), Status.c_str(), WarningFlag.c_str(), Data.c_str(),
                        IsToBeContinued ? "true" : "false", IsContinuation ? "true" : "false");
}

std::pair<bool, errors::Err> Response::DataAsBool() const {
  if (Data == "1") return {true, nullptr};
  if (Data == "0") return {false, nullptr};
  return {false, errors::ErrInvalidData("Cannot parse response data \"" + utils::PeerText(Data) + "\" as boolean")};
}

std::pair<int32_t, errors::Err> Response::DataAsInt() const {
  int32_t v = 0;
  if (ParseInteger(Data, &v)) return {v, nullptr};
  return {0, errors::ErrInvalidData("Cannot parse response data \"" + utils::PeerText(Data) + "\" as integer")};
}

std::pair<int64_t, errors::Err> Response::DataAsInt64() const {
  int64_t v = 0;
  if (ParseInteger(Data, &v)) return {v, nullptr};
  return {0, errors::ErrInvalidData("Cannot parse response data \"" + utils::PeerText(Data) + "\" as integer")};
}

std::pair<std::vector<int64_t>, errors::Err> Response::DataAsIntArray(bool allowNA) const {
  std::vector<int64_t> values;
  for (std::string_view word : SplitSpaces(Data)) {
    int64_t v = 0;
    if (allowNA && word == "NA") {
      values.push_back(0);
    } else if (ParseInteger(word, &v)) {
      values.push_back(v);
    } else {
      return {{},
              errors::ErrInvalidData("Cannot parse response data \"" + utils::PeerText(Data) + "\" as int array")};
    }
  }
  return {values, nullptr};
}

std::pair<double, errors::Err> Response::DataAsFloat() const {
  double v = 0;
  if (ParseFloat(Data, &v)) return {v, nullptr};
  return {0, errors::ErrInvalidData("Cannot parse response data \"" + utils::PeerText(Data) + "\" as float")};
}

std::pair<std::vector<double>, errors::Err> DataStringAsFloatArray(std::string_view data,
                                                                   bool allowNA) {
  std::vector<double> values;
  for (std::string_view word : SplitSpaces(data)) {
    double v = 0;
    if (allowNA && word == "NA") {
      values.push_back(std::numeric_limits<double>::quiet_NaN());
    } else if (ParseFloat(word, &v)) {
      values.push_back(v);
    } else {
      return {{}, errors::ErrInvalidData("Cannot parse response data \"" + utils::PeerText(data) +
                                         "\" as float array. \"" + utils::PeerText(word) +
                                         "\" is not a number")};
    }
  }
  return {values, nullptr};
}

std::pair<std::vector<double>, errors::Err> Response::DataAsFloatArray(bool allowNA) const {
  return DataStringAsFloatArray(Data, allowNA);
}

std::pair<std::vector<std::vector<double>>, errors::Err> Response::DataAsFloatArrayArray(
    bool allowNA) const {
  std::vector<std::vector<double>> rows;
  for (std::string_view part : SplitSpaces(Data, ';')) {
    size_t first = part.find_first_not_of(' ');
    part = first == std::string_view::npos ? std::string_view() : part.substr(first);
    part = part.substr(0, part.find_last_not_of(' ') + 1);
    auto [row, err] = DataStringAsFloatArray(part, allowNA);
    if (err) return {{}, err};
    rows.push_back(std::move(row));
  }
  return {rows, nullptr};
}

std::vector<std::string> Response::DataAsStrArray() const {
  std::vector<std::string> words;
  for (std::string_view w : SplitSpaces(Data)) words.emplace_back(w);
  return words;
}

// ---- checksum ------------------------------------------------------------------------------

uint8_t ComputeLRC(std::string_view line) {
  unsigned sum = 0;
  for (size_t i = 1; i < line.size() && line[i] != ':'; i++) sum += static_cast<uint8_t>(line[i]);
  return static_cast<uint8_t>((256 - sum % 256) % 256);
}

namespace {

// True when checksum is a hexadecimal number equal to lrc.
bool ChecksumIs(std::string_view checksum, uint8_t lrc) {
  bool negative = false;
  if (!checksum.empty() && (checksum[0] == '+' || checksum[0] == '-')) {
    negative = checksum[0] == '-';
    checksum.remove_prefix(1);
  }
  if (checksum.empty()) return false;
  int64_t value = 0;
  const char* end = checksum.data() + checksum.size();
  auto [ptr, ec] = std::from_chars(checksum.data(), end, value, 16);
  if (ec != std::errc() || ptr != end) return false;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  return value == lrc;
}

}  // namespace

bool VerifyLRC(std::string_view line, std::string_view checksum) {
  return ChecksumIs(checksum, ComputeLRC(line));
}

// ---- sending ---------------------------------------------------------------------------------

errors::Err CheckNoControlCharacters(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return errors::ErrInvalidArgument(utils::Sprintf(
          "Command argument contains a control character (0x%02X), which the ASCII protocol "
          "does not allow. Please note that the library constructs the ASCII command for you.",
          byte));
    }
  }
  return nullptr;
}

namespace {

// The non-negative value in decimal, with leading zeros to at least
// `digits` digits.
void AppendDecimal(std::string& out, int32_t value, size_t digits) {
  if (value >= 0 && value < 100 && digits <= 2) {
    // Device and axis numbers and message ids.
    if (value >= 10 || digits == 2) out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
    return;
  }
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  const size_t length = static_cast<size_t>(end - buffer);
  if (length < digits) out.append(digits - length, '0');
  out.append(buffer, length);
}

// The header of a packet: "/" and the non-negative numbers appended, in
// decimal, each with leading zeros to at least `digits` digits.
struct HeaderText {
  // "/" and three numbers of at most ten digits with their blanks.
  char text[40] = {'/'};
  size_t size = 1;

  void Append(char c) { text[size++] = c; }
  void Append(int32_t value, size_t digits) {
    if (value >= 0 && value < 100 && digits <= 2) {
      // Device and axis numbers and message ids.
      if (value >= 10 || digits == 2) text[size++] = static_cast<char>('0' + value / 10);
      text[size++] = static_cast<char>('0' + value % 10);
      return;
    }
    std::string out;
    AppendDecimal(out, value, digits);
    std::memcpy(text + size, out.data(), out.size());
    size += out.size();
  }
};

// ":" and the checksum of the line that starts at `start` of out, in two
// upper-case hexadecimal digits.
template <class Text>
void AppendChecksum(Text& out, size_t start = 0) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const uint8_t sum = ComputeLRC(std::string_view(out).substr(start));
  const char text[3] = {':', kHex[sum >> 4], kHex[sum & 0xF]};
  out.append(text, sizeof text);
}

// The length of the longest word of the text split at every blank (empty
// words count as length 0).
int64_t LongestWord(std::string_view text) {
  size_t longest = 0;
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(' ', start);
    const size_t end = pos == std::string_view::npos ? text.size() : pos;
    longest = std::max(longest, end - start);
    if (pos == std::string_view::npos) return static_cast<int64_t>(longest);
    start = pos + 1;
  }
}

HeaderText HeaderOf(const Command& command) {
  HeaderText head;
  if (command.Device >= 0) {
    head.Append(command.Device, 1);
    if (command.Axis >= 0) {
      head.Append(' ');
      head.Append(command.Axis, 1);
      if (command.ID >= 0) {
        head.Append(' ');
        head.Append(command.ID, 2);
      }
    }
  }
  return head;
}

// The room left for the words in a packet.
int64_t PacketBudget(int32_t packetSize, bool checksum) {
  return static_cast<int64_t>(packetSize) - (checksum ? 5 : 2);
}

// The common case: the words, as they are, fit one packet after the header
// (the last word may take the place of the "\"), within the device's
// limits.
bool FitsOnePacket(const HeaderText& head, const std::string& text,
                   const std::optional<DeviceProtocolInfo>& limits, int32_t packetSize, bool checksum) {
  const bool bareHeader = head.size == 1;
  const bool withinLimits =
      !limits || (limits->MaxPackets != 0 && LongestWord(text) <= limits->MaxWordLen);
  const auto length = static_cast<int64_t>(head.size + (text.empty() ? 0 : 1 + text.size()));
  return !bareHeader && withinLimits && length <= PacketBudget(packetSize, checksum) + 1;
}

// Appends the one packet of such a command to out.
template <class Text>
void AppendOnePacket(Text& out, const HeaderText& head, const std::string& text, bool checksum) {
  const size_t start = out.size();
  out.append(head.text, head.size);
  if (!text.empty()) {
    out += ' ';
    out.append(text.data(), text.size());
  }
  if (checksum) AppendChecksum(out, start);
}

}  // namespace

std::pair<std::vector<std::string>, errors::Err> FramePackets(
    const Command& command, const std::optional<DeviceProtocolInfo>& limits, int32_t packetSize,
    bool checksum) {
  if (auto err = CheckNoControlCharacters(command.Command)) return {{}, err};

  // The header is written where it is built; a string only when the words
  // take more than one packet.
  const HeaderText head = HeaderOf(command);
  const std::string& text = command.Command;
  if (FitsOnePacket(head, text, limits, packetSize, checksum)) {
    std::vector<std::string> packets(1);
    std::string& packet = packets.front();
    packet.reserve(head.size + 1 + text.size() + 3);
    AppendOnePacket(packet, head, text, checksum);
    return {std::move(packets), nullptr};
  }
  const std::string header(head.text, head.size);
  const bool bareHeader = head.size == 1;
  const int64_t budget = PacketBudget(packetSize, checksum);

  std::vector<std::string_view> words;
  if (!command.Command.empty()) words = SplitSpaces(command.Command);

  if (limits) {
    for (std::string_view w : words) {
      if (static_cast<int64_t>(w.size()) > limits->MaxWordLen) {
        return {{}, errors::ErrInvalidArgument(utils::Sprintf(
                        "Could not write word %s which is longer than the maximum allowed value "
                        "%d to the ASCII protocol",
                        std::string(w).c_str(), limits->MaxWordLen))};
      }
    }
  }

  std::vector<std::string> packets;
  if (words.empty()) {
    packets.push_back(header);
  } else {
    size_t next = 0;
    for (int32_t number = 0; next < words.size(); number++) {
      if (limits && number == limits->MaxPackets) {
        return {{}, errors::ErrCommandTooLong(Join(words, 0, next), Join(words, next, words.size()),
                                              packetSize, limits->MaxPackets)};
      }
      std::string packet = header;
      if (number > 0) {
        if (!bareHeader) packet += ' ';
        packet += "cont " + std::to_string(number);
      }
      size_t placed = 0;
      while (next < words.size()) {
        const bool separator = packet != "/";
        const int64_t limit = budget + (next == words.size() - 1 ? 1 : 0);
        const int64_t length = static_cast<int64_t>(packet.size()) + (separator ? 1 : 0) +
                               static_cast<int64_t>(words[next].size());
        if (length > limit) break;
        if (separator) packet += ' ';
        packet += words[next];
        next++;
        placed++;
      }
      if (placed == 0) {
        return {{}, errors::ErrInvalidArgument(utils::Sprintf(
                        "Could not write word %s which would exceed packet size limit (%d) of "
                        "ASCII protocol",
                        std::string(words[next]).c_str(), packetSize))};
      }
      if (next < words.size()) packet += '\\';
      packets.push_back(std::move(packet));
    }
  }
  if (checksum) {
    for (std::string& p : packets) AppendChecksum(p);
  }
  return {std::move(packets), nullptr};
}

errors::Err AppendFramedLines(const Command& command, const std::optional<DeviceProtocolInfo>& limits,
                              int32_t packetSize, bool checksum, std::pmr::string* out, bool textChecked) {
  if (!textChecked) {
    if (auto err = CheckNoControlCharacters(command.Command)) return err;
  }
  const HeaderText head = HeaderOf(command);
  if (FitsOnePacket(head, command.Command, limits, packetSize, checksum)) {
    AppendOnePacket(*out, head, command.Command, checksum);
    *out += '\n';
    return nullptr;
  }
  auto [packets, err] = FramePackets(command, limits, packetSize, checksum);
  if (err) return err;
  for (const std::string& packet : packets) {
    out->append(packet.data(), packet.size());
    *out += '\n';
  }
  return nullptr;
}

// ---- parsing ---------------------------------------------------------------------------------

namespace {

// Where the parts of a reply line lie in it: the groups of the reply format.
struct ReplyParts {
  std::string_view device, axis, id, flag, status, warning, data, checksum;
  bool hasId = false;
  bool more = false;  // the data ended with "\"
  bool hasChecksum = false;
  uint8_t lrc = 0;  // the line's own checksum
};

// Steps over decimal digits from *pos: false when there is none.
inline bool Digits(std::string_view line, size_t* pos, std::string_view* part) {
  const size_t start = *pos;
  size_t at = start;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') at++;
  *part = std::string_view(line.data() + start, at - start);
  *pos = at;
  return at > start;
}

// Steps over a word of non-blanks and the one blank after it.
inline bool WordAndBlank(std::string_view line, size_t* pos, std::string_view* part) {
  const size_t start = *pos;
  size_t at = start;
  while (at < line.size() && line[at] != ' ') at++;
  *part = std::string_view(line.data() + start, at - start);
  if (at == start || at == line.size()) return false;
  *pos = at + 1;
  return true;
}

inline bool Blank(std::string_view line, size_t* pos) {
  if (*pos >= line.size() || line[*pos] != ' ') return false;
  ++*pos;
  return true;
}

// The rest of a reply line after its three words: data without ":" or "\",
// an optional "\", an optional ":" with a checksum of non-blanks, the end.
bool ScanReplyTail(std::string_view tail, ReplyParts* out) {
  size_t pos = 0;
  while (pos < tail.size() && tail[pos] != ':' && tail[pos] != '\\') pos++;
  out->data = std::string_view(tail.data(), pos);
  out->more = pos < tail.size() && tail[pos] == '\\';
  if (out->more) pos++;
  out->hasChecksum = false;
  out->checksum = {};
  if (pos == tail.size()) return true;
  if (tail[pos] != ':' || pos + 1 == tail.size()) return false;
  const std::string_view checksum(tail.data() + pos + 1, tail.size() - pos - 1);
  if (checksum.find(' ') != std::string_view::npos) return false;
  out->hasChecksum = true;
  out->checksum = checksum;
  return true;
}

// Reads a reply line the way the reply format does, for a line of printable
// ASCII characters and blanks only (where the format's white space is the
// blank alone), without running the format: the same parts, the id taken
// when the line can be read with one, as the format prefers. False when the
// line is not such a line or does not read as a reply; the format then has
// the last word.
bool ScanReply(std::string_view line, ReplyParts* out) {
  if (line.empty() || line[0] != '@') return false;
  // The look at every character also sums them for the checksum.
  unsigned sum = 0;
  size_t i = 1;
  for (; i < line.size() && line[i] != ':'; i++) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c > 0x7E) return false;
    sum += c;
  }
  for (; i < line.size(); i++) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  out->lrc = static_cast<uint8_t>((256 - sum % 256) % 256);
  size_t pos = 1;
  if (!Digits(line, &pos, &out->device) || !Blank(line, &pos) ||
      !Digits(line, &pos, &out->axis) || !Blank(line, &pos)) {
    return false;
  }
  const size_t afterAxis = pos;
  for (const bool withId : {true, false}) {
    pos = afterAxis;
    out->hasId = withId;
    out->id = {};
    if (withId && (!Digits(line, &pos, &out->id) || !Blank(line, &pos))) continue;
    if (!WordAndBlank(line, &pos, &out->flag) || !WordAndBlank(line, &pos, &out->status) ||
        !WordAndBlank(line, &pos, &out->warning)) {
      continue;
    }
    if (ScanReplyTail(std::string_view(line.data() + pos, line.size() - pos), out)) return true;
  }
  return false;
}

// The numbers of a parsed line, common to every format; false when one is
// no number.
bool ParseNumbers(Response& r, std::string_view device, std::string_view axis, bool hasId,
                  std::string_view id) {
  if (!ParseInteger(device, &r.Device) || !ParseInteger(axis, &r.Axis)) return false;
  r.ID = -1;
  return !hasId || ParseInteger(id, &r.ID);
}

// The value of decimal digits (as Digits steps over, at least one); too
// many to be sure of fitting an int32_t go to ParseInteger, which refuses
// what does not fit.
inline bool DigitsValue(std::string_view digits, int32_t* out) {
  if (digits.size() > 9) return ParseInteger(digits, out);
  int32_t value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  *out = value;
  return true;
}

// The numbers of a reply line read by ScanReply, whose parts are digits.
bool ReplyNumbers(Response& r, const ReplyParts& p) {
  if (!DigitsValue(p.device, &r.Device) || !DigitsValue(p.axis, &r.Axis)) return false;
  r.ID = -1;
  return !p.hasId || DigitsValue(p.id, &r.ID);
}

// The value of a hexadecimal digit, or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ChecksumIs, for the two hexadecimal digits devices send read at once.
bool LineChecksumIs(std::string_view checksum, uint8_t lrc) {
  if (checksum.size() == 2) {
    const int high = HexDigit(checksum[0]);
    const int low = HexDigit(checksum[1]);
    if (high >= 0 && low >= 0) return high * 16 + low == lrc;
  }
  return ChecksumIs(checksum, lrc);
}

// ParseLine into *r, which holds a new Response: a failure leaves it as it
// was.
errors::Err ParseLineInto(std::string_view line, Response* r) {
  ReplyParts p;
  if (!ScanReply(line, &p)) {
    auto [parsed, err] = ParseLineByFormats(line);
    if (err) return err;
    *r = std::move(parsed);
    return nullptr;
  }
  if (HoldsMessageStart(p.flag) || HoldsMessageStart(p.status) || HoldsMessageStart(p.warning)) {
    return Invalid(line, "unknown packet format").second;
  }
  if (!ReplyNumbers(*r, p)) {
    *r = Response{};
    return Invalid(line, "invalid number format").second;
  }
  if (p.hasChecksum && !LineChecksumIs(p.checksum, p.lrc)) {
    *r = Response{};
    return Invalid(line, "invalid checksum").second;
  }
  r->Type = ResponseType::Reply;
  // The texts are empty: appended, they are copied without more ado.
  r->ReplyFlag.append(p.flag);
  r->Status.append(p.status);
  r->WarningFlag.append(p.warning);
  r->Data.append(p.data);
  r->IsToBeContinued = p.more;
  return nullptr;
}

}  // namespace

std::pair<Response, errors::Err> ParseLine(std::string_view line) {
  std::pair<Response, errors::Err> out;
  out.second = ParseLineInto(line, &out.first);
  return out;
}

std::pair<Response, errors::Err> ParseLineByFormats(std::string_view line) {
  const LineFormats& formats = Formats();
  utils::RegexMatch m;
  Response r;
  // Each format starts with its own character, so only the formats that
  // can match are tried, still in the order reply, info, alert, joystick.
  size_t deviceGroup = 1, axisGroup = 2, idGroup = 0, checksumGroup = 0;
  const char first = line.empty() ? '\0' : line[0];
  // A reply or alert whose words before the data hold the start of a
  // message is a line run into the next message (see ParseLine).
  if (first == '@' && formats.reply.Search(line, &m)) {
    if (HoldsMessageStart(m.Group(5)) || HoldsMessageStart(m.Group(6)) || HoldsMessageStart(m.Group(7))) {
      return Invalid(line, "unknown packet format");
    }
    r.Type = ResponseType::Reply;
    idGroup = 4;
    checksumGroup = 11;
    r.ReplyFlag = m.Group(5);
    r.Status = m.Group(6);
    r.WarningFlag = m.Group(7);
    r.Data = m.Group(8);
    r.IsToBeContinued = m.Has(9);
  } else if (first == '#' && formats.info.Search(line, &m)) {
    r.Type = ResponseType::Info;
    idGroup = 4;
    checksumGroup = 9;
    std::string_view data = m.Group(6);
    if (data.substr(0, 5) == "cont ") {
      data.remove_prefix(5);
      r.IsContinuation = true;
    }
    r.Data = data;
    r.IsToBeContinued = m.Has(7);
  } else if (first == '!' && formats.alert.Search(line, &m) && !HoldsMessageStart(m.Group(3)) &&
             !HoldsMessageStart(m.Group(4))) {
    r.Type = ResponseType::Alert;
    checksumGroup = 8;
    r.Status = m.Group(3);
    r.WarningFlag = m.Group(4);
    r.Data = m.Group(6);
  } else if (first == '!' && formats.joystick.Search(line, &m)) {
    r.Type = ResponseType::Alert;
    checksumGroup = 8;
    r.Data = m.Group(3);
  } else {
    return Invalid(line, "unknown packet format");
  }
  if (!ParseNumbers(r, m.Group(deviceGroup), m.Group(axisGroup), idGroup && m.Has(idGroup),
                    m.Group(idGroup))) {
    return Invalid(line, "invalid number format");
  }
  if (m.Has(checksumGroup) && !VerifyLRC(line, m.Group(checksumGroup)))
    return Invalid(line, "invalid checksum");
  return {std::move(r), nullptr};
}

namespace {

// Joins the data of a continuation line onto the data held so far: the two
// with one blank between them, trimmed of white space at both ends. After the
// first join the held data is already trimmed, so only its ends are looked at
// and the work is linear in the new part. Leaves held unchanged and returns
// false when the result would be longer than limit.
bool JoinData(std::string& held, std::string_view more, size_t limit) {
  const std::string_view trimmed = TrimSpace(held);
  if (trimmed.size() != held.size()) held = std::string(trimmed);
  const std::string_view content = TrimSpace(more);
  if (content.empty()) return true;  // the blank and the white space would be trimmed away
  // White space leading the new part stays between the two parts.
  const std::string_view part =
      held.empty() ? content
                   : more.substr(0, static_cast<size_t>(content.data() - more.data()) + content.size());
  const size_t joined = held.size() + (held.empty() ? 0 : 1) + part.size();
  if (joined > limit) return false;
  if (!held.empty()) held += ' ';
  held.append(part);
  return true;
}

}  // namespace

void ContinuationJoiner::Erase(Map::iterator it) {
  heldBytes_ -= it->second.message.Data.size();
  incomplete_.erase(it);
  ended_++;
}

bool ContinuationJoiner::DropOldest(int32_t keep, const char* why) {
  auto oldest = incomplete_.end();
  for (auto it = incomplete_.begin(); it != incomplete_.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == incomplete_.end() || it->second.order < oldest->second.order) oldest = it;
  }
  if (oldest == incomplete_.end()) return false;
  LogLine(utils::Sprintf("Dropped the unfinished message of device %d: %s", oldest->first, why));
  Erase(oldest);
  return true;
}

void ContinuationJoiner::KeepWithinBytes(int32_t keep) {
  while (heldBytes_ > kMaxHeldBytes && DropOldest(keep, "unfinished messages hold too much data")) {
  }
}

errors::Err ContinuationJoiner::TooLong(Map::iterator it, const Response& line) {
  errors::Err err = errors::ErrInvalidPacket(
      line.Render(), utils::Sprintf("Continued message is longer than %zu bytes; it is dropped.",
                                    kMaxJoinedLength));
  Dropped(it->second.message, it->second.began);
  const bool more = line.IsToBeContinued;
  heldBytes_ -= it->second.message.Data.size();
  it->second.message.Data = std::string();
  it->second.skipping = true;
  if (!more) {
    incomplete_.erase(it);
    ended_++;
  }
  return err;
}

std::optional<Response> ContinuationJoiner::TakeUnfinished(int32_t id, const MessageSources& from,
                                                           const std::function<bool(const Response&)>& counts) {
  std::optional<Response> first;
  for (auto it = incomplete_.begin(); it != incomplete_.end();) {
    if (it->second.message.ID != id || !from.Accepts(it->second.message.Device)) {
      ++it;
      continue;
    }
    heldBytes_ -= it->second.message.Data.size();
    if (!first && !it->second.skipping && (!counts || counts(it->second.message))) first = std::move(it->second.message);
    it = incomplete_.erase(it);
    ended_++;
  }
  return first;
}

bool ContinuationJoiner::HoldsUnfinished(int32_t id, std::chrono::steady_clock::time_point since) const {
  return std::any_of(incomplete_.begin(), incomplete_.end(), [id, since](const auto& entry) {
    return entry.second.message.ID == id && entry.second.began >= since;
  });
}

std::optional<std::chrono::steady_clock::time_point> ContinuationJoiner::EarliestHeld(
    std::chrono::steady_clock::time_point since) const {
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const auto& [device, held] : incomplete_) {
    if (held.message.ID < 0 || held.began < since) continue;
    if (!earliest || held.began < *earliest) earliest = held.began;
  }
  return earliest;
}

std::pair<std::optional<Response>, errors::Err> ContinuationJoiner::Handle(Response message) {
  droppedId_ = -1;
  droppedDevice_ = -1;
  droppedInfo_ = false;
  if (message.IsContinuation) {
    auto it = incomplete_.find(message.Device);
    if (it == incomplete_.end()) {
      Dropped(message, std::chrono::steady_clock::now());
      return {std::nullopt, errors::ErrInvalidPacket(
                                message.Render(), "Received a continuation without a previous packet.")};
    }
    Held& held = it->second;
    if (held.skipping) {
      // The rest of a message already reported as too long.
      if (!message.IsToBeContinued) {
        incomplete_.erase(it);
        ended_++;
      }
      return {std::nullopt, nullptr};
    }
    const size_t before = held.message.Data.size();
    if (!JoinData(held.message.Data, message.Data, kMaxJoinedLength)) {
      heldBytes_ = heldBytes_ - before + held.message.Data.size();
      return {std::nullopt, TooLong(it, message)};
    }
    heldBytes_ = heldBytes_ - before + held.message.Data.size();
    held.message.IsToBeContinued = message.IsToBeContinued;
    if (held.message.IsToBeContinued) {
      KeepWithinBytes(message.Device);
      return {std::nullopt, nullptr};
    }
    Response complete = std::move(held.message);
    heldBytes_ -= complete.Data.size();
    incomplete_.erase(it);
    ended_++;
    return {std::move(complete), nullptr};
  }
  if (message.IsToBeContinued) {
    errors::Err replaced;
    auto it = incomplete_.find(message.Device);
    if (it != incomplete_.end()) {
      // A message being skipped has been reported already.
      if (!it->second.skipping) {
        replaced = errors::ErrInvalidPacket(
            it->second.message.Render(), "Incomplete message was replaced by a new incomplete message");
        Dropped(it->second.message, it->second.began);
      }
      Erase(it);
    }
    if (incomplete_.size() >= kMaxPending) DropOldest(message.Device, "too many unfinished messages");
    const int32_t device = message.Device;
    const bool tooLong = message.Data.size() > kMaxJoinedLength;
    Held& held = incomplete_[device];
    held.order = started_++;
    held.began = std::chrono::steady_clock::now();
    held.message = std::move(message);
    heldBytes_ += held.message.Data.size();
    if (tooLong) return {std::nullopt, TooLong(incomplete_.find(device), held.message)};
    KeepWithinBytes(device);
    return {std::nullopt, replaced};
  }
  return {std::move(message), nullptr};
}

// ---- the protocol layer ---------------------------------------------------------------------

ProtocolCommunication::ProtocolCommunication(std::shared_ptr<IO> port, ProtocolOptions options,
                                             int32_t packetSize)
    : port_(std::move(port)), options_(options), packetSize_(packetSize) {}

ProtocolCommunication::FrameSettings ProtocolCommunication::FrameSettingsFor(int32_t device) const {
  std::lock_guard lock(lock_);
  FrameSettings settings{std::nullopt, packetSize_, options_.TxChecksum};
  auto it = devices_.find(device);
  if (it != devices_.end()) settings.limits = it->second;
  return settings;
}

std::pair<std::vector<std::string>, errors::Err> ProtocolCommunication::Frame(
    const Command& command) const {
  const FrameSettings s = FrameSettingsFor(command.Device);
  return FramePackets(command, s.limits, s.packetSize, s.checksum);
}

errors::Err ProtocolCommunication::FrameLines(const Command& command, std::pmr::string* out,
                                              bool textChecked) const {
  const FrameSettings s = FrameSettingsFor(command.Device);
  return AppendFramedLines(command, s.limits, s.packetSize, s.checksum, out, textChecked);
}

errors::Err ProtocolCommunication::Send(const Command& command) {
  auto [packets, err] = Frame(command);
  if (err) return err;
  if (LogEnabled()) {
    for (const std::string& p : packets) LogLine("TX Line: " + p);
  }
  std::shared_ptr<IO> port = port_.Get();
  if (!port) return errors::ErrConnectionClosed();
  return ConvertCommErr(port->WriteLines(packets));
}

std::pair<std::optional<Response>, errors::Err> ProtocolCommunication::ReadLine() {
  std::shared_ptr<IO> port = port_.Get();
  if (!port) return {std::nullopt, errors::ErrConnectionClosed()};
  if (CommErr err = port->ReadLine(&line_)) return {std::nullopt, ConvertCommErr(err)};
  return Parse(line_);
}

std::pair<std::optional<Response>, errors::Err> ProtocolCommunication::ReadLineUntil(
    Deadline deadline, bool* timedOut) {
  *timedOut = false;
  std::shared_ptr<IO> port = port_.Get();
  if (!port) return {std::nullopt, errors::ErrConnectionClosed()};
  if (CommErr err = port->ReadLineUntil(&line_, deadline)) {
    if (err->Kind() == CommErrKind::Timeout) {
      *timedOut = true;
      return {std::nullopt, nullptr};
    }
    return {std::nullopt, ConvertCommErr(err)};
  }
  return Parse(line_);
}

std::pair<std::optional<Response>, errors::Err> ProtocolCommunication::Parse(
    const std::string& line) {
  LogLineWith([&] { return "RX Line: " + line; });
  droppedId_ = -1;
  droppedDevice_ = -1;
  droppedInfo_ = false;
  // Parsed where it is returned from: every path returns `out`, which is
  // built in the caller's place.
  std::pair<std::optional<Response>, errors::Err> out;
  Response& message = out.first.emplace();
  if (errors::Err err = ParseLineInto(line, &message)) {
    out.first.reset();
    out.second = std::move(err);
    return out;
  }
  // A whole message (the joiner gives those back as they are).
  if (message.Type == ResponseType::Alert || (!message.IsContinuation && !message.IsToBeContinued))
    return out;
  std::lock_guard guard(joinerLock_);
  out = joiner_.Handle(std::move(message));
  unfinishedEnded_.store(joiner_.Ended(), std::memory_order_release);
  if (out.second) {
    droppedId_ = joiner_.DroppedId();
    droppedDevice_ = joiner_.DroppedDevice();
    droppedBegan_ = joiner_.DroppedBegan();
    droppedInfo_ = joiner_.DroppedInfo();
  }
  return out;
}

std::optional<Response> ProtocolCommunication::TakeUnfinished(int32_t id, const MessageSources& from,
                                                              const std::function<bool(const Response&)>& counts) {
  std::lock_guard guard(joinerLock_);
  std::optional<Response> first = joiner_.TakeUnfinished(id, from, counts);
  unfinishedEnded_.store(joiner_.Ended(), std::memory_order_release);
  return first;
}

bool ProtocolCommunication::HoldsUnfinished(int32_t id, std::chrono::steady_clock::time_point since) const {
  std::lock_guard guard(joinerLock_);
  return joiner_.HoldsUnfinished(id, since);
}

std::optional<std::chrono::steady_clock::time_point> ProtocolCommunication::EarliestUnfinished(
    std::chrono::steady_clock::time_point since) const {
  std::lock_guard guard(joinerLock_);
  return joiner_.EarliestHeld(since);
}

std::pair<Response, errors::Err> ProtocolCommunication::Receive() {
  for (;;) {
    auto [message, err] = ReadLine();
    if (err) return {Response{}, err};
    if (message) return {std::move(*message), nullptr};
  }
}

void ProtocolCommunication::ReplacePort(std::shared_ptr<IO> port) { port_.Set(std::move(port)); }

std::shared_ptr<IO> ProtocolCommunication::Port() const { return port_.Get(); }

void ProtocolCommunication::SetTxChecksumEnabled(bool enabled) {
  std::lock_guard lock(lock_);
  options_.TxChecksum = enabled;
}

bool ProtocolCommunication::GetTxChecksumEnabled() const {
  std::lock_guard lock(lock_);
  return options_.TxChecksum;
}

void ProtocolCommunication::SetPacketSize(int32_t packetSize) {
  std::lock_guard lock(lock_);
  packetSize_ = packetSize;
}

void ProtocolCommunication::SetDeviceProtocolInfo(int32_t device, DeviceProtocolInfo info) {
  std::lock_guard lock(lock_);
  devices_[device] = info;
}

std::pair<std::optional<DeviceProtocolInfo>, int32_t> ProtocolCommunication::GetDeviceLimits(
    int32_t device) const {
  std::lock_guard lock(lock_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return {std::nullopt, packetSize_};
  return {it->second, packetSize_};
}

}  // namespace communication
