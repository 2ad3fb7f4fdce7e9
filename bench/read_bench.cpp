// Times the two passes of the expression reader (count, then parse into the
// G x N matrix) on a generated tab-separated file.
//
//   read_bench [GENES [SAMPLES]]     default 20000 x 500

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "io/expression_reader.hpp"
#include "support/temp_files.hpp"

namespace {

constexpr int kDefaultGenes = 20000;
constexpr int kDefaultSamples = 500;
constexpr unsigned kSeed = 12345;

// Values are drawn gene by gene from a generator with a fixed seed, so the same G and N give the
// same values on each run with the same library. A tab follows each field but the last of a row,
// which gets the line end, so no row has a trailing empty field.
void write_input(const std::string& path, int G, int N) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::exit(1);
  std::mt19937_64 rng(kSeed);
  std::normal_distribution<double> normal;
  for (int g = 0; g < G; ++g)
    for (int n = 0; n < N; ++n) std::fprintf(f, "%.6g%c", normal(rng), n + 1 < N ? '\t' : '\n');
  std::fclose(f);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int G = argc > 1 ? std::atoi(argv[1]) : kDefaultGenes;
  const int N = argc > 2 ? std::atoi(argv[2]) : kDefaultSamples;
  const sf::test::TempDir dir;
  const std::string path = dir / "y.tsv";
  write_input(path, G, N);

  // The clock starts before the file is opened, so opening counts towards the first pass.
  const auto start = std::chrono::steady_clock::now();
  sf::InputFile f = sf::open_expression_file(path);
  // The count must come first: its shape sizes the matrix, and the parse through the same handle
  // fills that matrix.
  const sf::ExpressionShape shape = sf::count_expression_file(f.get(), '\t', path);
  const double count_s = seconds_since(start);
  // Allocation falls between the two readings of the clock, so the printed parse time, total_s -
  // count_s, includes it.
  sf::Matrix Y = sf::allocate_expression_matrix(shape.G, shape.N);
  const sf::ParseReport report = sf::parse_expression_file(f.get(), '\t', path, shape, Y);
  const double total_s = seconds_since(start);
  // Closing comes after the last reading of the clock and is not timed.
  f.reset();

  std::printf(
      "read %d x %d (%ld odd fields): count %.3f s, parse %.3f s, total %.3f s (middle value "
      "%.6g)\n",
      shape.G, shape.N, static_cast<long>(report.odd_fields), count_s, total_s - count_s, total_s,
      Y(shape.G / 2, shape.N / 2));
  std::printf(
      "reproduce: cmake -S . -B build -DSPARSEFACTOR_BENCH=ON && cmake --build build --target "
      "read_bench"
      " && build/bench/read_bench %d %d\n",
      G, N);
  return 0;
}
