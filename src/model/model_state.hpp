#pragma once

#include <cstdint>

#include "core/constants.hpp"
#include "core/types.hpp"
#include "numeric/small_systems.hpp"

namespace sf {

// Every matrix, vector and scalar of the model for one run. Loading-side
// objects have one row per gene and one column per component (G x K);
// factor-side objects (suffix _X) one row per component and one column per
// sample (K x N). In the 2 x K mixture matrices and the 2 x 1 log proportions
// row 0 is the sparse form of a component and row 1 its dense form.
//
// The noise matrices PSI and PSI_INV are diagonal for the whole run and are
// stored as their diagonals (G entries): every product with them is a row or
// column scaling. The product LAM * EX is never stored; the noise update forms
// it block by block.
struct ModelState {
  int G = 0;  // genes, rows of Y
  int N = 0;  // samples, columns of Y
  int K = 0;  // current number of components, only decreases

  Matrix Y;   // G x N, centred expression, read-only after centring
  Vector mu;  // G, gene means of the raw data

  Vector PSI;      // G, noise variance of each gene
  Vector PSI_INV;  // G, 1 / PSI

  // Loading side.
  Matrix LAM;    // G x K loadings
  Matrix THETA;  // G x K entry-wise variances (0 switches an entry off)
  Matrix DELTA;  // G x K entry-wise rates
  Vector PHI;    // K per-component variances
  Vector TAU;    // K per-component rates
  double ETA = 1.0;
  Matrix Z;                       // 2 x K sparse/dense weights
  Matrix LOGZ;                    // 2 x K log weights
  Vector LOGPI_Z;                 // 2 expected log mixture proportions
  Matrix PSI_Y_EX;                // G x K right-hand sides of the loading update
  Matrix LAM_PSI_LAM;             // K x K noise-weighted second moment of the loadings
  Vector GENES_IN_LOADING;        // K nonzero loadings per component
  Matrix GENES_IN_LOADING_TRACE;  // kTraceRows x K, row trace_row(it) of iteration it

  // Factor side.
  Matrix EX;       // K x N factors
  Matrix EXX;      // K x K second moment of the factors
  Matrix THETA_X;  // K x N entry-wise variances
  Matrix DELTA_X;  // K x N entry-wise rates
  Vector PHI_X;    // K
  Vector TAU_X;    // K
  double ETA_X = 1.0;
  Matrix O;                        // 2 x K sparse/dense weights
  Matrix LOGO;                     // 2 x K log weights
  Vector LOGPI_O;                  // 2 expected log mixture proportions
  Matrix LAM_PSI_Y;                // K x N right-hand sides of the factor update
  Vector SAMPLES_IN_FACTOR;        // K nonzero factor values per component
  Matrix SAMPLES_IN_FACTOR_TRACE;  // kTraceRows x K, the same

  // Working memory of the factor and loading updates' per-item solves, kept
  // from one iteration to the next; it holds no model values.
  SolverWorkspace solver_workspace;
};

// The row of the count traces that holds iteration it: the traces are a ring
// of the last kTraceRows iterations, all that the stop rule reads.
inline Index trace_row(int it) { return it % kTraceRows; }

// Bytes that a state of G genes, N samples and K components holds besides Y
// and mu.
double model_state_bytes(int G, int N, int K);

// Allocates every object at its final size with its constant starting value
// (ones, 0.5 weights, log 0.5 logs, unit noise). Takes ownership of Y and mu.
// Draws no random numbers. Throws a usage RunError for a negative K and
// std::bad_alloc when memory runs out (Y and mu are then lost).
ModelState create_model_state(Matrix&& Y, Vector&& mu, int K);

// The random start: seeds an MT19937 generator with `seed`, fills LAM (genes
// outer, components inner) and then EX (components outer, samples inner) with
// standard normal draws, and forms LAM_PSI_LAM = LAM^T * PSI_INV * LAM.
void init_random_start(ModelState& s, std::int64_t seed);

// create_model_state followed by init_random_start.
ModelState init_model_state(int G, int N, int K, Matrix&& Y, Vector&& mu, std::int64_t seed);

// seed = time(nullptr) * getpid() in signed 64-bit arithmetic.
std::int64_t compute_seed();

}  // namespace sf
