// Building commands for a device or axis with its own tables, and the
// command queries of the host.
#include "commands/building.h"
#include "devices/device_manager.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"

namespace devices {
namespace {

// Split at every single blank, as the host wrote the template.
std::vector<std::string> SplitTemplate(const std::string& text) {
  // Two blanks in a row give an empty word between them, and an empty text gives one empty word.
  // Callers can therefore read words[0] without checking the size.
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    const size_t blank = text.find(' ', start);
    words.push_back(text.substr(start, blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return words;
}

}  // namespace

std::pair<std::string, errors::Err> deviceManager::BuildCommand(const common::AxisTargetImpl& target,
                                                                const std::vector<std::string>& words,
                                                                const std::vector<const common::CommandArg*>& args) {
  // Looks up the device's record and picks one of two ways. An identified device supplies the
  // tables of the target axis for checking and converting; for an unidentified one, only arguments
  // without a unit can be built.
  auto [r, err] = record({target.InterfaceID, target.Device}, false);
  if (err) return {"", err};
  if (r->IsIdentified()) {
    auto [info, ierr] = r->GetCommandIssuingInfo(target.Axis);
    if (ierr) return {"", ierr};
    // The tables are passed by address from a local variable, so they may be used only during this
    // call.
    return commands::BuildCommand(words, args, &info);
  }
  // Commands in native units need no tables.
  for (const common::CommandArg* a : args)
    if (!a->GetUnit().empty()) return {"", ErrNotIdentified(target.Device)};
  // Reached only if no argument carries a unit. The null pointer tells the builder that there are
  // no tables to consult.
  return commands::BuildCommand(words, args, nullptr);
}

std::pair<double, errors::Err> deviceManager::ConvertUnitForCommandArg(const common::AxisTargetImpl& target,
                                                                       const std::vector<std::string>& words,
                                                                       int32_t index, double value,
                                                                       const std::string& unit,
                                                                       common::ConversionMode mode) {
  // A value without a unit is already native and is returned before the device is looked up, so
  // this works even for a device with no record.
  if (unit.empty()) return {value, nullptr};
  auto [r, err] = record({target.InterfaceID, target.Device}, false);
  if (err) return {0, err};
  auto [info, ierr] = r->GetCommandIssuingInfo(target.Axis);
  if (ierr) return {0, ierr};
  auto [converted, cerr] = commands::ConvertUnitsForCommandArg(words, &info, index, value, unit, mode);
  if (cerr) return {0, cerr};
  return {converted, nullptr};
}

std::pair<double, errors::Err> deviceManager::ConvertUnitSetting(const common::AxisTargetImpl& target,
                                                                 const std::string& setting, double value,
                                                                 const std::string& unit,
                                                                 common::ConversionMode mode) {
  // The same shortcut and lookup as in ConvertUnitForCommandArg, but the unit follows from a
  // setting's name instead of an argument's position in a command.
  if (unit.empty()) return {value, nullptr};
  auto [r, err] = record({target.InterfaceID, target.Device}, false);
  if (err) return {0, err};
  auto [info, ierr] = r->GetCommandIssuingInfo(target.Axis);
  if (ierr) return {0, ierr};
  auto [converted, cerr] = commands::ConvertUnitSetting(&info, setting, value, unit, mode);
  if (cerr) return {0, cerr};
  return {converted, nullptr};
}

void deviceManager::registerCommandPaths() {
  gateway_.Register<dto::PrepareCommandRequest, dto::StringResponse>(
      "device/prepare_command", [this](dto::PrepareCommandRequest& req) -> gateway::Reply {
        std::vector<commands::CommandArgImpl> args;
        for (const auto& p : req.parameters) {
          // Parameters arrive as pointers that may be null, so each is tested before its value is
          // read.
          if (!p) return errors::ErrInvalidArgument("A command parameter is missing.");
          // A missing unit becomes the empty string, which BuildCommand takes to mean native
          // units.
          args.emplace_back(p->value, p->unit.value_or(""));
        }
        // The pointers are collected in a second pass, after args has stopped growing. Taken in
        // the first loop, they could dangle as soon as the vector moved its elements.
        std::vector<const common::CommandArg*> pointers;
        for (const auto& a : args) pointers.push_back(&a);
        auto [text, err] = BuildCommand(req, SplitTemplate(req.commandTemplate), pointers);
        if (err) return err;
        auto out = std::make_unique<dto::StringResponse>();
        out->value = std::move(text);
        return out;
      });
  gateway_.Register<dto::DeviceHasCommandRequest, dto::BoolResponse>(
      "device/has_command", [this](dto::DeviceHasCommandRequest& req) -> gateway::Reply {
        auto [r, err] = record(req, false);
        if (err) return err;
        auto [info, ierr] = r->GetCommandIssuingInfo(req.axis);
        if (ierr) return ierr;
        auto out = std::make_unique<dto::BoolResponse>();
        // An empty command has no first word to decide on, so the response goes back before the
        // value is set.
        if (req.command.empty()) return out;
        const auto words = SplitTemplate(req.command);
        const auto& settings = info.SettingsTable;
        // Without a settings table no setting is known, so the answer is no instead of an error.
        auto knows = [&settings](const std::string& setting) {
          return settings && settings->GetParamInfo(setting).second;
        };
        if (words[0] == "set") {
          // With a known setting X, "set X 5" is accepted, while "set" and "set X" are accepted
          // only as partial commands. Four or more words are refused before the table is asked,
          // and the value itself is not checked.
          out->value = words.size() > 3   ? false
                       : words.size() == 1 ? req.allowPartial
                       : !knows(words[1])  ? false
                                           : (words.size() == 3 || req.allowPartial);
        } else if (words[0] == "get") {
          // "get X" is complete with two words, so allowPartial matters only for a lone "get".
          out->value = words.size() > 2 ? false : words.size() == 1 ? req.allowPartial : knows(words[1]);
        } else {
          // Other commands are looked up in the command tree; a missing tree means the command is
          // not known.
          out->value = info.CommandTree && info.CommandTree->HasCommand(words, req.allowPartial);
        }
        return out;
      });
  gateway_.Register<dto::PrepareCommandRequest, dto::GetCommandUnitConversionResponse>(
      "device/get_command_unit_conversion", [this](dto::PrepareCommandRequest& req) -> gateway::Reply {
        auto [r, err] = record(req, false);
        if (err) return err;
        auto [info, ierr] = r->GetCommandIssuingInfo(req.axis);
        if (ierr) return ierr;
        auto [descriptors, derr] = commands::GetCommandUnitConversions(SplitTemplate(req.commandTemplate), &info);
        if (derr) return derr;
        auto out = std::make_unique<dto::GetCommandUnitConversionResponse>();
        for (auto& d : descriptors) {
          if (d) {
            out->value.emplace_back(dto::make_value<dto::UnitConversionDescriptor>(std::move(*d)));
          } else {
            // An empty entry is added where there is no conversion, so that positions in the
            // response still match those in the descriptor list.
            out->value.emplace_back();
          }
        }
        return out;
      });
}

}  // namespace devices
