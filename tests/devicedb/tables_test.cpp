// Command-tree matching, settings and binary tables, and database values.
#include "devicedb/tables.h"

#include <gtest/gtest.h>

#include <cmath>

namespace devicedbtablestest {

namespace dbdto = dbservice::dto;
using common::ParamInfo;

// Builds command trees, settings tables and binary tables in memory and checks what the
// device-database lookups answer for them. Lit makes a plain node, Param puts the parameter fields
// on top of it, Enum narrows Param to a list of words, and Tree wraps a whole root for the
// word-list queries. The tree tests go from single steps, compared by node address, to complete
// commands; the table tests then cover lookups by name or number and the conversions of AnyValue.
// Each test builds its own data, so they share no state and can run in any order.
dbdto::CommandNode Lit(std::string word, bool isCommand, std::vector<dbdto::CommandNode> children = {}) {
  dbdto::CommandNode n;
  n.Command = std::move(word);
  n.IsCommand = isCommand;
  n.Nodes = std::move(children);
  return n;
}

// The parameter's name goes through Lit into Command, the same field that holds a literal's word,
// so IsParam is what tells the two apart. Only "stream" passes an arity other than 0: its -1 lets
// one node take several words.
dbdto::CommandNode Param(std::string name, std::string type, int32_t dim, bool isCommand,
                         std::vector<dbdto::CommandNode> children = {}, int32_t arity = 0,
                         std::vector<std::string> values = {}) {
  dbdto::CommandNode n = Lit(std::move(name), isCommand, std::move(children));
  n.IsParam = true;
  n.ParamType = std::move(type);
  n.ContextualDimensionID = dim;
  n.ParamArity = arity;
  n.Values = std::move(values);
  return n;
}

// An Enum is built as a leaf with dimension 0. The words it accepts are those in its values; the
// name is only a label, so "lamp on" reaches the node called "state".
dbdto::CommandNode Enum(std::string name, std::vector<std::string> values, bool isCommand) {
  return Param(std::move(name), "Enum", 0, isCommand, {}, 0, std::move(values));
}

// move abs <position> | move rel <distance> | move <mode: abs|fast>
// speed <number> | speed <enum: fast> | speed <token>   (in that child order)
// tool <enum: fast> | tool <token>
// lamp <enum: on|off>
// stream <axes...>
// io set do <channel> <value>
std::shared_ptr<ioc::CommandTree> Tree() {
  // The root has no word and its IsCommand is left at the default; an empty word list is therefore
  // a valid beginning but not a command.
  auto root = std::make_shared<dbdto::CommandNode>();
  root->Nodes = {
      Lit("move", false,
          {Lit("abs", false, {Param("position", "Int32", 1, true)}),
           Lit("rel", false, {Param("distance", "Int32DP3", 1, true)}),
           Enum("mode", {"abs", "fast"}, true)}),
      Lit("speed", false,
          {Param("value", "Uint32", 2, true), Enum("preset", {"fast"}, true), Param("name", "Token", 0, true)}),
      Lit("tool", false, {Enum("preset", {"fast"}, true), Param("name", "Token", 0, true)}),
      Lit("lamp", false, {Enum("state", {"on", "off"}, true)}),
      Lit("stream", false, {Param("axes", "Int32", 1, true, {}, -1)}),
      Lit("io", false,
          {Lit("set", false,
               {Lit("do", false, {Param("channel", "Uint8", 0, false, {Param("value", "Int16DP1", 5, true)})})})}),
  };
  return devicedb::NewCommandTree(root);
}

TEST(DeviceDbCommandTree, WordMatchingRules) {
  auto root = std::make_shared<dbdto::CommandNode>();
  *root = Lit("", false,
              {Lit("move", false,
                   {Lit("abs", false, {Param("position", "Int32", 1, true)}), Enum("mode", {"abs", "fast"}, true)}),
               Lit("speed", false,
                   {Param("value", "Uint32", 2, true), Enum("preset", {"fast"}, true), Param("name", "Token", 0, true)}),
               Lit("tool", false, {Enum("preset", {"fast"}, true), Param("name", "Token", 0, true)}),
               Lit("lamp", false, {Enum("state", {"on", "off"}, true)})});
  // These references and the addresses in the cases point into the Nodes vectors. Adding or
  // removing nodes after this point could move the elements and leave them dangling.
  const auto& move = root->Nodes[0];
  const auto& speed = root->Nodes[1];
  const auto& tool = root->Nodes[2];
  const auto& lamp = root->Nodes[3];
  struct Case {
    const dbdto::CommandNode* node;
    const char* word;
    const dbdto::CommandNode* expected;
  };
  // The expected values are node addresses, so a case fails even if a different node with equal
  // contents is returned. Under "speed" the three children compete: "12.5" goes to the number,
  // "fast" to the Enum, and "slow", which neither accepts, falls to the token.
  const Case cases[] = {
      {&move, "abs", &move.Nodes[0]},       // a literal beats an Enum listing the word
      {&move, "fast", &move.Nodes[1]},
      {&move, "slow", nullptr},
      {&speed, "12.5", &speed.Nodes[0]},    // numbers go to the numeric parameter
      {&speed, "-1e3", &speed.Nodes[0]},
      {&speed, "fast", &speed.Nodes[1]},
      {&speed, "slow", &speed.Nodes[2]},
      {&speed, "?", &speed.Nodes[0]},
      {&tool, "fast", &tool.Nodes[0]},
      {&tool, "12.5", &tool.Nodes[1]},      // no numeric parameter: the token takes it
      {&tool, "?", &tool.Nodes[1]},
      {&lamp, "?", nullptr},                // "?" never leads to an Enum
      {&lamp, "dim", nullptr},
      {&lamp, "on", &lamp.Nodes[0]},
      {&lamp, "On", nullptr},               // case-sensitive
  };
  for (const Case& c : cases)
    EXPECT_EQ(devicedb::getNextNodeInCommand(*c.node, c.word), c.expected) << c.node->Command << " " << c.word;
}

TEST(DeviceDbCommandTree, HasCommandAndParamsInfo) {
  auto tree = Tree();
  using W = std::vector<std::string>;
  // A word list may hold "?" in place of a value or the value itself; both lead to the same
  // parameter node.
  EXPECT_TRUE(tree->HasCommand(W{"move", "abs", "?"}, false));
  EXPECT_TRUE(tree->HasCommand(W{"move", "abs", "20157"}, false));
  // With true as the second argument a list that merely begins a command is enough; with false the
  // last node must itself be a command. "move abs" still lacks its position, so it passes the
  // first and fails the second.
  EXPECT_TRUE(tree->HasCommand(W{"move", "abs"}, true));
  EXPECT_FALSE(tree->HasCommand(W{"move", "abs"}, false));
  EXPECT_FALSE(tree->HasCommand(W{"move", "sideways"}, true));
  EXPECT_FALSE(tree->HasCommand(W{"lamp", "?"}, false));
  EXPECT_TRUE(tree->HasCommand(W{}, true));
  EXPECT_FALSE(tree->HasCommand(W{}, false));
  EXPECT_TRUE(tree->HasCommand(W{"stream", "1", "2", "3"}, false));

  auto [abs, foundAbs] = tree->GetParamsInfo(W{"move", "abs", "?"});
  ASSERT_TRUE(foundAbs);
  EXPECT_EQ(abs, (std::vector<ParamInfo>{{1, "Int32"}}));
  // The result has one entry for each "?", in word order.
  auto [io, foundIo] = tree->GetParamsInfo(W{"io", "set", "do", "?", "?"});
  ASSERT_TRUE(foundIo);
  EXPECT_EQ(io, (std::vector<ParamInfo>{{0, "Uint8"}, {5, "Int16DP1"}}));
  // The given "3" is still needed to walk past the channel node, but it adds no entry, so only the
  // value's {5, "Int16DP1"} is left.
  auto [partlyGiven, foundPartly] = tree->GetParamsInfo(W{"io", "set", "do", "3", "?"});
  ASSERT_TRUE(foundPartly);
  EXPECT_EQ(partlyGiven, (std::vector<ParamInfo>{{5, "Int16DP1"}}));
  auto [stream, foundStream] = tree->GetParamsInfo(W{"stream", "?", "?", "?"});
  ASSERT_TRUE(foundStream);
  EXPECT_EQ(stream, (std::vector<ParamInfo>(3, ParamInfo{1, "Int32"})));
  // A complete command without "?" is found with an empty list, which callers must tell apart from
  // a command that is not found.
  auto [none, foundNone] = tree->GetParamsInfo(W{"move", "fast"});
  EXPECT_TRUE(foundNone);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(tree->GetParamsInfo(W{"io", "set", "do", "?"}).second);  // not a command node
  EXPECT_FALSE(tree->GetParamsInfo(W{}).second);
  EXPECT_FALSE(tree->GetParamsInfo(W{"lamp", "?"}).second);
  // A tree that a device's answer lacks behaves as an empty one.
  EXPECT_FALSE(devicedb::NewCommandTree(nullptr)->HasCommand(W{"move"}, true));
}

TEST(DeviceDbTables, SettingsAndBinaryTables) {
  auto settings = std::make_shared<dbdto::SettingsTable>();
  dbdto::SettingsTableRow pos;
  pos.Name = "pos";
  pos.ContextualDimensionID = 1;
  pos.ParamType = "Int64";
  dbdto::SettingsTableRow maxspeed = pos;
  maxspeed.Name = "maxspeed";
  maxspeed.ContextualDimensionID = 2;
  maxspeed.DefaultValue = dbdto::AnyValue::Int(153600);
  // Copied from maxspeed, so name, type and default are equal and only the dimension, 9 instead of
  // 2, shows which row answered.
  dbdto::SettingsTableRow duplicate = maxspeed;
  duplicate.ContextualDimensionID = 9;
  settings->Rows = {pos, maxspeed, duplicate};
  auto table = devicedb::NewSettingsTable(settings);
  EXPECT_EQ(table->GetParamInfo("maxspeed"), std::make_pair(ParamInfo{2, "Int64"}, true));  // first wins
  EXPECT_FALSE(table->GetParamInfo("Maxspeed").second);
  EXPECT_EQ(table->GetDefaultValue("maxspeed"), std::make_pair(std::optional(dbdto::AnyValue::Int(153600)), true));
  // A known setting without a default gives no value with true, an unknown one no value with
  // false; the flag speaks of the row and not of the default.
  EXPECT_EQ(table->GetDefaultValue("pos"), std::make_pair(std::optional<dbdto::AnyValue>(), true));
  EXPECT_EQ(table->GetDefaultValue("nope"), std::make_pair(std::optional<dbdto::AnyValue>(), false));

  auto commands = std::make_shared<dbdto::BinaryCommandsTable>();
  // The lookup key is the row's second field, and the answer is its last two in order: number 1
  // gives {0, 1}.
  commands->Rows = {{"Move Absolute", 20, true, 1, 1}, {"Home", 1, false, 0, 1}};
  auto ct = devicedb::NewBinaryCommandTable(commands);
  EXPECT_EQ(ct->GetContextualDimensions(20), std::make_pair(common::BinaryCommandDimensions{1, 1}, true));
  EXPECT_EQ(ct->GetContextualDimensions(1), std::make_pair(common::BinaryCommandDimensions{0, 1}, true));
  EXPECT_FALSE(ct->GetContextualDimensions(21).second);

  auto binSettings = std::make_shared<dbdto::BinarySettingsTable>();
  // A row lists its two codes in the opposite order from the query: 45, 60 here is found by 60, 45
  // below. Both codes have to agree.
  binSettings->Rows = {{"Current Position", 1, 45, 60}, {"Home Speed", 2, 41, 0}};
  auto bt = devicedb::NewBinarySettingsTable(binSettings);
  EXPECT_EQ(bt->GetContextualDimension({"Current Position", 60, 45}), std::make_pair(1, true));
  EXPECT_EQ(bt->GetContextualDimension({"renamed", 0, 41}), std::make_pair(2, true));  // names are not compared
  EXPECT_FALSE(bt->GetContextualDimension({"Current Position", 60, 0}).second);     // get matches, set does not
}

TEST(DeviceDbTables, AnyValueConversions) {
  using dbdto::AnyValue;
  struct IntCase {
    AnyValue v;
    int64_t n;
    bool ok;
  };
  // A float converts only if it is whole and fits: 1e19 is above the int64 maximum of about
  // 9.22e18, while -2^63 is exactly the minimum and still passes. Each failure is expected to
  // leave the number at 0.
  for (const IntCase& c : {IntCase{AnyValue::Int(-5), -5, true}, IntCase{AnyValue::Float(2.0), 2, true},
                           IntCase{AnyValue::Float(2.5), 0, false}, IntCase{AnyValue::Float(NAN), 0, false},
                           IntCase{AnyValue::Float(INFINITY), 0, false}, IntCase{AnyValue::Float(1e19), 0, false},
                           IntCase{AnyValue::Float(-9223372036854775808.0), INT64_MIN, true},
                           IntCase{AnyValue::Str("42"), 42, true}, IntCase{AnyValue::Str("+42"), 42, true},
                           IntCase{AnyValue::Str("4.2"), 0, false}, IntCase{AnyValue::Str("+-1"), 0, false},
                           IntCase{AnyValue::Str(""), 0, false}, IntCase{AnyValue{}, 0, false}}) {
    auto [n, ok] = devicedb::AnyValueToInt(&c.v);
    EXPECT_EQ(ok, c.ok) << devicedb::AnyValueToString(&c.v);
    EXPECT_EQ(n, c.n) << devicedb::AnyValueToString(&c.v);
  }
  EXPECT_FALSE(devicedb::AnyValueToInt(nullptr).second);

  struct FloatCase {
    AnyValue v;
    double d;
    bool ok;
  };
  for (const FloatCase& c : {FloatCase{AnyValue::Float(0.1), 0.1, true}, FloatCase{AnyValue::Int(3), 3, true},
                             FloatCase{AnyValue::Str("1e3"), 1000, true}, FloatCase{AnyValue::Str("x"), 0, false},
                             FloatCase{AnyValue{}, 0, false}}) {
    auto [d, ok] = devicedb::AnyValueToFloat(&c.v);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(d, c.d);
  }

  // Only 1 and 0 have a truth value, whether held as an integer, a float or text; 2 is refused
  // instead of counting as true.
  const AnyValue one = AnyValue::Int(1), zero = AnyValue::Float(0), two = AnyValue::Int(2), text = AnyValue::Str("1");
  EXPECT_EQ(devicedb::AnyValueToBool(&one), std::make_pair(true, true));
  EXPECT_EQ(devicedb::AnyValueToBool(&zero), std::make_pair(false, true));
  EXPECT_EQ(devicedb::AnyValueToBool(&text), std::make_pair(true, true));
  EXPECT_FALSE(devicedb::AnyValueToBool(&two).second);

  struct StringCase {
    AnyValue v;
    const char* text;
  };
  // Floats are written with the fewest digits that identify them and without an exponent here, so
  // 1e6 becomes "1000000" and 0.1 stays "0.1".
  for (const StringCase& c : {StringCase{AnyValue::Float(0.1), "0.1"}, StringCase{AnyValue::Float(1e6), "1000000"},
                              StringCase{AnyValue::Float(1e-4), "0.0001"}, StringCase{AnyValue::Int(-7), "-7"},
                              StringCase{AnyValue::Str("abc"), "abc"}, StringCase{AnyValue{}, ""}})
    EXPECT_EQ(devicedb::AnyValueToString(&c.v), c.text);
  EXPECT_TRUE(devicedb::AnyValueIsNilOrEmpty(nullptr));
  const AnyValue empty;
  EXPECT_TRUE(devicedb::AnyValueIsNilOrEmpty(&empty));
  EXPECT_FALSE(devicedb::AnyValueIsNilOrEmpty(&two));

  for (const char* word : {"1", "-2.5", "+3", "1e-3", ".5", "5.", "inf", "NaN", "-Infinity"})
    EXPECT_TRUE(devicedb::ParsesAsFloat(word)) << word;
  // The whole word must be a finite decimal number or a spelled-out infinity or NaN. 1e400
  // overflows a double, whose maximum is about 1.8e308; "0x10" and " 1" would be taken by strtod,
  // so a plain call to it would not meet these cases.
  for (const char* word : {"", "abc", "1x", "--1", "+-1", "1e400", "0x10", " 1"})
    EXPECT_FALSE(devicedb::ParsesAsFloat(word)) << word;
}

}  // namespace devicedbtablestest
