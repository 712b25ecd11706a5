// The client's judgement of a probe by the kernel's figures of its connection: a path that is
// silent past the wait is lost; one whose queue ahead of the probe still drains, whose round trip
// is long, or that still brings bytes from the hub is not.
#include "client/path_probe.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vell {
namespace {

using namespace std::chrono_literals;
using Clock = PathProbe::Clock;

// The figures at a judgement; the probe's bytes end at 1000 in the stream.
struct Seen {
  std::chrono::milliseconds at;  // after the probe left
  bool acked;                    // the kernel saw the probe's bytes acknowledged
  uint32_t lastAckInMs, lastDataInMs;
  bool lost;
};

struct ProbeCase {
  const char* name;
  uint32_t srttMs, rttVarMs;
  std::vector<Seen> judged;
};

TEST(PathProbe, JudgesByWhatTheKernelSawComeBack) {
  constexpr uint32_t kLongAgo = 60000;
  const ProbeCase cases[] = {
      {"silent past the wait",
       20,
       5,
       {{1000ms, false, kLongAgo, kLongAgo, false}, {1541ms, false, kLongAgo, kLongAgo, true}}},
      {"the queue ahead still drains",
       300,
       50,
       {{2000ms, false, 5, kLongAgo, false},
        {9000ms, false, 40, kLongAgo, false},
        {9000ms + 1541ms + 500ms, false, 2100, kLongAgo, true}}},
      {"a long round trip waits longer",
       2000,
       250,
       {{4000ms, false, kLongAgo, kLongAgo, false}, {4501ms, false, kLongAgo, kLongAgo, true}}},
      {"bytes from the hub", 20, 5, {{5000ms, false, kLongAgo, 3, false}}},
      {"acknowledged, then no answer",
       20,
       5,
       {{1600ms, true, 1500, kLongAgo, false},
        {2000ms, true, 1900, kLongAgo, false},
        {3141ms, true, 3000, kLongAgo, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    PathProbe probe(start);
    const auto sent = start + PathProbe::kQuiet;
    ASSERT_TRUE(probe.leaving(sent));
    TcpFigures handed;
    handed.bytesSent = 900;
    handed.notsentBytes = 100;
    probe.handed(handed);
    for (const auto& seen : c.judged) {
      TcpFigures f;
      f.srttUs = c.srttMs * 1000;
      f.rttVarUs = c.rttVarMs * 1000;
      f.bytesAcked = seen.acked ? 1000 : 999;
      f.lastAckInMs = seen.lastAckInMs;
      f.lastDataInMs = seen.lastDataInMs;
      EXPECT_EQ(probe.lost(sent + seen.at, f), seen.lost) << seen.at.count() << " ms";
      if (!seen.lost) {
        EXPECT_GT(probe.judgeAt(), sent + seen.at);
      }
    }
  }
}

TEST(PathProbe, LeavesOnlyAfterAQuietSpellAndEndsWithAnAnswer) {
  const Clock::time_point start{};
  PathProbe probe(start);
  EXPECT_FALSE(probe.leaving(start + 999ms));  // the hub was heard too recently
  EXPECT_EQ(probe.judgeAt(), Clock::time_point::max());
  ASSERT_TRUE(probe.leaving(start + 1s));
  EXPECT_FALSE(probe.leaving(start + 1100ms));  // one probe out at a time
  EXPECT_EQ(probe.judgeAt(), start + 1s + PathProbe::kWait);
  probe.heard(start + 1200ms);
  EXPECT_EQ(probe.judgeAt(), Clock::time_point::max());
  EXPECT_FALSE(probe.lost(start + 10s, std::nullopt));
  // Without the kernel's figures the wait alone decides.
  ASSERT_TRUE(probe.leaving(start + 2200ms));
  EXPECT_FALSE(probe.lost(start + 2200ms + PathProbe::kWait - 1ms, std::nullopt));
  EXPECT_TRUE(probe.lost(start + 2200ms + PathProbe::kWait, std::nullopt));
}

// In doubt only past the silence a healthy path keeps, and only while the kernel saw nothing
// acknowledged for as long either: a one-way flow that the hub's end acknowledges stays trusted.
// The kernel's figures are asked for only after the silence.
TEST(PathProbe, InDoubtAfterALongSilenceWithNothingAcknowledged) {
  const Clock::time_point start{};
  PathProbe probe(start, PathProbe::kQuiet, PathProbe::kWait, 30s);
  auto figures = [](uint32_t lastAckInMs) {
    return [=] {
      TcpFigures f;
      f.lastAckInMs = lastAckInMs;
      return std::optional<TcpFigures>(f);
    };
  };
  EXPECT_FALSE(probe.doubted(start + 30s, [] {
    ADD_FAILURE() << "the kernel asked within the silence";
    return std::optional<TcpFigures>();
  }));
  EXPECT_TRUE(probe.doubted(start + 31s, figures(31000)));
  EXPECT_FALSE(probe.doubted(start + 31s, figures(200)));
  EXPECT_TRUE(probe.doubted(start + 31s, [] { return std::optional<TcpFigures>(); }));
  probe.heard(start + 31s);
  EXPECT_FALSE(probe.doubted(start + 60s, figures(60000)));
  // In doubt, a datagram takes a probe along whatever the quiet spell.
  PathProbe doubtful(start, 10s, PathProbe::kWait, 2s);
  EXPECT_TRUE(doubtful.leaving(start + 2s));
}

}  // namespace
}  // namespace vell
