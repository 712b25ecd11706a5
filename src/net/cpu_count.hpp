#pragma once
// How many CPUs this process may actually run on, for sizing the I/O pool: the machine's core
// count overstates it under `taskset`, a systemd CPUAffinity= or a container's CPU limit, and
// threads beyond the CPUs only add wake-ups and context switches.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vell {

// The CPUs this process may use: the CPUs in its affinity mask, capped by a cgroup v2 CPU quota
// (`cpu.max`) of its cgroup or any cgroup above it. Always at least 1. Safe from any thread.
unsigned usableCpuCount();

// The CPUs that one `cpu.max` text allows ("QUOTA PERIOD" in microseconds, rounded up to whole
// CPUs), or nothing for "max" (no limit) and for text that is not of that form.
std::optional<unsigned> cpuMaxLimit(std::string_view text);

// The tightest `cpu.max` limit of the cgroup directory `dir` and of its parents up to and
// including `top`; nothing when none of them sets one.
std::optional<unsigned> cgroupCpuLimit(const std::filesystem::path& dir,
                                       const std::filesystem::path& top);

// The directory of this process's cgroup v2 and the mount point above it, from the texts of
// /proc/self/mountinfo and /proc/self/cgroup; nothing when no cgroup2 file system is mounted.
struct CgroupDir {
  std::filesystem::path dir, top;
};
std::optional<CgroupDir> findCgroupDir(std::string_view mountinfo, std::string_view procCgroup);

}  // namespace vell
