/*
 * A one-shot signal built from a flag and a map of callbacks under one mutex. Firing sets the flag
 * and empties the map, then runs the callbacks; subscribing after that runs the callback at once.
 * Waiting is a subscription whose callback sends into a channel.
 */
#include "net/done.hpp"

#include "net/await.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace vell {

struct DoneSignal::State {
  std::mutex mu;
  bool fired = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> callbacks;
};

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

DoneSignal::Subscription& DoneSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DoneSignal::Subscription::~Subscription() {
  reset();
}

// The state is held weakly, so a subscription may outlive its signal. After firing the erase finds
// nothing, and it does not wait for a callback already running.
void DoneSignal::Subscription::reset() {
  if (auto s = state_.lock(); s && id_ != 0) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

void DoneSignal::fire() {
  decltype(State::callbacks) callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
    // Taken out so that they run without the mutex, which is not recursive: a callback may itself
    // subscribe or reset.
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, fn] : callbacks) (*fn)();
}

bool DoneSignal::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

DoneSignal::Subscription DoneSignal::subscribe(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    // Tested under the same lock as the insertion, so a concurrent fire() either runs this
    // callback or is seen here.
    if (!state_->fired) {
      sub.state_ = state_;
      sub.id_ = state_->nextId++;
      state_->callbacks.emplace(sub.id_, std::make_shared<std::function<void()>>(std::move(fn)));
      return sub;
    }
  }
  fn();
  return sub;
}

net::awaitable<void> DoneSignal::wait() const {
  if (fired()) co_return;
  // A channel per waiter: thread-safe to send into from the firing thread, and its receive
  // honours cancellation, so a waiter that loses a race simply goes away.
  using Channel = net::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Room for one message keeps a signal that fires before the receive below starts; the callback
  // shares ownership, so the channel outlives a departed waiter.
  auto ch = std::make_shared<Channel>(co_await net::this_coro::executor, 1);
  auto sub = subscribe([ch] { ch->try_send(boost::system::error_code{}); });
  co_await ch->async_receive(useTuple);
}

}  // namespace vell
