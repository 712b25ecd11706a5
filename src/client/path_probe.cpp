#include "client/path_probe.hpp"

#include <algorithm>

namespace vell {

bool PathProbe::leaving(Clock::time_point now) {
  if (out_ || now - heard_ < quiet_) return false;
  out_ = true;
  sent_ = now;
  judgeAt_ = now + wait_;
  return true;
}

bool PathProbe::lost(Clock::time_point now, const std::optional<TcpFigures>& figures) {
  if (!out_) return false;
  Clock::time_point life = sent_;
  Duration limit = wait_;
  if (figures) {
    const auto in = std::chrono::milliseconds(std::min(figures->lastAckInMs, figures->lastDataInMs));
    life = std::max(life, now - in);
    limit += std::chrono::microseconds(uint64_t(figures->srttUs) + 4 * uint64_t(figures->rttVarUs));
  }
  if (now - life >= limit) return true;
  judgeAt_ = life + limit;
  return false;
}

}  // namespace vell
