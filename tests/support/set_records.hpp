#pragma once

// The record beside each result set (result_set, result_set_200, ...), read
// and checked against the files it names. Header-only, for the unit and the
// end-to-end tests.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_files.hpp"

namespace sf::test {

struct SetRecord {
  bool present = false;
  std::string header, state, run;
  std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> digests;  // bytes, crc32
};

inline SetRecord read_set_record(const std::string& dir, const std::string& suffix) {
  SetRecord r;
  if (!exists(dir + "/result_set" + suffix)) return r;
  r.present = true;
  std::istringstream in(read_file(dir + "/result_set" + suffix));
  std::getline(in, r.header);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::getline(fields, key, '\t');
    if (key == "state" || key == "run") {
      std::getline(fields, key == "state" ? r.state : r.run);
      continue;
    }
    std::uint64_t bytes = 0;
    std::uint32_t crc = 0;
    fields >> bytes >> crc;
    r.digests[key] = {bytes, crc};
  }
  return r;
}

// Size and zlib CRC-32 of a file; (0, 0) when it is not there.
inline std::pair<std::uint64_t, std::uint32_t> file_digest(const std::string& path) {
  if (!exists(path)) return {0, 0};
  const std::string data = read_file(path);
  return {data.size(),
          static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                           static_cast<uInt>(data.size())))};
}

inline const std::vector<std::string>& set_members() {
  static const std::vector<std::string> names = {"LAM", "Z", "EX", "EXX", "O", "PSI"};
  return names;
}

// Every record in `dir` that says "whole" names the size and checksum of
// each of its six files as they are; returns the suffixes of those sets.
// A record that says "being written" is what a stopped or failed set leaves.
inline std::vector<std::string> check_set_records(const std::string& dir) {
  std::vector<std::string> whole;
  for (const std::string& name : list_dir(dir)) {
    if (name.rfind("result_set", 0) != 0) continue;
    const std::string suffix = name.substr(std::string("result_set").size());
    SCOPED_TRACE(name);
    const SetRecord r = read_set_record(dir, suffix);
    EXPECT_EQ(r.header, "sparsefactor result set");
    EXPECT_EQ(r.run.rfind("pid ", 0), 0u) << r.run;
    if (r.state == "being written") continue;
    EXPECT_EQ(r.state, "whole");
    for (const std::string& member : set_members()) {
      EXPECT_EQ(r.digests.count(member), 1u) << member;
      if (r.digests.count(member) == 0) continue;
      EXPECT_EQ(r.digests.at(member), file_digest(dir + "/" + member + suffix))
          << member << suffix << " is not the file its record names";
    }
    whole.push_back(suffix);
  }
  return whole;
}

}  // namespace sf::test
