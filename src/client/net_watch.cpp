#include "client/net_watch.hpp"

namespace vell {

NetWatch::NetWatch(NetFacts facts) : facts_(std::move(facts)) {
  if (facts_.slept) slept_ = facts_.slept();
}

void NetWatch::follow(const boost::asio::ip::address& peer, const Way& way) {
  peer_ = peer;
  connected_ = true;
  way_ = way;
}

void NetWatch::between(std::optional<boost::asio::ip::address> peer) {
  if (peer) peer_ = peer;
  connected_ = false;
  way_.reset();
  if (!peer_ || !facts_.wayTo) return;
  if (auto now = facts_.wayTo(*peer_)) way_ = *now;
}

NetChange NetWatch::judgeClocks() {
  if (!facts_.slept) return NetChange::None;
  Duration now = facts_.slept();
  bool slept = now - slept_ >= kSleptEnough;
  slept_ = now;
  return slept ? changed(NetChange::Sleep) : NetChange::None;
}

NetChange NetWatch::judge(std::span<const NetEvent> events) {
  if (NetChange c = judgeClocks(); c != NetChange::None) return c;
  if (connected_) {
    for (const NetEvent& e : events)
      if (touchesConnection(e)) return changed(NetChange::Network);
  } else if (!peer_) {
    // Nothing to measure against: an address, a route or a link that comes up may be the
    // network that the client has waited for.
    for (const NetEvent& e : events)
      if (e.kind == NetEvent::AddressAdded || e.kind == NetEvent::RouteAdded ||
          (e.kind == NetEvent::LinkChanged && e.linkUp))
        return changed(NetChange::Network);
    return NetChange::None;
  }
  if (!facts_.wayTo) return NetChange::None;
  auto now = facts_.wayTo(*peer_);
  if (!now) return NetChange::None;  // the kernel did not answer: nothing is known to have moved
  if (connected_) return wayMoved(*now) ? changed(NetChange::Network) : NetChange::None;
  // Between connections only a way that now exists and differs matters: one that vanished
  // leaves nothing to connect by.
  bool moved = *now != way_ && now->has_value();
  way_ = *now;
  return moved ? changed(NetChange::Network) : NetChange::None;
}

// The connection's own address gone, or its link gone or down.
bool NetWatch::touchesConnection(const NetEvent& e) const {
  switch (e.kind) {
    case NetEvent::AddressRemoved:
      return way_->source && e.address == *way_->source;
    case NetEvent::LinkRemoved:
      return e.ifindex == way_->oif;
    case NetEvent::LinkChanged:
      return e.ifindex == way_->oif && !e.linkUp;
    default:
      return false;
  }
}

// A connection's way is left behind when a new connection would take another interface or
// source, or would be bound past a full tunnel's routes where this one is not.
bool NetWatch::wayMoved(const std::optional<Way>& now) const {
  if (!now) return true;
  if (now->oif != way_->oif) return true;
  if (now->source && way_->source && *now->source != *way_->source) return true;
  return now->bound && !way_->bound;
}

// After a change the connection (if any) is over; the way it leads to is measured from now on.
NetChange NetWatch::changed(NetChange c) {
  connected_ = false;
  way_.reset();
  if (peer_ && facts_.wayTo)
    if (auto now = facts_.wayTo(*peer_)) way_ = *now;
  return c;
}

}  // namespace vell
