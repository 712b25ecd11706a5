#pragma once
// The stop context: made from SIGINT and SIGTERM, it ends once, with "context canceled" or
// "context deadline exceeded", and children with a deadline are derived from it (the client's
// 20 s attempt). It is a thin layer over Asio's cancellation: the end is a DoneSignal that any
// operation can race against (`op || ctx.wait()`), and a child's deadline is a timer in one
// small coroutine that also watches the parent.
#include "base/error.hpp"
#include "net/done.hpp"
#include "text/duration.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace vell {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that only cancel() ends; its executor runs the timers of its children.
  static Context background(boost::asio::any_io_executor ex);
  // A child that is done when the parent is done (with the parent's error), when the time has
  // run out ("context deadline exceeded"), or when cancel() releases it ("context canceled").
  // Its deadline is never later than the parent's.
  static Context withTimeout(const Context& parent, Duration timeout);

  // Ends the context with "context canceled" unless it is done already; releasing a child also
  // ends the coroutine that times it. Safe from any thread.
  void cancel() const { finish(errc::canceled); }

  bool done() const { return state_->done.fired(); }
  error_code err() const;  // empty while not done
  std::optional<Clock::time_point> deadline() const { return state_->deadline; }
  // Completes when the context is done; cancellable, so it can lose a race (`op || wait()`).
  boost::asio::awaitable<void> wait() const { return state_->done.wait(); }
  const boost::asio::any_io_executor& executor() const { return state_->ex; }

 private:
  struct State {
    State(boost::asio::any_io_executor e, std::optional<Clock::time_point> dl)
        : ex(std::move(e)), deadline(dl), done(ex) {}
    boost::asio::any_io_executor ex;
    std::optional<Clock::time_point> deadline;
    DoneSignal done;
    std::mutex mu;
    error_code err;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void finish(error_code ec) const;
  static boost::asio::awaitable<void> time(Context child, Context parent);
  std::shared_ptr<State> state_;
};

// Runs op until it ends or ctx ends, whichever comes first. When ctx ends first, cut() runs on
// this coroutine's executor (it closes the socket or cancels the resolver that op is pending on,
// so that op ends at once even where it takes no per-operation cancellation) and the result is
// empty; op has ended by the time this returns either way. Pass cut as a named object: GCC 12
// mishandles temporaries with destructors inside a co_await expression.
template <class T, class Cut>
boost::asio::awaitable<std::optional<T>> untilDone(const Context& ctx, boost::asio::awaitable<T> op,
                                                   const Cut& cut) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto cutAtEnd = [](Context c, Cut f) -> boost::asio::awaitable<void> {
    co_await c.wait();
    // The wait also ends when op has won the race and this side is being cancelled.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() == boost::asio::cancellation_type::none) f();
  };
  auto cutter = cutAtEnd(ctx, cut);
  auto r = co_await (std::move(op) || std::move(cutter));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// Turns the first SIGINT or SIGTERM into the cancellation of a context; every later one is
// swallowed while the watch stands. release() (or the destructor) restores the default action.
class SignalWatch {
 public:
  SignalWatch(boost::asio::io_context& ioc, Context ctx);
  ~SignalWatch();
  void release();

 private:
  struct Watch;
  static void arm(std::shared_ptr<Watch> w);
  std::shared_ptr<Watch> watch_;
};

}  // namespace vell
