#include "net/sock_diag.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vell {

namespace {

// One diagnostics socket per question: a question comes at most every few milliseconds per busy
// tunnel, and a socket that outlives it would be a descriptor held for nothing meanwhile.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  bool send(const void* msg, size_t len) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return fd_ >= 0 && ::sendto(fd_, msg, len, 0, reinterpret_cast<sockaddr*>(&kernel),
                                sizeof kernel) == ssize_t(len);
  }
  // Calls each(inet_diag_msg, length) for every answer until the end of the answers or until
  // each gives false; false when the kernel refused or did not answer.
  template <class Each>
  bool answers(Each each) {
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      // The kernel answers within the request, and makes each further part of a dump within
      // the read before it: an answer not there now is none, and a tunnel's thread never waits.
      ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) return false;
      size_t left = size_t(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) return false;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        if (!each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), h->nlmsg_len)) return true;
      }
    }
  }

 private:
  int fd_;
};

// The question: a request header, then the connection's filter or name.
struct Request {
  nlmsghdr head;
  inet_diag_req_v2 req;
};

Request request(uint8_t family, uint16_t flags) {
  Request r{};
  r.head.nlmsg_len = sizeof r;
  r.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.head.nlmsg_flags = NLM_F_REQUEST | flags;
  r.req.sdiag_family = family;
  r.req.sdiag_protocol = IPPROTO_TCP;
  r.req.idiag_states = 1u << TCP_ESTABLISHED;
  return r;
}

// Connections whose far end is exactly (family, addr, port): one condition on the destination,
// as ss encodes "dst ADDR:PORT". Jumping to its end accepts; 4 bytes past it rejects.
std::optional<TcpSocketId> findIn(uint8_t family, const void* addr, size_t addrLen, uint16_t port) {
  const size_t code = sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + addrLen;
  alignas(nlmsghdr) uint8_t q[sizeof(Request) + RTA_LENGTH(sizeof(inet_diag_bc_op) +
                                                           sizeof(inet_diag_hostcond) + 16)] = {};
  Request r = request(family, NLM_F_DUMP);
  r.head.nlmsg_len = uint32_t(sizeof r + RTA_LENGTH(code));
  rtattr attr{uint16_t(RTA_LENGTH(code)), INET_DIAG_REQ_BYTECODE};
  inet_diag_bc_op op{INET_DIAG_BC_D_COND, uint8_t(code), uint16_t(code + 4)};
  inet_diag_hostcond cond{};
  cond.family = family;
  cond.prefix_len = uint8_t(addrLen * 8);
  cond.port = port;
  uint8_t* at = q;
  for (auto [p, n] : {std::pair<const void*, size_t>{&r, sizeof r},
                      {&attr, sizeof attr},
                      {&op, sizeof op},
                      {&cond, sizeof cond},
                      {addr, addrLen}}) {
    std::memcpy(at, p, n);
    at += n;
  }

  DiagSocket s;
  if (!s.send(q, r.head.nlmsg_len)) return std::nullopt;
  std::optional<TcpSocketId> found;
  bool answered = s.answers([&](const inet_diag_msg& m, size_t) {
    if (!found) found = TcpSocketId{m.idiag_family, m.id};
    return true;  // read the dump to its end: the socket goes with this call
  });
  return answered ? found : std::nullopt;
}

}  // namespace

std::optional<TcpSocketId> findTcpSocketTo(const boost::asio::ip::tcp::endpoint& peer) {
  const auto a = peer.address();
  const uint16_t port = peer.port();
  if (a.is_v6()) {
    auto bytes = a.to_v6().to_bytes();
    return findIn(AF_INET6, bytes.data(), bytes.size(), port);
  }
  auto v4 = a.to_v4().to_bytes();
  if (auto s = findIn(AF_INET, v4.data(), v4.size(), port)) return s;
  // A web server listening on IPv6 for both families holds an IPv4 client's connection as an
  // IPv6 one, to the mapped address.
  auto mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  return findIn(AF_INET6, mapped.data(), mapped.size(), port);
}

size_t tcpInfoOf(const TcpSocketId& socket, void* info, size_t size) {
  Request q = request(socket.family, 0);
  q.req.id = socket.id;
  q.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  DiagSocket s;
  if (!s.send(&q, sizeof q)) return 0;
  size_t given = 0;
  s.answers([&](const inet_diag_msg& m, size_t len) {
    if (m.idiag_state != TCP_ESTABLISHED) return false;  // closing: as good as gone
    len -= NLMSG_LENGTH(sizeof m);
    auto* a = reinterpret_cast<const rtattr*>(&m + 1);
    for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type != INET_DIAG_INFO) continue;
      given = std::min(size, size_t(RTA_PAYLOAD(a)));
      std::memcpy(info, RTA_DATA(a), given);
    }
    return false;  // one connection, one answer
  });
  return given;
}

}  // namespace vell
