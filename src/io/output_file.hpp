#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sf {

// The name of a file of the run: the output directory, a slash and the file
// name, by plain concatenation (a directory given as res/ yields res//name).
std::string output_path(const std::string& out_dir, const std::string& name);

// The size and zlib CRC-32 of the bytes of a file (Python's zlib.crc32
// gives the same number).
struct FileDigest {
  std::uint64_t bytes = 0;
  std::uint32_t crc = 0;
};

// Writes out_dir/name so that it is always either whole or absent: `fill`
// writes the content into a hidden temporary file in out_dir (".name.tmp."
// and a random part, created exclusively, so no link is followed), which is
// flushed, synced to disk, closed and only then renamed over the final name.
// `fill` returns false when one of its writes failed. A symbolic link at the
// final name is refused, not replaced. On any failure the temporary file is
// removed and the function returns a one-line reason; on success it returns
// the empty string and, when `digest` is given, the digest of what was
// written.
std::string write_file_atomically(const std::string& out_dir, const std::string& name,
                                  const std::function<bool(std::FILE*)>& fill,
                                  FileDigest* digest = nullptr);

// Creates the hidden temporary file in which out_dir/name is written:
// out_dir/.name.tmp. and a random part, created exclusively (so no link is
// followed), with the mode of any new file (0666 narrowed by the umask).
// `temp_name` receives its path, NUL-terminated, which is registered as the
// file in progress before the file exists, so that a signal that ends the
// process removes it; it must stay in place until the registration is
// cleared. Returns the open descriptor, or -1 with errno telling why, the
// registration cleared and `temp_name` empty.
int create_temporary_file(const std::string& out_dir, const std::string& name,
                          std::vector<char>& temp_name);

// The digest of the file at `path`, read without following a symbolic link;
// false when it cannot be read.
bool digest_of_file(const std::string& path, FileDigest& digest);

// The reason to refuse a symbolic link at `path`, or the empty string when
// none stands there.
std::string symlink_refusal(const std::string& path);

// Throws an input/output RunError unless out_dir names an existing
// directory in which this process may create files. The directory is never
// created.
void check_output_directory(const std::string& out_dir);

}  // namespace sf
