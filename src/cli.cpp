#include "cli.hpp"

#include "version.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>

namespace vell {

namespace {

// One I/O context for the process, run by one thread per core: every connection lives on a
// strand of its own, so tunnels spread over the cores.
class ThreadPool {
 public:
  ThreadPool() : guard_(ioc_.get_executor()) {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ThreadPool() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  net::io_context& ioc() { return ioc_; }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

int run(const std::vector<std::string>& args, Writer& out, Writer& err) {
  if (args.empty()) {
    err.write(kUsage);
    return 2;
  }
  Logger log(err);
  ThreadPool pool;
  Context stop = Context::background(pool.ioc().get_executor());
  SignalWatch watch(pool.ioc(), stop);

  const std::string& mode = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  int status;
  if (mode == "client") {
    status = runClient(stop, rest, err, log);
  } else if (mode == "server") {
    status = runServer(stop, rest, err, log);
  } else if (mode == "version" || mode == "-version" || mode == "--version") {
    out.write("vell-ducto " + std::string(kVersion) + "\n");
    status = 0;
  } else {
    err.write(kUsage);
    status = 2;
  }
  watch.release();
  return status;
}

}  // namespace vell
