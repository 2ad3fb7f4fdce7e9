#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace sf {

// Passes everything through to `target`, but first ends the progress line
// when one is showing, so that a message never lands in the middle of it.
struct LineEndingBuffer : std::streambuf {
  std::streambuf* target = nullptr;
  bool line_showing = false;

  void end_line();

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;
};

// One line on standard error, rewritten in place (carriage return) after the
// iterations: iteration, K, time per iteration, threads in use and the time
// so far. Only when `is_terminal` (the caller knows whether `err` is one);
// otherwise it writes nothing. While it lives, every other message written to
// `err` starts on a line of its own; the line is ended when the progress line
// is destroyed. Times are seconds of the caller's clock; `start_seconds` is
// the start of the run.
struct ProgressLine {
  ProgressLine(std::ostream& err, bool is_terminal, double start_seconds);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  std::ostream* err;
  bool on;
  std::streambuf* original = nullptr;
  LineEndingBuffer buffer;
  std::size_t shown_length = 0;
  std::string pending;  // the newest text, when not yet drawn
  double started = 0.0;
  double last_drawn = 0.0;
};

// The text of the line, e.g. "iteration 120, K = 48, 0.105 s per iteration
// on 6 threads, 0:12 so far".
std::string progress_text(int it, int K, double seconds_per_iteration, int threads,
                          double elapsed_seconds);

// Shows the state after iteration `it`, at `now_seconds`. The line is redrawn
// at most a few times a second; the newest state is drawn before the line
// ends.
void show_progress(ProgressLine& p, int it, int K, double seconds_per_iteration, int threads,
                   double now_seconds);

}  // namespace sf
