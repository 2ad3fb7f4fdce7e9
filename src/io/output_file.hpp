#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace sf {

// The name of a file of the run: the output directory, a slash and the file
// name, by plain concatenation (a directory given as res/ yields res//name).
std::string output_path(const std::string& out_dir, const std::string& name);

// Writes out_dir/name so that it is always either whole or absent: `fill`
// writes the content into a hidden temporary file in out_dir (".name.tmp."
// and a random part, a name no run takes for a result), which is flushed,
// synced to disk, closed and only then renamed over the final name. `fill`
// returns false when one of its writes failed. On any failure the temporary
// file is removed and the function returns a one-line reason; on success it
// returns the empty string.
std::string write_file_atomically(const std::string& out_dir, const std::string& name,
                                  const std::function<bool(std::FILE*)>& fill);

// Throws an input/output RunError unless out_dir names an existing
// directory in which this process may create files. The directory is never
// created.
void check_output_directory(const std::string& out_dir);

}  // namespace sf
