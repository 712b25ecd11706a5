// Sizing the I/O pool from the CPUs the process may use: the cgroup v2 quota text, the walk up
// the cgroup tree, finding that tree, and the hub's thread count under a narrowed affinity.
#include "net/cpu_count.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <optional>

namespace vell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CpuCount, CpuMaxTextGivesWholeCpusOrNoLimit) {
  const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // a part of a CPU still needs a thread
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"1600000 100000\n", 16},
      {"", std::nullopt},
      {"100000\n", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"-100000 100000", std::nullopt},
      {"100000 100000 1", std::nullopt},
      {"1e5 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpuMaxLimit(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(CpuCount, TightestQuotaFromTheCgroupUpToTheMountCounts) {
  test::TempDir tmp;
  fs::path outside(tmp.path()), top = outside / "mnt", mid = top / "a", leaf = mid / "b";
  fs::create_directories(leaf);
  // A quota above the mount point belongs to no cgroup of this tree.
  test::writeFile(outside / "cpu.max", "100000 100000\n");
  EXPECT_EQ(cgroupCpuLimit(leaf, top), std::nullopt);

  test::writeFile(leaf / "cpu.max", "max 100000\n");
  test::writeFile(mid / "cpu.max", "300000 100000\n");
  EXPECT_EQ(cgroupCpuLimit(leaf, top), 3u);

  test::writeFile(leaf / "cpu.max", "200000 100000\n");
  test::writeFile(top / "cpu.max", "400000 100000\n");
  EXPECT_EQ(cgroupCpuLimit(leaf, top), 2u);
}

TEST(CpuCount, CgroupDirectoryFromMountinfoAndProcCgroup) {
  const std::string hybrid =
      "25 1 0:23 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
      "26 25 0:24 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw\n"
      "27 25 0:25 / /sys/fs/cgroup/cpu rw,nosuid shared:11 - cgroup cgroup rw,cpu\n";
  const std::string unified =
      "30 20 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string subtree =
      "30 20 0:26 /docker/abc /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  const struct {
    std::string mountinfo, procCgroup;
    std::optional<std::string> dir;
  } cases[] = {
      {hybrid, "1:cpu:/\n0::/system.slice/vell-ducto-server.service\n",
       "/sys/fs/cgroup/unified/system.slice/vell-ducto-server.service"},
      {unified, "0::/\n", "/sys/fs/cgroup"},
      {unified, "0::/user.slice/session-2.scope\n", "/sys/fs/cgroup/user.slice/session-2.scope"},
      {subtree, "0::/docker/abc/inner\n", "/sys/fs/cgroup/inner"},
      {hybrid, "1:cpu:/\n", std::nullopt},
      {"27 25 0:25 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "0::/\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = findCgroupDir(c.mountinfo, c.procCgroup);
    ASSERT_EQ(got.has_value(), c.dir.has_value()) << c.procCgroup;
    if (!got) continue;
    EXPECT_EQ(got->dir, fs::path(*c.dir)) << c.procCgroup;
    EXPECT_EQ(got->top, c.dir->starts_with("/sys/fs/cgroup/unified") ? "/sys/fs/cgroup/unified"
                                                                     : "/sys/fs/cgroup");
  }
}

// The hub's threads, once it listens, when started under `taskset -c cpus`.
size_t hubThreadsOn(const std::string& cpus) {
  test::HeldPort port;
  test::Child hub({"/usr/bin/taskset", "-c", cpus, VELL_BINARY, "server", "--port",
                   std::to_string(port.port()), "--wireguard-port", "1"});
  if (!hub.waitFor("listening on", 10s)) return 0;
  auto tasks = fs::directory_iterator("/proc/" + std::to_string(hub.pid()) + "/task");
  return size_t(std::distance(tasks, fs::directory_iterator()));
}

// The client's threads once it has tried the hub (nothing listens there), under `taskset -c cpus`.
size_t clientThreadsOn(const std::string& cpus) {
  test::HeldPort refusing;
  test::Child client({"/usr/bin/taskset", "-c", cpus, VELL_BINARY, "client", "--hub",
                      refusing.address(), "--listen", "127.0.0.1:0"});
  if (!client.waitFor("cannot reach", 10s)) return 0;
  auto tasks = fs::directory_iterator("/proc/" + std::to_string(client.pid()) + "/task");
  return size_t(std::distance(tasks, fs::directory_iterator()));
}

// Threads of the process that threadsOn starts under one of the CPUs this test may use, and
// under three of them; empty when there are not three to use.
std::optional<std::pair<size_t, size_t>> threadsOnOneAndThree(
    size_t (*threadsOn)(const std::string&)) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  if (cpus.size() < 3 || usableCpuCount() < 3) return std::nullopt;
  auto one = threadsOn(std::to_string(cpus[0]));
  auto three = threadsOn(std::to_string(cpus[0]) + "," + std::to_string(cpus[1]) + "," +
                         std::to_string(cpus[2]));
  return std::pair{one, three};
}

TEST(CpuCount, HubRunsOneIoThreadPerCpuItMayUse) {
  if (!fs::exists("/usr/bin/taskset")) GTEST_SKIP() << "no taskset";
  auto threads = threadsOnOneAndThree(hubThreadsOn);
  if (!threads) GTEST_SKIP() << "fewer than 3 CPUs to use";
  auto [one, three] = *threads;
  ASSERT_GT(one, 0u);
  EXPECT_EQ(three, one + 2);
}

// The client carries one tunnel: one I/O thread, however many CPUs it may use.
TEST(CpuCount, ClientRunsOneIoThreadWhateverTheCpus) {
  if (!fs::exists("/usr/bin/taskset")) GTEST_SKIP() << "no taskset";
  auto threads = threadsOnOneAndThree(clientThreadsOn);
  if (!threads) GTEST_SKIP() << "fewer than 3 CPUs to use";
  auto [one, three] = *threads;
  ASSERT_GT(one, 0u);
  EXPECT_EQ(three, one);
}

}  // namespace
}  // namespace vell
