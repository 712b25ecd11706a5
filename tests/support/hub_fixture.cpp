#include "support/hub_fixture.hpp"

#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace net = boost::asio;

namespace vell::test {

using net::ip::tcp;

HubProcess startHubProcess(const std::function<std::vector<std::string>(int port)>& argv) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freeTcpPort();
    auto child = std::make_unique<Child>(argv(port));
    if (!child->waitFor("listening on", 10s)) return {};
    // The start line comes before the listener: only a connection proves the port is ours.
    bool ours = eventually([&] { return child->wait(0ms) || bool(dialTcp(port, 1s)); }, 2s);
    if (ours && !child->wait(0ms)) return {std::move(child), port};
    // "cannot serve": another test took the port meanwhile; try another.
  }
  return {};
}

InProcessHub::InProcessHub(const std::function<void(Server&)>& configure, unsigned threads)
    : runner_(threads), ctx_(Context::background(runner_.executor())) {
  server_.Logf = [this](std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(m);
    cv_.notify_all();
  };
  if (configure) configure(server_);
  tcp::acceptor listener(runner_.ioc(), {net::ip::address_v4::loopback(), 0});
  port_ = listener.local_endpoint().port();
  served_ = net::co_spawn(runner_.ioc(), server_.Serve(ctx_, std::move(listener)), net::use_future);
}

InProcessHub::~InProcessHub() {
  stop();
  runner_.stop();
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
  return eventually([&] { return server_.ConnCount() == n; }, timeout);
}

}  // namespace vell::test
