// Lookups over the tables the device database gives for one product: its
// ASCII command tree and settings, its binary commands and binary settings.
// The objects are read-only and may be used from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/params.h"
#include "generated/protocol_tables.h"

namespace dbservice::dto {
struct AnyValue;
}  // namespace dbservice::dto

namespace ioc {

// Commands are lists of words in which the word "?" marks an argument slot
// (move, abs, ?).
class CommandTree {
 public:
  virtual ~CommandTree() = default;
  // One ParamInfo per "?" word, in word order; found is false when the
  // words do not make a command of the tree.
  virtual std::pair<std::vector<common::ParamInfo>, bool> GetParamsInfo(
      const std::vector<std::string>& words) const = 0;
  // Whether the words make a command, or with allowPartial the beginning
  // of one.
  virtual bool HasCommand(const std::vector<std::string>& words, bool allowPartial) const = 0;
};

class SettingsTable {
 public:
  virtual ~SettingsTable() = default;
  // The setting's factory default; (absent, true) for a setting without one.
  virtual std::pair<std::optional<dbservice::dto::AnyValue>, bool> GetDefaultValue(
      const std::string& setting) const = 0;
  virtual std::pair<common::ParamInfo, bool> GetParamInfo(const std::string& setting) const = 0;
};

class BinaryCommandTable {
 public:
  virtual ~BinaryCommandTable() = default;
  virtual std::pair<common::BinaryCommandDimensions, bool> GetContextualDimensions(
      int32_t command) const = 0;
};

class BinarySettingsTable {
 public:
  virtual ~BinarySettingsTable() = default;
  // Found by the setting's get and set command numbers, not by its name.
  virtual std::pair<common::ContextualDimensionID, bool> GetContextualDimension(
      const generated::BinarySetting& setting) const = 0;
};

}  // namespace ioc
