// Small numeric building blocks of PVT sequence generation: banded linear
// systems solved through LAPACKE, the Euclidean norm and fixed-order
// Gauss-Legendre quadrature.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace stream {

// A square matrix with `kl` sub-diagonals and `ku` super-diagonals; entries
// outside the band read as 0 and may not be written.
class BandMatrix {
 public:
  BandMatrix(size_t n, size_t kl, size_t ku);

  size_t Size() const { return n_; }
  size_t Lower() const { return kl_; }
  size_t Upper() const { return ku_; }
  double& At(size_t row, size_t col) {
    if (!InBand(row, col)) OutsideBand();
    return band_[row * (kl_ + ku_ + 1) + (col + kl_ - row)];
  }
  double Get(size_t row, size_t col) const {
    if (!InBand(row, col)) return 0;
    return band_[row * (kl_ + ku_ + 1) + (col + kl_ - row)];
  }

 private:
  bool InBand(size_t row, size_t col) const {
    return row < n_ && col < n_ && col + kl_ >= row && row + ku_ >= col;
  }
  [[noreturn]] static void OutsideBand();

  size_t n_;
  size_t kl_;
  size_t ku_;
  std::vector<double> band_;  // row-major, kl + ku + 1 entries per row
};

// Solves A·x = b for a matrix with one sub- and one super-diagonal. On
// success x holds the solution and the text is empty; otherwise the text
// says why (a singular matrix, or a solution that is not finite because the
// system is too ill-conditioned for doubles).
std::string SolveTridiagonal(const BandMatrix& a, const std::vector<double>& b, std::vector<double>& x);
// The same system given by its diagonals: d (n entries), dl below and du
// above it (n - 1 entries each, one when n is 1). bx holds b and is
// replaced by x; the diagonals are overwritten. The answer and the reasons
// are those of the matrix form for the same entries.
std::string SolveTridiagonal(std::vector<double>& dl, std::vector<double>& d, std::vector<double>& du,
                             std::vector<double>& bx);
// The same on arrays of those sizes.
std::string SolveTridiagonal(size_t n, double* dl, double* d, double* du, double* bx);
// The same for any band width, by LU factorisation with partial pivoting.
std::string SolveBanded(const BandMatrix& a, const std::vector<double>& b, std::vector<double>& x);

// The Euclidean norm of a vector. Where every component is zero or of a
// moderate size (between 2^-500 and 2^480) it is the square root of the sum
// of squares taken in order, which is bit for bit what LAPACK's scaled sum
// gives there; other vectors go to LAPACK, which avoids the overflow and
// underflow of the squares.
inline double Norm2(const double* v, size_t n);
inline double Norm2(const std::vector<double>& v) { return Norm2(v.data(), v.size()); }

// The norm through LAPACK.
double Norm2Scaled(const double* v, size_t n);

// Whether a component of absolute value a enters the norm as it is, its
// square summed unscaled: zero, or of a moderate size. LAPACK sums the
// squares of components in [2^-511, 2^486] unscaled; the narrower range here
// leaves a margin. NaN is never unscaled.
inline bool NormUnscaled(double a) {
  constexpr double kSmall = 0x1p-500;
  constexpr double kBig = 0x1p480;
  return (a >= kSmall && a <= kBig) || a == 0;
}

inline double Norm2(const double* v, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; i++) {
    const double a = std::fabs(v[i]);
    if (!NormUnscaled(a)) return Norm2Scaled(v, n);
    sum += a * a;
  }
  return std::sqrt(sum);
}

// A rule of Gauss-Legendre quadrature on [-1, 1]: nodes ascending.
struct GaussRule {
  std::vector<double> nodes;
  std::vector<double> weights;
};

// The n-point rule (n >= 1). The rules for up to 256 points are computed
// once and kept; larger ones are computed into `local` and returned from it.
const GaussRule& GaussRuleOf(int n, GaussRule& local);

// The n-point Gauss-Legendre approximation of the integral over [lo, hi]
// (n >= 1; smaller counts take 1) of the function whose values `fill`
// gives a batch at a time: fill(const double* xs, size_t count, double* fs)
// sets fs[i] = f(xs[i]). The nodes of a batch ascend, and so do the batches.
// The weighted values are summed in node order.
template <class Fill>
double GaussLegendreBatched(Fill&& fill, double lo, double hi, int n) {
  GaussRule local;
  const GaussRule& rule = GaussRuleOf(n < 1 ? 1 : n, local);
  const double mid = 0.5 * (lo + hi);
  const double half = 0.5 * (hi - lo);
  constexpr size_t kBatch = 128;
  double xs[kBatch];
  double fs[kBatch];
  double sum = 0;
  const size_t count = rule.nodes.size();
  for (size_t first = 0; first < count; first += kBatch) {
    const size_t len = count - first < kBatch ? count - first : kBatch;
    for (size_t i = 0; i < len; i++) xs[i] = mid + half * rule.nodes[first + i];
    fill(static_cast<const double*>(xs), len, static_cast<double*>(fs));
    for (size_t i = 0; i < len; i++) sum += rule.weights[first + i] * fs[i];
  }
  return half * sum;
}

// The same for a function f(x) evaluated one node at a time.
template <class F>
double GaussLegendre(F&& f, double lo, double hi, int n) {
  return GaussLegendreBatched(
      [&f](const double* xs, size_t count, double* fs) {
        for (size_t i = 0; i < count; i++) fs[i] = f(xs[i]);
      },
      lo, hi, n);
}

}  // namespace stream
