// The text form of PVT actions: every form parsed and written back, the
// failures of parsing with the offending word quoted, writing refusals, and
// the number and quoting helpers behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stream/pvt/action_text.h"
#include "stream/pvt/text.h"
#include "stream/pvt_items.h"

namespace pvtactiontexttest {
using namespace pvttest;
using A = dto::AsciiDigitalOutputAction;

// A parsed partial item as a full item, for writing it back.
dto::AsciiPvtSequenceItem Full(const dto::AsciiPvtPartialSequenceItem& p) {
  // The parser fills one alternative of the partial item, so one of the tests below is expected to
  // match and hand its value over. A partial point has no branch here: an item holding just that
  // comes back with no value set.
  dto::AsciiPvtSequenceItem item;
  if (p.pvtCallActionValue) item.SetPvtCallAction(p.pvtCallActionValue);
  if (p.pvtSetDigitalOutputActionValue) item.SetPvtSetDigitalOutputAction(p.pvtSetDigitalOutputActionValue);
  if (p.pvtSetAllDigitalOutputsActionValue) item.SetPvtSetAllDigitalOutputsAction(p.pvtSetAllDigitalOutputsActionValue);
  if (p.pvtSetAnalogOutputActionValue) item.SetPvtSetAnalogOutputAction(p.pvtSetAnalogOutputActionValue);
  if (p.pvtSetAllAnalogOutputsActionValue) item.SetPvtSetAllAnalogOutputsAction(p.pvtSetAllAnalogOutputsActionValue);
  if (p.pvtCancelOutputScheduleActionValue) item.SetPvtCancelOutputScheduleAction(p.pvtCancelOutputScheduleActionValue);
  if (p.pvtCancelAllOutputsScheduleActionValue)
    item.SetPvtCancelAllOutputsScheduleAction(p.pvtCancelAllOutputsScheduleActionValue);
  return item;
}

TEST(PvtActionText, ParsesAndWritesBack) {
  // The text in written is the normal form and may differ from the input. Runs of blanks and tabs
  // become one blank, a delay gets one decimal and an analog value three: in "io set ao 1 -0.1
  // schedule 100 1e1" the delay 100 becomes 100.0 and the value 1e1 becomes 10.000.
  struct Case {
    const char* text;
    const char* tag;
    const char* written;
  } cases[] = {
      {"call 3", "PvtCallAction", "call 3"},
      {"call  3", "PvtCallAction", "call 3"},
      {"io set do 2 t schedule 50 0", "PvtSetDigitalOutputAction", "io set do 2 t schedule 50.0 0"},
      {"io  set\tdo 7 k", "PvtSetDigitalOutputAction", "io set do 7 k"},
      {"io set do port 1 0 k", "PvtSetAllDigitalOutputsAction", "io set do port 1 0 k"},
      {"io set do port 1 0 schedule 2.5 t k", "PvtSetAllDigitalOutputsAction",
       "io set do port 1 0 schedule 2.5 t k"},
      {"io set ao 1 2.5", "PvtSetAnalogOutputAction", "io set ao 1 2.500"},
      {"io set ao 1 -0.1 schedule 100 1e1", "PvtSetAnalogOutputAction", "io set ao 1 -0.100 schedule 100.0 10.000"},
      {"io set ao port -1 0.5", "PvtSetAllAnalogOutputsAction", "io set ao port -1.000 0.500"},
      {"io set ao port 1 2 schedule 0.5 3 4", "PvtSetAllAnalogOutputsAction",
       "io set ao port 1.000 2.000 schedule 0.5 3.000 4.000"},
      {"io cancel schedule do 4", "PvtCancelOutputScheduleAction", "io cancel schedule do 4"},
      {"io cancel schedule do port", "PvtCancelAllOutputsScheduleAction", "io cancel schedule do port"},
      {"io cancel schedule ao port 1 0", "PvtCancelAllOutputsScheduleAction", "io cancel schedule ao port 1 0"},
  };
  for (const auto& c : cases) {
    // The streamed err->Message() is evaluated just when the assertion fails, so a successful
    // parse does not dereference an empty error. A failure ends the whole test at this row,
    // because item would be no use to the steps after it.
    auto [item, err] = stream::parsePvtActionCommand(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err->Message();
    EXPECT_EQ(item.variantValueType, c.tag) << c.text;
    auto [text, err2] = stream::serializePvtActionCommand(Full(item));
    ASSERT_FALSE(err2) << c.text << ": " << err2->Message();
    EXPECT_EQ(text, c.written);
  }
}

TEST(PvtActionText, ParsedValues) {
  // Reading left to right: channel 2, t for Toggle now, then after the word schedule the delay 50
  // and the later value 0, which is Off.
  auto [digital, err] = stream::parsePvtActionCommand("io set do 2 t schedule 50 0");
  ASSERT_FALSE(err);
  const auto* d = digital.pvtSetDigitalOutputActionValue.get();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->channel, 2);
  EXPECT_EQ(d->value, A::Toggle);
  ASSERT_TRUE(d->delay);
  EXPECT_EQ(d->delay->value, 50);
  EXPECT_FALSE(d->delay->unit);
  EXPECT_EQ(d->futureValue, A::Off);
  // Only the parsed alternative is present.
  EXPECT_FALSE(digital.pvtCallActionValue);
  EXPECT_FALSE(digital.pvtPartialPointValue);

  auto [plain, err2] = stream::parsePvtActionCommand("io set do 2 1");
  ASSERT_FALSE(err2);
  // Without the word schedule both schedule fields are absent rather than zero. The distinction
  // matters for writing, where a delay of 0.0 with a future value still produces a schedule.
  EXPECT_FALSE(plain.pvtSetDigitalOutputActionValue->delay);
  EXPECT_FALSE(plain.pvtSetDigitalOutputActionValue->futureValue);

  auto [port, err3] = stream::parsePvtActionCommand("io set ao port -1 0.5");
  ASSERT_FALSE(err3);
  const auto& values = port.pvtSetAllAnalogOutputsActionValue->values;
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]->value, -1);
  EXPECT_EQ(values[1]->value, 0.5);
  EXPECT_FALSE(port.pvtSetAllAnalogOutputsActionValue->futureValues);

  auto [cancel, err4] = stream::parsePvtActionCommand("io cancel schedule do port");
  ASSERT_FALSE(err4);
  EXPECT_EQ(cancel.pvtCancelAllOutputsScheduleActionValue->ioType, dto::AsciiIoPortType::DigitalOutput);
  EXPECT_FALSE(cancel.pvtCancelAllOutputsScheduleActionValue->cancel);
  auto [mask, err5] = stream::parsePvtActionCommand("io cancel schedule ao port 1 0");
  ASSERT_FALSE(err5);
  ASSERT_TRUE(mask.pvtCancelAllOutputsScheduleActionValue->cancel);
  // The mask 1 0 gives two flags, the first of them true. The list is optional, so it is
  // dereferenced before it is indexed, and the assertion on its presence has to come first.
  EXPECT_EQ(mask.pvtCancelAllOutputsScheduleActionValue->cancel->size(), 2u);
  EXPECT_TRUE((*mask.pvtCancelAllOutputsScheduleActionValue->cancel)[0]);
  EXPECT_EQ(mask.pvtCancelAllOutputsScheduleActionValue->ioType, dto::AsciiIoPortType::AnalogOutput);
}

TEST(PvtActionText, ParseFailures) {
  // A bad word is quoted alone when the command has a known form, as 0 in "call 0". The whole
  // command is quoted when no form matches or when the counts differ: "port 1 0 k schedule 1 0 0"
  // has three initial values but two after the delay 1. Quoted text is escaped, so a newline in
  // the input appears as \n in the message.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"call 0", "Invalid buffer number in PVT call action: \"0\"."},
      {"call 99999999999", "Invalid buffer number in PVT call action: \"99999999999\"."},
      {"io set do 0 1", "Invalid channel in PVT digital output action: \"0\"."},
      {"io set do 2 t schedule -5 0", "Invalid delay in PVT digital output schedule: \"-5\"."},
      {"io set do 2 t schedule nan 0", "Invalid delay in PVT digital output schedule: \"nan\"."},
      {"io set do 2 t schedule x 0", "Invalid delay in PVT digital output schedule: \"x\"."},
      {"io set do port 1 0 k schedule 1 0 0",
       "PVT digital port output schedule must have the same number of values as the initial output: \"io set do "
       "port 1 0 k schedule 1 0 0\"."},
      {"io set do port 1 schedule -1 0", "Invalid delay in PVT digital port output schedule: \"-1\"."},
      {"io set ao 1 abc", "Invalid value in PVT analog output action: \"abc\"."},
      {"io set ao 1 1e999", "Invalid value in PVT analog output action: \"1e999\"."},
      {"io set ao 0 1", "Invalid channel in PVT analog output action: \"0\"."},
      {"io set ao 1 1 schedule -2 3", "Invalid delay in PVT analog output schedule: \"-2\"."},
      {"io set ao 1 1 schedule 2 z\"", "Invalid future value in PVT analog output schedule: \"z\\\"\"."},
      {"io set ao port 1.2.3", "Invalid analog port output value in PVT action: \"1.2.3\"."},
      {"io set ao port 1 2 schedule 1 3",
       "PVT analog port output schedule must have the same number of values as the initial output: \"io set ao port "
       "1 2 schedule 1 3\"."},
      {"io set ao port 1 schedule 1 -.", "Invalid future value in PVT analog port output schedule: \"-.\"."},
      {"io set ao port 1 schedule x 1", "Invalid delay in PVT analog port output schedule: \"x\"."},
      {"io cancel schedule ao 0", "Invalid channel in PVT cancel output action: \"0\"."},
      // Anchored at both ends, not trimmed, nothing but the listed words.
      {"io cancel schedule di 1", "Unrecognized PVT action: \"io cancel schedule di 1\"."},
      {"wait 5", "Unrecognized PVT action: \"wait 5\"."},
      {" call 3", "Unrecognized PVT action: \" call 3\"."},
      {"call 3 ", "Unrecognized PVT action: \"call 3 \"."},
      {"call 3\n", "Unrecognized PVT action: \"call 3\\n\"."},
      {"", "Unrecognized PVT action: \"\"."},
      {"CALL 3", "Unrecognized PVT action: \"CALL 3\"."},
  };
  for (const auto& c : cases) {
    auto [item, err] = stream::parsePvtActionCommand(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->Type(), dto::Errors::InvalidData) << c.text;
    EXPECT_EQ(err->Message(), c.message);
  }
  // In a full command the word di ends as an unrecognized action, as a row above shows. The
  // message of the type parser is therefore reached by calling it directly.
  auto [type, err] = stream::parsePvtIoType("di");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "Invalid I/O type in PVT output cancel action: \"di\".");
}

TEST(PvtActionText, WritingRefusalsAndSchedules) {
  auto msg = [](const dto::AsciiPvtSequenceItem& item) {
    auto [text, err] = stream::serializePvtActionCommand(item);
    return err ? "error: " + err->Message() : text;
  };
  EXPECT_EQ(msg(*Point({1}, {0}, 1)), "error: Cannot serialize PVT sequence item type: PvtPoint");
  dto::AsciiPvtSequenceItem unknown;
  unknown.variantValueType = "PvtWhatever";
  EXPECT_EQ(msg(unknown), "error: Cannot serialize PVT sequence item type: PvtWhatever");

  // A delay that is present is written whatever its value.
  EXPECT_EQ(msg(*DigitalOut(3, A::On, 0.0, A::Off)), "io set do 3 1 schedule 0.0 0");
  // Without a future value there is no schedule to write.
  EXPECT_EQ(msg(*DigitalOut(3, A::On, 0.0)), "io set do 3 1");
  // No action word stands for the number 9, so the message gives the number itself. On the next
  // line the first value is valid, which leaves the future value as the cause.
  EXPECT_EQ(msg(*DigitalOut(3, static_cast<A>(9))), "error: Invalid digital output action value: 9");
  EXPECT_EQ(msg(*DigitalOut(3, A::On, 1.0, static_cast<A>(-1))), "error: Invalid digital output future value: -1");

  dto::AsciiPvtSetAllDigitalOutputsAction port;
  port.values = {A::On, static_cast<A>(4)};
  dto::AsciiPvtSequenceItem portItem;
  portItem.SetPvtSetAllDigitalOutputsAction(dto::make_value<dto::AsciiPvtSetAllDigitalOutputsAction>(port));
  EXPECT_EQ(msg(portItem), "error: Invalid digital port output value: 4");
  // With Keep in place of the bad value and two entries on both sides, the future value 5 is the
  // one thing left to refuse. The action is wrapped again below because port has changed since.
  port.values = {A::On, A::Keep};
  port.delay = P(1);
  port.futureValues = std::vector<A>{A::Off, static_cast<A>(5)};
  portItem.SetPvtSetAllDigitalOutputsAction(dto::make_value<dto::AsciiPvtSetAllDigitalOutputsAction>(port));
  EXPECT_EQ(msg(portItem), "error: Invalid digital port output future value: 5");

  // The message prints the numeric value of the type: 3 for DigitalInput here and 0 for None
  // below.
  EXPECT_EQ(msg(*CancelOne(dto::AsciiIoPortType::DigitalInput, 1)), "error: Invalid IO type in cancel action: 3");
  dto::AsciiPvtCancelAllOutputsScheduleAction all;
  all.ioType = dto::AsciiIoPortType::None;
  dto::AsciiPvtSequenceItem allItem;
  allItem.SetPvtCancelAllOutputsScheduleAction(dto::make_value<dto::AsciiPvtCancelAllOutputsScheduleAction>(all));
  EXPECT_EQ(msg(allItem), "error: Invalid IO type in cancel action: 0");
  all.ioType = dto::AsciiIoPortType::DigitalOutput;
  // An empty mask that is present is written like an absent one. Parsing that text gives an absent
  // mask, so the difference does not survive a round trip.
  all.cancel = std::vector<dto::qbool>{};
  allItem.SetPvtCancelAllOutputsScheduleAction(dto::make_value<dto::AsciiPvtCancelAllOutputsScheduleAction>(all));
  EXPECT_EQ(msg(allItem), "io cancel schedule do port");
}

TEST(PvtText, FloatsAndQuotes) {
  // An unset value means that the text is refused. Underflow is accepted, 1e-400 giving 0, while
  // overflow such as 1e400 is not. Hexadecimal needs a binary exponent: 0x1.8p1 is 1.5 times 2, so
  // 3, but 0x10 is refused. The whole text must be a number, so a blank at either end fails.
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1", 1},           {"-2.5", -2.5},      {"+3", 3},         {".5", 0.5},          {"5.", 5},
      {"1e3", 1000},      {"1E-2", 0.01},      {"0x1.8p1", 3},    {"0X10P0", 16},       {"1e-400", 0},
      {"", std::nullopt}, {"1e400", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"--1", std::nullopt}, {"+nan", std::nullopt},
      {"nan(1)", std::nullopt}, {"1_000", std::nullopt}, {"e5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = stream::parsePvtFloat(c.text);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
  // Infinity and NaN are accepted at this level, in mixed case and in the short form inf. Callers
  // that need finite numbers have to check for that themselves.
  EXPECT_TRUE(std::isinf(*stream::parsePvtFloat("-Infinity")));
  EXPECT_LT(*stream::parsePvtFloat("-inf"), 0);
  // NaN compares unequal to itself, which is why it is tested here and not as a row of the table.
  EXPECT_TRUE(std::isnan(*stream::parsePvtFloat("NaN")));

  EXPECT_EQ(stream::quotePvtText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(stream::quotePvtText("\t\x01\x7f"), "\"\\t\\x01\\x7f\"");
  EXPECT_EQ(stream::quotePvtText("µm"), "\"µm\"");
  // Valid UTF-8 passes through unchanged, as the line above shows. 0xff cannot occur in UTF-8 and
  // 0xc3 is a lead byte with no continuation after it, so both are escaped byte by byte.
  EXPECT_EQ(stream::quotePvtText("\xff\xc3"), "\"\\xff\\xc3\"");
}

}  // namespace pvtactiontexttest
