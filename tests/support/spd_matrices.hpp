#pragma once

#include <Eigen/Dense>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <random>

#include "core/types.hpp"

namespace sf::test {

// A c x c symmetric positive definite matrix with random eigenvectors and
// eigenvalues spread evenly on a log scale from 1 down to 1 / condition, made
// exactly symmetric as the program's systems are.
inline Matrix spd_matrix(int c, double condition, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  Matrix G(c, c);
  for (double& v : G.reshaped()) v = normal(rng);
  const Matrix Q = Eigen::HouseholderQR<Matrix>(G).householderQ();
  Vector eigenvalues(c);
  for (int i = 0; i < c; ++i) eigenvalues(i) = std::pow(condition, -double(i) / std::max(1, c - 1));
  const Matrix A = Q * eigenvalues.asDiagonal() * Q.transpose();
  return (A + A.transpose()) * 0.5;
}

// ||A V - I|| in the Frobenius norm, evaluated in extended precision so that
// the residual's own rounding does not hide the inverse's.
inline double inverse_residual(const Matrix& A, const Matrix& V) {
  using Extended = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
  const Index c = A.rows();
  return static_cast<double>(
      (A.cast<long double>() * V.cast<long double>() - Extended::Identity(c, c)).norm());
}

}  // namespace sf::test
