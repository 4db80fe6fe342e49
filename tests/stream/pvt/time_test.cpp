// Absolute and relative point times, for complete and partial sequences:
// values, the first point keeping its time, actions passing through, and the
// unit and ordering failures; once through the C boundary in both encodings.
#include <gtest/gtest.h>

#include "dto/requests_pvt.h"
#include "stream/pvt/time.h"
#include "stream/pvt_items.h"
#include "support/host_calls.h"

namespace pvttimetest {
using namespace pvttest;

// Collects the times of the points in order and skips actions, so the result may be shorter than
// the sequence. It reads time without a check: each point passed in must have one.
std::vector<double> Times(const Items& items) {
  std::vector<double> out;
  for (const auto& i : items)
    if (i->pvtPointValue) out.push_back(i->pvtPointValue->time->value);
  return out;
}

// A point of one axis at rest at 1 mm. Only the time and its unit vary, as the conversion is about
// nothing else.
Item TimedPoint(double t, const char* unit = "s") { return Point({1}, {0}, t, false, "mm", "mm/s", unit); }

TEST(PvtTime, CompleteSequences) {
  struct Case {
    Items items;
    bool fromAbsolute;
    std::vector<double> expected;
  };
  std::vector<Case> cases;
  // From absolute times, each point gets its distance from the point before: 1 - 0 = 1 and 3 - 1 =
  // 2.
  cases.push_back({{TimedPoint(0), TimedPoint(1), TimedPoint(3)}, true, {0, 1, 2}});
  // From relative times, each point gets the running sum: 0, 0 + 1 = 1, 1 + 2 = 3.
  cases.push_back({{TimedPoint(0), TimedPoint(1), TimedPoint(2)}, false, {0, 1, 3}});
  // The first point has no predecessor and keeps its 1 instead of being shifted to 0; the second
  // becomes 2 - 1 = 1.
  cases.push_back({{TimedPoint(1), TimedPoint(2)}, true, {1, 1}});
  // No check when summing: zero and negative durations are taken.
  cases.push_back({{TimedPoint(5), TimedPoint(0), TimedPoint(-1)}, false, {5, 5, 4}});
  // An action neither resets nor takes part.
  cases.push_back({{TimedPoint(1), Call(2), TimedPoint(4)}, true, {1, 3}});
  // An empty sequence converts to an empty one without an error.
  cases.push_back({{}, true, {}});
  for (auto& c : cases) {
    dto::PvtConvertTimeRequest req;
    req.sequenceData = c.items;
    req.fromAbsolute = c.fromAbsolute;
    auto [resp, err] = stream::convertTime(req);
    ASSERT_FALSE(err) << err->Message();
    ASSERT_EQ(resp.sequenceData.size(), c.items.size());
    EXPECT_EQ(Times(resp.sequenceData), c.expected);
    // Times leaves actions out, so the kind of each item is compared too; an action that was lost
    // or moved would show here.
    for (size_t i = 0; i < c.items.size(); i++)
      EXPECT_EQ(resp.sequenceData[i]->variantValueType, c.items[i]->variantValueType);
  }
  dto::PvtConvertTimeRequest kept;
  kept.sequenceData = {TimedPoint(0), TimedPoint(2)};
  kept.fromAbsolute = true;
  (void)stream::convertTime(kept);
  EXPECT_EQ(Times(kept.sequenceData), (std::vector<double>{0, 2}));
}

TEST(PvtTime, Failures) {
  struct Case {
    Items items;
    bool fromAbsolute;
    std::string text;
  };
  // Units are compared as text and not converted, so "s" and "Time:seconds" clash. The check runs
  // in both directions, while the order of times matters only when the input is absolute.
  std::vector<Case> cases;
  // Equal times fail as well: the second 2 would become a duration of 0, which the conversion from
  // absolute times does not accept.
  cases.push_back({{TimedPoint(0), TimedPoint(2), TimedPoint(2)},
                   true,
                   "Point times are not absolute; time value at index 2 is not greater than previous point's time "
                   "value: 2.000000 <= 2.000000"});
  cases.push_back({{TimedPoint(0, "ms"), TimedPoint(2, "s")},
                   false,
                   "Inconsistent time units between points at index 0 and 1: \"ms\" vs \"s\""});
  // The first index is the item before, even an action.
  cases.push_back({{TimedPoint(0, "s"), Call(1), TimedPoint(2, "Time:seconds")},
                   true,
                   "Inconsistent time units between points at index 1 and 2: \"s\" vs \"Time:seconds\""});
  // Built without unit arguments, so its time lacks the "s" of the point before. A unit on one
  // side only is a mismatch.
  Item bare = Point({1}, {0}, 3);
  cases.push_back({{TimedPoint(1, "s"), bare}, true, "Inconsistent time units between points at index 0 and 1: \"s\" vs \"\""});
  for (auto& c : cases) {
    dto::PvtConvertTimeRequest req;
    req.sequenceData = c.items;
    req.fromAbsolute = c.fromAbsolute;
    auto [resp, err] = stream::convertTime(req);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->Type(), dto::Errors::InvalidData);
    EXPECT_EQ(err->Message(), c.text);
  }
  // Points without units on both sides agree.
  dto::PvtConvertTimeRequest noUnits;
  noUnits.sequenceData = {Point({1}, {0}, 1), Point({1}, {0}, 2)};
  noUnits.fromAbsolute = true;
  EXPECT_FALSE(stream::convertTime(noUnits).second);
}

TEST(PvtTime, PartialSequences) {
  // Wraps a partial point as a sequence item. Without t the point has no time at all, and a unit
  // passed along with it is ignored.
  auto item = [](std::optional<double> t, const char* unit = nullptr) {
    auto p = PartialPoint({1}, {}, t);
    if (p.time && unit) p.time->unit = unit;
    auto out = dto::make_value<dto::AsciiPvtPartialSequenceItem>();
    out->SetPvtPartialPoint(dto::make_value<dto::AsciiPvtPartialPoint>(std::move(p)));
    return out;
  };
  dto::PvtPartialConvertTimeRequest req;
  // Points without a time are passed over like actions: the first timed point keeps 2, and the
  // last is measured from it, 5 - 2 = 3, across the two items between.
  req.sequenceData = {item(std::nullopt), item(2), PartialCall(3), item(std::nullopt), item(5)};
  req.fromAbsolute = true;
  auto [resp, err] = stream::convertTimePartial(req);
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(resp.sequenceData.size(), 5u);
  // A missing time stays missing and is not filled with 0 or with an interpolated value.
  EXPECT_FALSE(resp.sequenceData[0]->pvtPartialPointValue->time);
  EXPECT_EQ(resp.sequenceData[1]->pvtPartialPointValue->time->value, 2);
  EXPECT_EQ(resp.sequenceData[2]->variantValueType, "PvtCallAction");
  EXPECT_FALSE(resp.sequenceData[3]->pvtPartialPointValue->time);
  EXPECT_EQ(resp.sequenceData[4]->pvtPartialPointValue->time->value, 3);

  // The "s" belongs to item 0, but the message names index 1, the item directly before the failing
  // one.
  req.sequenceData = {item(1, "s"), item(std::nullopt), item(2, "ms")};
  auto [none, err2] = stream::convertTimePartial(req);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Message(), "Inconsistent time units between partial points at index 1 and 2: \"s\" vs \"ms\"");
}

// A suite of its own for the tests that run once per encoding; mode() hands the current one to
// each call.
class PvtTimePaths : public testsupport::QrnModeTest {};

TEST_P(PvtTimePaths, ConvertThroughTheLibrary) {
  dto::PvtConvertTimeRequest req;
  req.sequenceData = {TimedPoint(0), Call(4), TimedPoint(1.5), TimedPoint(4)};
  req.fromAbsolute = true;
  auto r = testsupport::CallFor<dto::PvtConvertTimeResponse>("device/stream_pvt_convert_time", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  // 1.5 - 0 = 1.5 and 4 - 1.5 = 2.5; the action between the points does not break the chain.
  EXPECT_EQ(Times(r.record.sequenceData), (std::vector<double>{0, 1.5, 2.5}));
  ASSERT_EQ(r.record.sequenceData.size(), 4u);
  EXPECT_EQ(r.record.sequenceData[1]->pvtCallActionValue->bufferNumber, 4);
  EXPECT_EQ(r.record.sequenceData[2]->pvtPointValue->time->unit, "s");

  // The same request is extended by a second 4. The action counts as an item, so the repeated time
  // is at index 4.
  req.sequenceData.push_back(TimedPoint(4));
  auto bad = testsupport::CallFor<dto::PvtConvertTimeResponse>("device/stream_pvt_convert_time", &req, mode());
  EXPECT_EQ(bad.error(), dto::Errors::InvalidData);
  EXPECT_EQ(bad.message(),
            "Point times are not absolute; time value at index 4 is not greater than previous point's time value: "
            "4.000000 <= 4.000000");

  dto::PvtPartialConvertTimeRequest partial;
  partial.fromAbsolute = false;
  // Summed as relative times these become 1 and 1 + 2 = 3.
  for (double t : {1.0, 2.0}) {
    auto item = dto::make_value<dto::AsciiPvtPartialSequenceItem>();
    // The NaN keeps a place in the velocity list but stands for no value, so the list has one
    // entry that must cross the boundary as absent.
    item->SetPvtPartialPoint(dto::make_value<dto::AsciiPvtPartialPoint>(PartialPoint({1}, {kNan()}, t)));
    partial.sequenceData.push_back(item);
  }
  auto p = testsupport::CallFor<dto::PvtPartialConvertTimeResponse>("device/stream_pvt_convert_time_partial",
                                                                    &partial, mode());
  ASSERT_TRUE(p.ok()) << p.message();
  ASSERT_EQ(p.record.sequenceData.size(), 2u);
  EXPECT_EQ(p.record.sequenceData[1]->pvtPartialPointValue->time->value, 3);
  // The absent velocity travels as an absent item.
  ASSERT_EQ(p.record.sequenceData[1]->pvtPartialPointValue->velocities.size(), 1u);
  EXPECT_FALSE(p.record.sequenceData[1]->pvtPartialPointValue->velocities[0]);
}

// Instantiates the suite for both encodings, with ModeName supplying the readable part of the test
// names.
INSTANTIATE_TEST_SUITE_P(Modes, PvtTimePaths, ::testing::Values(0, 1), testsupport::ModeName);

}  // namespace pvttimetest
