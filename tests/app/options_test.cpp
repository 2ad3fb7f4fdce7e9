/*
 * Checks how the command line becomes a RunSettings: the defaults, accepted values, usage errors,
 * and the precedence of help and version. Every test goes through scan, which supplies the program
 * name, so the argument lists hold only what a user types after it.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace sf {
namespace {

RunSettings scan(std::vector<const char*> args) {
  // args was taken by value, so this changes only the local copy; argv[0] is the program name, not
  // an option.
  args.insert(args.begin(), "sparsefactor");
  return scan_options(static_cast<int>(args.size()), args.data());
}

TEST(Options, DefaultsWithoutArguments) {
  const RunSettings s = scan({});
  EXPECT_EQ(s.K, 50);
  EXPECT_EQ(s.input_path, "");
  EXPECT_EQ(s.out_dir, "");
  EXPECT_EQ(s.separator, "tab");
  EXPECT_FALSE(s.help);
  EXPECT_FALSE(s.version);
}

TEST(Options, Scan) {
  // An argument taken as a value is still looked at as an option: with --y --out d, input_path
  // becomes --out, and then --out takes d. Where an option is not given, the case expects its
  // default, such as 50 or tab.
  struct Case {
    const char* what;
    std::vector<const char*> args;
    int K;
    const char* y;
    const char* out;
    const char* sep;
  } cases[] = {
      {"all four",
       {"--y", "d.txt", "--out", "res", "--nf", "20", "--sep", "space"},
       20,
       "d.txt",
       "res",
       "space"},
      {"last one wins", {"--nf", "7", "--y", "a", "--nf", "9", "--y", "b"}, 9, "b", "", "tab"},
      {"option word as a value is also an option", {"--y", "--out", "d"}, 50, "--out", "d", "tab"},
      {"strtol prefix", {"--nf", "12abc"}, 12, "", "", "tab"},
      {"strtol white space and sign", {"--nf", " +8"}, 8, "", "", "tab"},
      {"largest K", {"--nf", "2147483647"}, 2147483647, "", "", "tab"},
      {"unknown arguments ignored", {"--seed", "5", "x", "--nf", "3"}, 3, "", "", "tab"},
      {"match is exact and case-sensitive", {"--NF", "3", "--nf=4", "-y", "z"}, 50, "", "", "tab"},
      {"empty value taken whole", {"--out", "", "--sep", "Tab"}, 50, "", "", "Tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunSettings s = scan(c.args);
    EXPECT_EQ(s.K, c.K);
    EXPECT_EQ(s.input_path, c.y);
    EXPECT_EQ(s.out_dir, c.out);
    EXPECT_EQ(s.separator, c.sep);
  }
}

TEST(Options, RejectedAsUsageErrors) {
  struct Case {
    // 2147483648 is one above the largest int; the 20-digit number does not even fit a 64-bit
    // long, where strtol saturates. A bad --nf is refused even after a good one.
    std::vector<const char*> args;
    const char* message_part;
  } cases[] = {
      {{"--nf", "0"}, "'0'"},
      {{"--nf", "-3"}, "'-3'"},
      {{"--nf", "2147483648"}, "'2147483648'"},
      {{"--nf", "99999999999999999999"}, "'99999999999999999999'"},
      {{"--nf", "abc"}, "'abc'"},
      {{"--nf", ""}, "''"},
      {{"--nf", "5", "--nf", "x"}, "'x'"},
      {{"--y", "d", "--out"}, "--out needs a value"},
      {{"--nf"}, "--nf needs a value"},
      {{"--out", "r", "--y"}, "--y needs a value"},
      {{"--y", "d", "--sep"}, "--sep needs a value"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(test::fails_with(ErrorKind::kUsage, c.message_part, [&] { scan(c.args); }));
  }
}

TEST(Options, HelpAndVersionWinOverBadValues) {
  // Alone, --nf 0 and a trailing --y are usage errors; --help after the bad value and --version
  // before it must both still win.
  EXPECT_TRUE(scan({"--nf", "0", "--help"}).help);
  EXPECT_TRUE(scan({"--version", "--y"}).version);
  EXPECT_NE(usage_text().find("--nf K"), std::string::npos);
  EXPECT_NE(usage_text().find("143"), std::string::npos);
  EXPECT_EQ(version_text(), std::string("sparsefactor ") + SPARSEFACTOR_VERSION + "\n");
}

}  // namespace
}  // namespace sf
