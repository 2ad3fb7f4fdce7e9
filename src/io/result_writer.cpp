#include "io/result_writer.hpp"

#include "io/matrix_text.hpp"
#include "io/output_file.hpp"

namespace sf {

std::vector<std::string> write_result_set(const ModelState& s, const std::string& out_dir,
                                          const std::string& suffix) {
  struct ResultFile {
    const char* name;
    const Matrix* matrix;
    const Vector* vector;
  };
  const ResultFile files[] = {
      {"LAM", &s.LAM, nullptr}, {"Z", &s.Z, nullptr}, {"EX", &s.EX, nullptr},
      {"EXX", &s.EXX, nullptr}, {"O", &s.O, nullptr}, {"PSI", nullptr, &s.PSI},
  };
  std::vector<std::string> failed;
  for (const ResultFile& file : files) {
    const std::string name = file.name + suffix;
    const std::string reason = write_file_atomically(out_dir, name, [&](std::FILE* f) {
      const bool ok = file.matrix != nullptr ? write_matrix_text(f, *file.matrix)
                                             : write_matrix_text(f, *file.vector);
      return ok && std::fputc('\n', f) != EOF;
    });
    if (!reason.empty()) failed.push_back(output_path(out_dir, name));
  }
  return failed;
}

}  // namespace sf
