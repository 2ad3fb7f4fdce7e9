#pragma once

#include <string>

#include "core/constants.hpp"

namespace sf {

// The four run settings of the command line, filled once and read-only after.
struct RunSettings {
  int K = kDefaultComponents;     // --nf: starting number of components
  bool K_given = false;           // --nf appeared (the default draws no advice)
  std::string input_path;         // --y: the expression file
  std::string out_dir;            // --out: directory that receives every output file
  std::string separator = "tab";  // --sep: "tab" or "space"
  bool help = false;              // --help
  bool version = false;           // --version
  bool print_cores = false;       // --print-cores
};

// Scans every argument, the program name included, against the option words.
// The value of an option is the next argument, which is itself scanned again
// (so in `--y --out d` the input is "--out" and the output directory "d"); a
// later occurrence of an option overwrites an earlier one; any other argument
// is ignored. --nf is read with strtol (12abc gives 12). When --help,
// --version or --print-cores appears nothing else is checked. Throws a usage RunError for an
// option word with no value after it and for an --nf that does not give a K
// from 1 to 2147483647.
RunSettings scan_options(int argc, const char* const* argv);

// The usage text of --help and the one line of --version.
std::string usage_text();
std::string version_text();

}  // namespace sf
