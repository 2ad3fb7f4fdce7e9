#include "support/reference_steps.hpp"

#include <gsl/gsl_sf_psi.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <cmath>
#include <limits>
#include <vector>

#include "model/model_state.hpp"
#include "numeric/helpers.hpp"

// The bounds. u = 2^-53 is the unit roundoff and gamma(n) = n u / (1 - n u)
// the usual bound on the relative rounding of n operations in sequence.
//
// (P) A sum of n terms t_i, in any order and with or without fused
//     multiply-adds, differs from the exact sum by at most gamma(n) sum |t_i|.
//     Two evaluations of the same terms in different orders (blocked products,
//     vector lanes) therefore differ by at most 2 gamma(n) sum |t_i|.
//
// (S) Every per-item system A is symmetric positive definite. With D its
//     diagonal, S = D^-1/2 and the scaled matrix A~ = S A S (unit diagonal), a
//     Cholesky or L D L^T solve without pivoting returns for every column the
//     exact solution of a system whose scaled perturbation S dA S is at most
//     beta = c gamma(3c + 1) in the 2-norm (c the order): |dA| <=
//     gamma(3c + 1) |R^T| |R| entry-wise, and (|R^T| |R|)(a,b) <= sqrt(D(a)
//     D(b)). The inverse then errs by at most beta kappa / (1 - beta kappa)
//     ||A~^-1|| in that scaled norm (kappa the condition of A~), that is entry
//     (a,b) of V = A^-1 by that times S(a) S(b); two such inverses differ by
//     twice that. The bound means something while beta kappa <= 1/2; an item
//     beyond that, or one that is not positive definite after rounding, is
//     counted as unchecked and its entries get an infinite bound.
//
//     The reference therefore inverts by Cholesky. LU with row pivoting is
//     not invariant under the scaling: the prior terms put diagonal entries
//     of 1e19 beside entries of 1e3, the pivoting then takes an off-diagonal
//     entry over a small diagonal one, and the smallest entries of the inverse
//     (loadings of 1e-16 about to be switched off) lose up to 1e-3 of their
//     value, a thousand times the bound.
//
// The mean m = V b then differs by |dV| |b| + |V| |db| plus the rounding of
// the product (P), and every quantity summed from the items (EXX, LAM_PSI_LAM)
// by the first-order change of each term plus the rounding of the sum (P).
// These are first-order bounds: the products of two errors they leave out are
// smaller than the terms kept while every beta kappa <= 1/2, and the
// comparison allows twice the bound for them.

namespace sf::test {

namespace {

constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() / 2;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// beta kappa up to which the first-order bound (S) of an inverse holds.
constexpr double kMostBetaKappa = 0.5;

double gamma(double n) { return n * kUnitRoundoff / (1.0 - n * kUnitRoundoff); }

bool nonzero(double v) { return v != 0.0 && !std::isnan(v); }

// V = A^-1 by Cholesky, or by LU with partial pivoting (and the item counted
// as unchecked) when A is not positive definite after rounding.
Matrix reference_inverse(const Matrix& A, int* unchecked) {
  const Index c = A.rows();
  const Eigen::LLT<Matrix> llt(A);
  if (llt.info() == Eigen::Success) return llt.solve(Matrix::Identity(c, c));
  if (unchecked) ++*unchecked;
  return Eigen::PartialPivLU<Matrix>(A).solve(Matrix::Identity(c, c));
}

// Bound (S) on the difference of two inverses of the c x c system A, entry
// by entry; infinite when A is not safely positive definite.
Matrix inverse_difference_bound(const Matrix& A, int* unchecked) {
  const Index c = A.rows();
  const Vector scale = A.diagonal().cwiseMax(0.0).cwiseSqrt().cwiseInverse();
  const Matrix scaled = scale.asDiagonal() * A * scale.asDiagonal();
  const Vector eigenvalues = Eigen::SelfAdjointEigenSolver<Matrix>(scaled).eigenvalues();
  const double beta = double(c) * gamma(3.0 * c + 1.0);
  const double lowest = eigenvalues.minCoeff(), highest = eigenvalues.maxCoeff();
  const double beta_kappa = beta * highest / lowest;
  if (!(lowest > 0.0) || !std::isfinite(highest) || !(beta_kappa <= kMostBetaKappa)) {
    ++*unchecked;
    return Matrix::Constant(c, c, kInfinity);
  }
  const double scaled_error = 2.0 * beta_kappa / (1.0 - beta_kappa) / lowest;
  return scaled_error * scale * scale.transpose();
}

// One solved item: its active list, system, inverse and right-hand side, the
// bound on the right-hand side's difference, and what follows for the mean.
struct ItemBound {
  Matrix eV;  // bound on the difference of the inverses
  Vector em;  // bound on the difference of the means
};

ItemBound mean_bound(const Matrix& A, const Matrix& V, const Vector& b, const Vector& eb,
                     int* unchecked) {
  const Index c = A.rows();
  ItemBound out;
  out.eV = inverse_difference_bound(A, unchecked);
  const Matrix absV = V.cwiseAbs();
  const Vector absb = b.cwiseAbs();
  out.em = out.eV * absb + absV * eb + 2.0 * gamma(double(c)) * (absV * absb);
  return out;
}

// Bound (P) on two evaluations of the product A * B, with A and B given by
// their absolute values.
Matrix product_bound(const Matrix& absA, const Matrix& absB) {
  return 2.0 * gamma(double(absA.cols()) + 1.0) * (absA * absB);
}

// The components active in one item (a sample of the factor update, a gene
// of the loading update): those whose entry-wise and per-component variances
// are both on. Their indices go to IDX[0..c); returns c.
template <class EntryVariance>
int active_components(int K, EntryVariance entry, const Vector& per_component,
                      std::vector<int>& IDX) {
  int c = 0;
  for (int k = 0; k < K; ++k)
    if (nonzero(entry(k)) && nonzero(per_component(k))) IDX[c++] = k;
  return c;
}

// The system of one item over its active components: w times the Gram matrix,
// with the precisions of the sparse and dense priors (weights over variances)
// added on the diagonal.
template <class EntryVariance>
Matrix item_system(const std::vector<int>& IDX, int c, double w, const Matrix& gram,
                   const Matrix& weights, EntryVariance entry, const Vector& per_component) {
  Matrix A(c, c);
  for (int a = 0; a < c; ++a) {
    const int ka = IDX[a];
    for (int b = 0; b < c; ++b) {
      const int kb = IDX[b];
      if (a != b)
        A(a, b) = w * gram(ka, kb);
      else
        A(a, a) =
            (w * gram(ka, ka) + weights(0, ka) / entry(ka)) + weights(1, ka) / per_component(ka);
    }
  }
  return A;
}

// Adds what one item's term w (m m^T + V) of a summed K x K matrix (EXX,
// LAM_PSI_LAM) contributes: its first-order change to `e`, its magnitude (for
// the rounding of the sum, (P)) to `terms`.
void add_item_term_bound(const std::vector<int>& IDX, int c, double w, const Matrix& m,
                         const Matrix& mm, const Matrix& V, const ItemBound& item, Matrix& e,
                         Matrix& terms) {
  for (int a = 0; a < c; ++a)
    for (int bb = 0; bb < c; ++bb) {
      const int ka = IDX[a];
      const int kb = IDX[bb];
      e(ka, kb) +=
          w * (item.em(a) * std::abs(m(bb)) + std::abs(m(a)) * item.em(bb) + item.eV(a, bb));
      terms(ka, kb) += w * (std::abs(mm(a, bb)) + std::abs(V(a, bb)));
    }
}

}  // namespace

void reference_factor_update(ModelState& s, StepBounds* bounds) {
  const int K = s.K;
  const Matrix lam_t_psi_inv = s.LAM.transpose() * s.PSI_INV.asDiagonal();
  s.LAM_PSI_Y = lam_t_psi_inv * s.Y;
  s.EXX = Matrix::Zero(K, K);
  Matrix e_rhs, e_ex, e_exx, exx_terms;
  if (bounds) {
    e_rhs = product_bound(lam_t_psi_inv.cwiseAbs(), s.Y.cwiseAbs());
    e_ex = Matrix::Zero(K, s.N);
    e_exx = Matrix::Zero(K, K);
    exx_terms = Matrix::Zero(K, K);
  }
  std::vector<int> IDX(K, 0);
  for (int n = 0; n < s.N; ++n) {
    const auto entry = [&](int k) { return s.THETA_X(k, n); };
    const int c = active_components(K, entry, s.PHI_X, IDX);
    if (c == 0) {
      for (int k = 0; k < K; ++k) s.EX(k, n) = 0.0;
      continue;
    }
    const Matrix A = item_system(IDX, c, 1.0, s.LAM_PSI_LAM, s.O, entry, s.PHI_X);
    Matrix b(c, 1);
    cpy_col_matrix(b, s.LAM_PSI_Y, IDX, c, 0, n);
    Matrix V = reference_inverse(A, bounds ? &bounds->unchecked_items : nullptr);
    Matrix m = V * b;
    cpy_col_matrix_bak(s.EX, m, IDX, c, n, 0);
    Matrix mm = m * m.transpose();
    for (int a = 0; a < c; ++a)
      for (int bb = 0; bb < c; ++bb) {
        const int ka = IDX[a];
        const int kb = IDX[bb];
        s.EXX(ka, kb) = (mm(a, bb) + s.EXX(ka, kb)) + V(a, bb);
      }
    if (!bounds) continue;
    Vector eb(c);
    for (int a = 0; a < c; ++a) eb(a) = e_rhs(IDX[a], n);
    const ItemBound item = mean_bound(A, V, b.col(0), eb, &bounds->unchecked_items);
    for (int a = 0; a < c; ++a) e_ex(IDX[a], n) = item.em(a);
    add_item_term_bound(IDX, c, 1.0, m, mm, V, item, e_exx, exx_terms);
  }
  for (int k = 0; k < K; ++k)
    for (int n = 0; n < s.N; ++n)
      if (!nonzero(s.THETA_X(k, n))) s.EX(k, n) = 0.0;
  if (!bounds) return;
  // Each entry of EXX sums two terms per sample, and each m(a) m(b) is one
  // more rounding: gamma(2N + 1) per evaluation.
  bounds->of["LAM_PSI_Y"] = e_rhs;
  bounds->of["EX"] = e_ex;
  bounds->of["EXX"] = e_exx + 2.0 * gamma(2.0 * s.N + 1.0) * exx_terms;
}

void reference_loading_update(ModelState& s, StepBounds* bounds) {
  const int K = s.K;
  const Matrix psi_inv_y = s.PSI_INV.asDiagonal() * s.Y;
  s.PSI_Y_EX = psi_inv_y * s.EX.transpose();
  s.LAM_PSI_LAM = Matrix::Zero(K, K);
  Matrix e_rhs, e_lam, e_lpl, lpl_terms;
  if (bounds) {
    e_rhs = product_bound(psi_inv_y.cwiseAbs(), s.EX.transpose().cwiseAbs());
    e_lam = Matrix::Zero(s.G, K);
    e_lpl = Matrix::Zero(K, K);
    lpl_terms = Matrix::Zero(K, K);
  }
  std::vector<int> IDX(K, 0);
  for (int g = 0; g < s.G; ++g) {
    const double w = s.PSI_INV(g);
    const auto entry = [&](int k) { return s.THETA(g, k); };
    const int c = active_components(K, entry, s.PHI, IDX);
    if (c == 0) {
      for (int k = 0; k < K; ++k) s.LAM(g, k) = 0.0;
      continue;
    }
    const Matrix A = item_system(IDX, c, w, s.EXX, s.Z, entry, s.PHI);
    Matrix b(1, c);
    cpy_row_matrix(b, s.PSI_Y_EX, IDX, c, g);
    Matrix V = reference_inverse(A, bounds ? &bounds->unchecked_items : nullptr);
    Matrix l = b * V;
    cpy_row_matrix_bak(s.LAM, l, IDX, c, g);
    Matrix ll = l.transpose() * l;
    for (int a = 0; a < c; ++a)
      for (int bb = 0; bb < c; ++bb) {
        const int ka = IDX[a];
        const int kb = IDX[bb];
        s.LAM_PSI_LAM(ka, kb) = (ll(a, bb) + V(a, bb)) * w + s.LAM_PSI_LAM(ka, kb);
      }
    if (!bounds) continue;
    // l = b V is V b^T transposed, V being symmetric in exact arithmetic.
    Vector eb(c);
    for (int a = 0; a < c; ++a) eb(a) = e_rhs(g, IDX[a]);
    const ItemBound item = mean_bound(A, V, b.row(0).transpose(), eb, &bounds->unchecked_items);
    for (int a = 0; a < c; ++a) e_lam(g, IDX[a]) = item.em(a);
    add_item_term_bound(IDX, c, w, l, ll, V, item, e_lpl, lpl_terms);
  }
  for (int g = 0; g < s.G; ++g)
    for (int k = 0; k < K; ++k)
      if (!nonzero(s.THETA(g, k))) s.LAM(g, k) = 0.0;
  if (!bounds) return;
  // Each entry sums G terms (l(a) l(b) + V(a,b)) w, each rounded three times
  // before it is added: gamma(G + 3) per evaluation.
  bounds->of["PSI_Y_EX"] = e_rhs;
  bounds->of["LAM"] = e_lam;
  bounds->of["LAM_PSI_LAM"] = e_lpl + 2.0 * gamma(s.G + 3.0) * lpl_terms;
}

namespace {

// coefficient(k, i), variance(k, i), rate(k, i) over items i of component k.
// With bounds: eL, eW, eQ receive the bounds of L, W and Q.
template <class C, class V, class R>
void reference_side(int K, int items, C coefficient, V variance, R rate, const Vector& P, Matrix& L,
                    Matrix& W, Vector& Q, StepBounds* bounds, const char* l_name,
                    const char* w_name, const char* q_name) {
  Matrix terms = Matrix::Zero(2, K);  // sum of |terms| of each log weight
  for (int k = 0; k < K; ++k) {
    L(0, k) = Q(0);
    L(1, k) = Q(1);
    terms(0, k) = std::abs(Q(0));
    terms(1, k) = std::abs(Q(1));
    for (int i = 0; i < items; ++i) {
      const double t1 = log_norm(coefficient(k, i), 0.0, variance(k, i));
      const double t2 = log_gamma(variance(k, i), 0.5, rate(k, i));
      const double t3 = log_gamma(rate(k, i), 0.5, P(k));
      const double t4 = log_norm(coefficient(k, i), 0.0, P(k));
      L(0, k) = ((L(0, k) + t1) + t2) + t3;
      L(1, k) = L(1, k) + t4;
      terms(0, k) += std::abs(t1) + std::abs(t2) + std::abs(t3);
      terms(1, k) += std::abs(t4);
    }
  }
  for (int k = 0; k < K; ++k) {
    W(0, k) = 1.0 / (std::exp(L(1, k) - L(0, k)) + 1.0);
    W(1, k) = 1.0 - W(0, k);
  }
  double A = 1.0, B = 1.0;
  for (int k = 0; k < K; ++k) {
    A += W(0, k);
    B += W(1, k);
  }
  const double S = gsl_sf_psi(A + B);
  Q(0) = gsl_sf_psi(A) - S;
  Q(1) = gsl_sf_psi(B) - S;
  if (!bounds) return;

  // L: every term is evaluated by the same helpers from the same values, so
  // only the order of the sums may differ: (P) over the 3 items + 1 terms of
  // the sparse row and items + 1 of the dense row. An infinite log weight
  // (a switched-off coefficient) must come out the same.
  Matrix eL(2, K);
  for (int k = 0; k < K; ++k) {
    eL(0, k) = std::isfinite(L(0, k)) ? 2.0 * gamma(3.0 * items + 1.0) * terms(0, k) : 0.0;
    eL(1, k) = std::isfinite(L(1, k)) ? 2.0 * gamma(items + 1.0) * terms(1, k) : 0.0;
  }
  // W(0) = 1 / (exp(d) + 1) with d = L(1) - L(0): dW/dd = -W(0) W(1), and the
  // exponential, the additions and the division round by a few u (8 u for
  // both evaluations); W(1) = 1 - W(0) adds one rounding of its own.
  Matrix eW(2, K);
  double eA = 0.0, eB = 0.0;
  for (int k = 0; k < K; ++k) {
    const double spread =
        std::isfinite(L(0, k)) && std::isfinite(L(1, k)) ? eL(0, k) + eL(1, k) : 0.0;
    eW(0, k) = W(0, k) * W(1, k) * spread + 8.0 * kUnitRoundoff;
    eW(1, k) = eW(0, k) + 2.0 * kUnitRoundoff;
    eA += eW(0, k);
    eB += eW(1, k);
  }
  // The sums A and B round by gamma(K + 1) of their size; psi has slope at
  // most psi'(1) = pi^2 / 6 < 2 for arguments >= 1, and GSL's psi is accurate
  // to a few u of its value (8 u for both evaluations of each).
  eA += 2.0 * gamma(K + 1.0) * A;
  eB += 2.0 * gamma(K + 1.0) * B;
  const double eS = 2.0 * (eA + eB) + 8.0 * kUnitRoundoff * std::abs(S);
  Vector eQ(2);
  eQ(0) = 2.0 * eA + 8.0 * kUnitRoundoff * std::abs(gsl_sf_psi(A)) + eS +
          2.0 * kUnitRoundoff * std::abs(Q(0));
  eQ(1) = 2.0 * eB + 8.0 * kUnitRoundoff * std::abs(gsl_sf_psi(B)) + eS +
          2.0 * kUnitRoundoff * std::abs(Q(1));
  bounds->of[l_name] = eL;
  bounds->of[w_name] = eW;
  bounds->of[q_name] = eQ;
}

}  // namespace

void reference_mixture_update(ModelState& s, StepBounds* bounds) {
  reference_side(
      s.K, s.N, [&](int k, int j) { return s.EX(k, j); },
      [&](int k, int j) { return s.THETA_X(k, j); }, [&](int k, int j) { return s.DELTA_X(k, j); },
      s.PHI_X, s.LOGO, s.O, s.LOGPI_O, bounds, "LOGO", "O", "LOGPI_O");
  reference_side(
      s.K, s.G, [&](int k, int g) { return s.LAM(g, k); },
      [&](int k, int g) { return s.THETA(g, k); }, [&](int k, int g) { return s.DELTA(g, k); },
      s.PHI, s.LOGZ, s.Z, s.LOGPI_Z, bounds, "LOGZ", "Z", "LOGPI_Z");
}

void reference_noise_update(ModelState& s, StepBounds* bounds) {
  const double C = 1.0 / (0.5 * static_cast<double>(s.N) + 1.0);
  const Matrix LAMEX = s.LAM * s.EX;
  Vector e_psi, e_psi_inv;
  Matrix e_fitted;
  if (bounds) {
    e_psi = Vector::Zero(s.G);
    e_psi_inv = Vector::Zero(s.G);
    e_fitted = product_bound(s.LAM.cwiseAbs(), s.EX.cwiseAbs());
  }
  for (int g = 0; g < s.G; ++g) {
    const double s1 = s.Y.row(g).dot(s.Y.row(g));
    const double s2 = (-2.0) * LAMEX.row(g).dot(s.Y.row(g)) + s1;
    const Matrix lam_exx = s.LAM.row(g) * s.EXX;
    const double s3 = lam_exx.row(0).dot(s.LAM.row(g));
    s.PSI(g) = ((s3 + s2) * 0.5 + 1.0) * C;
    if (!bounds) continue;
    // s1 and the cross sum are sums of N terms (P), the cross sum also moves
    // with the fitted values |dLAMEX| |Y|; s3 is a double sum of K^2 terms.
    // Then s3 + s2, * 0.5 (exact), + 1 and * C: three roundings of PSI.
    const Eigen::ArrayXd y = s.Y.row(g).transpose().array().abs();
    const double square = (y * y).sum();
    const double cross = (LAMEX.row(g).transpose().array().abs() * y).sum();
    const double moved = (e_fitted.row(g).transpose().array() * y).sum();
    const double quadratic =
        (s.LAM.row(g).cwiseAbs() * s.EXX.cwiseAbs() * s.LAM.row(g).cwiseAbs().transpose())(0, 0);
    const double eS = 2.0 * gamma(s.N + 1.0) * square +
                      2.0 * (2.0 * gamma(s.N + 1.0) * cross + moved) +
                      2.0 * gamma(2.0 * s.K + 1.0) * quadratic +
                      4.0 * kUnitRoundoff * (std::abs(s2) + std::abs(s3));
    e_psi(g) = 0.5 * C * eS + 6.0 * kUnitRoundoff * std::abs(s.PSI(g));
  }
  inv_psi(s.PSI, s.PSI_INV, s.G);
  if (!bounds) return;
  // 1 / PSI moves by dPSI / PSI^2 (first order) and rounds once in each.
  for (int g = 0; g < s.G; ++g)
    e_psi_inv(g) = e_psi(g) / (s.PSI(g) * s.PSI(g)) + 2.0 * kUnitRoundoff * std::abs(s.PSI_INV(g));
  bounds->of["PSI"] = e_psi;
  bounds->of["PSI_INV"] = e_psi_inv;
}

}  // namespace sf::test
