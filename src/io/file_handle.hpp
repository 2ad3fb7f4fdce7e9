#pragma once

#include <cstdio>
#include <memory>

namespace sf {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A stream that closes itself: opened for reading, or for writing.
using InputFile = std::unique_ptr<std::FILE, FileCloser>;
using OutputFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace sf
