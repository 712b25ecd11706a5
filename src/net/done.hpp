#pragma once
// A one-shot signal: fired once, seen by every waiter, from any thread. It is an Asio channel
// that nobody sends on and that firing closes: the close wakes every pending receive and ends
// every later one at once, and a receive honours per-operation cancellation, so a wait can lose
// an `op || signal.wait()` race and simply go away.
#include "net/await.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>

namespace vell {

class DoneSignal {
 public:
  // A handle; copies share the same signal. ex only carries the channel's bookkeeping: every
  // waiter resumes on its own executor.
  explicit DoneSignal(const boost::asio::any_io_executor& ex)
      : state_(std::make_shared<State>(ex)) {}

  // Fires the signal; later calls do nothing.
  void fire() const {
    state_->fired.store(true, std::memory_order_release);
    state_->channel.close();
  }
  bool fired() const { return state_->fired.load(std::memory_order_acquire); }

  // Completes when the signal fires (at once when it has), or early when cancelled.
  boost::asio::awaitable<void> wait() const {
    auto keep = state_;  // the signal may be dropped by its owner while this waits
    co_await keep->channel.async_receive(useTuple);
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : channel(ex) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    std::atomic<bool> fired{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace vell
