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

error_code StreamWatch::failed(Dir d, error_code ec) {
  if (timedOut_[d]) return errc::timeout;
  if (closed_) return errc::closed;
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) ec = errc::eof;
  if (d == kRead && ec == errc::eof) ended_ = true;
  return ec;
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
