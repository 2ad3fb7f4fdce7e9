#include "app/cpu_limits.hpp"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace sf {
namespace {

const char* const kOwnCgroups = "/proc/self/cgroup";
const char* const kOwnMounts = "/proc/self/mountinfo";
constexpr int kOctalBase = 8;
constexpr std::size_t kOctalEscapeLength = 4;  // "\040", a blank in a mount point

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Mount points and roots in mountinfo write a blank, a tab, a line end and
// a backslash as three octal digits after a backslash.
std::string unescape_octal(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + kOctalEscapeLength <= field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, kOctalBase));
      i += kOctalEscapeLength - 1;
    } else {
      out += field[i];
    }
  }
  return out;
}

// One cgroup hierarchy that can hold a CPU quota: where it is mounted, the
// cgroup its mount shows as its top, and the process's cgroup in it.
struct Hierarchy {
  bool v2 = false;
  std::string mount_point;
  std::string mount_root;
  std::string own_cgroup;
};

// The cgroup2 mount and the cgroup v1 mount that carries the cpu controller.
std::vector<Hierarchy> cpu_hierarchies(const std::string& mountinfo) {
  std::vector<Hierarchy> found;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const std::vector<std::string> options = split(dash[3], ',');
    const bool has_cpu = std::find(options.begin(), options.end(), "cpu") != options.end();
    if (type != "cgroup2" && !(type == "cgroup" && has_cpu)) continue;
    Hierarchy h;
    h.v2 = type == "cgroup2";
    h.mount_root = unescape_octal(fields[3]);
    h.mount_point = unescape_octal(fields[4]);
    found.push_back(h);
  }
  return found;
}

// The process's cgroup path in v2 ("0::/path") or in the v1 hierarchy whose
// controllers include cpu ("4:cpu,cpuacct:/path"); empty when absent.
std::string own_cgroup(const std::string& proc_self_cgroup, bool v2) {
  std::istringstream lines(proc_self_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::vector<std::string> names = split(controllers, ',');
    const bool match = v2 ? controllers.empty()
                          : std::find(names.begin(), names.end(), "cpu") != names.end();
    if (match) return line.substr(second + 1);
  }
  return "";
}

// The quota in whole cores of one cgroup directory; 0 when it has none.
int quota_of_directory(const std::string& dir, bool v2, const FileReader& read) {
  if (v2) return cores_of_quota(read(dir + "/cpu.max"));
  return cores_of_quota(read(dir + "/cpu.cfs_quota_us") + " " + read(dir + "/cpu.cfs_period_us"));
}

}  // namespace

int cores_of_quota(const std::string& cpu_max) {
  std::istringstream in(cpu_max);
  double quota = 0.0, period = 0.0;
  if (!(in >> quota >> period) || quota <= 0.0 || period <= 0.0) return 0;  // "max" or -1
  return static_cast<int>(std::ceil(quota / period));
}

int cgroup_quota_cores(const std::string& proc_self_cgroup, const std::string& mountinfo,
                       const FileReader& read) {
  int tightest = 0;
  for (const Hierarchy& h : cpu_hierarchies(mountinfo)) {
    std::string cgroup = own_cgroup(proc_self_cgroup, h.v2);
    if (cgroup.empty()) continue;
    // The mount shows the hierarchy from mount_root down (a container's
    // cgroup namespace, a bind mount): only the part below it is reachable.
    const std::string root = h.mount_root == "/" ? "" : h.mount_root;
    if (cgroup.compare(0, root.size(), root) == 0 &&
        (cgroup.size() == root.size() || cgroup[root.size()] == '/'))
      cgroup.erase(0, root.size());
    else
      cgroup.clear();  // outside the mounted part: only its top can be read
    while (!cgroup.empty() && cgroup.back() == '/') cgroup.pop_back();
    std::string dir = h.mount_point + cgroup;
    for (;;) {
      const int cores = quota_of_directory(dir, h.v2, read);
      if (cores > 0) tightest = tightest == 0 ? cores : std::min(tightest, cores);
      if (dir.size() <= h.mount_point.size()) break;
      dir.erase(dir.rfind('/'));
    }
  }
  return tightest;
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : omp_get_num_procs();
  const int quota = cgroup_quota_cores(read_whole_file(kOwnCgroups), read_whole_file(kOwnMounts),
                                       read_whole_file);
  if (quota > 0) cores = std::min(cores, quota);
  return std::max(1, cores);
}

}  // namespace sf
