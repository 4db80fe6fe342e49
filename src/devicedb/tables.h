// Lookup objects over the tables of one product's database answer: the
// ASCII command tree, the settings table, the binary commands and the binary
// settings. Each only wraps its record and never changes it; all lookups are
// linear scans, first match wins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbservice/dto/records.h"
#include "ioc/device_db_tables.h"

namespace devicedb {

// A command tree. Words lead from a node to a child:
//   "?"         the first numeric parameter, else the first "Token" parameter;
//   other words the first child named exactly so, else the first numeric
//               parameter when the word is a number, else the first "Enum"
//               parameter listing the word, else the first "Token" parameter.
// A parameter with ParamArity -1 is its own candidate after its children, so
// it takes any number of further words.
class commandTree final : public ioc::CommandTree {
 public:
  explicit commandTree(std::shared_ptr<const dbservice::dto::CommandNode> root);

  std::pair<std::vector<common::ParamInfo>, bool> GetParamsInfo(
      const std::vector<std::string>& words) const override;
  bool HasCommand(const std::vector<std::string>& words, bool allowPartial) const override;

 private:
  // The node reached for each word; none when a word leads nowhere, the
  // list is empty or the last node is no command.
  std::optional<std::vector<const dbservice::dto::CommandNode*>> getNodesForCommand(
      const std::vector<std::string>& words) const;

  std::shared_ptr<const dbservice::dto::CommandNode> root_;
};

// The child of `node` that `word` leads to, or null.
const dbservice::dto::CommandNode* getNextNodeInCommand(const dbservice::dto::CommandNode& node,
                                                        const std::string& word);
// A parameter that takes numbers (neither "Token" nor "Enum").
bool isNumericParamNode(const dbservice::dto::CommandNode& node);

class settingsTable final : public ioc::SettingsTable {
 public:
  explicit settingsTable(std::shared_ptr<const dbservice::dto::SettingsTable> table);

  std::pair<std::optional<dbservice::dto::AnyValue>, bool> GetDefaultValue(
      const std::string& setting) const override;
  std::pair<common::ParamInfo, bool> GetParamInfo(const std::string& setting) const override;

 private:
  const dbservice::dto::SettingsTableRow* findSetting(const std::string& name) const;

  std::shared_ptr<const dbservice::dto::SettingsTable> table_;
};

class commandTable final : public ioc::BinaryCommandTable {
 public:
  explicit commandTable(std::shared_ptr<const dbservice::dto::BinaryCommandsTable> table);
  std::pair<common::BinaryCommandDimensions, bool> GetContextualDimensions(int32_t command) const override;

 private:
  std::shared_ptr<const dbservice::dto::BinaryCommandsTable> table_;
};

class binarySettingsTable final : public ioc::BinarySettingsTable {
 public:
  explicit binarySettingsTable(std::shared_ptr<const dbservice::dto::BinarySettingsTable> table);
  std::pair<common::ContextualDimensionID, bool> GetContextualDimension(
      const generated::BinarySetting& setting) const override;

 private:
  std::shared_ptr<const dbservice::dto::BinarySettingsTable> table_;
};

// The lookup objects over records (a null record behaves as an empty one).
std::shared_ptr<ioc::CommandTree> NewCommandTree(std::shared_ptr<const dbservice::dto::CommandNode> root);
std::shared_ptr<ioc::SettingsTable> NewSettingsTable(std::shared_ptr<const dbservice::dto::SettingsTable> table);
std::shared_ptr<ioc::BinaryCommandTable> NewBinaryCommandTable(
    std::shared_ptr<const dbservice::dto::BinaryCommandsTable> table);
std::shared_ptr<ioc::BinarySettingsTable> NewBinarySettingsTable(
    std::shared_ptr<const dbservice::dto::BinarySettingsTable> table);

// ---- database values ----------------------------------------------------------------
// A well-formed value has one part; for malformed values the parts are tried
// in the order each function names. The second result is false on failure.

// Absent, or none of the three parts set.
bool AnyValueIsNilOrEmpty(const dbservice::dto::AnyValue* v);
// Integer; a double without fraction (and within range); text read as a
// signed 64-bit decimal integer. Empty: (0, false).
std::pair<int64_t, bool> AnyValueToInt(const dbservice::dto::AnyValue* v);
// Double; integer; text read as a double. Empty: (0, false).
std::pair<double, bool> AnyValueToFloat(const dbservice::dto::AnyValue* v);
// Through AnyValueToInt: 1 true, 0 false, anything else fails.
std::pair<bool, bool> AnyValueToBool(const dbservice::dto::AnyValue* v);
// Text; integer in decimal; double in its shortest plain form (0.0001,
// 1000000). Empty: "".
std::string AnyValueToString(const dbservice::dto::AnyValue* v);

// Whether the text reads as a 64-bit floating-point number (an optional
// sign, decimal digits with optional point and exponent, or inf, infinity
// and nan in any case). Values beyond the double range do not.
bool ParsesAsFloat(std::string_view word, double* out = nullptr);

}  // namespace devicedb
