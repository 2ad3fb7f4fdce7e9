#pragma once

#include <Eigen/Dense>

namespace sf {

using Matrix = Eigen::MatrixXd;  // column-major, run-time sized
using Vector = Eigen::VectorXd;
using Index = Eigen::Index;

}  // namespace sf
