#pragma once

// The expression reader's two passes over a file, as the start-up runs them:
// the one way the tests read an expression file. Header-only, like the other
// helpers.

#include <stdexcept>
#include <string>

#include "io/expression_reader.hpp"

namespace sf::test {

struct ExpressionRead {
  ExpressionShape shape;
  ParseReport report;
  Matrix Y;
};

inline InputFile open_for_test(const std::string& path) {
  InputFile f = open_expression_file(path);
  if (!f) throw std::runtime_error("cannot open the test input " + path);
  return f;
}

// The counting pass over the file at `path`; a refused table throws its
// RunError, as in a run.
inline ExpressionShape count_expression(const std::string& path, char sep = '\t') {
  return count_expression_file(open_for_test(path).get(), sep, path);
}

// Both passes over the file at `path`; a refused table throws its RunError.
inline ExpressionRead read_expression(const std::string& path, char sep = '\t') {
  const InputFile f = open_for_test(path);
  ExpressionRead r;
  r.shape = count_expression_file(f.get(), sep, path);
  r.Y = allocate_expression_matrix(r.shape.G, r.shape.N);
  r.report = parse_expression_file(f.get(), sep, path, r.shape, r.Y);
  return r;
}

}  // namespace sf::test
