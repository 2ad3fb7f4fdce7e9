/*
 * Turns the argument list into RunSettings and holds the version and help texts. The arguments are
 * scanned twice: first for the flags that only print something, which end the scan at once, then
 * for the options that take a value. A missing value or a bad component count is thrown as a usage
 * error. Paths and the separator word are stored without being checked, and a missing --y or --out
 * is not noticed here.
 */
#include "app/options.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/errors.hpp"
#include "io/printable.hpp"

namespace sf {
namespace {

// The whole word must match, so "--nf=20" is not taken as --nf and is ignored like other unknown
// arguments.
bool is(const char* arg, const char* word) { return std::strcmp(arg, word) == 0; }

// strtol semantics (leading white space, optional sign, the longest run of
// decimal digits) with the values that cannot be a starting K refused.
int parse_components(const char* value) {
  // strtol leaves end at the first character it did not use. If that is still the start of value,
  // no number was read, which tells "abc" from a real 0.
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good value look out of range.
  errno = 0;
  const long k = std::strtol(value, &end, 10);
  const bool no_digits = end == value;
  // Both upper checks are needed where long is wider than int: 2147483648 fits a 64-bit long and
  // is caught by INT_MAX, while a number too long even for that is caught by ERANGE. Text after
  // the digits is accepted, so "20x" gives 20.
  if (no_digits || errno == ERANGE || k < 1 || k > INT_MAX)
    throw usage_error("--nf '" + shown_path(value) + "' is not a number of components from 1 to " +
                      std::to_string(INT_MAX));
  // The range check above makes this narrowing lossless.
  return static_cast<int>(k);
}

}  // namespace

RunSettings scan_options(int argc, const char* const* argv) {
  RunSettings s;
  for (int i = 0; i < argc; ++i) {
    // Each flag keeps its value once set, so its position and repeats do not matter.
    s.help = s.help || is(argv[i], "--help");
    s.version = s.version || is(argv[i], "--version");
    s.print_cores = s.print_cores || is(argv[i], "--print-cores");
  }
  // Leaving before any value is parsed lets "--nf abc --help" show the help instead of failing on
  // abc.
  if (s.help || s.version || s.print_cores) return s;

  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    const bool takes_value =
        is(arg, "--nf") || is(arg, "--y") || is(arg, "--out") || is(arg, "--sep");
    if (!takes_value) continue;
    // This check must come before argv[i + 1] is read, as an option in last place has no value
    // after it.
    if (i + 1 >= argc) throw usage_error(std::string(arg) + " needs a value after it (see --help)");
    const char* value = argv[i + 1];
    if (is(arg, "--nf")) {
      // A repeated option overwrites the earlier value, but each one is parsed: "--nf 10 --nf 20"
      // leaves 20, while "--nf abc --nf 20" throws at the first.
      s.K = parse_components(value);
      // Records that K came from the user, which the number alone cannot show when it equals the
      // default.
      s.K_given = true;
    }
    if (is(arg, "--y")) s.input_path = value;
    if (is(arg, "--out")) s.out_dir = value;
    if (is(arg, "--sep")) s.separator = value;
  }
  return s;
}

// SPARSEFACTOR_VERSION is not defined in this code and must expand to something that can be
// appended to a string.
std::string version_text() { return std::string("sparsefactor ") + SPARSEFACTOR_VERSION + "\n"; }

// The raw string is printed exactly as laid out, line breaks and indentation included. Its
// defaults, limits and exit statuses are typed in by hand, so a change to a constant such as
// kExitNonFinite or to the options scanned above must be repeated here.
std::string usage_text() {
  return R"(Usage: sparsefactor --y FILE --out DIR [--nf K] [--sep tab|space]

Fits a sparse Bayesian factor model to a gene-expression matrix: each gene is
centred on its mean and the centred matrix is explained as loadings (genes x
components) times factors (components x samples) plus gene-wise noise.
Components whose loadings or factor values all vanish are removed, so K only
shrinks from its starting value.

Options:
  --y FILE        expression file (required)
  --out DIR       existing, writable directory for every output file (required;
                  it is not created)
  --nf K          starting number of components, 1 to 2147483647 (default 50)
  --sep WORD      field separator of FILE: tab (default) or space
  --help          print this text and exit
  --version       print the version and exit
  --print-cores   print the number of cores a run may use (its CPU affinity,
                  lowered to its cgroup's CPU quota) and exit; a run uses at
                  most that many threads unless OMP_NUM_THREADS is set
The value of an option is always the next argument; when an option is given
twice the last one counts. Other arguments are ignored (but recorded).

Input format:
  Plain text, one gene per line, one sample per field, no header line and no
  row names. The number of samples is the number of fields of the first line;
  a later line may have fewer fields (the rest of its row is 0) but not more.
  Each field is read as a C decimal number; a stray field without a leading
  number counts as 0 and is reported in a warning. NaN and infinite values are
  refused. Windows line ends are accepted; empty lines at the end of the file
  are ignored. FILE may be gzip-compressed: it is recognised by its first two
  bytes, not by its name, and read by the same rules.
  Refused (status 1, before anything is written): a header line, a column of
  names (such as TP53 or 1000_at), one field per line holding commas or
  semicolons (or tabs with --sep space, blanks with --sep tab), and
  missing-value words (NA, N/A, null). sparsefactor-prepare TABLE OUTDIR
  writes such a table as the bare matrix OUTDIR/expression.tsv, with the names
  in OUTDIR/genes.txt and OUTDIR/samples.txt.

Scale:
  Noise variances and prior scales start at 1, so the fit works best on genes
  near unit variance. When the median gene variance after centring is
  below 0.75 or above 16 a warning is printed; such data tend to lose every
  component. A run that ends with no component (K = 0) says so, with advice
  that fits the data's scale. sparsefactor-prepare keeps the most variable
  genes and scales each to mean 0 and variance 1.

Output files in DIR:
  command.txt     the command line and the matrix dimensions
  mu              the mean of every gene, one per line
  seed            the random seed of the run
  LAM Z EX EXX O PSI
                  the fit: loadings (genes x K), loading-side sparse/dense
                  weights (2 x K), factors (K x samples), their second moment
                  (K x K), factor-side sparse/dense weights (2 x K) and the
                  noise variance of every gene (one per line)
  LAM_<it> ...    the same six files as snapshots every 200 iterations
Every result file is written under a temporary name and renamed when it is
complete, so a file is never left half written.

One run per directory: a run locks DIR (the hidden file .sparsefactor.lock)
before writing there; a second run into DIR stops at once with status 1
naming the pid of the first. Give each of several fits its own DIR.

Signals: SIGINT, SIGTERM or SIGHUP ends a run within about a second. An
iteration that ends within the second is saved as the set LAM_<it> ...;
otherwise it is not saved, and the message names the newest complete set.

Exit status:
  0    success
  1    input or output failure (unreadable or malformed input, unwritable
       output directory or file, DIR in use by another run)
  2    usage error (bad or missing option value, invalid separator word)
  3    the final results hold NaN or infinite values
  129  ended by SIGHUP (a closed terminal)
  130  interrupted by SIGINT
  143  terminated by SIGTERM
)";
}

}  // namespace sf
