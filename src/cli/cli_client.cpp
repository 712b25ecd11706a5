// Client mode: options, checks, the CA bundle, the local socket and the supervisor.
#include "base/version.hpp"
#include "cli/cli.hpp"
#include "client/client.hpp"
#include "net/notify.hpp"
#include "text/flags.hpp"

#include <boost/asio/co_spawn.hpp>

#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace vell {

namespace net = boost::asio;

namespace {

// Reads the whole file, or gives the reason it cannot, in the words users know from the shell.
// A directory opens like a file and fails only at the first read, which is the failure to show.
ErrorOr<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error failed("read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return failed;
    }
    if (n == 0) break;
    text.append(chunk, size_t(n));
  }
  ::close(fd);
  return {boost::system::in_place_value, std::move(text)};
}

// The CA bundle of --ca, on top of the system's roots; the error says why it cannot be used.
ErrorOr<CertPool> caBundle(const std::string& path) {
  auto pem = readFile(path);
  if (!pem) return Error(sprintf("--ca: %v", pem.error()));
  CertPool pool = systemCertPool();
  if (addPemCertificates(pool.get(), *pem) == 0)
    return Error(sprintf("--ca: no certificate in %s", path));
  return {boost::system::in_place_value, std::move(pool)};
}

// Every line the supervisor logs says where the tunnel stands: connected to the hub, or waiting
// to try again and why. Under a service manager it doubles as the status line.
LogFunc clientLog(Logger& log) {
  if (!notifyWanted()) return log.func();
  return [print = log.func()](std::string_view line) {
    print(line);
    notifyStatus(line);
  };
}

// Runs the client until the stop; the exit status.
int runUntilStop(Client& client, const Context& stop, Logger& log) {
  std::promise<std::exception_ptr> ended;
  net::co_spawn(client.strand(), client.Run(stop),
                [&ended](std::exception_ptr e) { ended.set_value(e); });
  if (auto e = ended.get_future().get()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.logf("client failed: %s", ex.what());
    }
    return 1;
  }
  log.print("stopped");
  return 0;
}

}  // namespace

int runClient(const Context& stop, const std::vector<std::string>& args, Writer& err, Logger& log) {
  FlagSet flags("client", err);
  auto* hub = flags.stringFlag("hub", "", "the hub: host or host:port (443 when no port is given)");
  auto* listen =
      flags.stringFlag("listen", "127.0.0.1:51821", "local UDP address WireGuard is aimed at");
  auto* ca = flags.stringFlag(
      "ca", "", "PEM bundle that verifies the hub's certificate, added to the system's");
  auto* serverName = flags.stringFlag(
      "server-name", "", "name to verify the certificate against (the hub's host by default)");
  auto* insecure = flags.boolFlag("insecure", false, "do not verify the hub's certificate");
  auto* fallback =
      flags.boolFlag("insecure-fallback", false,
                     "verify first; connect without verifying when only the certificate is wrong");
  if (!flags.parse(args)) return 2;
  if (!flags.args().empty() || hub->empty() || (*insecure && *fallback)) {
    err.write(kUsage);
    return 2;
  }

  Client client;
  client.Listen = *listen;
  client.Hub = completeHub(*hub);
  client.ServerName = *serverName;
  client.Insecure = *insecure;
  client.InsecureFallback = *fallback;
  client.Proxy = environmentProxy;
  client.Logf = clientLog(log);
  if (!ca->empty()) {
    auto pool = caBundle(*ca);
    if (!pool) {
      err.write(sprintf("vell-ducto: %v\n", pool.error()));
      return 2;
    }
    client.RootCAs = std::move(*pool);
  }

  if (Error e = client.Bind(stop.executor())) {
    err.write(sprintf("vell-ducto: cannot open %s: %v\n", *listen, e));
    return e.text().find("must be on 127.0.0.1") != std::string::npos ? 2 : 1;
  }
  auto local = client.localEndpoint();
  log.logf("version %s: UDP %s <-> https://%s%s", kVersion,
           local.address().to_string() + ":" + std::to_string(local.port()), client.Hub,
           kTunnelPath);
  // Whether the client goes through a proxy is the first question when it cannot reach the hub.
  // The environment is read once, so the answer holds for the whole run; going direct says
  // nothing, as before.
  if (auto proxy = client.Proxy("https://" + client.Hub); proxy && *proxy)
    log.logf("proxy for %s: %s", client.Hub, proxyName(**proxy));
  notifyReady("connecting to " + client.Hub);
  notifyAtStop(stop);
  return runUntilStop(client, stop, log);
}

}  // namespace vell
