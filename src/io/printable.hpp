#pragma once

#include <cstddef>
#include <string>

namespace sf {

// Text from outside the program (input bytes, paths, a lock file's record)
// for a message: bytes that a terminal would act on (control bytes, DEL, C1
// controls, bytes that are not UTF-8) written as \xNN, other UTF-8 kept, cut
// to `max_bytes` bytes of the text.
std::string printable(const char* begin, const char* end, std::size_t max_bytes);

// A path for a message: whole, with the bytes a terminal would act on escaped.
std::string shown_path(const std::string& path);

}  // namespace sf
