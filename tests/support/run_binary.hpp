#pragma once

// The one way the tests run a program: started with its standard output and
// error on pipes (or standard error on a pseudo-terminal), read as they come (so a test can act on
// the progress report while the run goes on), then reaped. Header-only, like the other helpers.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sf::test {

constexpr int kRunTimeoutSeconds = 600;

struct StartOptions {
  bool one_thread = false;          // OMP_NUM_THREADS=1: steady timing on a busy machine
  rlim_t file_size_limit = 0;       // positive: RLIMIT_FSIZE, with SIGXFSZ ignored
  bool stderr_terminal = false;     // standard error on a pseudo-terminal, not a pipe
  int stdout_fd = -1;               // >= 0: the child's standard output instead of a pipe
  std::vector<int> ignored;         // signals the child starts with ignored (as under nohup)
  bool pause_in_set_write = false;  // the child stops itself inside each result set write
};

// Whether a pseudo-terminal can be opened here (a container without /dev/pts
// has none): tests that need one skip where it cannot.
inline bool pseudo_terminal_available() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return false;
  const bool ok = ::grantpt(master) == 0 && ::unlockpt(master) == 0 && ::ptsname(master) != nullptr;
  int slave = -1;
  if (ok) slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (slave >= 0) ::close(slave);
  ::close(master);
  return slave >= 0;
}

struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // read ends of the child's standard output (-1: not a pipe) and error
  int err_fd = -1;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal when killed
  std::string out;
  std::string err;
};

// Starts `binary` with `args` in the working directory `cwd`.
inline Child start_binary(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& cwd, const StartOptions& options = {}) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  if (options.stderr_terminal) {
    // err[0] becomes the terminal's master side, err[1] its slave side.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      throw std::runtime_error("no pseudo-terminal");
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    ::close(err[0]), ::close(err[1]);
    err[0] = master;
    err[1] = slave;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::dup2(options.stdout_fd >= 0 ? options.stdout_fd : out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    // The program starts with the signal dispositions of a terminal, even
    // when the suite runs as a background job (which ignores SIGINT) or
    // under nohup: ignored signals and the signal mask survive exec.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
    for (const int sig : options.ignored) std::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.one_thread) ::setenv("OMP_NUM_THREADS", "1", 1);
    // The writer's test hook: a SIGSTOP once a set's "being written" record
    // is in place, before its first member is written.
    if (options.pause_in_set_write) ::setenv("SPARSEFACTOR_TEST_PAUSE_IN_SET_WRITE", "1", 1);
    if (options.file_size_limit > 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (options.stdout_fd >= 0) {
    ::close(out[0]);
    out[0] = -1;
  }
  return Child{pid, out[0], err[0]};
}

// Reads both pipes until the child closes them, calling `on_output` with the
// standard output seen so far after every chunk, then reaps the child. A run
// that outlasts kRunTimeoutSeconds is killed and reported as a hang.
inline RunResult finish_binary(const Child& c,
                               const std::function<void(const std::string&)>& on_output = {}) {
  using Clock = std::chrono::steady_clock;
  RunResult r;
  pollfd fds[2] = {{c.out_fd, POLLIN, 0}, {c.err_fd, POLLIN, 0}};
  int open_fds = c.out_fd >= 0 ? 2 : 1;
  const auto deadline = Clock::now() + std::chrono::seconds(kRunTimeoutSeconds);
  char buf[1 << 14];
  while (open_fds > 0) {
    if (Clock::now() > deadline) {
      ::kill(c.pid, SIGKILL);
      ADD_FAILURE() << "the run did not end within " << kRunTimeoutSeconds << " s (a hang)";
      break;
    }
    if (::poll(fds, 2, 1000) < 0) continue;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open_fds;
        continue;
      }
      (p.fd == c.out_fd ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      if (p.fd == c.out_fd && on_output) on_output(r.out);
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int wstatus = 0;
  ::waitpid(c.pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

// Runs `binary` to its end and returns its status and output.
inline RunResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                            const std::string& cwd, const StartOptions& options = {}) {
  return finish_binary(start_binary(binary, args, cwd, options));
}

// ---- Holding a child where a signal is wanted ---------------------------

#ifdef __x86_64__
constexpr int kWriteSyscall = 1;  // system call numbers, as /proc/PID/syscall shows them
constexpr int kReadSyscall = 0;
constexpr int kOpenatSyscall = 257;
constexpr bool kKnownSyscalls = true;
#else
constexpr int kWriteSyscall = -1, kReadSyscall = -1, kOpenatSyscall = -1;
constexpr bool kKnownSyscalls = false;  // the tests that need them skip
#endif
constexpr int kPipePage = 4096;                           // the smallest pipe the kernel allows
constexpr auto kHoldTimeout = std::chrono::seconds(120);  // a run that never gets there: a failure
constexpr int kEndCheckMs = 20;  // how often a wait for an event looks whether the child ended

// The system call the child's main thread is blocked in, with its first
// argument: "1 0x1" is a write to standard output. Empty when unreadable.
inline std::string syscall_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, first;
  in >> number >> first;
  return number.empty() ? "" : number + " " + first;
}

inline bool syscall_file_readable() { return kKnownSyscalls && !syscall_of(::getpid()).empty(); }

// Whether the child has ended; it stays to be reaped by finish_binary.
inline bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Whether the child has its handlers of SIGINT or SIGTERM in place (the
// SigCgt mask of /proc/PID/status): only then is a signal it gets the
// program's to answer. An image that has not installed them yet (the dynamic
// loader, the program before it starts itself anew) catches neither.
inline bool catches_interrupts(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      return (caught >> (SIGINT - 1) & 1) != 0 || (caught >> (SIGTERM - 1) & 1) != 0;
    }
  return false;
}

// Waits until the child, its interrupt handlers in place, sits in `syscall`
// (its first argument `first`, when given); false when it ended or did not get
// there in time. The kernel tells no one when a process blocks in a system
// call, so this looks every millisecond; what it waits for is a state the
// child cannot leave by itself (a write to a full pipe, an open or read of a
// named pipe nobody feeds), so a look that comes late under load still finds
// it, and kHoldTimeout only ends a child that never gets there. The file shows
// a call only while the child sleeps in it, and the handlers rule out the
// calls of its start-up, so a passing open or read does not count.
inline bool wait_until_in(pid_t pid, int syscall, const std::string& first = "") {
  const std::string prefix = std::to_string(syscall) + " " + first;
  const auto until = std::chrono::steady_clock::now() + kHoldTimeout;
  while (std::chrono::steady_clock::now() < until) {
    if (syscall_of(pid).rfind(prefix, 0) == 0 && catches_interrupts(pid)) return true;
    if (has_ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits until `path` exists (created, or renamed into place, by the child);
// false when the child ended first or kHoldTimeout passed. The directory is
// watched with inotify, so the wait ends with the event, not at a look; the
// wake-up every kEndCheckMs is only there to notice a child that ended.
inline bool wait_for_file(pid_t pid, const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    throw std::runtime_error("cannot watch " + dir);
  const auto until = std::chrono::steady_clock::now() + kHoldTimeout;
  bool found = false;
  while (std::chrono::steady_clock::now() < until) {
    if ((found = ::access(path.c_str(), F_OK) == 0) || has_ended(pid)) break;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, kEndCheckMs) > 0) {
      alignas(inotify_event) char events[1 << 12];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  ::close(watch);
  return found;
}

// The file offset of the child's descriptor open on `path` (the same file,
// by device and inode), or -1 when it has none.
inline long long read_position(pid_t pid, const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return -1;
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (fds == nullptr) return -1;
  long long position = -1;
  while (const dirent* e = ::readdir(fds)) {
    struct stat open_file {};
    if (e->d_name[0] == '.' || ::stat((proc + "/fd/" + e->d_name).c_str(), &open_file) != 0 ||
        open_file.st_dev != target.st_dev || open_file.st_ino != target.st_ino)
      continue;
    std::ifstream info(proc + "/fdinfo/" + e->d_name);
    std::string key;
    if (info >> key >> position && key == "pos:") break;
    position = -1;
  }
  ::closedir(fds);
  return position;
}

// Waits until the child has read `path` past `bytes`; false when it ended
// first or kHoldTimeout passed. A position only grows while the child reads
// on, so a look that comes late under load still sees it past the mark.
inline bool wait_until_read_past(pid_t pid, const std::string& path, long long bytes) {
  const auto until = std::chrono::steady_clock::now() + kHoldTimeout;
  while (std::chrono::steady_clock::now() < until) {
    if (read_position(pid, path) > bytes) return true;
    if (has_ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits, in the kernel, until the child is stopped (by a SIGSTOP sent to it,
// or raised by the writer's test hook): true then, false when it ended first.
// The child stays to be reaped by finish_binary. One that does neither within
// kHoldTimeout hangs: it is killed and the test fails.
inline bool wait_until_stopped(pid_t pid) {
  std::promise<bool> stopped;
  std::future<bool> answer = stopped.get_future();
  std::thread waiter([&] {
    constexpr int kStopOrEnd = WSTOPPED | WEXITED | WNOWAIT;
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, kStopOrEnd);
    while (rc != 0 && errno == EINTR);
    stopped.set_value(rc == 0 && info.si_code == CLD_STOPPED);
  });
  if (answer.wait_for(kHoldTimeout) != std::future_status::ready) {
    ::kill(pid, SIGKILL);  // the waiter then sees the end
    ADD_FAILURE() << "the child neither stopped nor ended within " << kHoldTimeout.count() << " s";
  }
  waiter.join();
  return answer.get();
}

// A pipe of one page, filled to the brim, for the child's standard output:
// its first report blocks until the test reads.
struct FullPipe {
  int read_end = -1, write_end = -1;
  FullPipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(write_end, F_SETPIPE_SZ, kPipePage);
    ::fcntl(write_end, F_SETFL, O_NONBLOCK);
    const std::string filler(kPipePage, '#');
    while (::write(write_end, filler.data(), filler.size()) > 0) {
    }
    while (::write(write_end, filler.data(), 1) > 0) {  // any room a page left
    }
    ::fcntl(write_end, F_SETFL, 0);  // the child's writes block
  }
  ~FullPipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  std::string drain() {
    std::string text;
    char buf[1 << 14];
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }
};

// Starts `binary` with its standard output on `pipe`, whose write end the
// child then holds alone: its first report blocks until the test drains it.
inline Child start_on_full_pipe(FullPipe& pipe, const std::string& binary,
                                const std::vector<std::string>& args, const std::string& cwd,
                                StartOptions options = {}) {
  options.stdout_fd = pipe.write_end;
  const Child c = start_binary(binary, args, cwd, options);
  ::close(pipe.write_end);
  pipe.write_end = -1;
  return c;
}

}  // namespace sf::test
