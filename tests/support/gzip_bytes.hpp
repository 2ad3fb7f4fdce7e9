/*
 * Compresses a string in memory with one zlib deflate call.
 */
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>

namespace sf::test {

// `text` as one gzip member, for tests that feed the reader compressed input.
inline std::string gzip_bytes(const std::string& text) {
  z_stream z{};
  // 15 is the largest window; adding 16 asks for a gzip wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // Room for the worst case, so a single Z_FINISH call can complete.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked after deflateEnd, so a throw leaks nothing.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace sf::test
