// Streams and PVT sequences of the simulated devices, and their stored
// buffers. Every command is "stream <n> ..." or "pvt <n> ..." at the device:
//
//   setup disable | setup live [lockstep] <a> ... | setup store <buffer> <axes>
//   info      -> "<mode> <axes> <centripaccel> <tanaccel> <maxspeed> <fault>"
//                (PVT: "<mode> <axes> - <fault>")
//   set maxspeed|tanaccel|centripaccel <v>
//   [on <letters>] line abs|rel <x>...       arc|helix abs|rel cw|ccw <cx> <cy> <ex> <ey> [<z>...]
//   [on <letters>] circle abs|rel cw|ccw <cx> <cy>
//   wait <ms> | call <buffer> | fifo cork|uncork | hold on|off
//   point abs|rel p <pos>... v <vel>... t <ms>   (PVT only)
//   io set ... | io cancel schedule ... | wait io di|ai <n> <condition> <v>
//                (as the device's own I/O commands; waits end at once)
//   buffer <b> print | buffer <b> erase | buffer list
//
// A buffer's print starts with the header "setup store <b> <axes>", then one
// line per stored action. The settings "stream.numstreams", "stream.numbufs"
// and "pvt.numseqs" give the counts of streams, stream buffers and PVT
// sequences.
//
// A live stream moves its axes straight to a segment's end (a circle only
// keeps them busy for a moment); a storing stream appends each action to
// its buffer. A live PVT
// point moves the axes over its time; a PVT call plays the buffer's points.
// Actions to a disabled stream are refused with BADDATA. The
// control command "stream" scripts faults and the device disabling a stream.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "commands.h"

namespace sim {
namespace {

constexpr int kBuffers = 100;  // buffers 1 to 100 exist on every device

std::string Key(const std::string& kind, long long n) { return kind + " " + std::to_string(n); }

bool ValidBuffer(long long b) { return b >= 1 && b <= kBuffers; }

// What a stream command works on.
struct StreamCall {
  Context& c;
  std::string kind;  // "stream" or "pvt"
  StreamState& s;
  std::vector<std::string> words;  // after "<kind> <n>"
};

void Setup(StreamCall& sc) {
  Context& c = sc.c;
  const auto& w = sc.words;
  if (w.size() == 2 && w[1] == "disable") {
    sc.s = StreamState{};
    return;
  }
  if (w.size() >= 3 && w[1] == "live") {
    std::vector<int> axes, physical;
    for (size_t i = 2; i < w.size(); i++) {
      long long n = 0;
      if (w[i] == "lockstep") {
        auto it = i + 1 < w.size() && ParseInteger(w[i + 1], &n) ? c.device.lockstep.find(static_cast<int>(n))
                                                                   : c.device.lockstep.end();
        if (it == c.device.lockstep.end()) return c.answer.Reject("BADDATA");
        axes.push_back(it->second.axes.front());
        physical.insert(physical.end(), it->second.axes.begin(), it->second.axes.end());
        i++;
        continue;
      }
      if (!ParseInteger(w[i], &n) || !c.device.AxisAt(static_cast<int>(n))) return c.answer.Reject("BADDATA");
      axes.push_back(static_cast<int>(n));
      physical.push_back(static_cast<int>(n));
    }
    // An axis drives one live stream at a time.
    for (const auto& [key, other] : c.device.streams) {
      if (&other == &sc.s || other.mode != "live") continue;
      for (int a : physical)
        if (std::find(other.physical.begin(), other.physical.end(), a) != other.physical.end())
          return c.answer.Reject("BADDATA");
    }
    sc.s = StreamState{};
    sc.s.mode = "live";
    sc.s.axesCount = static_cast<int>(axes.size());
    sc.s.axes = std::move(axes);
    sc.s.physical = std::move(physical);
    return;
  }
  long long buffer = 0, count = 0;
  if (w.size() == 4 && w[1] == "store" && ParseInteger(w[2], &buffer) && ParseInteger(w[3], &count) &&
      ValidBuffer(buffer) && count >= 1 && count <= 26) {
    if (!c.device.streamBuffers[Key(sc.kind, buffer)].empty()) return c.answer.Reject("BADDATA");
    sc.s = StreamState{};
    sc.s.mode = "store";
    sc.s.buffer = static_cast<int>(buffer);
    sc.s.axesCount = static_cast<int>(count);
    // A stored buffer begins with the setup that made it, so that its print
    // sent back through a stream stores the same buffer again.
    c.device.streamBuffers[Key(sc.kind, buffer)].push_back(JoinWords(w));
    return;
  }
  c.answer.Reject("BADDATA");
}

void Info(StreamCall& sc) {
  const StreamState& s = sc.s;
  const std::string axes = s.mode == "disabled" ? "-" : std::to_string(s.axesCount);
  if (sc.kind == "pvt") return sc.c.answer.Data(s.mode + " " + axes + " - " + s.fault);
  sc.c.answer.Data(s.mode + " " + axes + " " + s.centripAccel + " " + s.tanAccel + " " + s.maxSpeed + " " + s.fault);
}

// A PVT point "point abs|rel p <pos>... v <vel>... t <ms>", one position
// and one velocity per stream axis; the time may carry decimals. Returns
// false when the words are not such a point.
struct PvtPointWords {
  bool relative = false;
  std::vector<double> positions, velocities;
  double ms = 0;
};

bool ParsePvtPoint(const std::vector<std::string>& w, int axes, PvtPointWords* out) {
  const size_t n = static_cast<size_t>(axes);
  if (axes < 1 || w.size() != 2 * n + 6 || w[0] != "point" || (w[1] != "abs" && w[1] != "rel") || w[2] != "p" ||
      w[3 + n] != "v" || w[4 + 2 * n] != "t")
    return false;
  out->relative = w[1] == "rel";
  for (size_t k = 0; k < n; k++) {
    double p = 0, v = 0;
    if (!ParseDouble(w[3 + k], &p) || !ParseDouble(w[4 + n + k], &v) || !std::isfinite(p) || !std::isfinite(v))
      return false;
    out->positions.push_back(p);
    out->velocities.push_back(v);
  }
  return ParseDouble(w[5 + 2 * n], &out->ms) && std::isfinite(out->ms) && out->ms >= 0;
}

// A live PVT point moves every stream axis to its position over the
// point's time, after the segment still running; a position beyond an
// axis's limits is refused before anything moves.
void RunPvtPoint(StreamCall& sc, const std::vector<std::string>& w) {
  Context& c = sc.c;
  StreamState& s = sc.s;
  PvtPointWords point;
  if (!ParsePvtPoint(w, s.axesCount, &point)) return c.answer.Reject("BADDATA");
  std::vector<double> targets;
  for (int k = 0; k < s.axesCount; k++) {
    Axis& a = *c.device.AxisAt(s.axes[static_cast<size_t>(k)]);
    const double base = a.BusyAt(c.now) ? a.to : a.PositionAt(c.now);
    const double target = point.relative ? base + point.positions[static_cast<size_t>(k)]
                                         : point.positions[static_cast<size_t>(k)];
    const double lo = NumberOf(a.settings, "limit.min", 0), hi = NumberOf(a.settings, "limit.max", 0);
    if (!a.Cyclic() && (target < std::min(lo, hi) || target > std::max(lo, hi))) return c.answer.Reject("BADDATA");
    targets.push_back(target);
  }
  const int motionMs = c.chain.Options().motionMs;
  const auto d = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(motionMs > 0 ? motionMs : std::min(point.ms, 600000.0)));
  for (int k = 0; k < s.axesCount; k++) {
    Axis& a = *c.device.AxisAt(s.axes[static_cast<size_t>(k)]);
    const Clock::time_point after = a.BusyAt(c.now) ? a.end : c.now;
    a.from = a.PositionAt(c.now);
    a.to = targets[static_cast<size_t>(k)];
    a.position = a.to;
    a.start = c.now;
    a.end = after + d;
    a.busy = true;
  }
}

// The live effect of one action (the words after "<kind> <n>").
void RunLive(StreamCall& sc) {
  Context& c = sc.c;
  StreamState& s = sc.s;
  std::vector<std::string> w = sc.words;
  std::vector<int> targets;  // stream axis indices
  if (!w.empty() && w[0] == "on") {
    size_t i = 1;
    for (; i < w.size() && w[i].size() == 1 && w[i][0] >= 'a' && w[i][0] <= 'z'; i++) {
      const int index = w[i][0] - 'a';
      if (index >= s.axesCount) return c.answer.Reject("BADDATA");
      targets.push_back(index);
    }
    w.erase(w.begin(), w.begin() + static_cast<long>(i));
  }
  if (w.empty()) return c.answer.Reject("BADCOMMAND");
  const std::string& what = w[0];
  if (what == "io" || (what == "wait" && w.size() > 1 && w[1] == "io")) return StreamIoAction(c, w);
  if (what == "set") {
    double v = 0;
    if (w.size() != 3 || !ParseDouble(w[2], &v)) return c.answer.Reject("BADDATA");
    if (w[1] == "maxspeed") s.maxSpeed = w[2];
    else if (w[1] == "tanaccel") s.tanAccel = w[2];
    else if (w[1] == "centripaccel") s.centripAccel = w[2];
    else return c.answer.Reject("BADDATA");
    return;
  }
  if (what == "wait") {
    long long ms = 0;
    if (w.size() != 2 || !ParseInteger(w[1], &ms)) return c.answer.Reject("BADDATA");
    if (ms > 0)
      for (int a : s.physical) c.chain.MakeBusy(*c.device.AxisAt(a), static_cast<int>(std::min(ms, 60000LL)), c.now);
    return;
  }
  if (what == "call") {
    long long b = 0;
    if (w.size() != 2 || !ParseInteger(w[1], &b) || !ValidBuffer(b)) return c.answer.Reject("BADDATA");
    // A live PVT sequence plays the points of the called buffer.
    if (sc.kind == "pvt") {
      const auto& lines = c.device.streamBuffers[Key(sc.kind, b)];
      for (const std::string& line : lines) {
        const std::vector<std::string> words = SplitWords(line);
        if (!words.empty() && words[0] == "point") RunPvtPoint(sc, words);
      }
    }
    return;
  }
  if (what == "point" && sc.kind == "pvt") return RunPvtPoint(sc, w);
  if (what == "fifo" || what == "hold") return;
  const bool curved = what == "arc" || what == "helix" || what == "circle";
  if (what != "line" && !curved) return c.answer.Reject("BADCOMMAND");
  if (w.size() < 2 || (w[1] != "abs" && w[1] != "rel")) return c.answer.Reject("BADDATA");
  size_t first = 2;
  if (curved) {
    if (w.size() < 3 || (w[2] != "cw" && w[2] != "ccw")) return c.answer.Reject("BADDATA");
    first = 3;
  }
  std::vector<double> values;
  for (size_t i = first; i < w.size(); i++) {
    double v = 0;
    if (!ParseDouble(w[i], &v)) return c.answer.Reject("BADDATA");
    values.push_back(v);
  }
  // Which stream axis each value moves: the centre takes none.
  std::vector<int> axisOf;
  auto axisAt = [&](size_t k) { return targets.empty() ? static_cast<int>(k) : (k < targets.size() ? targets[k] : -1); };
  if (what == "line") {
    for (size_t k = 0; k < values.size(); k++) axisOf.push_back(axisAt(k));
  } else if (what == "circle") {
    if (values.size() != 2) return c.answer.Reject("BADDATA");
    for (int k : {0, 1})
      if (axisAt(static_cast<size_t>(k)) < 0 || axisAt(static_cast<size_t>(k)) >= s.axesCount)
        return c.answer.Reject("BADDATA");
    for (int k : {0, 1}) c.chain.MakeBusy(*c.device.AxisAt(s.axes[static_cast<size_t>(axisAt(static_cast<size_t>(k)))]), 50, c.now);
    return;
  } else {
    if (values.size() < 4 || (what == "arc" && values.size() != 4) || (what == "helix" && values.size() < 5))
      return c.answer.Reject("BADDATA");
    axisOf = {-1, -1, axisAt(0), axisAt(1)};
    for (size_t k = 4; k < values.size(); k++) axisOf.push_back(axisAt(k - 2));
  }
  for (size_t k = 0; k < values.size(); k++)
    if (axisOf[k] >= s.axesCount || (axisOf[k] < 0 && (what == "line"))) return c.answer.Reject("BADDATA");
  const bool relative = w[1] == "rel";
  for (size_t k = 0; k < values.size(); k++) {
    if (axisOf[k] < 0) continue;
    Axis& a = *c.device.AxisAt(s.axes[static_cast<size_t>(axisOf[k])]);
    const double target = relative ? a.PositionAt(c.now) + values[k] : values[k];
    // The stream's segments follow one another: a segment that starts while
    // the last one still moves interrupts nothing.
    const bool interrupted = std::find(a.warnings.begin(), a.warnings.end(), "NI") != a.warnings.end();
    c.chain.StartMove(a, target, c.now);
    if (!interrupted) Chain::DropWarning(a.warnings, "NI");
  }
}

void StreamAction(Context& c, const std::string& kind) {
  if (c.args.empty()) return c.answer.Reject("BADDATA");
  if (c.args[0] == "buffer") {
    const auto& w = c.args;
    if (w.size() == 2 && w[1] == "list") {
      for (const auto& [key, lines] : c.device.streamBuffers)
        if (!lines.empty() && key.compare(0, kind.size() + 1, kind + " ") == 0)
          c.answer.Info("buffer " + key.substr(kind.size() + 1));
      return;
    }
    long long b = 0;
    if (w.size() != 3 || !ParseInteger(w[1], &b) || !ValidBuffer(b)) return c.answer.Reject("BADDATA");
    const std::string key = Key(kind, b);
    if (w[2] == "print") {
      for (const std::string& line : c.device.streamBuffers[key]) c.answer.Info(line);
      return;
    }
    if (w[2] == "erase") {
      for (const auto& [k, s] : c.device.streams)
        if (s.mode == "store" && s.buffer == b && k.compare(0, kind.size() + 1, kind + " ") == 0)
          return c.answer.Reject("STATUSBUSY");
      c.device.streamBuffers.erase(key);
      return;
    }
    return c.answer.Reject("BADDATA");
  }
  long long n = 0;
  if (!ParseInteger(c.args[0], &n) || n < 1 || n > 9) return c.answer.Reject("BADDATA");
  StreamCall sc{c, kind, c.device.streams[Key(kind, n)], std::vector<std::string>(c.args.begin() + 1, c.args.end())};
  if (sc.words.empty()) return c.answer.Reject("BADCOMMAND");
  if (sc.words[0] == "setup") return Setup(sc);
  if (sc.words[0] == "info") return Info(sc);
  if (sc.s.mode == "disabled") return c.answer.Reject("BADDATA");
  if (sc.s.mode == "store") {
    if (sc.words[0] == "fifo" || sc.words[0] == "hold") return c.answer.Reject("BADDATA");
    PvtPointWords point;
    if (sc.words[0] == "point" && (sc.kind != "pvt" || !ParsePvtPoint(sc.words, sc.s.axesCount, &point)))
      return c.answer.Reject("BADDATA");
    c.device.streamBuffers[Key(kind, sc.s.buffer)].push_back(JoinWords(sc.words));
    return;
  }
  RunLive(sc);
}

void Stream(Context& c) { StreamAction(c, "stream"); }
void Pvt(Context& c) { StreamAction(c, "pvt"); }

const CommandDef kStreams[] = {
    {"stream", Scope::Device, Stream},
    {"pvt", Scope::Device, Pvt},
};

}  // namespace

std::span<const CommandDef> StreamCommands() { return kStreams; }

// stream <device> <stream|pvt> <n> fault <word>: the stream stops with that
//   fault word in "info" and "FB" on each of its axes
// stream <device> <stream|pvt> <n> disable: the device disables the stream
// stream <device> <stream|pvt> <n> state: "OK <info reply>"
// stream <device> <stream|pvt> <b> store <words>: the words become the next
//   line of stored buffer b, as its print shows it (lines the device itself
//   would never store, such as a header naming no axes)
std::string StreamControl(Chain& chain, const std::vector<std::string>& args, Clock::time_point now) {
  long long d = 0, n = 0;
  if (args.size() < 4 || !ParseInteger(args[0], &d) || (args[1] != "stream" && args[1] != "pvt") ||
      !ParseInteger(args[2], &n))
    return "ERR expected <device> stream|pvt <n> <action>";
  Device* device = chain.FindDevice(static_cast<int>(d));
  if (!device) return "ERR no device " + args[0];
  if (args[3] == "store" && args.size() >= 5) {
    if (!ValidBuffer(n)) return "ERR no buffer " + args[2];
    device->streamBuffers[Key(args[1], n)].push_back(JoinWords(args, 4));
    return "OK";
  }
  StreamState& s = device->streams[Key(args[1], n)];
  if (args[3] == "fault" && args.size() == 5) {
    s.fault = args[4];
    for (int a : s.physical) {
      Axis* axis = device->AxisAt(a);
      if (!axis) continue;
      chain.Stop(*axis, now, true);
      Chain::RaiseWarning(axis->warnings, "FB");
    }
    return "OK";
  }
  if (args[3] == "disable" && args.size() == 4) {
    s = StreamState{};
    return "OK";
  }
  if (args[3] == "state" && args.size() == 4) {
    return "OK " + s.mode + " " + std::to_string(s.axesCount) + " " + std::to_string(s.buffer) + " " + s.maxSpeed +
           " " + s.tanAccel + " " + s.centripAccel;
  }
  return "ERR unknown action";
}

}  // namespace sim
