#include "core/interrupt.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid  // the Linux field, not named by older C libraries
#endif

namespace sf {

namespace {

// Room for a line tail: an output directory path of PATH_MAX and the words.
constexpr std::size_t kLineCapacity = 8192;
constexpr int kStandardError = 2;
constexpr int kDecimalBase = 10;
// The deadline's timer signal, sent to the thread that installed the
// handlers (the main thread), so that the deadline never runs beside it.
constexpr int kDeadlineSignal = SIGALRM;

// Process-wide by nature: a signal handler can reach nothing else.
volatile std::sig_atomic_t g_interrupt = 0;
std::atomic<const char*> g_file_in_progress{nullptr};
std::atomic<bool> g_deadline_stage{false};
// Two buffers for the stage's line: a handler on another thread may still be
// writing the previous one while the next is filled.
char g_lines[2][kLineCapacity];
int g_next_line = 0;
std::atomic<const char*> g_line{nullptr};
char g_lock_path[kLineCapacity];
std::atomic<bool> g_have_lock{false};
timer_t g_timer{};
std::atomic<bool> g_have_timer{false};

void write_all(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(kStandardError, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// The stage's line from a signal handler: only async-signal-safe calls.
void write_stage_line(int signal_number) {
  const char* tail = g_line.load();
  if (tail == nullptr) return;
  char digits[16];
  std::size_t n = sizeof digits;
  do {
    digits[--n] = static_cast<char>('0' + signal_number % kDecimalBase);
    signal_number /= kDecimalBase;
  } while (signal_number > 0 && n > 0);
  write_all(kInterruptedBySignal, std::strlen(kInterruptedBySignal));
  write_all(digits + n, sizeof digits - n);
  write_all(tail, std::strlen(tail));
}

[[noreturn]] void end_process(int signal_number) {
  write_stage_line(signal_number);
  if (const char* path = g_file_in_progress.load()) ::unlink(path);
  if (g_have_lock.load()) ::unlink(g_lock_path);
  ::_exit(interrupted_status(signal_number));
}

void set_deadline_timer(int seconds) {
  if (!g_have_timer.load()) return;
  itimerspec when{};
  when.it_value.tv_sec = seconds;  // 0 stops it
  ::timer_settime(g_timer, 0, &when, nullptr);
}

extern "C" void on_interrupt(int signal_number) {
  const int saved_errno = errno;
  if (g_interrupt != 0) end_process(signal_number);
  g_interrupt = signal_number;
  if (g_deadline_stage.load()) set_deadline_timer(kStopDeadlineSeconds);
  errno = saved_errno;
}

// The program has not left its stage in time.
extern "C" void on_deadline(int) {
  if (g_deadline_stage.load() && g_interrupt != 0) end_process(g_interrupt);
}

// A signal ignored when the program starts stays ignored: `nohup` ignores
// SIGHUP, a shell ignores SIGINT for a job it starts in the background.
void handle_unless_ignored(int signal_number, const struct sigaction& action) {
  struct sigaction before {};
  if (::sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes go on; the deadline ends what does not.
  action.sa_flags = SA_RESTART;
  action.sa_handler = on_deadline;
  ::sigaction(kDeadlineSignal, &action, nullptr);

  sigevent to_this_thread{};
  to_this_thread.sigev_notify = SIGEV_THREAD_ID;
  to_this_thread.sigev_signo = kDeadlineSignal;
  to_this_thread.sigev_notify_thread_id = ::gettid();
  g_have_timer.store(::timer_create(CLOCK_MONOTONIC, &to_this_thread, &g_timer) == 0);

  action.sa_handler = on_interrupt;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) handle_unless_ignored(signal_number, action);
  std::signal(SIGPIPE, SIG_IGN);
  // Beyond a file-size limit (ulimit -f) a write then fails with EFBIG, which
  // the writers report, instead of the process being killed mid-run.
  std::signal(SIGXFSZ, SIG_IGN);
}

int pending_interrupt() { return g_interrupt; }

void request_interrupt(int signal_number) {
  g_interrupt = signal_number;
  if (signal_number != 0 && g_deadline_stage.load()) set_deadline_timer(kStopDeadlineSeconds);
}

void enter_stop_stage(std::string_view line_tail, bool deadline) {
  char* line = g_lines[g_next_line];
  const std::size_t n = std::min(line_tail.size(), kLineCapacity - 1);
  std::memcpy(line, line_tail.data(), n);
  line[n] = '\0';
  g_line.store(line);
  g_next_line = 1 - g_next_line;
  const bool had_deadline = g_deadline_stage.exchange(deadline);
  if (!deadline)
    set_deadline_timer(0);
  else if (!had_deadline && g_interrupt != 0)
    set_deadline_timer(kStopDeadlineSeconds);  // a signal just now starts it twice: no matter
}

std::string_view stop_stage_line() {
  const char* line = g_line.load();
  return line != nullptr ? std::string_view(line) : std::string_view();
}

void set_file_in_progress(const char* path) { g_file_in_progress.store(path); }

void set_lock_file(std::string_view path) {
  g_have_lock.store(false);
  if (path.empty() || path.size() >= kLineCapacity) return;
  std::memcpy(g_lock_path, path.data(), path.size());
  g_lock_path[path.size()] = '\0';
  g_have_lock.store(true);
}

}  // namespace sf
