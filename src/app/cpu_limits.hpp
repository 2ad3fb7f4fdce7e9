#pragma once

#include <functional>
#include <string>

namespace sf {

// The cores this process may use: its CPU affinity, lowered to the tightest
// CPU quota of its own cgroup and of every cgroup above it (cgroup v2's
// cpu.max, v1's cpu.cfs_quota_us over cpu.cfs_period_us), rounded up. A job
// scheduler or a systemd slice sets the quota on the process's cgroup, not
// on the root. At least 1.
int usable_cores();

// Whole cores of a quota in the form of cgroup v2's cpu.max ("max 100000" or
// "150000 100000"; v1's two files joined by a blank read the same), rounded
// up; 0 when there is no quota.
int cores_of_quota(const std::string& cpu_max);

// Reads a whole file; the empty string when it cannot be read.
using FileReader = std::function<std::string(const std::string& path)>;

// The tightest quota in whole cores (0: none) of the cgroup named in
// `proc_self_cgroup` (the text of /proc/self/cgroup) and its ancestors, with
// the cgroup file systems found in `mountinfo` (/proc/self/mountinfo) and the
// quota files read through `read`.
int cgroup_quota_cores(const std::string& proc_self_cgroup, const std::string& mountinfo,
                       const FileReader& read);

}  // namespace sf
