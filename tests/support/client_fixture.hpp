#pragma once
// A Client on the test's runner, with its log lines collected.
#include "client/client.hpp"
#include "support/asio_runner.hpp"
#include "support/wait.hpp"

#include <boost/asio/co_spawn.hpp>

#include <future>
#include <mutex>

namespace vell::test {

using namespace std::chrono_literals;

class ClientFixture {
 public:
  ClientFixture() : stop(Context::background(runner_.executor())) {
    client.Listen = "127.0.0.1:0";
    client.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  ~ClientFixture() {
    stop.cancel();
    if (running_.valid()) ready(running_, std::chrono::seconds(5));
    runner_.stop();
  }

  boost::asio::any_io_executor executor() { return runner_.executor(); }

  // One connect on the client's strand (Bind must have run).
  HubConn connect() { return runner_.run(client.strand(), client.connect(stop), 60s); }

  void startRun() {
    auto done = std::make_shared<std::promise<void>>();
    running_ = done->get_future();
    boost::asio::co_spawn(client.strand(), client.Run(stop), [done](std::exception_ptr e) {
      done->set_value();
      rethrowIfFailed(e);
    });
  }
  // Stops the client and waits for Run to return; false when it did not within the limit. The
  // limit is what the caller checks, so it is taken as given: a caller scales it itself.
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
    return eventually([&] { return pred(lines()); }, limit);
  }

 private:
  AsioRunner runner_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::future<void> running_;

 public:
  Context stop;
  Client client;
};

}  // namespace vell::test
