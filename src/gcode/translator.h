// G-code translators: one block of G-code per call turned into ASCII stream
// commands (lines, arcs, helices, waits, I/O actions, "set maxspeed").
//
// A translator keeps the machine state G-code needs between blocks: the
// modal words, feed and traverse rates, positions, home positions and
// coordinate-system offsets of its axes, and the path segments held back so
// that the corner to the next segment can be rounded off. A block takes
// effect completely or not at all.
//
// An offline translator only returns command texts; a live one sends them to
// a device stream through ioc::StreamManager.
//
// Locks: liveLock_ is held for a whole live translate or flush (so that
// live blocks reach the stream in call order), lock_ for every read or
// change of the state. liveLock_ is always taken first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/targets.h"
#include "dto/common.h"
#include "dto/gcode.h"
#include "dto/requests_gcode.h"
#include "dto/requests_generic.h"
#include "errors/errors.h"
#include "gcode/words.h"
#include "ioc/conversion_table.h"
#include "ioc/device_manager.h"
#include "ioc/devicedb.h"
#include "ioc/streams.h"
#include "ioc/units.h"

namespace gcode {

class translator;

// ---- modal groups, the dictionary and the execution order ------------------------------------

inline constexpr int kModalGroups = 18;

struct ModalGroup {
  int Group = 0;
  std::string Name;
  Word DefaultValue;  // empty when the group has none
  std::vector<Word> Words;
};

// The 18 groups by number.
const std::map<int, ModalGroup>& ModalGroups();
// The groups a word belongs to (only M9 has two); empty for most words.
const std::vector<int>& GroupsOfWord(const Word& word);

struct category {
  int32_t Letter = 0;  // 0: any letter
  int ModalGroup = 0;
  double Value = 0;
  bool hasValue = false;
  int Index = 0;  // place in the execution order
};
// The category of a word (its place in the execution order, 0 to 22).
const category& getCategoryForWord(const Word& word);
// The words in execution order; words of one category keep their order.
std::vector<parsedWord> sortWordsForExecution(const std::vector<parsedWord>& words);
// The offset slot of a coordinate-system word: G54 to G59.3 are 0 to 8, G92 is 9.
std::pair<int, errors::Err> getCoordinateSystemIndex(const Word& word);

struct block;
using wordHandler = std::function<errors::Err(const parsedWord& word, block& b, translator& t)>;

// The handler of a G or M word, or null for a word outside the dictionary.
const wordHandler* DictionaryHandler(const Word& word);
// The handler of a letter that acts by itself (F, N, S, T), or null.
const wordHandler* LetterHandler(int32_t letter);

// ---- segments -----------------------------------------------------------------------------

// All coordinates in native position units, speeds in native velocity units.
struct lineSegment {
  std::vector<int> axes;  // stream axis indices, in translator letter order
  std::optional<std::vector<double>> start;
  std::vector<double> end;
  int64_t maxspeed = 0;
  bool noSmoothing = false;
  bool stop = false;  // exact stop after it
  bool join = false;  // continues from an arc without a speed break

  void setFrom(const std::vector<int>& onAxes, const std::vector<double>& values, bool toStart);
};

struct arcSegment {
  std::vector<int> axes;  // the two plane axes, then helix axes
  std::array<double, 2> center{};
  std::vector<double> end;
  bool clockwise = false;
  int64_t maxspeed = 0;
  bool stop = false;
  bool join = false;
};

struct waitSegment {
  double time = 0;  // milliseconds
};

struct passthroughSegment {
  std::string command;
};

using segment = std::variant<lineSegment, arcSegment, waitSegment, passthroughSegment>;

// The segments that replace two lines whose corner was rounded (empty and
// false when it was not).
std::pair<std::vector<segment>, bool> smoothLines(const lineSegment& line1, const lineSegment& line2,
                                                  double deviation);
// "" when axes are exactly 0 .. count-1, else "on" and the stream axis
// letters ("on a c").
std::string makeAxisString(const std::vector<int>& axes, size_t count);
// The value rounded half away from zero and printed without decimals.
std::string formatIntValue(double value);

// ---- state -------------------------------------------------------------------------------------

struct translatorState {
  std::array<Word, kModalGroups + 1> modes{};  // by group number; 0 unused
  double feedRateNative = 0;                   // 0: not set
  double feedRateOverride = 1.0;
  int64_t traverseRateNative = 0;
  int64_t currentSpeedNative = 0;  // of the last "set maxspeed"; 0: none yet
  std::vector<segment> segmentBuffer;
  double smoothingDeviationNative = 0;
  bool helixEnabled = true;

  void changeMode(const Word& word);
  const Word& getModalValue(int group) const { return modes[static_cast<size_t>(group)]; }
  bool isRelativeDistanceMode() const;
  bool isRelativeArcMode() const;
};

struct axisTransformation {
  double scaling = 1;
  double translationNative = 0;
};

inline constexpr int kG92Slot = 9;

struct axisState {
  double position = 0;  // axis unit, in the frame shifted by the G92 offset
  double homePosition = 0;
  double secondaryHomePosition = 0;
  std::string unit;  // "Length:millimetres", "Angle:degrees" or "" (native)
  bool positionInitialized = false;
  std::array<double, 10> coordinateSystemsOffsets{};  // G54 .. G59.3, then G92
};

struct translatorAxis {
  int32_t letter = 0;
  int streamAxis = 0;
  ioc::CommandIssuingInfo commandIssuingInfo;
  std::optional<axisTransformation> transformation;
  axisState state;
  axisState previousState;

  double scaling() const { return transformation ? transformation->scaling : 1; }
  double translation() const { return transformation ? transformation->translationNative : 0; }
};

// One block being executed.
struct block {
  std::vector<parsedWord> words;  // in execution order
  std::vector<parsedComment> comments;
  std::vector<bool> used;  // by word Index
  std::vector<dto::GcodeTranslateMessage> warnings;
  bool isProgramEnd = false;

  bool hasWord(const Word& word) const;
  bool hasLetter(int32_t letter) const;
};

// "Axis X" style unit names of the translator.
std::pair<std::string, errors::Err> getDefaultUnits(const std::string& dimension);
std::pair<std::string, errors::Err> getVelocityUnits(const std::string& unit);

class translator {
 public:
  // Built from one command-issuing info per axis (index = stream axis).
  static std::pair<std::unique_ptr<translator>, errors::Err> newTranslator(
      const std::vector<ioc::CommandIssuingInfo>& infos, const dto::GcodeTranslatorConfig* config,
      ioc::Units& units);
  static std::pair<std::unique_ptr<translator>, errors::Err> newTranslatorOffline(
      const dto::GcodeDeviceDefinition& definition, ioc::DeviceDb& deviceDb, ioc::Units& units,
      const dto::GcodeTranslatorConfig* config);
  static std::pair<std::unique_ptr<translator>, errors::Err> newTranslatorOfflineFromDevice(
      const dto::TranslatorCreateFromDeviceRequest& request, ioc::DeviceManager& devices, ioc::Units& units);
  static std::pair<std::unique_ptr<translator>, errors::Err> newTranslatorLive(
      const dto::TranslatorCreateLiveRequest& request, ioc::DeviceManager* devices, ioc::StreamManager& streams,
      ioc::Units& units);

  int32_t ID = 0;

  errors::Err setTraverseRate(const dto::Measurement* rate);
  errors::Err setFeedRateOverride(double coefficient);

  std::pair<dto::GcodeTranslateResult, errors::Err> translateRequest(const std::string& text);
  dto::TranslatorFlushResponse flushRequest();
  std::pair<dto::GcodeTranslateResult, errors::Err> translateLiveRequest(const std::string& text);
  std::pair<dto::TranslatorFlushResponse, errors::Err> flushLiveRequest(bool waitUntilIdle);

  errors::Err setAxisPosition(const std::string& letter, double value, const std::string& unit);
  std::pair<dto::DoubleResponse, errors::Err> getAxisPosition(const std::string& letter, const std::string& unit);
  errors::Err setAxisHomePosition(const std::string& letter, double value, const std::string& unit, bool primary);
  std::pair<dto::DoubleResponse, errors::Err> getAxisOffset(const std::string& coordinateSystem,
                                                            const std::string& letter, const std::string& unit);
  dto::StringResponse getCurrentCoordinateSystem();
  void resetAfterStreamError();
  errors::Err resetPositionFromStream();

  bool isLive() const { return streamTarget_.has_value(); }

  // ---- used by word execution, with lock_ held ----
  translatorState state;
  translatorState previousState;
  std::vector<int32_t> axisLettersInOrder;
  std::map<int32_t, translatorAxis> axes;
  int32_t velocityAxis = 0;

  translatorAxis* findAxis(int32_t letter);
  errors::Err setSmoothingDeviation(double value);
  std::pair<int64_t, errors::Err> getCurrentFeedrateNative(const parsedWord& word, block& b);
  // Native position of an axis position (G92 offset, conversion, scaling,
  // translation); errors point at the word.
  std::pair<double, errors::Err> convertPosition(translatorAxis& axis, double position, const parsedWord& word);
  ioc::Units& units() { return units_; }
  errors::Err executeBlock(block& b);
  std::vector<std::string> processSegments(bool flush);

  // The value between native device units (empty unit) or a static unit and
  // the axis's own unit.
  std::pair<double, errors::Err> convertAxisUnits(const translatorAxis& axis, double value, const std::string& unit,
                                                  bool toAxis, bool applyOffsets) const;

 private:
  explicit translator(ioc::Units& units) : units_(units) {}

  std::pair<dto::GcodeTranslateResult, errors::Err> translate(const std::string& text);
  errors::Err streamCommands(const std::vector<std::string>& commands);
  std::pair<translatorAxis*, errors::Err> getAxis(const std::string& letter);
  errors::Err setTraverseRateLocked(const dto::Measurement& rate);
  void resetPositions();
  errors::Err resetPositionFromStreamLocked();

  std::mutex lock_;
  std::mutex liveLock_;
  ioc::Units& units_;
  std::optional<common::StreamTargetImpl> streamTarget_;
  ioc::DeviceManager* deviceManager_ = nullptr;
  ioc::StreamManager* streamManager_ = nullptr;
};

// ---- errors and warnings of word execution ----

errors::Err errExec(const parsedWord& word, const std::string& message);
void warningFromWord(block& b, const parsedWord& word, const std::string& message);

}  // namespace gcode
