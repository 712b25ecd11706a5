#pragma once
// The clocks that tell a machine's sleep: the boot-time clock runs on while the machine is
// suspended and the monotonic clock stands still, so their difference grows by the time slept.
// And the kernel's word that the wall clock was set, which it also gives at every resume.
#include "base/error.hpp"
#include "text/duration.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace vell {

// CLOCK_BOOTTIME less CLOCK_MONOTONIC: the time the machine has slept since it booted.
Duration sleptSinceBoot();

// A timer on the wall clock that never expires and that the kernel cancels when the clock is
// set, which includes every resume from sleep: a wake-up at resume that costs nothing before.
// Used from the executor given only.
class ClockSetWatch {
 public:
  static ErrorOr<ClockSetWatch> open(const boost::asio::any_io_executor& ex);
  // Completes at the next setting of the clock (or resume); cancellable. An error only when
  // the timer fails.
  boost::asio::awaitable<Error> next();

 private:
  explicit ClockSetWatch(boost::asio::posix::stream_descriptor d) : timer_(std::move(d)) {}
  Error arm();
  boost::asio::posix::stream_descriptor timer_;
};

}  // namespace vell
