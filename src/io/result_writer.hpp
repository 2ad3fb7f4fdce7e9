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

// The record of a result set, "result_set" + suffix, tells a reader whether
// the six files beside it are one whole set, and of which run:
//
//   sparsefactor result set
//   state<TAB>whole                      ("being written" while it is not)
//   run<TAB>pid 4242, seed 1234567
//   LAM<TAB>bytes<TAB>crc32              one line for each of the six members,
//   ...                                  with the size and zlib CRC-32 of its file
//   mu<TAB>bytes<TAB>crc32               and for the run's files mu, seed and
//   seed<TAB>bytes<TAB>crc32             command.txt as they were when the
//   command.txt<TAB>bytes<TAB>crc32      set was written
//
// Before the first member of a set is renamed into place, its record is
// replaced by one that says "being written"; only once all six members are in
// place is the whole record written. A set whose record is missing, says
// "being written", or names another size or checksum than a member's file
// has, is not whole (a run killed between two renames, a disk that filled up,
// a later run that got part of the way). When mu, seed or command.txt no
// longer match, the set is whole but of an earlier run.
constexpr const char* kSetRecordName = "result_set";
constexpr const char* kSetRecordHeader = "sparsefactor result set";
constexpr const char* kRunFiles[] = {"mu", "seed", "command.txt"};

// Writes every member of the result set to out_dir + "/LAM" + suffix and so
// on, each through write_file_atomically, between the two records above.
// Returns the files that could not be written, each as "path (reason)" (all
// six are always tried once the first record is written); an empty list means
// that the set and its record are whole.
std::vector<std::string> write_result_set(const ModelState& s, const std::string& out_dir,
                                          const std::string& suffix);

}  // namespace sf
