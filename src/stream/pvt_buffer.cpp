// A PVT buffer stored on a device read back as sequence data: the device's
// print of the buffer parsed line by line (the setup header, points, and
// actions in their text form), values converted to the units the host asks
// for; and the registration of the live PVT paths.
#include <charconv>
#include <cmath>
#include <cstdint>

#include "commands/building.h"
#include "commands/singles.h"
#include "stream/pvt/action_text.h"
#include "stream/pvt/transform.h"
#include "stream/pvt/validation.h"
#include "stream/pvt_live.h"
#include "stream/stream.h"
#include "utils/format.h"
#include "utils/helpers.h"
#include "utils/regex.h"

namespace stream {

namespace {

// Both patterns are anchored at each end, so a line with anything extra does not match and falls
// through to the action parser.
struct bufferPatterns {
  // The first number is matched but not captured, which makes the axis count group 1.
  utils::Regex header{R"(^setup store (?:\d+) (\d+)$)"};
  // Groups are the mode, the positions, the velocities and the time. In "point rel p 100 -200 v 5
  // 6 t 10.5" they are "rel", "100 -200", "5 6" and "10.5". The character sets are loose: "1-2" or
  // "1.2.3" gets through here and is turned down later by ParseBufferNumber.
  utils::Regex point{R"(^point (abs|rel) p ([-\d ]+) v ([-\d ]+) t ([\d.]+)$)"};
};

// Compiles the patterns once, on first use, and keeps them for the life of the process, since
// reading a buffer tests them against many lines.
const bufferPatterns& BufferPatterns() {
  static const auto* patterns = new bufferPatterns();
  return *patterns;
}

// A device prints at most this many axes per point; a header that claims
// more is not a PVT buffer this library can read.
constexpr int32_t kMaxBufferAxes = 64;

// What one axis needs to turn device values into host units. Position and velocity have separate
// dimensions, because the same conversion table scales them differently.
struct pvtBufferAxisConversion {
  dto::AsciiPvtBufferAxisUnits units;
  ioc::CommandIssuingInfo cii;
  common::ContextualDimensionID positionDim = 0;
  common::ContextualDimensionID velocityDim = 0;

  // ConvertBack goes from the device's native value to the unit asked for. The caller passes the
  // dimension that belongs to the value, position or velocity.
  std::pair<dto::Measurement, errors::Err> convert(double value, const std::string& unit,
                                                   common::ContextualDimensionID dim) const {
    dto::Measurement m;
    m.value = value;
    m.unit = unit;
    // An empty unit asks for the native value, and this is tested before the table so that such a
    // request works on an axis without conversions.
    if (unit.empty()) return {m, nullptr};
    if (!cii.ConversionTable) return {{}, errors::ErrConversionFailed("The axis has no unit conversions.")};
    auto [converted, err] = cii.ConversionTable->ConvertBack(value, unit, dim);
    if (err) return {{}, err};
    m.value = converted;
    return {m, nullptr};
  }
};

// Holds the conversions for one read. Entry i of axes serves the i-th value in a point's lists, so
// the order of the request's axes must follow the order of axes in the buffer, whatever their axis
// numbers are.
struct pvtBufferUnitConverter {
  std::vector<pvtBufferAxisConversion> axes;
  std::string timeUnit;
  ioc::CommandIssuingInfo deviceCII;
  common::ContextualDimensionID timeDimension = 0;

  errors::Err validateAxisCount(int32_t count) const {
    // No axes in the request means native values, which fit any count. Otherwise the counts must
    // agree: options for 2 axes against a buffer of 3 are refused, so that a point is not
    // converted in part.
    if (axes.empty() || static_cast<size_t>(count) == axes.size()) return nullptr;
    return errors::ErrInvalidArgument(
        utils::Sprintf("The number of axes in options (%zu) does not match the number of axes in the buffer (%d).",
                       axes.size(), count));
  }
  std::pair<dto::Measurement, errors::Err> convertPosition(double value, size_t i) const {
    if (axes.empty() || i >= axes.size()) return {Native(value), nullptr};
    return axes[i].convert(value, axes[i].units.positionUnits, axes[i].positionDim);
  }
  std::pair<dto::Measurement, errors::Err> convertVelocity(double value, size_t i) const {
    if (axes.empty() || i >= axes.size()) return {Native(value), nullptr};
    return axes[i].convert(value, axes[i].units.velocityUnits, axes[i].velocityDim);
  }
  // Time belongs to the device rather than to an axis, so it has its own table and dimension. Both
  // are filled in when a time unit was requested.
  std::pair<dto::Measurement, errors::Err> convertTime(double value) const {
    if (timeUnit.empty()) return {Native(value), nullptr};
    if (!deviceCII.ConversionTable) return {{}, errors::ErrConversionFailed("The device has no unit conversions.")};
    auto [converted, err] = deviceCII.ConversionTable->ConvertBack(value, timeUnit, timeDimension);
    if (err) return {{}, err};
    dto::Measurement m;
    m.value = converted;
    m.unit = timeUnit;
    return {m, nullptr};
  }
  // The unit is set to an empty string rather than left absent, like the result of convert for an
  // empty unit.
  static dto::Measurement Native(double value) {
    dto::Measurement m;
    m.value = value;
    m.unit = std::string();
    return m;
  }
};

// Accepts a text only if the whole of it is one finite number. For "1-2", from_chars stops after
// the 1 and the end test fails. Out may have been written even when the result is false, so
// callers use it only on success.
bool ParseBufferNumber(std::string_view text, double* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(*out);
}

// Parses the texts in order and hands each value to convert together with its place in the list,
// which selects the axis. The first bad text or failed conversion drops the whole list; kind just
// names the values in the message.
template <class Convert>
std::pair<std::vector<dto::value_ptr<dto::Measurement>>, errors::Err> ParsePvtBufferAxisValues(
    const std::vector<std::string>& texts, const char* kind, Convert convert) {
  std::vector<dto::value_ptr<dto::Measurement>> out;
  for (size_t i = 0; i < texts.size(); i++) {
    double value = 0;
    if (!ParseBufferNumber(texts[i], &value))
      return {{}, errors::ErrInvalidData(
                      utils::Sprintf("Invalid %s value in PVT Sequence Data: %s", kind, texts[i].c_str()))};
    auto [m, err] = convert(value, i);
    if (err) return {{}, err};
    out.push_back(dto::make_value<dto::Measurement>(std::move(m)));
  }
  return {std::move(out), nullptr};
}

// Builds a point from a match of the point pattern; nothing is returned in part, as the first
// failure ends it.
std::pair<dto::AsciiPvtPoint, errors::Err> ParsePvtBufferPoint(const utils::RegexMatch& m, int32_t axisCount,
                                                               const pvtBufferUnitConverter& converter) {
  const std::vector<std::string> positions = utils::SplitAtSpaces(std::string(m.Group(2)));
  const std::vector<std::string> velocities = utils::SplitAtSpaces(std::string(m.Group(3)));
  // The pattern does not tie the two lists to each other or to the header, so both are compared
  // with the header's count here. With a count of 2, "p 1 2 v 3" is refused.
  if (positions.size() != static_cast<size_t>(axisCount) || velocities.size() != static_cast<size_t>(axisCount))
    return {{}, errors::ErrInvalidData(utils::Sprintf(
                    "Inconsistent number of position and velocity values in PVT Sequence Data: expected %d, got %zu "
                    "positions and %zu velocities",
                    axisCount, positions.size(), velocities.size()))};
  dto::AsciiPvtPoint point;
  point.relative = m.Group(1) == "rel";
  auto [p, perr] = ParsePvtBufferAxisValues(
      positions, "position", [&](double v, size_t i) { return converter.convertPosition(v, i); });
  if (perr) return {{}, perr};
  auto [v, verr] = ParsePvtBufferAxisValues(
      velocities, "velocity", [&](double v, size_t i) { return converter.convertVelocity(v, i); });
  if (verr) return {{}, verr};
  double time = 0;
  if (!ParseBufferNumber(m.Group(4), &time))
    return {{}, errors::ErrInvalidData(
                    utils::Sprintf("Invalid time value in PVT Sequence Data: %s", std::string(m.Group(4)).c_str()))};
  auto [t, terr] = converter.convertTime(time);
  if (terr) return {{}, terr};
  point.positions = std::move(p);
  point.velocities = std::move(v);
  point.time = dto::make_value<dto::Measurement>(std::move(t));
  return {std::move(point), nullptr};
}

}  // namespace

// Runs in three steps: print the buffer, prepare the conversions, then parse the reply lines in
// order. The conversions must be ready before parsing starts, because the header line is already
// checked against them and values are converted as they are read.
std::pair<dto::PvtBufferGetSequenceDataResponse, errors::Err> streamManager::getBufferSequenceData(
    const dto::PvtBufferGetSequenceDataRequest& request) {
  auto [requests, rerr] = devices_.GetRequests(request.interfaceId);
  if (rerr) return {{}, rerr};
  // The buffer belongs to the device, so the command goes to axis 0, and its print arrives as
  // several replies.
  auto [replies, err] = commands::SingleCommandMultiResponse(
      *requests, {request.device, 0, 0, utils::Sprintf("pvt buffer %d print", request.bufferNumber)});
  if (err) return {{}, err};

  pvtBufferUnitConverter converter;
  converter.timeUnit = request.timeUnits;
  if (request.axes) {
    for (const auto& entry : *request.axes) {
      if (!entry) return {{}, errors::ErrInvalidArgument("An axis of the request is missing.")};
      auto [device, derr] = devices_.GetDeviceInfo({request.interfaceId, request.device});
      if (derr) return {{}, derr};
      auto [cii, cerr] = device->GetCommandIssuingInfo(entry->axisNumber);
      if (cerr) return {{}, cerr};
      // The settings pos and maxspeed are looked up just for their dimensions, which are those of
      // a position and a velocity on this axis.
      auto [pos, perr] = commands::GetSettingInfo(&cii, "pos");
      if (perr) return {{}, perr};
      auto [vel, verr] = commands::GetSettingInfo(&cii, "maxspeed");
      if (verr) return {{}, verr};
      converter.axes.push_back({*entry, cii, pos.ContextualDimensionID, vel.ContextualDimensionID});
    }
  }
  // Skipped when no time unit is asked for, so native times can be read without looking up the PVT
  // command.
  if (!converter.timeUnit.empty()) {
    auto [device, derr] = devices_.GetDeviceInfo({request.interfaceId, request.device});
    if (derr) return {{}, derr};
    auto [cii, cerr] = device->GetCommandIssuingInfo(0);
    if (cerr) return {{}, cerr};
    std::vector<common::ParamInfo> params;
    bool found = false;
    if (cii.CommandTree) std::tie(params, found) = cii.CommandTree->GetParamsInfo(PvtCommandTemplate());
    // The time is the fourth parameter of the command template, hence at least 4 entries are
    // needed before params[3] is read.
    if (!found || params.size() < 4)
      return {{}, errors::ErrNotSupported("PVT is not supported on this device.")};
    converter.deviceCII = std::move(cii);
    converter.timeDimension = params[3].ContextualDimensionID;
  }

  const bufferPatterns& patterns = BufferPatterns();
  dto::PvtBufferGetSequenceDataResponse out;
  // Stays -1 until a header is seen. A header's count is at least 1, so a negative value means
  // that points cannot be interpreted yet.
  int32_t axisCount = -1;
  bool anyPoint = false;
  for (const communication::Response& line : replies) {
    // The buffer's content comes in info lines; other replies, such as the one that acknowledges
    // the command, carry none.
    if (line.Type != communication::ResponseType::Info) continue;
    utils::RegexMatch m;
    if (patterns.header.Search(line.Data, &m)) {
      const std::string text(m.Group(1));
      int32_t count = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
      // Digits alone can still overflow: 99999999999 does not fit an int32_t, and from_chars
      // reports that through ec. 0 and 65 are refused by the range.
      if (ec != std::errc() || end != text.data() + text.size() || count <= 0 || count > kMaxBufferAxes)
        return {{}, errors::ErrInvalidData(
                        utils::Sprintf("Invalid number of channels in PVT Sequence Data: %s", text.c_str()))};
      if (auto verr = converter.validateAxisCount(count)) return {{}, verr};
      axisCount = count;
      continue;
    }
    if (patterns.point.Search(line.Data, &m)) {
      if (axisCount < 0)
        return {{}, errors::ErrInvalidData("Received PVT point data before buffer setup header.")};
      auto [point, perr] = ParsePvtBufferPoint(m, axisCount, converter);
      if (perr) return {{}, perr};
      auto item = dto::make_value<dto::AsciiPvtSequenceItem>();
      item->variantValueType = "PvtPoint";
      item->pvtPointValue = dto::make_value<dto::AsciiPvtPoint>(std::move(point));
      out.sequenceData.push_back(std::move(item));
      anyPoint = true;
      continue;
    }
    auto [partial, aerr] = parsePvtActionCommand(line.Data);
    // A line that is not an action either is passed over, so other info lines do not stop the
    // read.
    if (aerr) continue;
    auto [action, cerr] = convertPartialActionToSequenceItem(partial);
    // Unlike an unrecognised line, an action that was recognised but cannot be converted fails the
    // whole read, since leaving it out would change the sequence.
    if (cerr) return {{}, cerr};
    out.sequenceData.push_back(dto::make_value<dto::AsciiPvtSequenceItem>(std::move(action)));
  }
  // Needed on its own because validatePvtSequenceData accepts a list without points.
  if (!anyPoint) return {{}, errors::ErrInvalidData("No PVT points found in buffer.")};
  // Applies the rules for host sequences to what was read, such as zero time for the first point
  // alone. Item indexes in its messages count converted items, not reply lines.
  if (auto verr = validatePvtSequenceData(out.sequenceData)) return {{}, verr};
  return {std::move(out), nullptr};
}

// The handlers capture this, so the manager must outlive their use by the gateway.
void streamManager::registerPvtCallbacks() {
  gateway_.Register<dto::PvtPointRequest>("device/stream_point",
                                          [this](dto::PvtPointRequest& req) -> gateway::Reply { return point(req); });
  gateway_.Register<dto::PvtPointsRequest>(
      "device/stream_points", [this](dto::PvtPointsRequest& req) -> gateway::Reply { return points(req); });
  gateway_.Register<dto::PvtSubmitSequenceDataRequest>(
      "device/stream_pvt_submit_sequence_data",
      [this](dto::PvtSubmitSequenceDataRequest& req) -> gateway::Reply { return submitSequenceData(req); });
  // The response type is named because this path returns data. The result pair is unpacked into
  // the reply, where either the error or a newly owned response is returned.
  gateway_.Register<dto::PvtBufferGetSequenceDataRequest, dto::PvtBufferGetSequenceDataResponse>(
      "device/pvt_buffer_get_data", [this](dto::PvtBufferGetSequenceDataRequest& req) -> gateway::Reply {
        auto [out, err] = getBufferSequenceData(req);
        if (err) return err;
        return std::make_unique<dto::PvtBufferGetSequenceDataResponse>(std::move(out));
      });
}

}  // namespace stream
