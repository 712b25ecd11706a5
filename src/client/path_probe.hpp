#pragma once
// Whether the way to the hub still answers, judged only while datagrams leave for it. The hub
// answers every keepalive frame, so a keepalive that leaves with datagrams after a quiet spell is
// a probe it already understands; an idle tunnel sends nothing beyond its 25 s keepalive and is
// never judged. docs/client.md, "A path that goes dead", tells the design.
#include "net/tcp_info.hpp"
#include "text/duration.hpp"

#include <chrono>
#include <optional>

namespace vell {

// One connection's probe. Used on the client's strand only.
class PathProbe {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing from the hub for this long, and datagrams that leave take a probe along. Longer than
  // the gap between the answers of light traffic (a ping a second), so traffic that brings answers
  // never probes, and short enough that a path gone dead under flowing traffic is found within
  // seconds.
  static constexpr Duration kQuiet = std::chrono::seconds(1);
  // How long the path may stay silent after a probe, beyond one round trip as the kernel last
  // measured it (its smoothed figure and four deviations, its own retransmission rule). Until the
  // kernel sees the probe's bytes acknowledged, the path is silent when no acknowledgement and
  // no byte comes in at all: the bytes queued ahead of the probe, however many kilobytes, keep
  // it waiting for as long as the path still takes them. Once they are acknowledged, the far end
  // of the connection holds the probe and only the hub's answer counts. 1.5 s outlasts two losses
  // in a row of one segment at a common round trip.
  static constexpr Duration kWait = std::chrono::milliseconds(1500);
  // start: when the connection stood (the hub's answer to the upgrade came then). doubt: how
  // long a healthy path may stay silent (the hub answers the client's keepalive, so the keepalive
  // interval and a margin); max: never in doubt.
  explicit PathProbe(Clock::time_point start, Duration quiet = kQuiet, Duration wait = kWait,
                     Duration doubt = Duration::max())
      : quiet_(quiet), wait_(wait), doubt_(doubt), heard_(start) {}

  // A frame came from the hub: the probe out, if any, is answered.
  void heard(Clock::time_point now) {
    heard_ = now;
    out_ = false;
  }
  // Datagrams leave now. True when they take a probe along: nothing came from the hub for the
  // quiet spell (or the path is in doubt) and no probe is out.
  bool leaving(Clock::time_point now);
  // Whether the path is in doubt: nothing from the hub for longer than a healthy path stays
  // silent, and by the kernel's figures (nothing: none known) no acknowledgement either. Datagrams
  // then wait for a probe's answer rather than go into a connection that may be dead. figures()
  // is asked only after such a silence, so a healthy path costs no look at the kernel.
  template <class Figures>
  bool doubted(Clock::time_point now, Figures figures) const {
    return now - heard_ > doubt_ && unacknowledgedPastDoubt(figures());
  }
  // Whether a probe is out, not yet answered.
  bool out() const { return out_; }
  // The write that took the probe along is done: every byte of it is with the kernel, whose
  // figures (nothing: none known) tell where in the stream it ends.
  void handed(const std::optional<TcpFigures>& figures);
  // When the probe out is judged next; max when none is out.
  Clock::time_point judgeAt() const { return out_ ? judgeAt_ : Clock::time_point::max(); }
  // Judges the probe out at now by the connection's figures (nothing: none known). True when the
  // path is lost; otherwise judgeAt() moves to when it would be, if it stays silent.
  bool lost(Clock::time_point now, const std::optional<TcpFigures>& figures);

 private:
  bool unacknowledgedPastDoubt(const std::optional<TcpFigures>& figures) const;

  Duration quiet_, wait_, doubt_;
  Clock::time_point heard_;
  bool out_ = false;
  Clock::time_point sent_{}, judgeAt_{};
  // Where the probe's bytes end in the stream, as the kernel counts bytes acknowledged.
  uint64_t end_ = 0;
  // When the probe's bytes were first seen acknowledged; max: not yet.
  Clock::time_point reached_{};
};

}  // namespace vell
