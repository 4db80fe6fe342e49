// What a device reports about a stream in "info", the recorded axes and
// mode, and the stream's maximum speed and accelerations.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "stream/stream.h"
#include "stream/words.h"
#include "utils/format.h"
#include "utils/regex.h"
#include "utils/helpers.h"
#include "utils/utf8.h"

namespace stream {

namespace {

// Accepts a word only if all of it is a number in int32 range. "12" passes, but "12a" returns
// false with 12 already written to out, so callers must drop the value on failure.
bool ParseInfoInt32(const std::string& word, int32_t* out) {
  if (word.empty()) return false;
  const char* first = word.data();
  const char* last = word.data() + word.size();
  // from_chars takes a minus sign but not a plus sign, so a leading "+" is stepped over first.
  if (*first == '+') first++;
  auto [end, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && end == last;
}

// Unlike ParseInfoInt32, this leaves out untouched on failure. strtod also takes words such as
// "inf" and "nan", so a true result does not promise a finite value.
bool ParseInfoDouble(const std::string& word, double* out) {
  if (word.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  // The whole word must be used up. For "-" strtod stops at the start, and for "5x" it stops
  // before the "x", so both are refused.
  if (end != word.c_str() + word.size()) return false;
  *out = v;
  return true;
}

// Never freed: a request still parsing while the process exits finds it.
const utils::Regex& InvalidPointPattern() {
  // Matches anywhere in the text: an "i", one white space character, then the digits that are
  // captured. "i 3" yields "3".
  static const auto* pattern = new utils::Regex("i\\s(\\d+)");
  return *pattern;
}

// Text for the error message in getMaximum, which shows all the fields so that the faulty one can
// be seen among the others.
std::string RenderInfo(const streamInfo& info) {
  return "&{mode:" + info.mode + " maxTanAccel:" + info.maxTanAccel + " maxCentripAccel:" + info.maxCentripAccel +
         " maxSpeed:" + info.maxSpeed + " streamError:" + info.streamError + "}";
}

}  // namespace

// Splits the reply by position and keeps each field as text. From "live 2 10 20 300 -" it takes
// mode "live", centripetal 10, tangential 20, speed 300 and error "-"; the second word is not
// used, and words after the sixth are ignored. Numbers are parsed only when needed, so an odd
// limit does not stop a caller that reads another field.
std::pair<streamInfo, errors::Err> ParseStreamInfo(const std::string& data) {
  const std::vector<std::string> words = utils::SplitAtSpaces(data);
  if (words.size() < 6) return {{}, errors::ErrInvalidData("Cannot parse stream info: " + utils::PeerText(data))};
  streamInfo info;
  info.mode = words[0];
  info.maxCentripAccel = words[2];
  info.maxTanAccel = words[3];
  info.maxSpeed = words[4];
  info.streamError = words[5];
  return {std::move(info), nullptr};
}

// The first reply carries the state of the sequence, and later replies of type Info each describe
// one invalid point. Any part that cannot be parsed fails the whole result, so no caller sees a
// half-filled record.
std::pair<pvtInfo, errors::Err> ParsePvtInfo(const std::vector<communication::Response>& replies) {
  const std::string data = replies.empty() ? std::string() : replies.front().Data;
  const std::vector<std::string> words = utils::SplitAtSpaces(data);
  pvtInfo info;
  info.mode = words[0];
  // A disabled sequence reports nothing more worth reading.
  if (info.mode == "disabled") {
    // The error word is optional in this state, so the length is checked before it is read, and a
    // short reply is still a success.
    if (words.size() >= 4) info.streamError = words[3];
    return {std::move(info), nullptr};
  }
  // Holds data by reference, which is fine only because it is called within this function.
  auto failed = [&data]() { return std::pair<pvtInfo, errors::Err>{{}, errors::ErrInvalidData("Cannot parse PVT info: " + utils::PeerText(data))}; };
  if (words.size() < 4) return failed();
  if (!ParseInfoInt32(words[1], &info.numberOfAxes)) return failed();
  // "-" stands for no index and leaves the field at its initial value; anything else must be a
  // valid integer.
  if (words[2] != "-" && !ParseInfoInt32(words[2], &info.invalidPointIndex)) return failed();
  info.streamError = words[3];
  for (size_t i = 1; i < replies.size(); i++) {
    if (replies[i].Type != communication::ResponseType::Info) continue;
    utils::RegexMatch match;
    int32_t index = 0;
    // The pattern admits digits only, but a long run of them can still exceed int32, hence the
    // second test.
    if (!InvalidPointPattern().Search(replies[i].Data, &match) ||
        !ParseInfoInt32(std::string(match.Group(1)), &index))
      return {{}, errors::ErrInvalidData("Cannot parse PVT info point: " + utils::PeerText(replies[i].Data))};
    // Keeps the full text of the reply beside the index, so nothing the device said about the
    // point is lost.
    info.invalidPoints.push_back({replies[i].Data, index});
  }
  return {std::move(info), nullptr};
}

// getMaximum calls this while holding the record's lock. That lock is a plain std::mutex, so
// nothing on this path may take it again.
std::pair<streamInfo, errors::Err> streamManager::requestStreamInfo(const Target& target) {
  auto [reply, err] = streamRequest(target, "info");
  if (err) return {{}, err};
  return ParseStreamInfo(reply.Data);
}

// Asks for multiple replies because the invalid points arrive as separate messages after the first
// one.
std::pair<pvtInfo, errors::Err> streamManager::requestPvtInfo(const Target& target) {
  auto [replies, err] = streamRequestMulti(target, "info");
  if (err) return {{}, err};
  return ParsePvtInfo(replies);
}

// ---- the paths ------------------------------------------------------------------------------------

std::pair<dto::StreamGetAxesResponse, errors::Err> streamManager::getAxes(const Target& target) {
  auto [rec, err] = getStream(target, true);
  if (err) return {{}, err};
  // Held from the mode check to the end of the copy, so the axes returned belong to the mode that
  // was checked.
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Live, StreamMode::Store})) return {{}, merr};
  dto::StreamGetAxesResponse out;
  for (const streamAxis& axis : rec->data.axes) {
    // Only one of the two lists is filled, chosen by the kind of the record; the other stays
    // empty.
    if (rec->pvt) {
      auto def = dto::make_value<dto::AsciiPvtAxisDefinition>();
      def->axisNumber = axis.streamAxisNumber;
      def->axisType = static_cast<dto::AsciiPvtAxisType>(axis.axisType);
      out.pvtAxes.push_back(std::move(def));
    } else {
      auto def = dto::make_value<dto::AsciiStreamAxisDefinition>();
      def->axisNumber = axis.streamAxisNumber;
      def->axisType = axis.axisType;
      out.axes.push_back(std::move(def));
    }
  }
  return {std::move(out), nullptr};
}

// Makes no mode check of its own, unlike getAxes, and holds the lock while checkIfStreamDisabled
// works on the record.
std::pair<bool, errors::Err> streamManager::checkDisabled(const Target& target) {
  auto [rec, err] = getStream(target, true);
  if (err) return {false, err};
  std::lock_guard<std::mutex> hold(rec->lock);
  return checkIfStreamDisabled(target, *rec);
}

// word: 5 speed, 4 tangential, 3 centripetal acceleration (counted from 1).
std::pair<double, errors::Err> streamManager::getMaximum(const Target& target, int word, const std::string& setting,
                                                         const std::string& unit) {
  // PVT sequences report no limits in their "info".
  if (target.Pvt)
    return {0, errors::ErrNotSupported("PVT sequences do not report a maximum speed or acceleration.")};
  auto [rec, err] = getStream(target, true);
  if (err) return {0, err};
  std::lock_guard<std::mutex> hold(rec->lock);
  // Stricter than getAxes: a stream in Store mode is refused here, before anything is requested
  // from the device.
  if (auto merr = rec->assureMode({StreamMode::Live})) return {0, merr};
  auto [info, ierr] = requestStreamInfo(target);
  if (ierr) return {0, ierr};
  // The number counts words from 1 while ParseStreamInfo indexes from 0, so 5 is words[4]. Any
  // number other than 5 or 4 selects the centripetal limit.
  const std::string& text = word == 5 ? info.maxSpeed : word == 4 ? info.maxTanAccel : info.maxCentripAccel;
  double value = 0;
  if (!ParseInfoDouble(text, &value))
    return {0, errors::ErrInvalidData(utils::Sprintf("Could not parse stream info values: %s.", RenderInfo(info).c_str()))};
  // Must come before axes[0] is read below, as the record might hold no axes.
  if (auto aerr = rec->checkAxisIndex(0)) return {0, aerr};
  const int32_t axis = rec->data.axes[0].primaryAxisNumber;
  // The device reports native units. The stream's first axis supplies the scale, and the setting
  // name tells which kind of quantity is converted.
  return devices_.ConvertUnitSetting({target.InterfaceID, target.Device, axis}, setting, value, unit,
                                     common::ConversionMode::FromNative);
}

// The name is the word sent in the command, while the setting only selects the unit conversion.
// They differ for accelerations: "tanaccel" is sent, but converted as "accel". The "?" is the
// place of the single argument, which travels with its unit, so no conversion happens here.
errors::Err streamManager::setMaximum(const Target& target, const std::string& name, const std::string& setting,
                                      double value, const std::string& unit) {
  // Only positive infinity exceeds the largest double, so an infinite acceleration is sent as 0
  // and every finite value is kept. An infinite "maxspeed" is passed on unchanged.
  if (name != "maxspeed" && value > std::numeric_limits<double>::max()) value = 0;
  streamAction action;
  action.templ = {"set", name, "?"};
  action.arguments.emplace_back(value, unit, 0, setting);
  return streamActions(target, {std::move(action)}, {}, false);
}

void streamManager::registerInfoCallbacks() {
  gateway_.Register<dto::StreamEmptyRequest, dto::StreamGetAxesResponse>("device/stream_get_axes",
                                             [this](dto::StreamEmptyRequest& req) -> gateway::Reply {
                                               auto [axes, err] = getAxes(req);
                                               if (err) return err;
                                               return std::make_unique<dto::StreamGetAxesResponse>(std::move(axes));
                                             });
  gateway_.Register<dto::StreamEmptyRequest, dto::StreamModeResponse>("device/stream_get_mode",
                                             [this](dto::StreamEmptyRequest& req) -> gateway::Reply {
                                               auto [mode, err] = getMode(req);
                                               if (err) return err;
                                               auto out = std::make_unique<dto::StreamModeResponse>();
                                               // The one mode is given in both forms, whichever
                                               // kind of stream was asked about.
                                               out->streamMode = DtoMode(mode);
                                               out->pvtMode = DtoPvtMode(mode);
                                               return out;
                                             });
  gateway_.Register<dto::StreamEmptyRequest, dto::BoolResponse>("device/stream_check_disabled",
                                             [this](dto::StreamEmptyRequest& req) -> gateway::Reply {
                                               auto [disabled, err] = checkDisabled(req);
                                               if (err) return err;
                                               auto out = std::make_unique<dto::BoolResponse>();
                                               out->value = disabled;
                                               return out;
                                             });
  // Shared by the three getters below. They capture it by copy because they run after this
  // function has returned, when a reference to it would dangle.
  auto doubleReply = [](std::pair<double, errors::Err> r) -> gateway::Reply {
    if (r.second) return r.second;
    auto out = std::make_unique<dto::DoubleResponse>();
    out->value = r.first;
    return out;
  };
  gateway_.Register<dto::StreamGetMaxSpeedRequest, dto::DoubleResponse>(
      "device/stream_get_max_speed", [this, doubleReply](dto::StreamGetMaxSpeedRequest& req) -> gateway::Reply {
        // The word number and the setting name must agree: word 5 is the speed, so its unit is
        // converted as "maxspeed".
        return doubleReply(getMaximum(req, 5, "maxspeed", req.unit));
      });
  gateway_.Register<dto::StreamGetMaxTangentialAccelerationRequest, dto::DoubleResponse>(
      "device/stream_get_max_tangential_acceleration",
      [this, doubleReply](dto::StreamGetMaxTangentialAccelerationRequest& req) -> gateway::Reply {
        return doubleReply(getMaximum(req, 4, "accel", req.unit));
      });
  gateway_.Register<dto::StreamGetMaxCentripetalAccelerationRequest, dto::DoubleResponse>(
      "device/stream_get_max_centripetal_acceleration",
      [this, doubleReply](dto::StreamGetMaxCentripetalAccelerationRequest& req) -> gateway::Reply {
        // Uses the same "accel" setting as the tangential getter, since both are accelerations;
        // only the word number tells them apart.
        return doubleReply(getMaximum(req, 3, "accel", req.unit));
      });
  gateway_.Register<dto::StreamSetMaxSpeedRequest>(
      "device/stream_set_max_speed", [this](dto::StreamSetMaxSpeedRequest& req) -> gateway::Reply {
        // The error from setMaximum is itself the reply, and a null one means success.
        return setMaximum(req, "maxspeed", "maxspeed", req.maxSpeed, req.unit);
      });
  gateway_.Register<dto::StreamSetMaxTangentialAccelerationRequest>(
      "device/stream_set_max_tangential_acceleration",
      [this](dto::StreamSetMaxTangentialAccelerationRequest& req) -> gateway::Reply {
        return setMaximum(req, "tanaccel", "accel", req.maxTangentialAcceleration, req.unit);
      });
  gateway_.Register<dto::StreamSetMaxCentripetalAccelerationRequest>(
      "device/stream_set_max_centripetal_acceleration",
      [this](dto::StreamSetMaxCentripetalAccelerationRequest& req) -> gateway::Reply {
        return setMaximum(req, "centripaccel", "accel", req.maxCentripetalAcceleration, req.unit);
      });
}

}  // namespace stream
