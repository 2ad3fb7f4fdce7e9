#pragma once

#include <Eigen/Dense>

#include "core/types.hpp"

namespace sf {

// V = A^-1 for a c x c system that is symmetric positive definite in exact
// arithmetic, as every per-sample and per-gene system is. The lower triangle
// of A is factorised as L D L^T (unit lower L, no pivoting), and V is solved
// from L D L^T V = I column by column: the forward solve skips the known zeros
// of the identity, the backward solve runs over whole columns, so every column
// of V is a solve of its own, as with LU. A system with a non-finite entry, or
// whose factorisation meets a pivot that is not positive and finite (singular,
// or not positive definite after rounding), is inverted by
// invert_by_lu_in_place instead and gives its values, non-finite ones included.
// A is overwritten; transpositions needs room for c entries. No allocation, no
// threads: the result depends on A alone.
void invert_in_place(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V, int* transpositions);

// V = A^-1 by an LU factorisation of A with partial (row) pivoting, solved
// against the c x c identity. A is overwritten by its factors; transpositions
// needs room for c entries. Gives the same bits as
// Eigen::PartialPivLU<Matrix>(A).solve(identity) without allocating.
void invert_by_lu_in_place(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V, int* transpositions);

}  // namespace sf
