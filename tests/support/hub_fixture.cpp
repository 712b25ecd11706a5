#include "support/hub_fixture.hpp"

#include "support/sockets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

namespace vell::hubtest {

using net::ip::tcp;

HubProcess startHubProcess(const std::function<std::vector<std::string>(int port)>& argv) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freeTcpPort();
    auto child = std::make_unique<Child>(argv(port));
    if (!child->waitForOutput("listening on", std::chrono::seconds(10))) return {};
    // The start line comes before the listener: only a connection proves the port is ours.
    for (int i = 0; i < 200; ++i) {
      if (child->wait(std::chrono::milliseconds(0))) break;  // "cannot serve": try another
      if (dialTcp(port, std::chrono::seconds(1))) return {std::move(child), port};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return {};
}

InProcessHub::InProcessHub(const std::function<void(Server&)>& configure, int threads)
    : ctx_(Context::background(ioc_.get_executor())) {
  server_.Logf = [this](std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(m);
    cv_.notify_all();
  };
  if (configure) configure(server_);
  tcp::acceptor listener(ioc_, {net::ip::address_v4::loopback(), 0});
  port_ = listener.local_endpoint().port();
  served_ = net::co_spawn(ioc_, server_.Serve(ctx_, std::move(listener)), net::use_future);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

InProcessHub::~InProcessHub() {
  stop();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

std::string InProcessHub::stop(std::chrono::milliseconds timeout) {
  if (stopped_) return "";
  ctx_.cancel();
  if (served_.wait_for(timeout) != std::future_status::ready) return "timeout";
  stopped_ = true;
  Error e = served_.get();
  return e ? e.text() : "";
}

std::vector<std::string> InProcessHub::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int InProcessHub::countLines(std::string_view text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) n += l == text;
  return n;
}

bool InProcessHub::waitForLines(std::string_view text, int count,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    int n = 0;
    for (const auto& l : lines_) n += l == text;
    return n >= count;
  });
}

bool InProcessHub::waitForConnCount(int64_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (server_.ConnCount() != n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vell::hubtest
