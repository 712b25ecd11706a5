#include "net/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vell {

namespace {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<uint64_t> parseCount(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto at = line.find(' ');
    if (at != 0) out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  return out;
}

// The CPUs in the affinity mask; the mask may be wider than the default cpu_set_t on machines
// with very many CPUs, so grow it until the kernel accepts it.
unsigned affinityCpuCount() {
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t(1) << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    int got = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : -1;
    CPU_FREE(set);
    if (got > 0) return unsigned(got);
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<unsigned> cpuMaxLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto fields = splitSpaces(text);
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = parseCount(fields[0]), period = parseCount(fields[1]);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // A fraction of a CPU still needs a thread; 1.5 CPUs are used best by two.
  uint64_t cpus = (*quota + *period - 1) / *period;
  return unsigned(std::min<uint64_t>(cpus, 1u << 16));
}

std::optional<unsigned> cgroupCpuLimit(const std::filesystem::path& dir,
                                       const std::filesystem::path& top) {
  std::optional<unsigned> limit;
  for (auto at = dir;; at = at.parent_path()) {
    if (auto here = cpuMaxLimit(readText(at / "cpu.max")))
      limit = limit ? std::min(*limit, *here) : *here;
    if (at == top || at == at.parent_path() || at.empty()) break;
  }
  return limit;
}

std::optional<CgroupDir> findCgroupDir(std::string_view mountinfo, std::string_view procCgroup) {
  // The unified hierarchy's line in /proc/self/cgroup reads "0::/the/path".
  std::string_view path;
  for (auto rest = procCgroup; !rest.empty();) {
    auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.starts_with("0::")) path = line.substr(3);
  }
  if (path.empty()) return std::nullopt;
  // mountinfo: "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE ...".
  for (auto rest = mountinfo; !rest.empty();) {
    auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    auto f = splitSpaces(line);
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end() || dash[1] != "cgroup2") continue;
    std::string_view root = f[3], mount = f[4];
    // A mount of a sub-tree shows the process's cgroup relative to that sub-tree's root.
    std::string_view below = path;
    if (root != "/" && below.starts_with(root)) below.remove_prefix(root.size());
    std::filesystem::path top(mount);
    auto dir = (top / std::filesystem::path(below).relative_path()).lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    return CgroupDir{dir, top};
  }
  return std::nullopt;
}

unsigned usableCpuCount() {
  unsigned cpus = affinityCpuCount();
  if (auto cg = findCgroupDir(readText("/proc/self/mountinfo"), readText("/proc/self/cgroup")))
    if (auto limit = cgroupCpuLimit(cg->dir, cg->top)) cpus = std::min(cpus, *limit);
  return std::max(1u, cpus);
}

}  // namespace vell
