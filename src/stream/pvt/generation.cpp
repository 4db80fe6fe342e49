#include "stream/pvt/generation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "logging/log.h"
#include "stream/pvt/path.h"
#include "stream/pvt/solvers.h"
#include "stream/pvt/transform.h"
#include "utils/helpers.h"

namespace stream {

namespace {

const std::map<std::string, std::string>& WorkingUnitsTable() {
  static const std::map<std::string, std::string>& table = *new const std::map<std::string, std::string>{
      {"Length", "Length:millimetres"},
      {"Angle", "Angle:radians"},
      {"Velocity", "Velocity:millimetres per second"},
      {"Angular Velocity", "Angular Velocity:radians per second"},
      {"Acceleration", "Acceleration:millimetres per second squared"},
      {"Angular Acceleration", "Angular Acceleration:radians per second squared"},
      {"Time", "Time:seconds"},
  };  // never freed
  return table;
}

const std::string& LookUpOrEmpty(const std::map<std::string, std::string>& table, const std::string& key) {
  static const std::string& empty = *new const std::string();  // never freed
  auto it = table.find(key);
  return it == table.end() ? empty : it->second;
}

// A tridiagonal system of n rows (n >= 2): lower[r - 1], diag[r] and
// upper[r] around column r of row r, and the right-hand side x, which the
// solution replaces. The arrays start uninitialised: each system below
// writes every entry it has.
struct TridiagonalSystem {
  explicit TridiagonalSystem(size_t n)
      : rows(n),
        lower(std::make_unique_for_overwrite<double[]>(n - 1)),
        diag(std::make_unique_for_overwrite<double[]>(n)),
        upper(std::make_unique_for_overwrite<double[]>(n - 1)),
        x(std::make_unique_for_overwrite<double[]>(n)) {}

  std::string Solve() { return SolveTridiagonal(rows, lower.get(), diag.get(), upper.get(), x.get()); }

  size_t rows;
  std::unique_ptr<double[]> lower, diag, upper, x;
};

errors::Err NoPvtSolution(const char* logFormat, const std::string& why) {
  logging::Printf(logFormat, why.c_str());
  return errors::ErrPvtSequenceGenerationFailed("Input has no possible solution.");
}

}  // namespace

const std::string& workingUnit(const std::string& dimension) {
  return LookUpOrEmpty(WorkingUnitsTable(), dimension);
}

// ---- units ---------------------------------------------------------------------------------

namespace {

std::string MeasurementUnitName(const dto::Measurement& m) { return m.unit.value_or(""); }

// The unit of the first point, in order, that has a time.
std::pair<std::string, errors::Err> TimeUnitOfPoints(const PartialPointRefs& points) {
  for (const dto::AsciiPvtPartialPoint* p : points)
    if (p->time) return {MeasurementUnitName(*p->time), nullptr};
  return {"", errors::ErrInvalidArgument("No time data found in the input.")};
}

}  // namespace

namespace {

// The working unit of the last unit looked up and the conversion into it:
// the points of a sequence nearly always share their units, so each
// distinct run of one unit asks the registry once.
struct WorkingUnitCache {
  std::string unit;
  const std::string* target = nullptr;
  bool isTarget = false;  // unit is the working unit itself
  ioc::StaticConversion conversion;
};

// Puts m in the working unit of its dimension, in place. On failure only
// an absent unit may have become an empty one.
errors::Err ToWorkingUnit(dto::Measurement& m, const ioc::Units& units, WorkingUnitCache* cache = nullptr) {
  if (!m.unit) m.unit.emplace();
  const std::string& unit = *m.unit;
  WorkingUnitCache single;
  if (!cache) cache = &single;
  if (!cache->target || cache->unit != unit) {
    cache->target = nullptr;
    auto [dimension, dimErr] = units.GetDimensionName(unit);
    if (dimErr) return dimErr;
    const std::string& target = workingUnit(dimension);
    auto [conversion, convErr] = units.GetStaticConversion(unit, target);
    if (convErr) return convErr;
    cache->unit = unit;
    cache->target = &target;
    cache->isTarget = unit == target;
    cache->conversion = conversion;
  }
  const std::string& target = *cache->target;
  auto [value, convErr] = cache->conversion.Apply(m.value, units, unit, target);
  if (convErr) return convErr;
  m.value = value;
  if (!cache->isTarget) m.unit = target;
  return nullptr;
}

}  // namespace

std::pair<dto::Measurement, errors::Err> convertMeasurementToWorkingUnits(const dto::Measurement& m,
                                                                          const ioc::Units& units) {
  dto::Measurement r;
  r.value = m.value;
  r.unit = m.unit.value_or("");
  if (auto err = ToWorkingUnit(r, units)) return {{}, err};
  return {r, nullptr};
}

namespace {

// Converts the points of a sequence one at a time, in order, remembering
// the conversions of the units met so far.
class PointConverter {
 public:
  explicit PointConverter(const ioc::Units& units) : units_(units) {}

  errors::Err operator()(dto::AsciiPvtPartialPoint& p) {
    if (auto err = ConvertList(p.positions, positionUnits_)) return err;
    if (auto err = ConvertList(p.velocities, velocityUnits_)) return err;
    if (p.time) {
      if (auto err = ToWorkingUnit(*p.time, units_, &timeUnits_)) return err;
    }
    return nullptr;
  }

 private:
  errors::Err ConvertList(std::vector<dto::nullable<dto::Measurement>>& list, WorkingUnitCache& cache) {
    for (auto& entry : list) {
      if (!entry) continue;
      if (auto err = ToWorkingUnit(*entry, units_, &cache)) return err;
    }
    return nullptr;
  }

  const ioc::Units& units_;
  WorkingUnitCache positionUnits_, velocityUnits_, timeUnits_;
};

}  // namespace

errors::Err convertPointsToWorkingUnits(const PartialPointRefs& points, const ioc::Units& units) {
  PointConverter convert(units);
  for (dto::AsciiPvtPartialPoint* p : points)
    if (auto err = convert(*p)) return err;
  return nullptr;
}

std::pair<transposedData, errors::Err> convertAndTransposePoints(const PartialPointRefs& points,
                                                                 const ioc::Units& units, bool optionalVelocities) {
  PointConverter convert(units);
  return transposePoints(points, optionalVelocities,
                         [&convert](dto::AsciiPvtPartialPoint& p) { return convert(p); });
}

std::pair<std::vector<std::string>, errors::Err> getVelocityUnitsForOptionalSequence(
    const PartialPointRefs& points, const std::vector<std::string>& positionUnits, const ioc::Units& units) {
  const size_t axes = positionUnits.size();
  std::vector<std::optional<std::string>> found(axes);
  size_t missing = axes;
  // One walk checks every point and looks for the units until each axis
  // has one.
  for (size_t i = 0; i < points.size(); i++) {
    const auto& velocities = points[i]->velocities;
    if (velocities.size() > axes)
      return {{}, errors::ErrInvalidArgument("Point at index " + std::to_string(i) + " has " +
                                             std::to_string(velocities.size()) +
                                             " velocity values but the first point has only " +
                                             std::to_string(axes) + " position values.")};
    for (size_t k = 0; k < velocities.size() && missing > 0; k++) {
      if (found[k] || !velocities[k]) continue;
      const std::optional<std::string>& unit = velocities[k]->unit;
      if (!unit || unit->empty()) continue;
      found[k] = *unit;
      missing--;
    }
  }
  std::vector<std::string> result(axes);
  for (size_t k = 0; k < axes; k++) {
    if (found[k]) {
      result[k] = std::move(*found[k]);
      continue;
    }
    auto [unit, err] = getComplimentaryUnit(positionUnits[k], units);
    if (err) return {{}, err};
    result[k] = unit;
  }
  return {std::move(result), nullptr};
}

std::pair<sequenceUnits, errors::Err> getUnitsFromVelocitiesData(const PartialPointRefs& points,
                                                                 const ioc::Units& units) {
  if (points.empty()) return {{}, errors::ErrInvalidArgument("No points provided for velocity generation.")};
  sequenceUnits r;
  for (const auto& position : points[0]->positions) {
    if (!position)
      return {{}, errors::ErrInvalidArgument("Points must have positions defined for velocity generation.")};
    r.positionUnits.push_back(MeasurementUnitName(*position));
  }
  auto [velocityUnits, velErr] = getVelocityUnitsForOptionalSequence(points, r.positionUnits, units);
  if (velErr) return {{}, velErr};
  r.velocityUnits = std::move(velocityUnits);
  auto [timeUnit, timeErr] = TimeUnitOfPoints(points);
  if (timeErr) return {{}, timeErr};
  r.timeUnit = timeUnit;
  return {std::move(r), nullptr};
}

std::pair<sequenceUnits, errors::Err> getUnitsFromPositionsData(const PartialPointRefs& points,
                                                                const ioc::Units& units) {
  if (points.empty()) return {{}, errors::ErrInvalidArgument("No points provided for position generation.")};
  sequenceUnits r;
  for (const auto& velocity : points[0]->velocities) {
    if (!velocity)
      return {{}, errors::ErrInvalidArgument("Points must have velocities defined for position generation.")};
    const std::string unit = MeasurementUnitName(*velocity);
    auto [dimension, dimErr] = units.GetDimensionName(unit);
    if (dimErr) return {{}, dimErr};
    auto [positionUnit, err] = units.GetScaledUnitForDimension(complementaryDimension(dimension), unit);
    if (err) return {{}, err};
    r.velocityUnits.push_back(unit);
    r.positionUnits.push_back(positionUnit);
  }
  auto [timeUnit, timeErr] = TimeUnitOfPoints(points);
  if (timeErr) return {{}, timeErr};
  r.timeUnit = timeUnit;
  return {std::move(r), nullptr};
}

std::pair<sequenceUnits, errors::Err> getUnitsFromPositionSequences(const PartialPointRefs& points,
                                                                    const ioc::Units& units) {
  if (points.empty())
    return {{}, errors::ErrInvalidArgument("No points provided for velocity and time generation.")};
  sequenceUnits r;
  for (const auto& position : points[0]->positions) {
    if (!position)
      return {{},
              errors::ErrInvalidArgument("Points must have positions defined for velocity and time generation.")};
    const std::string unit = MeasurementUnitName(*position);
    auto [velocityUnit, err] = getComplimentaryUnit(unit, units);
    if (err) return {{}, err};
    r.positionUnits.push_back(unit);
    r.velocityUnits.push_back(velocityUnit);
  }
  r.timeUnit = workingUnit("Time");
  return {std::move(r), nullptr};
}

std::pair<dto::AsciiMeasurementSequence, errors::Err> convertMeasurementSequence(
    const dto::AsciiMeasurementSequence& sequence, const ioc::Units& units, const std::string& unit) {
  dto::AsciiMeasurementSequence r;
  r.unit = unit;
  const std::string from = sequence.unit.value_or("");
  if (sequence.values.empty()) return {std::move(r), nullptr};
  auto [conversion, lookupErr] = units.GetStaticConversion(from, unit);
  if (lookupErr) return {{}, lookupErr};
  r.values.resize(sequence.values.size());
  for (size_t i = 0; i < sequence.values.size(); i++) {
    auto [converted, err] = conversion.Apply(sequence.values[i], units, from, unit);
    if (err) return {{}, err};
    r.values[i] = converted;
  }
  return {std::move(r), nullptr};
}

double calculateDeltaPositions(double v, double c, double d, double dt) { return v * dt + c * dt * dt + d * dt * dt * dt; }

std::pair<std::vector<double>, errors::Err> generateVelocitiesContinuousAcceleration(
    std::span<const double> p, std::span<const double> t, double vStart, double vEnd) {
  const size_t n = p.size();
  if (n < 2 || t.size() != n)
    return {{}, NoPvtSolution("GenerateVelocities failed to find solution to PVT path matrix: %s",
                           "the positions and times do not form a sequence of two or more points")};
  // Per segment i the unknowns v(i), c(i), d(i) of p[i] + v·τ + c·τ² + d·τ³;
  // the system is tridiagonal: row r holds lower[r - 1], diag[r] and
  // upper[r] around column r.
  const size_t size = 3 * (n - 1);
  TridiagonalSystem system(size);
  double* lower = system.lower.get();
  double* diag = system.diag.get();
  double* upper = system.upper.get();
  double* x = system.x.get();
  diag[0] = 1;
  upper[0] = 0;
  x[0] = vStart;
  for (size_t i = 0; i + 1 < n; i++) {
    const double dt = t[i + 1];
    const double dp = p[i + 1] - p[i];
    const size_t r = 3 * i;
    // End position of the segment.
    lower[r] = dt;
    diag[r + 1] = dt * dt;
    upper[r + 1] = dt * dt * dt;
    x[r + 1] = dp;
    if (i + 2 < n) {
      // Velocity continuity at point i + 1, v(i) eliminated.
      lower[r + 1] = dt;
      diag[r + 2] = 2 * dt * dt;
      upper[r + 2] = -1;
      x[r + 2] = -dp / dt;
      // Acceleration continuity at point i + 1.
      lower[r + 2] = dt;
      diag[r + 3] = 1 / dt;
      upper[r + 3] = -1;
      x[r + 3] = dp / (dt * dt);
    } else {
      // End velocity.
      lower[r + 1] = dt;
      diag[r + 2] = 2 * dt * dt;
      x[r + 2] = vEnd - dp / dt;
    }
  }
  if (std::string why = system.Solve(); !why.empty())
    return {{}, NoPvtSolution("GenerateVelocities failed to find solution to PVT path matrix: %s", why)};
  std::vector<double> v(n);
  v[0] = vStart;
  v[n - 1] = vEnd;
  for (size_t i = 1; i + 1 < n; i++) v[i] = x[3 * i];
  return {std::move(v), nullptr};
}

std::pair<std::vector<double>, errors::Err> generatePositionsContinuousAcceleration(
    const std::vector<double>& w, const std::vector<double>& t, double start, double /*end*/) {
  const size_t n = w.size();
  if (n < 2 || t.size() != n)
    return {{}, NoPvtSolution("GeneratePositions failed to find solution to PVT path matrix: %s",
                           "the velocities and times do not form a sequence of two or more points")};
  // Per segment i the unknowns c(i), d(i) of w[i] + 2c·τ + 3d·τ²; the
  // system is tridiagonal as above.
  const size_t size = 2 * (n - 1);
  TridiagonalSystem system(size);
  double* lower = system.lower.get();
  double* diag = system.diag.get();
  double* upper = system.upper.get();
  double* x = system.x.get();
  std::fill_n(upper, size - 1, 0.0);  // the system has nothing above the diagonal
  diag[0] = 1;
  x[0] = start;
  for (size_t i = 0; i + 1 < n; i++) {
    const double dt = t[i + 1];
    const double dw = w[i + 1] - w[i];
    const size_t r = 2 * i;
    // End velocity of the segment.
    lower[r] = 2 * dt;
    diag[r + 1] = 3 * dt * dt;
    x[r + 1] = dw;
    if (i + 2 < n) {
      // Acceleration continuity at point i + 1.
      lower[r + 1] = 1.5 * dt;
      diag[r + 2] = -1;
      x[r + 2] = -dw / (2 * dt);
    }
  }
  if (std::string why = system.Solve(); !why.empty())
    return {{}, NoPvtSolution("GeneratePositions failed to find solution to PVT path matrix: %s", why)};
  std::vector<double> positions(n);
  positions[0] = start;
  for (size_t i = 0; i + 1 < n; i++)
    positions[i + 1] = positions[i] + calculateDeltaPositions(w[i], x[2 * i], x[2 * i + 1], t[i + 1]);
  if (!std::isfinite(positions[n - 1]))
    return {{}, NoPvtSolution("GeneratePositions failed to find solution to PVT path matrix: %s",
                           "the positions are not finite")};
  return {std::move(positions), nullptr};
}

}  // namespace stream

// ---- velocities and times along a path -----------------------------------------------

namespace stream {

namespace {

std::string FormatVelocityVector(const std::vector<double>& v) {
  std::string s = "[";
  char buf[32];
  for (size_t i = 0; i < v.size(); i++) {
    std::snprintf(buf, sizeof buf, "%s%g", i ? " " : "", v[i]);
    s += buf;
  }
  return s + "]";
}

size_t DistinctAxes(const std::vector<int>& axes) {
  std::vector<int> sorted = axes;
  std::sort(sorted.begin(), sorted.end());
  return static_cast<size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

}  // namespace

criticalPoints generateCalculationPoints(const std::vector<double>& us, const GeometricPath& path) {
  criticalPoints r;
  const size_t n = us.size();
  if (n == 0) return r;
  // The dense samples: 0, then nine evenly spaced points between
  // neighbouring parameters and the next parameter. Every interval of them
  // is examined once, from left to right: the points found in it go between
  // its ends, and the walk goes on from its right end.
  std::vector<double>& samples = r.uCritical;
  samples.reserve(10 * (n - 1) + 1);
  samples.push_back(0);
  std::vector<CriticalPoint> found;
  const size_t dim = path.Dim();
  std::vector<double> ta(dim), tb(dim);
  long segment = -1;
  path.DxDlInto(0, ta.data(), segment);
  double a = 0;
  auto walkTo = [&](double b) {
    path.DxDlInto(b, tb.data(), segment);
    found.clear();
    for (size_t d = 0; d < dim; d++) {
      if (!(ta[d] * tb[d] < 0)) continue;
      const interpolator& axis = *path.Interpolators[d];
      auto [root, err] =
          utils::FindRootBisect([&axis](double u) { return axis.PredictDerivative(u); }, a, b, 2e-12, 256);
      if (!err) found.push_back({static_cast<int>(d), root});
    }
    if (!found.empty()) {
      std::stable_sort(found.begin(), found.end(),
                       [](const CriticalPoint& x, const CriticalPoint& y) { return x.u < y.u; });
      size_t c = samples.size() - 1;
      for (const CriticalPoint& cp : found) {
        if (std::fabs(samples[c] - cp.u) < 1e-9) {
          r.reversals[c].push_back(cp.dim);
        } else {
          samples.push_back(cp.u);
          c++;
          r.reversals[c].push_back(cp.dim);
        }
      }
    }
    samples.push_back(b);
    ta.swap(tb);
    a = b;
  };
  for (size_t i = 0; i + 1 < n; i++) {
    const double step = (us[i + 1] - us[i]) / 10;
    for (int k = 1; k <= 9; k++) walkTo(us[i] + k * step);
    walkTo(us[i + 1]);
  }
  return r;
}

std::pair<pathMotion, errors::Err> planMotionAlongPath(const std::vector<dto::AsciiMeasurementSequence>& positions,
                                                       double vmax, double a,
                                                       std::optional<int32_t> resampleNumber) {
  if (positions.empty()) return {{}, errors::ErrInvalidArgument("Request must contain positions.")};
  // Without a positive speed and acceleration no time is finite.
  if (!(vmax > 0 && std::isfinite(vmax)))
    return {{}, errors::ErrInvalidArgument("Target speed must be greater than 0.")};
  if (!(a > 0 && std::isfinite(a)))
    return {{}, errors::ErrInvalidArgument("Target acceleration must be greater than 0.")};
  if (resampleNumber && *resampleNumber <= 0)
    return {{}, errors::ErrInvalidArgument("Resample number must be greater than 0.")};
  if (resampleNumber && *resampleNumber > kMaxResampleNumber)
    return {{}, errors::ErrInvalidArgument("Resample number must not be greater than " +
                                           std::to_string(kMaxResampleNumber) + ".")};
  auto [path, pathErr] = NewGeometricPath(positions, interpolatorForNumPoints(positions[0].values.size()));
  if (pathErr) return {{}, pathErr};
  const size_t dim = path->Dim();

  // The sample parameters: the knots themselves, or those resampled.
  std::vector<double> resampled;
  if (resampleNumber && *resampleNumber == 1) {
    resampled = {1};
  } else if (resampleNumber) {
    const auto count = static_cast<size_t>(*resampleNumber);
    const double total = path->LengthAtParameter.back();
    resampled.assign(count, 0.0);
    resampled[count - 1] = 1;
    for (size_t i = 1; i + 1 < count; i++) {
      auto [u, err] = path->CalculateUAtLength(total * static_cast<double>(i) / static_cast<double>(count - 1));
      if (err) return {{}, err};
      resampled[i] = u;
    }
  }
  const std::vector<double>& us = resampleNumber ? resampled : path->Parameters;

  const criticalPoints calc = generateCalculationPoints(us, *path);
  const std::vector<double>& U = calc.uCritical;
  const size_t M = U.size() - 1;
  std::vector<double> s(M);
  path->SegmentLengths(U.data(), U.size(), s.data());

  std::vector<double> v(M + 1, vmax);
  v[0] = 0;
  v[M] = 0;
  std::vector<double> curvature(dim);
  long segment = -1;
  // The reversals walked from the last one down along with i.
  auto rev = calc.reversals.rbegin();
  for (size_t i = M - 1; i >= 1 && i < M; i--) {
    v[i] = std::min(v[i], std::sqrt(v[i + 1] * v[i + 1] + 2 * a * s[i]));
    while (rev != calc.reversals.rend() && rev->first > i) ++rev;
    // A full stop where every axis reverses, and also where the path's
    // direction is undefined because every axis stands still: a reversal
    // that falls exactly on a calculation point shows no change of sign.
    const bool allReverse = rev != calc.reversals.rend() && rev->first == i && DistinctAxes(rev->second) == dim;
    if (allReverse || path->D2xDl2Into(U[i], curvature.data(), segment) < zeroSpeedThreshold) {
      v[i] = std::min(v[i], 0.0);
    } else {
      const double k = Norm2(curvature);
      if (k * k != 0) {
        // The speed allowed by the curvature, (a/k)^(1/2), only where it may
        // fall below the speed planned so far: two square roots are within
        // a few units of the last place of pow's fourth root, far from the
        // margin, so pow is skipped only where min would keep v[i].
        const double ratio = a * a / (k * k);
        if (!(std::sqrt(std::sqrt(ratio)) > v[i] * (1 + 0x1p-40))) v[i] = std::min(v[i], std::pow(ratio, 0.25));
      }
    }
  }

  pathMotion out;
  out.positions.assign(dim, std::vector<double>(us.size(), 0.0));
  out.velocities.assign(dim, std::vector<double>(us.size(), 0.0));
  out.times.assign(us.size(), 0.0);
  // The position and velocity at the output point idx.
  std::vector<double> position(dim), velocity(dim);
  segment = -1;
  const GeometricPath& geometry = *path;
  auto addPointAtIdx = [&](size_t idx, double u, double speed, double time) {
    geometry.PositionInto(u, position.data(), segment);
    geometry.DxDlInto(u, velocity.data(), segment);
    for (size_t k = 0; k < dim; k++) {
      velocity[k] *= speed;
      out.positions[k][idx] = position[k];
      out.velocities[k][idx] = velocity[k];
    }
    out.times[idx] = time;
  };

  addPointAtIdx(0, us[0], v[0], 0);
  double t = 0;
  size_t j = 1;
  for (size_t i = 1; i <= M; i++) {
    v[i] = std::min(v[i], std::sqrt(v[i - 1] * v[i - 1] + 2 * a * s[i - 1]));
    const double vavg = (v[i - 1] + v[i]) * 0.5;
    t += vavg == 0 ? std::sqrt(s[i - 1] / a) : s[i - 1] / vavg;
    if (j < us.size() && U[i] >= us[j]) {
      addPointAtIdx(j, U[i], v[i], t);
      if (j <= 4 && logging::Enabled()) logging::Printf("%s %f", FormatVelocityVector(velocity).c_str(), t);
      j++;
    }
  }
  if (j != us.size())
    return {{}, errors::ErrInternal("The planned motion missed some of the points to output.")};
  return {std::move(out), nullptr};
}

}  // namespace stream
