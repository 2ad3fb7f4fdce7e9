#pragma once

#include <Eigen/Dense>

#include "core/types.hpp"

namespace sf {

// V = A^-1 for a c x c system: LU factorisation of A with partial (row)
// pivoting, solved against the c x c identity. A is overwritten by its
// factors; transpositions needs room for c entries. Gives the same bits as
// Eigen::PartialPivLU<Matrix>(A).solve(identity) without allocating.
void invert_in_place(Eigen::Ref<Matrix> A, Eigen::Ref<Matrix> V, int* transpositions);

}  // namespace sf
