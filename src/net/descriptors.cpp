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
  // The tunnels a limit holds only grow with the limit, so the smallest one is found by halving
  // the whole range: a few dozen steps for any count, with no product that could overflow. A
  // count that no limit holds gets the largest limit there is.
  int64_t low = 0, high = std::numeric_limits<int64_t>::max();
  if (tunnelsWithin(high, open) < tunnels) return high;
  while (low < high) {
    int64_t mid = low + (high - low) / 2;
    if (tunnelsWithin(mid, open) >= tunnels)
      high = mid;
    else
      low = mid + 1;
  }
  return high;
}

}  // namespace vell
