// The geometric path of PVT sequence generation: a smooth curve through
// points in one or more dimensions, one interpolating spline per dimension
// over a shared parameter u in [0, 1] that grows with the chord length
// between the points. The path gives positions and derivatives by u and by
// arc length, the arc length between two parameters and the parameter at a
// given arc length. Values are in the working units of generation
// (millimetres or radians). A path is built once and only read afterwards.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "dto/ascii.h"
#include "errors/errors.h"

namespace stream {

// A one-dimensional interpolator.
class interpolator {
 public:
  virtual ~interpolator() = default;
  // Fits the interpolator to the pairs (xs[i], ys[i]).
  virtual errors::Err Fit(const std::vector<double>& xs, const std::vector<double>& ys) = 0;
  virtual double Predict(double x) const = 0;
  virtual double PredictDerivative(double x) const = 0;
  virtual double PredictSecondDerivative(double x) const = 0;
};

// The straight line through exactly two points; extrapolates linearly.
class singleLine final : public interpolator {
 public:
  errors::Err Fit(const std::vector<double>& xs, const std::vector<double>& ys) override;
  double Predict(double x) const override { return a * x + b; }
  double PredictDerivative(double) const override { return a; }
  double PredictSecondDerivative(double) const override { return 0; }

  double a = 0;  // slope
  double b = 0;  // intercept
};

// A cubic polynomial per segment between knots. Outside the knots the value
// and the first derivative are held at those of the nearest end; the second
// derivative continues the first or last segment's polynomial.
class piecewiseCubic {
 public:
  // Fits from the second derivatives at the knots (the cubic splines).
  errors::Err fitWithSecondDerivatives(const std::vector<double>& xs, const std::vector<double>& ys,
                                       const std::vector<double>& secondDerivatives);
  // Cubic Hermite fit from the first derivatives at the knots.
  errors::Err FitWithDerivatives(const std::vector<double>& xs, const std::vector<double>& ys,
                                 const std::vector<double>& derivatives);
  double Predict(double x) const { return PredictIn(Segment(x), x); }
  double PredictDerivative(double x) const { return PredictDerivativeIn(Segment(x), x); }
  double PredictSecondDerivative(double x) const { return PredictSecondDerivativeIn(Segment(x), x); }
  // Predict with the segment of x already known (see KnotSegment).
  double PredictIn(long i, double x) const {
    const long m = static_cast<long>(xs.size()) - 1;
    if (i < 0) return coeffs[0][0];
    if (i >= m) return lastY;
    const auto& c = coeffs[static_cast<size_t>(i)];
    const double dx = x - xs[static_cast<size_t>(i)];
    return c[0] + dx * (c[1] + dx * (c[2] + dx * c[3]));
  }
  // PredictDerivative with the segment of x already known (see KnotSegment).
  double PredictDerivativeIn(long i, double x) const {
    const long m = static_cast<long>(xs.size()) - 1;
    if (i < 0) return coeffs[0][1];
    if (i >= m) return lastDyDx;
    const auto& c = coeffs[static_cast<size_t>(i)];
    const double dx = x - xs[static_cast<size_t>(i)];
    return c[1] + dx * (2 * c[2] + 3 * c[3] * dx);
  }

  // PredictSecondDerivative with the segment of x already known.
  double PredictSecondDerivativeIn(long i, double x) const {
    const long m = static_cast<long>(xs.size()) - 1;
    if (i < 0) return 2 * coeffs[0][2];
    if (i >= m) i = m - 1;
    const auto& c = coeffs[static_cast<size_t>(i)];
    const double dx = x - xs[static_cast<size_t>(i)];
    return 2 * c[2] + 6 * c[3] * dx;
  }

  std::vector<double> xs;  // knots, strictly increasing
  // One row per segment: a0, a1, a2, a3 of a0 + a1·dx + a2·dx² + a3·dx³.
  std::vector<std::array<double, 4>> coeffs;
  double lastY = 0;
  double lastDyDx = 0;

 private:
  // The segment of x: the index of the knot equal to x, or of the last knot
  // below it; -1 below the first knot.
  long Segment(double x) const { return KnotSegment(xs, x, -1); }

 public:
  // The index of the knot equal to x or of the last knot below it, -1 below
  // the first knot. A hint (the answer for a nearby x, or -1 for none)
  // saves the search when x lies a few knots before or after it.
  static long KnotSegment(const std::vector<double>& knots, double x, long hint) {
    const long n = static_cast<long>(knots.size());
    if (hint >= 0 && hint < n) {
      if (knots[static_cast<size_t>(hint)] <= x) {
        // A few steps forward; farther on, the search.
        for (int step = 0; step < 8; step++) {
          if (hint + 1 >= n || !(knots[static_cast<size_t>(hint + 1)] <= x)) return hint;
          hint++;
        }
      } else if (!std::isnan(x)) {
        // A few steps back, x being below knots[hint].
        for (int step = 0; step < 8; step++) {
          if (hint == 0) return -1;
          hint--;
          if (knots[static_cast<size_t>(hint)] <= x) return hint;
        }
      }
    }
    return SearchSegment(knots, x);
  }

 private:
  static long SearchSegment(const std::vector<double>& knots, double x);
};

// A cubic spline: the piecewise cubic its fit makes, whatever conditions
// close its ends.
class cubicSpline : public interpolator {
 public:
  double Predict(double x) const override { return cubic.Predict(x); }
  double PredictDerivative(double x) const override { return cubic.PredictDerivative(x); }
  double PredictSecondDerivative(double x) const override { return cubic.PredictSecondDerivative(x); }

  piecewiseCubic cubic;
};

// Cubic spline with zero second derivative at both ends.
class naturalCubic final : public cubicSpline {
 public:
  errors::Err Fit(const std::vector<double>& xs, const std::vector<double>& ys) override;
};

// Cubic spline whose third derivative is continuous at the second and the
// second-last knot. Needs at least four points to be determined.
class notAKnotCubic final : public cubicSpline {
 public:
  errors::Err Fit(const std::vector<double>& xs, const std::vector<double>& ys) override;
};

class BandMatrix;

// Fills the interior rows of the system for the second derivatives M of a
// cubic spline through (xs, ys): row k states that the first derivative is
// continuous at knot k. Rows 0 and n-1 are left for the end conditions.
// Does nothing with fewer than 3 knots.
void makeCubicSplineSecondDerivativeEquations(BandMatrix& a, std::vector<double>& b, const std::vector<double>& xs,
                                              const std::vector<double>& ys);

using InterpolatorFactory = std::function<std::unique_ptr<interpolator>()>;

// The interpolator for a number of points: 2 a line, 3 a natural cubic
// spline, any other count a not-a-knot cubic spline.
InterpolatorFactory interpolatorForNumPoints(size_t n);

// Where dl/du falls below this, the direction of the path is undefined:
// four times the gap between 1 and the next larger double (2^-50).
extern const double zeroSpeedThreshold;

class GeometricPath {
 public:
  std::vector<std::unique_ptr<interpolator>> Interpolators;  // one per dimension
  std::vector<double> Parameters;         // knot parameter of each point, 0 .. 1
  std::vector<double> LengthAtParameter;  // arc length from u = 0 to each knot

  size_t Dim() const { return dim; }

  std::vector<double> Position(double u) const;
  std::vector<double> DxDu(double u) const;
  std::vector<double> D2xDu2(double u) const;
  // Speed of the parameterisation, |dx/du|.
  double DlDu(double u) const;
  double D2lDu2(double u) const;
  // The unit tangent; zero where the speed vanishes.
  std::vector<double> DxDl(double u) const;
  // Second derivative by arc length; its norm is the curvature.
  std::vector<double> D2xDl2(double u) const;

  // The same values into out (Dim() of them), without allocating for paths
  // of up to kSplineDims dimensions. `segment` is a cursor for the knot
  // segment search: -1 at first, then left as it is between the calls of a
  // walk through nearby parameters; it never changes an answer.
  void PositionInto(double u, double* out, long& segment) const;
  void DxDlInto(double u, double* out, long& segment) const;
  // D2xDl2(u) into out, returning DlDu(u).
  double D2xDl2Into(double u, double* out, long& segment) const;

  // Signed arc length from u = a to u = b by Gauss-Legendre quadrature.
  double approximateSegmentLength(double a, double b) const;
  // Signed arc length between two parameters, reusing the knot lengths when
  // the stretch spans whole segments backwards.
  double ComputeSegmentLength(double a, double b) const;
  // ComputeSegmentLength(us[i], us[i + 1]) into lengths[i] for every
  // i < count - 1, the same numbers computed side by side where the
  // parameters ascend.
  void SegmentLengths(const double* us, size_t count, double* lengths) const;
  // The parameter at arc length l from the start; InternalError outside
  // [0, total length].
  std::pair<double, errors::Err> CalculateUAtLength(double l) const;

 private:
  friend std::pair<std::unique_ptr<GeometricPath>, errors::Err> NewGeometricPath(
      const std::vector<dto::AsciiMeasurementSequence>&, const InterpolatorFactory&);
  // Paths of up to this many dimensions integrate their length without
  // allocating.
  static constexpr size_t kSplineDims = 16;

  // dx/du into d1 and, when d2 is given, d2x/du2 into d2 (dim values each).
  void FillDerivatives(double u, double* d1, double* d2, long& segment) const;
  // FillDerivatives, DxDlInto and D2xDl2Into for D dimensions (0: `dim`).
  template <size_t D>
  void Derivatives(double u, double* d1, double* d2, long& segment) const;
  template <size_t D>
  void DxDlOf(double u, double* out, long& segment) const;
  template <size_t D>
  double D2xDl2Of(double u, double* out, long& segment) const;
  // piecewiseCubic::KnotSegment of u in the path's knots, from the cursor.
  long SplineSegment(double u, long segment) const;
  // |dx/du| at the ascending parameters us[0..count) into speeds, for paths
  // whose dimensions are all splines (cubics).
  void SplineSpeeds(const double* us, size_t count, double* speeds, long& segment) const;
  // approximateSegmentLength of the `lanes` (2 or 4) forward stretches
  // [us[i], us[i + 1]] into lengths[i] at once, when each lies within one
  // knot segment of a spline path, all take as many quadrature points and
  // their norms need no scaling; false (and nothing written) otherwise.
  bool SideBySideLengths(const double* us, size_t lanes, double* lengths, long& segment) const;

  size_t dim = 0;
  // The splines of every dimension when all are splines over the path's
  // own knots (their derivatives then share one search for the segment);
  // empty otherwise.
  std::vector<const piecewiseCubic*> cubics;
};

// Builds the path through the points whose coordinates the columns hold,
// one column per dimension, all of one length. A fit that fails gives
// PvtSequenceGenerationFailed. Fewer than two points, columns of different
// lengths, coordinates that are not finite or points that all coincide form
// no path and give InvalidArgument.
std::pair<std::unique_ptr<GeometricPath>, errors::Err> NewGeometricPath(
    const std::vector<dto::AsciiMeasurementSequence>& positions, const InterpolatorFactory& newInterpolator);

}  // namespace stream
