// PVT sequence items: a list of points and actions checked as a whole, its
// starting point compared with the axes' positions, and every item handed
// to the PVT sequence in order (through the action queue when the device is
// identified), ending with a flush of the queue. An item that fails ends
// the list: the items before it stay queued or sent, so that the host knows
// exactly what was accepted. Points given as columns and submitted
// sequences both end here.
#include <map>

#include "deviceio/builders.h"
#include "stream/pvt/transform.h"
#include "stream/pvt/validation.h"
#include "stream/pvt_live.h"
#include "stream/stream.h"
#include "utils/format.h"

namespace stream {

namespace {

// A missing position becomes a default measurement, so later positions keep their axis index. A
// missing velocity stays empty instead, because an empty velocity is the mark for one that the
// action queue has to compute.
pvtPointFields FieldsOf(const dto::AsciiPvtPoint& p) {
  pvtPointFields fields;
  fields.relative = p.relative;
  for (const auto& m : p.positions) fields.positions.push_back(m ? *m : dto::Measurement{});
  for (const auto& m : p.velocities) {
    if (m) fields.velocities.emplace_back(*m);
    else fields.velocities.emplace_back(std::nullopt);
  }
  if (p.time) fields.time = *p.time;
  return fields;
}

std::optional<dto::Measurement> ItemDelay(const dto::value_ptr<dto::Measurement>& delay) {
  if (!delay) return std::nullopt;
  return *delay;
}

// A missing value is replaced by a default measurement rather than skipped, so the result has the
// same length as the input and each value keeps its place.
std::vector<dto::Measurement> ItemValues(const std::vector<dto::value_ptr<dto::Measurement>>& values) {
  std::vector<dto::Measurement> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v ? *v : dto::Measurement{});
  return out;
}

}  // namespace

// The key is the item's variantValueType. The output actions share itemOutput, which tells them
// apart by the value that is set, so a new output type needs an entry here and a branch there. The
// table is built on first use and never freed, so it stays valid for calls during static
// destruction.
const std::map<std::string, streamManager::itemHandlerFunc>& streamManager::itemHandlers() {
  static const auto* table = new std::map<std::string, itemHandlerFunc>{
      {"PvtPoint", &streamManager::itemPoint},
      {"PvtCallAction", &streamManager::itemCall},
      {"PvtSetDigitalOutputAction", &streamManager::itemOutput},
      {"PvtSetAllDigitalOutputsAction", &streamManager::itemOutput},
      {"PvtSetAnalogOutputAction", &streamManager::itemOutput},
      {"PvtSetAllAnalogOutputsAction", &streamManager::itemOutput},
      {"PvtCancelOutputScheduleAction", &streamManager::itemOutput},
      {"PvtCancelAllOutputsScheduleAction", &streamManager::itemOutput},
  };
  return *table;
}

errors::Err streamManager::items(const dto::PvtItemsRequest& request) {
  const Target target(request);
  auto [rec, err] = getStream(target, true);
  if (err) return err;
  // The list is validated before the first item is handled, so a list refused here has sent and
  // queued nothing.
  if (auto verr = validatePvtSequenceData(request.sequenceData)) return verr;
  // Only the first point of the list can be a starting point, hence the break after it. The check
  // asks the device for its positions and runs before the stream's lock is taken; a null result
  // without an error means that the point is an ordinary one.
  std::shared_ptr<pvtStream> checkedStart;
  for (const auto& item : request.sequenceData) {
    if (!item || item->variantValueType != "PvtPoint" || !item->pvtPointValue) continue;
    auto [checked, serr] = checkStartPosition(target, FieldsOf(*item->pvtPointValue));
    if (serr) return serr;
    checkedStart = std::move(checked);
    break;
  }
  // The lock is held for the whole walk, which is why the item handlers send through
  // streamActionsWithoutLocking.
  std::lock_guard<std::mutex> hold(rec->lock);
  if (auto merr = rec->assureMode({StreamMode::Live, StreamMode::Store})) return merr;
  if (!rec->pvtData) return errors::ErrPvtSetupFailed("PVT stream is not initialized.");
  // The start was checked without the lock, so a new setup may have replaced the live state since
  // then.
  if (auto cerr = SameStartState(*rec, checkedStart)) return cerr;
  // A confirmed starting point is passed over once in the walk: it is neither queued nor sent. For
  // the list start point, call, point, the walk handles the call and the second point only.
  bool start = checkedStart != nullptr;
  const auto& handlers = itemHandlers();
  for (size_t i = 0; i < request.sequenceData.size(); i++) {
    const auto& item = request.sequenceData[i];
    if (!item) continue;
    if (start && item->variantValueType == "PvtPoint") {
      start = false;
      continue;
    }
    // An action joins those behind a waiting point only within their
    // bound; the points before it that are complete go out first to make
    // room, so a long list is bounded only by what truly waits.
    if (item->variantValueType != "PvtPoint" && rec->pvtData && rec->pvtData->identified &&
        rec->pvtData->RoomFor(1)) {
      // RoomFor returns an error when there is no room, so this branch runs on a full queue. The
      // flush sends what is complete; if the second question still fails, the queue is held up by
      // a point without velocities, and the action is refused before it is queued.
      if (auto ferr = flushPvtBuffer(target, *rec)) return ferr;
      if (auto rerr = rec->pvtData->RoomFor(1)) return rerr;
    }
    auto it = handlers.find(item->variantValueType);
    if (it == handlers.end())
      return errors::ErrNotSupported(
          utils::Sprintf("PVT item handler for %s is not implemented.", item->variantValueType.c_str()));
    // Each handler gets the stream record with its lock held. The first error ends the walk, and
    // nothing is undone for the items already handled.
    if (auto herr = (this->*(it->second))(target, *rec, *item, i)) return herr;
  }
  // Points and calls are only queued in the identified regime, so this flush is what sends them.
  // The state is tested again because a send during the walk can reset the record and drop it.
  if (rec->pvtData && rec->pvtData->identified) return flushPvtBuffer(target, *rec);
  return nullptr;
}

// Without an identified device the point goes out at once and must carry its velocities. With one
// it is queued in base units and leaves with a later flush, because a missing velocity can need
// the point after it.
errors::Err streamManager::itemPoint(const Target& target, stream& rec, const dto::AsciiPvtSequenceItem& item,
                                     size_t /*index*/) {
  if (!item.pvtPointValue) return errors::ErrInvalidArgument("A PVT point item holds no point.");
  const pvtPointFields fields = FieldsOf(*item.pvtPointValue);
  if (fields.positions.size() != static_cast<size_t>(rec.data.axesCount))
    return errors::ErrInvalidArgument("The number of positions is not equal to the number of axes.");
  if (!rec.pvtData) return errors::ErrPvtSetupFailed("PVT stream is not initialized.");
  if (!rec.pvtData->identified) {
    auto [p, perr] = newPvtPoint(rec, fields);
    if (perr) return perr;
    auto [native, nerr] = nativePvtPoint(target, rec, p);
    if (nerr) return nerr;
    return sendPvtPoint(target, rec, native);
  }
  auto [p, perr] = newPvtPointBaseUnits(*rec.pvtData, fields);
  if (perr) return perr;
  // The native values are thrown away here; the conversion only proves that the device can take
  // what the host gave, so that a bad point is refused before it enters the queue. The flush
  // converts again when it sends.
  if (auto [native, nerr] = nativePvtPoint(target, rec, p); nerr) return nerr;
  pvtBufferedAction entry;
  // No velocity has been computed yet. The flags are set later for the velocities that the queue
  // fills in, so that those can be taken back without touching the host's own.
  entry.computed.assign(p.velocity.size(), false);
  entry.point = std::move(p);
  rec.pvtData->Queue(std::move(entry));
  return nullptr;
}

errors::Err streamManager::itemCall(const Target& target, stream& rec, const dto::AsciiPvtSequenceItem& item,
                                    size_t /*index*/) {
  if (!item.pvtCallActionValue) return errors::ErrInvalidArgument("A PVT call item holds no call.");
  std::string body = utils::Sprintf("call %d", item.pvtCallActionValue->bufferNumber);
  // In the identified regime the call must pass through the queue, or it would overtake a point
  // that still waits for its velocity. Otherwise points are sent at once, and the call can be too.
  if (rec.pvtData && rec.pvtData->identified) {
    pvtBufferedAction entry;
    entry.command = std::move(body);
    rec.pvtData->Queue(std::move(entry));
    return nullptr;
  }
  return streamActionsWithoutLocking(target, rec, {streamAction{std::move(body), {}, {}}},
                                     {StreamMode::Live, StreamMode::Store, StreamMode::StoreArbitrary}, true);
}

errors::Err streamManager::itemOutput(const Target& target, stream& rec, const dto::AsciiPvtSequenceItem& item,
                                      size_t /*index*/) {
  const common::DeviceTargetImpl device(target.GetInterfaceId(), target.GetDevice());
  // The result starts as an error, so an item whose action value is not set falls through the
  // branches and is refused with this message.
  std::pair<std::string, errors::Err> built{"", errors::ErrInvalidArgument("A PVT action item holds no action.")};
  if (const auto& a = item.pvtSetDigitalOutputActionValue; a) {
    // Without a future value the present value is passed in its place, so the builder gets a value
    // in either case.
    built = deviceio::BuildSetDigitalOutputCommand(devices_, device, a->channel, a->value, ItemDelay(a->delay),
                                                   a->futureValue.value_or(a->value));
  } else if (const auto& a = item.pvtSetAllDigitalOutputsActionValue; a) {
    built = deviceio::BuildSetDigitalPortOutputCommand(devices_, device, a->values, ItemDelay(a->delay),
                                                       a->futureValues.value_or(
                                                           std::vector<dto::AsciiDigitalOutputAction>{}));
  } else if (const auto& a = item.pvtSetAnalogOutputActionValue; a) {
    std::optional<dto::Measurement> future;
    if (a->futureValue) future = *a->futureValue;
    built = deviceio::BuildSetAnalogOutputCommand(devices_, device, a->channel, a->value ? *a->value : dto::Measurement{},
                                                  ItemDelay(a->delay), future);
  } else if (const auto& a = item.pvtSetAllAnalogOutputsActionValue; a) {
    std::optional<std::vector<dto::Measurement>> future;
    if (a->futureValues) future = ItemValues(*a->futureValues);
    built = deviceio::BuildSetAnalogPortOutputCommand(devices_, device, ItemValues(a->values), ItemDelay(a->delay), future);
  } else if (const auto& a = item.pvtCancelOutputScheduleActionValue; a) {
    built = deviceio::BuildCancelOutputScheduleCommand(a->ioType, a->channel, {});
  } else if (const auto& a = item.pvtCancelAllOutputsScheduleActionValue; a) {
    built = deviceio::BuildCancelOutputScheduleCommand(a->ioType, 0, a->cancel.value_or(std::vector<dto::qbool>{}));
  }
  if (built.second) return built.second;
  return streamActionsWithoutLocking(target, rec, {streamAction{std::move(built.first), {}, {}}}, {}, false);
}

namespace {

// The items request that hands the list to the stream the request names.
template <class Request>
dto::PvtItemsRequest ItemsFor(const Request& request, bool pvt, dto::StreamSegmentType type,
                              decltype(dto::PvtItemsRequest::sequenceData) list) {
  // Copies the fields that name the stream and moves the list in, so that columns and submitted
  // sequences run through items() with the same checks and locking.
  dto::PvtItemsRequest items;
  items.interfaceId = request.interfaceId;
  items.device = request.device;
  items.streamId = request.streamId;
  items.pvt = pvt;
  items.type = type;
  items.sequenceData = std::move(list);
  return items;
}

}  // namespace

errors::Err streamManager::points(const dto::PvtPointsRequest& request) {
  pvtSequenceData data;
  // A missing column becomes an empty one instead of being left out, which would shift the columns
  // after it to the wrong axis.
  for (const auto& column : request.positions) data.positions.push_back(column ? *column : dto::AsciiMeasurementSequence{});
  for (const auto& column : request.velocities)
    data.velocities.push_back(column ? *column : dto::AsciiMeasurementSequence{});
  if (request.times) data.times = *request.times;
  auto [list, err] = convertSequenceDataToSequenceItems(data, request.type);
  if (err) return err;
  // No lock is held at this point; items() finds the stream and takes its lock itself.
  return this->items(ItemsFor(request, request.pvt, request.type, std::move(list)));
}

errors::Err streamManager::submitSequenceData(const dto::PvtSubmitSequenceDataRequest& request) {
  // The type is fixed to absolute here, while each point of the list carries its own relative
  // flag, which is the one FieldsOf reads.
  return this->items(ItemsFor(request, true, dto::StreamSegmentType::Abs, request.sequenceData));
}

}  // namespace stream
