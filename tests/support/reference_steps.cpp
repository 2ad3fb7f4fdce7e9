#include "support/reference_steps.hpp"

#include <gsl/gsl_sf_psi.h>

#include <Eigen/LU>
#include <cmath>

#include "model/model_state.hpp"
#include "numeric/helpers.hpp"

namespace sf::test {

namespace {

bool nonzero(double v) { return v != 0.0 && !std::isnan(v); }

}  // namespace

void reference_factor_update(ModelState& s) {
  const int K = s.K;
  const Matrix lam_t_psi_inv = s.LAM.transpose() * s.PSI_INV.asDiagonal();
  s.LAM_PSI_Y = lam_t_psi_inv * s.Y;
  s.EXX = Matrix::Zero(K, K);
  Vector IDX = Vector::Zero(K);
  for (int n = 0; n < s.N; ++n) {
    int c = 0;
    for (int k = 0; k < K; ++k)
      if (nonzero(s.THETA_X(k, n)) && nonzero(s.PHI_X(k))) IDX(c++) = k;
    if (c == 0) {
      for (int k = 0; k < K; ++k) s.EX(k, n) = 0.0;
      continue;
    }
    Matrix A(c, c);
    for (int a = 0; a < c; ++a) {
      const int ka = static_cast<int>(IDX(a));
      for (int b = 0; b < c; ++b) {
        const int kb = static_cast<int>(IDX(b));
        if (a != b)
          A(a, b) = s.LAM_PSI_LAM(ka, kb);
        else
          A(a, a) =
              (s.LAM_PSI_LAM(ka, ka) + s.O(0, ka) / s.THETA_X(ka, n)) + s.O(1, ka) / s.PHI_X(ka);
      }
    }
    Matrix b(c, 1);
    cpy_col_matrix(b, s.LAM_PSI_Y, IDX, c, 0, n);
    Eigen::PartialPivLU<Matrix> lu(A);
    Matrix V = lu.solve(Matrix::Identity(c, c));
    Matrix m = V * b;
    cpy_col_matrix_bak(s.EX, m, IDX, c, n, 0);
    Matrix mm = m * m.transpose();
    for (int a = 0; a < c; ++a)
      for (int bb = 0; bb < c; ++bb) {
        const int ka = static_cast<int>(IDX(a));
        const int kb = static_cast<int>(IDX(bb));
        s.EXX(ka, kb) = (mm(a, bb) + s.EXX(ka, kb)) + V(a, bb);
      }
  }
  for (int k = 0; k < K; ++k)
    for (int n = 0; n < s.N; ++n)
      if (!nonzero(s.THETA_X(k, n))) s.EX(k, n) = 0.0;
}

void reference_loading_update(ModelState& s) {
  const int K = s.K;
  const Matrix psi_inv_y = s.PSI_INV.asDiagonal() * s.Y;
  s.PSI_Y_EX = psi_inv_y * s.EX.transpose();
  s.LAM_PSI_LAM = Matrix::Zero(K, K);
  Vector IDX = Vector::Zero(K);
  for (int g = 0; g < s.G; ++g) {
    const double w = s.PSI_INV(g);
    int c = 0;
    for (int k = 0; k < K; ++k)
      if (nonzero(s.THETA(g, k)) && nonzero(s.PHI(k))) IDX(c++) = k;
    if (c == 0) {
      for (int k = 0; k < K; ++k) s.LAM(g, k) = 0.0;
      continue;
    }
    Matrix A(c, c);
    for (int a = 0; a < c; ++a) {
      const int ka = static_cast<int>(IDX(a));
      for (int b = 0; b < c; ++b) {
        const int kb = static_cast<int>(IDX(b));
        if (a != b)
          A(a, b) = w * s.EXX(ka, kb);
        else
          A(a, a) = (w * s.EXX(ka, ka) + s.Z(0, ka) / s.THETA(g, ka)) + s.Z(1, ka) / s.PHI(ka);
      }
    }
    Matrix b(1, c);
    cpy_row_matrix(b, s.PSI_Y_EX, IDX, c, g);
    Eigen::PartialPivLU<Matrix> lu(A);
    Matrix V = lu.solve(Matrix::Identity(c, c));
    Matrix l = b * V;
    cpy_row_matrix_bak(s.LAM, l, IDX, c, g);
    Matrix ll = l.transpose() * l;
    for (int a = 0; a < c; ++a)
      for (int bb = 0; bb < c; ++bb) {
        const int ka = static_cast<int>(IDX(a));
        const int kb = static_cast<int>(IDX(bb));
        s.LAM_PSI_LAM(ka, kb) = (ll(a, bb) + V(a, bb)) * w + s.LAM_PSI_LAM(ka, kb);
      }
  }
  for (int g = 0; g < s.G; ++g)
    for (int k = 0; k < K; ++k)
      if (!nonzero(s.THETA(g, k))) s.LAM(g, k) = 0.0;
}

namespace {

// coefficient(k, i), variance(k, i), rate(k, i) over items i of component k.
template <class C, class V, class R>
void reference_side(int K, int items, C coefficient, V variance, R rate, const Vector& P, Matrix& L,
                    Matrix& W, Vector& Q) {
  for (int k = 0; k < K; ++k) {
    L(0, k) = Q(0);
    L(1, k) = Q(1);
    for (int i = 0; i < items; ++i) {
      L(0, k) = ((L(0, k) + log_norm(coefficient(k, i), 0.0, variance(k, i))) +
                 log_gamma(variance(k, i), 0.5, rate(k, i))) +
                log_gamma(rate(k, i), 0.5, P(k));
      L(1, k) = L(1, k) + log_norm(coefficient(k, i), 0.0, P(k));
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
}

}  // namespace

void reference_mixture_update(ModelState& s) {
  reference_side(
      s.K, s.N, [&](int k, int j) { return s.EX(k, j); },
      [&](int k, int j) { return s.THETA_X(k, j); }, [&](int k, int j) { return s.DELTA_X(k, j); },
      s.PHI_X, s.LOGO, s.O, s.LOGPI_O);
  reference_side(
      s.K, s.G, [&](int k, int g) { return s.LAM(g, k); },
      [&](int k, int g) { return s.THETA(g, k); }, [&](int k, int g) { return s.DELTA(g, k); },
      s.PHI, s.LOGZ, s.Z, s.LOGPI_Z);
}

void reference_noise_update(ModelState& s) {
  const double C = 1.0 / (0.5 * static_cast<double>(s.N) + 1.0);
  const Matrix LAMEX = s.LAM * s.EX;
  for (int g = 0; g < s.G; ++g) {
    const double s1 = s.Y.row(g).dot(s.Y.row(g));
    const double s2 = (-2.0) * LAMEX.row(g).dot(s.Y.row(g)) + s1;
    const Matrix lam_exx = s.LAM.row(g) * s.EXX;
    const double s3 = lam_exx.row(0).dot(s.LAM.row(g));
    s.PSI(g) = ((s3 + s2) * 0.5 + 1.0) * C;
  }
  inv_psi(s.PSI, s.PSI_INV, s.G);
}

}  // namespace sf::test
