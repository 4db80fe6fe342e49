#include "stream/pvt/solvers.h"

#include <lapacke.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace stream {

BandMatrix::BandMatrix(size_t n, size_t kl, size_t ku)
    : n_(n), kl_(kl), ku_(ku), band_(n * (kl + ku + 1), 0.0) {}

double& BandMatrix::At(size_t row, size_t col) {
  if (row >= n_ || col >= n_ || col + kl_ < row || row + ku_ < col)
    throw std::out_of_range("band matrix entry outside the band");
  return band_[row * (kl_ + ku_ + 1) + (col + kl_ - row)];
}

double BandMatrix::Get(size_t row, size_t col) const {
  if (row >= n_ || col >= n_ || col + kl_ < row || row + ku_ < col) return 0;
  return band_[row * (kl_ + ku_ + 1) + (col + kl_ - row)];
}

namespace {

std::string SolverCheckSolution(lapack_int info, const std::vector<double>& x) {
  if (info > 0) return "the matrix is singular (zero pivot at row " + std::to_string(info) + ")";
  if (info < 0) return "invalid argument " + std::to_string(-info) + " to the linear solver";
  for (double v : x)
    if (!std::isfinite(v)) return "the matrix is too ill-conditioned (the solution is not finite)";
  return {};
}

}  // namespace

std::string SolveTridiagonal(const BandMatrix& a, const std::vector<double>& b, std::vector<double>& x) {
  const size_t n = a.Size();
  if (b.size() != n) return "the right-hand side does not match the matrix";
  if (n == 0) {
    x.clear();
    return {};
  }
  std::vector<double> dl(n > 1 ? n - 1 : 1), d(n), du(n > 1 ? n - 1 : 1);
  for (size_t i = 0; i < n; i++) {
    d[i] = a.Get(i, i);
    if (i + 1 < n) {
      dl[i] = a.Get(i + 1, i);
      du[i] = a.Get(i, i + 1);
    }
  }
  x = b;
  const lapack_int info = LAPACKE_dgtsv(LAPACK_COL_MAJOR, static_cast<lapack_int>(n), 1, dl.data(), d.data(),
                                        du.data(), x.data(), static_cast<lapack_int>(n));
  return SolverCheckSolution(info, x);
}

namespace {

// The band of an n×n matrix in LAPACK's layout for the LU factorisation
// with partial pivoting: column-major, kl rows on top for the fill-in,
// entry (i, j) at row kl + ku + i - j of column j.
class LuBand {
 public:
  LuBand(size_t n, size_t kl, size_t ku) : kl_(kl), ku_(ku), ld_(2 * kl + ku + 1), ab_(ld_ * n, 0.0) {}
  double& operator()(size_t i, size_t j) { return ab_[j * ld_ + (kl_ + ku_ + i - j)]; }
  // The stored entry at (row, column) of the storage itself.
  double& Stored(size_t row, size_t j) { return ab_[j * ld_ + row]; }
  size_t Rows() const { return ld_; }

 private:
  size_t kl_, ku_, ld_;
  std::vector<double> ab_;
};

// The LU factorisation of the band with partial pivoting and the solution
// of one right-hand side, step for step as LAPACK's reference dgbtf2 and
// dgbtrs (with the reference BLAS idamax, dswap, dscal, dger and dtbsv) do
// it, so that every product and sum is rounded the same: 0 on success, else
// the 1-based column of the first zero pivot (the factorisation goes on,
// the solution is not computed).
long SolveLuBand(LuBand& ab, size_t n, size_t kl, size_t ku, std::vector<double>& x) {
  const size_t kv = ku + kl;
  std::vector<size_t> pivots(n);
  long info = 0;
  size_t ju = 0;  // the last column the pivot rows reach, 0-based
  for (size_t j = 0; j < n; j++) {
    // Clears the fill-in of the column that enters the band.
    if (j + kv < n)
      for (size_t i = 0; i < kl; i++) ab.Stored(i, j + kv) = 0;
    const size_t km = std::min(kl, n - 1 - j);
    // The first entry of largest size among the diagonal and the km below.
    size_t jp = 0;
    double largest = std::fabs(ab.Stored(kv, j));
    for (size_t i = 1; i <= km; i++) {
      if (std::fabs(ab.Stored(kv + i, j)) > largest) {
        jp = i;
        largest = std::fabs(ab.Stored(kv + i, j));
      }
    }
    pivots[j] = j + jp;
    if (ab.Stored(kv + jp, j) != 0) {
      ju = std::max(ju, std::min(j + ku + jp, n - 1));
      if (jp != 0)
        for (size_t c = j; c <= ju; c++) std::swap(ab(j + jp, c), ab(j, c));
      if (km > 0) {
        const double scale = 1 / ab.Stored(kv, j);
        for (size_t i = 1; i <= km; i++) ab.Stored(kv + i, j) = scale * ab.Stored(kv + i, j);
        // The trailing band less the multipliers times the pivot row.
        for (size_t c = j + 1; c <= ju; c++) {
          const double y = ab(j, c);
          if (y == 0) continue;
          const double temp = -1.0 * y;
          for (size_t i = 1; i <= km; i++) ab(j + i, c) = ab(j + i, c) + ab.Stored(kv + i, j) * temp;
        }
      }
    } else if (info == 0) {
      info = static_cast<long>(j) + 1;
    }
  }
  if (info != 0) return info;
  // L·y = b, the rows swapped as the factorisation swapped them.
  if (kl > 0) {
    for (size_t j = 0; j + 1 < n; j++) {
      const size_t lm = std::min(kl, n - 1 - j);
      if (pivots[j] != j) std::swap(x[pivots[j]], x[j]);
      if (x[j] == 0) continue;
      const double temp = -1.0 * x[j];
      for (size_t i = 1; i <= lm; i++) x[j + i] = x[j + i] + ab.Stored(kv + i, j) * temp;
    }
  }
  // U·x = y from the last row up; U has kl + ku super-diagonals.
  for (size_t j = n; j-- > 0;) {
    if (x[j] == 0) continue;
    x[j] = x[j] / ab.Stored(kv, j);
    const double temp = x[j];
    const size_t first = j > kv ? j - kv : 0;
    for (size_t i = j; i-- > first;) x[i] = x[i] - temp * ab(i, j);
  }
  return 0;
}

}  // namespace

std::string SolveBanded(const BandMatrix& a, const std::vector<double>& b, std::vector<double>& x) {
  const size_t n = a.Size();
  if (b.size() != n) return "the right-hand side does not match the matrix";
  if (n == 0) {
    x.clear();
    return {};
  }
  const size_t kl = a.Lower();
  const size_t ku = a.Upper();
  LuBand ab(n, kl, ku);
  // As LAPACKE does, a matrix or right-hand side holding NaN is refused
  // as the 6th or the 9th argument of dgbsv.
  bool nan = false;
  for (size_t j = 0; j < n; j++) {
    const size_t first = j > ku ? j - ku : 0;
    const size_t last = std::min(n - 1, j + kl);
    for (size_t i = first; i <= last; i++) {
      const double v = a.Get(i, j);
      nan = nan || std::isnan(v);
      ab(i, j) = v;
    }
  }
  if (nan) return SolverCheckSolution(-6, x);
  for (double v : b)
    if (std::isnan(v)) return SolverCheckSolution(-9, x);
  x = b;
  return SolverCheckSolution(static_cast<lapack_int>(SolveLuBand(ab, n, kl, ku, x)), x);
}

double Norm2Scaled(const double* v, size_t n) {
  if (n == 0) return 0;
  const auto rows = static_cast<lapack_int>(n);
  return LAPACKE_dlange_work(LAPACK_COL_MAJOR, 'F', rows, 1, v, rows, nullptr);
}

namespace {

// P_n(x) and P_n'(x), by the three-term recurrence.
std::pair<double, double> Legendre(int n, double x) {
  double p0 = 1, p1 = x;
  for (int k = 2; k <= n; k++) {
    const double p2 = ((2.0 * k - 1) * x * p1 - (k - 1.0) * p0) / k;
    p0 = p1;
    p1 = p2;
  }
  return {p1, n * (x * p1 - p0) / (x * x - 1)};
}

// Nodes are the roots of the Legendre polynomial P_n, found by Newton's
// method from the usual cosine estimates; the weights are
// 2 / ((1 - x²) P_n'(x)²).
GaussRule MakeGaussRule(int n) {
  GaussRule r;
  r.nodes.resize(static_cast<size_t>(n));
  r.weights.resize(static_cast<size_t>(n));
  const int half = (n + 1) / 2;
  for (int i = 0; i < half; i++) {
    double x = std::cos(M_PI * (i + 0.75) / (n + 0.5));
    for (int iter = 0; iter < 100; iter++) {
      const auto [p, dp] = Legendre(n, x);
      const double dx = p / dp;
      x -= dx;
      if (std::fabs(dx) <= 1e-16) break;
    }
    // Derivative at the converged root for the weight.
    const double dp = Legendre(n, x).second;
    const double w = 2 / ((1 - x * x) * dp * dp);
    const auto lo = static_cast<size_t>(i);
    const auto hi = static_cast<size_t>(n - 1 - i);
    r.nodes[lo] = -x;
    r.nodes[hi] = x;
    r.weights[lo] = w;
    r.weights[hi] = w;
  }
  if (n % 2 == 1) r.nodes[static_cast<size_t>(n / 2)] = 0;
  return r;
}

constexpr int kCachedGaussRules = 256;

const GaussRule& CachedGaussRule(int n) {
  static std::array<std::once_flag, kCachedGaussRules + 1> once;
  static std::array<GaussRule, kCachedGaussRules + 1> rules;
  std::call_once(once[static_cast<size_t>(n)], [n] { rules[static_cast<size_t>(n)] = MakeGaussRule(n); });
  return rules[static_cast<size_t>(n)];
}

}  // namespace

const GaussRule& GaussRuleOf(int n, GaussRule& local) {
  if (n < 1) n = 1;
  if (n <= kCachedGaussRules) return CachedGaussRule(n);
  local = MakeGaussRule(n);
  return local;
}

}  // namespace stream
