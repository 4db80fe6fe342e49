/*
 * Connects gateway request paths to a table of G-code translators. A create request builds a
 * translator, stores it in the table and replies with its handle. Later requests carry that
 * handle; the handler looks the translator up, calls one of its methods and turns the result or
 * the error into the reply. Lookups hand out shared ownership, so freeing a handle does not
 * destroy a translator that another request is still using. The handlers hold a pointer to the
 * manager, which must therefore outlive their use by the gateway.
 */
#include "gcode/gcode.h"

#include "gateway/common.h"
#include "utils/format.h"

namespace gcode {

// A handle that was freed and one that was never issued look the same here: both give a null
// pointer and an invalid-argument error. Check the error before using the pointer. On success the
// caller shares ownership, so the translator outlives its removal from the table until the caller
// lets go.
std::pair<std::shared_ptr<translator>, errors::Err> gcodeManager::getTranslator(int32_t handle) const {
  auto t = translators_.Load(handle);
  if (!t) return {nullptr, errors::ErrInvalidArgument(utils::Sprintf("Translator %d is no longer available", handle))};
  return {std::move(*t), nullptr};
}

// The argument must not be null, because the ID is written through it. The raw pointer is taken
// before the shared pointer is moved into the table, and the ID can be set only afterwards, since
// Store is what yields the handle.
int32_t gcodeManager::store(std::unique_ptr<translator> t) {
  std::shared_ptr<translator> shared(std::move(t));
  translator* raw = shared.get();
  const int32_t handle = translators_.Store(std::move(shared));
  raw->ID = handle;
  return handle;
}

void gcodeManager::Register() {
  // Finishes the three create paths. The error is tested first, so a failed creation stores
  // nothing and uses up no handle.
  auto created = [this](std::pair<std::unique_ptr<translator>, errors::Err> result) -> gateway::Reply {
    if (result.second) return result.second;
    auto response = std::make_unique<dto::TranslatorCreateResponse>();
    response->translatorId = store(std::move(result.first));
    return response;
  };
  // Takes a pair of value and error. The response type is deduced from the pair's first member, so
  // one lambda serves translate results, flush responses and plain doubles alike.
  auto record = [](auto result) -> gateway::Reply {
    if (result.second) return result.second;
    return std::make_unique<decltype(result.first)>(std::move(result.first));
  };
  // Runs fn with the request's translator; its result becomes the reply.
  auto with = [this](int32_t handle, auto fn) -> gateway::Reply {
    // The local shared pointer keeps the translator alive while fn runs, even if the handle is
    // freed meanwhile. The reference given to fn must not be kept after it returns. With an
    // unknown handle fn is not called.
    auto [t, err] = getTranslator(handle);
    if (err) return err;
    return fn(*t);
  };

  gateway_.Register<dto::TranslatorCreateRequest, dto::TranslatorCreateResponse>(
      "gcode/create", [this, created](dto::TranslatorCreateRequest& req) {
        // A request sent without its record has no definition at all.
        if (dto::Status s = req.Sanitize(); s.failed()) return gateway::Reply(errors::ErrInvalidRequestData(s.text()));
        return created(translator::newTranslatorOffline(*req.definition, deviceDb_, units_, req.config.get()));
      });
  gateway_.Register<dto::TranslatorCreateFromDeviceRequest, dto::TranslatorCreateResponse>(
      "gcode/create_from_device", [this, created](dto::TranslatorCreateFromDeviceRequest& req) {
        return created(translator::newTranslatorOfflineFromDevice(req, deviceManager_, units_));
      });
  // Drops only the table's reference. The reply is empty whatever the handle was, so freeing an
  // unknown handle is not reported as an error here.
  gateway_.Register<dto::TranslatorEmptyRequest>("gcode/free", [this](dto::TranslatorEmptyRequest& req) {
    translators_.Delete(req.translatorId);
    return gateway::Reply();
  });
  // The outer handler copies the helper lambdas, because they are locals of Register and are gone
  // when a request arrives. The inner lambda may capture by reference, since it runs before the
  // handler returns.
  gateway_.Register<dto::TranslatorTranslateRequest, dto::GcodeTranslateResult>(
      "gcode/translate", [with, record](dto::TranslatorTranslateRequest& req) {
        return with(req.translatorId, [&](translator& t) { return record(t.translateRequest(req.block)); });
      });
  gateway_.Register<dto::TranslatorTranslateRequest, dto::GcodeTranslateResult>(
      "gcode/translate_live", [with, record](dto::TranslatorTranslateRequest& req) {
        return with(req.translatorId, [&](translator& t) { return record(t.translateLiveRequest(req.block)); });
      });
  gateway_.Register<dto::TranslatorEmptyRequest, dto::TranslatorFlushResponse>(
      "gcode/flush", [with](dto::TranslatorEmptyRequest& req) {
        // flushRequest yields its response without an error beside it, so record does not fit and
        // the reply is built directly.
        return with(req.translatorId, [](translator& t) -> gateway::Reply {
          return std::make_unique<dto::TranslatorFlushResponse>(t.flushRequest());
        });
      });
  gateway_.Register<dto::TranslatorFlushLiveRequest, dto::TranslatorFlushResponse>(
      "gcode/flush_live", [with, record](dto::TranslatorFlushLiveRequest& req) {
        return with(req.translatorId, [&](translator& t) { return record(t.flushLiveRequest(req.waitUntilIdle)); });
      });
  gateway_.Register<dto::TranslatorCreateLiveRequest, dto::TranslatorCreateResponse>(
      "gcode/create_live", [this, created](dto::TranslatorCreateLiveRequest& req) -> gateway::Reply {
        // This test has to precede the dereference below, because the stream manager is an
        // optional pointer.
        if (!streamManager_) return errors::ErrNotSupported("Device streams are not available in this library.");
        return created(translator::newTranslatorLive(req, &deviceManager_, *streamManager_, units_));
      });
  gateway_.Register<dto::TranslatorSetTraverseRateRequest>(
      "gcode/set_traverse_rate", [with](dto::TranslatorSetTraverseRateRequest& req) {
        return with(req.translatorId, [&](translator& t) -> gateway::Reply {
          dto::Measurement rate;
          rate.value = req.traverseRate;
          rate.unit = req.unit;
          return t.setTraverseRate(&rate);
        });
      });
  gateway_.Register<dto::TranslatorSetAxisPositionRequest>(
      "gcode/set_axis_position", [with](dto::TranslatorSetAxisPositionRequest& req) {
        return with(req.translatorId, [&](translator& t) -> gateway::Reply {
          return t.setAxisPosition(req.axis, req.position, req.unit);
        });
      });
  gateway_.Register<dto::TranslatorGetAxisPositionRequest, dto::DoubleResponse>(
      "gcode/get_axis_position", [with, record](dto::TranslatorGetAxisPositionRequest& req) {
        return with(req.translatorId, [&](translator& t) { return record(t.getAxisPosition(req.axis, req.unit)); });
      });
  // Both home paths share one handler body. The flag is captured by value, so each registered
  // handler keeps its own: true for set_axis_home, false for set_axis_secondary_home.
  for (bool primary : {true, false}) {
    gateway_.Register<dto::TranslatorSetAxisPositionRequest>(
        primary ? "gcode/set_axis_home" : "gcode/set_axis_secondary_home",
        [with, primary](dto::TranslatorSetAxisPositionRequest& req) {
          return with(req.translatorId, [&](translator& t) -> gateway::Reply {
            return t.setAxisHomePosition(req.axis, req.position, req.unit, primary);
          });
        });
  }
  gateway_.Register<dto::TranslatorGetAxisOffsetRequest, dto::DoubleResponse>(
      "gcode/get_axis_offset", [with, record](dto::TranslatorGetAxisOffsetRequest& req) {
        return with(req.translatorId, [&](translator& t) {
          return record(t.getAxisOffset(req.coordinateSystem, req.axis, req.unit));
        });
      });
  gateway_.Register<dto::TranslatorEmptyRequest, dto::StringResponse>(
      "gcode/get_current_coordinate_system", [with](dto::TranslatorEmptyRequest& req) {
        return with(req.translatorId, [](translator& t) -> gateway::Reply {
          return std::make_unique<dto::StringResponse>(t.getCurrentCoordinateSystem());
        });
      });
  gateway_.Register<dto::TranslatorEmptyRequest>(
      "gcode/reset_after_stream_error", [with](dto::TranslatorEmptyRequest& req) {
        return with(req.translatorId, [](translator& t) -> gateway::Reply {
          t.resetAfterStreamError();
          return gateway::Reply();
        });
      });
  gateway_.Register<dto::TranslatorSetFeedRateOverrideRequest>(
      "gcode/set_feed_rate_override", [with](dto::TranslatorSetFeedRateOverrideRequest& req) {
        return with(req.translatorId,
                    [&](translator& t) -> gateway::Reply { return t.setFeedRateOverride(req.coefficient); });
      });
  gateway_.Register<dto::TranslatorEmptyRequest>(
      "gcode/reset_position_from_stream", [with](dto::TranslatorEmptyRequest& req) {
        return with(req.translatorId, [](translator& t) -> gateway::Reply { return t.resetPositionFromStream(); });
      });
}

// Registration happens here, so the returned manager already answers requests. It lives on the
// heap because the handlers captured its address, which stays the same when the unique pointer is
// moved.
std::unique_ptr<gcodeManager> NewGCode(ioc::GatewayManager& gateway, ioc::DeviceDb& deviceDb, ioc::Units& units,
                                       ioc::DeviceManager& deviceManager, ioc::StreamManager* streamManager) {
  auto m = std::make_unique<gcodeManager>(gateway, deviceDb, units, deviceManager, streamManager);
  m->Register();
  return m;
}

}  // namespace gcode
