#include "net/sock_diag.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vell {

namespace {

// This thread's diagnostics socket, opened at its first question and kept: a busy hub asks every
// few milliseconds per tunnel, and a socket made and closed for each question cost several times
// the question itself. Each question carries its own sequence number, and answers to any other
// (a walk given up, a late part) are passed over.
class DiagSocket {
 public:
  static DiagSocket& ofThisThread() {
    thread_local DiagSocket s;
    return s;
  }
  ~DiagSocket() { reset(); }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  // Sends one question (its header's sequence number is set here).
  bool send(void* msg, size_t len) {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return false;
    static_cast<nlmsghdr*>(msg)->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, msg, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(len))
      return true;
    reset();
    return false;
  }
  // Calls each(inet_diag_msg, length) for every answer to the last question until the end of the
  // answers or until each gives false; false when the kernel refused or did not answer.
  template <class Each>
  bool answers(Each each) {
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      // The kernel answers within the request, and makes each further part of a walk within
      // the read before it: an answer not there now is none, and a tunnel's thread never waits.
      ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) {
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) reset();
        return false;
      }
      size_t left = size_t(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) return false;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        if (!each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), h->nlmsg_len)) return true;
      }
    }
  }

 private:
  DiagSocket() = default;
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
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

  DiagSocket& s = DiagSocket::ofThisThread();
  if (!s.send(q, r.head.nlmsg_len)) return std::nullopt;
  std::optional<TcpSocketId> found;
  size_t matches = 0;
  bool answered = s.answers([&](const inet_diag_msg& m, size_t) {
    if (matches++ == 0) found = TcpSocketId{m.idiag_family, m.id};
    return true;  // read the walk to its end, so that none of it is left for the next question
  });
  return answered && matches == 1 ? found : std::nullopt;
}

// The established connection with exactly these ends, asked by name: the kernel finds it in its
// table of connections at once instead of walking them all.
std::optional<TcpSocketId> findExactly(uint8_t family, const inet_diag_sockid& ends) {
  Request q = request(family, 0);
  q.req.id = ends;
  q.req.id.idiag_cookie[0] = q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  DiagSocket& s = DiagSocket::ofThisThread();
  if (!s.send(&q, sizeof q)) return std::nullopt;
  std::optional<TcpSocketId> found;
  s.answers([&](const inet_diag_msg& m, size_t) {
    if (m.idiag_state == TCP_ESTABLISHED) found = TcpSocketId{m.idiag_family, m.id};
    return false;
  });
  return found;
}

// The near ends of connections found so far. A web server's connections to its clients share a
// few near ends (its addresses and ports it listens on), so once one is known, the next client's
// connection is asked for by name. Kept per thread: each I/O thread learns them once, without a
// lock.
struct NearEnd {
  uint8_t family = 0;
  uint32_t addr[4] = {};
  uint16_t port = 0;
};
constexpr size_t kNearEnds = 8;
thread_local NearEnd nearEnds[kNearEnds];
thread_local size_t nearEndsKept = 0;

void remember(const TcpSocketId& s) {
  for (size_t i = 0; i < nearEndsKept; ++i) {
    const NearEnd& e = nearEnds[i];
    if (e.family == s.family && e.port == s.id.idiag_sport &&
        std::memcmp(e.addr, s.id.idiag_src, sizeof e.addr) == 0)
      return;
  }
  // Past the room, the oldest gives way.
  if (nearEndsKept == kNearEnds) {
    std::move(nearEnds + 1, nearEnds + kNearEnds, nearEnds);
    --nearEndsKept;
  }
  NearEnd& e = nearEnds[nearEndsKept++];
  e.family = s.family;
  e.port = s.id.idiag_sport;
  std::memcpy(e.addr, s.id.idiag_src, sizeof e.addr);
}

// The far end as each family names it: an IPv4 client also as the mapped IPv6 address, which a
// web server listening on IPv6 for both families holds its connection to.
struct FarEnd {
  uint8_t family;
  std::array<uint8_t, 16> addr;
  size_t len;
};

std::optional<TcpSocketId> findNamed(const FarEnd& far, uint16_t port) {
  for (size_t i = 0; i < nearEndsKept; ++i) {
    const NearEnd& e = nearEnds[i];
    if (e.family != far.family) continue;
    inet_diag_sockid ends{};
    ends.idiag_sport = e.port;
    ends.idiag_dport = port;
    std::memcpy(ends.idiag_src, e.addr, sizeof ends.idiag_src);
    std::memcpy(ends.idiag_dst, far.addr.data(), far.len);
    if (auto s = findExactly(far.family, ends)) return s;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TcpSocketId> findTcpSocketTo(const boost::asio::ip::tcp::endpoint& peer) {
  const auto a = peer.address();
  const uint16_t port = htons(peer.port());
  std::array<FarEnd, 2> fars{};
  size_t n = 0;
  if (a.is_v6()) {
    fars[n++] = {AF_INET6, a.to_v6().to_bytes(), 16};
  } else {
    auto v4 = a.to_v4().to_bytes();
    fars[n] = {AF_INET, {}, 4};
    std::copy(v4.begin(), v4.end(), fars[n++].addr.begin());
    fars[n++] = {AF_INET6,
                 boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes(),
                 16};
  }
  for (size_t i = 0; i < n; ++i)
    if (auto s = findNamed(fars[i], port)) return s;
  // Walked: the far end must name one connection in all of the families it may appear in.
  for (size_t i = 0; i < n; ++i) {
    if (auto s = findIn(fars[i].family, fars[i].addr.data(), fars[i].len, peer.port())) {
      remember(*s);
      return s;
    }
  }
  return std::nullopt;
}

TcpSocketId tcpSocketBetween(const boost::asio::ip::tcp::endpoint& near,
                             const boost::asio::ip::tcp::endpoint& far) {
  TcpSocketId s;
  s.family = near.address().is_v6() ? AF_INET6 : AF_INET;
  s.id.idiag_sport = htons(near.port());
  s.id.idiag_dport = htons(far.port());
  auto put = [&](uint32_t* to, const boost::asio::ip::address& a) {
    if (a.is_v6()) {
      auto b = a.to_v6().to_bytes();
      std::memcpy(to, b.data(), b.size());
    } else {
      auto b = a.to_v4().to_bytes();
      std::memcpy(to, b.data(), b.size());
    }
  };
  put(s.id.idiag_src, near.address());
  put(s.id.idiag_dst, far.address());
  s.id.idiag_cookie[0] = s.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return s;
}

namespace {

// Asks for one established connection by its name; calls each(answer, length) with its answer.
// False when it is gone, closing, or the kernel did not answer.
template <class Each>
bool askFor(const TcpSocketId& socket, uint8_t extensions, Each each) {
  Request q = request(socket.family, 0);
  q.req.id = socket.id;
  q.req.idiag_ext = extensions;
  DiagSocket& s = DiagSocket::ofThisThread();
  if (!s.send(&q, sizeof q)) return false;
  bool found = false;
  s.answers([&](const inet_diag_msg& m, size_t len) {
    if (m.idiag_state != TCP_ESTABLISHED) return false;  // closing: as good as gone
    found = true;
    each(m, len);
    return false;  // one connection, one answer
  });
  return found;
}

}  // namespace

std::optional<TcpFigures> tcpFiguresOf(const TcpSocketId& socket) {
  std::optional<TcpFigures> figures;
  askFor(socket, 1u << (INET_DIAG_INFO - 1), [&](const inet_diag_msg& m, size_t len) {
    len -= NLMSG_LENGTH(sizeof m);
    auto* a = reinterpret_cast<const rtattr*>(&m + 1);
    for (; RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == INET_DIAG_INFO) figures = tcpFiguresFrom(RTA_DATA(a), RTA_PAYLOAD(a));
  });
  return figures;
}

std::optional<uint32_t> unreadBytesOf(const TcpSocketId& socket) {
  std::optional<uint32_t> unread;
  // An established connection's receive queue, as the kernel gives it without any extension.
  askFor(socket, 0, [&](const inet_diag_msg& m, size_t) { unread = m.idiag_rqueue; });
  return unread;
}

}  // namespace vell
