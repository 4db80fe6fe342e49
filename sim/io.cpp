// Digital and analog I/O of a device: "io info", "io get", "io set" (now,
// and optionally another value after a delay), "io cancel schedule".
// Channels are numbered from 1; the delay of a schedule is in milliseconds.
#include <cmath>

#include "commands.h"

namespace sim {
namespace {

// One day, 86,400,000 ms. IoSet refuses only delays above it, so exactly one day is still
// accepted.
constexpr double kMaxScheduleMs = 24 * 3600 * 1000.0;


// A digital output word: 0, 1, t (toggle) or k (keep).
bool DigitalValue(const std::string& word, double current, double* out) {
  // Toggle and keep work from the value passed in as current, and any nonzero current counts as
  // on. An unknown word returns false and leaves *out as it was.
  if (word == "0" || word == "1") *out = word == "1" ? 1 : 0;
  else if (word == "t") *out = current != 0 ? 0 : 1;
  else if (word == "k") *out = current;
  else return false;
  return true;
}

// Only "do" understands t and k; for any other type the word must parse as a number and current is
// ignored.
bool OutputValue(const std::string& type, const std::string& word, double current, double* out) {
  return type == "do" ? DigitalValue(word, current, out) : ParseDouble(word, out);
}

// "io info" -> "<ao> <ai> <do> <di>"
void IoInfo(Context& c) {
  if (!c.args.empty()) return c.answer.Reject("BADDATA");
  const IoPorts& io = c.device.io;
  if (io.Empty()) return c.answer.Reject("BADCOMMAND");
  c.answer.Data(std::to_string(io.ao.size()) + " " + std::to_string(io.ai.size()) + " " +
                std::to_string(io.dout.size()) + " " + std::to_string(io.din.size()));
}

// "io get <type>" (every channel) or "io get <type> <n>".
void IoGet(Context& c) {
  if (c.device.io.Empty()) return c.answer.Reject("BADCOMMAND");
  if (c.args.empty() || c.args.size() > 2) return c.answer.Reject("BADDATA");
  std::vector<IoChannel>* port = c.device.io.Port(c.args[0]);
  if (!port) return c.answer.Reject("BADDATA");
  if (c.args.size() == 2) {
    long long n = 0;
    if (!ParseInteger(c.args[1], &n) || n < 1 || n > static_cast<long long>(port->size()))
      return c.answer.Reject("BADDATA");
    return c.answer.Data(IoValueText(c.args[0], (*port)[static_cast<size_t>(n - 1)].value));
  }
  // Reading a whole port that has no channels is refused rather than answered with empty data.
  if (port->empty()) return c.answer.Reject("BADDATA");
  std::string data;
  for (const IoChannel& ch : *port) {
    if (!data.empty()) data += ' ';
    data += IoValueText(c.args[0], ch.value);
  }
  c.answer.Data(data);
}

// "io set do|ao <n> <value> [schedule <ms> <value>]" and
// "io set do|ao port <values...> [schedule <ms> <values...>]".
void IoSet(Context& c) {
  if (c.device.io.Empty()) return c.answer.Reject("BADCOMMAND");
  if (c.args.size() < 2 || (c.args[0] != "do" && c.args[0] != "ao"))
    return c.answer.Reject("BADDATA");
  const std::string& type = c.args[0];
  std::vector<IoChannel>& port = *c.device.io.Port(type);
  // The command covers count channels starting at index first; i is the next unread word. "do 2 1"
  // gives first 1, count 1, i 2, while "do port 1 0" on two outputs gives first 0, count 2, i 2.
  size_t first = 0, count = 0, i = 1;
  if (c.args[1] == "port") {
    count = port.size();
    i = 2;
  } else {
    long long n = 0;
    if (!ParseInteger(c.args[1], &n) || n < 1 || n > static_cast<long long>(port.size()))
      return c.answer.Reject("BADDATA");
    first = static_cast<size_t>(n - 1);
    count = 1;
    i = 2;
  }
  if (c.args.size() < i + count) return c.answer.Reject("BADDATA");
  // Both sets of values are parsed here before any channel is written, so a command refused
  // halfway changes nothing.
  std::vector<double> now(count), later(count);
  for (size_t k = 0; k < count; k++)
    if (!OutputValue(type, c.args[i + k], port[first + k].value, &now[k]))
      return c.answer.Reject("BADDATA");
  i += count;
  std::optional<double> delayMs;
  if (i < c.args.size()) {
    double d = 0;
    // The word count must match exactly: for "do 2 1 schedule 500 t", i is 3 and count is 1, so
    // there must be 6 words. Any other trailing word is refused too.
    if (c.args[i] != "schedule" || c.args.size() != i + 2 + count || !ParseDouble(c.args[i + 1], &d) ||
        d <= 0 || d > kMaxScheduleMs)
      return c.answer.Reject("BADDATA");
    delayMs = d;
    // A later t or k refers to the value being set now, not to the one the channel still holds:
    // "do 1 1 schedule 500 t" means 1 now and 0 after 500 ms.
    for (size_t k = 0; k < count; k++)
      if (!OutputValue(type, c.args[i + 2 + k], now[k], &later[k])) return c.answer.Reject("BADDATA");
  }
  for (size_t k = 0; k < count; k++) {
    IoChannel& ch = port[first + k];
    ch.value = now[k];
    // Every set drops the channel's pending change, even when it brings no schedule of its own.
    // The field next only counts while due is set.
    ch.due.reset();
    if (delayMs) {
      ch.due = c.now + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double, std::milli>(*delayMs));
      ch.next = later[k];
    }
  }
}

// "io cancel schedule do|ao <n>" or "io cancel schedule do|ao port [flags...]".
void IoCancelSchedule(Context& c) {
  if (c.device.io.Empty()) return c.answer.Reject("BADCOMMAND");
  if (c.args.size() < 2 || (c.args[0] != "do" && c.args[0] != "ao"))
    return c.answer.Reject("BADDATA");
  std::vector<IoChannel>& port = *c.device.io.Port(c.args[0]);
  if (c.args[1] == "port") {
    const size_t flags = c.args.size() - 2;
    if (flags != 0 && flags != port.size()) return c.answer.Reject("BADDATA");
    // All flags are checked before the first schedule is dropped. With two outputs, "do port 0 1"
    // then cancels only the second one's.
    for (size_t k = 0; k < port.size(); k++) {
      if (flags && c.args[2 + k] != "0" && c.args[2 + k] != "1") return c.answer.Reject("BADDATA");
    }
    for (size_t k = 0; k < port.size(); k++)
      if (!flags || c.args[2 + k] == "1") port[k].due.reset();
    return;
  }
  long long n = 0;
  if (c.args.size() != 2 || !ParseInteger(c.args[1], &n) || n < 1 ||
      n > static_cast<long long>(port.size()))
    return c.answer.Reject("BADDATA");
  // Only the pending change goes; the present value stays. Cancelling a channel with nothing
  // pending succeeds.
  port[static_cast<size_t>(n - 1)].due.reset();
}

const CommandDef kIo[] = {
    {"io info", Scope::Device, IoInfo},
    {"io get", Scope::Device, IoGet},
    {"io set", Scope::Device, IoSet},
    {"io cancel schedule", Scope::Device, IoCancelSchedule},
};

}  // namespace

std::span<const CommandDef> IoCommands() { return kIo; }

// Runs an I/O action given as a full list of words. It strips the command name and overwrites
// c.args, so the handlers above see the same arguments as for a direct command. "io get" and "io
// info" are refused here with BADCOMMAND.
void StreamIoAction(Context& c, const std::vector<std::string>& words) {
  const auto rest = [&](size_t from) { return std::vector<std::string>(words.begin() + static_cast<long>(from), words.end()); };
  if (words.size() >= 2 && words[0] == "io" && words[1] == "set") {
    c.args = rest(2);
    return IoSet(c);
  }
  if (words.size() >= 3 && words[0] == "io" && words[1] == "cancel" && words[2] == "schedule") {
    c.args = rest(3);
    return IoCancelSchedule(c);
  }
  // "wait io di <n> == 0|1" and "wait io ai <n> <condition> <value>": the
  // simulated inputs hold still, so a valid wait ends at once.
  if (words.size() == 6 && words[0] == "wait" && words[1] == "io" && (words[2] == "di" || words[2] == "ai")) {
    if (c.device.io.Empty()) return c.answer.Reject("BADCOMMAND");
    const std::vector<IoChannel>& port = *c.device.io.Port(words[2]);
    long long n = 0;
    double v = 0;
    if (!ParseInteger(words[3], &n) || n < 1 || n > static_cast<long long>(port.size()) ||
        !ParseDouble(words[5], &v))
      return c.answer.Reject("BADDATA");
    static const char* const kConditions[] = {"==", "<>", "<", ">", "<=", ">="};
    bool known = false;
    for (const char* cond : kConditions) known = known || words[4] == cond;
    // A digital wait accepts only "==" with 0 or 1, so "di 1 > 0" is refused; an analog one takes
    // all six conditions.
    if (!known || (words[2] == "di" && (words[4] != "==" || (v != 0 && v != 1)))) return c.answer.Reject("BADDATA");
    return;
  }
  c.answer.Reject("BADCOMMAND");
}

// Digital channels print any nonzero value as 1, so one holding 5 reads back as "1".
std::string IoValueText(const std::string& type, double v) {
  return type == "do" || type == "di" ? (v != 0 ? "1" : "0") : FormatNumber(v);
}

}  // namespace sim
