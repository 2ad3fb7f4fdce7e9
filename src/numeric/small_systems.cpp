#include "numeric/small_systems.hpp"

namespace sf {

SystemScratch::SystemScratch(int K)
    : A(K, K),
      transpositions(K),
      IDX(Vector::Zero(K)),
      rhs_col(K, 1),
      rhs_row(1, K),
      mean_row(1, K) {}

SolvedBlock::SolvedBlock(int K_, int capacity)
    : K(K_),
      count(capacity, 0),
      active(K_, capacity),
      position(K_, capacity),
      V(K_, Index(K_) * capacity),
      mean(K_, capacity) {}

}  // namespace sf
