#include "io/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "io/printable.hpp"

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

// The stream of a file being written: every byte goes to the descriptor and
// into the digest on its way.
struct DigestingWriter {
  int fd;
  FileDigest digest;
};

ssize_t write_and_digest(void* cookie, const char* data, std::size_t size) {
  auto* w = static_cast<DigestingWriter*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(w->fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  w->digest.crc = static_cast<std::uint32_t>(
      ::crc32(w->digest.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(done)));
  w->digest.bytes += done;
  return done > 0 || size == 0 ? static_cast<ssize_t>(done) : -1;
}

// Writes the content into the open temporary file and closes it; returns
// the reason of the first failure or the empty string.
std::string fill_and_close(int fd, const std::function<bool(std::FILE*)>& fill,
                           FileDigest* digest) {
  DigestingWriter writer{fd, {}};
  cookie_io_functions_t io{};
  io.write = write_and_digest;
  std::FILE* f = ::fopencookie(&writer, "w", io);
  if (f == nullptr) {
    const std::string reason = "cannot open: " + system_reason();
    ::close(fd);
    return reason;
  }
  std::setvbuf(f, nullptr, _IOFBF, kWriteBuffer);
  std::string reason;
  errno = 0;
  const bool filled = fill(f) && std::fflush(f) == 0 && !std::ferror(f);
  if (!filled)
    reason = "write failed: " + std::string(errno != 0 ? system_reason() : "stream error");
  std::fclose(f);  // the cookie stream; the descriptor stays open
  if (reason.empty() && ::fdatasync(fd) != 0) reason = "sync failed: " + system_reason();
  if (::close(fd) != 0 && reason.empty()) reason = "close failed: " + system_reason();
  if (reason.empty() && digest != nullptr) *digest = writer.digest;
  return reason;
}

}  // namespace

std::string output_path(const std::string& out_dir, const std::string& name) {
  return out_dir + "/" + name;
}

std::string symlink_refusal(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
  return "a symbolic link stands at '" + path +
         "', and the program writes no file through or over a link: remove it, or give another "
         "--out directory";
}

int create_temporary_file(const std::string& out_dir, const std::string& name,
                          std::vector<char>& temp_name) {
  const std::string temp = output_path(out_dir, "." + name + ".tmp.XXXXXX");
  temp_name.assign(temp.begin(), temp.end());
  temp_name.push_back('\0');
  set_file_in_progress(temp_name.data());  // before it exists
  const int fd = ::mkstemp(temp_name.data());
  if (fd < 0) {
    set_file_in_progress(nullptr);
    temp_name.clear();
    return -1;
  }
  ::fchmod(fd, kNewFileMode & ~current_umask());
  return fd;
}

std::string write_file_atomically(const std::string& out_dir, const std::string& name,
                                  const std::function<bool(std::FILE*)>& fill, FileDigest* digest) {
  const std::string final_path = output_path(out_dir, name);
  std::string reason = symlink_refusal(final_path);
  if (!reason.empty()) return reason;
  // A second interrupt signal at any moment from here to the rename removes
  // the temporary file instead of leaving it.
  std::vector<char> temp_name;
  const int fd = create_temporary_file(out_dir, name, temp_name);
  if (fd < 0)
    return "cannot create a temporary file in '" + shown_path(out_dir) + "': " + system_reason();

  reason = fill_and_close(fd, fill, digest);
  if (reason.empty()) reason = symlink_refusal(final_path);  // one may have appeared meanwhile
  if (reason.empty() && std::rename(temp_name.data(), final_path.c_str()) != 0)
    reason = "cannot rename the temporary file into place: " + system_reason();
  if (!reason.empty()) ::unlink(temp_name.data());
  set_file_in_progress(nullptr);
  return reason;
}

bool digest_of_file(const std::string& path, FileDigest& digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> buf(kWriteBuffer);
  digest = FileDigest{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    digest.crc = static_cast<std::uint32_t>(::crc32(digest.crc, buf.data(), static_cast<uInt>(n)));
    digest.bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return true;
}

void check_output_directory(const std::string& out_dir) {
  struct stat st {};
  if (::stat(out_dir.c_str(), &st) != 0)
    throw io_error("output directory '" + shown_path(out_dir) +
                   "' cannot be used: " + system_reason() + " (it is not created; make it first)");
  if (!S_ISDIR(st.st_mode))
    throw io_error("output directory '" + shown_path(out_dir) + "' is not a directory");
  if (::access(out_dir.c_str(), W_OK | X_OK) != 0)
    throw io_error("output directory '" + shown_path(out_dir) +
                   "' is not writable: " + system_reason());
}

}  // namespace sf
