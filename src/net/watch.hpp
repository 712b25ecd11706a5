#pragma once
// What a tunnel stream needs besides its bytes: a deadline per direction kept as a time stamp,
// one watchdog that ends the stream when a pending operation's deadline has passed, the kinds of
// its ends (eof, closed, timeout), and a close that other strands may ask for.
#include "base/error.hpp"
#include "net/await.hpp"
#include "net/done.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vell {

class StreamWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum Dir { kRead = 0, kWrite = 1 };

  // What the deadlines are measured against; tests put a clock of their own here, so that a
  // deadline passes when the test says and not after a real wait.
  using Now = Clock::time_point (*)();

  // strand owns the stream: every operation on it and every call here (except through
  // closeFromAnywhere) runs there. closeTransport closes the stream beneath, once.
  StreamWatch(boost::asio::any_io_executor strand, std::function<void()> closeTransport,
              Now now = &Clock::now);
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  const boost::asio::any_io_executor& executor() const { return strand_; }
  Clock::time_point now() const { return now_(); }

  // Deadlines apply to operations started after they are set; a default time_point clears.
  // Moving them costs no system call: the watchdog re-checks them when it wakes.
  void setReadDeadline(Clock::time_point t) { deadline_[kRead] = t; }
  void setWriteDeadline(Clock::time_point t) { deadline_[kWrite] = t; }

  // Bracket every operation on the stream. begin gives the error the operation must end with
  // at once (closed, timed out, ended) and otherwise marks it pending under the watchdog; end
  // maps the operation's result to the stream's terms.
  error_code begin(Dir d);
  error_code end(Dir d, error_code ec);
  // What begin gives, for an attempt that finishes within the call (a non-blocking read or
  // write): no watchdog can fire while it runs, so it is neither marked nor timed, and setting a
  // deadline for it costs nothing. Its result still goes through end.
  error_code check(Dir d) const;
  bool pending() const { return pending_[kRead] || pending_[kWrite]; }
  // When the watchdog wakes next, by the stream's clock (max: at no set moment).
  Clock::time_point wakesAt() const { return armedFor_; }
  Clock::time_point readDeadline() const { return deadline_[kRead]; }

  // Checks the deadlines again at once: for a clock that moves by other means than time.
  void recheck();

  // Closes the stream (on the strand); repeated closes do nothing more.
  void close();
  // The same from any thread; w keeps the stream alive until the close has run.
  template <class Owner>
  static void closeFromAnywhere(std::shared_ptr<Owner> w) {
    auto ex = w->executor();
    boost::asio::dispatch(ex, [w = std::move(w)] { w->close(); });
  }
  bool isClosed() const { return closedFlag_.load(); }
  // Fires when the stream closes, for waits that are not on the stream itself (a UDP socket
  // that is full) but must end with it. Made on the strand at the first such wait: most tunnels
  // never need it, and an idle one should not carry it.
  const DoneSignal& closedSignal();

  // Runs op with the watchdog beside it: when a pending operation's deadline passes, the
  // stream closes and that operation ends with errc::timeout. Gives op's result.
  // When the guard itself is cancelled (it may race the stop), the watchdog can end first; op
  // has then been cancelled as well, and the result says so.
  template <class T>
  boost::asio::awaitable<T> guard(boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    OpEnd end;
    auto r = co_await (watched(std::move(op), end) || watchdog(end.gone));
    if (end.fault) std::rethrow_exception(end.fault);
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    error_code aborted = boost::asio::error::operation_aborted;
    if constexpr (std::is_constructible_v<T, error_code>)
      co_return T(aborted);
    else
      co_return T{{}, aborted};  // a (value, error) result such as FrameResult
  }
  boost::asio::awaitable<void> guard(boost::asio::awaitable<void> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    OpEnd end;
    co_await (watched(std::move(op), end) || watchdog(end.gone));
    if (end.fault) std::rethrow_exception(end.fault);
  }

 private:
  // How the guarded operation ended: gone once its frame has, and what it threw. The watchdog
  // then ends as well and `||` counts that as the first success, so a fault is passed on here.
  struct OpEnd {
    bool gone = false;
    std::exception_ptr fault;
  };

  // Runs op and, however its frame ends, marks it gone and wakes the watchdog beside it. When a
  // fault inside the I/O library loses op's operation, Asio destroys op's frames unrun and no
  // cancellation reaches the watchdog: without this it would wait on for good, and so would
  // the guard and everything that the tunnel's frames above it hold.
  template <class T>
  boost::asio::awaitable<T> watched(boost::asio::awaitable<T> op, OpEnd& end) {
    struct Tell {
      StreamWatch& w;
      bool& gone;
      ~Tell() {
        gone = true;
        w.timer_.cancel();  // takes nothing from the heap and cannot fail
      }
    } tell{*this, end.gone};
    try {
      co_return co_await std::move(op);
    } catch (...) {
      end.fault = std::current_exception();
      throw;
    }
  }

  // Wakes at the earliest deadline of a pending operation, and sooner when begin sets an earlier
  // one; only a pending operation's deadline ends the stream. A deadline that moved later since
  // the timer was set is found when it fires, or sooner: an operation that begins with the
  // timer set for a read's deadline less than half its own deadline away sets it to that
  // deadline. So a stream that keeps reading never wakes it, and setting a deadline never
  // touches the timer. Never completes by itself, only when the guarded operation does (or
  // its frame is gone: opGone).
  boost::asio::awaitable<void> watchdog(const bool& opGone);
  void arm(Clock::time_point t);
  // What end gives for an operation that failed: in the stream's terms.
  error_code failed(Dir d, error_code ec);
  static bool passed(Clock::time_point dl, Clock::time_point now) {
    return dl != Clock::time_point{} && dl <= now;
  }

  boost::asio::any_io_executor strand_;
  std::function<void()> closeTransport_;
  Now now_;
  Clock::time_point deadline_[2] = {};
  bool pending_[2] = {false, false};
  bool timedOut_[2] = {false, false};
  bool closed_ = false;
  bool ended_ = false;  // the read side saw the end of the stream
  std::atomic<bool> closedFlag_{false};
  std::optional<DoneSignal> closedSignal_;
  boost::asio::steady_timer timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();
  bool armedForRead_ = false;  // armedFor_ is a pending read's deadline
};

// The watch's steps that every operation on the stream passes, in the order it meets them: here,
// so that an attempt that finishes at once costs no call into another unit.
inline error_code StreamWatch::check(Dir d) const {
  if (closed_) return timedOut_[d] ? errc::timeout : errc::closed;
  // A stream that has ended stays ended; the reactor would not report the end a second time.
  if (d == kRead && ended_) return errc::eof;
  if (passed(deadline_[d], now_())) return errc::timeout;
  return {};
}

inline error_code StreamWatch::begin(Dir d) {
  if (auto ec = check(d)) return ec;
  pending_[d] = true;
  Clock::time_point due = Clock::time_point::max();
  for (int e : {kRead, kWrite})
    if (pending_[e] && deadline_[e] != Clock::time_point{}) due = std::min(due, deadline_[e]);
  if (due == Clock::time_point::max()) return {};
  if (due < armedFor_) {
    arm(due);
  } else if (auto now = now_();
             armedForRead_ && armedFor_ > now && armedFor_ - now < (due - now) / 2) {
    // The watchdog would wake soon only to find the read deadline moved, as it does once per
    // limit for every idle tunnel that keeps sending. Moved now, while this thread is awake
    // anyway, it wakes only for a stream that has really gone quiet. A write's nearer deadline
    // is left where it is: moving it away would set the timer twice for every write that waits.
    arm(due);
  }
  return {};
}

inline error_code StreamWatch::end(Dir d, error_code ec) {
  pending_[d] = false;
  if (!ec) return {};
  return failed(d, ec);
}

// Setting the expiry wakes a waiting watchdog, which then waits for the new moment.
inline void StreamWatch::arm(Clock::time_point t) {
  armedFor_ = t;
  armedForRead_ = pending_[kRead] && t == deadline_[kRead];
  timer_.expires_at(t);
}

// A stream seen through its watch: an Asio AsyncStream again, so the library's algorithms
// (exact reads, HTTP heads, whole writes) run over it with the deadlines and the ends in the
// stream's own terms. A result is never delivered inside the call that started the operation.
template <class Next>
class WatchedStream {
 public:
  using executor_type = typename Next::executor_type;
  WatchedStream(Next& next, StreamWatch& watch) : next_(next), watch_(watch) {}
  executor_type get_executor() { return next_.get_executor(); }
  Next& next() { return next_; }
  StreamWatch& watch() { return watch_; }

  // A socket in non-blocking mode can be tried at once: under load most reads and writes then
  // finish without a trip through the scheduler.
  static constexpr bool kTriesNow = requires(Next & n, error_code& ec) {
    n.non_blocking(true, ec);
    n.read_some(boost::asio::mutable_buffer(), ec);
    n.write_some(boost::asio::const_buffer(), ec);
    n.async_wait(boost::asio::socket_base::wait_read, useTuple);
  };

  // The one step of reading: at least one byte into b, or the error that ends the stream. A
  // socket that can be tried now goes through the try-now step below; any other stream runs its
  // own asynchronous read.
  template <class MutableBufferSequence>
  boost::asio::awaitable<std::tuple<error_code, size_t>> readSome(const MutableBufferSequence& b) {
    if constexpr (kTriesNow)
      return trySome(StreamWatch::kRead,
                     [&b](Next& next, error_code& ec) { return next.read_some(b, ec); });
    else
      return async_read_some(b, useTuple);
  }
  // The one step of writing: some of b, as much as the stream takes in one step.
  template <class ConstBufferSequence>
  boost::asio::awaitable<std::tuple<error_code, size_t>> writeSome(const ConstBufferSequence& b) {
    if constexpr (kTriesNow)
      return trySome(StreamWatch::kWrite,
                     [&b](Next& next, error_code& ec) { return next.write_some(b, ec); });
    else
      return async_write_some(b, useTuple);
  }

  struct NothingBeforeWait {
    void operator()() const {}
  };

  // The try-now step, the one place where a socket that can be tried now is tried and waited on
  // (sockets that can be tried only). op(next, ec) -> bytes reads or writes once without
  // blocking. Its two halves:
  //
  // tryNow runs op once, at once, under the watch: what it moved, zero when the socket had
  // nothing to give or no room. It runs in the caller's frame, so a ready socket costs the
  // caller no suspension and no coroutine frame of its own.
  template <class Op>
  std::tuple<error_code, size_t> tryNow(StreamWatch::Dir d, Op&& op) requires kTriesNow {
    if (auto ec = watch_.check(d)) return {ec, size_t(0)};
    error_code ec;
    size_t n = op(next_, ec);
    if (wouldBlock(ec)) ec = {};
    return {watch_.end(d, ec), n};
  }
  // untilMoved is the rest of the step, for a try that moved nothing (or a socket the caller
  // knows to be empty): it waits for the socket to be ready, under the watch, and runs op again,
  // until op moves a byte or fails. Before each wait, beforeWait runs: a caller that holds
  // borrowed room for op gives it back there, so that it never waits with the room in hand. op
  // stays in the caller's frame, which outlives the wait: a waiting tunnel keeps no copy of it.
  template <class Op, class BeforeWait = NothingBeforeWait>
  boost::asio::awaitable<std::tuple<error_code, size_t>> untilMoved(
      StreamWatch::Dir d, Op& op, BeforeWait beforeWait = {}) requires kTriesNow {
    for (;;) {
      beforeWait();
      if (auto ec = watch_.begin(d)) co_return std::tuple{ec, size_t(0)};
      auto [wec] =
          co_await next_.async_wait(d == StreamWatch::kRead ? boost::asio::socket_base::wait_read
                                                            : boost::asio::socket_base::wait_write,
                                    useTuple);
      if (auto ec = watch_.end(d, wec)) co_return std::tuple{ec, size_t(0)};
      auto [ec, n] = tryNow(d, op);
      if (ec || n > 0) co_return std::tuple{ec, n};
    }
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          start(StreamWatch::kRead, std::move(handler),
                [&](auto h) { next_.async_read_some(bufs, std::move(h)); });
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          start(StreamWatch::kWrite, std::move(handler),
                [&](auto h) { next_.async_write_some(bufs, std::move(h)); });
        },
        token, buffers);
  }

 private:
  template <class Handler, class Launch>
  void start(StreamWatch::Dir d, Handler handler, Launch&& launch) {
    if (auto ec = watch_.begin(d)) {
      boost::asio::post(watch_.executor(), boost::asio::append(std::move(handler), ec, size_t(0)));
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    launch(boost::asio::bind_cancellation_slot(
        slot, [w = &watch_, d, h = std::move(handler)](error_code ec, size_t n) mutable {
          std::move(h)(w->end(d, ec), n);
        }));
  }

  // The whole try-now step in one coroutine: the stream's own readSome and writeSome.
  template <class Op>
  boost::asio::awaitable<std::tuple<error_code, size_t>> trySome(StreamWatch::Dir d, Op op) {
    auto [ec, n] = tryNow(d, op);
    if (ec || n > 0) co_return std::tuple{ec, n};
    co_return co_await untilMoved(d, op);
  }

  Next& next_;
  StreamWatch& watch_;
};

}  // namespace vell
