#pragma once
// The process's I/O threads: one io_context per thread rather than one io_context shared by all.
// A connection lives on one of them for its whole life, so its handlers never hop between
// threads (each hop costs a wake-up of another thread, which measured about twice the cost of
// relaying a datagram), while different connections still spread over the cores.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vell {

class IoPool {
 public:
  // Starts up to `threads` contexts (at least one; fewer when descriptors run short). Throws only
  // when not even one can be made.
  explicit IoPool(unsigned threads);
  ~IoPool();  // stops every context and joins its thread
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts more contexts until there are `threads` (within the same limits). Call it before
  // next() is used from other threads: the hub grows its pool once, before it serves.
  void grow(unsigned threads);

  // The first context: signals, listeners, timers of the stop context.
  boost::asio::io_context& main() { return *contexts_.front(); }
  // The contexts in turn, for new connections. Safe from any thread. Each context is run by its
  // one thread alone, so the work of a connection on it needs no strand to stay in order.
  boost::asio::any_io_executor next();
  size_t size() const { return contexts_.size(); }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace vell
