// From path segments to stream command texts: rounding the corner between
// two lines under G64, speed changes, exact stops.
#include <cmath>
#include <numbers>

#include "gcode/translator.h"
#include "utils/helpers.h"
#include "utils/number_format.h"

namespace gcode {
namespace {

using vec2 = std::array<double, 2>;

// A corner whose arc would have a smaller radius than this is left sharp.
constexpr double kMinRadius = 10;
// Relative, not absolute: the share by which the two radii of an arc may differ once its points
// are rounded.
constexpr double kArcTolerance = 0.01;
// Cosine of 0.18 degrees. Two directions whose dot product exceeds this in magnitude count as
// parallel, whether the path runs straight on or turns back.
const double kCollinearLimit = std::cos(std::numbers::pi / 1000);

vec2 sub(const vec2& a, const vec2& b) { return {a[0] - b[0], a[1] - b[1]}; }
vec2 add(const vec2& a, const vec2& b) { return {a[0] + b[0], a[1] + b[1]}; }
vec2 scale(const vec2& a, double s) { return {a[0] * s, a[1] * s}; }
double dot(const vec2& a, const vec2& b) { return a[0] * b[0] + a[1] * b[1]; }
double norm(const vec2& a) { return std::hypot(a[0], a[1]); }
// A zero vector stays zero instead of causing a division by zero.
vec2 unit(const vec2& a) {
  const double n = norm(a);
  return n == 0 ? vec2{0, 0} : vec2{a[0] / n, a[1] / n};
}
vec2 roundVec2(const vec2& a) { return {std::round(a[0]), std::round(a[1])}; }

// Compares rounded positions, not distance: 9.6 and 10.4 both become 10 and count as equal, while
// 10.4 and 10.6 do not.
bool isBelowDeviceResolution(const vec2& a, const vec2& b) {
  return std::round(a[0]) == std::round(b[0]) && std::round(a[1]) == std::round(b[1]);
}

// Rounding the centre and both ends to whole units can make the two radii unequal. Radii of 200
// and 201 differ by 0.005 and pass; 100 and 101 differ by 0.01 and fail, as the limit itself is
// excluded. A zero radius makes the quotient infinite or NaN, and the comparison then fails as
// well.
bool isRoundedArcInTolerance(const vec2& centre, const vec2& p1, const vec2& p2) {
  const vec2 c = roundVec2(centre);
  const double r1 = norm(sub(roundVec2(p1), c));
  const double r2 = norm(sub(roundVec2(p2), c));
  return std::fabs(r1 - r2) / std::min(r1, r2) < kArcTolerance;
}

struct twoLineInfo {
  std::array<int, 2> axes{};
  vec2 start{}, midpoint{}, end{};
};

bool contains(const std::vector<int>& axes, int axis) {
  return std::find(axes.begin(), axes.end(), axis) != axes.end();
}

// The corner of two lines in one plane; none when their axes do not make one.
std::optional<twoLineInfo> getUnifiedAxisInfo(const lineSegment& l1, const lineSegment& l2) {
  const std::vector<double>& s1 = *l1.start;
  const std::vector<double>& s2 = *l2.start;
  twoLineInfo info;
  if (l1.axes.size() == 2 && l2.axes == l1.axes) {
    info.axes = {l1.axes[0], l1.axes[1]};
    info.start = {s1[0], s1[1]};
    info.midpoint = {l1.end[0], l1.end[1]};
    info.end = {l2.end[0], l2.end[1]};
  } else if (l1.axes.size() == 2 && l2.axes.size() == 1 && contains(l1.axes, l2.axes[0])) {
    info.axes = {l1.axes[0], l1.axes[1]};
    info.start = {s1[0], s1[1]};
    info.midpoint = {l1.end[0], l1.end[1]};
    // The second line moves one axis only, so the other coordinate stays at the corner.
    info.end = info.midpoint;
    info.end[l1.axes[0] == l2.axes[0] ? 0 : 1] = l2.end[0];
  } else if (l1.axes.size() == 1 && l2.axes.size() == 2 && contains(l2.axes, l1.axes[0])) {
    info.axes = {l2.axes[0], l2.axes[1]};
    // The axis that the first line does not move already has its corner value, which is where the
    // second line starts. Only the moving axis is taken from the first line.
    info.start = {s2[0], s2[1]};
    info.start[l2.axes[0] == l1.axes[0] ? 0 : 1] = s1[0];
    info.midpoint = {s2[0], s2[1]};
    info.end = {l2.end[0], l2.end[1]};
  } else if (l1.axes.size() == 1 && l2.axes.size() == 1 && l1.axes[0] != l2.axes[0]) {
    info.axes = {l1.axes[0], l2.axes[0]};
    info.start = {s1[0], s2[0]};
    info.midpoint = {l1.end[0], s2[0]};
    info.end = {l1.end[0], l2.end[0]};
  } else {
    return std::nullopt;
  }
  // Puts the lower axis first. All three points must be swapped along with the axes, since the
  // turn direction is later worked out from these coordinates.
  if (info.axes[0] > info.axes[1]) {
    std::swap(info.axes[0], info.axes[1]);
    for (vec2* p : {&info.start, &info.midpoint, &info.end}) std::swap((*p)[0], (*p)[1]);
  }
  return info;
}

arcSegment planeArc(const twoLineInfo& info, const vec2& centre, const vec2& end, bool clockwise, int64_t speed,
                    bool join) {
  arcSegment a;
  a.axes = {info.axes[0], info.axes[1]};
  a.center = centre;
  a.end = {end[0], end[1]};
  a.clockwise = clockwise;
  a.maxspeed = speed;
  a.join = join;
  return a;
}

}  // namespace

// Matches by axis number, not by position, and ignores axes this line does not move. A line on
// axis 1 given a point on axes 0 and 1 takes only the second value. Without a start, a write to
// the start does nothing.
void lineSegment::setFrom(const std::vector<int>& onAxes, const std::vector<double>& values, bool toStart) {
  for (size_t i = 0; i < onAxes.size(); i++) {
    for (size_t k = 0; k < axes.size(); k++) {
      if (axes[k] != onAxes[i]) continue;
      if (toStart) {
        if (start) (*start)[k] = values[i];
      } else {
        end[k] = values[i];
      }
    }
  }
}

// Replaces the corner with an arc touching both lines and passing the corner at the given
// deviation. Returns the replacement segments and true, or an empty list and false when the corner
// has to stay. The replacement is the shortened first line, one or two arcs, then the shortened
// second line; the first line is left out if nothing remains of it.
std::pair<std::vector<segment>, bool> smoothLines(const lineSegment& line1, const lineSegment& line2,
                                                  double deviation) {
  const std::pair<std::vector<segment>, bool> notRounded = {{}, false};
  // A stop on the first line forbids rounding because it falls on the corner itself. A stop on the
  // second line does no harm: it comes at that line's end and is kept in the copy.
  if (line1.axes.size() > 2 || line2.axes.size() > 2 || line1.stop || line1.noSmoothing || line2.noSmoothing ||
      !line1.start || !line2.start)
    return notRounded;
  auto unified = getUnifiedAxisInfo(line1, line2);
  if (!unified) return notRounded;
  const twoLineInfo& info = *unified;
  const vec2 corner = info.midpoint;
  const vec2 d1 = unit(sub(corner, info.start));
  const double len1 = norm(sub(corner, info.start));
  const vec2 d2 = unit(sub(info.end, corner));
  const double len2 = norm(sub(info.end, corner));
  // Parallel lines must leave here: for a straight continuation the sine below reaches 1 and the
  // radius formula divides by zero.
  if (isBelowDeviceResolution(info.start, corner) || isBelowDeviceResolution(corner, info.end) ||
      std::fabs(dot(d1, d2)) > kCollinearLimit)
    return notRounded;

  // The angle between the two legs at the corner, pi/2 for a right-angled turn.
  const double theta = std::numbers::pi / 2 - std::asin(dot(d2, scale(d1, -1)));
  const double h = theta / 2;
  // The centre lies on the bisector at distance c, and r = c * sin(h), so c - r equals the
  // deviation. For a right angle and a deviation of 100, r is about 241, c about 341 and t, the
  // length cut from each line, about 241.
  double r = std::sin(h) * deviation / (1 - std::sin(h));
  if (r < kMinRadius) return notRounded;
  double c = deviation + r;
  double t = std::cos(h) * c;
  // The second line gives up at most half its length, which leaves room for the corner at its
  // other end. The first may be used up entirely, as any earlier corner has already shortened it.
  const double limit = std::min(len1, 0.5 * len2);
  if (t > limit) {
    t = limit;
    c = t / std::cos(h);
    r = std::sin(h) * c;
    if (r < kMinRadius) return notRounded;
  }
  const vec2 bisector = unit(sub(d2, d1));
  const vec2 centre = add(corner, scale(bisector, c));
  const vec2 middle = sub(centre, scale(bisector, r));
  const vec2 t1 = sub(corner, scale(d1, t));
  const vec2 t2 = add(corner, scale(d2, t));

  const bool speedsDiffer = line1.maxspeed != line2.maxspeed;
  // With different speeds the arc is split at its middle so that each half runs at its own line's
  // speed. Both halves must then survive rounding on their own.
  if (speedsDiffer) {
    if (!isRoundedArcInTolerance(centre, t1, middle) || !isRoundedArcInTolerance(centre, middle, t2) ||
        isBelowDeviceResolution(t1, middle) || isBelowDeviceResolution(middle, t2))
      return notRounded;
  } else if (!isRoundedArcInTolerance(centre, t1, t2) || isBelowDeviceResolution(t1, t2)) {
    return notRounded;
  }

  const std::vector<int> plane = {info.axes[0], info.axes[1]};
  lineSegment first = line1;
  lineSegment second = line2;
  first.setFrom(plane, {t1[0], t1[1]}, false);
  second.setFrom(plane, {t2[0], t2[1]}, true);
  second.join = true;
  const vec2 minusD1 = scale(d1, -1);
  // A left turn, such as +x followed by +y, gives a cross product of -1 and so a counterclockwise
  // arc.
  const bool clockwise = !std::signbit(minusD1[0] * d2[1] - minusD1[1] * d2[0]);

  std::vector<segment> out;
  const vec2 lineStart = info.start;
  // When the arc begins where the first line did, that line is dropped and the arc takes over its
  // join flag, so the link to the preceding segment is unchanged.
  const bool dropFirst = isBelowDeviceResolution(lineStart, t1);
  bool arcJoin = true;
  if (dropFirst) {
    arcJoin = line1.join;
  } else {
    out.emplace_back(first);
  }
  if (speedsDiffer) {
    out.emplace_back(planeArc(info, centre, middle, clockwise, line1.maxspeed, arcJoin));
    arcJoin = true;
  }
  out.emplace_back(planeArc(info, centre, t2, clockwise, line2.maxspeed, arcJoin));
  out.emplace_back(second);
  return {std::move(out), true};
}

std::string formatIntValue(double value) { return utils::FormatFixed(utils::RoundNumber(value, 0), 0); }

// Names the axes only when they are not the full set in order. With three axes, {0, 1, 2} gives an
// empty string and {0, 2} gives "on a c".
std::string makeAxisString(const std::vector<int>& axes, size_t count) {
  bool all = axes.size() == count;
  for (size_t i = 0; all && i < axes.size(); i++) all = axes[i] == static_cast<int>(i);
  if (all) return {};
  std::string out = "on";
  for (int a : axes) {
    out += ' ';
    // Word execution refuses segments that would need a later axis here.
    if (a >= 0 && a < 6) out += static_cast<char>('a' + a);
  }
  return out;
}

// Consumes the buffer from the front and returns the commands in the same order. Unless flush is
// set, a last line that could still be rounded under G64 stays buffered until its successor is
// known.
std::vector<std::string> translator::processSegments(bool flush) {
  std::vector<std::string> out;
  auto& buffer = state.segmentBuffer;
  const size_t axisCount = axes.size();

  auto emit = [&](const std::vector<int>& segAxes, const std::string& kind, const std::string& extra,
                  const std::vector<double>& end, int64_t speed, bool join, bool stop) {
    // The speed is remembered in the state across calls, so a command is sent only on a change. It
    // must be updated before the join text below reads it.
    if (speed != state.currentSpeedNative) {
      state.currentSpeedNative = speed;
      out.push_back("set maxspeed " + std::to_string(speed));
    }
    std::string text = makeAxisString(segAxes, axisCount);
    auto word = [&](const std::string& w) {
      if (w.empty()) return;
      if (!text.empty()) text += ' ';
      text += w;
    };
    // Word order matters: axes, kind, "abs", arc direction and centre, end point, join. A joined
    // line on all of two axes reads "line abs 100 200 join maxspeed 5000".
    word(kind);
    word("abs");
    word(extra);
    for (double v : end) word(formatIntValue(v));
    if (join) word("join maxspeed " + std::to_string(state.currentSpeedNative));
    out.push_back(std::move(text));
    if (stop) out.push_back("wait 1");
  };

  while (!buffer.empty()) {
    segment& first = buffer.front();
    if (auto* wait = std::get_if<waitSegment>(&first)) {
      out.push_back("wait " + formatIntValue(wait->time));
      buffer.erase(buffer.begin());
      continue;
    }
    if (auto* pass = std::get_if<passthroughSegment>(&first)) {
      out.push_back(pass->command);
      buffer.erase(buffer.begin());
      continue;
    }
    if (auto* line = std::get_if<lineSegment>(&first)) {
      if (state.getModalValue(11) == Word{'G', 64}) {
        if (buffer.size() == 1 && !line->noSmoothing && !line->stop && !flush) break;
        if (buffer.size() > 1) {
          if (auto* next = std::get_if<lineSegment>(&buffer[1])) {
            auto [replacement, rounded] = smoothLines(*line, *next, state.smoothingDeviationNative);
            if (rounded) {
              // The loop then starts again at the new front. That cannot round the same corner
              // twice, because an arc now separates the two lines, while the shortened second line
              // can still be rounded with its own successor.
              buffer.erase(buffer.begin(), buffer.begin() + 2);
              buffer.insert(buffer.begin(), replacement.begin(), replacement.end());
              continue;
            }
          }
        }
      }
      // Copied because the erase below invalidates the pointer into the buffer.
      const lineSegment seg = *line;
      buffer.erase(buffer.begin());
      emit(seg.axes, "line", "", seg.end, seg.maxspeed, seg.join, seg.stop);
      continue;
    }
    const arcSegment seg = std::get<arcSegment>(first);
    buffer.erase(buffer.begin());
    const std::string extra = std::string(seg.clockwise ? "cw " : "ccw ") + formatIntValue(seg.center[0]) + " " +
                              formatIntValue(seg.center[1]);
    emit(seg.axes, seg.axes.size() > 2 ? "helix" : "arc", extra, seg.end, seg.maxspeed, seg.join, seg.stop);
  }
  return out;
}

}  // namespace gcode
