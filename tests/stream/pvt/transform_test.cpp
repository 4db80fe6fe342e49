// Sequence items to columns and back: complete and optional velocity
// columns, absent positions and times, relative positions made absolute,
// column length checks, and actions put back at their places.
#include <gtest/gtest.h>

#include <cmath>

#include "stream/pvt/transform.h"
#include "stream/pvt_items.h"

namespace pvttransformtest {
using namespace pvttest;
using stream::indexedAction;
using stream::pvtSequenceData;

// Marks an absent position or velocity of one axis in the points built below; the entry keeps its
// place in the list, so the axes after it do not shift.
constexpr double kNone = NAN;

// The points' columns; the points are copied, the columns hold their own values.
std::pair<stream::transposedData, errors::Err> Transpose(std::vector<dto::AsciiPvtPartialPoint> points,
                                                         bool optionalVelocities) {
  return stream::transposePoints(Refs(points), optionalVelocities);
}

dto::AsciiMeasurementSequence Column(std::vector<double> values, std::string unit = "") {
  dto::AsciiMeasurementSequence c;
  c.values = std::move(values);
  c.unit = std::move(unit);
  return c;
}

TEST(PvtTranspose, VelocitiesCompleteOrOptional) {
  // Velocities on points 0 and 2 only: one optional column with a gap.
  std::vector<dto::AsciiPvtPartialPoint> gaps = {PartialPoint({1}, {5}, 1.0, std::nullopt, "mm"),
                                                 PartialPoint({2}, {kNone}, 1.0), PartialPoint({3}, {7}, 1.0)};
  auto [t, err] = Transpose(gaps, false);
  ASSERT_FALSE(err) << err->Message();
  // The complete form was asked for, but one missing velocity is enough to move the whole set of
  // columns to the optional form. The plain velocities stay empty, so a caller finds the data in
  // one place only.
  ASSERT_TRUE(t.optionalVelocities);
  EXPECT_TRUE(t.data.velocities.empty());
  ASSERT_EQ(t.optionalVelocities->size(), 1u);
  const auto& v = (*t.optionalVelocities)[0];
  ASSERT_EQ(v.Values.size(), 3u);
  EXPECT_EQ(v.Values[0], 5);
  EXPECT_FALSE(v.Values[1].has_value());
  EXPECT_EQ(v.Values[2], 7);
  EXPECT_EQ(v.Unit, "mm");
  ASSERT_EQ(t.data.positions.size(), 1u);
  EXPECT_EQ(t.data.positions[0].values, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(t.data.positions[0].unit, "mm");  // first non-empty unit
  ASSERT_TRUE(t.data.times);
  EXPECT_EQ(t.data.times->values, (std::vector<double>{1, 1, 1}));
  ASSERT_TRUE(t.data.relative);
  // Point 0 passes no relative flag, and the column records that as false, giving one flag per
  // point.
  EXPECT_EQ(*t.data.relative, (std::vector<bool>{false, false, false}));

  // Points are rows and axes are columns, so the second velocity column gathers the second entry
  // of each point: 6 and 8. The flag set on the first point alone gives {true, false}.
  std::vector<dto::AsciiPvtPartialPoint> full = {PartialPoint({1, 4}, {5, 6}, 1.0, true),
                                                 PartialPoint({2, 5}, {7, 8}, 2.0)};
  auto [complete, err2] = Transpose(full, false);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(complete.optionalVelocities);
  ASSERT_EQ(complete.data.velocities.size(), 2u);
  EXPECT_EQ(complete.data.velocities[1].values, (std::vector<double>{6, 8}));
  EXPECT_EQ(*complete.data.relative, (std::vector<bool>{true, false}));

  // The same complete points, now with the optional form requested: it is used although there is
  // no gap to represent.
  auto [asked, err3] = Transpose(full, true);
  ASSERT_FALSE(err3);
  EXPECT_TRUE(asked.data.velocities.empty());
  ASSERT_TRUE(asked.optionalVelocities);
  EXPECT_EQ((*asked.optionalVelocities)[1].Values[1], 8);

  // No velocity anywhere: neither form.
  auto [none, err4] = Transpose({PartialPoint({1}, {}, std::nullopt)}, true);
  ASSERT_FALSE(err4);
  // The request for optional columns does not create any when there is nothing to put in them.
  EXPECT_FALSE(none.optionalVelocities);
  EXPECT_TRUE(none.data.velocities.empty());
  // A time missing on all points simply leaves out the column. Times on some points but not on
  // others are an error, as the next test shows.
  EXPECT_FALSE(none.data.times);
}

TEST(PvtTranspose, Failures) {
  struct Case {
    std::vector<dto::AsciiPvtPartialPoint> points;
    std::string text;
  } cases[] = {
      {{}, "No point data found in the input."},
      {{PartialPoint({1}, {}, 1.0), PartialPoint({kNone}, {}, 1.0)},
       "Partially defined position sequences are not allowed."},
      // A list shorter than the first point's counts as an absent entry.
      {{PartialPoint({1, 2}, {}, 1.0), PartialPoint({1}, {}, 1.0)},
       "Partially defined position sequences are not allowed."},
      // Positions that the first point's (empty) series count would drop.
      {{PartialPoint({}, {}, 1.0), PartialPoint({1}, {}, 1.0)},
       "Partially defined position sequences are not allowed."},
      {{PartialPoint({1}, {}, 1.0), PartialPoint({2}, {}, 1.0), PartialPoint({3}, {}, std::nullopt)},
       "Incomplete specification of point times is not supported."},
      // Positions and times both incomplete: the positions are reported.
      {{PartialPoint({1}, {}, 1.0), PartialPoint({kNone}, {}, std::nullopt)},
       "Partially defined position sequences are not allowed."},
  };
  // The type is the same for all cases, so the text has to tell which check failed and, where two
  // apply, which is made first.
  for (const auto& c : cases) {
    auto [t, err] = Transpose(c.points, false);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
    EXPECT_EQ(err->Message(), c.text);
  }
  // Positions absent everywhere are no failure.
  auto [t, err] = Transpose({PartialPoint({}, {1}, 1.0), PartialPoint({}, {2}, 1.0)}, false);
  ASSERT_FALSE(err);
  EXPECT_TRUE(t.data.positions.empty());
  // The velocity column is still built, so the number of velocity series does not depend on there
  // being positions.
  EXPECT_EQ(t.data.velocities.size(), 1u);
}

TEST(PvtNormalize, RelativeRowsAddUp) {
  // A relative row adds to the row before it: 10, 10 + 5 = 15, 15 - 2 = 13. A sequence starting
  // with a relative row takes that row as origin 0, so its 3 is dropped and 0, 5, 3 follow. An
  // absolute row restarts the sum at its own value. After an unknown origin an absolute row cannot
  // be placed, and the last case fails.
  struct Case {
    std::vector<double> values;
    std::vector<bool> relative;
    std::vector<double> expected;  // empty: fails
  } cases[] = {
      {{10, 5, -2}, {false, true, true}, {10, 15, 13}},
      {{3, 5, -2}, {true, true, true}, {0, 5, 3}},
      {{10, 5, 7}, {false, true, false}, {10, 15, 7}},
      {{3, 5}, {true, false}, {}},
  };
  for (const auto& c : cases) {
    stream::transposedData in;
    // Two equal columns must give equal results. A sum carried over from the first axis to the
    // second would make them differ.
    in.data.positions = {Column(c.values, "mm"), Column(c.values, "mm")};
    in.data.relative = c.relative;
    auto [out, err] = stream::normalizePositions(in);
    if (c.expected.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), "Cannot have absolute position in sequence which starts with relative position");
      continue;
    }
    ASSERT_FALSE(err) << err->Message();
    for (const auto& col : out.data.positions) {
      EXPECT_EQ(col.values, c.expected);
      EXPECT_EQ(col.unit, "mm");
    }
    // The flags still say how the points were given, although the positions are now absolute.
    // Running the result through normalizePositions again would therefore add the rows up a second
    // time.
    EXPECT_EQ(*out.data.relative, c.relative);           // flags kept
    EXPECT_EQ(in.data.positions[0].values, c.values);  // input untouched
  }
}

TEST(PvtUntranspose, CompletePoints) {
  pvtSequenceData data;
  data.times = Column({0, 1, 2}, "s");
  data.positions = {Column({1, 2, 3}, "mm")};
  data.velocities = {Column({0, 4, 0}, "mm/s")};
  data.relative = std::vector<bool>{false, true};  // row 2 has no flag
  // Both segment types are run to show which rows they affect: the flags of rows 0 and 1 win under
  // either type, and only row 2, which has none, follows the type.
  for (auto type : {dto::StreamSegmentType::Abs, dto::StreamSegmentType::Rel}) {
    auto [items, err] = stream::untransposePoints(data, type);
    ASSERT_FALSE(err) << err->Message();
    ASSERT_EQ(items.size(), 3u);
    // Row 1 is inspected because its position, velocity and time are 2, 4 and 1, all different, so
    // values taken from the wrong column would show.
    const auto* p = items[1]->pvtPointValue.get();
    ASSERT_EQ(items[1]->variantValueType, "PvtPoint");
    EXPECT_EQ(p->positions[0]->value, 2);
    EXPECT_EQ(p->positions[0]->unit, "mm");
    EXPECT_EQ(p->velocities[0]->value, 4);
    EXPECT_EQ(p->velocities[0]->unit, "mm/s");
    EXPECT_EQ(p->time->value, 1);
    EXPECT_EQ(p->time->unit, "s");
    EXPECT_TRUE(p->relative);
    EXPECT_FALSE(items[0]->pvtPointValue->relative);
    // The column of flags is shorter than the data. That is no length error; the row without a
    // flag falls back to the segment type.
    EXPECT_EQ(items[2]->pvtPointValue->relative, type == dto::StreamSegmentType::Rel);
  }

  struct Case {
    pvtSequenceData data;
    std::string text;
  };
  // Each case starts from a copy of the valid data and breaks one thing, so the text belongs to
  // that one check.
  std::vector<Case> cases;
  pvtSequenceData noTime = data;
  noTime.times.reset();
  cases.push_back({noTime, "No time column provided. This function expects complete sequence data."});
  // One position column against no velocity columns: a complete point needs a velocity for each
  // position.
  pvtSequenceData counts = data;
  counts.velocities.clear();
  cases.push_back({counts, "Sequence data must have equal numbers of position and velocity columns."});
  // Columns are numbered from 1 in the text: "column 2" is positions[1], the short one. The
  // expected 3 is the number of times.
  pvtSequenceData lengths = data;
  lengths.positions = {Column({1, 2, 3}), Column({1, 2})};
  // Replaced as well, so that there are two columns of each kind. With one velocity column left,
  // the check on equal counts would answer before the lengths are compared.
  lengths.velocities = {Column({1, 2, 3}), Column({1, 2, 3})};
  cases.push_back({lengths,
                   "Sequence data must have equal lengths for times, all positions and all velocities. Position column "
                   "2 has length 2 but expected length is 3."});
  pvtSequenceData velLengths = data;
  velLengths.velocities = {Column({1, 2, 3, 4})};
  cases.push_back({velLengths,
                   "Sequence data must have equal lengths for times, all positions and all velocities. Velocity column "
                   "1 has length 4 but expected length is 3."});
  for (const auto& c : cases) {
    // The failures go through convertSequenceDataToSequenceItems instead of untransposePoints,
    // which shows that it passes the error on with type and text unchanged.
    auto [items, err] = stream::convertSequenceDataToSequenceItems(c.data, dto::StreamSegmentType::Abs);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
    EXPECT_EQ(err->Message(), c.text);
  }
}

TEST(PvtUntranspose, PartialPoints) {
  pvtSequenceData data;
  data.positions = {Column({1, 2}, "mm"), Column({})};  // second series without positions
  // An empty column stands for a series without values and is exempt from the length check. Series
  // 0 lacks velocities and series 1 lacks positions, so the two rows come from the columns that do
  // have values.
  data.velocities = {Column({}), Column({3, 4}, "mm/s")};
  data.relative = std::vector<bool>{true};
  auto [items, err] = stream::untransposePartialPoints(data);
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(items.size(), 2u);
  const auto* p0 = items[0]->pvtPartialPointValue.get();
  // The absent series keeps its place as an empty entry. Dropping it would pair the velocity of
  // series 1 with the wrong axis.
  ASSERT_EQ(p0->positions.size(), 2u);
  EXPECT_EQ(p0->positions[0]->value, 1);
  EXPECT_FALSE(p0->positions[1]);
  EXPECT_FALSE(p0->velocities[0]);
  EXPECT_EQ(p0->velocities[1]->value, 3);
  EXPECT_FALSE(p0->time);
  EXPECT_EQ(p0->relative, true);
  // Partial points have no segment type to fall back on, so a row beyond the flags stays undecided
  // instead of becoming false.
  EXPECT_FALSE(items[1]->pvtPartialPointValue->relative.has_value());

  // Three columns of lengths 2, 3 and 1: the expected length 3 can only come from the velocities.
  // Both the times and the positions are wrong, and the times are reported first.
  pvtSequenceData bad;
  bad.times = Column({1, 2});
  bad.velocities = {Column({1, 2, 3})};
  bad.positions = {Column({1})};
  auto [none, err2] = stream::untransposePartialPoints(bad);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Message(),
            "Sequence data must have equal lengths for all columns containing values. Time column does not match "
            "the expected length 3.");
  // With the times corrected, the same data fails on the next mismatch, the position column of
  // length 1.
  bad.times = Column({1, 2, 3});
  auto [none2, err3] = stream::untransposePartialPoints(bad);
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3->Message(),
            "Sequence data must have equal lengths for all columns containing values. Position column 1 does not "
            "match the expected length 3.");
}

TEST(PvtCombine, ActionsAtTheirIndexes) {
  // Builds a fresh list for each call, so no case works on items that an earlier one has moved or
  // changed.
  auto points = [] { return stream::PvtItemList{Point({1}, {0}, 1), Point({2}, {0}, 1)}; };
  // Actions arrive as partial items even for a full sequence, so combinePointsAndActions has to
  // convert each one.
  auto action = [](int64_t index, int32_t buffer) { return indexedAction{index, *PartialCall(buffer)}; };
  // Spells the order as one letter per item, P for a point and A for anything else.
  auto tags = [](const stream::PvtItemList& items) {
    std::string out;
    for (const auto& i : items) out += (i->variantValueType == "PvtPoint" ? "P" : "A");
    return out;
  };
  // An index is the place in the combined sequence, not among the points. Actions at 0 and 1
  // therefore both precede the first point; counted among the points, the second would come
  // between them and give "APAP". An index equal to the number of points puts the action at the
  // end.
  struct Case {
    std::vector<indexedAction> actions;
    std::string expected;
  } cases[] = {
      {{}, "PP"},
      {{action(1, 7)}, "PAP"},
      {{action(2, 7)}, "PPA"},
      {{action(0, 7), action(1, 8)}, "AAPP"},
      {{action(5, 7)}, "PP"},  // never reached: left out, no empty item
  };
  for (const auto& c : cases) {
    auto [items, err] = stream::combinePointsAndActions(points(), c.actions);
    ASSERT_FALSE(err);
    EXPECT_EQ(tags(items), c.expected);
    for (const auto& i : items) ASSERT_TRUE(i);
  }
  auto [items, err] = stream::combinePointsAndActions(points(), {action(1, 9)});
  ASSERT_FALSE(err);
  // The conversion to a full item must carry the content of the action along, not just its kind.
  EXPECT_EQ(items[1]->pvtCallActionValue->bufferNumber, 9);

  // A partial point among the actions cannot become a full item.
  indexedAction wrong{0, {}};
  wrong.action.SetPvtPartialPoint(dto::make_value<dto::AsciiPvtPartialPoint>());
  auto [none, err2] = stream::combinePointsAndActions(points(), {wrong});
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Message(), "Unknown partial sequence item variant type: PvtPartialPoint");

  stream::PvtPartialItemList partial;
  partial.push_back(dto::make_value<dto::AsciiPvtPartialSequenceItem>());
  partial[0]->SetPvtPartialPoint(dto::make_value<dto::AsciiPvtPartialPoint>(PartialPoint({1}, {}, 1.0)));
  // Partial items can hold both points and actions as they are, so nothing is converted and the
  // result is a plain list with no error to check. Index 0 puts the action ahead of the point.
  auto combined = stream::combinePartialPointsAndActions(std::move(partial), {action(0, 3)});
  ASSERT_EQ(combined.size(), 2u);
  EXPECT_EQ(combined[0]->variantValueType, "PvtCallAction");
  EXPECT_EQ(combined[1]->variantValueType, "PvtPartialPoint");
}

}  // namespace pvttransformtest
