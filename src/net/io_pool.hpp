#pragma once
// The process's I/O threads: one io_context per thread rather than one io_context shared by all.
// A connection lives on one of them for its whole life, so its handlers never hop between
// threads (each hop costs a wake-up of another thread, which measured about twice the cost of
// relaying a datagram), while different connections still spread over the cores.
#include "text/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <vector>

namespace vell {

class IoPool {
 public:
  // The stack of each I/O thread. Code runs on it only between the suspensions of coroutines,
  // whose frames live on the heap, so it stays shallow; the platform's default (RLIMIT_STACK,
  // 8 MiB) would reserve that much address space per thread for nothing, and a limit on the
  // address space (RLIMIT_AS) would meet the stacks of idle threads before any tunnel. The
  // sanitizers' instrumentation makes every frame several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr size_t kStackBytes = size_t(4) << 20;
#else
  static constexpr size_t kStackBytes = size_t(512) << 10;
#endif

  // Starts up to `threads` contexts (at least one; fewer when descriptors or threads run short).
  // Throws only when not even one can be made. faultLog is told, once each, of a fault that
  // escaped a handler (see grow); empty: silence.
  explicit IoPool(unsigned threads, LogFunc faultLog = {});
  ~IoPool();  // stops every context and joins its thread
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts more contexts until there are `threads` (within the same limits), each run by a
  // thread of its own with a stack of stackBytes. A context whose thread cannot start is not
  // kept, so that no connection is ever given to a context that nobody runs. Call it before
  // next() is used from other threads: the hub grows its pool once, before it serves.
  //
  // An exception that escapes a handler (an allocation or a post inside the I/O library, where
  // no coroutine can catch it) is logged and the thread runs its context on: it loses the one
  // operation it came from, whose coroutine's frames Asio then destroys, and the connection
  // they belong to ends through what those frames own.
  void grow(unsigned threads, size_t stackBytes = kStackBytes);

  // The first context: signals, listeners, timers of the stop context.
  boost::asio::io_context& main() {
    return *contexts_.front();
  }
  // The contexts in turn, for new connections. Safe from any thread. Each context is run by its
  // one thread alone, so the work of a connection on it needs no strand to stay in order.
  boost::asio::any_io_executor next();
  size_t size() const {
    return contexts_.size();
  }

 private:
  struct Thread;
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::unique_ptr<Thread>> threads_;
  std::atomic<size_t> next_{0};
  LogFunc faultLog_;
};

}  // namespace vell
