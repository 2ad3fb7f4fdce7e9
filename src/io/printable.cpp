#include "io/printable.hpp"

namespace sf {
namespace {

// The length of the UTF-8 sequence at p (of at most `left` bytes) if it is
// valid and no C1 control, else 0.
std::size_t printable_utf8(const unsigned char* p, std::size_t left) {
  std::size_t n = 0;
  if (p[0] >= 0xc2 && p[0] <= 0xdf)
    n = 2;
  else if (p[0] >= 0xe0 && p[0] <= 0xef)
    n = 3;
  else if (p[0] >= 0xf0 && p[0] <= 0xf4)
    n = 4;
  if (n == 0 || n > left) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((p[i] & 0xc0) != 0x80) return 0;
  if (p[0] == 0xc2 && p[1] < 0xa0) return 0;  // U+0080..U+009F, the C1 controls
  return n;
}

}  // namespace

std::string printable(const char* begin, const char* end, std::size_t max_bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* const stop = reinterpret_cast<const unsigned char*>(end);
  std::size_t used = 0;
  while (p < stop && used < max_bytes) {
    if (*p >= 0x20 && *p < 0x7f) {
      text.push_back(static_cast<char>(*p++));
      ++used;
      continue;
    }
    const std::size_t n = *p >= 0x80 ? printable_utf8(p, static_cast<std::size_t>(stop - p)) : 0;
    if (n > 0) {
      text.append(reinterpret_cast<const char*>(p), n);
      p += n;
      used += n;
      continue;
    }
    text += "\\x";
    text.push_back(kHex[*p >> 4]);
    text.push_back(kHex[*p & 0xf]);
    ++p;
    ++used;
  }
  return text;
}

std::string shown_path(const std::string& path) {
  return printable(path.data(), path.data() + path.size(), path.size());
}

}  // namespace sf
