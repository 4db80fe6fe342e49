/*
 * Turns requests to set outputs or cancel their schedules into ASCII command texts. The set
 * functions collect words, with a "?" for each value that is passed as an argument, and gather
 * those arguments in the same order; Build then hands both to the device manager, which returns
 * the text or an error. The cancel function has nothing to convert and assembles its text
 * directly. Requests refused here return an empty text and an error before the device manager is
 * asked.
 */
#include "deviceio/builders.h"

#include <map>

#include "commands/building.h"

namespace deviceio {
namespace {

using Action = dto::AsciiDigitalOutputAction;

// Shared by the digital and analog port builders, so a missing or mismatched list reads the same
// from both.
const char* const kFutureValuesMessage =
    "FutureValues must be set when Delay is specified and nonzero, and must be the same length as Values.";

// The word of each digital output action; built once.
const std::map<Action, std::string>& ActionWords() {
  // Leaving the map allocated keeps it usable by code that runs while static objects are being
  // destroyed. The initialization of a local static is thread-safe.
  static const std::map<Action, std::string>& words = *new std::map<Action, std::string>{
      {Action::Off, "0"}, {Action::On, "1"}, {Action::Toggle, "t"}, {Action::Keep, "k"}};  // never freed
  return words;
}

// An action number without a word would leave a gap in the command.
errors::Err AppendActionWord(std::vector<std::string>& words, Action action) {
  const auto& table = ActionWords();
  // The lookup comes before the push, so words stays unchanged on failure.
  auto it = table.find(action);
  if (it == table.end())
    return errors::ErrInvalidArgument("Invalid digital output action: " +
                                      std::to_string(static_cast<int32_t>(action)) + ".");
  words.push_back(it->second);
  return nullptr;
}

// A negative delay or NaN fails the comparison too, so a delay of -5 gives the plain command, not
// an error.
bool DelayCounts(const std::optional<dto::Measurement>& delay) { return delay && delay->value > 0; }

// An absent unit becomes an empty one, which stands for native units.
commands::CommandArgImpl ArgOf(const dto::Measurement& m) { return {m.value, m.unit.value_or("")}; }

// Builds the words for the device itself (axis 0) with its tables.
std::pair<std::string, errors::Err> Build(ioc::DeviceManager& devices, const common::DeviceTargetImpl& target,
                                          const std::vector<std::string>& words,
                                          const std::vector<commands::CommandArgImpl>& args) {
  // These pointers refer to the elements of args, which must not be resized before the call
  // returns. Callers push one argument for each "?" in words, in the same order.
  std::vector<const common::CommandArg*> pointers;
  pointers.reserve(args.size());
  for (const auto& a : args) pointers.push_back(&a);
  return devices.BuildCommand({target.InterfaceID, target.Device, 0}, words, pointers);
}

}  // namespace

// An empty key leaves the unit unset; ArgOf later turns that back into an empty text.
dto::Measurement DelayOf(double delay, const std::string& unit) {
  dto::Measurement m;
  m.value = delay;
  if (!unit.empty()) m.unit = unit;
  return m;
}

dto::Measurement NativeValue(double value) {
  dto::Measurement m;
  m.value = value;
  return m;
}

// Channel and actions are literal words, and only the delay goes through a "?". Channel 2, On, a
// delay of 50 and Off give the words "io set do 2 1 schedule ? 0" with 50 as the single argument.
std::pair<std::string, errors::Err> BuildSetDigitalOutputCommand(ioc::DeviceManager& devices,
                                                                 const common::DeviceTargetImpl& target,
                                                                 int32_t channel, Action action,
                                                                 const std::optional<dto::Measurement>& delay,
                                                                 Action futureAction) {
  std::vector<std::string> words = {"io", "set", "do", std::to_string(channel)};
  if (auto err = AppendActionWord(words, action)) return {"", err};
  std::vector<commands::CommandArgImpl> args;
  if (DelayCounts(delay)) {
    words.insert(words.end(), {"schedule", "?"});
    if (auto err = AppendActionWord(words, futureAction)) return {"", err};
    args.push_back(ArgOf(*delay));
  }
  return Build(devices, target, words, args);
}

// All present actions come before "schedule" and all future ones after the delay. On and Keep with
// a delay of 100, then Off and Toggle, give "io set do port 1 k schedule ? 0 t".
std::pair<std::string, errors::Err> BuildSetDigitalPortOutputCommand(
    ioc::DeviceManager& devices, const common::DeviceTargetImpl& target, const std::vector<Action>& actions,
    const std::optional<dto::Measurement>& delay, const std::vector<Action>& futureActions) {
  std::vector<std::string> words = {"io", "set", "do", "port"};
  for (Action a : actions)
    if (auto err = AppendActionWord(words, a)) return {"", err};
  std::vector<commands::CommandArgImpl> args;
  if (DelayCounts(delay)) {
    // An empty futureActions is refused here as well, unless actions is empty too.
    if (futureActions.size() != actions.size()) return {"", errors::ErrInvalidArgument(kFutureValuesMessage)};
    words.insert(words.end(), {"schedule", "?"});
    for (Action a : futureActions)
      if (auto err = AppendActionWord(words, a)) return {"", err};
    args.push_back(ArgOf(*delay));
  }
  return Build(devices, target, words, args);
}

// Unlike in the digital builder, the channel is an argument, so the first "?" stands for it and
// the second for the value. With a delay the arguments are channel, value, delay and future value,
// four for four placeholders.
std::pair<std::string, errors::Err> BuildSetAnalogOutputCommand(ioc::DeviceManager& devices,
                                                                const common::DeviceTargetImpl& target,
                                                                int32_t channel, const dto::Measurement& value,
                                                                const std::optional<dto::Measurement>& delay,
                                                                const std::optional<dto::Measurement>& futureValue) {
  std::vector<std::string> words = {"io", "set", "ao", "?", "?"};
  std::vector<commands::CommandArgImpl> args = {commands::CommandArgImpl(channel), ArgOf(value)};
  if (DelayCounts(delay)) {
    // This check must stay ahead of the dereference of futureValue below.
    if (!futureValue)
      return {"", errors::ErrInvalidArgument("FutureValue must be set when Delay is specified and nonzero.")};
    words.insert(words.end(), {"schedule", "?", "?"});
    args.push_back(ArgOf(*delay));
    args.push_back(ArgOf(*futureValue));
  }
  return Build(devices, target, words, args);
}

// Words and arguments grow in step. Two values with a delay give "io set ao port ? ? schedule ? ?
// ?" and five arguments: both values, the delay, both future values.
std::pair<std::string, errors::Err> BuildSetAnalogPortOutputCommand(
    ioc::DeviceManager& devices, const common::DeviceTargetImpl& target, const std::vector<dto::Measurement>& values,
    const std::optional<dto::Measurement>& delay, const std::optional<std::vector<dto::Measurement>>& futureValues) {
  std::vector<std::string> words = {"io", "set", "ao", "port"};
  std::vector<commands::CommandArgImpl> args;
  for (const dto::Measurement& v : values) {
    words.push_back("?");
    args.push_back(ArgOf(v));
  }
  if (DelayCounts(delay)) {
    // Presence is tested first, because the size can only be read from a list that is there.
    if (!futureValues || futureValues->size() != values.size())
      return {"", errors::ErrInvalidArgument(kFutureValuesMessage)};
    words.insert(words.end(), {"schedule", "?"});
    args.push_back(ArgOf(*delay));
    for (const dto::Measurement& v : *futureValues) {
      words.push_back("?");
      args.push_back(ArgOf(v));
    }
  }
  return Build(devices, target, words, args);
}

// The port type is checked before anything else, so a wrong one fails whatever the channel and
// flags are.
std::pair<std::string, errors::Err> BuildCancelOutputScheduleCommand(dto::AsciiIoPortType portType, int32_t channel,
                                                                     const std::vector<dto::qbool>& channelFlags) {
  std::string type;
  if (portType == dto::AsciiIoPortType::AnalogOutput) {
    type = "ao";
  } else if (portType == dto::AsciiIoPortType::DigitalOutput) {
    type = "do";
  } else {
    return {"", errors::ErrInvalidArgument(
                    "Invalid I/O type specified for cancel output schedule command. Only AO and DO are valid for "
                    "this command.")};
  }
  // A positive channel wins and the flags are ignored: AnalogOutput with channel 3 gives "io
  // cancel schedule ao 3".
  if (channel > 0) return {"io cancel schedule " + type + " " + std::to_string(channel), nullptr};
  std::string text = "io cancel schedule " + type + " port";
  // Flags are written in list order: DigitalOutput with channel 0 and true, false, true gives "io
  // cancel schedule do port 1 0 1". An empty list leaves the text ending in "port".
  for (bool flag : channelFlags) text += flag ? " 1" : " 0";
  return {text, nullptr};
}

}  // namespace deviceio
