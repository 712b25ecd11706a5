/*
 * Counts under a mutex; waiters share one signal, fired by the done() that reaches zero.
 */
#include "net/wait_group.hpp"

#include <boost/asio/this_coro.hpp>

namespace vell {

namespace net = boost::asio;

void WaitGroup::add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::optional<DoneSignal> zero;
  {
    std::lock_guard lock(mu_);
    if (--count_ > 0) return;
    // Emptied under the lock, so waiters after a later add() get a fresh signal.
    zero = std::exchange(zero_, std::nullopt);
  }
  if (zero) zero->fire();
}

net::awaitable<void> WaitGroup::wait() {
  auto ex = co_await net::this_coro::executor;
  std::optional<DoneSignal> zero;
  {
    std::lock_guard lock(mu_);
    if (count_ <= 0) co_return;
    if (!zero_) zero_.emplace(ex);
    // A copy, because done() empties zero_ during the wait.
    zero = zero_;
  }
  co_await zero->wait();
}

}  // namespace vell
