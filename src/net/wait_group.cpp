#include "net/wait_group.hpp"

namespace vell {

void WaitGroup::add(int64_t n) {
  std::lock_guard lock(mu_);
  if (count_ == 0) zero_ = DoneSignal();
  count_ += n;
}

void WaitGroup::done() {
  DoneSignal zero;
  {
    std::lock_guard lock(mu_);
    if (--count_ > 0) return;
    zero = zero_;
  }
  // Fired outside the lock: waiters may resume on this thread.
  zero.fire();
}

int64_t WaitGroup::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

net::awaitable<void> WaitGroup::wait() const {
  DoneSignal zero;
  {
    std::lock_guard lock(mu_);
    if (count_ <= 0) co_return;
    zero = zero_;
  }
  co_await zero.wait();
}

}  // namespace vell
