// Client mode: options, checks, the local socket and the supervisor.
#include "cli.hpp"
#include "flags.hpp"

namespace vell {

int runClient(const Context& stop, const std::vector<std::string>& args, Writer& err,
              Logger& log) {
  (void)stop;
  (void)log;
  FlagSet flags("client", err);
  // Each flag call returns a pointer, read only after parse() has put the values from args behind
  // it.
  auto* hub = flags.stringFlag("hub", "", "the hub: host or host:port (443 when no port is given)");
  auto* listen = flags.stringFlag("listen", "127.0.0.1:51821", "local UDP address WireGuard is aimed at");
  auto* ca = flags.stringFlag("ca", "", "PEM bundle that verifies the hub's certificate, added to the system's");
  auto* serverName = flags.stringFlag("server-name", "", "name to verify the certificate against (the hub's host by default)");
  auto* insecure = flags.boolFlag("insecure", false, "do not verify the hub's certificate");
  auto* fallback = flags.boolFlag("insecure-fallback", false, "verify first; connect without verifying when only the certificate is wrong");
  (void)listen;
  (void)ca;
  (void)serverName;
  if (!flags.parse(args)) return 2;
  // The default of --hub is empty, so leaving it out ends here with the usage text, as does a
  // leftover argument. Either of --insecure and --insecure-fallback may stand alone, but not both:
  // one never verifies, the other verifies first.
  if (!flags.args().empty() || hub->empty() || (*insecure && *fallback)) {
    err.write(kUsage);
    return 2;
  }
  return 0;
}

}  // namespace vell
