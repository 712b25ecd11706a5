#include "client/uplink.hpp"

#include "net/clocks.hpp"
#include "net/resolve.hpp"
#include "text/format.hpp"

#include <boost/asio/error.hpp>

namespace vell {

namespace net = boost::asio;

ErrorOr<std::optional<Way>> wayOut(const RouteFacts& kernel, const net::ip::address& to) {
  auto route = kernel.routeTo(to, 0);
  if (!route) return route.error();
  if (!*route) return std::optional<Way>();
  const RouteFact& r = **route;
  if (r.table != kMainTable && r.table != kLocalTable) {
    auto main = kernel.mainRouteTo(to);
    if (!main) return main.error();
    if (*main && (*main)->oif != r.oif) {
      // The source is the one the kernel picks for a socket bound there.
      const int oif = (*main)->oif;
      auto bound = kernel.routeTo(to, oif);
      std::optional<net::ip::address> source = (*main)->source;
      if (bound && *bound && (*bound)->source) source = (*bound)->source;
      return std::optional<Way>(Way{oif, source, true});
    }
  }
  return std::optional<Way>(Way{r.oif, r.source, false});
}

namespace {

// A resolver that gave no answer, as opposed to one that answered that there is no such name.
bool noAnswer(const Error& e) {
  return !e.is(net::error::host_not_found) && !e.is(net::error::service_not_found);
}

}  // namespace

net::awaitable<ErrorOr<std::vector<net::ip::tcp::endpoint>>> RememberedNames::resolve(
    const Context& attempt, net::any_io_executor ex, const std::string& host,
    const std::string& port, const LogFunc& log) {
  const std::string key = host + " " + port;
  auto known = last_.find(key);
  // The first look-up of a name, and the one after each fall-back, take the attempt's whole time:
  // a resolver that is only slow still teaches the name's new address.
  if (known == last_.end() || known->second.fellBack) {
    if (known != last_.end()) known->second.fellBack = false;
    auto answer = co_await resolveTCP(attempt, ex, host, port);
    if (answer) last_[key].endpoints = *answer;
    if (answer || known == last_.end() || attempt.done() || !noAnswer(answer.error()))
      co_return answer;
    co_return fallBack(key, host, answer.error(), log);
  }
  Context quick = Context::withTimeout(attempt, kLookupWhenRemembered);
  auto answer = co_await resolveTCP(quick, ex, host, port);
  const bool timedOut = quick.done();
  quick.cancel();
  if (answer) {
    last_[key].endpoints = *answer;
    co_return answer;
  }
  if (attempt.done() || !noAnswer(answer.error())) co_return answer;
  co_return fallBack(key, host, timedOut ? Error(quick.err()) : answer.error(), log);
}

std::vector<net::ip::tcp::endpoint> RememberedNames::fallBack(const std::string& key,
                                                              const std::string& host,
                                                              const Error& why,
                                                              const LogFunc& log) {
  Remembered& r = last_[key];
  r.fellBack = true;
  if (!logged_ && log) {
    logged_ = true;
    log(sprintf("cannot look up %s (%v); connecting to the address it had last, %s", host, why,
                r.endpoints.front().address().to_string()));
  }
  return r.endpoints;
}

NetFacts kernelNetFacts() {
  NetFacts f;
  f.wayTo = [](const net::ip::address& to) { return wayOut(RouteFacts{}, to); };
  f.slept = &sleptSinceBoot;
  return f;
}

}  // namespace vell
