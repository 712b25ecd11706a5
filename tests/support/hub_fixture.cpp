/*
 * Starts a hub for a test, either as a child process on a held port or inside the test process on
 * its own AsioRunner. In process, the server's log lines go into lines_ under mu_ and wake the
 * waits for them; stop cancels the context and collects the result of Serve.
 */
#include "support/hub_fixture.hpp"

#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace net = boost::asio;

namespace vell::test {

using net::ip::tcp;

HubProcess startHubProcess(const std::function<std::vector<std::string>(int port)>& argv) {
  auto held = std::make_unique<HeldPort>();
  int port = held->port();
  auto child = std::make_unique<Child>(argv(port));
  if (!child->waitFor("listening on", 10s)) return {};
  // The start line comes before the listener: a connection shows that it listens.
  bool listening = eventually([&] { return child->wait(0ms) || bool(dialTcp(port, 1s)); }, 2s);
  if (!listening || child->wait(0ms)) return {};
  return {std::move(held), std::move(child), port};
}

InProcessHub::InProcessHub(const std::function<void(Server&)>& configure, unsigned threads)
    : runner_(threads), ctx_(Context::background(runner_.executor())) {
  server_.Logf = [this](std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(m);
    cv_.notify_all();
  };
  // configure runs after Logf is set, so it can replace it, and before Serve starts.
  if (configure) configure(server_);
  tcp::acceptor listener(runner_.ioc(), {net::ip::address_v4::loopback(), 0});
  port_ = listener.local_endpoint().port();
  served_ = net::co_spawn(runner_.ioc(), server_.Serve(ctx_, std::move(listener)), net::use_future);
}

InProcessHub::~InProcessHub() {
  // Serve needs the runner's threads to finish, so the hub is stopped first; the threads are then
  // joined before the members they use go away.
  stop();
  runner_.stop();
}

std::string InProcessHub::stop(std::chrono::milliseconds timeout) {
  if (stopped_) return "";
  ctx_.cancel();
  // After a timeout stopped_ stays false, so a later call waits again. The future's get works only
  // once.
  if (!ready(served_, timeout)) return "timeout";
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
  return notified(cv_, lock, timeout, [&] {
    // The lines are counted here because countLines would lock mu_, which is already held.
    int n = 0;
    for (const auto& l : lines_) n += l == text;
    return n >= count;
  });
}

bool InProcessHub::waitForConnCount(int64_t n, std::chrono::milliseconds timeout) {
  return eventually([&] { return server_.ConnCount() == n; }, timeout);
}

}  // namespace vell::test
