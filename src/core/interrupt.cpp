#include "core/interrupt.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace sf {

namespace {

// Process-wide by nature: a signal handler can reach nothing else.
volatile std::sig_atomic_t g_interrupt = 0;
std::atomic<const char*> g_file_in_progress{nullptr};
std::atomic<const char*> g_abandon_message{nullptr};
std::atomic<bool> g_abandoned{false};

constexpr int kStandardError = 2;
constexpr int kDecimalBase = 10;

void write_all(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(kStandardError, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// The interrupt line from a signal handler: only async-signal-safe calls.
void write_interrupt_line(int signal_number, const char* tail) {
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

void note_interrupt(int signal_number) {
  g_interrupt = signal_number;
  if (g_abandon_message.load() != nullptr) {
    g_abandoned.store(true);
    ::alarm(kAbandonGraceSeconds);
  }
}

extern "C" void on_interrupt(int signal_number) {
  if (g_interrupt != 0) {
    const char* path = g_file_in_progress.load();
    if (path != nullptr) unlink(path);
    _exit(128 + signal_number);
  }
  note_interrupt(signal_number);
}

// The loops did not give up the abandoned iteration in time. Nothing is being
// written during the update steps, so the process can end here.
extern "C" void on_abandon_timeout(int) {
  const char* tail = g_abandon_message.exchange(nullptr);
  if (tail == nullptr) return;  // the driver has taken over
  write_interrupt_line(g_interrupt, tail);
  _exit(128 + g_interrupt);
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = on_abandon_timeout;
  sigaction(SIGALRM, &action, nullptr);
  // Beyond a file-size limit (ulimit -f) a write then fails with EFBIG, which
  // the writers report, instead of the process being killed mid-run.
  std::signal(SIGXFSZ, SIG_IGN);
}

int pending_interrupt() { return g_interrupt; }

void request_interrupt(int signal_number) {
  if (signal_number == 0) {
    g_interrupt = 0;
    g_abandoned.store(false);
    return;
  }
  note_interrupt(signal_number);
}

void set_file_in_progress(const char* path) { g_file_in_progress.store(path); }

void allow_abandoning_iteration(const char* message_tail) { g_abandon_message.store(message_tail); }

void stop_abandoning_iteration() {
  const bool ours = g_abandon_message.exchange(nullptr) != nullptr;
  if (!g_abandoned.load()) return;
  ::alarm(0);
  if (ours) return;
  for (;;) ::pause();  // the timeout handler has the message and ends the process
}

bool iteration_abandoned() { return g_abandoned.load(std::memory_order_relaxed); }

}  // namespace sf
