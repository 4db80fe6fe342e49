/*
 * Turns the text of a PVT action into a sequence item and back. For reading, parsePvtActionCommand
 * finds the pattern that fits the whole text and passes its captured groups to a parser, which
 * checks the words and stores the result as the matching variant of the item. For writing,
 * serializePvtActionCommand picks a writer by the item's type name. Both directions return a
 * result paired with an error, and the result counts only when the error is null. The shared
 * tables are built on first use and only read afterwards.
 */
#include "stream/pvt/action_text.h"

#include <map>
#include <optional>
#include <vector>

#include "stream/pvt/text.h"
#include "utils/format.h"
#include "utils/helpers.h"
#include "utils/number_format.h"
#include "utils/regex.h"

namespace stream {
namespace {

using Digital = dto::AsciiDigitalOutputAction;
using PartialItem = dto::AsciiPvtPartialSequenceItem;
using ParseResult = std::pair<PartialItem, errors::Err>;

// ---- parsing --------------------------------------------------------------------

struct ActionPatterns {
  // Every pattern is anchored at both ends, so extra words before or after a command make it fail.
  utils::Regex call{R"(^call\s+(\d+)$)"};
  // Groups are channel, value, delay and future value. "io set do 2 1 schedule 50 0" gives 2, 1,
  // 50 and 0. The last two sit in one optional part, so they are present or absent together.
  utils::Regex digital{R"(^io\s+set\s+do\s+(\d+)\s+([01tk])(?:\s+schedule\s+(\S+)\s+([01tk]))?$)"};
  // Group 1 takes the whole run of values with its spaces, " 1 0 t" for "port 1 0 t", because a
  // repeated group would keep only its last word. Fields splits the run later.
  utils::Regex digitalPort{R"(^io\s+set\s+do\s+port((?:\s+[01tk])+)(?:\s+schedule\s+(\S+)((?:\s+[01tk])+))?$)"};
  // The value, delay and future value may be any words here; whether they are numbers is decided
  // by the parser.
  utils::Regex analog{R"(^io\s+set\s+ao\s+(\d+)\s+(\S+)(?:\s+schedule\s+(\S+)\s+(\S+))?$)"};
  // Port values are limited to digits, dots and a leading minus, so the run ends before the word
  // "schedule". Something like "1.2.3" still matches and is left to parsePvtFloat.
  utils::Regex analogPort{R"(^io\s+set\s+ao\s+port((?:\s+-?[\d.]+)+)(?:\s+schedule\s+(\S+)((?:\s+-?[\d.]+)+))?$)"};
  utils::Regex cancel{R"(^io\s+cancel\s+schedule\s+(do|ao)\s+(\d+)$)"};
  // The flags may be missing altogether: "io cancel schedule do port" matches with an empty group
  // 2.
  utils::Regex cancelPort{R"(^io\s+cancel\s+schedule\s+(do|ao)\s+port((?:\s+[01])*)$)"};
};

// The patterns are compiled once, at the first call, and the initialisation of a local static is
// thread-safe. As no destructor runs at exit, a late caller still finds them intact.
const ActionPatterns& Patterns() {
  static const ActionPatterns& patterns = *new const ActionPatterns();  // never freed
  return patterns;
}

// The transparent comparison lets Letter look up a string_view without making a string first.
const std::map<std::string, Digital, std::less<>>& LetterValues() {
  static const std::map<std::string, Digital, std::less<>>& table = *new const std::map<std::string, Digital, std::less<>>{
      {"0", Digital::Off}, {"1", Digital::On}, {"t", Digital::Toggle}, {"k", Digital::Keep}};  // never freed
  return table;
}

// Matches the whole word and its case: "t" is Toggle, while "T" or "10" give nothing.
std::optional<Digital> Letter(std::string_view word) {
  const auto& table = LetterValues();
  auto it = table.find(word);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The format must hold exactly one %s, which receives the offending text after quotePvtText.
errors::Err Invalid(const char* fmt, std::string_view quoted) {
  return errors::ErrInvalidData(utils::Sprintf(fmt, quotePvtText(quoted).c_str()));
}

ParseResult Fail(errors::Err err) { return {PartialItem(), std::move(err)}; }

// A buffer or channel number: a decimal int32 above 0.
std::optional<int32_t> PositiveNumber(std::string_view text) {
  // The patterns accept any run of digits, so 0 and numbers too large for an int32 have to be
  // caught here.
  auto [n, err] = utils::ParseInt32(text);
  if (err || n <= 0) return std::nullopt;
  return n;
}

// A delay: a number, 0 or greater.
std::optional<double> Delay(std::string_view text) {
  auto v = parsePvtFloat(text);
  // NaN needs its own test: "NaN < 0" is false, so the sign check alone would let it through.
  if (!v || std::isnan(*v) || *v < 0) return std::nullopt;
  return v;
}

// Action texts carry bare numbers, so the unit is left unset.
dto::value_ptr<dto::Measurement> Unitless(double value) {
  auto m = dto::make_value<dto::Measurement>();
  m->value = value;
  return m;
}

// Splits at spaces and at the control characters from tab to carriage return; runs of them count
// as one gap, so " 1  0 t" gives "1", "0" and "t". The pieces are views into the given text, which
// must outlive them.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !space(text[i])) i++;
    // Trailing space leaves start at the end of the text; the test keeps that from adding an empty
    // word.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The pattern has already made sure of digits, so what is left to refuse is a number out of range,
// such as "call 0".
ParseResult parsePvtCall(const utils::RegexMatch& m) {
  auto buffer = PositiveNumber(m.Group(1));
  if (!buffer) return Fail(Invalid("Invalid buffer number in PVT call action: %s.", m.Group(1)));
  dto::AsciiPvtCallAction action;
  action.bufferNumber = *buffer;
  PartialItem item;
  item.SetPvtCallAction(dto::make_value<dto::AsciiPvtCallAction>(action));
  return {std::move(item), nullptr};
}

// The delay and future value are set only when the text has a schedule, and only after both have
// been read. Left unset, they tell the writer to leave the schedule out.
ParseResult parsePvtSetDigitalOutput(const utils::RegexMatch& m) {
  dto::AsciiPvtSetDigitalOutputAction action;
  auto channel = PositiveNumber(m.Group(1));
  if (!channel) return Fail(Invalid("Invalid channel in PVT digital output action: %s.", m.Group(1)));
  action.channel = *channel;
  auto value = Letter(m.Group(2));
  if (!value) return Fail(Invalid("Invalid digital output value in PVT action: %s.", m.Group(2)));
  action.value = *value;
  // Group 3 alone decides whether there is a schedule, since the pattern captures groups 3 and 4
  // together.
  if (m.Has(3)) {
    auto delay = Delay(m.Group(3));
    if (!delay) return Fail(Invalid("Invalid delay in PVT digital output schedule: %s.", m.Group(3)));
    auto future = Letter(m.Group(4));
    if (!future) return Fail(Invalid("Invalid future value in PVT digital output schedule: %s.", m.Group(4)));
    action.delay = Unitless(*delay);
    action.futureValue = *future;
  }
  PartialItem item;
  item.SetPvtSetDigitalOutputAction(dto::make_value<dto::AsciiPvtSetDigitalOutputAction>(std::move(action)));
  return {std::move(item), nullptr};
}

// "io set do port 1 0 schedule 20 0 1" gives the values On and Off, a delay of 20 and the future
// values Off and On. The full text is passed in only so that a count mismatch can quote the whole
// command.
ParseResult parsePvtSetAllDigitalOutputs(const utils::RegexMatch& m, std::string_view text) {
  dto::AsciiPvtSetAllDigitalOutputsAction action;
  for (auto word : Fields(m.Group(1))) {
    auto value = Letter(word);
    if (!value) return Fail(Invalid("Invalid digital output value in PVT port action: %s.", word));
    action.values.push_back(*value);
  }
  if (m.Has(2)) {
    auto delay = Delay(m.Group(2));
    if (!delay) return Fail(Invalid("Invalid delay in PVT digital port output schedule: %s.", m.Group(2)));
    auto words = Fields(m.Group(3));
    // A regular expression cannot compare the lengths of the two runs, so this is checked here.
    // "port 1 0 schedule 20 1" is refused because the second output has no future value.
    if (words.size() != action.values.size())
      return Fail(Invalid(
          "PVT digital port output schedule must have the same number of values as the initial output: %s.", text));
    std::vector<Digital> future;
    for (auto word : words) {
      auto value = Letter(word);
      if (!value) return Fail(Invalid("Invalid future value in PVT digital port output schedule: %s.", word));
      future.push_back(*value);
    }
    action.delay = Unitless(*delay);
    action.futureValues = std::move(future);
  }
  PartialItem item;
  item.SetPvtSetAllDigitalOutputsAction(dto::make_value<dto::AsciiPvtSetAllDigitalOutputsAction>(std::move(action)));
  return {std::move(item), nullptr};
}

// Follows the digital form, but value and future value are numbers. The pattern takes any word for
// them, so parsePvtFloat makes the real check, and negative values are possible where a negative
// delay is not.
ParseResult parsePvtSetAnalogOutput(const utils::RegexMatch& m) {
  dto::AsciiPvtSetAnalogOutputAction action;
  auto channel = PositiveNumber(m.Group(1));
  if (!channel) return Fail(Invalid("Invalid channel in PVT analog output action: %s.", m.Group(1)));
  action.channel = *channel;
  auto value = parsePvtFloat(m.Group(2));
  if (!value) return Fail(Invalid("Invalid value in PVT analog output action: %s.", m.Group(2)));
  action.value = Unitless(*value);
  if (m.Has(3)) {
    auto delay = Delay(m.Group(3));
    if (!delay) return Fail(Invalid("Invalid delay in PVT analog output schedule: %s.", m.Group(3)));
    auto future = parsePvtFloat(m.Group(4));
    if (!future) return Fail(Invalid("Invalid future value in PVT analog output schedule: %s.", m.Group(4)));
    action.delay = Unitless(*delay);
    action.futureValue = Unitless(*future);
  }
  PartialItem item;
  item.SetPvtSetAnalogOutputAction(dto::make_value<dto::AsciiPvtSetAnalogOutputAction>(std::move(action)));
  return {std::move(item), nullptr};
}

// The analog counterpart of the port parser above: each word becomes a measurement without a unit,
// in output order.
ParseResult parsePvtSetAllAnalogOutputs(const utils::RegexMatch& m, std::string_view text) {
  dto::AsciiPvtSetAllAnalogOutputsAction action;
  for (auto word : Fields(m.Group(1))) {
    auto value = parsePvtFloat(word);
    if (!value) return Fail(Invalid("Invalid analog port output value in PVT action: %s.", word));
    action.values.push_back(Unitless(*value));
  }
  if (m.Has(2)) {
    auto delay = Delay(m.Group(2));
    if (!delay) return Fail(Invalid("Invalid delay in PVT analog port output schedule: %s.", m.Group(2)));
    auto words = Fields(m.Group(3));
    // Every output needs its own future value, so two initial values require exactly two scheduled
    // ones.
    if (words.size() != action.values.size())
      return Fail(Invalid(
          "PVT analog port output schedule must have the same number of values as the initial output: %s.", text));
    std::vector<dto::value_ptr<dto::Measurement>> future;
    for (auto word : words) {
      auto value = parsePvtFloat(word);
      if (!value) return Fail(Invalid("Invalid future value in PVT analog port output schedule: %s.", word));
      future.push_back(Unitless(*value));
    }
    action.delay = Unitless(*delay);
    action.futureValues = std::move(future);
  }
  PartialItem item;
  item.SetPvtSetAllAnalogOutputsAction(dto::make_value<dto::AsciiPvtSetAllAnalogOutputsAction>(std::move(action)));
  return {std::move(item), nullptr};
}

// The action applies to one output; channel 0 is refused, and the whole port has its own command
// with the word "port".
ParseResult parsePvtCancelOutputSchedule(const utils::RegexMatch& m) {
  dto::AsciiPvtCancelOutputScheduleAction action;
  auto [type, err] = parsePvtIoType(m.Group(1));
  if (err) return Fail(err);
  action.ioType = type;
  auto channel = PositiveNumber(m.Group(2));
  if (!channel) return Fail(Invalid("Invalid channel in PVT cancel output action: %s.", m.Group(2)));
  action.channel = *channel;
  PartialItem item;
  item.SetPvtCancelOutputScheduleAction(dto::make_value<dto::AsciiPvtCancelOutputScheduleAction>(action));
  return {std::move(item), nullptr};
}

// Reads one flag per word, in output order: "io cancel schedule ao port 1 0" gives the mask true,
// false. How many outputs the device has is not known here, so the length of the mask is not
// checked.
ParseResult parsePvtCancelAllOutputsSchedule(const utils::RegexMatch& m) {
  dto::AsciiPvtCancelAllOutputsScheduleAction action;
  auto [type, err] = parsePvtIoType(m.Group(1));
  if (err) return Fail(err);
  action.ioType = type;
  std::vector<dto::qbool> mask;
  for (auto word : Fields(m.Group(2))) {
    if (word == "1")
      mask.push_back(true);
    else if (word == "0")
      mask.push_back(false);
    else
      return Fail(Invalid("Invalid mask value in PVT cancel port action: %s.", word));
  }
  // A command without flags leaves the mask unset rather than empty, and the writer then produces
  // the same text without flags.
  if (!mask.empty()) action.cancel = std::move(mask);
  PartialItem item;
  item.SetPvtCancelAllOutputsScheduleAction(
      dto::make_value<dto::AsciiPvtCancelAllOutputsScheduleAction>(std::move(action)));
  return {std::move(item), nullptr};
}

// ---- writing --------------------------------------------------------------------

using SeqItem = dto::AsciiPvtSequenceItem;
using WriteResult = std::pair<std::string, errors::Err>;
using Writer = WriteResult (*)(const SeqItem&);

// The letters of the device I/O commands.
const std::map<Digital, std::string>& ValueLetters() {
  // The reverse of LetterValues. A letter added to one table has to be added to the other, or a
  // text that can be read could not be written again.
  static const std::map<Digital, std::string>& table = *new const std::map<Digital, std::string>{
      {Digital::Off, "0"}, {Digital::On, "1"}, {Digital::Toggle, "t"}, {Digital::Keep, "k"}};  // never freed
  return table;
}

// Gives nothing for a number outside the enum, which a caller's item may hold; the writers turn
// that into an error.
std::optional<std::string> LetterOf(Digital value) {
  const auto& table = ValueLetters();
  auto it = table.find(value);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The format must hold exactly one %d; it shows the number of the value, as there is no letter for
// it.
WriteResult Refuse(const char* fmt, Digital value) {
  return {{}, errors::ErrInvalidData(utils::Sprintf(fmt, static_cast<int>(value)))};
}

// For items whose type name promises an action but whose matching value, or a measurement needed
// inside it, is null.
WriteResult NoValue(const SeqItem& item) {
  return {{}, errors::ErrInvalidData("Cannot serialize PVT sequence item type: " + item.variantValueType)};
}

// Delays are written with one decimal, so 12.34 becomes 12.3. The unit is not consulted: the
// number is written as it stands.
std::string DelayText(const dto::Measurement& delay) { return utils::FormatFixed(delay.value, 1); }
// Analog values keep three decimals, so 0.12345 becomes 0.123. Finer digits do not survive writing
// and reading back.
std::string AnalogText(const dto::Measurement& value) { return utils::FormatFixed(value.value, 3); }

WriteResult serializePvtCallAction(const SeqItem& item) {
  const auto* a = item.pvtCallActionValue.get();
  if (!a) return NoValue(item);
  return {utils::Sprintf("call %d", a->bufferNumber), nullptr};
}

// Writes a form that parsePvtSetDigitalOutput can read: channel 2, Toggle, a delay of 12.5 and the
// future value Off give "io set do 2 t schedule 12.5 0".
WriteResult serializePvtSetDigitalOutputAction(const SeqItem& item) {
  const auto* a = item.pvtSetDigitalOutputActionValue.get();
  if (!a) return NoValue(item);
  auto letter = LetterOf(a->value);
  if (!letter) return Refuse("Invalid digital output action value: %d", a->value);
  std::string text = utils::Sprintf("io set do %d %s", a->channel, letter->c_str());
  // The schedule needs both parts; with only one of them set, the text holds just the immediate
  // value.
  if (a->delay && a->futureValue) {
    auto future = LetterOf(*a->futureValue);
    if (!future) return Refuse("Invalid digital output future value: %d", *a->futureValue);
    text += " schedule " + DelayText(*a->delay) + " " + *future;
  }
  return {std::move(text), nullptr};
}

// Appends one letter per output in list order. A value without a letter refuses the whole action,
// so no partial text is returned.
WriteResult serializePvtSetAllDigitalOutputsAction(const SeqItem& item) {
  const auto* a = item.pvtSetAllDigitalOutputsActionValue.get();
  if (!a) return NoValue(item);
  std::string text = "io set do port";
  for (Digital v : a->values) {
    auto letter = LetterOf(v);
    if (!letter) return Refuse("Invalid digital port output value: %d", v);
    text += " " + *letter;
  }
  // The schedule is added only when there is exactly one future value per initial value, the same
  // rule the parser applies to texts.
  if (a->delay && a->futureValues && a->futureValues->size() == a->values.size()) {
    text += " schedule " + DelayText(*a->delay);
    for (Digital v : *a->futureValues) {
      auto letter = LetterOf(v);
      if (!letter) return Refuse("Invalid digital port output future value: %d", v);
      text += " " + *letter;
    }
  }
  return {std::move(text), nullptr};
}

// The value is a pointer and may be null, in which case there is nothing to write and the item is
// refused.
WriteResult serializePvtSetAnalogOutputAction(const SeqItem& item) {
  const auto* a = item.pvtSetAnalogOutputActionValue.get();
  if (!a || !a->value) return NoValue(item);
  std::string text = utils::Sprintf("io set ao %d %s", a->channel, AnalogText(*a->value).c_str());
  if (a->delay && a->futureValue) text += " schedule " + DelayText(*a->delay) + " " + AnalogText(*a->futureValue);
  return {std::move(text), nullptr};
}

// List entries are pointers as well, so each is tested before use, among the initial and the
// future values alike; one null entry refuses the item.
WriteResult serializePvtSetAllAnalogOutputsAction(const SeqItem& item) {
  const auto* a = item.pvtSetAllAnalogOutputsActionValue.get();
  if (!a) return NoValue(item);
  std::string text = "io set ao port";
  for (const auto& v : a->values) {
    if (!v) return NoValue(item);
    text += " " + AnalogText(*v);
  }
  if (a->delay && a->futureValues && a->futureValues->size() == a->values.size()) {
    text += " schedule " + DelayText(*a->delay);
    for (const auto& v : *a->futureValues) {
      if (!v) return NoValue(item);
      text += " " + AnalogText(*v);
    }
  }
  return {std::move(text), nullptr};
}

WriteResult IoTypeRefused(dto::AsciiIoPortType type) {
  return {{}, errors::ErrInvalidData(utils::Sprintf("Invalid IO type in cancel action: %d", static_cast<int>(type)))};
}

// An empty word from pvtIoTypeString means the port type is not an output. It is refused before it
// can leave a gap in the command.
WriteResult serializePvtCancelOutputScheduleAction(const SeqItem& item) {
  const auto* a = item.pvtCancelOutputScheduleActionValue.get();
  if (!a) return NoValue(item);
  std::string word = pvtIoTypeString(a->ioType);
  if (word.empty()) return IoTypeRefused(a->ioType);
  return {utils::Sprintf("io cancel schedule %s %d", word.c_str(), a->channel), nullptr};
}

// An unset mask writes no flags at all, and the mask true, false ends the text with "port 1 0".
WriteResult serializePvtCancelAllOutputsScheduleAction(const SeqItem& item) {
  const auto* a = item.pvtCancelAllOutputsScheduleActionValue.get();
  if (!a) return NoValue(item);
  std::string word = pvtIoTypeString(a->ioType);
  if (word.empty()) return IoTypeRefused(a->ioType);
  std::string text = "io cancel schedule " + word + " port";
  if (a->cancel)
    for (bool flag : *a->cancel) text += flag ? " 1" : " 0";
  return {std::move(text), nullptr};
}

// The keys are the type names an item carries in variantValueType, and each writer reads the value
// that belongs to its name. A new kind of action needs a row here as well as a pattern and a
// parser.
const std::map<std::string, Writer, std::less<>>& Writers() {
  static const std::map<std::string, Writer, std::less<>>& table = *new const std::map<std::string, Writer, std::less<>>{
      {"PvtCallAction", &serializePvtCallAction},
      {"PvtSetDigitalOutputAction", &serializePvtSetDigitalOutputAction},
      {"PvtSetAllDigitalOutputsAction", &serializePvtSetAllDigitalOutputsAction},
      {"PvtSetAnalogOutputAction", &serializePvtSetAnalogOutputAction},
      {"PvtSetAllAnalogOutputsAction", &serializePvtSetAllAnalogOutputsAction},
      {"PvtCancelOutputScheduleAction", &serializePvtCancelOutputScheduleAction},
      {"PvtCancelAllOutputsScheduleAction", &serializePvtCancelAllOutputsScheduleAction},
  };  // never freed
  return table;
}

}  // namespace

// Only the two output types can have schedules to cancel. For another word the type is None, and
// the error quotes the word.
std::pair<dto::AsciiIoPortType, errors::Err> parsePvtIoType(std::string_view word) {
  if (word == "ao") return {dto::AsciiIoPortType::AnalogOutput, nullptr};
  if (word == "do") return {dto::AsciiIoPortType::DigitalOutput, nullptr};
  return {dto::AsciiIoPortType::None, Invalid("Invalid I/O type in PVT output cancel action: %s.", word)};
}

// The reverse of parsePvtIoType. It returns empty text, not an error, for other types, so callers
// must test the result before building a command.
std::string pvtIoTypeString(dto::AsciiIoPortType type) {
  if (type == dto::AsciiIoPortType::AnalogOutput) return "ao";
  if (type == dto::AsciiIoPortType::DigitalOutput) return "do";
  return {};
}

// No text can match two patterns: the leading words differ, and where they agree one form needs a
// number and the other the word "port". The order of the tests therefore does not affect the
// result. The parsers may still refuse a text that matched, and no further pattern is tried then.
std::pair<dto::AsciiPvtPartialSequenceItem, errors::Err> parsePvtActionCommand(std::string_view text) {
  const ActionPatterns& p = Patterns();
  utils::RegexMatch m;
  if (p.call.Search(text, &m)) return parsePvtCall(m);
  if (p.digital.Search(text, &m)) return parsePvtSetDigitalOutput(m);
  if (p.digitalPort.Search(text, &m)) return parsePvtSetAllDigitalOutputs(m, text);
  if (p.analog.Search(text, &m)) return parsePvtSetAnalogOutput(m);
  if (p.analogPort.Search(text, &m)) return parsePvtSetAllAnalogOutputs(m, text);
  if (p.cancel.Search(text, &m)) return parsePvtCancelOutputSchedule(m);
  if (p.cancelPort.Search(text, &m)) return parsePvtCancelAllOutputsSchedule(m);
  return Fail(Invalid("Unrecognized PVT action: %s.", text));
}

// An item whose type name has no writer, such as one that is not an action, is refused with that
// name in the error.
std::pair<std::string, errors::Err> serializePvtActionCommand(const dto::AsciiPvtSequenceItem& item) {
  const auto& table = Writers();
  auto it = table.find(item.variantValueType);
  if (it == table.end())
    return {{}, errors::ErrInvalidData("Cannot serialize PVT sequence item type: " + item.variantValueType)};
  return it->second(item);
}

}  // namespace stream
