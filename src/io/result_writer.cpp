#include "io/result_writer.hpp"

#include "io/matrix_text.hpp"
#include "io/output_file.hpp"

namespace sf {

std::vector<ResultMember> result_members(const ModelState& s) {
  return {{"LAM", s.LAM}, {"Z", s.Z}, {"EX", s.EX}, {"EXX", s.EXX}, {"O", s.O}, {"PSI", s.PSI}};
}

std::vector<std::string> write_result_set(const ModelState& s, const std::string& out_dir,
                                          const std::string& suffix) {
  std::vector<std::string> failed;
  for (const ResultMember& member : result_members(s)) {
    const std::string name = member.name + suffix;
    const std::string reason = write_file_atomically(out_dir, name, [&](std::FILE* f) {
      return write_matrix_text(f, member.matrix) && std::fputc('\n', f) != EOF;
    });
    if (!reason.empty()) failed.push_back(output_path(out_dir, name));
  }
  return failed;
}

}  // namespace sf
