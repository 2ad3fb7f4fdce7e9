#include "io/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/interrupt.hpp"
#include "core/errors.hpp"

namespace sf {
namespace {

// Stream buffer of a result file: large enough that a file of G x K values
// goes out in a few system calls.
constexpr std::size_t kWriteBuffer = 1 << 16;
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as for any new file

std::string system_reason() { return std::strerror(errno); }

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Writes the content into the open temporary file and closes it; returns
// the reason of the first failure or the empty string.
std::string fill_and_close(int fd, const std::function<bool(std::FILE*)>& fill) {
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    const std::string reason = "cannot open: " + system_reason();
    ::close(fd);
    return reason;
  }
  std::setvbuf(f, nullptr, _IOFBF, kWriteBuffer);
  std::string reason;
  errno = 0;
  if (!fill(f) || std::fflush(f) != 0 || std::ferror(f))
    reason = "write failed: " + std::string(errno != 0 ? system_reason() : "stream error");
  else if (::fdatasync(::fileno(f)) != 0)
    reason = "sync failed: " + system_reason();
  if (std::fclose(f) != 0 && reason.empty()) reason = "close failed: " + system_reason();
  return reason;
}

}  // namespace

std::string output_path(const std::string& out_dir, const std::string& name) {
  return out_dir + "/" + name;
}

std::string write_file_atomically(const std::string& out_dir, const std::string& name,
                                  const std::function<bool(std::FILE*)>& fill) {
  const std::string final_path = output_path(out_dir, name);
  std::string temp = output_path(out_dir, "." + name + ".tmp.XXXXXX");
  std::vector<char> temp_name(temp.begin(), temp.end());
  temp_name.push_back('\0');
  // Registered before it exists: a second interrupt signal at any moment from
  // here to the rename removes the temporary file instead of leaving it.
  set_file_in_progress(temp_name.data());
  const int fd = ::mkstemp(temp_name.data());
  if (fd < 0) {
    set_file_in_progress(nullptr);
    return "cannot create a temporary file in '" + out_dir + "': " + system_reason();
  }
  temp.assign(temp_name.data());
  ::fchmod(fd, kNewFileMode & ~current_umask());

  std::string reason = fill_and_close(fd, fill);
  if (reason.empty() && std::rename(temp.c_str(), final_path.c_str()) != 0)
    reason = "cannot rename the temporary file into place: " + system_reason();
  if (!reason.empty()) ::unlink(temp.c_str());
  set_file_in_progress(nullptr);
  return reason;
}

void check_output_directory(const std::string& out_dir) {
  struct stat st {};
  if (::stat(out_dir.c_str(), &st) != 0)
    throw io_error("output directory '" + out_dir + "' cannot be used: " + system_reason() +
                   " (it is not created; make it first)");
  if (!S_ISDIR(st.st_mode)) throw io_error("output directory '" + out_dir + "' is not a directory");
  if (::access(out_dir.c_str(), W_OK | X_OK) != 0)
    throw io_error("output directory '" + out_dir + "' is not writable: " + system_reason());
}

}  // namespace sf
