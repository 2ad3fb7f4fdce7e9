/*
 * Checks the first bytes of the text against known signatures and classifies single fields as
 * numbers, blanks or missing-value words. The start check either throws or returns how many bytes
 * to skip. The field functions keep no state and work on begin..end ranges; the number readers
 * differ in whether they copy the range to get a closing NUL.
 */
#include "io/reader_rules.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/errors.hpp"

namespace sf {
namespace {

// Counts input bytes, not characters of the message: 40 control bytes, each escaped as \xNN, show
// as 160 characters.
constexpr std::size_t kShownFieldBytes = 40;

// Text that is compressed once more, or not 8-bit text: the reader would
// see one field of odd bytes per line and fit zeros.
struct Signature {
  const char* bytes;
  std::size_t size;
  const char* what;
  const char* fix;
};
// Sizes are explicit because the xz signature ends in a NUL that strlen would not count. Its
// literal is split after \xfd because the 7 that follows is a hex digit and would join the escape.
const Signature kRefusedStarts[] = {
    {"\x1f\x8b", 2, "holds gzip data inside its gzip data (it was compressed twice)",
     "decompress it once (gunzip) and give that file"},
    {"\xfd"
     "7zXZ\0",
     6, "is xz-compressed", "decompress it (xz -d) or compress it with gzip"},
    {"\x28\xb5\x2f\xfd", 4, "is zstd-compressed",
     "decompress it (zstd -d) or compress it with gzip"},
    {"PK\x03\x04", 4, "is a zip archive", "extract the table from it (unzip)"},
    {"\xff\xfe", 2, "is UTF-16 text", "save it as UTF-8 or plain ASCII text"},
    {"\xfe\xff", 2, "is UTF-16 text", "save it as UTF-8 or plain ASCII text"},
};
constexpr const char kByteOrderMark[] = "\xef\xbb\xbf";
// bzip2: "BZh", the block size digit, and the block magic (the digits of pi).
constexpr const char kBzip2Block[] = "1AY&SY";

bool starts_with(const char* text, std::size_t size, const char* bytes, std::size_t n) {
  return size >= n && std::memcmp(text, bytes, n) == 0;
}

bool is_bzip2(const char* text, std::size_t size) {
  return size >= 10 && std::memcmp(text, "BZh", 3) == 0 && text[3] >= '1' && text[3] <= '9' &&
         std::memcmp(text + 4, kBzip2Block, 6) == 0;
}

}  // namespace

std::size_t check_text_start(const char* text, std::size_t size, const std::string& shown_path) {
  for (const Signature& s : kRefusedStarts)
    if (starts_with(text, size, s.bytes, s.size))
      throw io_error("expression file '" + shown_path + "' " + s.what +
                     "; this program reads plain or gzip-compressed text: " + s.fix);
  if (is_bzip2(text, size))
    throw io_error("expression file '" + shown_path +
                   "' is bzip2-compressed; this program reads plain or gzip-compressed text: "
                   "decompress it (bunzip2) or compress it with gzip");
  return starts_with(text, size, kByteOrderMark, 3) ? 3 : 0;
}

// strtod leaves stop at begin when it converts nothing, so the value is 0 and plain false. For
// "1.5 x" the value is 1.5; the blank passes, then the x makes plain false.
FieldNumber read_terminated_field(const char* begin, const char* end) {
  char* stop = nullptr;
  FieldNumber f;
  f.value = std::strtod(begin, &stop);
  f.plain = stop != begin;
  for (const char* p = stop; p < end && f.plain; ++p) f.plain = is_blank_char(*p);
  return f;
}

FieldNumber read_field_number(const char* begin, const char* end) {
  // The copy ends in a NUL, which stops strtod at the field's end. Without it, an empty field
  // before "\t5" would read as 5, since strtod skips leading white space, tabs included.
  const std::string text(begin, end);
  return read_terminated_field(text.c_str(), text.c_str() + text.size());
}

void trim_blanks(const char*& begin, const char*& end) {
  while (begin < end && is_blank_char(*begin)) ++begin;
  while (end > begin && is_blank_char(end[-1])) --end;
}

bool is_blank_text(const char* begin, const char* end) {
  trim_blanks(begin, end);
  return begin == end;
}

bool is_missing_word(const char* begin, const char* end) {
  // R's, SQL's and Excel's words for a missing value
  static const char* const kMissingWords[] = {"na", "n/a", "null", "#n/a"};
  trim_blanks(begin, end);
  const auto length = static_cast<std::size_t>(end - begin);
  for (const char* word : kMissingWords) {
    // Equal length keeps word[i] in bounds and stops "nan" from matching "na".
    if (std::strlen(word) != length) continue;
    bool same = true;
    for (std::size_t i = 0; i < length && same; ++i)
      same = std::tolower(static_cast<unsigned char>(begin[i])) == word[i];
    if (same) return true;
  }
  return false;
}

std::string shown(const char* begin, const char* end) {
  return printable(begin, end, kShownFieldBytes);
}

}  // namespace sf
