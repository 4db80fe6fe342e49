// Shortcuts of the geometric path that must give exactly what they replace:
// the Euclidean norm computed directly against LAPACK's, bit for bit over
// every magnitude, the knot segment found from a hint or a guess against a
// plain binary search, and the arc lengths of many stretches at once against
// the quadrature of the speed one node at a time.
#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "stream/pvt/path.h"
#include "stream/pvt/solvers.h"

namespace pvtnormsegmenttest {

double LapackNorm(const std::vector<double>& v) {
  if (v.empty()) return 0;
  const auto n = static_cast<lapack_int>(v.size());
  return LAPACKE_dlange_work(LAPACK_COL_MAJOR, 'F', n, 1, v.data(), n, nullptr);
}

bool SameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(PvtNorm, AgreesWithLapackBitForBitAtEveryMagnitude) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> cases = {
      {}, {0}, {-0.0}, {3, 4}, {1e-300, 1}, {1e-160, 1e-160}, {1e200, 1e200}, {1e150, 1},
      {0x1p-511, 1}, {0x1p-512, 1}, {0x1p486, 1}, {0x1p487, 1}, {inf, 1}, {nan, 1}, {1, -inf},
      {std::numeric_limits<double>::denorm_min(), 0}, {std::numeric_limits<double>::max(), 1}};
  std::mt19937_64 rng(33);
  std::uniform_int_distribution<int> length(1, 6), exponent(-600, 600), zero(0, 5);
  std::uniform_real_distribution<double> mantissa(-2, 2);
  for (int i = 0; i < 20000; i++) {
    std::vector<double> v(static_cast<size_t>(length(rng)));
    // Mostly ordinary sizes, some components far out or zero.
    const bool wide = i % 4 == 0;
    for (double& x : v) x = zero(rng) == 0 ? 0 : std::ldexp(mantissa(rng), wide ? exponent(rng) : exponent(rng) / 60);
    cases.push_back(v);
  }
  for (const auto& v : cases) {
    const double direct = stream::Norm2(v);
    const double lapack = LapackNorm(v);
    ASSERT_TRUE(SameBits(direct, lapack)) << "norm of " << ::testing::PrintToString(v) << ": " << direct
                                          << " against LAPACK's " << lapack;
  }
}

TEST(PvtKnotSegment, AgreesWithABinarySearchFromAnyHint) {
  using stream::piecewiseCubic;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> gap(1e-6, 1), uneven(0, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{10}, size_t{1000}}) {
    // Knots evenly spread and knots bunched up at one end.
    for (bool bunched : {false, true}) {
      std::vector<double> knots(n);
      double at = -3;
      for (double& k : knots) {
        k = at;
        const double g = gap(rng);
        at += bunched ? g * g * g : g;
      }
      std::vector<double> xs = {knots.front(), knots.back(), knots.front() - 1, knots.back() + 1, nan,
                                -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
      for (double k : knots) {
        xs.push_back(k);
        xs.push_back(std::nextafter(k, -1e300));
        xs.push_back(std::nextafter(k, 1e300));
      }
      for (int i = 0; i < 2000; i++) xs.push_back(knots.front() - 0.5 + (at - knots.front() + 1) * uneven(rng));
      for (double x : xs) {
        const long expected = static_cast<long>(std::upper_bound(knots.begin(), knots.end(), x) - knots.begin()) - 1;
        for (long hint : {-1L, 0L, expected - 3, expected - 1, expected, expected + 1, static_cast<long>(n) - 1,
                          static_cast<long>(n) + 5}) {
          ASSERT_EQ(piecewiseCubic::KnotSegment(knots, x, hint), expected)
              << "x " << x << " hint " << hint << " with " << n << (bunched ? " bunched" : " even") << " knots";
        }
      }
    }
  }
}

// The arc length from a to b as the quadrature of DlDu, node by node.
double OneNodeAtATime(const stream::GeometricPath& path, double a, double b) {
  const double lo = std::min(a, b), hi = std::max(a, b);
  const double wanted = 200 * (hi - lo);
  const int points = std::isfinite(wanted) && wanted > 50 ? static_cast<int>(std::min(wanted, 1000.0)) : 50;
  return (a > b ? -1 : 1) * stream::GaussLegendre([&path](double u) { return path.DlDu(u); }, lo, hi, points);
}

TEST(PvtSegmentLengths, AgreeBitForBitWithTheSpeedNodeByNode) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0, 1), step(-1, 2);
  struct Case {
    std::string name;
    size_t dims, points;
    double scale;  // of the coordinates
    bool stillAxis;
  };
  // Spline paths of one to many dimensions (beyond those computed on the
  // stack, too), coordinates whose norms need scaling, an axis that stands
  // still (components exactly 0), and a path of three points.
  const std::vector<Case> cases = {{"1 axis", 1, 60, 1, false},      {"2 axes", 2, 400, 1, false},
                                   {"3 axes", 3, 200, 1, false},     {"5 axes", 5, 80, 1, false},
                                   {"17 axes", 17, 40, 1, false},    {"tiny", 2, 80, 1e-160, false},
                                   {"huge", 2, 80, 1e160, false},    {"still axis", 3, 120, 1, true},
                                   {"three points", 2, 3, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<dto::AsciiMeasurementSequence> columns(c.dims);
    std::vector<double> at(c.dims, 0.0);
    for (size_t i = 0; i < c.points; i++) {
      for (size_t k = 0; k < c.dims; k++) {
        columns[k].values.push_back(c.stillAxis && k == 1 ? c.scale : at[k] * c.scale);
        at[k] += step(rng);
      }
    }
    auto [path, err] = stream::NewGeometricPath(columns, stream::interpolatorForNumPoints(c.points));
    ASSERT_EQ(err, nullptr);
    for (size_t i = 1; i < c.points; i++) {
      const double span = OneNodeAtATime(*path, path->Parameters[i - 1], path->Parameters[i]);
      ASSERT_TRUE(SameBits(path->LengthAtParameter[i], path->LengthAtParameter[i - 1] + span)) << "knot " << i;
    }
    // Ascending parameters as the planner makes them: the knots, tenths of
    // the spans between them, points repeated and points close together.
    std::vector<double> us = {0};
    for (size_t i = 0; i + 1 < c.points; i++) {
      const double a = path->Parameters[i], b = path->Parameters[i + 1];
      for (int k = 1; k <= 9; k++) us.push_back(a + k * ((b - a) / 10));
      if (unit(rng) < 0.2) us.push_back(us.back());
      if (unit(rng) < 0.2) us.push_back(std::nextafter(us.back(), 2.0));
      us.push_back(b);
    }
    // And long stretches, over many knots, of as many quadrature points
    // as their neighbours or not.
    for (const std::vector<double>& walk : {us, std::vector<double>{0, 0.3, 0.6, 0.65, 0.9, 1}}) {
      std::vector<double> lengths(walk.size() - 1);
      path->SegmentLengths(walk.data(), walk.size(), lengths.data());
      for (size_t i = 0; i + 1 < walk.size(); i++) {
        const double expected = OneNodeAtATime(*path, walk[i], walk[i + 1]);
        ASSERT_TRUE(SameBits(lengths[i], expected))
            << "stretch " << i << " from " << walk[i] << " to " << walk[i + 1] << ": " << lengths[i] << " against "
            << expected;
        ASSERT_TRUE(SameBits(path->ComputeSegmentLength(walk[i], walk[i + 1]), expected)) << "stretch " << i;
      }
    }
  }
}

}  // namespace pvtnormsegmenttest
