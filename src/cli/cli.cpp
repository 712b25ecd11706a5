#include "cli/cli.hpp"

#include "base/version.hpp"

#include "net/io_pool.hpp"
#include "net/notify.hpp"

#include <boost/asio/co_spawn.hpp>

#include <optional>

namespace vell {

namespace net = boost::asio;

int run(const std::vector<std::string>& args, Writer& out, Writer& err) {
  if (args.empty()) {
    err.write(kUsage);
    return 2;
  }
  Logger log(err);
  // One I/O thread for the signals, the stop and the client; the hub grows the pool once it
  // knows it will serve. A fault that escapes a handler is logged and the thread runs on.
  std::optional<IoPool> pool;
  try {
    pool.emplace(1, log.func());
  } catch (const std::exception& e) {
    err.write(std::string("vell-ducto: cannot start: ") + e.what() + "\n");
    return 1;
  }
  Context stop = Context::background(pool->main().get_executor());
  SignalWatch watch(pool->main(), stop);

  const std::string& mode = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  int status;
  if (mode == "client") {
    status = runClient(stop, rest, err, log);
  } else if (mode == "server") {
    status = runServer(*pool, stop, rest, err, log);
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

void notifyAtStop(const Context& stop) {
  if (!notifyWanted()) return;
  // The lambda holds its own copy of stop, so the wait does not depend on the caller's reference.
  net::co_spawn(
      stop.executor(),
      [stop]() -> net::awaitable<void> {
        co_await stop.wait();
        notifyStopping();
      },
      rethrowIfAny);
}

}  // namespace vell
