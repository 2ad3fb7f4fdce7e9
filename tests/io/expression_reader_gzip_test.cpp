// Gzip-compressed expression files: detected by their first two bytes, read
// by the same field and line rules as plain text, and faults in the
// compressed data reported as one error naming the file.

#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "core/errors.hpp"
#include "inference/run_inference.hpp"
#include "io/expression_reader.hpp"
#include "io/matrix_text.hpp"
#include "model/centring.hpp"
#include "support/expect_error.hpp"
#include "support/gzip_bytes.hpp"
#include "support/read_expression.hpp"
#include "support/temp_files.hpp"

namespace sf {
namespace {

using test::gzip_bytes;

using Read = test::ExpressionRead;

// Both passes over the file `name` in `dir` holding `bytes`.
Read read_bytes(const test::TempDir& dir, const std::string& name, const std::string& bytes,
                char sep = '\t') {
  const std::string path = dir / name;
  test::write_file(path, bytes);
  return test::read_expression(path, sep);
}

void expect_same_read(const Read& plain, const Read& gz) {
  EXPECT_EQ(gz.shape.G, plain.shape.G);
  EXPECT_EQ(gz.shape.N, plain.shape.N);
  EXPECT_EQ(gz.shape.short_lines, plain.shape.short_lines);
  EXPECT_EQ(gz.shape.first_short_line, plain.shape.first_short_line);
  EXPECT_EQ(gz.report.odd_fields, plain.report.odd_fields);
  EXPECT_EQ(gz.report.first_odd_line, plain.report.first_odd_line);
  EXPECT_EQ(gz.report.first_odd_field, plain.report.first_odd_field);
  EXPECT_TRUE(gz.Y == plain.Y);
}

// A text larger than the reader's chunks, with a line longer than one chunk,
// so that line ends, the buffer growth and the compressed input all cross
// chunk boundaries.
std::string large_text() {
  std::ostringstream s;
  for (int g = 0; g < 1500; ++g) {
    for (int n = 0; n < 300; ++n) s << (g * 0.001 + n * 1.5e-3 - 0.25) << '\t';
    s << '\n';
  }
  std::string text = s.str();
  const std::string long_line =
      std::string(1u << 21, ' ') + "7\t1";  // leading blanks: strtod skips them
  return text + long_line + "\n";
}

TEST(ExpressionReaderGzip, ReadsLikeThePlainFile) {
  struct Case {
    const char* what;
    std::string text;
    char sep;
  } cases[] = {
      {"trailing tab, empty line, no final line end", "1.5\t2\t3\t\n\n4\t5\t6", '\t'},
      {"blank separated, short line, odd field", "1  2\n3\n3.5e-2xyz 1 1\n", ' '},
      {"Windows line ends", "1\t2\r\n3\t4\r\n", '\t'},
      {"larger than the read chunks", large_text(), '\t'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const Read plain = read_bytes(dir, "plain.txt", c.text, c.sep);
    const Read gz = read_bytes(dir, "packed.txt.gz", gzip_bytes(c.text), c.sep);
    expect_same_read(plain, gz);
  }
}

TEST(ExpressionReaderGzip, DetectedByContentNotByName) {
  test::TempDir dir;
  const std::string text = "1\t2\n3\t4\n";
  const Read plain_named_gz = read_bytes(dir, "y.gz", text);
  const Read gz_named_txt = read_bytes(dir, "y.txt", gzip_bytes(text));
  expect_same_read(plain_named_gz, gz_named_txt);
  EXPECT_EQ(gz_named_txt.Y(1, 1), 4.0);
  // A plain file that starts with only one of the two magic bytes is text.
  const Read one_byte = read_bytes(dir, "short.txt", "\x1f\t5\n1\t2\n");
  EXPECT_EQ(one_byte.shape.G, 2);
  EXPECT_EQ(one_byte.shape.N, 2);
  EXPECT_EQ(one_byte.report.odd_fields, 1);
}

TEST(ExpressionReaderGzip, ConcatenatedMembersAreOneText) {
  test::TempDir dir;
  const Read joined = read_bytes(dir, "y.gz", gzip_bytes("1\t2\n3\t") + gzip_bytes("4\n5\t6\n"));
  const Read plain = read_bytes(dir, "y.txt", "1\t2\n3\t4\n5\t6\n");
  expect_same_read(plain, joined);
}

TEST(ExpressionReaderGzip, BrokenCompressedDataNamesTheFile) {
  const std::string good = gzip_bytes(large_text());
  std::string bad_block = gzip_bytes("1\t2\n");
  bad_block[10] = '\xff';  // the first deflate block: reserved block type
  std::string bad_crc = gzip_bytes("1\t2\n");
  bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
  struct Case {
    const char* what;
    std::string bytes;
    const char* message_part;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 3), "ends in the middle of its gzip data"},
      {"only the magic", "\x1f\x8b", "ends in the middle of its gzip data"},
      {"missing trailer", good.substr(0, good.size() - 4), "ends in the middle of its gzip data"},
      {"invalid deflate block", bad_block, "is corrupt"},
      {"wrong checksum", bad_crc, "is corrupt"},
      {"not deflate", std::string("\x1f\x8b\x01\x00", 4) + std::string(20, 'x'), "is corrupt"},
      {"junk after the data", gzip_bytes("1\t2\n") + "junk", "bytes after the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto read = [&] { read_bytes(dir, "y.gz", c.bytes); };
    EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput, "'" + (dir / "y.gz") + "'", read));
    EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput, c.message_part, read));
  }
}

TEST(ExpressionReaderGzip, EmptyCompressedFileHasNoFields) {
  test::TempDir dir;
  EXPECT_TRUE(test::fails_with(ErrorKind::kInputOutput, "(the file is empty)",
                               [&] { read_bytes(dir, "y.gz", gzip_bytes("")); }));
}

// Runs the whole fit on `bytes` with a fixed seed into `out_dir`, as the
// start-up does after the command line: read, centre, write mu, fit.
void fit_file(const test::TempDir& dir, const std::string& name, const std::string& bytes,
              const std::string& out_dir) {
  Read r = read_bytes(dir, name, bytes);
  Vector mu = centre_rows(r.Y);
  std::FILE* f = std::fopen((out_dir + "/mu").c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(write_matrix_text(f, mu));
  std::fputc('\n', f);
  std::fclose(f);
  ModelState s = create_model_state(std::move(r.Y), std::move(mu), 4);
  init_random_start(s, 20240517);
  std::ostringstream report, err;
  EXPECT_EQ(run_inference(s, out_dir, report, err).end, RunEnd::kConverged) << err.str();
}

TEST(ExpressionReaderGzip, SameFitAsThePlainFileForTheSameSeed) {
  std::ostringstream text;
  for (int g = 0; g < 24; ++g) {
    for (int n = 0; n < 10; ++n)
      text << ((g % 3 == 0 && n < 5) ? 2.0 : 0.0) + 0.1 * ((g * 7 + n * 3) % 11) - 0.5 << '\t';
    text << '\n';
  }
  test::TempDir dir;
  ::mkdir((dir / "plain").c_str(), 0755);
  ::mkdir((dir / "gz").c_str(), 0755);
  fit_file(dir, "y.txt", text.str(), dir / "plain");
  fit_file(dir, "y.txt.gz", gzip_bytes(text.str()), dir / "gz");
  const auto names = test::list_dir(dir / "plain");
  EXPECT_EQ(names, test::list_dir(dir / "gz"));
  for (const char* name : {"mu", "LAM", "Z", "EX", "EXX", "O", "PSI"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test::exists(dir / "plain/" + name));
    EXPECT_EQ(test::read_file(dir / "plain/" + name), test::read_file(dir / "gz/" + name));
  }
}

}  // namespace
}  // namespace sf
