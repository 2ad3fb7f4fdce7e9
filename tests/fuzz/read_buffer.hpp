#pragma once

// One input of the expression-reader fuzz target: the bytes are read as an
// expression file, once with each separator, through the reader's whole path
// (count, allocate, parse, centre, warnings). Header-only so that the normal
// test suite replays the corpus and the found inputs without libFuzzer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "core/errors.hpp"
#include "io/expression_reader.hpp"
#include "io/matrix_text.hpp"
#include "model/centring.hpp"

namespace sf::fuzz {

// Larger shapes are counted but not parsed: zeroing a matrix of many
// megabytes for every input would slow the fuzzer to a crawl without
// reaching new code.
constexpr std::int64_t kMaxParsedEntries = std::int64_t{1} << 20;

enum class Outcome { read, refused, too_large, no_stream };

inline Outcome read_with_separator(const std::uint8_t* data, std::size_t size, char sep) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bytes.push_back('\0');  // a valid buffer even for the empty input; not part of the stream
  InputFile in(::fmemopen(bytes.data(), size, "rb"));
  if (!in) return Outcome::no_stream;
  const std::string path = "fuzz-input";
  try {
    const ExpressionShape shape = count_expression_file(in.get(), sep, path);
    if (static_cast<std::int64_t>(shape.G) * shape.N > kMaxParsedEntries) return Outcome::too_large;
    Matrix Y = allocate_expression_matrix(shape.G, shape.N);
    const ParseReport report = parse_expression_file(in.get(), sep, path, shape, Y);
    Vector mu = centre_rows(Y);
    std::ostringstream sink;
    report_read_warnings(sink, path, shape, report);
    write_matrix_text(sink, mu);
    return Outcome::read;
  } catch (const RunError& e) {
    if (e.kind != ErrorKind::kInputOutput || std::string(e.what()).empty()) __builtin_trap();
    return Outcome::refused;
  }
}

inline void read_expression_buffer(const std::uint8_t* data, std::size_t size) {
  read_with_separator(data, size, '\t');
  read_with_separator(data, size, ' ');
}

}  // namespace sf::fuzz
