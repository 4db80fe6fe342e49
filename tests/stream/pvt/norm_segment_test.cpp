// Two shortcuts of the geometric path that must give exactly what they
// replace: the Euclidean norm computed directly against LAPACK's, bit for
// bit over every magnitude, and the knot segment found from a hint or a
// guess against a plain binary search.
#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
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

}  // namespace pvtnormsegmenttest
