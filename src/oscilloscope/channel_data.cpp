/*
 * Reads a capture print-out in one pass, telling the kind of each line by regular expression. A
 * channel line opens a record, sample lines fill it, and the next channel line or the end of the
 * input closes it, which is when a shortage of samples shows. The lambdas finish and start share
 * the open channel, the list of closed ones and the last count read. Two helpers stand apart from
 * the parsing: one gives the command word of a port type, the other the shift of sample times by
 * firmware.
 */
#include "oscilloscope/channel_data.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "errors/errors_detail.h"
#include "utils/format.h"
#include "utils/regex.h"

namespace oscilloscope {
namespace {

// The pattern is compiled on the first call, which C++ makes safe between threads. As the object
// is never destroyed, it stays usable while other statics are torn down at exit.
const utils::Regex& CountLine() {
  static const utils::Regex& r = *new utils::Regex(R"(^count\s(\d+)\schan\s\d+$)");  // never freed
  return r;
}
// After the one-word name only an axis part or the end may follow, so "chan 1 io ai 3" fails here
// and goes on to the I/O pattern.
const utils::Regex& SettingChannelLine() {
  static const utils::Regex& r = *new utils::Regex(R"(^chan\s\d+\s(\S+)(?:\saxis\s(\d+))?$)");  // never freed
  return r;
}
const utils::Regex& IoChannelLine() {
  static const utils::Regex& r = *new utils::Regex(R"(^chan\s\d+\sio\s(\S+)\s(\d+)$)");  // never freed
  return r;
}
// Plain decimals such as -12 or 3.5 match; an exponent as in 1e5 does not, and such a line counts
// as one of no known kind.
const utils::Regex& SampleLine() {
  static const utils::Regex& r = *new utils::Regex(R"(^data\s(-?\d+(?:\.\d+)?)$)");  // never freed
  return r;
}

// True only when the whole text is a number that fits: ec reports overflow, and the end check
// refuses a rest such as the x in 12x.
bool ParseInt32(std::string_view text, int32_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool ParseFloat(std::string_view text, double* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The largest buffer set aside before samples arrive; more grows as they come.
constexpr int32_t kReserveLimit = 4096;

// The channel being filled. It keeps its own count because a later count line may change the
// running one before this channel is closed.
struct Channel {
  oscilloscopeChannelData record;
  int32_t count = 0;  // the count in force at its channel line
};

}  // namespace

const char* portWord(dto::AsciiIoPortType type) {
  // Switching on the number lets values outside the enum reach the default and give null.
  switch (static_cast<int32_t>(type)) {
    case 1: return "ai";
    case 2: return "ao";
    case 3: return "di";
    case 4: return "do";
    default: return nullptr;
  }
}

int32_t sampleOffset(bool identified, int32_t major, int32_t minor, int32_t build) {
  if (!identified) return 0;
  // Compares major, then minor, then build: 7.32 gives 1, 7.33 with build -1 gives 1, 7.33 with
  // build 5 and 8.0 give 0.
  if (major < 7 || (major == 7 && minor < 33) || (major == 7 && minor == 33 && build < 0)) return 1;
  return 0;
}

std::pair<std::vector<oscilloscopeChannelData>, errors::Err> parsePrintout(const std::vector<std::string>& lines,
                                                                           const common::DeviceTargetImpl& target,
                                                                           double timebase, double delay) {
  std::vector<oscilloscopeChannelData> finished;
  std::optional<Channel> current;
  int32_t count = 0;

  // Closes the open channel, if there is one. The reset must follow the move, or a second call
  // would push an emptied record.
  auto finish = [&]() -> errors::Err {
    if (!current) return nullptr;
    const auto received = static_cast<int32_t>(current->record.data.size());
    if (received < current->count) {
      return errors::ErrInvalidData(utils::Sprintf("Not enough data received for channel %s; expected %d items but got %d.",
                                                   current->record.setting.c_str(), current->count, received));
    }
    current->record.timebase = timebase;
    current->record.delay = delay;
    finished.push_back(std::move(current->record));
    current.reset();
    return nullptr;
  };
  // Closes the previous channel first, so its missing samples are reported before a new one opens.
  // Without an earlier count line the count is 0, and the channel's first sample is already too
  // many.
  auto start = [&](oscilloscopeChannelData record) -> errors::Err {
    if (auto err = finish()) return err;
    record.target.InterfaceID = target.InterfaceID;
    record.target.Device = target.Device;
    record.data.reserve(static_cast<size_t>(std::min(count, kReserveLimit)));
    current = Channel{std::move(record), count};
    return nullptr;
  };

  for (const std::string& line : lines) {
    utils::RegexMatch m;
    if (SampleLine().Search(line, &m)) {
      double value = 0;
      if (!ParseFloat(m.Group(1), &value)) return {{}, errors::ErrInvalidData("Invalid number format in oscilloscope data value")};
      if (!current) {
        return {{}, errors::ErrInvalidPacket(line, "Sample before any channel line in oscilloscope print output.")};
      }
      if (static_cast<int32_t>(current->record.data.size()) >= current->count) {
        // The counts differ only if a count line came after this channel opened, so the sample is
        // out of order and not just one too many.
        if (count != current->count) {
          return {{}, errors::ErrInvalidPacket(line, "More samples than the channel's count in oscilloscope print output.")};
        }
        return {{}, errors::ErrInvalidData(utils::Sprintf("Too much data received for channel %s; expected only %d items",
                                                          current->record.setting.c_str(), current->count))};
      }
      current->record.data.push_back(value);
    } else if (SettingChannelLine().Search(line, &m)) {
      oscilloscopeChannelData record;
      record.source = dto::AsciiOscilloscopeDataSource::Setting;
      record.setting = std::string(m.Group(1));
      record.target.Axis = 0;
      // The pattern lets only digits through, so what fails here is a number beyond 32 bits, such
      // as 3000000000.
      if (m.Has(2) && !ParseInt32(m.Group(2), &record.target.Axis)) {
        return {{}, errors::ErrInvalidData("Invalid number format in oscilloscope channel axis number")};
      }
      record.ioPort = dto::AsciiIoPortType::None;
      record.ioChannel = -1;
      if (auto err = start(std::move(record))) return {{}, err};
    } else if (IoChannelLine().Search(line, &m)) {
      oscilloscopeChannelData record;
      record.source = dto::AsciiOscilloscopeDataSource::Io;
      const std::string_view word = m.Group(1);
      if (word == "ai") {
        record.ioPort = dto::AsciiIoPortType::AnalogInput;
      } else if (word == "ao") {
        record.ioPort = dto::AsciiIoPortType::AnalogOutput;
      } else if (word == "di") {
        record.ioPort = dto::AsciiIoPortType::DigitalInput;
      } else if (word == "do") {
        record.ioPort = dto::AsciiIoPortType::DigitalOutput;
      } else {
        return {{}, errors::ErrInvalidArgument("Invalid port type string.")};
      }
      if (!ParseInt32(m.Group(2), &record.ioChannel)) {
        return {{}, errors::ErrInvalidData("Invalid number format in oscilloscope channel axis number")};
      }
      record.target.Axis = -1;
      if (auto err = start(std::move(record))) return {{}, err};
    } else if (CountLine().Search(line, &m)) {
      if (!ParseInt32(m.Group(1), &count)) return {{}, errors::ErrInvalidData("Invalid number format in oscilloscope data count")};
    } else {
      return {{}, errors::ErrInvalidPacket(line, "Unexpected message type in oscilloscope print output.")};
    }
  }
  // The last channel has no channel line after it, so it is closed and checked here.
  if (auto err = finish()) return {{}, err};
  return {std::move(finished), nullptr};
}

}  // namespace oscilloscope
