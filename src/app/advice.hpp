#pragma once

#include <string>

namespace sf {

// The warnings that tell a user what to try next, with numbers from the data.
// Each is one line without its line end.

// Whether genes of this median variance (after centring) are far from unit
// variance, where a fit tends to lose every component.
bool far_from_unit_variance(double median_gene_variance);

// Said at the start when the genes are far from unit variance; empty
// otherwise.
std::string unit_variance_warning(double median_gene_variance);

// When every component was removed. `median_gene_variance` is that of the
// centred Y, G its number of genes: genes far from unit variance want
// scaling; near it, a component must hold a larger share of the genes, so
// the advice names a smaller gene count to keep (see suggested_gene_count)
// and the consensus over replicates at several gene counts.
std::string no_components_advice(double median_gene_variance, int G);

// The gene count the K = 0 advice names for a run on G genes: a tenth of
// them, rounded down to a hundred, from 100 to 1000; 0 when that is not
// fewer than G (keeping fewer then cannot help).
int suggested_gene_count(int G);

// When the table holds fewer than 2 samples: centring each gene on its mean
// leaves nothing to fit, whatever the scale or the gene count (the other
// warnings and the K = 0 advice are then not said); empty otherwise.
std::string single_sample_warning(int N);

// When the --nf the user gave is more than min(G, N); empty otherwise.
std::string too_many_components_warning(int K, int G, int N);

}  // namespace sf
