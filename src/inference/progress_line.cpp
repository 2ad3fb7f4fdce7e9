/*
 * Keeps one status line on a terminal by slipping a filtering buffer under the error stream.
 * Drawing writes straight to the original buffer, while other output to that stream passes through
 * the filter, which first ends a visible line with a newline. Both sides share a flag: drawing
 * sets it, ending the line clears it. Text held back by the redraw limit waits for a later draw or
 * the destructor.
 */
#include "inference/progress_line.hpp"

#include <cstdio>

namespace sf {

namespace {

// Redraws closer together than this only flicker.
constexpr double kRedrawSeconds = 0.2;
constexpr int kSecondsPerMinute = 60;
constexpr int kSecondsPerHour = 3600;

// "0:07", "12:30" or "3:02:15".
std::string clock_text(double seconds) {
  const long total = static_cast<long>(seconds);
  char text[32];
  // 10935 seconds gives 3:02:15: 3 whole hours leave 135 seconds, which are 2 minutes and 15
  // seconds.
  if (total >= kSecondsPerHour)
    std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", total / kSecondsPerHour,
                  total % kSecondsPerHour / kSecondsPerMinute, total % kSecondsPerMinute);
  else
    std::snprintf(text, sizeof(text), "%ld:%02ld", total / kSecondsPerMinute,
                  total % kSecondsPerMinute);
  return text;
}

// Carriage return, the text, and blanks over what is left of a longer line.
void draw(ProgressLine& p, const std::string& text) {
  if (!p.buffer.line_showing) p.shown_length = 0;  // a message ended the last one
  std::string line = "\r" + text;
  // A 66-character text after one of 70 gets four blanks, which erase the old tail.
  if (text.size() < p.shown_length) line.append(p.shown_length - text.size(), ' ');
  p.shown_length = text.size();
  p.buffer.target->sputn(line.data(), static_cast<std::streamsize>(line.size()));
  p.buffer.target->pubsync();
  p.buffer.line_showing = true;
  // Comes last because text can be a reference to p.pending itself.
  p.pending.clear();
}

}  // namespace

void LineEndingBuffer::end_line() {
  if (!line_showing) return;
  line_showing = false;
  target->sputc('\n');
}

// No put area is set, so single characters arrive here one by one.
int LineEndingBuffer::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  end_line();
  return target->sputc(static_cast<char>(c));
}

std::streamsize LineEndingBuffer::xsputn(const char* s, std::streamsize n) {
  if (n > 0) end_line();
  return target->sputn(s, n);
}

int LineEndingBuffer::sync() { return target->pubsync(); }

ProgressLine::ProgressLine(std::ostream& err_, bool is_terminal, double start_seconds)
    : err(&err_), on(is_terminal), started(start_seconds) {
  if (!on) return;
  original = err->rdbuf();
  buffer.target = original;
  err->rdbuf(&buffer);
}

ProgressLine::~ProgressLine() {
  if (!on) return;
  if (!pending.empty()) draw(*this, pending);
  buffer.end_line();
  original->pubsync();
  // The buffer dies with this object, so the stream must let go of it here.
  err->rdbuf(original);
}

std::string progress_text(int it, int K, double seconds_per_iteration, int threads,
                          double elapsed_seconds) {
  char text[160];
  std::snprintf(text, sizeof(text),
                "iteration %d, K = %d, %.3g s per iteration on %d thread%s, %s so far", it, K,
                seconds_per_iteration, threads, threads == 1 ? "" : "s",
                clock_text(elapsed_seconds).c_str());
  return text;
}

void show_progress(ProgressLine& p, int it, int K, double seconds_per_iteration, int threads,
                   double now_seconds) {
  if (!p.on) return;
  p.pending = progress_text(it, K, seconds_per_iteration, threads, now_seconds - p.started);
  // Once a message has ended the line, the next redraw skips this wait.
  if (p.buffer.line_showing && now_seconds - p.last_drawn < kRedrawSeconds) return;
  p.last_drawn = now_seconds;
  draw(p, p.pending);
}

}  // namespace sf
