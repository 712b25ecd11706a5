#pragma once
// A one-shot signal: fired once, seen by every waiter, from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace vell {

namespace net = boost::asio;

class DoneSignal {
  struct State;

 public:
  // Keeps a callback registered; dropping it unregisters. A callback may still be running on
  // the firing thread while this is dropped, so callbacks hold what they touch by shared_ptr.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class DoneSignal;
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  DoneSignal();  // a handle; copies share the same signal

  // Fires the signal; later calls do nothing. Callbacks run on this thread, outside the lock.
  void fire();
  bool fired() const;

  // Runs fn once when the signal fires, or at once on this thread when it already has. fn must
  // be quick (post work elsewhere) since it runs on the firing thread.
  [[nodiscard]] Subscription subscribe(std::function<void()> fn) const;

  // Completes when the signal fires. Supports per-operation cancellation (as in a || b), in
  // which case it completes early without the signal having fired.
  net::awaitable<void> wait() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vell
