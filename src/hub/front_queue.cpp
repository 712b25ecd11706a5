#include "hub/front_queue.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace vell {

namespace {

// The front's end of the hub's connection, named by both ends as the hub's socket sees them.
std::optional<TcpSocketId> frontEndOf(int socket) {
  boost::asio::ip::tcp::endpoint near, far;
  socklen_t nearLen = socklen_t(near.capacity()), farLen = socklen_t(far.capacity());
  if (::getsockname(socket, near.data(), &nearLen) != 0 ||
      ::getpeername(socket, far.data(), &farLen) != 0)
    return std::nullopt;
  near.resize(nearLen);
  far.resize(farLen);
  return tcpSocketBetween(far, near);
}

}  // namespace

QueueBeyond FrontQueue::sample(int socket) {
  const auto now = Clock::now();
  if (socket == socket_ && now < next_) return last_;
  if (socket != socket_) {
    *this = FrontQueue(client_);
    socket_ = socket;
    frontSocket_ = frontEndOf(socket);
  }
  next_ = now + QueueRule::kQueueSampleEvery;
  last_ = {};
  auto f = tcpFiguresOf(socket);
  if (!f || !f->peerWindow) return last_;

  const uint64_t heldNow = held(*f->peerWindow);
  if (paceAt_ == Clock::time_point{} || now - paceAt_ > kPaceStale) {
    paceAt_ = now;
    ackedAt_ = f->bytesAcked;
    heldAt_ = heldNow;
    bytesPerSecond_ = 0;
  } else if (now - paceAt_ >= kPaceSpan) {
    const double passedOn = double(f->bytesAcked - ackedAt_) - (double(heldNow) - double(heldAt_));
    bytesPerSecond_ =
        std::max(0.0, passedOn) / std::chrono::duration<double>(now - paceAt_).count();
    paceAt_ = now;
    ackedAt_ = f->bytesAcked;
    heldAt_ = heldNow;
  }
  last_.bytes = size_t(heldNow + f->notsentBytes);
  if (bytesPerSecond_ > 0) {
    const double seconds =
        std::min(std::chrono::duration<double>(QueueRule::kLongestQueueBeyond).count(),
                 double(last_.bytes) / bytesPerSecond_);
    last_.delay = std::chrono::nanoseconds(int64_t(seconds * 1e9));
  }
  const QueueBeyond beyondFront = clientSide(f->bytesAcked);
  last_.bytes += beyondFront.bytes;
  last_.delay += beyondFront.delay;
  return last_;
}

uint64_t FrontQueue::held(uint32_t window) {
  widest_ = std::max(widest_, window);
  if (widest_ - window < kNarrowed || !frontSocket_) return 0;
  const uint32_t unread = unreadBytesOf(*frontSocket_).value_or(0);
  if (unread == 0) widest_ = window;  // narrowed for another reason: no queue there now
  return unread;
}

QueueBeyond FrontQueue::clientSide(uint64_t acked) {
  if (client_ && !searched_ && acked >= kFindAfter) {
    searched_ = true;
    clientSocket_ = findTcpSocketTo(*client_);
    clientReadAt_ = acked - kReadAgainAfter;  // read it now
  }
  if (!clientSocket_) return {};
  const bool stood = clientLast_.bytes > 0 || clientLast_.delay.count() > 0;
  if (!stood && acked - clientReadAt_ < kReadAgainAfter) return clientLast_;
  clientReadAt_ = acked;
  auto f = tcpFiguresOf(*clientSocket_);
  if (!f) {
    clientSocket_.reset();  // gone: the tunnel is about to end with it
    clientLast_ = {};
    return {};
  }
  clientLast_ = pathQueueOf(*f);
  return clientLast_;
}

}  // namespace vell
