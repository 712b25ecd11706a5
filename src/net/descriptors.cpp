#include "net/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace vell {

namespace {

constexpr int64_t kPerTunnel = 2;
constexpr int64_t kReserveShare = 64;
constexpr int64_t kReserveMin = 256;

}  // namespace

int64_t raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::numeric_limits<int64_t>::max();
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > rlim_t(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return int64_t(lim.rlim_cur);
}

int64_t openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  int64_t n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

int64_t descriptorReserve(int64_t limit) {
  return std::max(kReserveMin, limit / kReserveShare);
}

int64_t tunnelsWithin(int64_t limit, int64_t open) {
  return std::max<int64_t>(0, (limit - open - descriptorReserve(limit)) / kPerTunnel);
}

int64_t descriptorsFor(int64_t tunnels, int64_t open) {
  int64_t base = tunnels * kPerTunnel + open;
  int64_t limit = base + kReserveMin;
  // Past 64 × 256 the reserve is a share of the limit itself; the rounding of the share and of
  // the halving leaves the estimate a few descriptors off the smallest limit.
  if (descriptorReserve(limit) > kReserveMin)
    limit = (base * kReserveShare + kReserveShare - 2) / (kReserveShare - 1);
  while (tunnelsWithin(limit, open) < tunnels) ++limit;
  while (limit > 0 && tunnelsWithin(limit - 1, open) >= tunnels) --limit;
  return limit;
}

}  // namespace vell
