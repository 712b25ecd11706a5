#pragma once
// Bounded waits for what happens on other threads: a condition polled until it holds, and a
// one-shot event. A test waits on what it needs, never on a guess of how long it takes.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vell::test {

// The sanitizer builds run several times slower, ThreadSanitizer's most of all, and more so on a
// busy machine: every bound that a test waits within stretches by this much there. A wait ends as
// soon as what it waits for happens, so only a failing test takes longer.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

// Polls pred until it holds or the limit passes; gives its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit * kSlowdown;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Set once by one thread, awaited by others.
class Event {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit * kSlowdown, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace vell::test
