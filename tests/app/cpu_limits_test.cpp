/*
 * Checks how a CPU quota becomes a number of cores, first from the quota text alone, then through
 * the search of cgroup files. The search takes the process's cgroup lines, the mount table and a
 * reader function as arguments, so its cases run on made-up text without the machine's real
 * cgroups. Only the last test asks the real machine.
 */
#include "app/cpu_limits.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace sf {
namespace {

TEST(CoresOfQuota, RoundsTheQuotaUpAndIgnoresNoQuota) {
  // Each full entry is a quota and a period: 150000 / 100000 = 1.5 gives 2 cores, 0.5 gives 1. For
  // max, -1 and an empty text the result is 0, no quota.
  const std::pair<const char*, int> cases[] = {
      {"max 100000\n", 0}, {"150000 100000\n", 2}, {"400000 100000", 4}, {"-1 100000", 0}, {"", 0},
      {"50000 100000", 1},  {"-1\n 100000\n", 0},   {"200000\n 100000\n", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(cores_of_quota(c.first), c.second) << c.first;
}

// Mount tables and cgroup files as a job scheduler, systemd and containers
// leave them; the quota files of each case form a small fake file system.
TEST(CgroupQuota, TightestQuotaOfTheOwnCgroupAndItsAncestors) {
  // In a mount line the fourth field is the cgroup seen at the mount's top, the fifth is the mount
  // point, and the file system type follows the lone dash.
  const std::string v2_mount = "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  const std::string v1_mounts =
      "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "34 32 0:31 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  // In the second case the job's own quota allows 8 cores but the slice above only 250000 / 100000
  // = 2.5, so 3 is expected. In the last case a quota file exists but no mount leads to it, hence
  // 0.
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string own;
    std::map<std::string, std::string> files;
    int cores;
  } cases[] = {
      {"v2, a quota on the job's own cgroup, none at the root",
       v2_mount,
       "0::/system.slice/slurmstepd.scope/job_42\n",
       {{"/sys/fs/cgroup/system.slice/slurmstepd.scope/job_42/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
       4},
      {"v2, a tighter quota on a slice above",
       v2_mount,
       "0::/user.slice/user-1000.slice/session-3.scope\n",
       {{"/sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope/cpu.max", "800000 100000"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "250000 100000"}},
       3},
      {"v2, in a cgroup namespace: the mount's top is the own cgroup",
       v2_mount,
       "0::/\n",
       {{"/sys/fs/cgroup/cpu.max", "200000 100000"}},
       2},
      {"v2, no quota anywhere",
       v2_mount,
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000"}},
       0},
      {"v1 cpu controller beside others",
       v1_mounts,
       "5:memory:/job\n4:cpu,cpuacct:/docker/abc\n0::/\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 mount of a cgroup below the root (a container without a namespace)",
       "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       "4:cpu:/docker/abc\n",
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
       3},
      {"a mount point with a blank, written as \\040",
       "29 23 0:26 / /mnt/my\\040cgroups rw - cgroup2 cgroup2 rw\n",
       "0::/job\n",
       {{"/mnt/my cgroups/job/cpu.max", "100000 100000"}},
       1},
      {"no cgroup file systems", "", "0::/a\n", {{"/sys/fs/cgroup/a/cpu.max", "100000 100000"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path without an entry reads as empty, which means no quota there. The search must go on
    // past such levels: user-1000.slice in the second case has none.
    const FileReader read = [&](const std::string& path) {
      const auto found = c.files.find(path);
      return found == c.files.end() ? std::string() : found->second;
    };
    EXPECT_EQ(cgroup_quota_cores(c.own, c.mountinfo, read), c.cores);
  }
}

TEST(UsableCores, AtLeastOne) { EXPECT_GE(usable_cores(), 1); }

}  // namespace
}  // namespace sf
