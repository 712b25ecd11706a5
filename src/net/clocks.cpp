#include "net/clocks.hpp"

#include "net/await.hpp"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vell {

namespace net = boost::asio;

namespace {

Duration read(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Error lastError() {
  return Error(error_code(errno, boost::system::system_category()));
}

}  // namespace

Duration sleptSinceBoot() {
  // Read the monotonic clock first: the difference can then only come out a little too large
  // by the time between the two reads, never negative.
  Duration mono = read(CLOCK_MONOTONIC);
  return read(CLOCK_BOOTTIME) - mono;
}

ErrorOr<ClockSetWatch> ClockSetWatch::open(const net::any_io_executor& ex) {
  int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return lastError();
  ClockSetWatch w(net::posix::stream_descriptor(ex, fd));
  if (Error e = w.arm()) return e;
  return w;
}

// An absolute expiry as far ahead as the kernel takes; only the cancel on a clock set fires.
Error ClockSetWatch::arm() {
  itimerspec never{};
  never.it_value.tv_sec = time_t{1} << 33;  // some 240 years after 1970
  if (::timerfd_settime(timer_.native_handle(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never,
                        nullptr) < 0)
    return lastError();
  return Error();
}

net::awaitable<Error> ClockSetWatch::next() {
  for (;;) {
    auto [ec] = co_await timer_.async_wait(net::posix::descriptor_base::wait_read, useTuple);
    if (ec) co_return Error(ec);
    uint64_t expirations = 0;
    ssize_t n = ::read(timer_.native_handle(), &expirations, sizeof expirations);
    // A set clock makes the read fail with ECANCELED; the timer must be armed again.
    if (n < 0 && errno == ECANCELED) {
      if (Error e = arm()) co_return e;
      co_return Error();
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) co_return lastError();
  }
}

}  // namespace vell
