#include "io/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "core/errors.hpp"
#include "io/output_file.hpp"
#include "io/printable.hpp"

namespace sf {
namespace {

// A run writes its pid into the lock file just after taking the lock; a run
// refused in between waits up to this long for the pid to appear.
constexpr int kHolderReadAttempts = 50;
constexpr auto kHolderReadPause = std::chrono::milliseconds(2);
// A lock file can be removed by the run that is ending (while it still holds
// the lock) between our open and our lock; then we open it anew.
constexpr int kLockAttempts = 100;
constexpr std::size_t kRecordBytes = 256;

std::string system_reason() { return std::strerror(errno); }

// "pid 123\nstarted 2026-12-21 01:50:00 +0000\n"
std::string lock_record() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char when[64] = "";
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
  return "pid " + std::to_string(::getpid()) + "\nstarted " + when + "\n";
}

// The holder's record as "pid 123, started ...", or "pid unknown".
std::string holder_of(int fd) {
  for (int attempt = 0; attempt < kHolderReadAttempts; ++attempt) {
    char buf[kRecordBytes] = "";
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    const std::string record(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t pid_end = record.find('\n');
    if (record.rfind("pid ", 0) == 0 && pid_end != std::string::npos) {
      std::string holder = record.substr(0, pid_end);
      const std::size_t started_end = record.find('\n', pid_end + 1);
      if (started_end != std::string::npos)
        holder += ", " + record.substr(pid_end + 1, started_end - pid_end - 1);
      return holder;
    }
    std::this_thread::sleep_for(kHolderReadPause);
  }
  return "pid unknown";
}

// Whether fd is still the file that `path` names.
bool still_named(int fd, const std::string& path) {
  struct stat by_fd {
  }, by_name{};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

}  // namespace

RunLock::RunLock(RunLock&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}

RunLock::~RunLock() {
  if (fd < 0) return;
  // Removed while still held: a run that opened the file meanwhile finds it
  // no longer named and opens a fresh one.
  ::unlink(path.c_str());
  ::close(fd);
}

RunLock lock_run_directory(const std::string& out_dir) {
  RunLock lock;
  lock.path = output_path(out_dir, kRunLockName);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Never through a link: the lock file is truncated and written.
    const int fd = ::open(lock.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ELOOP)
      throw io_error("cannot open the lock file '" + shown_path(lock.path) +
                     "': " + symlink_refusal(lock.path));
    if (fd < 0)
      throw io_error("cannot open the lock file '" + shown_path(lock.path) +
                     "': " + system_reason());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int saved = errno;
      if (saved == EWOULDBLOCK) {
        const std::string holder = holder_of(fd);
        ::close(fd);
        throw io_error("output directory '" + shown_path(out_dir) + "' is in use by another run (" +
                       shown_path(holder) +
                       "); wait for it to end, or give each run its own --out directory");
      }
      ::close(fd);
      errno = saved;
      throw io_error("cannot lock '" + shown_path(lock.path) + "': " + system_reason());
    }
    if (!still_named(fd, lock.path)) {
      ::close(fd);
      continue;
    }
    lock.fd = fd;
    // The record only tells a refused run who holds the directory; the lock
    // works without it.
    const std::string record = lock_record();
    if (::ftruncate(fd, 0) == 0) {
      const ssize_t written = ::pwrite(fd, record.data(), record.size(), 0);
      (void)written;
    }
    return lock;
  }
  throw io_error("cannot lock '" + shown_path(lock.path) + "': the lock file keeps being replaced");
}

}  // namespace sf
