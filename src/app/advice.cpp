/*
 * Turns a few numbers about the data into warning text and does no output itself, so the caller
 * decides when to print. An empty string means there is nothing to say, and callers test for that
 * before adding a line end. One variance test decides both the warning at the start of a run and
 * the branch taken by the advice after every component is lost, so the two agree on which genes
 * need scaling. Functions here share no state and can be called in any order.
 */
#include "app/advice.hpp"

#include <algorithm>
#include <sstream>

#include "core/constants.hpp"
#include "io/table_shape.hpp"

namespace sf {
namespace {

// Measured on public arrays and planted programs: a program of a few dozen
// genes that is lost among 2000 genes is found among 100-200 in most runs,
// so the advice names about a tenth of the genes, in whole hundreds.
constexpr int kGeneShareDivisor = 10;
constexpr int kGeneCountStep = 100;
constexpr int kFewestSuggestedGenes = 100;
constexpr int kMostSuggestedGenes = 1000;
constexpr const char* kConsensusCommand = "sparsefactor-consensus";
constexpr int kMinSamplesToFit = 2;  // one sample is all mean: centred, nothing is left

}  // namespace

bool far_from_unit_variance(double median_gene_variance) {
  // Both limits count as near unit variance. Negating the whole range test, rather than testing
  // for values outside it, makes a NaN median count as far, since every comparison with NaN is
  // false.
  return !(median_gene_variance >= kLowMedianGeneVariance &&
           median_gene_variance <= kHighMedianGeneVariance);
}

std::string unit_variance_warning(double median_gene_variance) {
  if (!far_from_unit_variance(median_gene_variance)) return "";
  std::ostringstream text;
  text.precision(3);
  text << "sparsefactor: warning: the median gene variance after centring is "
       << median_gene_variance << "; genes far from unit variance (below " << kLowMedianGeneVariance
       << " or above " << kHighMedianGeneVariance << ") tend to lose every component. "
       << kPrepareCommand
       << " TABLE OUTDIR keeps the most variable genes and scales each to mean 0 and variance 1; "
          "run on OUTDIR/expression.tsv";
  return text.str();
}

int suggested_gene_count(int G) {
  // Integer division drops the remainder before multiplying back: 5678 genes give 567, then 5
  // steps, then 500.
  const int tenth = G / kGeneShareDivisor / kGeneCountStep * kGeneCountStep;
  const int n = std::clamp(tenth, kFewestSuggestedGenes, kMostSuggestedGenes);
  // The lower clamp can reach or pass G itself: with G = 80 the clamp gives 100, which is no
  // reduction, so the result is 0. With G = 20000 the tenth is 2000 and the clamp gives 1000.
  return n < G ? n : 0;
}

std::string no_components_advice(double median_gene_variance, int G) {
  std::ostringstream text;
  // Three significant digits apply to the floating-point median only; the integer gene counts
  // still print in full.
  text.precision(3);
  text << "sparsefactor: warning: every component was removed (K = 0). ";
  const std::string prepare = std::string(kPrepareCommand) + " TABLE OUTDIR";
  // Scale is checked first and returns early, so the gene-count advice below is given only for
  // genes already near unit variance.
  if (far_from_unit_variance(median_gene_variance)) {
    text << "The genes are far from unit variance (median " << median_gene_variance
         << " after centring), and such genes tend to lose every component: " << prepare
         << " keeps the most variable genes and scales each to variance 1; run again on "
            "OUTDIR/expression.tsv";
    return text.str();
  }
  text << "The genes are near unit variance already (median " << median_gene_variance
       << "), so scaling will not help: a component must hold a large enough share of the " << G
       << " genes, with a large enough effect, to survive (see \"What the model can find\" in "
          "the README). ";
  // A suggestion of 0 is false here and selects the other branch; both end in a semicolon that the
  // closing consensus sentence continues.
  if (const int fewer = suggested_gene_count(G)) {
    text << "Keeping fewer, more variable genes raises that share: " << kPrepareCommand << " --top "
         << fewer << " TABLE OUTDIR on the original table keeps the " << fewer
         << " most variable; ";
  } else {
    text << "Among " << G << " genes, keeping fewer will not help; ";
  }
  text << kConsensusCommand
       << " TABLE OUTDIR fits replicates at several gene counts and reports the components that "
          "recur";
  return text.str();
}

std::string single_sample_warning(int N) {
  if (N >= kMinSamplesToFit) return "";
  std::ostringstream text;
  text << "sparsefactor: warning: the expression file holds " << N
       << " sample; centring each gene on its mean leaves every value 0, so no component can be "
          "found: the model needs at least "
       << kMinSamplesToFit << " samples";
  return text.str();
}

std::string too_many_components_warning(int K, int G, int N) {
  const int most = std::min(G, N);
  // Equality is accepted: with G = 20000 and N = 30, K = 30 is silent, while K = 50 is warned
  // about and told to use 30.
  if (K <= most) return "";
  std::ostringstream text;
  text << "sparsefactor: warning: --nf " << K << " is more than min(G, N) = " << most
       << " (G = " << G << " genes, N = " << N << " samples): at most " << most
       << " components can be told apart, and the time per iteration grows with the cube of "
          "the number of components; --nf "
       << most << " fits as many components far sooner";
  return text.str();
}

}  // namespace sf
