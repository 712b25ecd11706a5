#pragma once
// The process frame: dispatch on the first argument, the version line, the usage text.
#include "net/io_pool.hpp"
#include "net/stop.hpp"
#include "text/log.hpp"
#include "text/writer.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vell {

inline constexpr std::string_view kUsage =
    "usage:\n"
    "  vell-ducto server [--port 8086] [--wireguard-port 51820] [--max-conns 512] [--idle 180s]\n"
    "  vell-ducto client --hub <host[:port]> [--listen 127.0.0.1:51821] [--ca <bundle.pem>]\n"
    "                    [--server-name <name>] [--insecure | --insecure-fallback]\n"
    "  vell-ducto --version\n";

// Runs the program on the arguments after the program name; returns the exit status.
int run(const std::vector<std::string>& args, Writer& out, Writer& err);

// The two mode commands. They run until done or until the stop context is cancelled, and return
// 0, 1 or 2. The client does all its I/O on the stop context's executor (one running thread);
// the hub grows pool to one I/O thread per usable CPU and spreads its connections over them.
int runServer(IoPool& pool, const Context& stop, const std::vector<std::string>& args, Writer& err,
              Logger& log);
int runClient(const Context& stop, const std::vector<std::string>& args, Writer& err, Logger& log);

// Sends the service manager STOPPING=1 once the stop context is done (a mode's orderly stop).
void notifyAtStop(const Context& stop);

}  // namespace vell
