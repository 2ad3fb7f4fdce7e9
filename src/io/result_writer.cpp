#include "io/result_writer.hpp"

#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "io/matrix_text.hpp"
#include "io/output_file.hpp"
#include "io/printable.hpp"

namespace sf {
namespace {

// "pid 4242, seed 1234567": the process and the seed of the run, from its
// seed file (written before the first result set).
std::string run_identity(const std::string& out_dir) {
  std::string id = "pid " + std::to_string(::getpid());
  std::FILE* f = std::fopen(output_path(out_dir, "seed").c_str(), "r");
  if (f == nullptr) return id;
  char seed[32] = "";
  if (std::fscanf(f, "%31[-0-9]", seed) == 1) id += ", seed " + std::string(seed);
  std::fclose(f);
  return id;
}

std::string digest_line(const std::string& name, const FileDigest& d) {
  return name + "\t" + std::to_string(d.bytes) + "\t" + std::to_string(d.crc) + "\n";
}

bool write_text(std::FILE* f, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

// A test hook, for the tests of a run killed inside a set write only: with
// SPARSEFACTOR_TEST_PAUSE_IN_SET_WRITE=1 in its environment the process stops
// itself (SIGSTOP) in each set write between the renames of its first two
// members (the "being written" record and LAM in place, the rest not yet), so
// that the test can kill it exactly there. No option sets the variable;
// without it nothing happens.
constexpr const char* kTestPauseVariable = "SPARSEFACTOR_TEST_PAUSE_IN_SET_WRITE";

void pause_here_for_test() {
  static const bool pause = [] {
    const char* value = std::getenv(kTestPauseVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  if (pause) std::raise(SIGSTOP);
}

}  // namespace

std::vector<ResultMember> result_members(const ModelState& s) {
  return {{"LAM", s.LAM}, {"Z", s.Z}, {"EX", s.EX}, {"EXX", s.EXX}, {"O", s.O}, {"PSI", s.PSI}};
}

std::vector<std::string> write_result_set(const ModelState& s, const std::string& out_dir,
                                          const std::string& suffix) {
  const std::string record_name = kSetRecordName + suffix;
  const std::string head = std::string(kSetRecordHeader) + "\n";
  const std::string run = "run\t" + run_identity(out_dir) + "\n";
  // Until this record is in place no member is touched, so a set that was
  // whole before stays whole when it cannot be written (a full disk).
  std::string reason = write_file_atomically(out_dir, record_name, [&](std::FILE* f) {
    return write_text(f, head + "state\tbeing written\n" + run);
  });
  if (!reason.empty()) return {shown_path(output_path(out_dir, record_name)) + " (" + reason + ")"};

  std::vector<std::string> failed;
  std::string members;
  const std::vector<ResultMember> set = result_members(s);
  for (const ResultMember& member : set) {
    if (&member == &set[1]) pause_here_for_test();
    const std::string name = member.name + suffix;
    FileDigest digest;
    reason = write_file_atomically(
        out_dir, name,
        [&](std::FILE* f) {
          return write_matrix_text(f, member.matrix) && std::fputc('\n', f) != EOF;
        },
        &digest);
    if (!reason.empty())
      failed.push_back(shown_path(output_path(out_dir, name)) + " (" + reason + ")");
    members += digest_line(member.name, digest);
  }
  if (!failed.empty()) return failed;

  for (const char* name : kRunFiles) {
    FileDigest digest;
    if (digest_of_file(output_path(out_dir, name), digest)) members += digest_line(name, digest);
  }
  reason = write_file_atomically(out_dir, record_name, [&](std::FILE* f) {
    return write_text(f, head + "state\twhole\n" + run + members);
  });
  if (!reason.empty())
    failed.push_back(shown_path(output_path(out_dir, record_name)) + " (" + reason + ")");
  return failed;
}

}  // namespace sf
