// Translator construction, the per-block translate step, flushing, live
// sending, and the positions, home positions and offsets of the axes.
#include "gcode/translator.h"
#include "dbservice/api/api.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "commands/building.h"
#include "commands/singles.h"
#include "communication/ascii.h"
#include "utils/format.h"
#include "utils/helpers.h"
#include "utils/number_format.h"

namespace gcode {
namespace {

// The order matters twice: without a mapping, stream axis i gets the i-th letter, and
// axisLettersInOrder follows this sequence. The limit of 7 axes in newTranslator is the length of
// this array and has to change with it.
constexpr int32_t kDefaultLetters[] = {'X', 'Y', 'Z', 'A', 'B', 'C', 'E'};
constexpr const char* kNotLive = "Translator is not a live translator.";
constexpr const char* kBufferNotEmpty =
    "Position cannot be set because optimization buffer is not empty; call flush method first.";

bool isDefaultLetter(int32_t letter) {
  return std::find(std::begin(kDefaultLetters), std::end(kDefaultLetters), letter) != std::end(kDefaultLetters);
}

// Works on decoded characters instead of bytes, and looks at the first one alone. Empty text
// yields 0, which is no axis letter, so the lookups and checks that follow reject it without a
// special case.
int32_t firstLetter(const std::string& text) {
  if (text.empty()) return 0;
  return DecodeText(text).front();
}

// The group number is used directly as the index into modes, so slots without a group keep
// whatever they were constructed with.
void initialModes(translatorState& s) {
  for (const auto& [number, group] : ModalGroups()) s.modes[static_cast<size_t>(number)] = group.DefaultValue;
}

}  // namespace

// Stores the word under each group it belongs to, so M9 replaces the entries of groups 15 and 16
// together. A word without a group, such as F or X, changes nothing.
void translatorState::changeMode(const Word& word) {
  for (int group : GroupsOfWord(word)) modes[static_cast<size_t>(group)] = word;
}

bool translatorState::isRelativeDistanceMode() const { return getModalValue(3) == Word{'G', 91}; }
bool translatorState::isRelativeArcMode() const { return getModalValue(4) == Word{'G', 91.1}; }

// An empty dimension stands for an axis without units and is passed through as an empty unit. An
// unlisted dimension is an error, so that no axis silently works with a missing unit.
std::pair<std::string, errors::Err> getDefaultUnits(const std::string& dimension) {
  if (dimension.empty()) return {"", nullptr};
  if (dimension == "Length") return {"Length:millimetres", nullptr};
  if (dimension == "Angle") return {"Angle:degrees", nullptr};
  return {"", errors::ErrInternal("Missing default units for dimension " + dimension)};
}

// Its keys are the unit strings handed out by getDefaultUnits plus inches. A new length or angle
// unit needs an entry here as well, or asking for its velocity unit fails.
std::pair<std::string, errors::Err> getVelocityUnits(const std::string& unit) {
  if (unit.empty()) return {"", nullptr};
  if (unit == "Length:millimetres") return {"Velocity:millimetres per second", nullptr};
  if (unit == "Angle:degrees") return {"Angular Velocity:degrees per second", nullptr};
  if (unit == "Length:inches") return {"Velocity:inches per second", nullptr};
  return {"", errors::ErrInternal("Missing velocity units for " + unit)};
}

translatorAxis* translator::findAxis(int32_t letter) {
  auto it = axes.find(letter);
  return it == axes.end() ? nullptr : &it->second;
}

// ---- construction ----------------------------------------------------------------------------

std::pair<std::unique_ptr<translator>, errors::Err> translator::newTranslator(
    const std::vector<ioc::CommandIssuingInfo>& infos, const dto::GcodeTranslatorConfig* config, ioc::Units& units) {
  std::unique_ptr<translator> t(new translator(units));
  const auto count = static_cast<int32_t>(infos.size());
  // letter -> stream axis, in the order given
  std::vector<std::pair<int32_t, int>> assigned;
  // An empty mapping list counts as no mapping. With a mapping, the first entry names the velocity
  // axis: Y to 0 followed by X to 1 makes Y the velocity axis, although axisLettersInOrder still
  // lists X before Y.
  const bool mapped = config && config->axisMappings && !config->axisMappings->empty();
  if (!mapped) {
    if (count > 7) return {nullptr, errors::ErrInvalidArgument("Too many axes.")};
    for (int32_t i = 0; i < count; i++) assigned.emplace_back(kDefaultLetters[i], i);
    t->velocityAxis = 'X';
  } else {
    for (const auto& mapping : *config->axisMappings) {
      const int32_t index = mapping->axisIndex;
      // Both ends are checked here because the index is later cast to size_t to pick an entry of
      // infos, where a negative value would become a huge one.
      if (index < 0 || index >= count)
        return {nullptr, errors::ErrInvalidArgument(utils::Sprintf(
                             "Invalid axis index %d, only %d axes are available.", index, count))};
      const int32_t letter = firstLetter(mapping->axisLetter);
      for (const auto& [l, i] : assigned)
        if (l == letter) return {nullptr, errors::ErrInvalidArgument("Duplicate axis: " + LetterText(letter) + ".")};
      assigned.emplace_back(letter, index);
    }
    // A mapped configuration has at least one entry, so front() exists here.
    t->velocityAxis = assigned.front().first;
  }
  // Without an axis there is no velocity axis to convert rates with (a
  // stream may have been set up with none).
  if (assigned.empty()) return {nullptr, errors::ErrInvalidArgument("No axes defined.")};
  for (const auto& [letter, index] : assigned) {
    if (!isDefaultLetter(letter))
      return {nullptr,
              errors::ErrInvalidArgument("Invalid axis letter: " + (letter ? LetterText(letter) : std::string()) + ".")};
  }
  // Two letters must not drive the same stream axis, so the indices are compared pairwise; with at
  // most seven distinct valid letters left at this point, the nested loop stays short.
  for (size_t a = 0; a < assigned.size(); a++)
    for (size_t b = a + 1; b < assigned.size(); b++)
      if (assigned[a].second == assigned[b].second)
        return {nullptr, errors::ErrInvalidArgument(utils::Sprintf("Duplicate axis index: %d.", assigned[b].second))};
  // Walks the default letters outside and the assignments inside, which sorts the axes into X, Y,
  // Z, A, B, C, E whatever order the mapping used.
  for (int32_t letter : kDefaultLetters)
    for (const auto& [l, index] : assigned)
      if (l == letter) t->axisLettersInOrder.push_back(letter);

  initialModes(t->state);
  initialModes(t->previousState);

  for (int32_t letter : t->axisLettersInOrder) {
    int streamAxis = 0;
    for (const auto& [l, index] : assigned)
      if (l == letter) streamAxis = index;
    translatorAxis axis;
    axis.letter = letter;
    axis.streamAxis = streamAxis;
    // The infos are ordered by stream axis, not by letter, so the lookup goes through the assigned
    // index. With X mapped to 1, X takes its tables from infos[1].
    axis.commandIssuingInfo = infos[static_cast<size_t>(streamAxis)];
    const auto& settings = axis.commandIssuingInfo.SettingsTable;
    std::pair<common::ParamInfo, bool> pos{{}, false};
    if (settings) pos = settings->GetParamInfo("pos");
    // Positions are converted through the "pos" setting, so an axis that lacks it cannot be
    // translated for. A missing settings table ends up in the same error.
    if (!pos.second)
      return {nullptr, errors::ErrInvalidArgument("Axis " + LetterText(letter) + " appears to be immobile.")};
    std::string unit;
    // Without a positive dimension number the unit stays empty, meaning the axis has no units.
    // Otherwise the dimension name must be known, and a missing conversion table is reported like
    // an unknown dimension.
    if (pos.first.ContextualDimensionID > 0) {
      std::pair<std::string, bool> name{{}, false};
      if (axis.commandIssuingInfo.ConversionTable)
        name = axis.commandIssuingInfo.ConversionTable->GetDimensionName(pos.first.ContextualDimensionID);
      if (!name.second)
        return {nullptr, errors::ErrInternal(utils::Sprintf("Unknown dimension %d.", pos.first.ContextualDimensionID))};
      auto [u, err] = getDefaultUnits(name.first);
      if (err) return {nullptr, err};
      unit = u;
    }
    axis.state.unit = unit;
    axis.previousState.unit = unit;
    t->axes.emplace(letter, std::move(axis));
  }

  // Has to run after the axes are in the map, since the entries are resolved through findAxis and
  // the translation is converted with the tables of its axis. A second entry for the same axis is
  // refused instead of replacing the first.
  if (config && config->axisTransformations) {
    for (const auto& entry : *config->axisTransformations) {
      translatorAxis* axis = t->findAxis(firstLetter(entry->axisLetter));
      if (!axis)
        return {nullptr,
                errors::ErrInvalidArgument("Transformation specified for unknown axis: " + entry->axisLetter + ".")};
      if (axis->transformation)
        return {nullptr,
                errors::ErrInvalidArgument("Transformation already specified for axis: " + entry->axisLetter + ".")};
      axisTransformation tr;
      // A missing or zero scaling becomes 1, because convertAxisUnits divides by this factor.
      tr.scaling = entry->scaling && *entry->scaling != 0 ? *entry->scaling : 1.0;
      if (entry->translation) {
        // The translation is kept in native units, since convertAxisUnits adds it after the
        // conversion and the scaling. It is therefore not scaled itself.
        auto [native, err] =
            commands::ConvertUnitSetting(&axis->commandIssuingInfo, "pos", entry->translation->value,
                                         utils::UnitDefault(entry->translation->unit), common::ConversionMode::ToNative);
        if (err) return {nullptr, err};
        tr.translationNative = native;
      }
      axis->transformation = tr;
    }
  }
  // Needs the velocity axis to exist with its unit set, so it comes last. The value 0.1 is in the
  // unit of that axis, for example 0.1 millimetres on a linear one.
  if (auto err = t->setSmoothingDeviation(0.1)) return {nullptr, err};
  return {std::move(t), nullptr};
}

std::pair<std::unique_ptr<translator>, errors::Err> translator::newTranslatorOffline(
    const dto::GcodeDeviceDefinition& definition, ioc::DeviceDb& deviceDb, ioc::Units& units,
    const dto::GcodeTranslatorConfig* config) {
  if (definition.axes.empty()) return {nullptr, errors::ErrInvalidArgument("No axes defined.")};
  // Peripherals are asked for in axis order, leaving out axes without one. The loop below relies
  // on the answer coming back in that order.
  dbservice::api::GetDeviceInfoQuery query;
  query.DeviceID = definition.deviceId;
  for (const auto& axis : definition.axes)
    if (axis->peripheralId > 0) query.Peripherals.push_back({axis->peripheralId, false});
  auto [info, err] = deviceDb.GetDeviceInfo(query);
  if (err) return {nullptr, err};

  std::vector<ioc::CommandIssuingInfo> infos;
  // Counts the peripherals used so far, not the axes. For peripheral ids 70, 0, 71 the first axis
  // takes Peripherals[0], the second the tables of the device itself, and the third
  // Peripherals[1].
  size_t nextPeripheral = 0;
  for (const auto& axis : definition.axes) {
    const dbservice::dto::ConversionTable* conversions = &info.ConversionTable;
    const dbservice::dto::CommandNode* tree = &info.CommandTree;
    const dbservice::dto::SettingsTable* settings = &info.Settings;
    if (axis->peripheralId > 0) {
      // The answer holds one peripheral per one asked for; a short answer
      // must not be read past its end.
      if (nextPeripheral >= info.Peripherals.size())
        return {nullptr, errors::ErrInternal(utils::Sprintf(
                             "The device database answered without peripheral %d.", axis->peripheralId))};
      const auto& p = info.Peripherals[nextPeripheral++];
      conversions = &p.ConversionTable;
      tree = &p.CommandTree;
      settings = &p.Settings;
    }
    // The conversion table depends on the microstep resolution when the settings have a
    // "resolution" row. Without that row the factor stays 1 and a resolution given by the caller
    // is ignored.
    int32_t resolution = 1;
    const bool hasResolution = std::any_of(settings->Rows.begin(), settings->Rows.end(),
                                           [](const auto& row) { return row.Name == "resolution"; });
    if (hasResolution) {
      if (!axis->microstepResolution || *axis->microstepResolution == 0)
        return {nullptr, errors::ErrInvalidArgument(utils::Sprintf(
                             "Resolution not provided for axis with peripheral %d.", axis->peripheralId))};
      resolution = *axis->microstepResolution;
    }
    ioc::CommandIssuingInfo ci;
    ci.ConversionTable = units.GetConversionTable(*conversions, resolution);
    ci.CommandTree = deviceDb.GetCommandTree(*tree);
    ci.SettingsTable = deviceDb.GetSettingsTable(*settings);
    infos.push_back(std::move(ci));
  }
  auto [t, terr] = newTranslator(infos, config, units);
  if (terr) return {nullptr, terr};
  // A definition without a maximum speed passes null here, which setTraverseRate turns into an
  // error, so creation fails instead of leaving the rate unset.
  if (auto rerr = t->setTraverseRate(definition.maxSpeed.get())) return {nullptr, rerr};
  return {std::move(t), nullptr};
}

std::pair<std::unique_ptr<translator>, errors::Err> translator::newTranslatorOfflineFromDevice(
    const dto::TranslatorCreateFromDeviceRequest& request, ioc::DeviceManager& devices, ioc::Units& units) {
  if (request.axes.empty()) return {nullptr, errors::ErrInvalidArgument("Axes not specified")};
  const common::DeviceTargetImpl target(request.interfaceId, request.device);
  auto [device, err] = devices.GetIdentifiedDeviceInfo(target);
  if (err) return {nullptr, err};
  // The position in request.axes becomes the stream axis index, not the axis number: for axes 3
  // and 1, index 0 is device axis 3.
  std::vector<ioc::CommandIssuingInfo> infos;
  for (int32_t number : request.axes) {
    auto [axis, aerr] = device->GetAxisInfo(number);
    if (aerr) return {nullptr, aerr};
    infos.push_back(axis->GetCommandIssuingInfo());
  }
  auto [t, terr] = newTranslator(infos, request.config.get(), units);
  if (terr) return {nullptr, terr};

  auto [reply, rerr] = commands::SingleRequestDevice(devices, target, "get maxspeed");
  if (rerr) return {nullptr, rerr};
  auto [values, verr] = communication::DataStringAsFloatArray(reply.Data, true);
  if (verr) return {nullptr, verr};
  // The slowest of the chosen axes sets the traverse rate. Starting at infinity lets the first
  // value win: for axes 1 and 3 and an answer of 100, 50, 80 the result is 80, as axis 2 is not
  // used.
  double rate = std::numeric_limits<double>::infinity();
  for (int32_t number : request.axes) {
    // GetAxisInfo accepted the number, so it is at least 1.
    if (static_cast<size_t>(number) > values.size())
      return {nullptr, errors::ErrInvalidData("Device sent too short data array")};
    rate = std::min(rate, values[static_cast<size_t>(number) - 1]);
  }
  dto::Measurement m;
  m.value = rate;
  if (auto serr = t->setTraverseRate(&m)) return {nullptr, serr};
  return {std::move(t), nullptr};
}

std::pair<std::unique_ptr<translator>, errors::Err> translator::newTranslatorLive(
    const dto::TranslatorCreateLiveRequest& request, ioc::DeviceManager* devices, ioc::StreamManager& streams,
    ioc::Units& units) {
  const common::StreamTargetImpl target(request.interfaceId, request.device, request.streamId, false);
  auto [infos, err] = streams.GetStreamCommandIssuingInfo(target);
  if (err) return {nullptr, err};
  auto [mode, merr] = streams.GetStreamMode(target);
  if (merr) return {nullptr, merr};
  auto [t, terr] = newTranslator(infos, request.config.get(), units);
  if (terr) return {nullptr, terr};
  // The target and stream manager must be set before the position is read, because
  // resetPositionFromStream goes through them. Both managers are held as plain pointers, so they
  // have to outlive the translator.
  t->streamTarget_ = target;
  t->deviceManager_ = devices;
  t->streamManager_ = &streams;
  // Positions are taken over from the stream in Live mode alone. In another mode the translator
  // starts without that step, and a position has to come from elsewhere, such as setAxisPosition.
  if (mode == dto::AsciiStreamMode::Live) {
    if (auto perr = t->resetPositionFromStream()) return {nullptr, perr};
  }
  auto [speeds, serr] = streams.GetStreamAxisSetting(target, "maxspeed", false);
  if (serr) return {nullptr, serr};
  dto::Measurement m;
  // One traverse rate serves all axes, so the lowest maximum speed on the stream is used.
  m.value = utils::MinFloatArray(speeds);
  if (auto rerr = t->setTraverseRate(&m)) return {nullptr, rerr};
  return {std::move(t), nullptr};
}

// ---- rates -------------------------------------------------------------------------------------

errors::Err translator::setTraverseRate(const dto::Measurement* rate) {
  if (!rate) return errors::ErrInvalidArgument("Traverse rate not specified.");
  std::lock_guard guard(lock_);
  return setTraverseRateLocked(*rate);
}

// Expects lock_ to be held. The rate is converted with the "maxspeed" setting of the velocity axis
// and stored as a whole number of native units.
errors::Err translator::setTraverseRateLocked(const dto::Measurement& rate) {
  translatorAxis& axis = axes.at(velocityAxis);
  auto [native, err] = commands::ConvertUnitSetting(&axis.commandIssuingInfo, "maxspeed", rate.value,
                                                    utils::UnitDefault(rate.unit), common::ConversionMode::ToNative);
  if (err)
    return errors::ErrInvalidArgument("Cannot convert traverse rate using axis " + LetterText(velocityAxis) + ": " +
                                      err->String());
  // Rounding comes before the range test, so a rate of 0.4 native units becomes 0 and is refused.
  // The tests are negated because comparisons with a NaN are false, and the upper bound keeps the
  // cast to int64_t defined.
  const double rounded = utils::RoundNumber(native, 0);
  // Rates beyond 64 bits (or not a number) are refused like rates of 0.
  if (!(rounded > 0) || !(rounded < 9.2e18))
    return errors::ErrInvalidArgument("Invalid traverse rate " + FormatNumber(rate.value) + ".");
  state.traverseRateNative = static_cast<int64_t>(rounded);
  return nullptr;
}

// Takes no lock, unlike setFeedRateOverride, so the caller needs lock_ or sole use of the
// translator, as during construction. The value is read in the unit the velocity axis has at that
// moment.
errors::Err translator::setSmoothingDeviation(double value) {
  translatorAxis& axis = axes.at(velocityAxis);
  auto [native, err] = commands::ConvertUnitSetting(&axis.commandIssuingInfo, "pos", value, axis.state.unit,
                                                    common::ConversionMode::ToNative);
  if (err) return err;
  state.smoothingDeviationNative = native;
  return nullptr;
}

// Zero is accepted; negative, infinite and NaN coefficients are refused before the lock is taken,
// leaving the old value in place.
errors::Err translator::setFeedRateOverride(double coefficient) {
  // Not a number would pass a test for "negative" and poison every speed.
  if (coefficient < 0 || !std::isfinite(coefficient))
    return errors::ErrInvalidArgument("Invalid feed rate override " + utils::FormatFixed(coefficient, 6));
  std::lock_guard guard(lock_);
  state.feedRateOverride = coefficient;
  return nullptr;
}

// ---- translating -------------------------------------------------------------------------------

std::pair<dto::GcodeTranslateResult, errors::Err> translator::translate(const std::string& text) {
  // Parsing touches no state, so a syntax error can return before the snapshot is taken.
  auto [parsed, perr] = parseBlock(text);
  if (perr) return {{}, perr};
  // executeBlock changes the state in place, and this copy is what makes a block all or nothing.
  // The modes and held segments live in state, the positions and offsets in the axes, so both
  // parts must be saved and restored together.
  previousState = state;
  for (auto& [letter, axis] : axes) axis.previousState = axis.state;

  block b;
  b.words = std::move(parsed.words);
  b.comments = std::move(parsed.comments);
  b.used.assign(b.words.size(), false);
  if (auto err = executeBlock(b)) {
    state = previousState;
    for (auto& [letter, axis] : axes) axis.state = axis.previousState;
    return {{}, err};
  }
  dto::GcodeTranslateResult result;
  // A program end forces out the segments held back for optimization; otherwise some may wait for
  // later blocks. The positions are dropped only after this step, once the commands have been
  // produced.
  result.commands = processSegments(b.isProgramEnd);
  if (b.isProgramEnd) {
    state.segmentBuffer.clear();
    resetPositions();
  }
  for (auto& w : b.warnings) result.warnings.push_back(dto::make_value<dto::GcodeTranslateMessage>(std::move(w)));
  return {std::move(result), nullptr};
}

// Expects lock_ to be held. Home positions and coordinate system offsets survive; the current
// position and speed are what is forgotten.
void translator::resetPositions() {
  state.currentSpeedNative = 0;
  for (auto& [letter, axis] : axes) {
    axis.state.positionInitialized = false;
    axis.state.position = 0;
  }
}

std::pair<dto::GcodeTranslateResult, errors::Err> translator::translateRequest(const std::string& text) {
  std::lock_guard guard(lock_);
  return translate(text);
}

dto::TranslatorFlushResponse translator::flushRequest() {
  std::lock_guard guard(lock_);
  dto::TranslatorFlushResponse r;
  // Passing true empties out the held segments, which the caller must send itself. Positions and
  // modes are kept, so translation can go on afterwards.
  r.commands = processSegments(true);
  return r;
}

std::pair<dto::GcodeTranslateResult, errors::Err> translator::translateLiveRequest(const std::string& text) {
  // liveLock_ is taken before lock_ and held until the commands are sent, so that two callers
  // cannot send their blocks in a different order than they were translated. Keep this order of
  // locks everywhere.
  std::lock_guard live(liveLock_);
  std::pair<dto::GcodeTranslateResult, errors::Err> result;
  {
    // lock_ covers the translation alone. It must be free while streaming, because streamCommands
    // takes it again through resetAfterStreamError when sending fails; it also keeps position
    // queries from waiting for the device.
    std::lock_guard guard(lock_);
    result = translate(text);
  }
  if (result.second) return result;
  if (auto err = streamCommands(result.first.commands)) return {{}, err};
  return result;
}

std::pair<dto::TranslatorFlushResponse, errors::Err> translator::flushLiveRequest(bool waitUntilIdle) {
  std::lock_guard live(liveLock_);
  // Checked before the buffer is emptied, so that an offline translator
  // keeps its held segments for a flush that can return them.
  if (!isLive()) return {{}, errors::ErrInternal(kNotLive)};
  dto::TranslatorFlushResponse response;
  {
    std::lock_guard guard(lock_);
    response.commands = processSegments(true);
  }
  auto [mode, merr] = streamManager_->GetStreamMode(*streamTarget_);
  if (merr) return {{}, merr};
  if (auto err = streamCommands(response.commands)) return {{}, err};
  // Waiting applies to Live mode; in other modes the flag has no effect and the call returns once
  // the commands are handed over.
  if (waitUntilIdle && mode == dto::AsciiStreamMode::Live) {
    if (auto err = streamManager_->StreamWaitUntilIdle(*streamTarget_)) return {{}, err};
  }
  return {std::move(response), nullptr};
}

// Must be called without lock_. An empty list succeeds even for an offline translator, since there
// is nothing to send.
errors::Err translator::streamCommands(const std::vector<std::string>& commands) {
  if (!isLive()) return commands.empty() ? nullptr : errors::ErrInternal(kNotLive);
  if (commands.empty()) return nullptr;
  if (auto err = streamManager_->StreamCommands(*streamTarget_, commands)) {
    // After a failure the translator cannot tell how far the device got, so it forgets its
    // positions and held segments instead of continuing from a position that may be wrong.
    resetAfterStreamError();
    return err;
  }
  return nullptr;
}

// ---- positions and offsets ---------------------------------------------------------------------

std::pair<double, errors::Err> translator::convertAxisUnits(const translatorAxis& axis, double value,
                                                            const std::string& unit, bool toAxis,
                                                            bool applyOffsets) const {
  // The G92 offset is in axis units while the translation is in native units, so they are applied
  // on opposite sides of the conversion.
  const double g92 = axis.state.coordinateSystemsOffsets[kG92Slot];
  const ioc::CommandIssuingInfo* info = &axis.commandIssuingInfo;
  // An empty unit means native device units. With 10 native units per axis unit, scaling 2,
  // translation 100 and a G92 offset of 5, native 300 gives (300 - 100) / 2 = 100, then 10, then
  // 5. The other direction undoes these steps in reverse: 5, 10, 100, 200, 300. Any change to one
  // branch needs its mirror image in the other.
  if (unit.empty()) {
    if (toAxis) {
      double v = value;
      if (applyOffsets) v -= axis.translation();
      v /= axis.scaling();
      auto [converted, err] = commands::ConvertUnitSetting(info, "pos", v, axis.state.unit,
                                                           common::ConversionMode::FromNative);
      if (err) return {0, err};
      if (applyOffsets) converted -= g92;
      return {converted, nullptr};
    }
    double v = value;
    // Without applyOffsets, the scaling still applies but the translation and G92 are left out.
    // That suits a distance or an offset, which would be wrong with a shift added.
    if (applyOffsets) v += g92;
    auto [native, err] = commands::ConvertUnitSetting(info, "pos", v, axis.state.unit, common::ConversionMode::ToNative);
    if (err) return {0, err};
    native *= axis.scaling();
    if (applyOffsets) native += axis.translation();
    return {native, nullptr};
  }
  // A named unit is converted between units alone, by way of the base unit of the dimension: 1
  // inch becomes 25.4 on an axis in millimetres. The compatibility check comes first, so a length
  // is not turned into an angle.
  if (auto err = units_.AreUnitsCompatible(unit, axis.state.unit)) return {0, err};
  const std::string& from = toAxis ? unit : axis.state.unit;
  const std::string& to = toAxis ? axis.state.unit : unit;
  auto [base, err] = units_.ConvertStaticUnitToDimensionBase(value, from);
  if (err) return {0, err};
  return units_.ConvertStaticUnitFromDimensionBase(base, to);
}

// The pointer refers to an axis inside the translator, so callers take lock_ first and keep it
// while they use the axis.
std::pair<translatorAxis*, errors::Err> translator::getAxis(const std::string& letter) {
  translatorAxis* axis = findAxis(firstLetter(letter));
  if (!axis) return {nullptr, errors::ErrInvalidArgument("Invalid axis " + letter + ".")};
  return {axis, nullptr};
}

errors::Err translator::setAxisPosition(const std::string& letter, double value, const std::string& unit) {
  std::lock_guard guard(lock_);
  auto [axis, err] = getAxis(letter);
  if (err) return err;
  // Held segments were built up from the old position, so moving the position under them would
  // break the path. The caller has to flush first.
  if (!state.segmentBuffer.empty()) return errors::ErrInvalidOperation(kBufferNotEmpty);
  auto [position, cerr] = convertAxisUnits(*axis, value, unit, true, true);
  if (cerr) return cerr;
  axis->state.position = position;
  axis->state.positionInitialized = true;
  // A position set from outside does not continue the previous motion, so the next move is planned
  // from standstill.
  state.currentSpeedNative = 0;
  return nullptr;
}

std::pair<dto::DoubleResponse, errors::Err> translator::getAxisPosition(const std::string& letter,
                                                                        const std::string& unit) {
  std::lock_guard guard(lock_);
  auto [axis, err] = getAxis(letter);
  if (err) return {{}, err};
  // A position is unknown until it has been set or read from the stream, and again after a program
  // end or a stream error. An error is returned then, as the stored 0 would look like a real
  // position.
  if (!axis->state.positionInitialized)
    return {{}, errors::ErrInvalidOperation("Position of axis " + letter + " is not initialized.")};
  auto [value, cerr] = convertAxisUnits(*axis, axis->state.position, unit, false, true);
  if (cerr) return {{}, cerr};
  dto::DoubleResponse r;
  r.value = value;
  return {r, nullptr};
}

// Held segments are no obstacle here, unlike in setAxisPosition, because the current position does
// not change. The flag chooses between the primary and the secondary home position.
errors::Err translator::setAxisHomePosition(const std::string& letter, double value, const std::string& unit,
                                            bool primary) {
  std::lock_guard guard(lock_);
  auto [axis, err] = getAxis(letter);
  if (err) return err;
  auto [position, cerr] = convertAxisUnits(*axis, value, unit, true, true);
  if (cerr) return cerr;
  (primary ? axis->state.homePosition : axis->state.secondaryHomePosition) = position;
  return nullptr;
}

std::pair<dto::DoubleResponse, errors::Err> translator::getAxisOffset(const std::string& coordinateSystem,
                                                                      const std::string& letter,
                                                                      const std::string& unit) {
  std::lock_guard guard(lock_);
  auto [axis, err] = getAxis(letter);
  if (err) return {{}, err};
  const std::vector<int32_t> chars = DecodeText(coordinateSystem);
  // The name goes through the same word parser as a block, so "G55" becomes a word with value 55
  // and then slot 1. Text that does not parse is reported as an invalid coordinate system.
  auto [word, werr] = parseWord(chars, 0, static_cast<int32_t>(chars.size()), 0);
  if (werr) return {{}, errors::ErrInvalidArgument("Invalid coordinate system " + coordinateSystem + ".")};
  auto [slot, serr] = getCoordinateSystemIndex(word.Word);
  if (serr) return {{}, serr};
  auto [value, cerr] =
      convertAxisUnits(*axis, axis->state.coordinateSystemsOffsets[static_cast<size_t>(slot)], unit, false, false);
  if (cerr) return {{}, cerr};
  dto::DoubleResponse r;
  r.value = value;
  return {r, nullptr};
}

dto::StringResponse translator::getCurrentCoordinateSystem() {
  std::lock_guard guard(lock_);
  dto::StringResponse r;
  // The active system is the current word of modal group 10, which is G54 until a block selects
  // another.
  r.value = state.getModalValue(10).String();
  return r;
}

// Takes lock_ itself, so it must be reached with that lock free; streamCommands calls it after the
// translation has released it.
void translator::resetAfterStreamError() {
  std::lock_guard guard(lock_);
  state.segmentBuffer.clear();
  resetPositions();
}

// Locks and hands over to the Locked variant, which exists for code that already holds lock_.
errors::Err translator::resetPositionFromStream() {
  std::lock_guard guard(lock_);
  return resetPositionFromStreamLocked();
}

errors::Err translator::resetPositionFromStreamLocked() {
  if (!state.segmentBuffer.empty()) return errors::ErrInvalidOperation(kBufferNotEmpty);
  if (!isLive()) return errors::ErrInternal(kNotLive);
  auto [positions, err] = streamManager_->GetStreamAxisSetting(*streamTarget_, "pos", true);
  if (err) return err;
  // The stream may have been set up again with fewer axes since construction. All indices are
  // checked in a loop of their own, before any position is changed.
  for (auto& [letter, axis] : axes) {
    if (axis.streamAxis < 0 || static_cast<size_t>(axis.streamAxis) >= positions.size())
      return errors::ErrInvalidOperation("Translator axes no longer match stream axes. Setup the stream again.");
  }
  // The empty unit marks the values as native, so scaling, translation and G92 are taken out and
  // the stored position is the one the G-code sees. Values are picked by stream axis, since the
  // map is ordered by letter.
  for (auto& [letter, axis] : axes) {
    auto [position, cerr] =
        convertAxisUnits(axis, positions[static_cast<size_t>(axis.streamAxis)], "", true, true);
    if (cerr) return cerr;
    axis.state.position = position;
    axis.state.positionInitialized = true;
  }
  return nullptr;
}

}  // namespace gcode
