#pragma once
// A clock that moves only when the test moves it, for the deadlines of a stream watch: a
// deadline test then runs in milliseconds and orders its events itself.
#include "net/watch.hpp"

#include <atomic>
#include <chrono>

namespace vell::test {

class ManualClock {
 public:
  using Clock = StreamWatch::Clock;
  // Far from the real clock, so that a timer armed for one of its moments never fires by
  // itself while a test runs: only recheck() makes a watch look at it.
  static Clock::time_point now() { return Clock::time_point(std::chrono::hours(24 * 365)) + at(); }
  // Moves the clock to start + t.
  static void set(Clock::duration t) { offset().store(t.count()); }
  static Clock::time_point start() { return Clock::time_point(std::chrono::hours(24 * 365)); }

 private:
  static Clock::duration at() { return Clock::duration(offset().load()); }
  static std::atomic<Clock::rep>& offset() {
    static std::atomic<Clock::rep> o{0};
    return o;
  }
};

}  // namespace vell::test
