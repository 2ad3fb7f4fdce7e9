#pragma once

#include "core/types.hpp"

namespace sf {

// The three G x N x K products of an iteration. Each is split into blocks of a
// fixed size, computed in parallel with a single-threaded general matrix
// product per block. The split never depends on the thread count, so the
// results are the same bits for any number of threads.
constexpr Index kSampleBlock = 64;  // columns of Y per block of LAM_PSI_Y
constexpr Index kGeneBlock = 256;   // rows per block of PSI_Y_EX and of LAM * EX

// LAM_PSI_Y = (LAM^T * PSI_INV) * Y, with PSI_INV held as its diagonal:
// entry (k,n) sums (LAM(g,k) * PSI_INV(g)) * Y(g,n) over the genes.
void form_lam_psi_y(const Matrix& LAM, const Vector& PSI_INV, const Matrix& Y, Matrix& LAM_PSI_Y);

// PSI_Y_EX = (PSI_INV * Y) * EX^T: entry (g,k) sums (PSI_INV(g) * Y(g,n)) * EX(k,n)
// over the samples.
void form_psi_y_ex(const Matrix& Y, const Vector& PSI_INV, const Matrix& EX, Matrix& PSI_Y_EX);

// Rows first .. first+rows-1 of LAM * EX into the top rows of fitted, a buffer
// of at least rows x N. Single-threaded; callers loop over blocks of kGeneBlock.
void form_lam_ex_rows(const Matrix& LAM, const Matrix& EX, Index first, Index rows, Matrix& fitted);

}  // namespace sf
