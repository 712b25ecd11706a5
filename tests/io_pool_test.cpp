// The I/O pool: a thread that cannot start, and a fault that escapes a handler.
#include "net/io_pool.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace vell {
namespace {

namespace net = boost::asio;

// No address space holds a stack this large: the thread's start fails as it does when memory or
// threads run out.
constexpr size_t kStackNoneCanHold = size_t(1) << 62;

// Posts one piece of work to each context in turn, as connections are given out; true once
// every piece has run.
bool everyContextRuns(IoPool& pool) {
  const int n = int(pool.size()) * 2;
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i) net::post(pool.next(), [ran] { ++*ran; });
  return test::eventually([&] { return *ran == n; });
}

TEST(IoPool, AThreadThatCannotStartLeavesThePoolWithTheThreadsItHas) {
  IoPool pool(2);
  ASSERT_EQ(pool.size(), 2u);
  pool.grow(6, kStackNoneCanHold);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(everyContextRuns(pool));
  pool.grow(3);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_TRUE(everyContextRuns(pool));
}

TEST(IoPool, AFaultThatEscapesAHandlerIsLoggedOnceAndTheThreadRunsOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  IoPool pool(1, [&](std::string_view m) {
    std::lock_guard lock(mu);
    lines.emplace_back(m);
  });
  net::post(pool.main(), [] { throw std::bad_alloc(); });
  EXPECT_TRUE(everyContextRuns(pool));
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, std::vector<std::string>{"I/O thread: internal fault: std::bad_alloc"});
}

}  // namespace
}  // namespace vell
