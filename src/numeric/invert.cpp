// The inverse of a symmetric positive definite c x c system A.
//
//   A = L D L^T                 L unit lower triangular, D diagonal > 0
//   A^-1 = L^-T D^-1 L^-1
//
// computed in three passes over one c x c buffer:
//   1. L and D, column by column (left-looking): for j = 0 .. c-1,
//        w = A(j:c, j) - sum_{k<j} L(j:c, k) D(k) L(j, k),
//        D(j) = w(0),  L(j+1:c, j) = w(1:) / D(j);
//   2. X = D^-1 L^-1, column by column: column j of L^-1 is zero above row j
//      and 1 at row j, so its forward substitution starts at row j + 1;
//   3. V = L^-T X, a backward substitution with the unit upper L^T over every
//      whole column of X.
// That is c^3/6 + c^3/6 + c^3/2 = 5c^3/6 multiply-adds, against 7c^3/6 for a
// Cholesky factor solved against the whole identity (Eigen's LLT and
// solveInPlace), 4c^3/3 for LU with partial pivoting and c^3/2 for LAPACK's
// dpotrf + dpotri, which forms one triangle only. On one thread
// (bench/invert_bench) this is 1.5-1.8 times as fast as LLT and 1.1-2 times as
// fast as OpenBLAS's dpotrf + dpotri for c = 5 .. 100, the most at small c,
// where the library's calls cost more than the arithmetic. No pivoting: D
// stays positive for a positive definite A, and a
// pivot that does not sends the system to LU with partial pivoting.
//
// Each substitution updates a vector by several columns at a time (kPass),
// so that every entry of the vector is loaded and stored once per pass, and
// the backward pass updates two columns of X together (kSolveWidth), so that
// they share every load of L^T. Inside a pass each entry's terms are added
// in the same order, so vectorising over the entries changes no sum.
#include "numeric/invert.hpp"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>

namespace sf {

namespace {

// Columns combined per pass over a vector in add_columns: each entry of the
// vector is loaded and stored once per pass.
constexpr int kPass = 4;
// Right-hand sides of the backward solve updated together, sharing every load
// of the factor.
constexpr int kSolveWidth = 2;

// y[r](i) += x_0(i) * s[r][0] + ... + x_(M-1)(i) * s[r][M-1] for i < n and
// r < R, the terms added one after another in that order; column q of x starts
// at x + q * ld. The loop runs over i: vectorising it changes no entry's sum.
template <int R, int M>
void add_columns_fixed(double* const* y, Index n, const double* x, Index ld,
                       const double (*s)[kPass]) {
  // Local copies stay in registers: nothing the loop stores can change them.
  double* out[R];
  double scale[R][M];
  const double* column[M];
  for (int r = 0; r < R; ++r) {
    out[r] = y[r];
    for (int q = 0; q < M; ++q) scale[r][q] = s[r][q];
  }
  for (int q = 0; q < M; ++q) column[q] = x + q * ld;
#pragma omp simd
  for (Index i = 0; i < n; ++i) {
    for (int r = 0; r < R; ++r) {
      double sum = out[r][i];
      for (int q = 0; q < M; ++q) sum = sum + column[q][i] * scale[r][q];
      out[r][i] = sum;
    }
  }
}

// add_columns_fixed for 1 <= m <= kPass columns.
template <int R>
void add_columns(double* const* y, Index n, const double* x, Index ld, const double (*s)[kPass],
                 int m) {
  switch (m) {
    case 1:
      return add_columns_fixed<R, 1>(y, n, x, ld, s);
    case 2:
      return add_columns_fixed<R, 2>(y, n, x, ld, s);
    case 3:
      return add_columns_fixed<R, 3>(y, n, x, ld, s);
    default:
      return add_columns_fixed<R, kPass>(y, n, x, ld, s);
  }
}

// Raw view of a column-major c x c block.
struct Square {
  double* data;
  Index ld;
  Index c;
  double* col(Index j) const { return data + j * ld; }
  double& operator()(Index i, Index j) const { return data[i + j * ld]; }
};

int pass_width(Index remaining) { return static_cast<int>(std::min<Index>(kPass, remaining)); }

// Whether every entry strictly above the diagonal is finite. factor_ldlt
// reads only the lower triangle, whose non-finite entries all reach a pivot.
bool upper_finite(const Square& A) {
  int bad = 0;
  for (Index j = 1; j < A.c; ++j) {
    const double* a = A.col(j);
#pragma omp simd reduction(| : bad)
    for (Index i = 0; i < j; ++i) bad |= !(std::abs(a[i]) <= std::numeric_limits<double>::max());
  }
  return bad == 0;
}

// A = L D L^T from the lower triangle of A (left-looking, column by column).
// F receives unit L strictly below its diagonal and D on it; its strictly upper
// triangle holds -(L D)^T, the negated multipliers of the later columns. A is
// only read. False when a pivot is not positive and finite.
bool factor_ldlt(const Square& A, const Square& F) {
  double s[1][kPass];
  for (Index j = 0; j < A.c; ++j) {
    double* f = F.col(j);
    const double* a = A.col(j);
    for (Index i = j; i < A.c; ++i) f[i] = a[i];
    // Column j minus L(j:c, k) D(k) L(j, k) for every k < j; -D(k) L(j, k) sits
    // at F(k, j).
    double* y[1] = {f + j};
    for (Index k = 0; k < j; k += kPass) {
      const int m = pass_width(j - k);
      std::copy(f + k, f + k + m, s[0]);
      add_columns<1>(y, A.c - j, F.col(k) + j, F.ld, s, m);
    }
    const double d = f[j];
    if (!(d > 0.0 && d <= std::numeric_limits<double>::max())) return false;
    for (Index i = j + 1; i < A.c; ++i) {
      F(j, i) = -f[i];
      f[i] /= d;
    }
  }
  return true;
}

// L^T strictly above the diagonal of T, D in its first column (below the
// first row nothing of L^T is stored).
void store_transposed_factor(const Square& F, const Square& T) {
  for (Index j = 0; j < F.c; ++j) {
    T(j, 0) = F(j, j);
    for (Index i = 0; i < j; ++i) T(i, j) = F(j, i);
  }
}

// One block of M pivots k, k + step, .., k + (M-1) step of a substitution
// with a unit triangular U in the columns v[0 .. R-1]: the pivots are solved
// among themselves (U(k + q step, k + p step), p < q), then the n rows from
// `first` on take the block's columns x, x + ld, .. (x + q ld is the part of
// U's pivot column k + q step over those rows). The columns are independent, so
// their small triangular solves overlap; they are read into locals first, so
// that no load waits for the scalar stores just made.
template <int R, int M>
void eliminate_block(const Square& U, Index k, Index step, double* const* v, Index first, Index n,
                     const double* x, Index ld) {
  double s[R][kPass];
  double t[R][M];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < M; ++p) t[r][p] = v[r][k + p * step];
  for (int q = 1; q < M; ++q)
    for (int p = 0; p < q; ++p) {
      const double u = U(k + q * step, k + p * step);
      for (int r = 0; r < R; ++r) t[r][q] = t[r][q] + u * -t[r][p];
    }
  double* rows[R];
  for (int r = 0; r < R; ++r) {
    for (int p = 0; p < M; ++p) {
      v[r][k + p * step] = t[r][p];
      s[r][p] = -t[r][p];
    }
    rows[r] = v[r] + first;
  }
  add_columns_fixed<R, M>(rows, n, x, ld, s);
}

// eliminate_block for a block of 1 <= m <= kPass pivots.
template <int R>
void eliminate(const Square& U, Index k, Index step, int m, double* const* v, Index first, Index n,
               const double* x, Index ld) {
  switch (m) {
    case 1:
      return eliminate_block<R, 1>(U, k, step, v, first, n, x, ld);
    case 2:
      return eliminate_block<R, 2>(U, k, step, v, first, n, x, ld);
    case 3:
      return eliminate_block<R, 3>(U, k, step, v, first, n, x, ld);
    default:
      return eliminate_block<R, kPass>(U, k, step, v, first, n, x, ld);
  }
}

// Columns j .. j+R-1 of L^-1 over the columns of unit lower L they replace,
// R = 1 or 2: rows below the diagonal only (the identity's zeros above it stay
// zero). With R = 2 column j takes pivot j+1 on its own first, and from there
// on both columns share every block of pivots.
template <int R>
void forward_solve_identity_columns(const Square& L, Index j) {
  double* v[R];
  for (int r = 0; r < R; ++r) v[r] = L.col(j + r);
  v[0][j] = 1.0;
  for (Index i = j + 1; i < L.c; ++i) v[0][i] = -v[0][i];
  if constexpr (R == 2) {
    const Index k = j + 1;
    eliminate<1>(L, k, 1, 1, v, k + 1, L.c - k - 1, L.col(k) + k + 1, L.ld);
    v[1][k] = 1.0;
    for (Index i = k + 1; i < L.c; ++i) v[1][i] = -v[1][i];
  }
  for (Index k = j + R; k < L.c; k += kPass) {
    const int m = pass_width(L.c - k);
    eliminate<R>(L, k, 1, m, v, k + m, L.c - k - m, L.col(k) + k + m, L.ld);
  }
}

// Every column of V overwritten by L^-T times it, with L^T strictly above the
// diagonal of T: backward over whole columns, one block of pivots at a time
// for all columns, kSolveWidth columns together.
void backward_solve(const Square& T, const Square& V) {
  for (Index k = T.c - 1; k >= 0; k -= kPass) {
    const int m = pass_width(k + 1);  // pivots k, k-1, .., k-m+1
    const Index n = k - m + 1;        // rows above them
    Index j = 0;
    for (; j + kSolveWidth <= V.c; j += kSolveWidth) {
      double* v[kSolveWidth];
      for (int r = 0; r < kSolveWidth; ++r) v[r] = V.col(j + r);
      eliminate<kSolveWidth>(T, k, -1, m, v, 0, n, T.col(k), -T.ld);
    }
    for (; j < V.c; ++j) {
      double* v[1] = {V.col(j)};
      eliminate<1>(T, k, -1, m, v, 0, n, T.col(k), -T.ld);
    }
  }
}

// V = (L D L^T)^-1 from the factors in V (L strictly below the diagonal, D on
// it), with T as scratch.
void solve_against_identity(const Square& V, const Square& T) {
  const Index c = V.c;
  store_transposed_factor(V, T);
  const double* d = T.col(0);
  Index j = 0;
  for (; j + kSolveWidth <= c; j += kSolveWidth) forward_solve_identity_columns<kSolveWidth>(V, j);
  if (j < c) forward_solve_identity_columns<1>(V, j);
  for (j = 0; j < c; ++j) {
    double* v = V.col(j);
    std::fill(v, v + j, 0.0);
    for (Index i = j; i < c; ++i) v[i] = v[i] / d[i];
  }
  backward_solve(T, V);
}

}  // namespace

void invert_in_place(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V) {
  eigen_assert(A.rows() == A.cols() && V.rows() == A.rows() && V.cols() == A.cols());
  const Square a{A.data(), A.outerStride(), A.rows()};
  const Square v{V.data(), V.outerStride(), V.rows()};
  if (a.c == 0) return;
  if (!upper_finite(a) || !factor_ldlt(a, v)) {
    invert_by_lu_in_place(A, V);  // A is still untouched
    return;
  }
  solve_against_identity(v, a);
}

void invert_by_lu_in_place(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V) {
  const Index c = A.rows();
  if (c == 0) return;
  // Factorised in A's own storage; only the permutation is allocated, on
  // this rare route.
  const Eigen::PartialPivLU<Eigen::Ref<Matrix>> lu(A);
  V = lu.solve(Matrix::Identity(c, c));
}

}  // namespace sf
