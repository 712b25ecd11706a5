// The hub's descriptor arithmetic: the tunnels a limit holds, the limit that the start log
// suggests, and the shipped unit's limit against the default --max-conns.
#include "net/descriptors.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

namespace vell {
namespace {

TEST(Descriptors, SuggestedLimitIsTheSmallestThatHoldsTheTunnels) {
  const struct {
    int64_t tunnels, open;
  } cases[] = {
      {1, 10},       {512, 40},
      {4000, 40},    {8100, 40},
      {8192, 200},   {20000, 50},
      {100000, 300}, {int64_t(1) << 58, 64}};  // where the old estimate's product overflowed
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tunnels) + " tunnels beside " + std::to_string(c.open));
    int64_t limit = descriptorsFor(c.tunnels, c.open);
    EXPECT_GE(tunnelsWithin(limit, c.open), c.tunnels);
    EXPECT_LT(tunnelsWithin(limit - 1, c.open), c.tunnels);
    // Two descriptors per tunnel, and the reserve for connections that are not tunnels yet.
    EXPECT_GE(limit, 2 * c.tunnels + c.open + 256);
  }
  EXPECT_EQ(tunnelsWithin(200, 50), 0);
  EXPECT_EQ(tunnelsWithin(20000, 40), (20000 - 40 - 312) / 2);
  // No limit holds the top of --max-conns' range: the largest one is named, at once.
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(descriptorsFor(kMost, 40), kMost);
  EXPECT_EQ(descriptorsFor(kMost / 2, 40), kMost);
}

// The unit's limit holds the default 512 tunnels even on a machine with 64 cores, whose I/O
// threads hold four descriptors each (three of the reactor's, and the socket diagnostics').
TEST(Descriptors, ServerUnitHoldsTheDefaultTunnels) {
  std::string unit =
      test::readFile(std::string(VELL_SOURCE_DIR) + "/docs/vell-ducto-server.service");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nLimitNOFILE=(\\d+)\n"))) << unit;
  EXPECT_GE(tunnelsWithin(std::stoll(m[1]), 64 * 4 + 32), 2 * 512);
}

}  // namespace
}  // namespace vell
