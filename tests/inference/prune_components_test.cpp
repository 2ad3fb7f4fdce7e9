/*
 * Checks that pruning counts the entries in use, records the counts and removes dead components
 * from the whole state. Most tests copy the state just before the step, write the expected counts
 * into that copy with record_counts, and let expect_compacted compare the pruned state with the
 * survivors of the copy. An entry counts when it is neither NaN nor a zero of either sign. A
 * component stays only if its loading column and its factor row both have such entries and its PHI
 * and PHI_X are neither zero nor NaN. The last test carries a state without components through the
 * neighbouring update steps.
 */
#include "inference/prune_components.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "inference/factor_shrinkage.hpp"
#include "inference/loading_shrinkage.hpp"
#include "support/make_state.hpp"

namespace sf {
namespace {

using test::ComponentAxis;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same bits (NaN and the sign of zero included).
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Entry (i, j) of `got` must be entry (ri(i), cj(j)) of `old`.
template <class RowMap, class ColMap>
void expect_taken(const char* name, const Matrix& got, const Matrix& old, Index rows, Index cols,
                  RowMap ri, ColMap cj) {
  // Shapes come first, since the loop below indexes both matrices by them. A failed ASSERT leaves
  // only this helper, so the caller goes on to the next member.
  ASSERT_EQ(got.rows(), rows) << name;
  ASSERT_EQ(got.cols(), cols) << name;
  for (Index j = 0; j < cols; ++j)
    for (Index i = 0; i < rows; ++i)
      ASSERT_TRUE(same(got(i, j), old(ri(i), cj(j))))
          << name << "(" << i << "," << j << ") = " << got(i, j) << ", want old (" << ri(i) << ","
          << cj(j) << ") = " << old(ri(i), cj(j));
}

// Every component-indexed object of `s` holds the survivors `active` of `old`
// in ascending order; K follows.
void expect_compacted(const ModelState& old, const ModelState& s,
                      const std::vector<Index>& active) {
  const Index kept = static_cast<Index>(active.size());
  EXPECT_EQ(s.K, kept);
  auto same_index = [](Index i) { return i; };
  // Maps a new index to the old one: with survivors {0, 2}, new component 1 is read from old
  // component 2.
  auto survivor = [&](Index i) { return active[static_cast<std::size_t>(i)]; };
  // The tables in the test support decide what is compared, so a component-indexed member missing
  // from them would go unchecked here.
  for (const test::ComponentMatrix& m : test::component_matrices()) {
    const Matrix& before = old.*m.member;
    const Matrix& after = s.*m.member;
    switch (m.axis) {
      case ComponentAxis::kRows:
        expect_taken(m.name, after, before, kept, before.cols(), survivor, same_index);
        break;
      case ComponentAxis::kColumns:
        expect_taken(m.name, after, before, before.rows(), kept, same_index, survivor);
        break;
      // A square member loses the same rows and columns, so one map serves both: with survivors
      // {0, 2}, new (1, 0) is old (2, 0).
      case ComponentAxis::kRowsAndColumns:
        expect_taken(m.name, after, before, kept, kept, survivor, survivor);
        break;
    }
  }
  for (const test::ComponentVector& v : test::component_vectors()) {
    // Copied into one-column matrices so that the vectors can use the same entry check.
    const Matrix before = old.*v.member, after = s.*v.member;
    expect_taken(v.name, after, before, kept, 1, survivor, same_index);
  }
  // Objects without a component index are left alone.
  EXPECT_EQ(s.ETA, old.ETA);
  // Compared by value rather than by bits, so a NaN in these members would fail even if it had not
  // changed.
  EXPECT_EQ(s.ETA_X, old.ETA_X);
  EXPECT_EQ(s.LOGPI_Z, old.LOGPI_Z);
  EXPECT_EQ(s.LOGPI_O, old.LOGPI_O);
  EXPECT_EQ(s.PSI, old.PSI);
  EXPECT_EQ(s.PSI_INV, old.PSI_INV);
  EXPECT_EQ(s.Y, old.Y);
}

// What the counting part of the step writes, put into a copy of the state
// taken before the step: the reference for the compaction checks.
void record_counts(ModelState& old, int it, const std::vector<double>& genes,
                   const std::vector<double>& samples) {
  // Runs over the old K, so both lists need an entry for every component, the ones about to be
  // dropped included.
  for (Index k = 0; k < old.K; ++k) {
    old.GENES_IN_LOADING(k) = genes[static_cast<std::size_t>(k)];
    old.SAMPLES_IN_FACTOR(k) = samples[static_cast<std::size_t>(k)];
  }
  old.GENES_IN_LOADING_TRACE.row(trace_row(it)) = old.GENES_IN_LOADING.transpose();
  old.SAMPLES_IN_FACTOR_TRACE.row(trace_row(it)) = old.SAMPLES_IN_FACTOR.transpose();
}

// The random start holds no exact zeros, so each loading counts all 6 genes and each factor all 4
// samples.
TEST(PruneComponents, RandomStartKeepsEverythingAndRecordsFullCounts) {
  const int G = 6, N = 4, K = 3;
  ModelState s = init_model_state(G, N, K, Matrix::Zero(G, N), Vector::Zero(G), 99);
  ModelState old = s;
  prune_components(s, 0);
  record_counts(old, 0, {6, 6, 6}, {4, 4, 4});
  expect_compacted(old, s, {0, 1, 2});
  EXPECT_EQ(s.GENES_IN_LOADING_TRACE.row(1).sum(), 0.0);  // later rows untouched
}

TEST(PruneComponents, DropsDeadLoadingColumnsAndCompactsEveryObject) {
  // K = 4 with loading counts (12, 0, 7, 0): components 0 and 2 survive.
  const int G = 12, N = 5, K = 4, it = 37;
  ModelState s = test::make_state(G, N, K);
  test::fill_distinct_values(s);
  s.LAM.col(1).setZero();
  // Negative zero and NaN must not count either, so column 1 still has a count of 0.
  s.LAM(3, 1) = -0.0;
  s.LAM(7, 1) = kNaN;
  s.LAM.col(3).setConstant(-0.0);
  const Index off[] = {0, 2, 5, 9, 11};  // column 2: five entries that do not count
  for (Index g : off) s.LAM(g, 2) = 0.0;
  // Rows 2 and 9 are already among the five switched-off rows, so the count of column 2 stays 12 -
  // 5 = 7.
  s.LAM(2, 2) = -0.0;
  s.LAM(9, 2) = kNaN;
  s.EX(0, 1) = -0.0;  // factor row 0: 3 of 5 samples count
  s.EX(0, 3) = kNaN;
  // Taken after the edits and before the step, since the comparison needs the old entries of all
  // four components.
  ModelState old = s;

  prune_components(s, it);

  // Components 1 and 3 have full factor rows, 5 of 5 samples, and must go all the same because
  // their loading counts are 0.
  record_counts(old, it, {12, 0, 7, 0}, {3, 5, 5, 5});
  expect_compacted(old, s, {0, 2});
  EXPECT_EQ(s.K, 2);
  EXPECT_EQ(s.GENES_IN_LOADING, (Vector(2) << 12, 7).finished());
  EXPECT_EQ(s.SAMPLES_IN_FACTOR, (Vector(2) << 3, 5).finished());
  EXPECT_EQ(s.EXX(0, 0), old.EXX(0, 0));
  EXPECT_EQ(s.EXX(0, 1), old.EXX(0, 2));
  EXPECT_EQ(s.EXX(1, 0), old.EXX(2, 0));
  EXPECT_EQ(s.EXX(1, 1), old.EXX(2, 2));
  // Both traces keep all rows of the surviving columns.
  ASSERT_EQ(s.GENES_IN_LOADING_TRACE.rows(), kTraceRows);
  // Old component 2 is now column 1, and its history has to move with it, not just the row written
  // in this iteration.
  EXPECT_EQ(s.GENES_IN_LOADING_TRACE(kTraceRows - 1, 1),
            old.GENES_IN_LOADING_TRACE(kTraceRows - 1, 2));
  EXPECT_EQ(s.SAMPLES_IN_FACTOR_TRACE(trace_row(it), 0), 3.0);
}

// Component 1 is the middle of three, so removing it forces component 2 to move down while
// component 0 stays in place.
TEST(PruneComponents, AComponentDeadOnEitherSideGoesFromBoth) {
  struct Case {
    const char* name;
    void (*kill)(ModelState&);  // makes component 1 dead
  } cases[] = {
      {"factor row all zero", [](ModelState& s) { s.EX.row(1).setConstant(-0.0); }},
      {"factor row all NaN", [](ModelState& s) { s.EX.row(1).setConstant(kNaN); }},
      {"loading column all NaN", [](ModelState& s) { s.LAM.col(1).setConstant(kNaN); }},
      {"PHI is NaN", [](ModelState& s) { s.PHI(1) = kNaN; }},
      {"PHI_X is NaN", [](ModelState& s) { s.PHI_X(1) = kNaN; }},
      {"PHI is zero", [](ModelState& s) { s.PHI(1) = 0.0; }},
      {"PHI_X is negative zero", [](ModelState& s) { s.PHI_X(1) = -0.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelState s = test::make_state(4, 3, 3);
    test::fill_distinct_values(s);
    c.kill(s);
    ModelState old = s;
    prune_components(s, 0);
    // One entry stands for the whole column or row here, because each case overwrites it entirely.
    // In the PHI and PHI_X cases both counts stay full, 4 and 3, and the scale alone makes the
    // component dead.
    const double genes1 = std::isnan(old.LAM(0, 1)) ? 0 : 4;
    const double samples1 = (old.EX(1, 0) == 0 || std::isnan(old.EX(1, 0))) ? 0 : 3;
    record_counts(old, 0, {4, genes1, 4}, {3, samples1, 3});
    expect_compacted(old, s, {0, 2});
  }
}

TEST(PruneComponents, EveryComponentDroppedLeavesEmptyObjectsThatLaterStepsAccept) {
  const int G = 5, N = 3;
  ModelState s = test::make_state(G, N, 2);
  test::fill_distinct_values(s);
  // Empty loadings are enough to drop both components, whatever the factors hold.
  s.LAM.setZero();
  prune_components(s, 4);
  EXPECT_EQ(s.K, 0);
  // Only the component side shrinks to 0: LAM becomes 5 x 0, EX 0 x 3 and Z 2 x 0, so code that
  // reads the other dimension still finds it.
  EXPECT_EQ(s.LAM.rows(), G);
  EXPECT_EQ(s.LAM.cols(), 0);
  EXPECT_EQ(s.EX.rows(), 0);
  EXPECT_EQ(s.EX.cols(), N);
  EXPECT_EQ(s.EXX.size(), 0);
  EXPECT_EQ(s.Z.rows(), 2);
  EXPECT_EQ(s.O.cols(), 0);
  EXPECT_EQ(s.GENES_IN_LOADING_TRACE.rows(), kTraceRows);
  EXPECT_EQ(s.GENES_IN_LOADING_TRACE.cols(), 0);
  EXPECT_EQ(s.PHI_X.size(), 0);

  const double eta = s.ETA;
  // Same order as in a whole iteration: scales, pruning, then locals. Each has to accept members
  // of size 0.
  update_factor_scales(s);
  update_loading_scales(s);
  prune_components(s, 5);  // nothing left to count or drop
  update_factor_locals(s);
  update_loading_locals(s);
  EXPECT_EQ(s.K, 0);
  // With no components left to contribute, the new ETA depends on the old one alone; an old value
  // of 3 would give 0.5 * (1 + 3) = 2.
  EXPECT_EQ(s.ETA, 0.5 * (1.0 + eta));
}

}  // namespace
}  // namespace sf
