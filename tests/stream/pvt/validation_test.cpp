// Checks of whole PVT sequences: the series and units the starting point
// fixes, zero times, and the action checks with their kinds and texts.
#include <gtest/gtest.h>

#include "stream/pvt/validation.h"
#include "stream/pvt_items.h"

namespace pvtvalidationtest {
using namespace pvttest;
using A = dto::AsciiDigitalOutputAction;
using IO = dto::AsciiIoPortType;

// One row of the table in the first test. Rows are filled by position, so the order of these
// fields matters to all of them, and a row that passes still has to give some kind.
struct Case {
  const char* name;
  Items items;
  dto::Errors kind;  // ignored when text is empty
  std::string text;  // empty: the sequence passes
};

// The elements of an initializer_list are const, so the items are copied into the vector, not
// moved.
Items Of(std::initializer_list<Item> list) {
  Items out;
  for (const auto& i : list) out.push_back(i);
  return out;
}

// Each row goes through validatePvtSequenceData as a whole sequence. A failing row is built to
// break one rule, so the exact text shows which check stopped it.
TEST(PvtValidation, SequencesAndTheirFirstFailure) {
  // Shorthand for the kind expected by the failing rows, except those with a call buffer out of
  // range, which expect InvalidData.
  const auto AI = dto::Errors::InvalidArgument;
  std::vector<Case> cases;
  cases.push_back({"empty", {}, AI, ""});
  // A sequence needs no point at all: with actions alone there are no series or units to compare.
  cases.push_back({"actions only", Of({Call(1), DigitalOut(1, A::On)}), AI, ""});
  cases.push_back({"absolute start at zero", Of({Point({1}, {0}, 0), Point({2}, {0}, 1)}), AI, ""});
  // Same zero time as the row above, but relative, which is what makes it fail.
  cases.push_back({"relative start at zero", Of({Point({1}, {0}, 0, true)}), AI,
                   "A starting point with zero time must have an absolute position."});
  cases.push_back({"later point at zero", Of({Point({1}, {0}, 1), Point({2}, {0}, 0)}), AI,
                   "Only the first (starting) point in a sequence can have a time value of zero."});
  // The call in front shows that an index counts every item, not just points: this is the first
  // point, yet it is reported at index 1.
  cases.push_back({"no positions", Of({Call(2), Point({}, {}, 1)}), AI, "Point at index 1 has no position values."});
  // The first point has nothing before it to compare with, so its own two lists are held against
  // each other, 2 against 1.
  cases.push_back({"first point velocities", Of({Call(2), Point({1, 2}, {0}, 1)}), AI,
                   "Point at index 1 has 2 position values but 1 velocity values."});
  // The second point agrees with itself, 3 and 3, so only the comparison with the 2 series of the
  // first point can refuse it.
  cases.push_back({"later positions", Of({Point({1, 2}, {0, 0}, 1), Point({1, 2, 3}, {0, 0, 0}, 1)}), AI,
                   "Point at index 1 has 3 position values which is inconsistent with previous points which had 2."});
  cases.push_back({"later velocities", Of({Point({1, 2}, {0, 0}, 1), Point({1, 2}, {0}, 1)}), AI,
                   "Point at index 1 has 1 velocity values which is inconsistent with the expected 2 series."});
  // The unit of the first point has to be remembered across the call between them, and the failing
  // point is at index 2 because the call counts.
  cases.push_back({"time unit", Of({Point({1}, {0}, 1, false, "mm", "mm/s", "s"), Call(3),
                                    Point({1}, {0}, 1, false, "mm", "mm/s", "ms")}),
                   AI, "All points must have the same time units. The units are different at index 2."});
  // Units are compared as text: a symbol and the full name differ.
  cases.push_back({"position unit", Of({Point({1}, {0}, 1, false, "mm"), Point({1}, {0}, 1, false, "Length:millimetres")}),
                   AI, "All points in a series must have the same position units. Series 0 differs at index 1."});
  // The units are made-up texts, which works because they only have to be equal, not known.
  cases.push_back({"velocity unit", Of({Point({1}, {0}, 1, false, "mm", "a"), Point({1}, {0}, 1, false, "mm", "b")}),
                   AI, "All points in a series must have the same velocity units. Series 0 differs at index 1."});
  cases.push_back({"call 0", Of({Call(0)}), dto::Errors::InvalidData,
                   "PVT call at index 0 buffer number is out of range: 0"});
  // A delay of 0 is given here, yet it asks for no future value, unlike the 0.5 of the next row.
  cases.push_back({"digital delay 0 no future", Of({DigitalOut(1, A::On, 0.0)}), AI, ""});
  cases.push_back({"digital delay no future", Of({Point({1}, {0}, 1), DigitalOut(1, A::On, 0.5)}), AI,
                   "PVT digital output action at index 1 has a delay but no future value."});
  cases.push_back({"digital channel", Of({DigitalOut(0, A::On)}), AI,
                   "PVT digital output action at index 0 has an invalid channel number: 0."});
  // Channel 1 is valid, so the input type alone causes the failure; the next row turns this round
  // with a valid type and a bad channel.
  cases.push_back({"cancel digital input", Of({CancelOne(IO::DigitalInput, 1)}), AI,
                   "PVT cancel output action at index 0 has an invalid I/O type: DigitalInput."});
  cases.push_back({"cancel channel", Of({CancelOne(IO::AnalogOutput, -1)}), AI,
                   "PVT cancel output action at index 0 has an invalid channel number: -1."});
  // An action before the first point is checked, and the point after it is
  // still the starting point (zero time allowed).
  cases.push_back({"action first", Of({Call(-4), Point({1}, {0}, 0)}), dto::Errors::InvalidData,
                   "PVT call at index 0 buffer number is out of range: -4"});
  cases.push_back({"starting point after action", Of({Call(4), Point({1}, {0}, 0)}), AI, ""});
  for (const auto& c : cases) {
    errors::Err err = stream::validatePvtSequenceData(c.items);
    // The message after EXPECT_FALSE is only evaluated when the check fails, so err is not
    // dereferenced when there is no error.
    if (c.text.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err->Message();
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference err; it also ends the test, so
    // later rows do not run.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Type(), c.kind) << c.name;
    EXPECT_EQ(err->Message(), c.text) << c.name;
  }
}

TEST(PvtValidation, PortActionsAndUnknownItems) {
  // Builds a sequence of one port action with the given number of values. A future of 0 leaves
  // futureValues unset instead of storing an empty list.
  auto digitalPort = [](size_t values, std::optional<double> delay, size_t future) {
    dto::AsciiPvtSetAllDigitalOutputsAction a;
    a.values.assign(values, A::On);
    if (delay) a.delay = P(*delay);
    if (future) a.futureValues = std::vector<A>(future, A::Off);
    auto item = dto::make_value<dto::AsciiPvtSequenceItem>();
    item->SetPvtSetAllDigitalOutputsAction(dto::make_value<dto::AsciiPvtSetAllDigitalOutputsAction>(std::move(a)));
    return Of({item});
  };
  // The analog twin of digitalPort, with measurements in place of On and Off.
  auto analogPort = [](size_t values, std::optional<double> delay, size_t future) {
    dto::AsciiPvtSetAllAnalogOutputsAction a;
    for (size_t i = 0; i < values; i++) a.values.push_back(P(1));
    if (delay) a.delay = P(*delay);
    if (future) a.futureValues = std::vector<dto::value_ptr<dto::Measurement>>(future, P(2));
    auto item = dto::make_value<dto::AsciiPvtSequenceItem>();
    item->SetPvtSetAllAnalogOutputsAction(dto::make_value<dto::AsciiPvtSetAllAnalogOutputsAction>(std::move(a)));
    return Of({item});
  };
  // Folds both outcomes into one string, so a passing sequence compares as "ok". The kind of the
  // error is not checked in this test.
  auto msg = [](const Items& items) {
    errors::Err err = stream::validatePvtSequenceData(items);
    return err ? err->Message() : std::string("ok");
  };
  EXPECT_EQ(msg(digitalPort(0, std::nullopt, 0)), "PVT digital port output action at index 0 has no values.");
  EXPECT_EQ(msg(digitalPort(2, 10.0, 1)),
            "PVT digital port output action at index 0 has a delay but FutureValues length 1 does not match Values "
            "length 2.");
  // A negative delay counts as no delay: 2 values with no future values pass, while the same 2
  // values with a delay of 10 and 1 future value fail above.
  EXPECT_EQ(msg(digitalPort(2, -1.0, 0)), "ok");
  EXPECT_EQ(msg(digitalPort(2, 10.0, 2)), "ok");
  EXPECT_EQ(msg(analogPort(0, std::nullopt, 0)), "PVT analog port output action at index 0 has no values.");
  // Future values that were left unset are reported as length 0.
  EXPECT_EQ(msg(analogPort(3, 1.0, 0)),
            "PVT analog port output action at index 0 has a delay but FutureValues length 0 does not match Values "
            "length 3.");

  // Built by hand because pvt_items.h has no builder for a single analog output. Channel and value
  // are filled in, so that the missing future value is what fails.
  dto::AsciiPvtSetAnalogOutputAction analog;
  analog.channel = 2;
  analog.value = P(1);
  analog.delay = P(3);
  auto item = dto::make_value<dto::AsciiPvtSequenceItem>();
  item->SetPvtSetAnalogOutputAction(dto::make_value<dto::AsciiPvtSetAnalogOutputAction>(analog));
  EXPECT_EQ(msg(Of({item})), "PVT analog output action at index 0 has a delay but no future value.");

  // This action covers all outputs and is given no channel, so the I/O type is what the check has
  // to refuse.
  dto::AsciiPvtCancelAllOutputsScheduleAction cancel;
  cancel.ioType = dto::AsciiIoPortType::AnalogInput;
  auto cancelItem = dto::make_value<dto::AsciiPvtSequenceItem>();
  cancelItem->SetPvtCancelAllOutputsScheduleAction(dto::make_value<dto::AsciiPvtCancelAllOutputsScheduleAction>(cancel));
  EXPECT_EQ(msg(Of({cancelItem})), "PVT cancel all outputs action at index 0 has an invalid I/O type: AnalogInput.");

  // The tag is written directly to get a type the validation does not handle; the text must repeat
  // that tag and the item's index, 1 behind the call.
  auto unknown = dto::make_value<dto::AsciiPvtSequenceItem>();
  unknown->variantValueType = "PvtPartialPoint";
  EXPECT_EQ(msg(Of({Call(1), unknown})), "Unknown PVT sequence item type at index 1: PvtPartialPoint.");
  // A tag without its value (never decoded that way, but built by code) is no crash.
  auto hollow = dto::make_value<dto::AsciiPvtSequenceItem>();
  hollow->variantValueType = "PvtPoint";
  // The tag is a known one, but without its point the item is answered like an unknown type.
  EXPECT_EQ(msg(Of({hollow})), "Unknown PVT sequence item type at index 0: PvtPoint.");
}

}  // namespace pvtvalidationtest
