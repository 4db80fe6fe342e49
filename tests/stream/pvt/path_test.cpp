// The geometric path: the three interpolators, derivatives by parameter and
// by arc length, arc length and its inverse, and the numeric building blocks
// they rest on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "logging/log.h"
#include "stream/pvt/path.h"
#include "stream/pvt/solvers.h"
#include "support/log_capture.h"
#include "support/pvt_columns.h"

namespace pvtpathtest {

using stream::GeometricPath;


// Picks the interpolator by the length of the first column, so columns must not be empty. A
// refused input only records a non-fatal failure here and a null pointer goes back, which is why
// the tests assert the result before they dereference it.
std::unique_ptr<GeometricPath> Path(const std::vector<std::vector<double>>& columns) {
  auto [path, err] =
      stream::NewGeometricPath(testsupport::MillimetreColumns(columns), stream::interpolatorForNumPoints(columns[0].size()));
  EXPECT_EQ(err, nullptr) << (err ? err->String() : "");
  // The move has to be written out: path is a structured binding, a name for part of the returned
  // pair, so the compiler does not move it implicitly, and a unique_ptr cannot be copied.
  return std::move(path);
}

// Compares component by component after checking the sizes. The size assertion leaves this helper
// before the loop could read past the shorter vector, but the calling test carries on. A tolerance
// of 0 demands equal values.
void ExpectVectorNear(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// Lines the process log receives while fn runs.
template <class Fn>
std::string Logged(Fn fn) {
  return testsupport::Logged("pvt_path", fn);
}

// ---- numeric building blocks -------------------------------------------------------

TEST(PvtNumerics, GaussLegendreIsExactForPolynomialsUpToItsDegree) {
  // An n-point rule integrates x^(2n-1) exactly; 50 points: x^99.
  EXPECT_NEAR(stream::GaussLegendre([](double x) { return std::pow(x, 99); }, 0, 1, 50), 0.01, 1e-14);
  // The antiderivative x³ gives 8 - (-1) = 9. Two points are exact up to degree 3, so this
  // quadratic on an interval not starting at 0 also checks the mapping of nodes and weights.
  EXPECT_NEAR(stream::GaussLegendre([](double x) { return 3 * x * x; }, -1, 2, 2), 9, 1e-12);
  // Odd and even counts, the middle node included.
  for (int n : {1, 5, 200, 300})
    EXPECT_NEAR(stream::GaussLegendre([](double) { return 1.0; }, 2, 5, n), 3, 1e-12) << n;
  // Sine is no polynomial, so the rule only approximates here; with 50 points the error must still
  // stay below 1e-13 of the exact value 2.
  EXPECT_NEAR(stream::GaussLegendre([](double x) { return std::sin(x); }, 0, M_PI, 50), 2, 1e-13);
}

TEST(PvtNumerics, NormAndSolvers) {
  EXPECT_DOUBLE_EQ(stream::Norm2({3, 4}), 5);
  EXPECT_DOUBLE_EQ(stream::Norm2({}), 0);

  // 2x + y = 5, x + 3y + z = 10, y + 2z = 7: x = 1.5 + ..., checked by substitution.
  stream::BandMatrix t(3, 1, 1);
  // Elimination by hand gives x = 1.5, y = 2 and z = 2.5.
  t.At(0, 0) = 2, t.At(0, 1) = 1, t.At(1, 0) = 1, t.At(1, 1) = 3, t.At(1, 2) = 1, t.At(2, 1) = 1, t.At(2, 2) = 2;
  std::vector<double> x;
  ASSERT_EQ(stream::SolveTridiagonal(t, {5, 10, 7}, x), "");
  EXPECT_NEAR(2 * x[0] + x[1], 5, 1e-12);
  EXPECT_NEAR(x[0] + 3 * x[1] + x[2], 10, 1e-12);
  EXPECT_NEAR(x[1] + 2 * x[2], 7, 1e-12);

  // A five-wide band with an entry two above and two below the diagonal.
  stream::BandMatrix b(4, 2, 2);
  const double a[4][4] = {{4, 1, 2, 0}, {1, 5, 1, 1}, {3, 1, 6, 1}, {0, 2, 1, 7}};
  // Zeros are left out because (0,3) and (3,0) lie three places off the diagonal, beyond a band of
  // two, and At throws for an entry outside the band, as the last check of this test shows.
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 4; j++)
      if (a[i][j] != 0) b.At(i, j) = a[i][j];
  const std::vector<double> want = {1, -2, 3, 0.5};
  std::vector<double> rhs(4, 0.0);
  // The right side is computed from the wanted solution, so solving must give that back. Row 0:
  // 4·1 + 1·(-2) + 2·3 + 0 = 8.
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 4; j++) rhs[i] += a[i][j] * want[j];
  // x still holds the three values of the solve before. The size check in ExpectVectorNear fails
  // if the solver leaves that vector at its old length.
  ASSERT_EQ(stream::SolveBanded(b, rhs, x), "");
  ExpectVectorNear(x, want, 1e-12);

  // Singular: a zero row.
  stream::BandMatrix s(3, 1, 1);
  // Row 2 is not written, so its equation reads 0 = 1 and no solution exists. Both solvers have to
  // report this instead of dividing by a zero pivot.
  s.At(0, 0) = 1, s.At(1, 1) = 1;
  EXPECT_NE(stream::SolveTridiagonal(s, {1, 1, 1}, x), "");
  stream::BandMatrix s2(3, 2, 2);
  s2.At(0, 0) = 1, s2.At(1, 1) = 1;
  EXPECT_NE(stream::SolveBanded(s2, {1, 1, 1}, x), "");
  // Column 2 of row 0 is inside the 3x3 matrix but two above the diagonal, outside this band of
  // one.
  EXPECT_THROW(s.At(0, 2), std::out_of_range);
}

// ---- interpolators -------------------------------------------------------------------

TEST(PvtInterpolators, NaturalCubicMatchesTheHandWorkedSpline) {
  // Through (0,0), (1,1), (2,0): M1 = -3, so on [0,1] y = 1.5x - 0.5x³.
  stream::naturalCubic c;
  // With natural ends M0 = M2 = 0, the middle equation is 4·M1 = 6·(0 - 2·1 + 0) = -12, hence M1 =
  // -3.
  ASSERT_EQ(c.Fit({0, 1, 2}, {0, 1, 0}), nullptr);
  // 1.5·0.5 - 0.5·0.125 = 0.6875, and the slope is 1.5 - 1.5·0.25 = 1.125. The points mirror about
  // x = 1, so 1.5 must give the same value as 0.5.
  EXPECT_NEAR(c.Predict(0.5), 0.6875, 1e-15);
  EXPECT_NEAR(c.PredictDerivative(0.5), 1.125, 1e-15);
  EXPECT_NEAR(c.PredictSecondDerivative(1), -3, 1e-15);
  EXPECT_NEAR(c.PredictSecondDerivative(0), 0, 1e-15);
  EXPECT_NEAR(c.PredictSecondDerivative(2), 0, 1e-15);
  EXPECT_NEAR(c.Predict(1.5), 0.6875, 1e-15);
  // Held outside the knots; the second derivative continues the last segment.
  EXPECT_EQ(c.Predict(-1), 0);
  EXPECT_EQ(c.Predict(3), 0);
  // Beyond the last knot the slope stays at its end value, the mirror image of the 1.5 at x = 0,
  // although the position itself no longer changes.
  EXPECT_NEAR(c.PredictDerivative(3), -1.5, 1e-15);
  // On [1,2] the second derivative is 3(x - 2), which gives 3 when carried on to x = 3.
  EXPECT_NEAR(c.PredictSecondDerivative(3), 3, 1e-14);
  // Below the first knot nothing is continued: the first segment's -3x would give 3 at -1, while
  // the expected value is the 0 of the first knot.
  EXPECT_NEAR(c.PredictSecondDerivative(-1), 0, 1e-15);
}

// The not-a-knot conditions make the third derivative continuous at the second and the last but
// one knot. A single cubic meets them everywhere, so the fit must return f itself. A natural
// spline could not, since f''(0) is 6 and not 0.
TEST(PvtInterpolators, NotAKnotReproducesACubicOnUnevenKnots) {
  auto f = [](double x) { return 2 - x + 3 * x * x - 4 * x * x * x; };
  auto df = [](double x) { return -1 + 6 * x - 12 * x * x; };
  auto d2f = [](double x) { return 6 - 24 * x; };
  const std::vector<double> xs = {0, 0.3, 0.5, 0.9, 1.0};
  std::vector<double> ys;
  for (double x : xs) ys.push_back(f(x));
  stream::notAKnotCubic c;
  ASSERT_EQ(c.Fit(xs, ys), nullptr);
  // The points mix knots and segment interiors. The tolerance grows tenfold per derivative,
  // because each one divides rounding errors by the knot spacing once more.
  for (double x : {0.0, 0.1, 0.3, 0.42, 0.77, 0.95}) {
    EXPECT_NEAR(c.Predict(x), f(x), 1e-12) << x;
    EXPECT_NEAR(c.PredictDerivative(x), df(x), 1e-11) << x;
    EXPECT_NEAR(c.PredictSecondDerivative(x), d2f(x), 1e-10) << x;
  }
  EXPECT_NEAR(c.Predict(1.0), f(1.0), 1e-15);
  EXPECT_NEAR(c.PredictDerivative(1.0), df(1.0), 1e-11);
}

TEST(PvtInterpolators, HermiteFitTakesTheGivenSlopes) {
  stream::piecewiseCubic c;
  ASSERT_EQ(c.FitWithDerivatives({0, 1, 3}, {0, 2, 1}, {1, -1, 0.5}), nullptr);
  EXPECT_NEAR(c.Predict(1), 2, 1e-15);
  EXPECT_NEAR(c.PredictDerivative(0), 1, 1e-15);
  EXPECT_NEAR(c.PredictDerivative(1), -1, 1e-15);
  // Near the end the slope comes from the cubic, whose second derivative there is 1.5; 1e-7 before
  // the knot it is off by about 1.5e-7, within the tolerance. At the knot itself the given slope
  // is expected exactly.
  EXPECT_NEAR(c.PredictDerivative(2.9999999), 0.5, 1e-6);
  EXPECT_EQ(c.PredictDerivative(3), 0.5);
  EXPECT_EQ(c.Predict(3), 1);
}

TEST(PvtInterpolators, FitsRefuseInputsTheyCannotUse) {
  struct Case {
    const char* name;
    // Wrapping each call in a closure lets interpolators with different fit signatures share one
    // table.
    std::function<errors::Err()> fit;
    const char* text;
  };
  // The closures in the table capture these objects by reference, so they must outlive it.
  stream::singleLine line;
  stream::naturalCubic natural;
  stream::notAKnotCubic notAKnot;
  stream::piecewiseCubic cubic;
  const std::vector<Case> cases = {
      {"line, 3 points", [&] { return line.Fit({0, 1, 2}, {0, 1, 2}); }, "interp: too many points for interpolation"},
      {"line, 1 point", [&] { return line.Fit({0}, {0}); }, "interp: too few points for interpolation"},
      {"line, lengths", [&] { return line.Fit({0, 1}, {0}); }, "interp: input slices have different lengths"},
      {"line, equal xs", [&] { return line.Fit({1, 1}, {0, 1}); }, "interp: xs values not strictly increasing"},
      {"natural, 1 point", [&] { return natural.Fit({0}, {0}); }, "interp: too few points for interpolation"},
      {"natural, falling", [&] { return natural.Fit({0, 2, 1}, {0, 1, 2}); },
       "interp: xs values not strictly increasing"},
      {"not-a-knot, 2 points", [&] { return notAKnot.Fit({0, 1}, {0, 1}); },
       "interp: too few points for interpolation"},
      {"hermite, lengths", [&] { return cubic.FitWithDerivatives({0, 1}, {0, 1}, {0}); },
       "interp: input slices have different lengths"},
  };
  for (const auto& c : cases) {
    errors::Err err = c.fit();
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->Message(), c.text) << c.name;
  }
  // Three points leave the not-a-knot system without its last row: singular.
  EXPECT_NE(notAKnot.Fit({0, 0.5, 1}, {0, 1, 0}), nullptr);
}

// ---- the path ---------------------------------------------------------------------------

TEST(GeometricPath, TwoPointsMakeAStraightSegment) {
  auto path = Path({{1, 4}, {2, 6}});  // (1,2) to (4,6): length 5
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->Dim(), 2u);
  EXPECT_EQ(path->Parameters, (std::vector<double>{0, 1}));
  EXPECT_NEAR(path->LengthAtParameter.back(), 5, 1e-13);
  ExpectVectorNear(path->Position(0.5), {2.5, 4}, 1e-15);
  ExpectVectorNear(path->Position(-0.5), {-0.5, 0}, 1e-15);  // linear beyond the ends
  // A straight segment has no second derivative of any kind, and the tolerance of 0 accepts no
  // rounding residue.
  ExpectVectorNear(path->D2xDu2(0.3), {0, 0}, 0);
  EXPECT_EQ(path->D2lDu2(0.3), 0);
  ExpectVectorNear(path->D2xDl2(0.3), {0, 0}, 0);
  // The direction is the derivative by u, (3, 4), divided by the length per u, 5, and so has
  // length 1 at every u.
  for (double u : {0.0, 0.25, 1.0}) ExpectVectorNear(path->DxDl(u), {0.6, 0.8}, 1e-15);
  EXPECT_NEAR(path->DlDu(0.7), 5, 1e-14);
  auto [u, err] = path->CalculateUAtLength(2);
  ASSERT_EQ(err, nullptr);
  EXPECT_NEAR(u, 0.4, 1e-11);
}

TEST(GeometricPath, ThreePointsMakeANaturalSplineAndHoldOutsideTheEnds) {
  // Both chords have length sqrt(200), so the middle point falls on u = 0.5.
  auto path = Path({{0, 10, 20}, {0, 10, 0}});
  ASSERT_NE(path, nullptr);
  ExpectVectorNear(path->D2xDu2(0), {0, 0}, 1e-12);
  ExpectVectorNear(path->D2xDu2(1), {0, 0}, 1e-12);
  ExpectVectorNear(path->Position(0.5), {10, 10}, 1e-12);
  // Unlike the two-point path, which runs on in a straight line, a spline path stays at its end
  // points outside [0, 1].
  EXPECT_EQ(path->Position(-0.2), (std::vector<double>{0, 0}));
  EXPECT_EQ(path->Position(1.3), (std::vector<double>{20, 0}));
  // The second derivative above the last knot is not held.
  EXPECT_NE(path->D2xDu2(1.5)[1], path->D2xDu2(1)[1]);
}

TEST(GeometricPath, UnevenPointsOnALineGiveAnAffinePathOfChordLength) {
  // Along (1, 2, 2)/3 at distances 0, 3, 9, 21, 24.
  std::vector<std::vector<double>> cols(3);
  const double dir[3] = {1.0 / 3, 2.0 / 3, 2.0 / 3};
  for (double s : {0.0, 3.0, 9.0, 21.0, 24.0})
    for (size_t k = 0; k < 3; k++) cols[k].push_back(5 + dir[k] * s);
  // A parameter proportional to chord length turns these unevenly spaced points into one linear
  // function of u, which the spline then has to reproduce.
  auto path = Path(cols);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->Parameters.front(), 0);
  EXPECT_EQ(path->Parameters.back(), 1);
  EXPECT_NEAR(path->Parameters[2], 9.0 / 24, 1e-15);
  EXPECT_NEAR(path->LengthAtParameter.back(), 24, 1e-11);
  // Lengths must rise strictly, or a length would not belong to a single parameter.
  for (size_t i = 1; i < path->LengthAtParameter.size(); i++)
    EXPECT_GT(path->LengthAtParameter[i], path->LengthAtParameter[i - 1]);
  for (double u : {0.05, 0.3, 0.61, 0.99}) {
    // A fraction u of the 24 mm moves the axes by 24u/3 = 8u and 2·24u/3 = 16u from the start at
    // 5.
    ExpectVectorNear(path->Position(u), {5 + 8 * u, 5 + 16 * u, 5 + 16 * u}, 1e-11);
    ExpectVectorNear(path->DxDl(u), {dir[0], dir[1], dir[2]}, 1e-12);
    EXPECT_LT(stream::Norm2(path->D2xDl2(u)), 1e-9);
  }
}

TEST(GeometricPath, ArcLengthAndItsInverseOnACurve) {
  // Points on a quarter circle of radius 10: the path's length is close to
  // the circle's and its curvature close to 1/10.
  std::vector<std::vector<double>> cols(2);
  for (int i = 0; i <= 8; i++) {
    const double t = M_PI / 2 * i / 8;
    cols[0].push_back(10 * std::cos(t));
    cols[1].push_back(10 * std::sin(t));
  }
  auto path = Path(cols);
  ASSERT_NE(path, nullptr);
  const double total = path->LengthAtParameter.back();
  EXPECT_NEAR(total, 5 * M_PI, 1e-3);
  // The second derivative by arc length has the curvature as its norm, 1/10 for radius 10.
  EXPECT_NEAR(stream::Norm2(path->D2xDl2(0.5)), 0.1, 1e-3);

  // Signs and composition.
  EXPECT_NEAR(path->approximateSegmentLength(0.7, 0.2), -path->approximateSegmentLength(0.2, 0.7), 1e-15);
  // With zero tolerance, this span must give the very same number as the direct approximation. The
  // wider span below gets 1e-8.
  EXPECT_NEAR(path->ComputeSegmentLength(0.2, 0.7), path->approximateSegmentLength(0.2, 0.7), 0);
  EXPECT_NEAR(path->ComputeSegmentLength(0.93, 0.05), -path->ComputeSegmentLength(0.05, 0.93), 1e-8);
  EXPECT_NEAR(path->ComputeSegmentLength(0, 1), total, 1e-8);

  // The parameter at a length gives that length back.
  for (double frac : {0.1, 0.5, 0.8333}) {
    auto [u, err] = path->CalculateUAtLength(total * frac);
    ASSERT_EQ(err, nullptr);
    EXPECT_NEAR(path->ComputeSegmentLength(0, u), total * frac, 1e-9) << frac;
  }
  // Both ends must come back exactly, without the small error an iterative search could leave.
  EXPECT_EQ(path->CalculateUAtLength(0).first, 0);
  EXPECT_EQ(path->CalculateUAtLength(total).first, 1);
  // The bounds have no slack even for a 1e-12 relative excess. NaN compares false with both
  // limits, so a plain test for too small or too large would let it through.
  for (double l : {-1e-9, total * (1 + 1e-12), double(NAN)}) {
    auto [u, err] = path->CalculateUAtLength(l);
    ASSERT_NE(err, nullptr) << l;
    EXPECT_EQ(err->Type(), dto::Errors::InternalError);
    EXPECT_EQ(err->Message(), "Param 'l' in CalculateUAtLength is outside the bounds of the geometric path.");
  }
}

TEST(GeometricPath, WhereThePathStopsTheDirectionIsZero) {
  // 0, 10, 0 in one dimension: the natural spline's slope is 0 at the middle.
  auto path = Path({{0, 10, 0}});
  ASSERT_NE(path, nullptr);
  // Direction and curvature are divided by this length per u. Below the threshold the quotient
  // would be 0/0 or mostly rounding noise, so the path returns zeros.
  EXPECT_LT(path->DlDu(0.5), stream::zeroSpeedThreshold);
  EXPECT_EQ(path->DxDl(0.5), (std::vector<double>{0}));
  EXPECT_EQ(path->D2xDl2(0.5), (std::vector<double>{0}));
  EXPECT_EQ(path->D2lDu2(0.5), 0);
  EXPECT_EQ(stream::zeroSpeedThreshold, 8.881784197001252e-16);
}

TEST(GeometricPath, PointsThatFormNoPathAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> cols;
  };
  const std::vector<Case> cases = {
      {"one point", {{1}, {2}}},
      {"all equal", {{1, 1, 1}, {2, 2, 2}}},
      {"lengths differ", {{1, 2}, {2}}},
      {"not finite", {{0, INFINITY}, {0, 1}}},
      {"not a number", {{0, NAN, 1}}},
  };
  for (const auto& c : cases) {
    // The two-point interpolator serves every case, since the input is expected to be refused for
    // itself: the type is InvalidArgument, not the PvtSequenceGenerationFailed that a failed fit
    // gives in the next test.
    auto [path, err] = stream::NewGeometricPath(testsupport::MillimetreColumns(c.cols), stream::interpolatorForNumPoints(2));
    EXPECT_EQ(path, nullptr) << c.name;
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument) << c.name;
  }
}

TEST(GeometricPath, AFailedFitIsLoggedAndGivesNoPath) {
  // A not-a-knot spline for three points has a singular system.
  std::pair<std::unique_ptr<GeometricPath>, errors::Err> r;
  const std::string log = Logged([&] {
    // Passing a factory directly bypasses interpolatorForNumPoints, which gives three points a
    // natural spline.
    r = stream::NewGeometricPath(testsupport::MillimetreColumns({{0, 1, 3}, {0, 2, 0}}),
                                 [] { return std::make_unique<stream::notAKnotCubic>(); });
  });
  EXPECT_EQ(r.first, nullptr);
  ASSERT_NE(r.second, nullptr);
  EXPECT_EQ(r.second->Type(), dto::Errors::PvtSequenceGenerationFailed);
  // The caller gets only the general text; the details of the failed fit go to the log.
  EXPECT_EQ(r.second->Message(), "PVT sequence generation failed: Input has no possible solution.");
  EXPECT_NE(log.find("GenerateVelocitiesAndTimes failed to fit geometric spline to positions array: "),
            std::string::npos)
      << log;
}

}  // namespace pvtpathtest
