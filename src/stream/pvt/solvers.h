// Small numeric building blocks of PVT sequence generation: banded linear
// systems solved through LAPACKE, the Euclidean norm and fixed-order
// Gauss-Legendre quadrature.
#pragma once

#include <cstddef>
#include <functional>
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
  double& At(size_t row, size_t col);
  double Get(size_t row, size_t col) const;

 private:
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
// The same for any band width, by LU factorisation with partial pivoting.
std::string SolveBanded(const BandMatrix& a, const std::vector<double>& b, std::vector<double>& x);

// The Euclidean norm of a vector.
double Norm2(const std::vector<double>& v);

// The n-point Gauss-Legendre approximation of the integral of f over
// [lo, hi] (n >= 1). The rules for up to 256 points are computed once and
// kept; larger ones are computed for the call.
double GaussLegendre(const std::function<double(double)>& f, double lo, double hi, int n);

}  // namespace stream
