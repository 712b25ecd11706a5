#pragma once
// The stop context: a cancellation handle with a done signal and an error, made from SIGINT and
// SIGTERM, from which children with a deadline are derived (the client's 20 s attempt).
#include "net/done.hpp"
#include "net/error.hpp"
#include "text/duration.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vell {

// "context canceled" and "context deadline exceeded", the two ways a context ends.
enum class ctxerr { canceled = 1, deadline_exceeded };
error_code make_error_code(ctxerr e);

class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // Gives the executor on which a new connection should live.
  using Spread = std::function<net::any_io_executor()>;

  // A root context that only cancel() ends. Its executor runs the timers of its children;
  // spread, when given, hands out the I/O threads in turn for new connections.
  static Context background(net::any_io_executor ex, Spread spread = {});
  // A child that is done when the parent is done (with the parent's error), when the time has
  // run out ("context deadline exceeded"), or when cancel() releases it ("context canceled").
  static Context withTimeout(const Context& parent, Duration timeout);

  // Ends the context with "context canceled" unless it is done already. Releasing a child
  // stops its timer and detaches it from its parent. Safe from any thread.
  void cancel() const;

  bool done() const;
  error_code err() const;  // empty while not done
  std::optional<Clock::time_point> deadline() const;
  const DoneSignal& doneSignal() const;
  net::awaitable<void> wait() const { return doneSignal().wait(); }
  net::any_io_executor executor() const;
  // An executor for a new connection: the next I/O thread, or executor() without a pool.
  net::any_io_executor spread() const;

 private:
  Context() = default;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void finish(error_code ec) const;
  std::shared_ptr<State> state_;
};

// Turns the first SIGINT or SIGTERM into the cancellation of a context; every later one is
// swallowed while the watch stands. release() (or the destructor) restores the default action.
class SignalWatch {
 public:
  SignalWatch(net::io_context& ioc, Context ctx);
  ~SignalWatch();
  void release();

 private:
  struct Watch;
  static void arm(std::shared_ptr<Watch> w);
  std::shared_ptr<Watch> watch_;
};

// Runs a function on a strand when a context ends, for as long as the guard stands: how a
// dial or a handshake is cut short by the stop or by its time limit.
class OnDone {
 public:
  // fn runs on strand, never after the guard is gone; the guard must be destroyed on strand.
  OnDone(const Context& ctx, const net::strand<net::any_io_executor>& strand,
         std::function<void()> fn)
      : state_(std::make_shared<State>(State{std::move(fn), true})) {
    sub_ = ctx.doneSignal().subscribe([s = state_, strand] {
      net::post(strand, [s] {
        if (s->armed) s->fn();
      });
    });
  }
  ~OnDone() { state_->armed = false; }
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  struct State {
    std::function<void()> fn;
    bool armed;
  };
  std::shared_ptr<State> state_;
  DoneSignal::Subscription sub_;
};

}  // namespace vell

namespace boost::system {
template <>
struct is_error_code_enum<vell::ctxerr> : std::true_type {};
}  // namespace boost::system
