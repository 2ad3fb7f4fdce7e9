#include "core/interrupt.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace sf {

namespace {

// Process-wide by nature: a signal handler can reach nothing else.
volatile std::sig_atomic_t g_interrupt = 0;
std::atomic<const char*> g_file_in_progress{nullptr};

extern "C" void on_interrupt(int signal_number) {
  if (g_interrupt != 0) {
    const char* path = g_file_in_progress.load();
    if (path != nullptr) unlink(path);
    _exit(128 + signal_number);
  }
  g_interrupt = signal_number;
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Beyond a file-size limit (ulimit -f) a write then fails with EFBIG, which
  // the writers report, instead of the process being killed mid-run.
  std::signal(SIGXFSZ, SIG_IGN);
}

int pending_interrupt() { return g_interrupt; }

void request_interrupt(int signal_number) { g_interrupt = signal_number; }

void set_file_in_progress(const char* path) { g_file_in_progress.store(path); }

}  // namespace sf
