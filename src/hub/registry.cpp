// The hub's registry of open tunnels: admission up to the limit, removal, and the close of all.
#include "hub/server.hpp"

#include <malloc.h>

namespace vell {

namespace net = boost::asio;

bool Server::track(const std::shared_ptr<StreamWatch>& conn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (MaxConns > 0 && int64_t(conns_.size()) >= MaxConns) return false;
  conns_.insert(conn);
  peak_ = std::max(peak_, conns_.size());
  wg_.add();
  return true;
}

void Server::untrack(const std::shared_ptr<StreamWatch>& conn) {
  bool giveBack = false;
  {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
    // glibc keeps what closed tunnels freed for reuse and never hands it back on its own, so
    // after a burst the hub's RSS would stay at its peak for good. Giving it back each time the
    // tunnels have fallen to half of their peak costs a few trims per burst, none per tunnel.
    // A stopping hub hands nothing back: the process is about to end, and each trim walks the
    // whole heap and flushes every core's TLB, which made the stop of 8,192 tunnels take seconds.
    size_t open = conns_.size();
    if (closed_) {
      peak_ = open;
    } else if ((peak_ - open >= kTrimAfterCloses && open <= peak_ / 2) ||
               (open == 0 && peak_ > 0)) {
      peak_ = open;
      giveBack = true;
    }
  }
  wg_.done();
  if (giveBack) malloc_trim(0);
}

int64_t Server::ConnCount() const {
  std::lock_guard lock(mu_);
  return int64_t(conns_.size());
}

net::awaitable<void> Server::CloseConns() {
  {
    std::lock_guard lock(mu_);
    // The close only goes to the stream's strand (or runs there at once); it never needs mu_.
    for (const auto& c : conns_) StreamWatch::closeFromAnywhere(c);
  }
  co_await wg_.wait();
}

net::awaitable<void> Server::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  co_await CloseConns();
}

}  // namespace vell
