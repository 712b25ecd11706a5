#include "net/stop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>

namespace vell {

namespace net = boost::asio;

Context Context::background(net::any_io_executor ex) {
  return Context(std::make_shared<State>(std::move(ex), std::nullopt));
}

Context Context::withTimeout(const Context& parent, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  if (auto pd = parent.deadline(); pd && *pd < deadline) deadline = *pd;
  Context child(std::make_shared<State>(parent.executor(), deadline));
  if (parent.done()) {
    child.finish(parent.err());
    return child;
  }
  // The timing coroutine holds the child until it ends, which the child's own end (its release
  // at the latest) brings about at once.
  net::co_spawn(net::make_strand(child.executor()), time(child, parent), rethrowIfAny);
  return child;
}

net::awaitable<void> Context::time(Context child, Context parent) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, *child.deadline());
  auto ended = co_await (timer.async_wait(useTuple) || parent.wait() || child.wait());
  if (ended.index() == 0) child.finish(errc::deadline_exceeded);
  if (ended.index() == 1) child.finish(parent.err());
}

void Context::finish(error_code ec) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return;
    state_->err = ec;
  }
  state_->done.fire();
}

error_code Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

struct SignalWatch::Watch {
  explicit Watch(net::io_context& ioc, Context c)
      : signals(net::make_strand(ioc), SIGINT, SIGTERM), ctx(std::move(c)) {}
  net::signal_set signals;
  Context ctx;
  bool released = false;  // touched only on the signal set's strand
};

SignalWatch::SignalWatch(net::io_context& ioc, Context ctx)
    : watch_(std::make_shared<Watch>(ioc, std::move(ctx))) {
  arm(watch_);
}

SignalWatch::~SignalWatch() {
  release();
}

void SignalWatch::arm(std::shared_ptr<Watch> w) {
  w->signals.async_wait([w](error_code ec, int) {
    if (ec || w->released) return;
    w->ctx.cancel();
    // Keep listening, so that a second signal during the stop has no effect at all.
    arm(w);
  });
}

void SignalWatch::release() {
  if (!watch_) return;
  // Removing the signals restores their default action. It runs on the signal set's strand and
  // is waited for, so no handler acts on the watch after release() returns.
  std::promise<void> removed;
  net::post(watch_->signals.get_executor(), [w = watch_, &removed] {
    w->released = true;
    error_code ignored;
    w->signals.clear(ignored);
    w->signals.cancel(ignored);
    removed.set_value();
  });
  removed.get_future().wait();
  watch_->ctx.cancel();
  watch_.reset();
}

}  // namespace vell
