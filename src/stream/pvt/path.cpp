#include "stream/pvt/path.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "logging/log.h"
#include "stream/pvt/solvers.h"
#include "utils/helpers.h"

namespace stream {

const double zeroSpeedThreshold = 4 * (std::nextafter(1.0, 2.0) - 1.0);

namespace {

errors::Err PathInterpError(const char* text) { return errors::ErrInternal(std::string("interp: ") + text); }

// The checks every fit starts with: as many values as knots (and as many
// derivatives, when given), at least minPoints and at most maxPoints knots,
// knots strictly increasing.
errors::Err PathCheckFit(const std::vector<double>& xs, const std::vector<double>& ys, size_t minPoints,
                         size_t maxPoints = std::numeric_limits<size_t>::max(),
                         const std::vector<double>* derivatives = nullptr) {
  if (xs.size() != ys.size() || (derivatives && derivatives->size() != xs.size()))
    return PathInterpError("input slices have different lengths");
  if (xs.size() < minPoints) return PathInterpError("too few points for interpolation");
  if (xs.size() > maxPoints) return PathInterpError("too many points for interpolation");
  for (size_t i = 1; i < xs.size(); i++)
    if (!(xs[i] - xs[i - 1] > 0)) return PathInterpError("xs values not strictly increasing");
  return nullptr;
}

}  // namespace

// ---- line ------------------------------------------------------------------------------

errors::Err singleLine::Fit(const std::vector<double>& xs, const std::vector<double>& ys) {
  if (auto err = PathCheckFit(xs, ys, 2, 2)) return err;
  a = (ys[1] - ys[0]) / (xs[1] - xs[0]);
  b = ys[0] - a * xs[0];
  return nullptr;
}

// ---- piecewise cubic ---------------------------------------------------------------------

errors::Err piecewiseCubic::fitWithSecondDerivatives(const std::vector<double>& x, const std::vector<double>& y,
                                                     const std::vector<double>& m2) {
  if (auto err = PathCheckFit(x, y, 2, std::numeric_limits<size_t>::max(), &m2)) return err;
  const size_t m = x.size() - 1;
  std::vector<std::array<double, 4>> c(m);
  for (size_t i = 0; i < m; i++) {
    const double h = x[i + 1] - x[i];
    const double dy = y[i + 1] - y[i];
    const double dm = m2[i + 1] - m2[i];
    c[i] = {y[i], (dy - (m2[i] + dm / 3) * h * h * 0.5) / h, 0.5 * m2[i], (dm / 6) / h};
  }
  const double hl = x[m] - x[m - 1];
  const auto& last = c[m - 1];
  coeffs = std::move(c);
  xs = x;
  lastY = y[m];
  lastDyDx = last[1] + 2 * last[2] * hl + 3 * last[3] * hl * hl;
  return nullptr;
}

errors::Err piecewiseCubic::FitWithDerivatives(const std::vector<double>& x, const std::vector<double>& y,
                                               const std::vector<double>& d) {
  if (auto err = PathCheckFit(x, y, 2, std::numeric_limits<size_t>::max(), &d)) return err;
  const size_t m = x.size() - 1;
  std::vector<std::array<double, 4>> c(m);
  for (size_t i = 0; i < m; i++) {
    const double h = x[i + 1] - x[i];
    const double dy = y[i + 1] - y[i];
    c[i] = {y[i], d[i], (3 * dy - (2 * d[i] + d[i + 1]) * h) / h / h, (-2 * dy + (d[i] + d[i + 1]) * h) / h / h / h};
  }
  coeffs = std::move(c);
  xs = x;
  lastY = y[m];
  lastDyDx = d[m];
  return nullptr;
}

long piecewiseCubic::SearchSegment(const std::vector<double>& knots, double x) {
  const size_t n = knots.size();
  if (n < 2 || !(x >= knots.front() && x < knots.back()))
    return static_cast<long>(std::upper_bound(knots.begin(), knots.end(), x) - knots.begin()) - 1;
  // Knots are often about evenly spread: guess the segment from the
  // position of x between the ends, then widen the bracket around the
  // guess step by doubling steps until it holds x, and search within it.
  const double at = (x - knots.front()) / (knots.back() - knots.front()) * static_cast<double>(n - 1);
  size_t guess = at >= static_cast<double>(n - 1) ? n - 2 : static_cast<size_t>(at);
  size_t lo, hi;  // knots[lo] <= x < knots[hi]
  if (knots[guess] <= x) {
    lo = guess;
    size_t step = 1;
    hi = lo + 1;
    while (hi < n - 1 && knots[hi] <= x) {
      lo = hi;
      hi = std::min(n - 1, hi + step);
      step *= 2;
    }
  } else {
    hi = guess;
    size_t step = 1;
    lo = hi > step ? hi - step : 0;
    while (lo > 0 && knots[lo] > x) {
      hi = lo;
      step *= 2;
      lo = lo > step ? lo - step : 0;
    }
  }
  // knots[0] <= x < knots[n-1] keeps both ends valid.
  return static_cast<long>(std::upper_bound(knots.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                                            knots.begin() + static_cast<std::ptrdiff_t>(hi), x) -
                           knots.begin()) - 1;
}

// ---- cubic splines -------------------------------------------------------------------------

void makeCubicSplineSecondDerivativeEquations(BandMatrix& a, std::vector<double>& b, const std::vector<double>& xs,
                                              const std::vector<double>& ys) {
  const size_t n = xs.size();
  if (n < 3 || ys.size() != n) return;
  const size_t m = n - 1;
  for (size_t i = 0; i < m; i++) {
    const double h = xs[i + 1] - xs[i];
    const double s = (ys[i + 1] - ys[i]) / h;
    if (i > 0) {
      b[i] += s;
      a.At(i, i) += h / 3;
      a.At(i, i + 1) = h / 6;
    }
    if (i < m - 1) {
      b[i + 1] -= s;
      a.At(i + 1, i + 1) += h / 3;
      a.At(i + 1, i) = h / 6;
    }
  }
}

namespace {

// Fits a cubic spline through (xs, ys): the second derivatives at the knots
// solve the spline's equations in a band matrix of the given half-width,
// whose first and last rows `boundaries` sets, by `solve`.
template <class Boundaries>
errors::Err FitCubicSpline(piecewiseCubic& cubic, const std::vector<double>& xs, const std::vector<double>& ys,
                           size_t minPoints, size_t halfWidth, Boundaries boundaries,
                           std::string (*solve)(const BandMatrix&, const std::vector<double>&, std::vector<double>&)) {
  if (auto err = PathCheckFit(xs, ys, minPoints)) return err;
  const size_t n = xs.size();
  BandMatrix a(n, halfWidth, halfWidth);
  std::vector<double> b(n, 0.0);
  makeCubicSplineSecondDerivativeEquations(a, b, xs, ys);
  boundaries(a, b, n - 1);
  std::vector<double> m2;
  if (std::string why = solve(a, b, m2); !why.empty()) return errors::ErrInternal(why);
  return cubic.fitWithSecondDerivatives(xs, ys, m2);
}

}  // namespace

errors::Err naturalCubic::Fit(const std::vector<double>& xs, const std::vector<double>& ys) {
  // Zero second derivatives at both ends.
  auto natural = [](BandMatrix& a, std::vector<double>& b, size_t m) {
    b[0] = 0;
    b[m] = 0;
    a.At(0, 0) = 1;
    a.At(m, m) = 1;
  };
  return FitCubicSpline(cubic, xs, ys, 2, 1, natural, &SolveTridiagonal);
}

errors::Err notAKnotCubic::Fit(const std::vector<double>& xs, const std::vector<double>& ys) {
  // The third derivative continuous across the second and the last but one
  // knot.
  auto notAKnot = [&xs](BandMatrix& a, std::vector<double>&, size_t m) {
    const double h0 = xs[1] - xs[0];
    const double h1 = xs[2] - xs[1];
    a.At(0, 0) = 1 / h0;
    a.At(0, 1) = -1 / h0 - 1 / h1;
    a.At(0, 2) = 1 / h1;
    if (m > 2) {
      const double hl = xs[m] - xs[m - 1];
      const double hp = xs[m - 1] - xs[m - 2];
      a.At(m, m) = 1 / hl;
      a.At(m, m - 1) = -1 / hl - 1 / hp;
      a.At(m, m - 2) = 1 / hp;
    }
  };
  return FitCubicSpline(cubic, xs, ys, 3, 2, notAKnot, &SolveBanded);
}

InterpolatorFactory interpolatorForNumPoints(size_t n) {
  if (n == 2) return [] { return std::make_unique<singleLine>(); };
  if (n == 3) return [] { return std::make_unique<naturalCubic>(); };
  return [] { return std::make_unique<notAKnotCubic>(); };
}

// ---- the path --------------------------------------------------------------------------------

std::pair<std::unique_ptr<GeometricPath>, errors::Err> NewGeometricPath(
    const std::vector<dto::AsciiMeasurementSequence>& positions, const InterpolatorFactory& newInterpolator) {
  auto noPath = [](const char* why) {
    return std::pair<std::unique_ptr<GeometricPath>, errors::Err>{nullptr, errors::ErrInvalidArgument(why)};
  };
  if (positions.empty()) return noPath("A path needs at least one dimension.");
  const size_t n = positions[0].values.size();
  for (const auto& column : positions)
    if (column.values.size() != n) return noPath("Every dimension of a path needs the same number of points.");
  if (n < 2) return noPath("A path needs at least two distinct points.");

  auto path = std::make_unique<GeometricPath>();
  path->dim = positions.size();
  std::vector<double> chord(n, 0.0);
  std::vector<double> step(positions.size());
  for (size_t i = 1; i < n; i++) {
    for (size_t k = 0; k < positions.size(); k++) step[k] = positions[k].values[i] - positions[k].values[i - 1];
    chord[i] = chord[i - 1] + Norm2(step);
  }
  const double total = chord[n - 1];
  if (!std::isfinite(total)) return noPath("The points of a path must have finite coordinates.");
  if (!(total > 0)) return noPath("A path needs at least two distinct points.");
  path->Parameters.resize(n);
  for (size_t i = 0; i < n; i++) path->Parameters[i] = chord[i] / total;

  for (const auto& column : positions) {
    path->Interpolators.push_back(newInterpolator());
    if (auto err = path->Interpolators.back()->Fit(path->Parameters, column.values)) {
      logging::Printf("GenerateVelocitiesAndTimes failed to fit geometric spline to positions array: %s",
                      err->Message().c_str());
      return {nullptr, errors::ErrPvtSequenceGenerationFailed("Input has no possible solution.")};
    }
  }

  for (const auto& interp : path->Interpolators) {
    const piecewiseCubic* cubic = nullptr;
    if (const auto* spline = dynamic_cast<const cubicSpline*>(interp.get())) cubic = &spline->cubic;
    if (!cubic || cubic->xs != path->Parameters) {
      path->cubics.clear();
      break;
    }
    path->cubics.push_back(cubic);
  }

  // The knots ascend: each knot-to-knot length is the whole integral
  // ComputeSegmentLength takes.
  std::vector<double> spans(n - 1);
  path->SegmentLengths(path->Parameters.data(), n, spans.data());
  path->LengthAtParameter.assign(n, 0.0);
  for (size_t i = 1; i < n; i++) path->LengthAtParameter[i] = path->LengthAtParameter[i - 1] + spans[i - 1];
  return {std::move(path), nullptr};
}

namespace {

// Room for the derivatives of a path on the stack where it has at most
// N dimensions, on the heap otherwise.
template <size_t N>
class PathScratch {
 public:
  explicit PathScratch(size_t dim) {
    if (dim > N) heap_.resize(dim);
  }
  double* data() { return heap_.empty() ? stack_ : heap_.data(); }

 private:
  double stack_[N];
  std::vector<double> heap_;
};

// |dx/du| at the parameters us[0..count), all in one knot segment starting
// at x0, where dimension k moves by c1[k] + dx·(c2[k] + c3[k]·dx) per unit
// of u at dx = u - x0: piecewiseCubic::PredictDerivativeIn and Norm2 with
// the segment's coefficients looked up once. D is the number of dimensions,
// or 0 for `dim` of them (at most `kMax`).
template <size_t D, size_t kMax>
void SegmentSpeeds(const double* us, size_t count, double x0, const double* c1, const double* c2, const double* c3,
                   size_t dim, double* speeds) {
  const size_t n = D ? D : dim;
  for (size_t j = 0; j < count; j++) {
    const double dx = us[j] - x0;
    double d[D ? D : kMax];
    double sum = 0;
    bool unscaled = true;
    for (size_t k = 0; k < n; k++) {
      d[k] = c1[k] + dx * (c2[k] + c3[k] * dx);
      const double a = std::fabs(d[k]);
      unscaled = unscaled && NormUnscaled(a);
      sum += a * a;
    }
    speeds[j] = unscaled ? std::sqrt(sum) : Norm2Scaled(d, n);
  }
}

}  // namespace

void GeometricPath::SplineSpeeds(const double* us, size_t count, double* speeds, long& segment) const {
  const std::vector<double>& knots = Parameters;
  const long m = static_cast<long>(knots.size()) - 1;
  size_t j = 0;
  while (j < count) {
    segment = piecewiseCubic::KnotSegment(knots, us[j], segment);
    if (segment < 0 || segment >= m) {
      // Before the first knot or from the last one on, one at a time.
      double d[kSplineDims];
      for (size_t k = 0; k < dim; k++) d[k] = cubics[k]->PredictDerivativeIn(segment, us[j]);
      speeds[j++] = Norm2(d, dim);
      continue;
    }
    // The run of parameters below the next knot: the parameters ascend, so
    // all of them lie in this segment.
    const auto s = static_cast<size_t>(segment);
    const double next = knots[s + 1];
    size_t end = j + 1;
    while (end < count && us[end] < next) end++;
    double c1[kSplineDims], c2[kSplineDims], c3[kSplineDims];
    for (size_t k = 0; k < dim; k++) {
      const auto& c = cubics[k]->coeffs[s];
      c1[k] = c[1];
      c2[k] = 2 * c[2];
      c3[k] = 3 * c[3];
    }
    const double x0 = knots[s];
    switch (dim) {
      case 1:
        SegmentSpeeds<1, kSplineDims>(us + j, end - j, x0, c1, c2, c3, dim, speeds + j);
        break;
      case 2:
        SegmentSpeeds<2, kSplineDims>(us + j, end - j, x0, c1, c2, c3, dim, speeds + j);
        break;
      case 3:
        SegmentSpeeds<3, kSplineDims>(us + j, end - j, x0, c1, c2, c3, dim, speeds + j);
        break;
      default:
        SegmentSpeeds<0, kSplineDims>(us + j, end - j, x0, c1, c2, c3, dim, speeds + j);
        break;
    }
    j = end;
  }
}

[[gnu::always_inline]] inline long GeometricPath::SplineSegment(double u, long segment) const {
  // Most calls stay in the segment of the call before.
  const std::vector<double>& knots = Parameters;
  if (segment >= 0 && static_cast<size_t>(segment) + 1 < knots.size() && knots[static_cast<size_t>(segment)] <= u &&
      u < knots[static_cast<size_t>(segment) + 1])
    return segment;
  return piecewiseCubic::KnotSegment(knots, u, segment);
}

template <size_t D>
[[gnu::always_inline]] inline void GeometricPath::Derivatives(double u, double* d1, double* d2, long& segment) const {
  const size_t n = D ? D : dim;
  if (cubics.size() == dim) {
    segment = SplineSegment(u, segment);
    const long m = static_cast<long>(Parameters.size()) - 1;
    if (segment >= 0 && segment < m) {
      // Within the knots: piecewiseCubic's derivatives in the segment, its
      // start and the coefficients read once for both.
      const auto s = static_cast<size_t>(segment);
      const double dx = u - Parameters[s];
      for (size_t k = 0; k < n; k++) {
        const auto& c = cubics[k]->coeffs[s];
        d1[k] = c[1] + dx * (2 * c[2] + 3 * c[3] * dx);
        if (d2) d2[k] = 2 * c[2] + 6 * c[3] * dx;
      }
      return;
    }
    for (size_t k = 0; k < n; k++) {
      d1[k] = cubics[k]->PredictDerivativeIn(segment, u);
      if (d2) d2[k] = cubics[k]->PredictSecondDerivativeIn(segment, u);
    }
    return;
  }
  for (size_t k = 0; k < n; k++) {
    d1[k] = Interpolators[k]->PredictDerivative(u);
    if (d2) d2[k] = Interpolators[k]->PredictSecondDerivative(u);
  }
}

void GeometricPath::FillDerivatives(double u, double* d1, double* d2, long& segment) const {
  Derivatives<0>(u, d1, d2, segment);
}

void GeometricPath::PositionInto(double u, double* out, long& segment) const {
  if (cubics.size() == dim) {
    segment = SplineSegment(u, segment);
    for (size_t k = 0; k < dim; k++) out[k] = cubics[k]->PredictIn(segment, u);
    return;
  }
  for (size_t k = 0; k < dim; k++) out[k] = Interpolators[k]->Predict(u);
}

template <size_t D>
void GeometricPath::DxDlOf(double u, double* out, long& segment) const {
  const size_t n = D ? D : dim;
  Derivatives<D>(u, out, nullptr, segment);
  const double speed = Norm2(out, n);
  if (speed < zeroSpeedThreshold) {
    std::fill(out, out + n, 0.0);
    return;
  }
  for (size_t k = 0; k < n; k++) out[k] *= 1 / speed;
}

void GeometricPath::DxDlInto(double u, double* out, long& segment) const {
  // Paths of few dimensions, the usual ones, have loops of fixed length.
  switch (dim) {
    case 1:
      return DxDlOf<1>(u, out, segment);
    case 2:
      return DxDlOf<2>(u, out, segment);
    case 3:
      return DxDlOf<3>(u, out, segment);
    default:
      return DxDlOf<0>(u, out, segment);
  }
}

namespace {

// A vector of dim values that fill(out, segment) writes, the segment not
// known beforehand.
template <class Fill>
std::vector<double> FilledVector(size_t dim, Fill&& fill) {
  std::vector<double> r(dim);
  long segment = -1;
  fill(r.data(), segment);
  return r;
}

// d²l/du²: how the speed along the path changes with u, from the first and
// second derivatives and the speed (the first derivative's norm).
double SpeedChange(const double* d1, const double* d2, size_t dim, double speed) {
  double sum = 0;
  for (size_t k = 0; k < dim; k++) sum += 2 * d1[k] * d2[k];
  return sum / (2 * speed);
}

}  // namespace

template <size_t D>
double GeometricPath::D2xDl2Of(double u, double* out, long& segment) const {
  const size_t n = D ? D : dim;
  double stack1[kSplineDims], stack2[kSplineDims];
  std::vector<double> heap;
  if (n > kSplineDims) heap.resize(2 * n);
  double* d1 = n > kSplineDims ? heap.data() : stack1;
  double* d2 = n > kSplineDims ? heap.data() + n : stack2;
  Derivatives<D>(u, d1, d2, segment);
  const double speed = Norm2(d1, n);
  if (speed < zeroSpeedThreshold) {
    std::fill(out, out + n, 0.0);
    return speed;
  }
  const double dl2 = SpeedChange(d1, d2, n, speed);
  const double square = speed * speed;
  const double along = -dl2 / (square * speed);
  for (size_t k = 0; k < n; k++) out[k] = d2[k] / square + d1[k] * along;
  return speed;
}

double GeometricPath::D2xDl2Into(double u, double* out, long& segment) const {
  switch (dim) {
    case 1:
      return D2xDl2Of<1>(u, out, segment);
    case 2:
      return D2xDl2Of<2>(u, out, segment);
    case 3:
      return D2xDl2Of<3>(u, out, segment);
    default:
      return D2xDl2Of<0>(u, out, segment);
  }
}

std::vector<double> GeometricPath::Position(double u) const {
  return FilledVector(dim, [&](double* out, long& segment) { PositionInto(u, out, segment); });
}

std::vector<double> GeometricPath::DxDu(double u) const {
  return FilledVector(dim, [&](double* out, long& segment) { FillDerivatives(u, out, nullptr, segment); });
}

std::vector<double> GeometricPath::D2xDu2(double u) const {
  PathScratch<kSplineDims> d1(dim);
  std::vector<double> r(dim);
  long segment = -1;
  FillDerivatives(u, d1.data(), r.data(), segment);
  return r;
}

double GeometricPath::DlDu(double u) const {
  PathScratch<kSplineDims> d1(dim);
  long segment = -1;
  FillDerivatives(u, d1.data(), nullptr, segment);
  return Norm2(d1.data(), dim);
}

double GeometricPath::D2lDu2(double u) const {
  PathScratch<kSplineDims> scratch1(dim), scratch2(dim);
  double* d1 = scratch1.data();
  double* d2 = scratch2.data();
  long segment = -1;
  FillDerivatives(u, d1, d2, segment);
  const double speed = Norm2(d1, dim);
  if (speed < zeroSpeedThreshold) return 0;
  return SpeedChange(d1, d2, dim, speed);
}

std::vector<double> GeometricPath::DxDl(double u) const {
  return FilledVector(dim, [&](double* out, long& segment) { DxDlInto(u, out, segment); });
}

std::vector<double> GeometricPath::D2xDl2(double u) const {
  return FilledVector(dim, [&](double* out, long& segment) { D2xDl2Into(u, out, segment); });
}

namespace {

// The number of quadrature points for the arc length over [lo, hi]: 200
// per unit of u, at least 50. A span that is not a finite number of
// parameters (never one of the path's own) takes the minimum, and the count
// is capped (spans of the path itself never reach the cap).
int QuadraturePoints(double lo, double hi) {
  const double wanted = 200 * (hi - lo);
  int points = 50;
  if (std::isfinite(wanted) && wanted > 50) points = static_cast<int>(std::min(wanted, 1000.0));
  return points;
}

}  // namespace

double GeometricPath::approximateSegmentLength(double a, double b) const {
  const double lo = std::min(a, b);
  const double hi = std::max(a, b);
  const double sign = a > b ? -1 : 1;
  const int points = QuadraturePoints(lo, hi);
  long segment = -1;
  if (cubics.size() == dim && dim <= kSplineDims) {
    // The nodes ascend: the speeds of those in one knot segment come from
    // its coefficients, looked up once.
    return sign * GaussLegendreBatched([this, &segment](const double* us, size_t count,
                                                        double* speeds) { SplineSpeeds(us, count, speeds, segment); },
                                       lo, hi, points);
  }
  PathScratch<kSplineDims> d1(dim);
  return sign * GaussLegendre(
                    [this, &segment, &d1](double u) {
                      FillDerivatives(u, d1.data(), nullptr, segment);
                      return Norm2(d1.data(), dim);
                    },
                    lo, hi, points);
}

double GeometricPath::ComputeSegmentLength(double a, double b) const {
  // Only a backward stretch reuses the knot lengths: forwards (a <= b) the
  // knots found below always give kb >= ka - 1, and the stretch is
  // integrated whole.
  if (a <= b) return approximateSegmentLength(a, b);
  const auto& ps = Parameters;
  const long last = static_cast<long>(ps.size()) - 1;
  const long kb = static_cast<long>(std::upper_bound(ps.begin(), ps.end(), b) - ps.begin()) - 1;
  long ka = static_cast<long>(std::lower_bound(ps.begin(), ps.end(), a) - ps.begin());
  if (ka > last) ka = last;
  if (kb >= 0 && kb < ka - 1) {
    return approximateSegmentLength(a, ps[static_cast<size_t>(ka)]) +
           (LengthAtParameter[static_cast<size_t>(kb)] - LengthAtParameter[static_cast<size_t>(ka)]) +
           approximateSegmentLength(ps[static_cast<size_t>(kb)], b);
  }
  return approximateSegmentLength(a, b);
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// Whether the processor and the system run AVX (four doubles a register).
bool HasAvx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}
#else
bool HasAvx() { return false; }
#endif

}  // namespace

void GeometricPath::SegmentLengths(const double* us, size_t count, double* lengths) const {
  size_t i = 0;
  if (cubics.size() == dim && dim <= kSplineDims) {
    long segment = -1;
    // Four stretches side by side where the processor can, else two; any
    // group that does not fit goes on in smaller ones.
    if (HasAvx()) {
      for (; i + 4 < count; i += 4) {
        if (SideBySideLengths(us + i, 4, lengths + i, segment)) continue;
        for (size_t p = i; p < i + 4; p += 2) {
          if (SideBySideLengths(us + p, 2, lengths + p, segment)) continue;
          lengths[p] = ComputeSegmentLength(us[p], us[p + 1]);
          lengths[p + 1] = ComputeSegmentLength(us[p + 1], us[p + 2]);
        }
      }
    }
    for (; i + 2 < count; i += 2) {
      if (SideBySideLengths(us + i, 2, lengths + i, segment)) continue;
      lengths[i] = ComputeSegmentLength(us[i], us[i + 1]);
      lengths[i + 1] = ComputeSegmentLength(us[i + 1], us[i + 2]);
    }
  }
  for (; i + 1 < count; i++) lengths[i] = ComputeSegmentLength(us[i], us[i + 1]);
}

namespace {

// The stretches of SideBySideLengths, one a lane, ready for the quadrature:
// the middle and half width of each, the start of its knot segment and, for
// dimension k, the segment's c1, c2 and c3 of SegmentSpeeds at
// [k * lanes + lane].
struct SideBySide {
  static constexpr size_t kMaxLanes = 4;
  const GaussRule* rule = nullptr;
  double mid[kMaxLanes];
  double half[kMaxLanes];
  double x0[kMaxLanes];
  double c1[16 * kMaxLanes];
  double c2[16 * kMaxLanes];
  double c3[16 * kMaxLanes];
};

// Every component's size within NormUnscaled's range, so the norms needed no
// scaling: a square of at least 2^-999 is that of a component above 2^-500,
// one of at most 2^959 that of a component below 2^480, even as rounded.
// Zero components (which need no scaling either) take the stretches one at
// a time, and so does a component that is not a number, which makes the sum
// one whatever it made of the smallest and largest squares.
constexpr double kSmallestSquare = 0x1p-999;
constexpr double kLargestSquare = 0x1p959;

#if defined(__SSE2__)

// The weighted sum of the speeds at the quadrature nodes of two stretches,
// one in each lane, times the half width: the lengths, when every square
// was in range. D is the number of dimensions, or 0 for `dim` of them.
template <size_t D>
bool PairQuadrature(const SideBySide& in, size_t dim, double* lengths) {
  const size_t dims = D ? D : dim;
  const GaussRule& rule = *in.rule;
  const __m128d mid = _mm_loadu_pd(in.mid);
  const __m128d half = _mm_loadu_pd(in.half);
  const __m128d x0 = _mm_loadu_pd(in.x0);
  __m128d total = _mm_setzero_pd();
  __m128d low = _mm_set1_pd(std::numeric_limits<double>::infinity());
  __m128d high = _mm_setzero_pd();
  const size_t n = rule.nodes.size();
  for (size_t j = 0; j < n; j++) {
    const __m128d u = _mm_add_pd(mid, _mm_mul_pd(half, _mm_set1_pd(rule.nodes[j])));
    const __m128d dx = _mm_sub_pd(u, x0);
    __m128d squares = _mm_setzero_pd();
    for (size_t k = 0; k < dims; k++) {
      const __m128d d = _mm_add_pd(_mm_loadu_pd(in.c1 + 2 * k),
                                   _mm_mul_pd(dx, _mm_add_pd(_mm_loadu_pd(in.c2 + 2 * k),
                                                             _mm_mul_pd(_mm_loadu_pd(in.c3 + 2 * k), dx))));
      const __m128d square = _mm_mul_pd(d, d);
      low = _mm_min_pd(low, square);
      high = _mm_max_pd(high, square);
      squares = _mm_add_pd(squares, square);
    }
    total = _mm_add_pd(total, _mm_mul_pd(_mm_set1_pd(rule.weights[j]), _mm_sqrt_pd(squares)));
  }
  const __m128d unscaled =
      _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(low, _mm_set1_pd(kSmallestSquare)), _mm_cmple_pd(high, _mm_set1_pd(kLargestSquare))),
                 _mm_cmpord_pd(total, total));
  if (_mm_movemask_pd(unscaled) != 3) return false;
  _mm_storeu_pd(lengths, _mm_mul_pd(half, total));
  return true;
}

#endif

#if defined(__x86_64__) || defined(__i386__)

// PairQuadrature for four stretches, with AVX only (no fused multiply-add,
// so each lane rounds every product and sum as the single stretch does).
template <size_t D>
__attribute__((target("avx"))) bool QuadQuadrature(const SideBySide& in, size_t dim, double* lengths) {
  const size_t dims = D ? D : dim;
  const GaussRule& rule = *in.rule;
  const __m256d mid = _mm256_loadu_pd(in.mid);
  const __m256d half = _mm256_loadu_pd(in.half);
  const __m256d x0 = _mm256_loadu_pd(in.x0);
  __m256d total = _mm256_setzero_pd();
  __m256d low = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  __m256d high = _mm256_setzero_pd();
  const size_t n = rule.nodes.size();
  for (size_t j = 0; j < n; j++) {
    const __m256d u = _mm256_add_pd(mid, _mm256_mul_pd(half, _mm256_set1_pd(rule.nodes[j])));
    const __m256d dx = _mm256_sub_pd(u, x0);
    __m256d squares = _mm256_setzero_pd();
    for (size_t k = 0; k < dims; k++) {
      const __m256d d = _mm256_add_pd(
          _mm256_loadu_pd(in.c1 + 4 * k),
          _mm256_mul_pd(dx, _mm256_add_pd(_mm256_loadu_pd(in.c2 + 4 * k), _mm256_mul_pd(_mm256_loadu_pd(in.c3 + 4 * k), dx))));
      const __m256d square = _mm256_mul_pd(d, d);
      low = _mm256_min_pd(low, square);
      high = _mm256_max_pd(high, square);
      squares = _mm256_add_pd(squares, square);
    }
    total = _mm256_add_pd(total, _mm256_mul_pd(_mm256_set1_pd(rule.weights[j]), _mm256_sqrt_pd(squares)));
  }
  const __m256d unscaled = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(low, _mm256_set1_pd(kSmallestSquare), _CMP_GE_OQ),
                                                       _mm256_cmp_pd(high, _mm256_set1_pd(kLargestSquare), _CMP_LE_OQ)),
                                         _mm256_cmp_pd(total, total, _CMP_ORD_Q));
  if (_mm256_movemask_pd(unscaled) != 15) return false;
  _mm256_storeu_pd(lengths, _mm256_mul_pd(half, total));
  return true;
}

#endif

// The quadrature of SideBySideLengths for `lanes` stretches of `dim`
// dimensions; false when it cannot run them side by side here.
bool LanesQuadrature(const SideBySide& in, size_t lanes, size_t dim, double* lengths) {
#if defined(__x86_64__) || defined(__i386__)
  if (lanes == 4) {
    switch (dim) {
      case 1:
        return QuadQuadrature<1>(in, dim, lengths);
      case 2:
        return QuadQuadrature<2>(in, dim, lengths);
      case 3:
        return QuadQuadrature<3>(in, dim, lengths);
      default:
        return QuadQuadrature<0>(in, dim, lengths);
    }
  }
#endif
#if defined(__SSE2__)
  if (lanes == 2) {
    switch (dim) {
      case 1:
        return PairQuadrature<1>(in, dim, lengths);
      case 2:
        return PairQuadrature<2>(in, dim, lengths);
      case 3:
        return PairQuadrature<3>(in, dim, lengths);
      default:
        return PairQuadrature<0>(in, dim, lengths);
    }
  }
#endif
  (void)in, (void)dim, (void)lengths;
  return false;
}

}  // namespace

// Neighbouring stretches go through the quadrature side by side, one in each
// lane of the vector registers: every lane sees exactly the operations, in
// the same order, of approximateSegmentLength with the speeds of
// SegmentSpeeds.
bool GeometricPath::SideBySideLengths(const double* us, size_t lanes, double* lengths, long& segment) const {
  static_assert(kSplineDims <= 16, "SideBySide holds the coefficients of up to 16 dimensions");
  if (lanes > SideBySide::kMaxLanes) return false;
  for (size_t lane = 0; lane < lanes; lane++)
    if (!(us[lane] <= us[lane + 1])) return false;
  // Forwards lo is the start and hi the end of a stretch, and the sign is 1.
  const int points = QuadraturePoints(us[0], us[1]);
  for (size_t lane = 1; lane < lanes; lane++)
    if (QuadraturePoints(us[lane], us[lane + 1]) != points) return false;
  SideBySide in;
  GaussRule local;
  in.rule = &GaussRuleOf(points, local);
  const size_t n = in.rule->nodes.size();
  // The knot segment of each stretch: that of its first node, when its last
  // node lies below the next knot (the nodes ascend).
  const std::vector<double>& knots = Parameters;
  const long m = static_cast<long>(knots.size()) - 1;
  for (size_t lane = 0; lane < lanes; lane++) {
    in.mid[lane] = 0.5 * (us[lane] + us[lane + 1]);
    in.half[lane] = 0.5 * (us[lane + 1] - us[lane]);
    const double first = in.mid[lane] + in.half[lane] * in.rule->nodes[0];
    const double last = in.mid[lane] + in.half[lane] * in.rule->nodes[n - 1];
    const long s = piecewiseCubic::KnotSegment(knots, first, segment);
    if (s < 0 || s >= m || !(last < knots[static_cast<size_t>(s) + 1])) return false;
    segment = s;
    const auto at = static_cast<size_t>(s);
    in.x0[lane] = knots[at];
    for (size_t k = 0; k < dim; k++) {
      const auto& c = cubics[k]->coeffs[at];
      in.c1[k * lanes + lane] = c[1];
      in.c2[k * lanes + lane] = 2 * c[2];
      in.c3[k * lanes + lane] = 3 * c[3];
    }
  }
  return LanesQuadrature(in, lanes, dim, lengths);
}

std::pair<double, errors::Err> GeometricPath::CalculateUAtLength(double l) const {
  const double total = LengthAtParameter.back();
  if (l == 0) return {0, nullptr};
  if (l == total) return {1, nullptr};
  if (!(l >= 0 && l <= total))
    return {0, errors::ErrInternal("Param 'l' in CalculateUAtLength is outside the bounds of the geometric path.")};
  const auto& lengths = LengthAtParameter;
  size_t k = static_cast<size_t>(std::upper_bound(lengths.begin(), lengths.end(), l) - lengths.begin()) - 1;
  // l < total, so a knot beyond k exists.
  if (k + 1 >= Parameters.size()) k = Parameters.size() - 2;
  const double base = lengths[k];
  return utils::FindRootBisect([this, k, base, l](double u) { return ComputeSegmentLength(Parameters[k], u) - (l - base); },
                               Parameters[k], Parameters[k + 1], 2e-12, 1024);
}

}  // namespace stream
