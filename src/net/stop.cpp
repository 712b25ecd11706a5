#include "net/stop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>
#include <mutex>

namespace vell {

namespace {

class CtxCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "context"; }
  std::string message(int ev) const override {
    return static_cast<ctxerr>(ev) == ctxerr::canceled ? "context canceled"
                                                       : "context deadline exceeded";
  }
};

const CtxCategory& ctxCategory() {
  static const CtxCategory category;
  return category;
}

}  // namespace

error_code make_error_code(ctxerr e) {
  return {static_cast<int>(e), ctxCategory()};
}

struct Context::State {
  net::any_io_executor ex;
  Spread spread;
  DoneSignal done;
  std::mutex mu;
  error_code err;
  std::optional<Clock::time_point> deadline;
  DoneSignal::Subscription parentSub;
  std::shared_ptr<net::steady_timer> timer;
};

Context Context::background(net::any_io_executor ex, Spread spread) {
  Context c;
  c.state_ = std::make_shared<State>();
  c.state_->ex = std::move(ex);
  c.state_->spread = std::move(spread);
  return c;
}

Context Context::withTimeout(const Context& parent, Duration timeout) {
  Context c;
  c.state_ = std::make_shared<State>();
  c.state_->ex = parent.state_->ex;
  c.state_->spread = parent.state_->spread;
  auto deadline = Clock::now() + timeout;
  if (auto pd = parent.deadline(); pd && *pd < deadline) deadline = *pd;
  c.state_->deadline = deadline;
  // The timer lives on a strand of its own, so cancel() may be called from any thread.
  c.state_->timer = std::make_shared<net::steady_timer>(net::make_strand(c.state_->ex), deadline);
  std::weak_ptr<State> weak = c.state_;
  c.state_->timer->async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) Context(s).finish(ctxerr::deadline_exceeded);
  });
  Context p = parent;
  auto sub = parent.doneSignal().subscribe([weak, p] {
    if (auto s = weak.lock()) Context(s).finish(p.err());
  });
  std::lock_guard lock(c.state_->mu);
  c.state_->parentSub = std::move(sub);
  return c;
}

void Context::finish(error_code ec) const {
  std::shared_ptr<net::steady_timer> timer;
  DoneSignal::Subscription parentSub;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return;
    state_->err = ec;
    timer = std::move(state_->timer);
    parentSub = std::move(state_->parentSub);
  }
  if (timer) net::post(timer->get_executor(), [timer] { timer->cancel(); });
  state_->done.fire();
}

void Context::cancel() const {
  finish(ctxerr::canceled);
}

bool Context::done() const {
  return state_->done.fired();
}

error_code Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_->deadline;
}

const DoneSignal& Context::doneSignal() const {
  return state_->done;
}

net::any_io_executor Context::executor() const {
  return state_->ex;
}

net::any_io_executor Context::spread() const {
  return state_->spread ? state_->spread() : state_->ex;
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
