/*
 * Writes a run's command line, gene means and seed by two routes. The means and the seed each go
 * out in one call through write_file_atomically, while command.txt stays open across two calls,
 * with a CommandRecord owning its stream and temporary file in between. A non-empty temp marks
 * that ownership: a failure throws and leaves the cleanup to the destructor, and a successful
 * rename clears it.
 */
#include "io/run_record.hpp"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <functional>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "io/matrix_text.hpp"
#include "io/output_file.hpp"
#include "io/printable.hpp"

namespace sf {
namespace {

// Call this with errno still as the failed call left it.
[[noreturn]] void write_failed(const std::string& path) {
  throw io_error("cannot write '" + shown_path(path) + "': " + std::strerror(errno));
}

void write_record_file(const std::string& out_dir, const std::string& name,
                       const std::function<bool(std::FILE*)>& fill) {
  const std::string reason = write_file_atomically(out_dir, name, fill);
  if (!reason.empty())
    throw io_error("cannot write '" + shown_path(output_path(out_dir, name)) + "': " + reason);
}

}  // namespace

CommandRecord::CommandRecord(CommandRecord&& other) noexcept
    : file(std::move(other.file)), path(std::move(other.path)), temp(std::move(other.temp)) {
  // Empty temp keeps the moved-from object's destructor from unlinking the file that now belongs
  // to this one.
  other.temp.clear();
}

CommandRecord::~CommandRecord() {
  file.reset();
  if (temp.empty()) return;
  ::unlink(temp.data());
  set_file_in_progress(nullptr);
}

CommandRecord write_command_record_start(const std::string& out_dir, int argc,
                                         const char* const* argv, int G, int N) {
  CommandRecord rec;
  rec.path = output_path(out_dir, "command.txt");
  const std::string refusal = symlink_refusal(rec.path);
  if (!refusal.empty()) throw io_error("cannot write '" + shown_path(rec.path) + "': " + refusal);
  // A signal that ends the process removes the temporary file.
  const int fd = create_temporary_file(out_dir, "command.txt", rec.temp);
  if (fd < 0) write_failed(rec.path);
  rec.file.reset(::fdopen(fd, "w"));
  if (!rec.file) {
    ::close(fd);
    write_failed(rec.path);
  }
  std::FILE* f = rec.file.get();
  for (int i = 0; i < argc; ++i)
    if (std::fputs(argv[i], f) == EOF || std::fputc(' ', f) == EOF) write_failed(rec.path);
  if (std::fprintf(f, "\n\nY_TMP has dimension of %d by %d\n\n", G, N) < 0 || std::fflush(f) != 0)
    write_failed(rec.path);
  return rec;
}

void write_command_record_end(CommandRecord& rec, int G, int N) {
  // Released so that fclose is called here and its result checked; the handle's destructor must
  // not close the stream again.
  std::FILE* f = rec.file.release();
  const bool written = std::fprintf(f, "Submatrix of Y has dimension of %d by %d\n", G, N) >= 0;
  // The data must reach the disk before the rename, or a crash could leave command.txt naming
  // incomplete contents. ferror also catches an earlier failed write.
  const bool flushed = std::fflush(f) == 0 && !std::ferror(f) && ::fdatasync(::fileno(f)) == 0;
  // fclose may overwrite errno, which would hide the reason of an earlier failure.
  const int saved = errno;
  const bool closed = std::fclose(f) == 0;
  if (!(written && flushed)) errno = saved;
  if (!(written && flushed && closed)) write_failed(rec.path);
  const std::string refusal = symlink_refusal(rec.path);
  if (!refusal.empty()) throw io_error("cannot write '" + shown_path(rec.path) + "': " + refusal);
  if (std::rename(rec.temp.data(), rec.path.c_str()) != 0) write_failed(rec.path);
  rec.temp.clear();
  set_file_in_progress(nullptr);
}

void write_gene_means(const std::string& out_dir, const Vector& mu) {
  write_record_file(out_dir, "mu", [&](std::FILE* f) {
    return write_matrix_text(f, mu) && std::fputc('\n', f) != EOF;
  });
}

void write_seed(const std::string& out_dir, std::int64_t seed) {
  // The longest value, -9223372036854775808, has 20 characters, so run_identity's 31-character
  // read takes it whole.
  write_record_file(out_dir, "seed",
                    [&](std::FILE* f) { return std::fprintf(f, "%" PRId64 "\n", seed) > 0; });
}

}  // namespace sf
