/*
 * Answers questions about one product's commands and settings from database records held by shared
 * pointer, and converts loosely typed database values to numbers, booleans and text. Command
 * lookups walk the tree one word at a time through getNextNodeInCommand, so checking a command and
 * finding its parameters choose nodes by the same rules. The table classes scan their rows
 * instead. A failed lookup shows as a null, an empty optional or a false flag, and the New
 * functions hand out the classes behind their interfaces.
 */
#include "devicedb/tables.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "utils/number_format.h"

namespace devicedb {

namespace dbdto = dbservice::dto;

namespace {

// Sizes are compared first, since this form of std::equal reads as many characters from b as a
// has.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, and a plain char may be
           // negative, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Replaces a null record by a default-constructed one, so the classes below can dereference their
// record without a check.
template <class T>
std::shared_ptr<const T> RecordOrEmpty(std::shared_ptr<const T> p) {
  return p ? std::move(p) : std::make_shared<const T>();
}

}  // namespace

// Takes the sign off first, because from_chars accepts no leading plus, and applies it again at
// the end: "+2.5" gives 2.5 and "-inf" gives minus infinity. out is written only on success.
bool ParsesAsFloat(std::string_view word, double* out) {
  std::string_view s = word;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  if (EqualsIgnoringCase(s, "inf") || EqualsIgnoringCase(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (EqualsIgnoringCase(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // from_chars alone would also take "inf" and hexadecimal-free forms
    // only; a second sign is refused here.
    if (s.empty() || s.front() == '+' || s.front() == '-') return false;
    // The number must use up the whole text, so "12x" and "1e" fail; "1e999" fails through the
    // out-of-range error.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
  }
  if (out) *out = negative ? -v : v;
  return true;
}

bool isNumericParamNode(const dbdto::CommandNode& node) {
  return node.IsParam && node.ParamType != "Token" && node.ParamType != "Enum";
}

// Each rule searches all candidates before the next one is tried, so the kind of match counts more
// than the order of the children. With a numeric parameter listed before a child named "5", the
// word "5" still leads to that child, while "6" leads to the parameter. The result points into the
// tree of `node`.
const dbdto::CommandNode* getNextNodeInCommand(const dbdto::CommandNode& node, const std::string& word) {
  std::vector<const dbdto::CommandNode*> candidates;
  candidates.reserve(node.Nodes.size() + 1);
  for (const auto& child : node.Nodes) candidates.push_back(&child);
  // Staying on the same node is what lets the parameter repeat; being last, it yields to a child
  // that matches by the same rule.
  if (node.IsParam && node.ParamArity == -1) candidates.push_back(&node);

  auto first = [&](auto pred) -> const dbdto::CommandNode* {
    for (const auto* c : candidates)
      if (pred(*c)) return c;
    return nullptr;
  };
  auto isToken = [](const dbdto::CommandNode& c) { return c.IsParam && c.ParamType == "Token"; };

  // The placeholder has no value to compare, so an "Enum" parameter is never chosen for it; if
  // that is the only candidate, the lookup fails.
  if (word == "?") {
    if (auto* n = first(isNumericParamNode)) return n;
    return first(isToken);
  }
  if (auto* n = first([&](const dbdto::CommandNode& c) { return c.Command == word; })) return n;
  if (ParsesAsFloat(word))
    if (auto* n = first(isNumericParamNode)) return n;
  if (auto* n = first([&](const dbdto::CommandNode& c) {
        return c.IsParam && c.ParamType == "Enum" &&
               std::find(c.Values.begin(), c.Values.end(), word) != c.Values.end();
      }))
    return n;
  // A "Token" parameter takes any word, so tried earlier it would hide the number and enum
  // matches.
  return first(isToken);
}

commandTree::commandTree(std::shared_ptr<const dbdto::CommandNode> root) : root_(RecordOrEmpty(std::move(root))) {}

// One node is stored per word, so index i of the result belongs to words[i], which GetParamsInfo
// relies on. The pointers lead into root_ and must not outlive it.
std::optional<std::vector<const dbdto::CommandNode*>> commandTree::getNodesForCommand(
    const std::vector<std::string>& words) const {
  if (words.empty()) return std::nullopt;
  std::vector<const dbdto::CommandNode*> nodes;
  nodes.reserve(words.size());
  const dbdto::CommandNode* at = root_.get();
  for (const std::string& word : words) {
    at = getNextNodeInCommand(*at, word);
    if (!at) return std::nullopt;
    nodes.push_back(at);
  }
  if (!at->IsCommand) return std::nullopt;
  return nodes;
}

// Walks like getNodesForCommand but accepts an empty list, which stays at the root: true with
// allowPartial, otherwise the root's own IsCommand.
bool commandTree::HasCommand(const std::vector<std::string>& words, bool allowPartial) const {
  const dbdto::CommandNode* at = root_.get();
  for (const std::string& word : words) {
    at = getNextNodeInCommand(*at, word);
    if (!at) return false;
  }
  return allowPartial || at->IsCommand;
}

// Gives one entry per "?" in word order; a literal word yields none, even when it matched a
// parameter.
std::pair<std::vector<common::ParamInfo>, bool> commandTree::GetParamsInfo(
    const std::vector<std::string>& words) const {
  auto nodes = getNodesForCommand(words);
  if (!nodes) return {{}, false};
  std::vector<common::ParamInfo> out;
  for (size_t i = 0; i < words.size(); i++)
    if (words[i] == "?" && (*nodes)[i]->IsParam)
      out.push_back(common::ParamInfo{(*nodes)[i]->ContextualDimensionID, (*nodes)[i]->ParamType});
  return {std::move(out), true};
}

settingsTable::settingsTable(std::shared_ptr<const dbdto::SettingsTable> table) : table_(RecordOrEmpty(std::move(table))) {}

// Names compare exactly, case included. The row belongs to table_, so the pointer must not outlive
// it.
const dbdto::SettingsTableRow* settingsTable::findSetting(const std::string& name) const {
  for (const auto& row : table_->Rows)
    if (row.Name == name) return &row;
  return nullptr;
}

// The flag tells that the setting has a row, not that its default holds a value.
std::pair<std::optional<dbdto::AnyValue>, bool> settingsTable::GetDefaultValue(const std::string& setting) const {
  const auto* row = findSetting(setting);
  if (!row) return {std::nullopt, false};
  return {row->DefaultValue, true};
}

std::pair<common::ParamInfo, bool> settingsTable::GetParamInfo(const std::string& setting) const {
  const auto* row = findSetting(setting);
  if (!row) return {common::ParamInfo{}, false};
  return {common::ParamInfo{row->ContextualDimensionID, row->ParamType}, true};
}

commandTable::commandTable(std::shared_ptr<const dbdto::BinaryCommandsTable> table)
    : table_(RecordOrEmpty(std::move(table))) {}

std::pair<common::BinaryCommandDimensions, bool> commandTable::GetContextualDimensions(int32_t command) const {
  for (const auto& row : table_->Rows)
    if (row.Command == command)
      return {common::BinaryCommandDimensions{row.ParamContextualDimensionID, row.ReturnContextualDimensionID},
              true};
  return {common::BinaryCommandDimensions{}, false};
}

binarySettingsTable::binarySettingsTable(std::shared_ptr<const dbdto::BinarySettingsTable> table)
    : table_(RecordOrEmpty(std::move(table))) {}

// Both command numbers must agree; a row matching only one of them is passed over. On a miss the
// ID is 0, so callers must test the flag.
std::pair<common::ContextualDimensionID, bool> binarySettingsTable::GetContextualDimension(
    const generated::BinarySetting& setting) const {
  for (const auto& row : table_->Rows)
    if (row.GetCommand == setting.GetCommand && row.SetCommand == setting.SetCommand)
      return {row.ContextualDimensionID, true};
  return {0, false};
}

std::shared_ptr<ioc::CommandTree> NewCommandTree(std::shared_ptr<const dbdto::CommandNode> root) {
  return std::make_shared<commandTree>(std::move(root));
}
std::shared_ptr<ioc::SettingsTable> NewSettingsTable(std::shared_ptr<const dbdto::SettingsTable> table) {
  return std::make_shared<settingsTable>(std::move(table));
}
std::shared_ptr<ioc::BinaryCommandTable> NewBinaryCommandTable(
    std::shared_ptr<const dbdto::BinaryCommandsTable> table) {
  return std::make_shared<commandTable>(std::move(table));
}
std::shared_ptr<ioc::BinarySettingsTable> NewBinarySettingsTable(
    std::shared_ptr<const dbdto::BinarySettingsTable> table) {
  return std::make_shared<binarySettingsTable>(std::move(table));
}

// ---- database values ----------------------------------------------------------------

bool AnyValueIsNilOrEmpty(const dbdto::AnyValue* v) { return !v || v->Empty(); }

// The first part present decides, without falling back to the next: a double of 2.5 fails even if
// text is set as well. The double 7.0 and the text "+7" give 7, but the text "7.0" fails because
// parsing stops at the point.
std::pair<int64_t, bool> AnyValueToInt(const dbdto::AnyValue* v) {
  if (AnyValueIsNilOrEmpty(v)) return {0, false};
  if (v->IntValue) return {*v->IntValue, true};
  if (v->FloatValue) {
    // The upper bound is excluded because it is 2^63, one more than the largest int64, and casting
    // it would be undefined; the lower bound, -2^63, fits exactly.
    const double d = *v->FloatValue;
    // Only whole numbers that an int64 holds; NaN and infinities fail.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return {0, false};
    return {static_cast<int64_t>(d), true};
  }
  // The text must be set here, since the value is not empty and both other parts were ruled out.
  std::string_view s = *v->StrValue;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return {0, false};
  if (s.size() != v->StrValue->size() && s.front() == '-') return {0, false};  // "+-1"
  return {n, true};
}

// The double goes before the integer here, the reverse of AnyValueToInt. Integers beyond 2^53 may
// lose their last digits in the conversion.
std::pair<double, bool> AnyValueToFloat(const dbdto::AnyValue* v) {
  if (AnyValueIsNilOrEmpty(v)) return {0, false};
  if (v->FloatValue) return {*v->FloatValue, true};
  if (v->IntValue) return {static_cast<double>(*v->IntValue), true};
  double d = 0;
  if (!ParsesAsFloat(*v->StrValue, &d)) return {0, false};
  return {d, true};
}

// The integer rules carry over: the double 1.0 and the text "1" are true, while 2 and the texts
// "true" and "1.0" fail.
std::pair<bool, bool> AnyValueToBool(const dbdto::AnyValue* v) {
  auto [n, ok] = AnyValueToInt(v);
  if (!ok || (n != 0 && n != 1)) return {false, false};
  return {n == 1, true};
}

// Text wins over the numbers here, whereas the numeric conversions try it last.
std::string AnyValueToString(const dbdto::AnyValue* v) {
  if (AnyValueIsNilOrEmpty(v)) return {};
  if (v->StrValue) return *v->StrValue;
  if (v->IntValue) return std::to_string(*v->IntValue);
  return utils::FormatShortestPlain(*v->FloatValue);
}

}  // namespace devicedb
