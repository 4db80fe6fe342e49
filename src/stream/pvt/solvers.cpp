/*
 * Solves tridiagonal and banded linear systems through LAPACK, and supplies a scaled vector norm
 * and Gauss-Legendre quadrature rules. The solvers return an empty string on success and a message
 * otherwise. The matrix overloads copy their input first, because LAPACK overwrites the diagonals
 * and the right-hand side, which becomes the solution. Quadrature rules up to a fixed size are
 * computed once and shared between threads.
 */
#include "stream/pvt/solvers.h"

#include <lapacke.h>

#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace stream {

BandMatrix::BandMatrix(size_t n, size_t kl, size_t ku)
    : n_(n), kl_(kl), ku_(ku), band_(n * (kl + ku + 1), 0.0) {}

void BandMatrix::OutsideBand() { throw std::out_of_range("band matrix entry outside the band"); }

namespace {

std::string SolverCheckSolution(lapack_int info, const double* x, size_t n) {
  if (info > 0) return "the matrix is singular (zero pivot at row " + std::to_string(info) + ")";
  if (info < 0) return "invalid argument " + std::to_string(-info) + " to the linear solver";
  // LAPACK reports only exactly zero pivots; a tiny one can still overflow the solution to
  // infinity or NaN with info 0.
  for (size_t i = 0; i < n; i++)
    if (!std::isfinite(x[i])) return "the matrix is too ill-conditioned (the solution is not finite)";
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
  // With n = 1 the off-diagonals keep one unused element, the length the vector overload checks
  // for.
  std::vector<double> dl(n > 1 ? n - 1 : 1), d(n), du(n > 1 ? n - 1 : 1);
  for (size_t i = 0; i < n; i++) {
    d[i] = a.Get(i, i);
    if (i + 1 < n) {
      dl[i] = a.Get(i + 1, i);
      du[i] = a.Get(i, i + 1);
    }
  }
  x = b;
  return SolveTridiagonal(dl, d, du, x);
}

std::string SolveTridiagonal(std::vector<double>& dl, std::vector<double>& d, std::vector<double>& du,
                             std::vector<double>& bx) {
  const size_t n = d.size();
  const size_t off = n > 1 ? n - 1 : 1;
  if (bx.size() != n) return "the right-hand side does not match the matrix";
  if (n == 0) return {};
  if (dl.size() != off || du.size() != off) return "the diagonals do not match the matrix";
  return SolveTridiagonal(n, dl.data(), d.data(), du.data(), bx.data());
}

std::string SolveTridiagonal(size_t n, double* dl, double* d, double* du, double* bx) {
  if (n == 0) return {};
  const lapack_int info =
      LAPACKE_dgtsv(LAPACK_COL_MAJOR, static_cast<lapack_int>(n), 1, dl, d, du, bx, static_cast<lapack_int>(n));
  return SolverCheckSolution(info, bx, n);
}

std::string SolveBanded(const BandMatrix& a, const std::vector<double>& b, std::vector<double>& x) {
  const size_t n = a.Size();
  if (b.size() != n) return "the right-hand side does not match the matrix";
  if (n == 0) {
    x.clear();
    return {};
  }
  const size_t kl = a.Lower();
  const size_t ku = a.Upper();
  // LAPACK's band layout: column-major, kl extra rows on top for the fill-in
  // of the factorisation, entry (i, j) at row kl + ku + i - j of column j.
  const size_t ldab = 2 * kl + ku + 1;
  std::vector<double> ab(ldab * n, 0.0);
  for (size_t j = 0; j < n; j++) {
    const size_t first = j > ku ? j - ku : 0;
    const size_t last = std::min(n - 1, j + kl);
    // With n = 5, kl = 1 and ku = 2, column 3 takes matrix rows 1 to 4 into band rows 1 to 4; band
    // row 0 stays free for fill-in.
    for (size_t i = first; i <= last; i++) ab[j * ldab + (kl + ku + i - j)] = a.Get(i, j);
  }
  std::vector<lapack_int> pivots(n);
  x = b;
  const lapack_int info =
      LAPACKE_dgbsv(LAPACK_COL_MAJOR, static_cast<lapack_int>(n), static_cast<lapack_int>(kl),
                    static_cast<lapack_int>(ku), 1, ab.data(), static_cast<lapack_int>(ldab), pivots.data(),
                    x.data(), static_cast<lapack_int>(n));
  return SolverCheckSolution(info, x.data(), x.size());
}

double Norm2Scaled(const double* v, size_t n) {
  if (n == 0) return 0;
  const auto rows = static_cast<lapack_int>(n);
  // The Frobenius norm of an n x 1 matrix is the Euclidean norm, summed with scaling so that
  // squaring large entries does not overflow. The null work array is allowed because only the
  // infinity norm needs one.
  return LAPACKE_dlange_work(LAPACK_COL_MAJOR, 'F', rows, 1, v, rows, nullptr);
}

namespace {

// P_n(x) and P_n'(x), by the three-term recurrence.
std::pair<double, double> Legendre(int n, double x) {
  // Needs n >= 1 and |x| < 1, since the derivative divides by x² - 1. For n = 2 and x = 0.5 this
  // gives P = -0.125 and P' = 1.5.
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
  // Roots are symmetric about zero, so half of them suffice. For n = 2 the estimate 0.588
  // converges to 0.577, giving nodes -0.577 and 0.577 with weight 1 each.
  const int half = (n + 1) / 2;
  for (int i = 0; i < half; i++) {
    double x = std::cos(M_PI * (i + 0.75) / (n + 0.5));
    // The cap ends the loop if rounding keeps the step above the tolerance.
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
  // For odd n the middle root is exactly zero, but Newton's method may leave a rounding residue;
  // lo and hi are the same index there.
  if (n % 2 == 1) r.nodes[static_cast<size_t>(n / 2)] = 0;
  return r;
}

constexpr int kCachedGaussRules = 256;

// Needs n from 0 to kCachedGaussRules, as n indexes both arrays directly. Each size has its own
// flag, so threads building different rules do not wait for each other.
const GaussRule& CachedGaussRule(int n) {
  static std::array<std::once_flag, kCachedGaussRules + 1> once;
  // Never freed: a thread of the library may still use a rule at exit.
  static auto& rules = *new std::array<GaussRule, kCachedGaussRules + 1>();
  std::call_once(once[static_cast<size_t>(n)], [n] { rules[static_cast<size_t>(n)] = MakeGaussRule(n); });
  return rules[static_cast<size_t>(n)];
}

}  // namespace

// Sizes below 1 use the one-point rule. Above the cache limit the rule is recomputed on every call
// and the result refers to `local`, which must then outlive its use and not be refilled meanwhile.
const GaussRule& GaussRuleOf(int n, GaussRule& local) {
  if (n < 1) n = 1;
  if (n <= kCachedGaussRules) return CachedGaussRule(n);
  local = MakeGaussRule(n);
  return local;
}

}  // namespace stream
