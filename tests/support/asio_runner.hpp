#pragma once
// Runs an io_context on a few threads for a test and lets the test wait, bounded, for a
// coroutine's result.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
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
  ~AsioRunner() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& ioc() { return ioc_; }
  boost::asio::any_io_executor strand() { return boost::asio::make_strand(ioc_); }

  // Runs the coroutine on ex and waits for its result, at most `limit`.
  template <class T>
  T run(boost::asio::any_io_executor ex, boost::asio::awaitable<T> a,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto f = boost::asio::co_spawn(ex, std::move(a), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("coroutine did not finish in time");
    return f.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace vell::test
