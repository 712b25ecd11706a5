#include "client/path_probe.hpp"

#include <algorithm>
#include <limits>

namespace vell {

bool PathProbe::leaving(Clock::time_point now) {
  if (out_ || now - heard_ < std::min(quiet_, doubt_)) return false;
  out_ = true;
  sent_ = now;
  judgeAt_ = now + wait_;
  end_ = std::numeric_limits<uint64_t>::max();
  reached_ = Clock::time_point::max();
  return true;
}

bool PathProbe::unacknowledgedPastDoubt(const std::optional<TcpFigures>& figures) const {
  // Bytes the hub's end acknowledges keep the path trusted: a long one-way flow brings no frames.
  return !figures || std::chrono::milliseconds(figures->lastAckInMs) > doubt_;
}

void PathProbe::handed(const std::optional<TcpFigures>& figures) {
  // Bytes sent once, and those the kernel still holds unsent: every byte handed to it so far.
  end_ = figures ? figures->bytesSent - figures->bytesRetrans + figures->notsentBytes : 0;
}

bool PathProbe::lost(Clock::time_point now, const std::optional<TcpFigures>& figures) {
  if (!out_) return false;
  Clock::time_point life = sent_;
  Duration limit = wait_;
  if (figures) {
    limit += std::chrono::microseconds(uint64_t(figures->srttUs) + 4 * uint64_t(figures->rttVarUs));
    const auto ago = [&](uint32_t ms) { return now - std::chrono::milliseconds(ms); };
    // Bytes from the hub are a sign of life whatever the probe's place.
    life = std::max(life, ago(figures->lastDataInMs));
    if (figures->bytesAcked < end_) {
      life = std::max(life, ago(figures->lastAckInMs));
    } else {
      // The acknowledgement came after the last judgement at the latest; counting from now
      // never ends a path whose answer is still on its way back.
      if (reached_ == Clock::time_point::max()) reached_ = now;
      life = std::max(life, reached_);
    }
  }
  if (now - life >= limit) return true;
  judgeAt_ = life + limit;
  return false;
}

}  // namespace vell
