#include "net/io_pool.hpp"

#include <boost/asio/ip/udp.hpp>

#include <sys/resource.h>

#include <algorithm>

namespace vell {

namespace net = boost::asio;

IoPool::IoPool(unsigned threads) {
  grow(std::max(1u, threads));
}

void IoPool::grow(unsigned threads) {
  // Each context holds three descriptors; under a tight limit leave the rest to connections.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    threads = std::min<rlim_t>(threads, lim.rlim_cur > 64 ? (lim.rlim_cur - 32) / 32 : 1);
  while (contexts_.size() < threads) {
    try {
      // A concurrency hint of 1 lets each context skip the locking a shared one needs.
      auto ctx = std::make_unique<net::io_context>(1);
      // The reactor (an epoll and an eventfd) is made with the first socket object; make it
      // now, so a shortage shows here and not when a connection arrives.
      net::ip::udp::socket probe(*ctx);
      contexts_.push_back(std::move(ctx));
    } catch (const std::exception&) {
      // Each context needs descriptors of its own; under a tight descriptor limit the process
      // runs on the contexts it could make rather than not at all.
      if (contexts_.empty()) throw;
      break;
    }
    guards_.emplace_back(contexts_.back()->get_executor());
    threads_.emplace_back([c = contexts_.back().get()] { c->run(); });
  }
}

IoPool::~IoPool() {
  for (auto& g : guards_) g.reset();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
}

net::any_io_executor IoPool::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]
      ->get_executor();
}

}  // namespace vell
