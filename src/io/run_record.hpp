#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "io/file_handle.hpp"

namespace sf {

// The files that record a run besides its results: command.txt, mu and seed.

// The run record out_dir/command.txt, written in two stages around the
// parsing of the expression matrix: the arguments, each followed by a blank,
// and the shape of the matrix as counted; then, once the matrix is read, its
// shape again. Both stages go into a hidden temporary file, which replaces
// command.txt only when the second stage is written, so a run whose input is
// refused leaves the command.txt of the run before it as it was. A write that
// fails is a RunError (input/output) naming the file.
struct CommandRecord {
  CommandRecord() = default;
  CommandRecord(CommandRecord&& other) noexcept;
  CommandRecord& operator=(CommandRecord&&) = delete;
  CommandRecord(const CommandRecord&) = delete;
  ~CommandRecord();  // removes the temporary file of a record never finished

  OutputFile file;         // the temporary file, open between the stages
  std::string path;        // out_dir/command.txt
  std::vector<char> temp;  // the temporary file's name, NUL-terminated; empty once renamed
};

CommandRecord write_command_record_start(const std::string& out_dir, int argc,
                                         const char* const* argv, int G, int N);

// Writes the second stage, closes the file and renames it into place.
void write_command_record_end(CommandRecord& record, int G, int N);

// out_dir/mu: the gene means, one per line; out_dir/seed: the seed in decimal.
// Each is written whole or not at all; a failure is an input/output RunError
// naming the file.
void write_gene_means(const std::string& out_dir, const Vector& mu);
void write_seed(const std::string& out_dir, std::int64_t seed);

}  // namespace sf
