#pragma once

// Fixed numbers of the model and of the run. None of them can be set from the
// command line: they are part of what the model is.

namespace sf {

constexpr int kDefaultComponents = 50;  // starting K when --nf is not given

// Shrinkage hierarchy: every gamma level has shape 0.5, the top level rate 1.
constexpr double kGammaShape = 0.5;
constexpr double kTopRate = 1.0;
constexpr double kPhiFloor = 1e-10;  // lower bound on PHI and PHI_X

// Pseudo-counts of the beta prior on the sparse/dense mixture proportions.
constexpr double kSparsePseudoCount = 1.0;
constexpr double kDensePseudoCount = 1.0;

// log(0.5) and -0.5*log(2*pi), as the nearest doubles.
constexpr double kLogHalf = -0.6931471805599453;
constexpr double kNegHalfLogTwoPi = -0.9189385332046727;
// log Gamma(1/2) = log(sqrt(pi)) = 0.5723649429247000870717136756765...; the
// literal rounds to the nearest double, 0.57236494292470008194 (the true
// value lies 0.05 units in the last place from it, so no evaluation that
// rounds correctly can give another).
constexpr double kLogGammaHalf = 0.57236494292470008707171367567653;

// Iteration driver.
constexpr int kReportPeriod = 10;        // progress report every 10 iterations
constexpr int kStabilityDistance = 200;  // counts are compared 200 iterations apart
constexpr int kSnapshotPeriod = 200;     // a snapshot result set every 200 iterations
constexpr int kMaxIterations = 10001;    // iterations 0 .. 10000
// The count traces keep the iterations the stop rule compares: it and
// it - kStabilityDistance, in a ring of kStabilityDistance + 1 rows.
constexpr int kTraceRows = kStabilityDistance + 1;
constexpr double kStableDifference = -1.0;  // a count difference above this is stable

// The noise variances and prior scales start at 1, so the fit is not
// scale-free. On a planted fixture scaled to several median gene variances,
// every component was removed in most runs below a median of about 0.7 and
// the planted components merged or vanished above about 16; between them the
// fit kept them. Outside these limits the user is told to scale the genes.
constexpr double kLowMedianGeneVariance = 0.75;
constexpr double kHighMedianGeneVariance = 16.0;

}  // namespace sf
