#include "net/rtnetlink.hpp"

#include "net/await.hpp"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace vell {

namespace net = boost::asio;

namespace {

// Attributes as the kernel packs them after a message's fixed header.
template <class Fn>
void forEachAttr(const void* first, size_t len, Fn&& fn) {
  auto* a = static_cast<const rtattr*>(first);
  for (auto left = static_cast<unsigned>(len); RTA_OK(a, left); a = RTA_NEXT(a, left))
    fn(a->rta_type, RTA_DATA(a), RTA_PAYLOAD(a));
}

std::optional<net::ip::address> addressOf(const void* data, size_t len) {
  if (len == 4) {
    net::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), data, 4);
    return net::ip::address_v4(b);
  }
  if (len == 16) {
    net::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), data, 16);
    return net::ip::address_v6(b);
  }
  return std::nullopt;
}

uint32_t u32Of(const void* data, size_t len) {
  uint32_t v = 0;
  if (len >= sizeof v) std::memcpy(&v, data, sizeof v);
  return v;
}

// A netlink socket of NETLINK_ROUTE that closes itself.
struct Netlink {
  int fd = -1;
  Netlink() : fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    // The kernel answers a question while it is asked; the limit only guards against a kernel
    // that does not.
    timeval limit{1, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Netlink() {
    if (fd >= 0) ::close(fd);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
};

Error lastError() {
  return Error(error_code(errno, boost::system::system_category()));
}

// A route question: rtmsg and room for two attributes.
struct RouteRequest {
  nlmsghdr h;
  rtmsg r;
  std::array<char, 64> attrs;
};

void addAttr(RouteRequest& req, unsigned short type, const void* data, size_t len) {
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
  a->rta_type = type;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(a), data, len);
  req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
}

unsigned char familyOf(const net::ip::address& a) {
  return a.is_v4() ? AF_INET : AF_INET6;
}

// The destination as the kernel takes it: an IPv4-mapped address is the IPv4 one.
net::ip::address plain(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

std::vector<unsigned char> bytesOf(const net::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

struct ParsedRoute {
  RouteFact fact;
  unsigned char type = 0, dstLen = 0;
  std::optional<net::ip::address> dst;
  uint32_t priority = 0;
};

ParsedRoute parseRoute(const nlmsghdr* h) {
  ParsedRoute p;
  auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
  p.type = r->rtm_type;
  p.dstLen = r->rtm_dst_len;
  p.fact.table = r->rtm_table;
  forEachAttr(RTM_RTA(r), RTM_PAYLOAD(h), [&](unsigned type, const void* data, size_t len) {
    switch (type) {
      case RTA_OIF:
        p.fact.oif = static_cast<int>(u32Of(data, len));
        break;
      case RTA_PREFSRC:
        p.fact.source = addressOf(data, len);
        break;
      case RTA_TABLE:
        p.fact.table = u32Of(data, len);
        break;
      case RTA_DST:
        p.dst = addressOf(data, len);
        break;
      case RTA_PRIORITY:
        p.priority = u32Of(data, len);
        break;
      case RTA_MULTIPATH:
        // A route of several ways: the first one names the interface.
        if (!p.fact.oif && len >= sizeof(rtnexthop))
          p.fact.oif = static_cast<const rtnexthop*>(data)->rtnh_ifindex;
        break;
      default:
        break;
    }
  });
  return p;
}

bool covers(const ParsedRoute& r, const net::ip::address& dest) {
  auto want = bytesOf(dest);
  if (r.dstLen > want.size() * 8) return false;
  if (r.dstLen == 0) return true;
  if (!r.dst) return false;
  auto have = bytesOf(*r.dst);
  if (have.size() != want.size()) return false;
  unsigned full = r.dstLen / 8, rest = r.dstLen % 8;
  if (std::memcmp(have.data(), want.data(), full) != 0) return false;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (have[full] & mask) == (want[full] & mask);
}

// Sends one request and hands every message of the answer to fn until the answer ends (one
// message, or a dump's NLMSG_DONE). fn gives false to stop at an error message's code.
template <class Fn>
Error ask(RouteRequest& req, bool dump, Fn&& fn) {
  Netlink nl;
  if (nl.fd < 0) return lastError();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return lastError();
  std::vector<char> buf(32 * 1024);
  for (;;) {
    ssize_t n = ::recv(nl.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req.h.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return Error();
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return e->error == 0 ? Error()
                             : Error(error_code(-e->error, boost::system::system_category()));
      }
      fn(h);
      if (!dump) return Error();
    }
  }
}

RouteRequest routeRequest(const net::ip::address& dest, bool dump) {
  RouteRequest req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  static std::atomic<uint32_t> seq{1};
  req.h.nlmsg_seq = seq.fetch_add(1);
  req.r.rtm_family = familyOf(dest);
  return req;
}

bool unreachable(const Error& e) {
  auto ec = e.code();
  return ec.value() == ENETUNREACH || ec.value() == EHOSTUNREACH || ec.value() == ENETDOWN ||
         ec.value() == EINVAL || ec.value() == ENODEV;
}

}  // namespace

ErrorOr<std::optional<RouteFact>> routeTo(const net::ip::address& to, int oif) {
  const auto dest = plain(to);
  RouteRequest req = routeRequest(dest, false);
  auto bytes = bytesOf(dest);
  req.r.rtm_dst_len = static_cast<unsigned char>(bytes.size() * 8);
  // Without this the kernel names the main table in every answer, wherever it found the route.
  req.r.rtm_flags = RTM_F_LOOKUP_TABLE;
  addAttr(req, RTA_DST, bytes.data(), bytes.size());
  if (oif) {
    auto index = static_cast<uint32_t>(oif);
    addAttr(req, RTA_OIF, &index, sizeof index);
  }
  std::optional<RouteFact> found;
  Error e = ask(req, false, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    ParsedRoute p = parseRoute(h);
    if (p.type == RTN_UNICAST || p.type == RTN_LOCAL) found = p.fact;
  });
  if (e) {
    if (unreachable(e)) return std::optional<RouteFact>();
    return e;
  }
  return found;
}

ErrorOr<std::optional<RouteFact>> mainTableRouteTo(const net::ip::address& to) {
  const auto dest = plain(to);
  RouteRequest req = routeRequest(dest, true);
  std::optional<ParsedRoute> best;
  Error e = ask(req, true, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    ParsedRoute p = parseRoute(h);
    if (p.fact.table != kMainTable || p.type != RTN_UNICAST || !p.fact.oif || !covers(p, dest))
      return;
    if (!best || p.dstLen > best->dstLen ||
        (p.dstLen == best->dstLen && p.priority < best->priority))
      best = p;
  });
  if (e) return e;
  if (!best) return std::optional<RouteFact>();
  return std::optional<RouteFact>(best->fact);
}

void parseNetEvents(const void* data, size_t len, std::vector<NetEvent>& out) {
  auto left = static_cast<unsigned>(len);
  for (auto* h = static_cast<const nlmsghdr*>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    NetEvent ev;
    switch (h->nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
        auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        ev.kind = h->nlmsg_type == RTM_NEWADDR ? NetEvent::AddressAdded : NetEvent::AddressRemoved;
        ev.ifindex = static_cast<int>(a->ifa_index);
        std::optional<net::ip::address> local, address;
        forEachAttr(IFA_RTA(a), IFA_PAYLOAD(h), [&](unsigned type, const void* d, size_t n) {
          if (type == IFA_LOCAL) local = addressOf(d, n);
          if (type == IFA_ADDRESS) address = addressOf(d, n);
        });
        // IFA_LOCAL is the machine's own end where IFA_ADDRESS names a point-to-point peer.
        if (local)
          ev.address = *local;
        else if (address)
          ev.address = *address;
        break;
      }
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        auto* l = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        ev.kind = h->nlmsg_type == RTM_NEWLINK ? NetEvent::LinkChanged : NetEvent::LinkRemoved;
        ev.ifindex = l->ifi_index;
        ev.linkUp = (l->ifi_flags & IFF_UP) && (l->ifi_flags & IFF_RUNNING);
        break;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
        ev.kind = h->nlmsg_type == RTM_NEWROUTE ? NetEvent::RouteAdded : NetEvent::RouteRemoved;
        ev.ifindex = parseRoute(h).fact.oif;
        break;
      }
      case RTM_NEWRULE:
      case RTM_DELRULE:
        ev.kind = NetEvent::RuleChanged;
        break;
      default:
        continue;
    }
    out.push_back(ev);
  }
}

ErrorOr<NetEvents> NetEvents::open(const net::any_io_executor& ex) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return lastError();
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) {
    Error e = lastError();
    ::close(fd);
    return e;
  }
  // A burst (an interface with many routes going away) should fit; when it does not, the
  // kernel says so and the reader reports Lost.
  int room = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  for (unsigned group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                         RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE}) {
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
      Error e = lastError();
      ::close(fd);
      return e;
    }
  }
  return NetEvents(net::posix::stream_descriptor(ex, fd));
}

net::awaitable<ErrorOr<std::vector<NetEvent>>> NetEvents::next() {
  std::vector<NetEvent> events;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec] = co_await socket_.async_wait(net::posix::descriptor_base::wait_read, useTuple);
    if (ec) co_return Error(ec);
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          events.push_back(NetEvent{});  // Lost
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        co_return lastError();
      }
      parseNetEvents(buf.data(), static_cast<size_t>(n), events);
    }
    if (!events.empty()) co_return events;
  }
}

}  // namespace vell
