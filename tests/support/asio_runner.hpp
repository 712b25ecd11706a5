#pragma once
// The one io_context of a test, run by a few threads, with a bounded wait for a coroutine's
// result. Every fixture that needs Asio runs on one of these.
#include "support/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vell::test {

class AsioRunner {
 public:
  explicit AsioRunner(unsigned threads = 2) : guard_(ioc_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~AsioRunner() { stop(); }
  AsioRunner(const AsioRunner&) = delete;
  AsioRunner& operator=(const AsioRunner&) = delete;

  boost::asio::io_context& ioc() { return ioc_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }
  boost::asio::any_io_executor strand() { return boost::asio::make_strand(ioc_); }

  // Runs the coroutine on ex and waits for its result, at most `limit`; rethrows what it threw.
  template <class T>
  T run(boost::asio::any_io_executor ex, boost::asio::awaitable<T> a,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto f = boost::asio::co_spawn(ex, std::move(a), boost::asio::use_future);
    if (!ready(f, limit)) throw std::runtime_error("coroutine did not finish in time");
    return f.get();
  }

  // Stops the threads and joins them. A fixture calls this first in its destructor, so that no
  // handler runs while the objects it touches are destroyed.
  void stop() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The completion handler of a test's own coroutines: a failure inside a server shows in the test.
inline void rethrowIfFailed(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace vell::test
