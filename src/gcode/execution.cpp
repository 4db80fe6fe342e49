// Executing one block: the word dictionary and its handlers, the group
// checks, implied motion, and the lines, arcs, waits and pass-through
// commands the words append to the segment buffer.
#include <algorithm>
#include <cmath>
#include <limits>

#include "commands/building.h"
#include "errors/errors_detail.h"
#include "gcode/translator.h"
#include "utils/helpers.h"
#include "utils/number_format.h"

namespace gcode {

// Ties the error to the word's range in the source text. Returning it from a handler ends the
// block.
errors::Err errExec(const parsedWord& word, const std::string& message) {
  return errors::ErrGCodeExecution(message, word.Position.From, word.Position.To);
}

// Unlike an error, a warning is collected in the block and execution goes on.
void warningFromWord(block& b, const parsedWord& word, const std::string& message) {
  dto::GcodeTranslateMessage m;
  m.message = message;
  m.fromBlock = word.Position.From;
  m.toBlock = word.Position.To;
  b.warnings.push_back(std::move(m));
}

// Compares letter and value, and does not mark the word used. That suits G9 and G53, which are
// looked up here by the motion code but marked when their own dictionary entries run.
bool block::hasWord(const Word& word) const {
  return std::any_of(words.begin(), words.end(), [&](const parsedWord& w) { return w.Word == word; });
}

bool block::hasLetter(int32_t letter) const {
  return std::any_of(words.begin(), words.end(), [&](const parsedWord& w) { return w.Word.Letter == letter; });
}

namespace {

// The first word of the letter (execution order), now marked used; or null.
const parsedWord* useParameter(block& b, int32_t letter) {
  for (const parsedWord& w : b.words) {
    if (w.Word.Letter != letter) continue;
    // Index is the word's place in the block as written, not in the sorted list, so the mark lands
    // on the right word. A second word with the same letter is not marked here and can end up in
    // the unused-word warning.
    if (w.Index >= 0 && static_cast<size_t>(w.Index) < b.used.size()) b.used[static_cast<size_t>(w.Index)] = true;
    return &w;
  }
  return nullptr;
}

// Looks without marking, for a caller that means to reject the word rather than consume it.
const parsedWord* findParameter(const block& b, int32_t letter) {
  for (const parsedWord& w : b.words)
    if (w.Word.Letter == letter) return &w;
  return nullptr;
}

// G61.1 is modal and holds until its group changes, while G9 counts for its own block alone.
bool hasExactStop(const block& b, const translator& t) {
  return t.state.getModalValue(11) == Word{'G', 61.1} || b.hasWord({'G', 9});
}

// These letters can trigger implied motion in executeBlock. The arc offsets I, J and K count too,
// so a block holding nothing but offsets repeats the current motion.
bool isCoordinateLetter(int32_t letter) {
  switch (letter) {
    case 'X': case 'Y': case 'Z': case 'A': case 'B': case 'C': case 'I': case 'J': case 'K':
      return true;
    default:
      return false;
  }
}

// Streams name their axes "a" to "f"; a segment that needs the names of its
// axes cannot include a later one.
errors::Err checkNameable(const std::vector<int>& streamAxes, const translator& t, const parsedWord& word) {
  // An empty axis string means the segment can go out without naming its axes, so there is nothing
  // to check.
  if (makeAxisString(streamAxes, t.axes.size()).empty()) return nullptr;
  for (const auto& [letter, axis] : t.axes) {
    // Stream axes count from zero: 0 to 5 are "a" to "f", and 6 is the first without a name.
    if (axis.streamAxis < 6) continue;
    if (std::find(streamAxes.begin(), streamAxes.end(), axis.streamAxis) == streamAxes.end()) continue;
    return errExec(word, "Axis " + LetterText(letter) +
                             " cannot be moved on its own: stream commands name only the first six stream axes.");
  }
  return nullptr;
}

errors::Err axisNotInitialized(const parsedWord& word, int32_t letter) {
  return errExec(word, "Axis " + LetterText(letter) + " is not initialized. Use G28, G90 or setAxisPosition method.");
}

// ---- motion ----

errors::Err line(const parsedWord& word, block& b, translator& t, bool relative, bool machineCoordinates,
                 bool noSmoothing, int64_t speed) {
  // The active coordinate system (modal group 10) selects which offset of each axis applies to
  // programmed positions.
  auto [slot, slotErr] = getCoordinateSystemIndex(t.state.getModalValue(10));
  if (slotErr) return slotErr;
  std::vector<int> streamAxes;
  std::vector<double> start, end;
  // The start is handed on only if every moved axis had a known position; a partly filled start
  // would not line up with the list of ends.
  bool allStarts = true;
  for (int32_t letter : t.axisLettersInOrder) {
    const parsedWord* axisWord = useParameter(b, letter);
    if (!axisWord) continue;
    translatorAxis& axis = t.axes.at(letter);
    axisState& s = axis.state;
    if (s.positionInitialized) {
      // The start has to be converted before the position is overwritten below.
      auto [native, err] = t.convertPosition(axis, s.position, word);
      if (err) return err;
      start.push_back(native);
    } else {
      allStarts = false;
    }
    if (relative) {
      // A relative move needs a position to add to, whereas an absolute one establishes it.
      if (!s.positionInitialized) return axisNotInitialized(*axisWord, letter);
      s.position += axisWord->Word.Value;
    } else {
      // With G53 the value is taken as it stands. Otherwise the coordinate system's offset is
      // added: X10 with an offset of 5 gives position 15. The G92 offset is not added here but in
      // convertPosition.
      s.positionInitialized = true;
      s.position = machineCoordinates ? axisWord->Word.Value
                                      : axisWord->Word.Value + s.coordinateSystemsOffsets[static_cast<size_t>(slot)];
    }
    auto [native, err] = t.convertPosition(axis, s.position, word);
    if (err) return err;
    end.push_back(native);
    streamAxes.push_back(axis.streamAxis);
  }
  // No axis word matched a defined axis, so the block carries on without a segment.
  if (streamAxes.empty()) {
    warningFromWord(b, word, "Axes not defined, movement ignored.");
    return nullptr;
  }
  if (auto err = checkNameable(streamAxes, t, word)) return err;
  lineSegment seg;
  if (allStarts) {
    // Going from 10.2 to 10.4 rounds to 10 at both ends and draws the warning, though the segment
    // is still queued. A move whose start and end are equal is not reported.
    bool rounded = true, differs = false;
    for (size_t i = 0; i < end.size(); i++) {
      if (std::round(end[i]) != std::round(start[i])) rounded = false;
      if (end[i] != start[i]) differs = true;
    }
    if (rounded && differs) warningFromWord(b, word, "Line is below device resolution.");
    seg.start = std::move(start);
  }
  seg.axes = std::move(streamAxes);
  seg.end = std::move(end);
  seg.maxspeed = speed;
  seg.noSmoothing = noSmoothing;
  seg.stop = hasExactStop(b, t);
  t.state.segmentBuffer.emplace_back(std::move(seg));
  return nullptr;
}

double distance(double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by); }

// How far the point c is from being the centre of a circle through both s and e: the difference of
// the two radii, zero when it fits exactly.
double distanceFromCenterDifference(const std::array<double, 2>& c, const std::array<double, 2>& s,
                                    const std::array<double, 2>& e) {
  return std::fabs(distance(c[0], c[1], s[0], s[1]) - distance(c[0], c[1], e[0], e[1]));
}

// Rounds the arc's ends and tries the whole-number centres around the exact one, keeping the one
// whose radii to the two ends differ least. For centre (4.5, 3), start (0, 3) and end (4.5, 7.5),
// the end becomes (5, 8). Centre (4, 3) gives radii 4 and 5.099, while (5, 3) gives 5 and 5, so
// (5, 3) is chosen.
std::array<double, 2> roundCenterToBestCircle(const std::array<double, 2>& centre, const std::array<double, 2>& start,
                                              const std::array<double, 2>& end) {
  const std::array<double, 2> s = {std::round(start[0]), std::round(start[1])};
  const std::array<double, 2> e = {std::round(end[0]), std::round(end[1])};
  const double fx = std::floor(centre[0]), cx = std::ceil(centre[0]);
  const double fy = std::floor(centre[1]), cy = std::ceil(centre[1]);
  const std::array<std::array<double, 2>, 4> candidates = {{{fx, fy}, {fx, cy}, {cx, fy}, {cx, cy}}};
  std::array<double, 2> best = candidates[0];
  double bestDiff = distanceFromCenterDifference(best, s, e);
  for (size_t i = 1; i < candidates.size(); i++) {
    const double d = distanceFromCenterDifference(candidates[i], s, e);
    // The strict comparison keeps the earlier candidate on a tie. When a coordinate is already
    // whole, floor and ceil agree and candidates simply repeat.
    if (d < bestDiff) {
      bestDiff = d;
      best = candidates[i];
    }
  }
  return best;
}

errors::Err arc(const parsedWord& word, block& b, translator& t, bool clockwise, bool machineCoordinates,
                int64_t speed) {
  // Rejected before any axis position changes.
  if (const parsedWord* r = findParameter(b, 'R')) return errExec(*r, "Radius arc not supported.");
  const Word plane = t.state.getModalValue(2);
  int32_t offsetLetters[2] = {'I', 'J'};
  int32_t planeLetters[2] = {'X', 'Y'};
  if (plane == Word{'G', 18}) {
    offsetLetters[1] = 'K';
    planeLetters[1] = 'Z';
  } else if (plane == Word{'G', 19}) {
    offsetLetters[0] = 'J';
    offsetLetters[1] = 'K';
    planeLetters[0] = 'Y';
    planeLetters[1] = 'Z';
  }
  // An offset letter of another plane is left unmarked, so a K under G17 is reported as unused.
  const parsedWord* offsetWords[2] = {useParameter(b, offsetLetters[0]), useParameter(b, offsetLetters[1])};
  const double offsets[2] = {offsetWords[0] ? offsetWords[0]->Word.Value : 0,
                             offsetWords[1] ? offsetWords[1]->Word.Value : 0};
  const std::string i = LetterText(offsetLetters[0]), j = LetterText(offsetLetters[1]);
  const bool relativeArc = t.state.isRelativeArcMode();
  // In relative mode a missing offset counts as 0, but at least one must reach 0.01 in size, or
  // the centre would all but coincide with the start. In absolute mode 0 is a real coordinate, so
  // both words must be present.
  if (relativeArc) {
    if (std::fabs(offsets[0]) < 0.01 && std::fabs(offsets[1]) < 0.01)
      return errExec(word, "At least one of parameter " + i + " or " + j + " must be specified as non-zero number.");
  } else if (!offsetWords[0] || !offsetWords[1]) {
    return errExec(word, "Both parameters " + i + " and " + j + " must be specified.");
  }

  translatorAxis* planeAxes[2] = {t.findAxis(planeLetters[0]), t.findAxis(planeLetters[1])};
  // With neither plane axis defined the arc is skipped with a warning, as a line without axes is.
  // With just one defined it is an error, since the arc cannot be drawn.
  if (!planeAxes[0] && !planeAxes[1]) {
    warningFromWord(b, word, "Axes not defined, movement ignored.");
    return nullptr;
  }
  for (int k = 0; k < 2; k++)
    if (!planeAxes[k]) return errExec(word, "Axis " + LetterText(planeLetters[k]) + " is not defined.");
  for (int k = 0; k < 2; k++)
    if (!planeAxes[k]->state.positionInitialized) return axisNotInitialized(word, planeLetters[k]);

  auto [slot, slotErr] = getCoordinateSystemIndex(t.state.getModalValue(10));
  if (slotErr) return slotErr;
  // Copied now because the loop below overwrites the positions with the arc's end.
  const std::array<double, 2> start = {planeAxes[0]->state.position, planeAxes[1]->state.position};
  const std::array<double, 2> planeOffset = {
      planeAxes[0]->state.coordinateSystemsOffsets[static_cast<size_t>(slot)],
      planeAxes[1]->state.coordinateSystemsOffsets[static_cast<size_t>(slot)]};

  std::vector<int> helixAxes;
  std::vector<double> helixEnds;
  // Moves the tracked position of each axis named in the block. Those outside the plane are also
  // gathered as helix axes. A plane axis without a word keeps its start coordinate, so a block
  // that names neither one ends where it began and makes a full circle.
  for (int32_t letter : t.axisLettersInOrder) {
    const parsedWord* axisWord = useParameter(b, letter);
    if (!axisWord) continue;
    translatorAxis& axis = t.axes.at(letter);
    axis.state.position = machineCoordinates
                              ? axisWord->Word.Value
                              : axisWord->Word.Value + axis.state.coordinateSystemsOffsets[static_cast<size_t>(slot)];
    if (letter == planeLetters[0] || letter == planeLetters[1]) continue;
    auto [native, err] = t.convertPosition(axis, axis.state.position, word);
    if (err) return err;
    helixAxes.push_back(axis.streamAxis);
    helixEnds.push_back(native);
  }
  const std::array<double, 2> end = {planeAxes[0]->state.position, planeAxes[1]->state.position};
  // With a start of 10, an offset word of 5 and a coordinate system offset of 2, the centre is 15
  // in relative mode, 5 with G53 and 7 in plain absolute mode.
  std::array<double, 2> centre;
  if (relativeArc) {
    centre = {start[0] + offsets[0], start[1] + offsets[1]};
  } else if (machineCoordinates) {
    centre = {offsets[0], offsets[1]};
  } else {
    centre = {offsets[0] + planeOffset[0], offsets[1] + planeOffset[1]};
  }
  // Checked in the axes' own units, before conversion. Radii of 5 and 5.02 are refused; a
  // difference of up to 0.01 is accepted.
  const double difference = distanceFromCenterDifference(centre, start, end);
  if (difference > 0.01)
    return errExec(word, "Specified coordinates do not form an arc (radius difference " +
                             utils::FormatFixed(difference, 6) + ").");

  // Converts start, end and centre through the same function, so the G92 offset, scaling and
  // translation apply to all three alike.
  std::array<double, 2> nStart{}, nEnd{}, nCentre{};
  for (size_t k = 0; k < 2; k++) {
    double* targets[3] = {&nStart[k], &nEnd[k], &nCentre[k]};
    const double values[3] = {start[k], end[k], centre[k]};
    for (int v = 0; v < 3; v++) {
      auto [native, err] = t.convertPosition(*planeAxes[k], values[v], word);
      if (err) return err;
      *targets[v] = native;
    }
  }
  // Follows the radius check on purpose of order: the check judges the programmed numbers, and
  // this step then absorbs the rounding to whole native units.
  nCentre = roundCenterToBestCircle(nCentre, nStart, nEnd);

  std::vector<int> arcAxes = {planeAxes[0]->streamAxis, planeAxes[1]->streamAxis};
  std::vector<double> arcEnds = {nEnd[0], nEnd[1]};
  // With the helix enabled, the extra axes join the arc segment after the two plane axes, and
  // their ends follow in the same order. With it disabled, they get a line of their own that is
  // queued ahead of the arc, so they move first.
  if (t.state.helixEnabled) {
    arcAxes.insert(arcAxes.end(), helixAxes.begin(), helixAxes.end());
    arcEnds.insert(arcEnds.end(), helixEnds.begin(), helixEnds.end());
  } else if (!helixAxes.empty()) {
    if (auto err = checkNameable(helixAxes, t, word)) return err;
    lineSegment helix;
    helix.axes = helixAxes;
    helix.end = helixEnds;
    helix.maxspeed = speed;
    helix.noSmoothing = true;
    t.state.segmentBuffer.emplace_back(std::move(helix));
  }
  if (auto err = checkNameable(arcAxes, t, word)) return err;
  // Exact equality marks a full circle. Ends that differ but round to the same point, such as 10.2
  // and 10.4, are sent as a line instead: once rounded, that tiny arc could not be told from a
  // full circle.
  const bool fullCircle = nStart == nEnd;
  if (!fullCircle && std::round(nStart[0]) == std::round(nEnd[0]) && std::round(nStart[1]) == std::round(nEnd[1])) {
    warningFromWord(b, word, "Arc is below device resolution.");
    lineSegment seg;
    seg.axes = std::move(arcAxes);
    seg.end = std::move(arcEnds);
    seg.maxspeed = speed;
    seg.noSmoothing = true;
    seg.stop = hasExactStop(b, t);
    t.state.segmentBuffer.emplace_back(std::move(seg));
    return nullptr;
  }
  arcSegment seg;
  seg.axes = std::move(arcAxes);
  seg.center = nCentre;
  seg.end = std::move(arcEnds);
  seg.clockwise = clockwise;
  seg.maxspeed = speed;
  seg.stop = hasExactStop(b, t);
  t.state.segmentBuffer.emplace_back(std::move(seg));
  return nullptr;
}

// ---- handlers ----

errors::Err handleG0G1(const parsedWord& word, block& b, translator& t) {
  // Records the motion in the modal state, so that a later block with coordinates alone repeats
  // it. G0 runs at the traverse rate and needs no feed rate; G1 fails when none is set.
  t.state.changeMode(word.Word);
  int64_t speed = t.state.traverseRateNative;
  if (word.Word.Value == 1) {
    auto [feed, err] = t.getCurrentFeedrateNative(word, b);
    if (err) return err;
    speed = feed;
  }
  return line(word, b, t, t.state.isRelativeDistanceMode(), b.hasWord({'G', 53}), false, speed);
}

// Both directions need a feed rate. A value of 2 means clockwise, 3 counterclockwise.
errors::Err handleG2G3(const parsedWord& word, block& b, translator& t) {
  t.state.changeMode(word.Word);
  auto [speed, err] = t.getCurrentFeedrateNative(word, b);
  if (err) return err;
  return arc(word, b, t, word.Word.Value == 2, b.hasWord({'G', 53}), speed);
}

errors::Err handleG4(const parsedWord& word, block& b, translator& t) {
  const parsedWord* p = useParameter(b, 'P');
  if (p && p->Word.Value < 0) return errExec(word, "Invalid dwell time " + p->String() + ".");
  waitSegment wait;
  // P is in seconds and the segment in milliseconds: P0.5 gives 500. A missing or zero P still
  // waits 1 ms. Since a missing P cannot exceed the range, the error below can use p without a
  // null check.
  wait.time = std::max(p ? p->Word.Value * 1000 : 0.0, 1.0);
  // The stream's wait takes whole milliseconds in 32 bits (about 24 days).
  if (!(std::round(wait.time) <= std::numeric_limits<int32_t>::max()))
    return errExec(*p, "Invalid dwell time " + p->String() + ": it exceeds the device's range.");
  t.state.segmentBuffer.emplace_back(wait);
  return nullptr;
}

// Sets the offsets of one coordinate system. Letters without a word keep theirs, and the tracked
// positions are untouched, so the new offset shows in later absolute moves.
errors::Err handleG10(const parsedWord& word, block& b, translator& t) {
  const parsedWord* l = useParameter(b, 'L');
  if (!l) return errExec(word, "L parameter not provided");
  if (l->Word.Value != 2) return errExec(*l, "L parameter value " + l->String() + " not supported.");
  const parsedWord* p = useParameter(b, 'P');
  if (!p) return errExec(word, "P parameter not provided");
  const double pv = p->Word.Value;
  // Ensures that the cast to a slot number below loses nothing.
  if (pv != std::trunc(pv)) return errExec(*p, "P parameter " + p->String() + " is not an integer.");
  int slot = 0;
  // P0 means the system now active. Other numbers count from one, so P2 writes slot 1.
  if (pv == 0) {
    auto [current, err] = getCoordinateSystemIndex(t.state.getModalValue(10));
    if (err) return err;
    slot = current;
  } else {
    if (pv - 1 < 0 || pv - 1 > 9) return errExec(*p, "P parameter " + p->String() + " out of range.");
    slot = static_cast<int>(pv) - 1;
  }
  for (int32_t letter : t.axisLettersInOrder) {
    const parsedWord* axisWord = useParameter(b, letter);
    if (!axisWord) continue;
    t.axes.at(letter).state.coordinateSystemsOffsets[static_cast<size_t>(slot)] = axisWord->Word.Value;
  }
  return nullptr;
}

// Travels to the stored home position, by way of an intermediate point if axes are named. With no
// axis word, every defined axis goes home and there is no intermediate move.
errors::Err handleG28G30(const parsedWord& word, block& b, translator& t) {
  const bool anyAxis = std::any_of(t.axisLettersInOrder.begin(), t.axisLettersInOrder.end(),
                                   [&](int32_t letter) { return b.hasLetter(letter); });
  if (anyAxis) {
    // Queues the move to the intermediate point first. The values are read as machine coordinates
    // and smoothing is off. This call also marks the axis words used, so the loop below merely
    // asks whether they are present.
    if (auto err = line(word, b, t, t.state.isRelativeDistanceMode(), true, true, t.state.traverseRateNative))
      return err;
  }
  const bool primary = std::round(word.Word.Value) == 28;
  std::vector<int> streamAxes;
  std::vector<double> ends;
  for (int32_t letter : t.axisLettersInOrder) {
    if (anyAxis && !b.hasLetter(letter)) continue;
    translatorAxis& axis = t.axes.at(letter);
    axis.state.position = primary ? axis.state.homePosition : axis.state.secondaryHomePosition;
    // The home position is known, so this establishes the position of an axis that had none.
    axis.state.positionInitialized = true;
    auto [native, err] = t.convertPosition(axis, axis.state.position, word);
    if (err) return err;
    streamAxes.push_back(axis.streamAxis);
    ends.push_back(native);
  }
  if (auto err = checkNameable(streamAxes, t, word)) return err;
  lineSegment seg;
  seg.axes = std::move(streamAxes);
  seg.end = std::move(ends);
  seg.maxspeed = t.state.traverseRateNative;
  seg.noSmoothing = true;
  seg.stop = hasExactStop(b, t);
  t.state.segmentBuffer.emplace_back(std::move(seg));
  return nullptr;
}

// Stores the current positions as the new home for all axes without moving. Rounding maps 28.1 to
// 28 and 30.1 to 30, which tells the primary home from the secondary.
errors::Err handleG281G301(const parsedWord& word, block&, translator& t) {
  const bool primary = std::round(word.Word.Value) == 28;
  for (auto& [letter, axis] : t.axes) {
    if (primary) {
      axis.state.homePosition = axis.state.position;
    } else {
      axis.state.secondaryHomePosition = axis.state.position;
    }
  }
  return nullptr;
}

errors::Err handleG64(const parsedWord& word, block& b, translator& t) {
  const parsedWord* p = useParameter(b, 'P');
  if (p && p->Word.Value <= 0) return errExec(*p, "Invalid deviation value.");
  // The deviation defaults to 0.1 without P. It is set before the mode changes, so a refused
  // deviation leaves the old mode in force.
  if (auto err = t.setSmoothingDeviation(p ? p->Word.Value : 0.1)) return err;
  t.state.changeMode(word.Word);
  return nullptr;
}

errors::Err handleG92(const parsedWord& word, block& b, translator& t) {
  const bool clear = word.Word.Value > 92;
  for (int32_t letter : t.axisLettersInOrder) {
    axisState& s = t.axes.at(letter).state;
    double& offset = s.coordinateSystemsOffsets[kG92Slot];
    if (clear) {
      s.position += offset;
      offset = 0;
      continue;
    }
    const parsedWord* axisWord = useParameter(b, letter);
    if (!axisWord) continue;
    // Needs the old position, so it must come before the assignment below.
    offset += s.position - axisWord->Word.Value;
    s.position = axisWord->Word.Value;
  }
  return nullptr;
}

errors::Err handleF(const parsedWord& word, block&, translator& t) {
  if (!(t.state.getModalValue(5) == Word{'G', 94})) return errExec(word, "Inverse time feed rate mode is not supported.");
  translatorAxis& axis = t.axes.at(t.velocityAxis);
  auto [unit, unitErr] = getVelocityUnits(axis.state.unit);
  if (unitErr) return unitErr;
  // F is given per minute and the setting is per second, hence the division: F600 converts 10. The
  // velocity axis supplies the unit and the conversion for the whole program's feed rate.
  auto [native, err] = commands::ConvertUnitSetting(&axis.commandIssuingInfo, "maxspeed", word.Word.Value / 60, unit,
                                                    common::ConversionMode::ToNative);
  if (err)
    return errExec(word, "Cannot convert units for axis " + LetterText(t.velocityAxis) + ": " + err->String() + ".");
  // Written as a negated comparison so that NaN is refused along with zero and negative rates.
  // Zero is thereby free to mean "not set" in getCurrentFeedrateNative.
  if (!(native > 0)) return errExec(word, "Invalid feed rate " + utils::FormatFixed(word.Word.Value, 6) + ".");
  // Kept unrounded, because the override is applied later and rounding is left to that point.
  t.state.feedRateNative = native;
  return nullptr;
}

errors::Err handleN(const parsedWord& word, block& b, translator&) {
  // Index is the place in the written block, so sorting does not affect this check.
  if (word.Index != 0) warningFromWord(b, word, "Line number should be the first word.");
  return nullptr;
}

errors::Err handleM2M30(const parsedWord&, block& b, translator&) {
  // Just raises a flag: the remaining words of the block, and any implied motion, still run.
  b.isProgramEnd = true;
  return nullptr;
}

// A channel number of an I/O word, checked.
std::pair<int32_t, errors::Err> verifyChannelNumber(const parsedWord& word) {
  // Zero gets its own message because channels count from one. Negative, fractional and oversized
  // values are refused next, which makes the final cast exact.
  const double v = word.Word.Value;
  if (v == 0) return {0, errExec(word, "0 is not a valid IO channel number. The channel numbers start with 1.")};
  // Channels beyond the 32-bit range cannot name a channel either.
  if (v < 0 || v != std::trunc(v) || v > std::numeric_limits<int32_t>::max())
    return {0, errExec(word, commands::FormatValueUsingNumberDecimalPlaces(v) + " is not a valid IO channel number.")};
  return {static_cast<int32_t>(v), nullptr};
}

// Queued among the motion segments, so the output keeps its place in the program. M64 P3 becomes
// "io set do 3 1" and M65 P3 becomes "io set do 3 0".
errors::Err handleM64M65(const parsedWord& word, block& b, translator& t) {
  const parsedWord* p = useParameter(b, 'P');
  if (!p) return errExec(word, "P parameter (digital output number) is missing.");
  auto [channel, err] = verifyChannelNumber(*p);
  if (err) return err;
  t.state.segmentBuffer.emplace_back(passthroughSegment{"io set do " + std::to_string(channel) +
                                                        (word.Word.Value == 64 ? " 1" : " 0")});
  return nullptr;
}

errors::Err handleM66(const parsedWord& word, block& b, translator& t) {
  // E and Q are refused before P and L are read, so an unsupported wait is not turned into a plain
  // one.
  if (useParameter(b, 'E'))
    return errExec(word,
                   "Waiting for analog input (parameter E) is not supported by the translator. Use stream command "
                   "passthough (M700) to achieve this functionality.");
  if (useParameter(b, 'Q'))
    return errExec(word, "Timeout (parameter Q) is not supported. Only indefinite waiting is supported.");
  const parsedWord* p = useParameter(b, 'P');
  if (!p) return errExec(word, "P parameter (digital input number) is missing.");
  auto [channel, err] = verifyChannelNumber(*p);
  if (err) return err;
  const parsedWord* l = useParameter(b, 'L');
  if (!l) return errExec(word, "L parameter (mode) is missing.");
  // The fraction is dropped, so L3.7 counts as mode 3. Mode 3 waits for the input to be 1 and mode
  // 4 for it to be 0: M66 P2 L3 becomes "wait io di 2 == 1".
  const double mode = std::trunc(l->Word.Value);
  if (mode == 0) return errExec(word, "Mode 0 is not supported.");
  if (mode != 3 && mode != 4)
    return errExec(word, "Mode " + utils::FormatFixed(mode, 0) +
                             " is not supported. Only modes 3 and 4 are supported. Use stream command passthough "
                             "(M700) to achieve this functionality.");
  t.state.segmentBuffer.emplace_back(
      passthroughSegment{"wait io di " + std::to_string(channel) + " == " + (mode == 3 ? "1" : "0")});
  return nullptr;
}

// E names the output and Q its value, so M68 E1 Q5 queues an analog output command for channel 1.
// The value itself is not range-checked here.
errors::Err handleM68(const parsedWord& word, block& b, translator& t) {
  const parsedWord* e = useParameter(b, 'E');
  if (!e) return errExec(word, "E parameter (output number) is missing.");
  auto [channel, err] = verifyChannelNumber(*e);
  if (err) return err;
  const parsedWord* q = useParameter(b, 'Q');
  if (!q) return errExec(word, "Q parameter (voltage) is missing.");
  t.state.segmentBuffer.emplace_back(passthroughSegment{"io set ao " + std::to_string(channel) + " " +
                                                        commands::FormatValueUsingNumberDecimalPlaces(q->Word.Value)});
  return nullptr;
}

errors::Err handleM700(const parsedWord& word, block& b, translator& t) {
  if (b.comments.empty()) {
    warningFromWord(b, word, "No commands to pass through.");
    return nullptr;
  }
  // Each comment of the block becomes one command, in order and with its text unchanged.
  for (const parsedComment& c : b.comments) t.state.segmentBuffer.emplace_back(passthroughSegment{c.text});
  return nullptr;
}

errors::Err handleM701(const parsedWord& word, block& b, translator& t) {
  const parsedWord* p = useParameter(b, 'P');
  if (!p) return errExec(word, "P parameter is missing.");
  // Stays in force for later blocks. P1 makes arcs carry the extra axes, while P0 moves those axes
  // in a separate line.
  t.state.helixEnabled = p->Word.Value > 0;
  return nullptr;
}

// ---- the dictionary ----

wordHandler addModalStateChangeCallback(int group, const Word& word) {
  (void)group;  // the word belongs to the group; changeMode finds it
  // The word is captured by value because the handler lives in the dictionary long after the
  // builder's loop has ended.
  return [word](const parsedWord&, block&, translator& t) -> errors::Err {
    t.state.changeMode(word);
    return nullptr;
  };
}

// For words that can be skipped without spoiling the motion: the text is reported and the block
// continues.
wordHandler addWarningCallback(const std::string& text) {
  return [text](const parsedWord& w, block& b, translator&) -> errors::Err {
    warningFromWord(b, w, text);
    return nullptr;
  };
}

// For words whose neglect would change the meaning of the program, such as inches: the block
// stops.
wordHandler addErrCallback(const std::string& text) {
  return [text](const parsedWord& w, block&, translator&) -> errors::Err { return errExec(w, text); };
}

// For G9 and G53, which take effect when the motion code looks for them in the block. Their
// entries keep them from being reported as unknown and let executeBlock mark them used.
errors::Err noop(const parsedWord&, block&, translator&) { return nullptr; }

// Maps complete words, letter and value, to handlers, so G28 and G28.1 are separate entries. A G
// or M word missing here is reported as an unknown command.
std::map<Word, wordHandler> buildDictionary() {
  std::map<Word, wordHandler> d;
  auto g = [](double v) { return Word{'G', v}; };
  auto m = [](double v) { return Word{'M', v}; };
  for (double v : {0.0, 1.0}) d[g(v)] = handleG0G1;
  for (double v : {2.0, 3.0}) d[g(v)] = handleG2G3;
  d[g(4)] = handleG4;
  d[g(9)] = noop;
  d[g(10)] = handleG10;
  for (double v : {17.0, 18.0, 19.0}) d[g(v)] = addModalStateChangeCallback(2, g(v));
  d[g(20)] = addErrCallback("Inches are not supported.");
  d[g(21)] = addModalStateChangeCallback(6, g(21));
  for (double v : {28.0, 30.0}) d[g(v)] = handleG28G30;
  for (double v : {28.1, 30.1}) d[g(v)] = handleG281G301;
  d[g(40)] = addWarningCallback("Tools radius compensation is not supported.");
  for (double v : {41.0, 42.0}) d[g(v)] = addErrCallback("Tools radius compensation is not supported.");
  for (double v : {43.0, 44.0, 49.0}) d[g(v)] = addWarningCallback("Tool length compensation is not supported.");
  d[g(53)] = noop;
  for (double v : {54.0, 55.0, 56.0, 57.0, 58.0, 59.0, 59.1, 59.2, 59.3})
    d[g(v)] = addModalStateChangeCallback(10, g(v));
  d[g(54.1)] = addErrCallback("Only 9 coordinate systems are currently supported.");
  for (double v : {61.0, 61.1}) d[g(v)] = addModalStateChangeCallback(11, g(v));
  d[g(64)] = handleG64;
  for (double v : {90.0, 91.0}) d[g(v)] = addModalStateChangeCallback(3, g(v));
  for (double v : {90.1, 91.1}) d[g(v)] = addModalStateChangeCallback(4, g(v));
  for (double v : {92.0, 92.1, 92.2}) d[g(v)] = handleG92;
  d[g(93)] = addErrCallback("Inverse time feed rate mode is not supported.");
  d[g(95)] = addErrCallback("Feed rate per revolution is not supported.");
  for (double v : {2.0, 30.0}) d[m(v)] = handleM2M30;
  for (double v : {64.0, 65.0}) d[m(v)] = handleM64M65;
  d[m(66)] = handleM66;
  d[m(68)] = handleM68;
  d[m(700)] = handleM700;
  d[m(701)] = handleM701;
  return d;
}

// Letters handled whatever their value. Letters that serve as parameters, such as X or P, must
// stay out of this table, because executeBlock leaves them for the handlers that consume them.
std::map<int32_t, wordHandler> buildLetterTable() {
  return {
      {'F', handleF},
      {'N', handleN},
      {'S', addWarningCallback("Spindle speed setting is not supported.")},
      {'T', addWarningCallback("Tool change is not supported.")},
  };
}

}  // namespace

// The table is built on first use, and the returned pointer stays valid for the life of the
// process. Null means the word has no entry.
const wordHandler* DictionaryHandler(const Word& word) {
  // Never freed, like the other tables of the dialect.
  static const auto* dictionary = new std::map<Word, wordHandler>(buildDictionary());
  auto it = dictionary->find(word);
  return it == dictionary->end() ? nullptr : &it->second;
}

const wordHandler* LetterHandler(int32_t letter) {
  static const auto* letters = new std::map<int32_t, wordHandler>(buildLetterTable());
  auto it = letters->find(letter);
  return it == letters->end() ? nullptr : &it->second;
}

// ---- the block ----

errors::Err translator::executeBlock(block& b) {
  // Handlers run in this order rather than the written one. Pointers into the list are taken
  // below, so it must not be changed or sorted again after this step.
  b.words = sortWordsForExecution(b.words);

  std::map<int, const parsedWord*> groupWords;
  const parsedWord* lastCoordinate = nullptr;
  const parsedWord* motionWord = nullptr;
  const parsedWord* coordinatesWord = nullptr;
  for (const parsedWord& w : b.words) {
    // A word may belong to several groups, and each group accepts one word per block. These checks
    // finish before the first handler runs, so a conflict leaves the translator state unchanged.
    for (int group : GroupsOfWord(w.Word)) {
      auto [it, inserted] = groupWords.emplace(group, &w);
      if (!inserted) {
        const std::string kind = group == 18 ? "they both use coordinates." : "they both belong the same modal group.";
        return errExec(w, "Conflict between " + it->second->String() + " and " + w.String() + ", " + kind);
      }
      if (group == 1) motionWord = &w;
      if (group == 18) coordinatesWord = &w;
    }
    if (isCoordinateLetter(w.Word.Letter)) lastCoordinate = &w;
  }
  // The motion word is in group 1 and the other in group 18, so the loop above cannot catch this
  // pair, though both would claim the same axis words.
  if (motionWord && coordinatesWord)
    return errExec(*coordinatesWord, "Conflict between " + coordinatesWord->String() + " and " +
                                         motionWord->String() + ", they both use coordinates.");

  for (const parsedWord& w : b.words) {
    const int32_t letter = w.Word.Letter;
    const wordHandler* handler = DictionaryHandler(w.Word);
    // The exact word takes precedence over the letter. The letter table has no G or M entry, so an
    // unlisted G or M word ends with a null handler and the warning below.
    if (!handler && (letter == 'G' || letter == 'M' || LetterHandler(letter))) handler = LetterHandler(letter);
    // Such a word is a parameter. It stays unmarked unless some handler consumes it.
    if (!handler && letter != 'G' && letter != 'M') continue;
    if (handler) {
      if (auto err = (*handler)(w, b, *this)) return err;
    } else {
      warningFromWord(b, w, "Unknown command " + w.String() + ".");
    }
    // Unknown commands are marked as well, which spares them a second warning for being unused.
    b.used[static_cast<size_t>(w.Index)] = true;
  }

  // Coordinates without a motion word repeat the modal motion: after G1, a block of X10 runs as G1
  // X10. It comes after the loop so that feed rates and modes set in the same block already apply.
  // A group 18 word takes the coordinates for itself and prevents this.
  if (lastCoordinate && !motionWord && !coordinatesWord) {
    // The copy keeps the source range of the last coordinate word, so messages about the implied
    // motion point at real text.
    parsedWord implied = *lastCoordinate;
    implied.Word = state.getModalValue(1);
    if (const wordHandler* handler = DictionaryHandler(implied.Word)) {
      if (auto err = (*handler)(implied, b, *this)) return err;
    } else {
      warningFromWord(b, implied, "Unknown command " + implied.String() + ".");
    }
  }

  // What is left was claimed by no handler, for instance a letter of an undefined axis. It must
  // run last, since the implied motion consumes words too.
  for (const parsedWord& w : b.words)
    if (!b.used[static_cast<size_t>(w.Index)]) warningFromWord(b, w, "Word unused " + w.String() + ".");
  return nullptr;
}

std::pair<int64_t, errors::Err> translator::getCurrentFeedrateNative(const parsedWord& word, block& b) {
  if (state.feedRateNative == 0) return {0, errExec(word, "Feed rate is not set.")};
  // The override scales the stored rate before rounding, so a rate of 100.4 at 0.5 gives 50.2 and
  // is sent as 50.
  const double speed = utils::RoundNumber(state.feedRateNative * state.feedRateOverride, 0);
  // A speed beyond 64 bits cannot be sent (and cannot be converted).
  if (!(speed < 9.2e18)) return {0, errExec(word, "Feed rate is too high.")};
  // A valid but tiny rate can round to zero, which would mean no motion. It is raised to 1 with a
  // warning.
  if (speed <= 0) {
    warningFromWord(b, word, "Feed rate rounded to minimum speed.");
    return {1, nullptr};
  }
  return {static_cast<int64_t>(speed), nullptr};
}

std::pair<double, errors::Err> translator::convertPosition(translatorAxis& axis, double position,
                                                           const parsedWord& word) {
  // The G92 offset is added before conversion: a position of 3 with an offset of 7 is converted as
  // 10. The axis's scaling and translation are applied afterwards, to the native value.
  auto [native, err] = commands::ConvertUnitSetting(&axis.commandIssuingInfo, "pos",
                                                    position + axis.state.coordinateSystemsOffsets[kG92Slot],
                                                    axis.state.unit, common::ConversionMode::ToNative);
  if (err)
    return {0, errExec(word, "Cannot convert units for axis " + LetterText(axis.letter) + ": " + err->String() + ".")};
  // Every position a segment carries (ends, arc centres) comes from here:
  // it must be a number the axis's position type can hold.
  const double value = native * axis.scaling() + axis.translation();
  auto [pos, posErr] = commands::GetSettingInfo(&axis.commandIssuingInfo, "pos");
  // Falls back to the 64-bit type when the setting's information cannot be found.
  const std::string type = posErr ? std::string("Int64") : pos.ParamType;
  // The range is checked on the rounded value, but the unrounded one is returned, because line and
  // arc compare exact values and do their own rounding.
  if (auto rangeErr = commands::CheckNativeValue(std::round(value), type, position, axis.state.unit))
    return {0, errExec(word, "Cannot move axis " + LetterText(axis.letter) + ": " + rangeErr->Message())};
  return {value, nullptr};
}

}  // namespace gcode
