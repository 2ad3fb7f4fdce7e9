#pragma once

#include <Eigen/Dense>

#include "core/types.hpp"

namespace sf {

// V = A^-1 for a c x c system that is symmetric positive definite in exact
// arithmetic, as every per-sample and per-gene system is, by A = L D L^T
// (numeric/invert.cpp gives the algebra). Only the lower triangle of A is
// read. A system with a non-finite entry, or whose factorisation meets a
// pivot that is not positive and finite (singular, or not positive definite
// after rounding), is inverted by invert_by_lu_in_place instead and gives its
// values, non-finite ones included. A is overwritten. No allocation on the
// L D L^T route, no threads: the result depends on A alone.
void invert_in_place(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V);

// V = A^-1 by an LU factorisation of A with partial (row) pivoting, solved
// against the c x c identity: the same bits as
// Eigen::PartialPivLU<Matrix>(A).solve(identity). A is overwritten by its
// factors.
void invert_by_lu_in_place(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V);

}  // namespace sf
