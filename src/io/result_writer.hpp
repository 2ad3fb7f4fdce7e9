#pragma once

#include <string>
#include <vector>

#include "model/model_state.hpp"

namespace sf {

// One member of a result set: the name of its file (before any suffix) and
// the matrix it holds.
struct ResultMember {
  const char* name;
  Eigen::Ref<const Matrix> matrix;
};

// The members of a result set in the order they are written: LAM, Z, EX, EXX,
// O and the diagonal of PSI (G x 1).
std::vector<ResultMember> result_members(const ModelState& s);

// Writes every member of the result set to out_dir + "/LAM" + suffix and so
// on. Each file is written to a temporary name in out_dir and renamed over its
// final name only after it was written, flushed and closed without error, so a
// result file is always whole or absent. Returns the names of the files that
// could not be written (all six are always tried); an empty list means
// success.
std::vector<std::string> write_result_set(const ModelState& s, const std::string& out_dir,
                                          const std::string& suffix);

}  // namespace sf
