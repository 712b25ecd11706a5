// The stop context, the done signal, the signal watch and the process logger.
#include "net/stop.hpp"
#include "support/asio_runner.hpp"
#include "support/wait.hpp"
#include "text/log.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace vell {

namespace net = boost::asio;
namespace {

using namespace std::chrono_literals;

// Each part ends a context in a different way, all under one root: by its own deadline, by
// release, and by the end of an ancestor.
TEST(Context, ChildEndsOnItsDeadlineOnItsParentAndOnRelease) {
  test::AsioRunner io;
  auto root = Context::background(io.ioc().get_executor());

  auto timed = Context::withTimeout(root, 50ms);
  ASSERT_TRUE(timed.deadline());
  // run throws when the wait takes longer than 2s, so a deadline that does not fire fails the test
  // instead of hanging it.
  io.run(io.strand(), timed.wait(), 2s);
  EXPECT_EQ(timed.err().message(), "context deadline exceeded");
  EXPECT_FALSE(root.done());

  auto released = Context::withTimeout(root, 1h);
  released.cancel();
  EXPECT_TRUE(released.done());
  EXPECT_EQ(released.err().message(), "context canceled");

  auto child = Context::withTimeout(root, 1h);
  auto grandchild = Context::withTimeout(child, 2h);
  // The grandchild asks for two hours but gets the one hour of child, the earlier of the two
  // deadlines.
  EXPECT_EQ(*grandchild.deadline(), *child.deadline()) << "a child never outlives its parent";
  root.cancel();
  // Only the grandchild is awaited, two levels below the cancelled root. Both deadlines are about
  // an hour away, so the expected text is that of a cancel, not of a deadline.
  io.run(io.strand(), grandchild.wait(), 2s);
  EXPECT_EQ(child.err().message(), "context canceled");
  EXPECT_EQ(grandchild.err().message(), "context canceled");
  // A child made after its parent ended is done from the start.
  EXPECT_TRUE(Context::withTimeout(root, 1h).done());
}

TEST(Context, WaitRacesAgainstOtherOperations) {
  test::AsioRunner io;
  auto root = Context::background(io.ioc().get_executor());
  test::Event waiting;
  auto waitForRoot = [&]() -> net::awaitable<void> {
    waiting.set();  // the wait begins before this coroutine next yields
    co_await root.wait();
  };
  auto race = [&]() -> net::awaitable<int> {
    using namespace net::experimental::awaitable_operators;
    // The timer outlasts the 2s limit of run, so the race can end in time only through
    // root.cancel(). Index 1 stands for the second operand of ||, the wait on the context.
    net::steady_timer t(co_await net::this_coro::executor, 10s);
    auto r = co_await (t.async_wait(net::use_awaitable) || waitForRoot());
    co_return int(r.index());
  };
  // run blocks the test's thread until the race is over, so the cancel has to come from another
  // thread.
  std::thread canceller([&] {
    waiting.wait();
    root.cancel();
  });
  EXPECT_EQ(io.run(io.strand(), race(), 2s), 1);
  canceller.join();

  // The losing wait must go away cleanly: a timer that wins leaves nothing behind.
  auto other = Context::background(io.ioc().get_executor());
  auto quick = [&]() -> net::awaitable<int> {
    using namespace net::experimental::awaitable_operators;
    // other is cancelled only after the loop, so the 10ms timer should win each round and give
    // index 0.
    net::steady_timer t(co_await net::this_coro::executor, 10ms);
    auto r = co_await (t.async_wait(net::use_awaitable) || other.wait());
    co_return int(r.index());
  };
  for (int i = 0; i < 50; ++i) EXPECT_EQ(io.run(io.strand(), quick(), 2s), 0);
  other.cancel();
}

// An operation raced against a context: the cut (closing what the operation waits on) runs only
// when the context ends first, and the operation has ended either way.
TEST(Context, UntilDoneCutsOnlyWhenTheContextEndsFirst) {
  test::AsioRunner io;
  auto root = Context::background(io.ioc().get_executor());
  int cuts = 0;
  auto cut = [&] { ++cuts; };
  auto quick = [&]() -> net::awaitable<bool> {
    net::steady_timer t(co_await net::this_coro::executor, 5ms);
    // The result holds a value when the operation finished first and is empty when the context
    // ended first.
    auto r = co_await untilDone(root, t.async_wait(useTuple), cut);
    co_return r.has_value();
  };
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(io.run(io.strand(), quick(), 2s));
  EXPECT_EQ(cuts, 0) << "an operation that won must not be cut afterwards";

  // A wait for bytes that never come, ended by the stop: the cut runs once and closes the socket.
  net::local::stream_protocol::socket a(io.ioc()), b(io.ioc());
  // Nothing is written to b, so the wait on a does not end until a is closed.
  net::local::connect_pair(a, b);
  // Closing a makes its pending wait complete. The count goes on from 0, where the first part left
  // it, so 1 at the end means a single cut.
  auto closeA = [&] {
    ++cuts;
    error_code ignored;
    a.close(ignored);
  };
  test::Event waiting;
  auto readable = [&]() -> net::awaitable<std::tuple<error_code>> {
    waiting.set();  // the wait begins before this coroutine next yields
    co_return co_await a.async_wait(net::socket_base::wait_read, useTuple);
  };
  auto blocked = [&]() -> net::awaitable<bool> {
    auto r = co_await untilDone(root, readable(), closeA);
    co_return r.has_value();
  };
  std::thread canceller([&] {
    waiting.wait();
    root.cancel();
  });
  EXPECT_FALSE(io.run(io.strand(), blocked(), 2s));
  canceller.join();
  EXPECT_EQ(cuts, 1);
  EXPECT_FALSE(a.is_open());
}

TEST(DoneSignal, FiresOnceForEveryWaiterAndLateWaiter) {
  test::AsioRunner io(4);
  DoneSignal done(io.ioc().get_executor());
  std::atomic<int> waiting{0}, woken{0};
  std::vector<std::future<void>> waiters;
  // strand() makes a new strand per call, so the 20 waiters can run in parallel on the four
  // threads. co_spawn gets the lambda itself, not a started coroutine, and keeps it alive until
  // the coroutine ends.
  for (int i = 0; i < 20; ++i)
    waiters.push_back(net::co_spawn(
        io.strand(),
        [&]() -> net::awaitable<void> {
          ++waiting;  // the wait begins before this coroutine next yields
          co_await done.wait();
          ++woken;
        },
        net::use_future));
  // Firing before all 20 have counted themselves would turn some into late waiters, a case that is
  // checked separately at the end.
  ASSERT_TRUE(test::eventually([&] { return waiting == 20; }));
  done.fire();
  done.fire();
  for (auto& w : waiters) ASSERT_TRUE(test::ready(w, 2s));
  EXPECT_EQ(woken, 20);
  EXPECT_TRUE(done.fired());
  // A wait that starts after the signal completes at once.
  io.run(io.strand(), done.wait(), 2s);
}

TEST(SignalWatch, FirstSignalCancelsLaterOnesDoNothing) {
  test::AsioRunner io;
  auto stop = Context::background(io.ioc().get_executor());
  // The watch has to stand before the first raise, because the default action of SIGTERM ends the
  // process.
  SignalWatch watch(io.ioc(), stop);
  std::raise(SIGTERM);
  io.run(io.strand(), stop.wait(), 2s);
  EXPECT_TRUE(stop.done());
  // Still alive after more signals while the watch stands.
  std::raise(SIGINT);
  std::raise(SIGTERM);
  watch.release();
  SUCCEED();
}

TEST(Logger, LineLayoutInLocalTime) {
  // The C library takes up a new TZ at tzset, so each change of the variable is followed by that
  // call.
  setenv("TZ", "UTC", 1);
  tzset();
  StringWriter out;
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  // timegm reads tm as UTC. The 999ms show that the header cuts the fraction off: the second stays
  // 03 and is not rounded to 04.
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm)) + 999ms;
  Logger log(out, [t] { return t; });
  log.logf("tunnel opened from %s (%d open)", "127.0.0.1:5000", 1);
  // An empty message still gives a line with its header, and a message that ends in a newline gets
  // no second one.
  log.print("");
  log.print("ends with newline\n");
  EXPECT_EQ(out.text(),
            "vell-ducto: 2026/03/07 09:05:03 tunnel opened from 127.0.0.1:5000 (1 open)\n"
            "vell-ducto: 2026/03/07 09:05:03 \n"
            "vell-ducto: 2026/03/07 09:05:03 ends with newline\n");

  setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
  tzset();
  // 09:05:03 UTC plus 5:30 is 14:35:03.
  EXPECT_EQ(logHeader(t), "vell-ducto: 2026/03/07 14:35:03 ");
  // TZ belongs to the whole process, so later tests must not inherit this zone.
  unsetenv("TZ");
  tzset();
}

TEST(Logger, ConcurrentLinesStayWhole) {
  StringWriter out;
  Logger log(out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) log.logf("thread %d line %d %s", t, i, std::string(100, 'x'));
    });
  for (auto& th : threads) th.join();
  std::istringstream lines(out.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Two mixed lines would show up as a line without its header in front or without the 100 x's
    // at its end.
    ASSERT_EQ(line.rfind("vell-ducto: ", 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - 100), std::string(100, 'x')) << line;
  }
  EXPECT_EQ(count, 8 * 500);
}

TEST(Format, VerbsAndWrappedErrors) {
  EXPECT_EQ(vell::sprintf("%s|%d|%v|%q|%%", "a b", -5, std::chrono::seconds(30), "x\"y"),
            "a b|-5|30s|\"x\\\"y\"|%");
  Error cause(make_error_code(errc::timeout));
  // %w puts the text of cause into the message, while passing cause to wrap lets is() find its
  // code afterwards.
  auto wrapped = Error::wrap(sprintf("no HTTP answer to the upgrade: %w", cause), cause);
  EXPECT_EQ(wrapped.text(), "no HTTP answer to the upgrade: i/o timeout");
  EXPECT_TRUE(wrapped.is(errc::timeout));
  EXPECT_FALSE(wrapped.is(errc::eof));
  EXPECT_EQ(vell::sprintf("%s and %s", "one"), "one and %!s(MISSING)");
}

}  // namespace
}  // namespace vell
