#pragma once
// The hub for tests: in process on a free loopback port with its log lines collected, or as a
// child process. Every wait is bounded.
#include "hub/server.hpp"
#include "net/stop.hpp"
#include "support/asio_runner.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vell::test {

// Starts a hub process on a port held for it; argv builds the command line for a port. Empty
// when the hub did not take connections.
struct HubProcess {
  std::unique_ptr<HeldPort> held;
  std::unique_ptr<Child> child;
  int port = 0;
};
HubProcess startHubProcess(const std::function<std::vector<std::string>(int port)>& argv);

class InProcessHub {
 public:
  // configure fills the settings of the Server before serving starts.
  explicit InProcessHub(const std::function<void(Server&)>& configure = {}, unsigned threads = 4);
  ~InProcessHub();

  int port() const { return port_; }
  Server& server() { return server_; }
  std::vector<std::string> lines() const;
  int countLines(std::string_view text) const;
  bool waitForLines(std::string_view text, int count, std::chrono::milliseconds timeout);
  // Cancels the stop context and waits (bounded) for Serve; gives its error text ("" for none,
  // "timeout" when it did not return in time).
  std::string stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForConnCount(int64_t n, std::chrono::milliseconds timeout);

 private:
  AsioRunner runner_;
  Context ctx_;
  Server server_;
  int port_ = 0;
  std::future<Error> served_;
  bool stopped_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vell::test
