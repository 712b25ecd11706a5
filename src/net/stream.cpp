#include "net/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace vell {

TunnelStream::TunnelStream(net::any_io_executor strand) : strand_(strand), timer_(strand) {}

net::awaitable<TunnelStream::Result> TunnelStream::readSome(net::mutable_buffer b) {
  if (auto ec = begin(kRead)) co_return Result{ec, 0};
  auto [ec, n] = co_await doReadSome(b);
  co_return Result{end(kRead, ec), n};
}

net::awaitable<error_code> TunnelStream::writeAll(Gather b) {
  if (auto ec = begin(kWrite)) co_return ec;
  auto ec = co_await doWriteAll(b);
  co_return end(kWrite, ec);
}

error_code TunnelStream::begin(Dir d) {
  if (closed_) return timedOut_[d] ? errc::timeout : errc::closed;
  // A stream that has ended stays ended; the reactor would not report the end a second time.
  if (d == kRead && ended_) return errc::eof;
  auto dl = deadline_[d].load(std::memory_order_relaxed);
  if (dl != 0 && Clock::time_point(Clock::duration(dl)) <= Clock::now()) return errc::timeout;
  pending_[d] = true;
  if (dl != 0) arm();
  return {};
}

error_code TunnelStream::end(Dir d, error_code ec) {
  pending_[d] = false;
  if (!ec) return {};
  if (timedOut_[d]) return errc::timeout;
  if (closed_) return errc::closed;
  ec = mapError(ec);
  if (d == kRead && ec == errc::eof) ended_ = true;
  return ec;
}

error_code TunnelStream::mapError(error_code ec) const {
  if (ec == net::error::eof) return errc::eof;
  return ec;
}

// Arms the timer for the earliest deadline of a pending operation, unless it is already armed
// for that moment or an earlier one (then it re-checks when it fires).
void TunnelStream::arm() {
  Clock::time_point target = Clock::time_point::max();
  for (int d : {kRead, kWrite}) {
    auto dl = deadline_[d].load(std::memory_order_relaxed);
    if (pending_[d] && dl != 0) target = std::min(target, Clock::time_point(Clock::duration(dl)));
  }
  if (target == Clock::time_point::max()) return;
  if (armed_ && armedFor_ <= target) return;
  armed_ = true;
  armedFor_ = target;
  timer_.expires_at(target);
  timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](error_code ec) {
    if (!ec) self->onTimer(gen);
  });
}

void TunnelStream::onTimer(uint64_t gen) {
  if (gen != timerGen_ || closed_) return;
  armed_ = false;
  auto now = Clock::now();
  bool expired = false;
  for (int d : {kRead, kWrite}) {
    auto dl = deadline_[d].load(std::memory_order_relaxed);
    if (pending_[d] && dl != 0 && Clock::time_point(Clock::duration(dl)) <= now) {
      timedOut_[d] = true;
      expired = true;
    }
  }
  if (expired) {
    closeOnStrand();
    return;
  }
  arm();
}

void TunnelStream::close() {
  net::dispatch(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void TunnelStream::closeOnStrand() {
  if (closed_) return;
  closed_ = true;
  closedFlag_.store(true);
  closedSignal_.fire();
  ++timerGen_;
  timer_.cancel();
  doClose();
}

TcpStream::TcpStream(net::ip::tcp::socket socket)
    : TunnelStream(socket.get_executor()), socket_(std::move(socket)) {
  // Reads and writes are tried at once and wait for readiness only when the socket has
  // nothing to give or no room: under load most operations then finish without a trip
  // through the scheduler.
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

net::awaitable<TunnelStream::Result> TcpStream::doReadSome(net::mutable_buffer b) {
  error_code ec;
  size_t n = socket_.read_some(b, ec);
  if (!wouldBlock(ec)) co_return Result{ec, n};
  auto [aec, an] = co_await socket_.async_read_some(b, net::as_tuple(net::use_awaitable));
  co_return Result{aec, an};
}

net::awaitable<error_code> TcpStream::doWriteAll(Gather b) {
  // Both parts in one system call (writev), however they lie in memory.
  error_code ec;
  size_t n = socket_.write_some(b, ec);
  if (!ec && n == net::buffer_size(b)) co_return error_code{};
  if (ec && !wouldBlock(ec)) co_return ec;
  boost::beast::buffers_suffix<Gather> rest(b);
  rest.consume(n);
  auto [aec, an] = co_await net::async_write(socket_, rest, net::as_tuple(net::use_awaitable));
  co_return aec;
}

void TcpStream::doClose() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace vell
