#include "net/tcp_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vell {

namespace {

// The kernel's TCP_INFO as far as the peer's window; glibc's copy of the structure ends before
// the least round trip. The kernel only ever appends to it: an older one gives less, and what
// it does not give is taken as unknown.
struct TcpInfo {
  tcp_info known;
  uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
  uint32_t segsOut, segsIn, notsentBytes, minRttUs;
  uint32_t dataSegsIn, dataSegsOut;
  uint64_t deliveryRate, busyTime, rwndLimited, sndbufLimited;
  uint32_t delivered, deliveredCe;
  uint64_t bytesSent, bytesRetrans;
  uint32_t dsackDups, reordSeen, rcvOooPack, sndWnd;
};
static_assert(offsetof(TcpInfo, minRttUs) == 148 && offsetof(TcpInfo, sndWnd) == 228,
              "the kernel's layout");

// TCP_INFO of socket as far as the field ending at need bytes; false when not given.
bool tcpInfo(int socket, TcpInfo& info, size_t need) {
  socklen_t len = sizeof info;
  return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= need;
}
static_assert(sizeof(tcp_info) == 104, "the kernel's layout, as far as glibc knows it");

}  // namespace

void setTunnelSocketOptions(boost::asio::ip::tcp::socket& s) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code ignored;
  s.set_option(tcp::socket::keep_alive(true), ignored);
  s.set_option(tcp::no_delay(true), ignored);
  int secs = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  limitUnsent(s);
}

void limitUnsent(boost::asio::ip::tcp::socket& s) {
  int bytes = kUnsentLimit;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

namespace {

QueueBeyond pathQueue(const TcpInfo& info) {
  return pathQueueOf({info.known.tcpi_rtt, info.minRttUs, info.known.tcpi_unacked,
                      info.notsentBytes, info.deliveryRate});
}

constexpr size_t kThroughMinRtt = offsetof(TcpInfo, minRttUs) + sizeof(TcpInfo::minRttUs);
constexpr std::chrono::nanoseconds kLongestPathQueue = std::chrono::seconds(1);

QueueBeyond pathQueue(int socket) {
  TcpInfo info{};
  if (!tcpInfo(socket, info, kThroughMinRtt)) return {};
  return pathQueue(info);
}

}  // namespace

QueueBeyond pathQueueOf(const PathFigures& f) {
  QueueBeyond q;
  if (f.unackedSegments == 0 && f.notsentBytes == 0) return q;
  q.bytes = f.notsentBytes;
  if (f.leastRttUs != 0 && f.srttUs > f.leastRttUs)
    q.delay = std::chrono::microseconds(f.srttUs - f.leastRttUs);
  if (f.deliveryRate > 0)
    q.delay +=
        std::chrono::nanoseconds(int64_t(double(f.notsentBytes) / double(f.deliveryRate) * 1e9));
  q.delay = std::min<std::chrono::nanoseconds>(q.delay, kLongestPathQueue);
  return q;
}

std::chrono::nanoseconds pathQueueDelay(int socket) {
  return pathQueue(socket).delay;
}

QueueBeyond PathQueue::sample(int socket) {
  if (socket < 0) return {};
  const auto now = std::chrono::steady_clock::now();
  if (socket != socket_ || now >= next_) {
    TcpInfo info{};
    last_ = tcpInfo(socket, info, kThroughMinRtt) ? pathQueue(info) : QueueBeyond{};
    // While the path keeps a queue, what is in flight stands in it too: a round of one datagram
    // with nothing unsent is then not a lone datagram but the tail of that queue.
    if (last_.delay.count() > 0)
      last_.bytes += size_t(info.known.tcpi_unacked) * info.known.tcpi_snd_mss;
    socket_ = socket;
    next_ = now + kQueueSampleEvery;
  }
  return last_;
}

QueueBeyond FrontQueue::sample(int socket) {
  const auto now = Clock::now();
  if (now < next_) return last_;
  next_ = now + kQueueSampleEvery;
  last_ = {};
  TcpInfo info{};
  if (!tcpInfo(socket, info, offsetof(TcpInfo, sndWnd) + sizeof info.sndWnd)) return last_;

  widest_ = std::max(widest_, info.sndWnd);
  const uint64_t held = widest_ - info.sndWnd;
  if (paceAt_ == Clock::time_point{} || now - paceAt_ > kPaceStale) {
    paceAt_ = now;
    ackedAt_ = info.bytesAcked;
    heldAt_ = held;
    bytesPerSecond_ = 0;
  } else if (now - paceAt_ >= kPaceSpan) {
    const double passedOn = double(info.bytesAcked - ackedAt_) - (double(held) - double(heldAt_));
    bytesPerSecond_ =
        std::max(0.0, passedOn) / std::chrono::duration<double>(now - paceAt_).count();
    paceAt_ = now;
    ackedAt_ = info.bytesAcked;
    heldAt_ = held;
  }
  if (client_ && !searched_ && info.bytesAcked >= kFindAfter) {
    searched_ = true;
    clientSocket_ = findTcpSocketTo(*client_);
  }
  last_.bytes = size_t(held + info.notsentBytes);
  if (bytesPerSecond_ > 0)
    last_.delay = std::chrono::nanoseconds(
        int64_t(std::min(1.0, double(last_.bytes) / bytesPerSecond_) * 1e9));
  const QueueBeyond beyondFront = clientSide();
  last_.bytes += beyondFront.bytes;
  last_.delay += beyondFront.delay;
  return last_;
}

QueueBeyond FrontQueue::clientSide() {
  if (!clientSocket_) return {};
  TcpInfo info{};
  if (tcpInfoOf(*clientSocket_, &info, sizeof info) < kThroughMinRtt) {
    clientSocket_.reset();  // gone: the tunnel is about to end with it
    return {};
  }
  return pathQueue(info);
}

}  // namespace vell
