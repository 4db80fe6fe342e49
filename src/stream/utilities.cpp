// The operations around a running stream: timed waits and buffer calls in
// the stream, waiting until it is idle, cork and hold, the discontinuity
// choice, the description, the generic command paths, and the reader of a
// device setting per stream axis.
#include <cmath>
#include <cstdint>

#include "commands/command_error.h"
#include "commands/singles.h"
#include "devices/waits.h"
#include "stream/pvt_live.h"
#include "stream/stream.h"
#include "stream/words.h"
#include "utils/format.h"
#include "utils/utf8.h"

namespace stream {

// Without a unit, request.time is already in milliseconds. With one, it is first converted to the
// base unit of its dimension and multiplied by 1000, so 1.5 given in seconds is sent as "wait
// 1500". A unit that cannot be converted ends the call before anything is sent.
errors::Err streamManager::wait(const dto::StreamWaitRequest& request) {
  double ms = request.time;
  if (!request.unit.empty()) {
    auto [base, err] = units_.ConvertStaticUnitToDimensionBase(request.time, request.unit);
    if (err) return err;
    ms = base * 1000;
  }
  // Whole milliseconds towards zero; values beyond the 32-bit range cannot
  // be converted soundly and are refused.
  const double whole = std::trunc(ms);
  // The finite test comes first because NaN makes both comparisons false and would slip through to
  // the cast. Testing the truncated value rather than ms lets 2147483647.5 pass as 2147483647,
  // while 2147483648 is refused.
  if (!std::isfinite(whole) || whole < static_cast<double>(INT32_MIN) || whole > static_cast<double>(INT32_MAX))
    return errors::ErrInvalidArgument(utils::Sprintf("Wait time out of range: %g ms.", ms));
  return streamActionsBasic(request, {utils::Sprintf("wait %d", static_cast<int32_t>(whole))}, {}, false);
}

// Waits on one axis in place of the whole stream, and only in Live mode. The record lock stays
// held through the wait, so other operations that take it on the same record, such as isBusy,
// block until the wait ends.
errors::Err streamManager::waitUntilIdle(const dto::StreamWaitUntilIdleRequest& request) {
  const Target target(request);
  auto [connection, cerr] = devices_.GetInterface(target.InterfaceID);
  if (cerr) return cerr;
  auto [rec, err] = getStream(target, true);
  if (err) return err;
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Live})) return merr;
  // Points not yet sent are unknown to the device, so its becoming idle would say nothing about
  // them. The call is refused rather than ending before the sequence has been carried out.
  if (rec->pvt && rec->pvtData && rec->pvtData->HasUnsent())
    return errors::ErrInvalidOperation(
        "The PVT sequence contains points that were not yet sent to the device. Make sure that the last submitted "
        "point has defined velocity.");
  // With no physical axes there is nothing to ask, and the stream counts as idle. The test also
  // protects front() below, which must not be called on an empty list.
  if (rec->data.physicalAxesNumbers.empty()) return nullptr;
  const int32_t axis = rec->data.physicalAxesNumbers.front();
  if (auto werr = devices::WaitUntilIdle(*connection, {target.InterfaceID, target.Device, axis}, false, false, false))
    return werr;
  // Without the flag, success means only that the axis became idle; the stream's warnings are
  // neither checked nor cleared by this call.
  if (!request.throwErrorOnFault) return nullptr;
  auto requests = connection->Requests();
  // The request channel is taken after the wait, during which the connection may have gone away. A
  // null channel is reported as a closed connection instead of being dereferenced.
  if (!requests) return errors::ErrConnectionClosed();
  return checkAndClearStreamWarnings(*requests, target, *rec, false);
}

// Sends an empty command to the first physical axis and looks only at the status of the reply:
// anything other than "IDLE" counts as busy. A live stream without physical axes is reported as
// not busy, in line with waitUntilIdle.
std::pair<bool, errors::Err> streamManager::isBusy(const Target& target) {
  auto [rec, err] = getStream(target, true);
  if (err) return {false, err};
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Live})) return {false, merr};
  if (rec->data.physicalAxesNumbers.empty()) return {false, nullptr};
  auto [reply, serr] = commands::SingleRequestAxis(
      devices_, {target.InterfaceID, target.Device, rec->data.physicalAxesNumbers.front()}, "");
  if (serr) return {false, serr};
  return {reply.Status != "IDLE", nullptr};
}

// One method serves both directions. Only a rejection with the data "STATUSBUSY" is reworded as a
// device-busy error; any other error reaches the caller unchanged.
errors::Err streamManager::corkCommand(const Target& target, bool cork) {
  auto [reply, err] = streamDirectCommand(target, cork ? "fifo cork" : "fifo uncork", {StreamMode::Live});
  if (!err) return nullptr;
  // The result is null when the error is not a rejected command, for instance a lost connection,
  // so it is tested before Data() is read.
  const auto* failed = commands::AsCommandFailed(err);
  if (failed && failed->Data() == "STATUSBUSY")
    return errors::ErrDeviceBusy(cork ? "Cannot cork busy stream. Wait for stream to become idle."
                                      : "Cannot uncork busy stream. Wait for stream to become idle.");
  return err;
}

// The reply carries nothing the caller needs; only the error is passed on.
errors::Err streamManager::setHold(const dto::StreamSetHoldRequest& request) {
  auto [reply, err] = streamDirectCommand(request, request.hold ? "hold on" : "hold off", {StreamMode::Live});
  return err;
}

// Allowed in both store modes as well as Live, so a call can also be recorded into a buffer that
// itself calls another one.
errors::Err streamManager::call(const dto::StreamCallRequest& request) {
  return streamActionsBasic(request, {utils::Sprintf("call %d", request.SelectedBuffer())},
                            {StreamMode::Live, StreamMode::Store, StreamMode::StoreArbitrary}, true);
}

// Sends no command of its own: it sets a flag in the runtime state of the record, under the same
// lock as the other operations. The stream must already be in Live mode.
errors::Err streamManager::treatDiscontinuitiesAsError(const Target& target) {
  auto [rec, err] = getStreamSync(target);
  if (err) return err;
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Live})) return merr;
  rec->runtime.discontinuitiesAsError = true;
  return nullptr;
}

// Needs discontinuitiesAsError to be set beforehand, as treatDiscontinuitiesAsError does.
// Otherwise the call fails and leaves the record as it was.
errors::Err streamManager::treatIgnoreDiscontinuity(const Target& target) {
  auto [rec, err] = getStreamSync(target);
  if (err) return err;
  std::lock_guard<std::mutex> hold(rec->lock);
  if (!rec->runtime.discontinuitiesAsError)
    return errors::ErrInvalidOperation("The stream does not treat discontinuities as errors.");
  rec->runtime.ignoreCurrentDiscontinuity = true;
  return nullptr;
}

// Builds a text such as "Stream 1 (mode) -> Axes [1, Lockstep 2] -> Device 3". A closed connection
// and a stream without a record are described in the text rather than returned as errors; other
// errors are passed on.
std::pair<std::string, errors::Err> streamManager::toString(const Target& target) {
  auto [rec, err] = getStream(target, false);
  if (err) {
    if (err->Type() == dto::Errors::ConnectionClosed)
      return {utils::Sprintf("Stream %d (Unknown) -> Device %d -> Connection Closed", target.StreamID, target.Device),
              nullptr};
    return {"", err};
  }
  std::string text = utils::Sprintf("%s %d", target.Pvt ? "PVT Sequence" : "Stream", target.StreamID);
  if (!rec) {
    text += " (Unknown)";
  } else {
    // The data is copied under dataLock, not the operation lock, so a description can be given
    // while waitUntilIdle holds the latter. Formatting then works on the copy with no lock held.
    streamData data;
    {
      std::lock_guard<std::mutex> hold(rec->dataLock);
      data = rec->data;
    }
    text += " (" + ModeText(data.mode) + ")";
    std::string axes = "[";
    for (size_t i = 0; i < data.axes.size(); i++) {
      if (i > 0) axes += ", ";
      if (data.axes[i].axisType == dto::AsciiStreamAxisType::Lockstep) axes += "Lockstep ";
      axes += std::to_string(data.axes[i].streamAxisNumber);
    }
    axes += "]";
    switch (data.mode) {
      case StreamMode::Live:
        text += " -> Axes " + axes;
        break;
      case StreamMode::Store:
        text += utils::Sprintf(" -> Buffer %d (Axes %s)", data.bufferID, axes.c_str());
        break;
      // The figure after "Axes" is a count here, not a list: three axes in buffer 2 give "Buffer 2
      // (Axes 3)", where Store would give "Buffer 2 (Axes [1, 2, 3])".
      case StreamMode::StoreArbitrary:
        text += utils::Sprintf(" -> Buffer %d (Axes %d)", data.bufferID, data.axesCount);
        break;
      case StreamMode::Disabled:
        break;
    }
  }
  return {utils::Sprintf("%s -> Device %d", text.c_str(), target.Device), nullptr};
}

// Takes no lock itself, so the caller should hold rec.lock, as the other users of assureMode here
// do. A read error takes precedence over a mode error, and values already read are dropped when
// the mode is neither Live nor Store.
std::pair<std::vector<double>, errors::Err> streamManager::getStreamAxisSetting(stream& rec, const Target& target,
                                                                                const std::string& setting,
                                                                                bool verify) {
  auto read = readStreamAxisSetting(rec.data.axes, target, setting, verify);
  if (read.second) return read;
  if (auto merr = rec.assureMode({StreamMode::Live, StreamMode::Store})) return {{}, merr};
  return read;
}

// Asks the device once for the setting of all its axes and picks out those of the stream, in
// stream order. A reply of 10 20 30 for stream axes whose primary axes are 3 and 1 gives 30, 10.
// With verify off, values are returned even if the device is moving.
std::pair<std::vector<double>, errors::Err> streamManager::readStreamAxisSetting(const std::vector<streamAxis>& axes,
                                                                                 const Target& target,
                                                                                 const std::string& setting,
                                                                                 bool verify) {
  auto [requests, rerr] = devices_.GetRequests(target.InterfaceID);
  if (rerr) return {{}, rerr};
  auto [reply, err] = commands::SingleCommandDevice(*requests, {target.InterfaceID, target.Device}, "get " + setting);
  if (err) return {{}, err};
  auto [values, perr] = communication::DataStringAsFloatArray(reply.Data, true);
  if (perr) return {{}, perr};
  const bool idle = reply.Status == "IDLE";
  std::vector<double> out;
  for (const streamAxis& axis : axes) {
    // Axis numbers start at 1 and positions in the reply at 0. An axis number of 0 gives -1, which
    // must be caught before the cast to size_t turns it into a huge index.
    const int32_t at = axis.primaryAxisNumber - 1;
    if (at < 0 || static_cast<size_t>(at) >= values.size())
      return {{}, errors::ErrInvalidData(utils::Sprintf(
                      "Device sent position data that does not match stream information (%s, axis %d).",
                      utils::PeerText(reply.Data).c_str(), axis.primaryAxisNumber))};
    const double value = values[static_cast<size_t>(at)];
    // The status of the first reply covers the whole device, so the motion may belong to an axis
    // outside the stream. Each stream axis is therefore asked again by itself.
    if (verify && !idle) {
      auto [axisReply, aerr] = commands::SingleCommandAxis(
          *requests, {target.InterfaceID, target.Device, axis.primaryAxisNumber}, "get " + setting);
      if (aerr) return {{}, aerr};
      auto [axisValue, verr] = axisReply.DataAsFloat();
      if (verr) return {{}, verr};
      // The value is accepted only if this axis is idle and still reports exactly the same number;
      // a difference means it moved between the two reads. One axis failing this discards the
      // values of all.
      if (axisReply.Status != "IDLE" || axisValue != value)
        return {{}, errors::ErrInvalidOperation(
                        utils::Sprintf("%s cannot be reliably determined as the device is moving.", setting.c_str()))};
    }
    out.push_back(value);
  }
  return {std::move(out), nullptr};
}

// Binds each route name to its method. The handlers capture this, so the manager has to outlive
// any request the gateway may still dispatch to them.
void streamManager::registerStreamUtilCallbacks() {
  gateway_.Register<dto::StreamWaitRequest>(
      "device/stream_wait", [this](dto::StreamWaitRequest& req) -> gateway::Reply { return wait(req); });
  gateway_.Register<dto::StreamWaitUntilIdleRequest>(
      "device/stream_wait_until_idle",
      [this](dto::StreamWaitUntilIdleRequest& req) -> gateway::Reply { return waitUntilIdle(req); });
  gateway_.Register<dto::StreamEmptyRequest>(
      "device/stream_cork", [this](dto::StreamEmptyRequest& req) -> gateway::Reply { return corkCommand(req, true); });
  gateway_.Register<dto::StreamEmptyRequest>(
      "device/stream_uncork",
      [this](dto::StreamEmptyRequest& req) -> gateway::Reply { return corkCommand(req, false); });
  gateway_.Register<dto::StreamEmptyRequest, dto::BoolResponse>("device/stream_is_busy",
                                             [this](dto::StreamEmptyRequest& req) -> gateway::Reply {
                                               auto [busy, err] = isBusy(req);
                                               if (err) return err;
                                               auto out = std::make_unique<dto::BoolResponse>();
                                               out->value = busy;
                                               return out;
                                             });
  gateway_.Register<dto::StreamEmptyRequest, dto::StringResponse>("device/stream_to_string",
                                             [this](dto::StreamEmptyRequest& req) -> gateway::Reply {
                                               auto [text, err] = toString(req);
                                               if (err) return err;
                                               auto out = std::make_unique<dto::StringResponse>();
                                               out->value = std::move(text);
                                               return out;
                                             });
  gateway_.Register<dto::StreamCallRequest>(
      "device/stream_call", [this](dto::StreamCallRequest& req) -> gateway::Reply { return call(req); });
  gateway_.Register<dto::StreamGenericCommandRequest>(
      "device/stream_generic_command", [this](dto::StreamGenericCommandRequest& req) -> gateway::Reply {
        // The single command is wrapped in an action whose other two fields stay empty, and is
        // passed on as the caller wrote it.
        return streamActions(req, {streamAction{req.command, {}, {}}}, {}, true);
      });
  gateway_.Register<dto::StreamGenericCommandBatchRequest>(
      "device/stream_generic_command_batch", [this](dto::StreamGenericCommandBatchRequest& req) -> gateway::Reply {
        // The batch goes through the same path as wait and call, as a list of plain command texts.
        return streamActionsBasic(req, req.batch, {}, true);
      });
  gateway_.Register<dto::StreamEmptyRequest>(
      "device/stream_treat_discontinuities",
      [this](dto::StreamEmptyRequest& req) -> gateway::Reply { return treatDiscontinuitiesAsError(req); });
  gateway_.Register<dto::StreamEmptyRequest>(
      "device/stream_ignore_discontinuity",
      [this](dto::StreamEmptyRequest& req) -> gateway::Reply { return treatIgnoreDiscontinuity(req); });
  gateway_.Register<dto::StreamSetHoldRequest>(
      "device/stream_set_hold", [this](dto::StreamSetHoldRequest& req) -> gateway::Reply { return setHold(req); });
}

}  // namespace stream
