#pragma once

#include <string>

namespace sf {

// Name of the lock file that keeps two runs out of one output directory.
constexpr const char* kRunLockName = ".sparsefactor.lock";

// The exclusive lock of one run on its output directory, held until the
// object is destroyed or the process ends (the kernel releases it then, so a
// killed run never blocks the next one). On release the lock file is removed.
struct RunLock {
  RunLock() = default;
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  ~RunLock();

  int fd = -1;
  std::string path;
};

// Takes the lock on out_dir/.sparsefactor.lock and writes this process's pid
// and start time into it. When another live run holds it, stops with an I/O
// error (exit status 1) naming the directory and that run's pid. A lock file
// left by a run that was killed does not count.
RunLock lock_run_directory(const std::string& out_dir);

}  // namespace sf
