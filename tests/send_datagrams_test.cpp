// sendDatagrams against real loopback receivers: a batch's runs of equal-size datagrams to one
// destination leave as one message each (a receiver that takes whole runs, UDP_GRO, shows the
// messages), while a plain receiver, as WireGuard is, still gets every datagram whole and in
// order; a socket that refuses segmentation sends one datagram per message, and remembers it;
// lost and refused count datagrams, whatever message carried them.
#include "net/borrowed.hpp"
#include "net/watch.hpp"
#include "support/sockets.hpp"
#include "tunnel/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <netinet/udp.h>
#include <poll.h>

namespace vell {

namespace net = boost::asio;
namespace {

using net::ip::udp;

// What one receive gave: the bytes, and the size the kernel cut a run at when the receiver takes
// whole runs (0 for a datagram that left alone).
struct Read {
  std::string bytes;
  int segment = 0;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Read& r) {
  return o << r.bytes.size() << " bytes (segment " << r.segment << ")";
}

// A loopback receiver with room for a whole batch. With wholeRuns it takes each run as the one
// message it left as.
class Receiver {
 public:
  Receiver(net::io_context& io, const char* loopback, bool wholeRuns)
      : socket_(io, udp::endpoint(net::ip::make_address(loopback), 0)) {
    int room = 4 << 20;
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room))
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    int on = wholeRuns;
    ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  // What arrives until bytes have, waiting at most 2 s for each read, and what else is there
  // by then.
  std::vector<Read> readAll(size_t bytes) {
    std::vector<Read> got;
    for (size_t total = 0;;) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, total < bytes ? 2000 : 0) != 1) return got;
      std::string bytes(1 << 16, '\0');
      iovec iov{bytes.data(), bytes.size()};
      alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(socket_.native_handle(), &h, MSG_DONTWAIT);
      if (n < 0) return got;
      bytes.resize(size_t(n));
      total += bytes.size();
      Read r{std::move(bytes)};
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
          std::memcpy(&r.segment, CMSG_DATA(c), sizeof r.segment);
      got.push_back(std::move(r));
    }
  }

 private:
  udp::socket socket_;
};

// A datagram of a batch: its size and where it goes (a receiver; kPeer, the socket's connected
// peer, receiver 0; kNowhere, an address the kernel refuses before anything leaves).
constexpr int kPeer = -1, kNowhere = -2;
struct Datagram {
  size_t size;
  int to = 0;
};

std::vector<Datagram> times(unsigned n, size_t size, int to = 0) {
  return std::vector<Datagram>(n, Datagram{size, to});
}
std::vector<Datagram> operator+(std::vector<Datagram> a, const std::vector<Datagram>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The payload of datagram i: each one's bytes differ from its neighbours'.
std::string payload(size_t i, size_t size) {
  std::string d(size, '\0');
  for (size_t k = 0; k < size; ++k) d[k] = char('a' + (i * 7 + k) % 26);
  return d;
}

struct Sent {
  unsigned lost = 0, refused = 0;
};

size_t bytesOf(const std::vector<Read>& reads) {
  size_t n = 0;
  for (const auto& r : reads) n += r.bytes.size();
  return n;
}

// Sends the datagrams as one batch from socket, as the relay does.
Sent sendBatch(net::io_context& io, udp::socket& socket, const std::vector<Datagram>& datagrams,
               const std::vector<udp::endpoint>& to, UdpSegmentation& segmentation) {
  std::vector<std::string> payloads;
  for (size_t i = 0; i < datagrams.size(); ++i) payloads.push_back(payload(i, datagrams[i].size));
  auto batch = Borrowed<DatagramBatch>::take();
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const int d = datagrams[i].to;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payloads[i].data()),
                                         payloads[i].size());
    batch->add(bytes, d == kPeer ? nullptr : &to[size_t(d == kNowhere ? 2 : d)]);
  }
  StreamWatch watch(io.get_executor(), nullptr);
  bool done = false;
  net::co_spawn(io, sendDatagrams(socket, *batch, watch, segmentation),
                [&](std::exception_ptr) { done = true; });
  io.restart();
  io.run();
  EXPECT_TRUE(done);
  return {batch->lost, batch->refused};
}

struct Case {
  const char* name;
  std::vector<Datagram> datagrams;
  std::vector<unsigned> runs;  // how many datagrams each message carries, in the batch's order
  bool v4Only = false;
};

// A sender socket on loopback; connected to peer when given.
udp::socket sender(net::io_context& io, const char* loopback,
                   const std::optional<udp::endpoint>& peer = std::nullopt) {
  udp::socket s(io, udp::endpoint(net::ip::make_address(loopback), 0));
  if (peer) s.connect(*peer);
  s.non_blocking(true);
  return s;
}

// What a receiver should see of the batch: with whole runs, one read per message of runs to it;
// otherwise one read per datagram to it.
std::vector<Read> expected(const Case& c, int receiver, bool wholeRuns) {
  std::vector<Read> want;
  size_t i = 0;
  for (unsigned run : c.runs) {
    const int to = c.datagrams[i].to == kPeer ? 0 : c.datagrams[i].to;
    if (to == receiver) {
      if (wholeRuns) want.push_back({"", run > 1 ? int(c.datagrams[i].size) : 0});
      for (unsigned k = 0; k < run; ++k) {
        if (!wholeRuns) want.push_back({});
        want.back().bytes += payload(i + k, c.datagrams[i + k].size);
      }
    }
    i += run;
  }
  return want;
}

const Case kCases[] = {
    {"equal sizes", times(20, 1400), {20}},
    {"a shorter last one ends the run", times(7, 1400) + times(1, 600) + times(3, 1400), {8, 3}},
    {"a larger one breaks the run and starts its own",
     times(3, 1400) + times(1, 1500) + times(2, 1400),
     {3, 2, 1}},
    {"a lone datagram", times(1, 100), {1}},
    {"two destinations interleaved",
     times(1, 1400, 0) + times(1, 1400, 1) + times(1, 1400, 0) + times(1, 1400, 1) +
         times(2, 1400, 0) + times(3, 1400, 1),
     {1, 1, 1, 1, 2, 3}},
    {"a full batch of 64 is one message", times(64, 200), {64}},
    {"runs end before 65,000 bytes", times(64, 1400), {46, 18}},
    {"datagrams past half of 65,000 bytes", times(3, 30000) + times(2, 40000), {2, 1, 1, 1}},
    {"the connected peer (the hub's socket)", times(5, 1400, kPeer) + times(1, 9, kPeer), {6}},
    // The kernel refuses a broadcast without SO_BROADCAST before anything leaves; the send goes
    // on from the run after it.
    {"a refused run in the middle is lost, the rest go",
     times(3, 1400) + times(2, 1400, kNowhere) + times(2, 1400),
     {3, 2, 2},
     true},
};

TEST(SendDatagrams, RunsLeaveAsOneMessageAndArriveAsTheDatagramsSent) {
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    for (const Case& c : kCases) {
      if (c.v4Only && std::string(loopback) != "127.0.0.1") continue;
      SCOPED_TRACE(std::string(loopback) + ": " + c.name);
      unsigned nowhere = 0;
      for (const auto& d : c.datagrams) nowhere += d.to == kNowhere;
      for (bool wholeRuns : {false, true}) {
        SCOPED_TRACE(wholeRuns ? "receivers take whole runs" : "plain receivers");
        net::io_context io;
        Receiver a(io, loopback, wholeRuns), b(io, loopback, wholeRuns);
        std::vector<udp::endpoint> to{
            a.endpoint(), b.endpoint(),
            udp::endpoint(net::ip::make_address("255.255.255.255"), a.endpoint().port())};
        bool connected = c.datagrams.front().to == kPeer;
        auto s = sender(io, loopback, connected ? std::optional(a.endpoint()) : std::nullopt);
        UdpSegmentation segmentation;
        Sent sent = sendBatch(io, s, c.datagrams, to, segmentation);
        EXPECT_EQ(sent.lost, nowhere);
        EXPECT_EQ(sent.refused, 0u);
        EXPECT_EQ(segmentation.state(), UdpSegmentation::kTaken);
        for (int r : {0, 1}) {
          auto want = expected(c, r, wholeRuns);
          EXPECT_EQ((r == 0 ? a : b).readAll(bytesOf(want)), want) << "receiver " << r;
        }
      }
    }
  }
}

// A socket without checksums (SO_NO_CHECK) cannot segment: the kernel refuses the run (EINVAL)
// after the lone datagram before it left. Every datagram still goes, one per message, and the
// socket is not asked again, even once it could.
TEST(SendDatagrams, ASocketThatRefusesRunsSendsEachDatagramAndIsNotAskedAgain) {
  const Case c{"", times(1, 100) + times(5, 1400) + times(1, 700) + times(3, 1400), {}};
  net::io_context io;
  Receiver whole(io, "127.0.0.1", true);
  auto s = sender(io, "127.0.0.1");
  int on = 1;
  ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  UdpSegmentation segmentation;
  std::vector<Read> oneByOne;
  for (size_t i = 0; i < c.datagrams.size(); ++i)
    oneByOne.push_back({payload(i, c.datagrams[i].size)});

  Sent sent = sendBatch(io, s, c.datagrams, {whole.endpoint()}, segmentation);
  EXPECT_EQ(sent.lost, 0u);
  EXPECT_EQ(segmentation.state(), UdpSegmentation::kRefused);
  EXPECT_EQ(whole.readAll(bytesOf(oneByOne)), oneByOne);

  on = 0;
  ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  sent = sendBatch(io, s, c.datagrams, {whole.endpoint()}, segmentation);
  EXPECT_EQ(sent.lost, 0u);
  EXPECT_EQ(whole.readAll(bytesOf(oneByOne)), oneByOne) << "asked again";

  // What the socket takes now, when it learns afresh.
  UdpSegmentation fresh;
  sendBatch(io, s, c.datagrams, {whole.endpoint()}, fresh);
  EXPECT_EQ(fresh.state(), UdpSegmentation::kTaken);
  EXPECT_EQ(whole.readAll(bytesOf(oneByOne)).size(), 3u);
}

// WireGuard's port with nothing listening: the kernel's "port unreachable" for what left comes
// back as a refusal of the next message, a run of five here, and all five count as lost and
// refused; the batch after it goes.
TEST(SendDatagrams, ARefusedRunCountsEachOfItsDatagrams) {
  net::io_context io;
  test::UdpPeer deaf;
  deaf.setDeaf(true);
  auto s = sender(io, "127.0.0.1",
                  udp::endpoint(net::ip::make_address("127.0.0.1"), uint16_t(deaf.port())));
  UdpSegmentation segmentation;
  EXPECT_EQ(sendBatch(io, s, times(1, 100, kPeer), {}, segmentation).lost, 0u);
  pollfd p{s.native_handle(), 0, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  ASSERT_TRUE(p.revents & POLLERR) << "no port unreachable came back";

  Sent sent = sendBatch(io, s, times(4, 1400, kPeer) + times(1, 700, kPeer), {}, segmentation);
  EXPECT_EQ(sent.lost, 5u);
  EXPECT_EQ(sent.refused, 5u);
  sent = sendBatch(io, s, times(2, 1400, kPeer), {}, segmentation);
  EXPECT_EQ(sent.lost, 0u);
  EXPECT_EQ(segmentation.state(), UdpSegmentation::kTaken);
}

}  // namespace
}  // namespace vell
