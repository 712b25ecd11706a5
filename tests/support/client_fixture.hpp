#pragma once
// A Client on a running thread pool, with its log lines collected.
#include "client/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace vell::test {

class ClientFixture {
 public:
  ClientFixture() : guard_(ioc_.get_executor()), stop(Context::background(ioc_.get_executor())) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    client.Listen = "127.0.0.1:0";
    client.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  ~ClientFixture() {
    stop.cancel();
    if (running_.valid()) running_.wait_for(std::chrono::seconds(5));
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  net::any_io_executor executor() { return ioc_.get_executor(); }

  // One connect on the client's strand (Bind must have run).
  HubConn connect() {
    std::promise<HubConn> result;
    net::co_spawn(
        client.strand(),
        [&]() -> net::awaitable<void> { result.set_value(co_await client.connect(stop)); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    return result.get_future().get();
  }

  void startRun() {
    auto done = std::make_shared<std::promise<void>>();
    running_ = done->get_future();
    net::co_spawn(client.strand(), client.Run(stop), [done](std::exception_ptr e) {
      done->set_value();
      if (e) std::rethrow_exception(e);
    });
  }
  // Stops the client and waits for Run to return; false when it did not within the limit.
  bool stopRun(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    stop.cancel();
    return running_.wait_for(limit) == std::future_status::ready;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until pred holds for the log lines.
  template <class Pred>
  bool waitLines(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(lines())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::future<void> running_;

 public:
  Context stop;
  Client client;
};

}  // namespace vell::test
