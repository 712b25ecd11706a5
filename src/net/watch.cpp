#include "net/watch.hpp"

#include "net/await.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vell {

namespace net = boost::asio;

StreamWatch::StreamWatch(net::any_io_executor strand, std::function<void()> closeTransport, Now now)
    : strand_(strand), closeTransport_(std::move(closeTransport)), now_(now), timer_(strand) {}

error_code StreamWatch::check(Dir d) const {
  if (closed_) return timedOut_[d] ? errc::timeout : errc::closed;
  // A stream that has ended stays ended; the reactor would not report the end a second time.
  if (d == kRead && ended_) return errc::eof;
  if (passed(deadline_[d], now_())) return errc::timeout;
  return {};
}

error_code StreamWatch::begin(Dir d) {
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

error_code StreamWatch::end(Dir d, error_code ec) {
  pending_[d] = false;
  if (!ec) return {};
  if (timedOut_[d]) return errc::timeout;
  if (closed_) return errc::closed;
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) ec = errc::eof;
  if (d == kRead && ec == errc::eof) ended_ = true;
  return ec;
}

// Setting the expiry wakes a waiting watchdog, which then waits for the new moment.
void StreamWatch::arm(Clock::time_point t) {
  armedFor_ = t;
  armedForRead_ = pending_[kRead] && t == deadline_[kRead];
  timer_.expires_at(t);
}

net::awaitable<void> StreamWatch::watchdog(const bool& opGone) {
  // Lost to a fault inside the I/O library, the watchdog could no longer end a stream that
  // stops moving: the stream ends with it.
  struct CloseUnlessDone {
    StreamWatch& w;
    bool done = false;
    ~CloseUnlessDone() {
      if (!done) w.close();
    }
  } closeUnlessDone{*this};
  for (;;) {
    if (opGone) {
      closeUnlessDone.done = true;
      co_return;
    }
    auto now = now_();
    Clock::time_point next = Clock::time_point::max();
    if (!closed_) {
      bool expired = false;
      // A direction at rest is not waited for: its next operation that waits sets the timer
      // in begin if its deadline comes first. An idle tunnel's keepalive answer is written at
      // once, so its write deadline then never wakes this loop.
      for (int d : {kRead, kWrite}) {
        if (deadline_[d] == Clock::time_point{} || !pending_[d]) continue;
        if (passed(deadline_[d], now)) {
          timedOut_[d] = true;
          expired = true;
        }
        next = std::min(next, deadline_[d]);
      }
      if (expired) {
        close();
        next = Clock::time_point::max();
      }
    }
    if (timer_.expiry() != next) {
      arm(next);
    } else {
      armedFor_ = next;
      armedForRead_ = pending_[kRead] && next == deadline_[kRead];
    }
    co_await timer_.async_wait(useTuple);
    if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) {
      closeUnlessDone.done = true;
      co_return;
    }
    armedFor_ = Clock::time_point::max();
  }
}

// An expiry in the past wakes the watchdog, which then measures against the clock again.
void StreamWatch::recheck() {
  arm(Clock::time_point::min());
}

void StreamWatch::close() {
  if (closed_) return;
  closed_ = true;
  closedFlag_.store(true);
  if (closedSignal_) closedSignal_->fire();
  if (closeTransport_) closeTransport_();
}

const DoneSignal& StreamWatch::closedSignal() {
  if (!closedSignal_) {
    closedSignal_.emplace(strand_);
    if (closed_) closedSignal_->fire();
  }
  return *closedSignal_;
}

}  // namespace vell
