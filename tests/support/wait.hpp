#pragma once
// Bounded waits for what happens on other threads. Every wait in the tests is one of two forms:
// a condition polled until it holds (`eventually`), or state guarded by a mutex whose changes
// are notified (`notified`, and `Event` and `ready` built on it). A test waits on what it needs,
// never on a guess of how long it takes, and every bound stretches by the build's slowdown.
#include <chrono>
#include <condition_variable>
#include <future>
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

inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return limit * kSlowdown;
}

// Polls pred until it holds or the limit passes; gives its last answer. The pause between polls
// is the only pause in the tests.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + scaled(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits until pred holds for state that is changed under lock's mutex and notified on cv, or
// the limit passes; gives pred's last answer.
template <class Pred>
bool notified(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              std::chrono::milliseconds limit, Pred pred) {
  return cv.wait_for(lock, scaled(limit), pred);
}

// True once the future holds its result, within the limit.
template <class T>
bool ready(const std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return f.wait_for(scaled(limit)) == std::future_status::ready;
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
    return notified(cv_, lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace vell::test
