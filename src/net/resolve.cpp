#include "net/resolve.hpp"

#include "net/await.hpp"

#include <ares.h>
#include <resolv.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vell {

namespace net = boost::asio;

using net::ip::tcp;

namespace {

// c-ares's statuses as the codes that Asio's resolver gives for glibc's answer to the same DNS
// reply (no such name, no address, a server that fails, refuses or stays silent), so the text a
// user sees for a name that does not resolve stays what it was.
error_code codeOf(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return {};
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EFORMERR:
    case ARES_EBADNAME:
    case ARES_ENONAME:
      return net::error::host_not_found;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ENOTIMP:
    case ARES_ECONNREFUSED:
    case ARES_ETIMEOUT:
    case ARES_EBADRESP:
    case ARES_EOF:
      return net::error::host_not_found_try_again;
    case ARES_ESERVICE:
      return net::error::service_not_found;
    case ARES_EBADFAMILY:
      return net::error::address_family_not_supported;
    case ARES_EBADFLAGS:
    case ARES_EBADHINTS:
      return net::error::invalid_argument;
    case ARES_ENOMEM:
      return net::error::no_memory;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return net::error::operation_aborted;
    default:
      return net::error::no_recovery;
  }
}

// One look-up and its own channel: each look-up reads resolv.conf and /etc/hosts afresh, as
// getaddrinfo does, so the client follows the machine's network; and destroying the channel ends
// everything the look-up had open.
struct Lookup {
  struct Socket {
    ares_socket_t fd;
    bool read, write;
  };
  ares_channel channel = nullptr;
  std::vector<Socket> sockets;  // what c-ares wants watched, from its socket-state callback
  bool finished = false;
  int status = ARES_SUCCESS;
  std::vector<tcp::endpoint> endpoints;
  std::chrono::steady_clock::time_point giveUp;  // as getaddrinfo would with silent servers

  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  // c-ares closes its own sockets here; by now no descriptor of them is watched.
  ~Lookup() {
    if (channel) ares_destroy(channel);
  }
};

void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto& sockets = static_cast<Lookup*>(data)->sockets;
  std::erase_if(sockets, [fd](const Lookup::Socket& s) { return s.fd == fd; });
  if (readable || writable) sockets.push_back({fd, readable != 0, writable != 0});
}

void onAnswer(void* data, int status, int /*timeouts*/, ares_addrinfo* info) {
  auto& lookup = *static_cast<Lookup*>(data);
  lookup.finished = true;
  lookup.status = status;
  if (!info) return;
  for (const ares_addrinfo_node* n = info->nodes; n; n = n->ai_next) {
    if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
    tcp::endpoint e;
    if (n->ai_addrlen > e.capacity()) continue;
    std::memcpy(e.data(), n->ai_addr, n->ai_addrlen);
    e.resize(n->ai_addrlen);
    lookup.endpoints.push_back(e);
  }
  ares_freeaddrinfo(info);
}

// The per-server timeout and the tries as glibc takes them from resolv.conf and RES_OPTIONS, and
// the time after which getaddrinfo would give up on servers that stay silent: c-ares doubles its
// timeout on each round and would wait longer (with its own defaults, over a minute, beyond the
// attempt's time limit), so the look-up ends there with glibc's "try again".
std::chrono::milliseconds setRetries(ares_options& opts, int& mask) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return std::chrono::milliseconds::max();
  opts.timeout = state.retrans * 1000;
  opts.tries = state.retry;
  mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  // glibc waits retrans on the first server of a round, and (retrans << n) / count on server n.
  int round = 0, servers = std::max(state.nscount, 1);
  for (int n = 0; n < servers; ++n)
    round += n == 0 ? state.retrans : (state.retrans << n) / servers;
  res_nclose(&state);
  return std::chrono::seconds(round * state.retry);
}

Error openChannel(Lookup& lookup) {
  static const int libraryStatus = ares_library_init(ARES_LIB_INIT_ALL);
  if (libraryStatus != ARES_SUCCESS) return Error(codeOf(libraryStatus));
  ares_options opts{};
  int mask = ARES_OPT_SOCK_STATE_CB;
  opts.sock_state_cb = onSocketState;
  opts.sock_state_cb_data = &lookup;
  lookup.giveUp =
      std::chrono::steady_clock::now() +
      std::min(setRetries(opts, mask), std::chrono::milliseconds(std::chrono::hours(1)));
  if (int s = ares_init_options(&lookup.channel, &opts, mask); s != ARES_SUCCESS) {
    lookup.channel = nullptr;
    return Error(codeOf(s));
  }
  if (const char* servers = std::getenv("VELL_DNS_SERVERS"); servers && *servers) {
    if (int s = ares_set_servers_ports_csv(lookup.channel, servers); s != ARES_SUCCESS)
      return Error(codeOf(s));
  }
  return Error();
}

// A socket of c-ares's, watched for readiness only. c-ares owns the descriptor and closes it, so
// Asio must never close it: the watch takes it for one wait and releases it (which also takes it
// off the reactor) before c-ares runs again, so a descriptor that c-ares closes and the kernel
// hands out anew is never left registered under the old socket.
class Watched {
 public:
  Watched(const net::any_io_executor& ex, ares_socket_t fd) : d_(ex, fd) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() { d_.release(); }
  auto waitFor(net::posix::descriptor_base::wait_type w) { return d_.async_wait(w, net::deferred); }

 private:
  net::posix::stream_descriptor d_;
};

// Waits for what c-ares asked for (readiness of its sockets or its next timeout) and lets it
// process that, until the answer is in. c-ares is called only while none of its sockets is
// watched. Ends at once on this coroutine's cancellation, leaving the channel to its owner; true
// once the answer is in.
net::awaitable<bool> drive(Lookup& lookup) {
  using namespace net::experimental::awaitable_operators;
  using Wait = net::posix::descriptor_base::wait_type;
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex);
  while (!lookup.finished) {
    auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) co_return false;

    timeval tv{};
    if (!ares_timeout(lookup.channel, nullptr, &tv)) {
      lookup.finished = true;  // nothing pending and no answer: c-ares has given up
      lookup.status = ARES_ENOTFOUND;
      break;
    }
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                std::chrono::microseconds(tv.tv_usec);
    timer.expires_at(std::min(next, lookup.giveUp));

    std::vector<std::unique_ptr<Watched>> watched;
    using Op = decltype(std::declval<Watched&>().waitFor(Wait::wait_read));
    std::vector<Op> ops;
    std::vector<std::pair<ares_socket_t, bool>> opFor;  // (socket, for writing)
    for (const auto& s : lookup.sockets) {
      auto& w = *watched.emplace_back(std::make_unique<Watched>(ex, s.fd));
      if (s.read) {
        ops.push_back(w.waitFor(Wait::wait_read));
        opFor.emplace_back(s.fd, false);
      }
      if (s.write) {
        ops.push_back(w.waitFor(Wait::wait_write));
        opFor.emplace_back(s.fd, true);
      }
    }

    std::vector<std::pair<ares_socket_t, bool>> ready;
    if (ops.empty()) {
      co_await timer.async_wait(useTuple);
    } else {
      auto group = net::experimental::make_parallel_group(std::move(ops));
      auto first =
          co_await (group.async_wait(net::experimental::wait_for_one(), net::use_awaitable) ||
                    timer.async_wait(useTuple));
      if (first.index() == 0) {
        const auto& errors = std::get<1>(std::get<0>(first));
        for (size_t i = 0; i < errors.size(); ++i)
          if (!errors[i]) ready.push_back(opFor[i]);
      }
    }
    watched.clear();
    if (state.cancelled() != net::cancellation_type::none) co_return false;

    if (ready.empty() && std::chrono::steady_clock::now() >= lookup.giveUp) {
      lookup.finished = true;
      lookup.status = ARES_ETIMEOUT;
      break;
    }
    // Timeouts are processed on every call; a call with no socket processes only them.
    if (ready.empty()) ares_process_fd(lookup.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    for (auto [fd, write] : ready)
      ares_process_fd(lookup.channel, write ? ARES_SOCKET_BAD : fd, write ? fd : ARES_SOCKET_BAD);
  }
  co_return true;
}

std::vector<tcp::endpoint> endpointsOf(const tcp::resolver::results_type& results) {
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

}  // namespace

net::awaitable<ErrorOr<std::vector<tcp::endpoint>>> resolveTCP(const Context& attempt,
                                                               net::any_io_executor ex,
                                                               const std::string& host,
                                                               const std::string& port) {
  // A numeric host (or none: the loopback addresses) as getaddrinfo parses it, scope and all;
  // with AI_NUMERICHOST it consults no name service, so it cannot hang. Only a name goes on.
  tcp::resolver numeric(ex);
  error_code nec;
  auto parsed = numeric.resolve(host, port, tcp::resolver::numeric_host, nec);
  if (!nec) co_return endpointsOf(parsed);
  if (nec != net::error::host_not_found) co_return Error(nec);

  Lookup lookup;
  if (Error e = openChannel(lookup)) co_return e;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ares_getaddrinfo(lookup.channel, host.c_str(), port.c_str(), &hints, onAnswer, &lookup);

  // Every wait in drive takes per-operation cancellation; there is nothing to cut beside it.
  auto nothingToCut = [] {};
  auto driven = co_await untilDone(attempt, drive(lookup), nothingToCut);
  if (!driven || !*driven) co_return Error(net::error::operation_aborted);
  if (error_code ec = codeOf(lookup.status)) co_return Error(ec);
  if (lookup.endpoints.empty()) co_return Error(net::error::host_not_found);
  co_return std::move(lookup.endpoints);
}

}  // namespace vell
