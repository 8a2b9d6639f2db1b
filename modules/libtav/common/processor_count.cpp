#include "processor_count.h"

#include <sched.h>  // sched_getaffinity, CPU_COUNT (with _GNU_SOURCE, on in g++)

#include <cstdio>
#include <fstream>
#include <string>

namespace {

unsigned affinity_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  int count = CPU_COUNT(&allowed);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

// The group of the process in the cgroup v2 hierarchy ("0::/path"), or "".
std::string own_cgroup() {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);)
    if (line.compare(0, 3, "0::") == 0) return line.substr(3);
  return "";
}

// The processors' worth of time that a cpu.max file grants ("max PERIOD" is
// no limit: 0), rounded up.
unsigned quota_in_file(const std::string& path) {
  std::ifstream file(path);
  std::string quota;
  unsigned long long period = 0;
  if (!(file >> quota >> period) || quota == "max" || period == 0) return 0;
  unsigned long long granted = 0;
  if (sscanf(quota.c_str(), "%llu", &granted) != 1 || granted == 0) return 0;
  unsigned long long processors = (granted + period - 1) / period;
  return processors < 1024 ? static_cast<unsigned>(processors) : 1024;
}

// The smallest quota on the way from the process's group up to the root, or
// 0 for none.
unsigned cgroup_quota() {
  std::string group = own_cgroup();
  if (group.empty() || group[0] != '/') return 0;
  unsigned smallest = 0;
  for (;;) {
    unsigned quota = quota_in_file("/sys/fs/cgroup" + group + "/cpu.max");
    if (quota != 0 && (smallest == 0 || quota < smallest)) smallest = quota;
    size_t slash = group.rfind('/');
    if (slash == std::string::npos || group == "/") break;
    group.erase(slash == 0 ? 1 : slash);
  }
  return smallest;
}

}  // namespace

unsigned usable_processor_count() {
  unsigned count = affinity_count();
  unsigned quota = cgroup_quota();
  return quota != 0 && quota < count ? quota : count;
}
