/*
 * Checks the functions that turn a few numbers into a suggested gene count or a warning text, by
 * calling them directly and looking at what they return. Long texts are held by the fragments that
 * matter, short ones word for word, so a change of wording has to be made here too. Two of the
 * tests look for the same phrase about scaling to variance 1 to tell which advice was given. The
 * tests share no state and can run in any order.
 */
#include "app/advice.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sf {
namespace {

// A tenth of 2000 is 200, while a tenth of 47192 is held down to 1000 and a tenth of 150 is raised
// to 100. From 100 genes down the answer is 0, since a suggestion of 100 would no longer be fewer.
TEST(SuggestedGeneCount, ATenthInWholeHundredsFrom100To1000) {
  const std::pair<int, int> cases[] = {{2000, 200}, {47192, 1000}, {5000, 500}, {999, 100},
                                       {500, 100},  {150, 100},    {101, 100},  {100, 0},
                                       {40, 0}};
  for (const auto& [G, n] : cases) EXPECT_EQ(suggested_gene_count(G), n) << G;
}

TEST(NoComponentsAdvice, FollowsTheScaleAndNamesAGeneCount) {
  struct Case {
    double median;
    int G;
    bool scale;         // advise scaling; otherwise fewer genes and replicates
    const char* fewer;  // the gene count named, or nullptr
  } cases[] = {{0.0, 2000, true, nullptr},    {0.1, 2000, true, nullptr},
               {0.74, 2000, true, nullptr},   {0.75, 2000, false, "--top 200 "},
               {1.0, 500, false, "--top 100 "}, {16.0, 2000, false, "--top 200 "},
               {16.5, 2000, true, nullptr},   {1.0, 80, false, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.median) + " " + std::to_string(c.G));
    const std::string advice = no_components_advice(c.median, c.G);
    // Searching backwards from position 0 can match only there, so this tests the start of the
    // text.
    EXPECT_EQ(advice.rfind("sparsefactor: warning: every component was removed (K = 0). ", 0), 0u);
    EXPECT_EQ(advice.find('\n'), std::string::npos) << advice;
    EXPECT_EQ(advice.find("standardize"), std::string::npos) << advice;
    EXPECT_NE(advice.find("TABLE OUTDIR"), std::string::npos) << advice;
    // Comparing two truth values demands the phrase when scaling is advised and forbids it
    // otherwise.
    EXPECT_EQ(advice.find("scales each to variance 1") != std::string::npos, c.scale) << advice;
    EXPECT_EQ(advice.find("\"What the model can find\"") != std::string::npos, !c.scale) << advice;
    EXPECT_EQ(advice.find("sparsefactor-consensus TABLE OUTDIR") != std::string::npos, !c.scale)
        << advice;
    if (!c.scale) {
      EXPECT_NE(advice.find("share of the " + std::to_string(c.G) + " genes"), std::string::npos)
          << advice;
    }
    EXPECT_EQ(advice.find("--top N"), std::string::npos) << advice;
    if (c.fewer != nullptr) {
      // The space that ends c.fewer joins it to the table name, so the whole command is matched
      // and 200 cannot pass for 2000.
      EXPECT_NE(advice.find(std::string("sparsefactor-prepare ") + c.fewer + "TABLE OUTDIR"),
                std::string::npos)
          << advice;
    } else {
      EXPECT_EQ(advice.find("--top"), std::string::npos) << advice;
    }
  }
}

// The warning at the start and the K = 0 advice draw one line between genes
// near and far from unit variance: the bounds themselves are near, and a
// median that is not a number (no genes to compare) counts as far.
TEST(UnitVarianceWarning, SaidExactlyWhereTheAdviceAdvisesScaling) {
  // Every ordered comparison with NaN is false, so a plain test for below 0.75 or above 16 would
  // call it near; the last case guards against that.
  const struct {
    double median;
    bool far;
  } cases[] = {{0.0, true},   {0.7, true},   {0.7499, true},
               {0.75, false}, {1.0, false},  {16.0, false},
               {16.01, true}, {1e6, true},   {std::numeric_limits<double>::quiet_NaN(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.median);
    EXPECT_EQ(far_from_unit_variance(c.median), c.far);
    const std::string warning = unit_variance_warning(c.median);
    EXPECT_EQ(!warning.empty(), c.far) << warning;
    const bool advises_scaling =
        no_components_advice(c.median, 2000).find("scales each to variance 1") != std::string::npos;
    EXPECT_EQ(advises_scaling, c.far);
    // A near median has an empty warning, which the text checks below would reject.
    if (!c.far) continue;
    EXPECT_EQ(warning.rfind("sparsefactor: warning: the median gene variance after centring is ", 0),
              0u)
        << warning;
    EXPECT_NE(warning.find("(below 0.75 or above 16)"), std::string::npos) << warning;
    EXPECT_EQ(warning.find('\n'), std::string::npos) << warning;
  }
}

TEST(SingleSampleWarning, OnlyBelowTwoSamples) {
  EXPECT_EQ(single_sample_warning(1),
            "sparsefactor: warning: the expression file holds 1 sample; centring each gene on its "
            "mean leaves every value 0, so no component can be found: the model needs at least 2 "
            "samples");
  EXPECT_EQ(single_sample_warning(2), "");
}

TEST(TooManyComponentsWarning, OnlyAboveTheSmallerOfGAndN) {
  // The arguments are the component count, G and N; a count equal to the smaller dimension, here
  // 3, is still accepted.
  EXPECT_EQ(too_many_components_warning(3, 3, 4), "");
  EXPECT_EQ(too_many_components_warning(9, 3, 4),
            "sparsefactor: warning: --nf 9 is more than min(G, N) = 3 (G = 3 genes, N = 4 "
            "samples): at most 3 components can be told apart, and the time per iteration grows "
            "with the cube of the number of components; --nf 3 fits as many components far "
            "sooner");
}

}  // namespace
}  // namespace sf
