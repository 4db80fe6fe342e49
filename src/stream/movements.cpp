// Path segments queued on a stream: lines, arcs, helices and circles, each
// coordinate bound to the stream axis it moves and converted by that axis's
// position conversion.
#include "dto/enums.h"
#include "stream/stream.h"
#include "stream/words.h"
#include "utils/format.h"

namespace stream {

namespace {

// Stream axes are named by letters in "on": "a" for index 0 up to "z".
constexpr int32_t kAxisLetters = 26;

// Pairs a value with the stream axis whose "pos" setting governs its conversion. A missing unit is
// passed on as empty text.
streamArgImpl Coordinate(const dto::Measurement& m, int32_t axisIndex) {
  return streamArgImpl(m.value, m.unit.value_or(""), axisIndex, "pos");
}

// The type arrives in a request and may hold a number outside the enum, so it is checked before
// its word is looked up.
std::pair<std::string, errors::Err> SegmentTypeWord(dto::StreamSegmentType type) {
  if (type != dto::StreamSegmentType::Abs && type != dto::StreamSegmentType::Rel)
    return {"", errors::ErrInvalidArgument(
                    utils::Sprintf("Invalid segment type %d.", static_cast<int32_t>(type)))};
  return {dto::StreamSegmentTypeWord(type), nullptr};
}

// A number that matches neither direction leaves the switch and is refused with that number in the
// message.
std::pair<std::string, errors::Err> DirectionWord(dto::RotationDirection direction) {
  switch (direction) {
    case dto::RotationDirection::Clockwise:
      return {"cw", nullptr};
    case dto::RotationDirection::Counterclockwise:
      return {"ccw", nullptr};
  }
  return {"", errors::ErrInvalidArgument(
                  utils::Sprintf("Invalid rotation direction %d.", static_cast<int32_t>(direction)))};
}

}  // namespace

// Common end of all the segment requests: checks the mode, builds the word template, fills in the
// arguments and sends one action. A line to absolute positions on axes 0 and 2 becomes "on a c
// line abs ? ?". The record stays locked from the mode check to the device's reply, so a setup
// that takes the same lock cannot change the axes in between.
errors::Err streamManager::move(const Target& target, const std::vector<int32_t>& targetAxes,
                                const std::string& command, const std::string& type, const std::string& direction,
                                const std::vector<streamArgImpl>& args) {
  auto [rec, err] = getStream(target, true);
  if (err) return err;
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Live, StreamMode::Store, StreamMode::StoreArbitrary})) return merr;
  std::vector<std::string> templ;
  // Without target axes the "on" part is left out, and callers number their coordinates from
  // stream axis 0.
  if (!targetAxes.empty()) {
    templ.push_back("on");
    for (int32_t index : targetAxes) {
      if (auto ierr = rec->checkAxisIndex(index)) return ierr;
      // The index exists in the stream but may have no letter: 25 gives "z", while 26 would run
      // past the alphabet.
      if (index >= kAxisLetters)
        return errors::ErrInvalidArgument(utils::Sprintf(
            "Stream axis index %d cannot be named: only the first %d stream axes can be targeted.", index,
            kAxisLetters));
      templ.push_back(std::string(1, static_cast<char>('a' + index)));
    }
  }
  templ.push_back(command);
  templ.push_back(type);
  // A line has no direction and passes empty text; an empty word must not enter the template.
  if (!direction.empty()) templ.push_back(direction);
  // One placeholder per argument, so the order of args is the order of the coordinates in the
  // command.
  for (size_t i = 0; i < args.size(); i++) templ.push_back("?");
  auto [body, berr] = buildStreamCommand(target, *rec, templ, args);
  if (berr) return berr;
  auto [reply, serr] = streamActionRequest(target, *rec, body);
  return serr;
}

// Endpoint i moves targets[i], or stream axis i when no targets are given. With targets 2 and 0,
// the first coordinate is converted for axis 2 and the second for axis 0.
errors::Err streamManager::line(const dto::StreamLineRequest& request) {
  auto [type, terr] = SegmentTypeWord(request.type);
  if (terr) return terr;
  const auto& targets = request.targetAxesIndices;
  // Besides catching a bad request, this keeps targets[i] in the loop below within range.
  if (!targets.empty() && targets.size() != request.endpoint.size())
    return errors::ErrInvalidArgument("The number of axes and the number of line endpoints are not equal.");
  std::vector<streamArgImpl> args;
  for (size_t i = 0; i < request.endpoint.size(); i++) {
    const int32_t axis = targets.empty() ? static_cast<int32_t>(i) : targets[i];
    args.push_back(Coordinate(*request.endpoint[i], axis));
  }
  return move(request, targets, "line", type, "", args);
}

// Serves both arc and helix. The arguments are centre X and Y, end X and Y, then one coordinate
// per further axis. A helix with targets 1, 2 and 0 draws its arc on axes 1 and 2 and its line
// component on axis 0.
errors::Err streamManager::arc(const dto::StreamArcRequest& request, bool helix) {
  const std::string command = helix ? "helix" : "arc";
  auto [type, terr] = SegmentTypeWord(request.type);
  if (terr) return terr;
  auto [direction, derr] = DirectionWord(request.rotationDirection);
  if (derr) return derr;
  const auto& targets = request.targetAxesIndices;
  const size_t endpoints = request.endpoint.size();
  if (helix) {
    if (endpoints == 0) return errors::ErrInvalidArgument("No endpoint provided for the line component.");
    // Two axes for the arc plus one for each line coordinate: two endpoints need four targets.
    // This also keeps targets[i + 2] below within range.
    if (!targets.empty() && targets.size() != endpoints + 2)
      return errors::ErrInvalidArgument(utils::Sprintf("Invalid number of target axes %zu (expected %zu).",
                                                       targets.size(), endpoints + 2));
  } else {
    if (!targets.empty() && targets.size() != 2)
      return errors::ErrInvalidArgument("Invalid number of target axes (expected 2).");
    // With two target axes there is no stream axis for further coordinates.
    if (!targets.empty() && endpoints > 0)
      return errors::ErrInvalidArgument("An arc takes no endpoint; use a helix to move further axes.");
  }
  // Centre and end share these two axes, so both X values are converted for the first and both Y
  // values for the second.
  const int32_t first = targets.empty() ? 0 : targets[0];
  const int32_t second = targets.empty() ? 1 : targets[1];
  std::vector<streamArgImpl> args{Coordinate(*request.centerX, first), Coordinate(*request.centerY, second),
                                  Coordinate(*request.endX, first), Coordinate(*request.endY, second)};
  for (size_t i = 0; i < endpoints; i++) {
    // The first two axes belong to the arc, so without targets the further coordinates start at
    // stream axis 2.
    const int32_t axis = targets.empty() ? static_cast<int32_t>(i + 2) : targets[i + 2];
    args.push_back(Coordinate(*request.endpoint[i], axis));
  }
  return move(request, targets, command, type, direction, args);
}

// A circle closes on its starting point, so the centre is the only position needed and there are
// just two arguments.
errors::Err streamManager::circle(const dto::StreamCircleRequest& request) {
  auto [type, terr] = SegmentTypeWord(request.type);
  if (terr) return terr;
  auto [direction, derr] = DirectionWord(request.rotationDirection);
  if (derr) return derr;
  const auto& targets = request.targetAxesIndices;
  if (!targets.empty() && targets.size() != 2)
    return errors::ErrInvalidArgument("Invalid number of target axes (expected 2).");
  const int32_t first = targets.empty() ? 0 : targets[0];
  const int32_t second = targets.empty() ? 1 : targets[1];
  return move(request, targets, "circle", type, direction,
              {Coordinate(*request.centerX, first), Coordinate(*request.centerY, second)});
}

void streamManager::registerStreamMovementCallbacks() {
  gateway_.Register<dto::StreamLineRequest>(
      "device/stream_line", [this](dto::StreamLineRequest& req) -> gateway::Reply { return line(req); });
  gateway_.Register<dto::StreamArcRequest>(
      "device/stream_arc", [this](dto::StreamArcRequest& req) -> gateway::Reply { return arc(req, false); });
  // Arc and helix use the same request record; only the path tells them apart, and it sets the
  // flag.
  gateway_.Register<dto::StreamArcRequest>(
      "device/stream_helix", [this](dto::StreamArcRequest& req) -> gateway::Reply { return arc(req, true); });
  gateway_.Register<dto::StreamCircleRequest>(
      "device/stream_circle", [this](dto::StreamCircleRequest& req) -> gateway::Reply { return circle(req); });
}

}  // namespace stream
