#!/usr/bin/env bash
# The client follows the machine's network, in the WireGuard lab with a second link between the
# hosts (B 10.213.9.2, A 10.213.9.1; B reaches the hub's 10.213.7.1 over it by a route of a higher
# metric). Each change of the way to the hub ends the connection at once with "the network
# changed", and a new one carries WireGuard again; a change that does not touch that way ends
# nothing. Then a full tunnel with wg-quick (AllowedIPs 0.0.0.0/0, ::/0): the client's own
# connection leaves by the real link, also across a roam, and `wg-quick down` leaves the rules
# and routes as they were before `wg-quick up`.
set -u
bin=$(realpath "$1")
source "$(dirname "$0")/lab/wg_lab.sh"

reason=$(lab_skip_reason)
[ -n "$reason" ] || command -v wg-quick >/dev/null || reason="missing wg-quick"
if [ -n "$reason" ]; then
  echo "SKIP: the WireGuard lab cannot run here: $reason"
  exit 77
fi
LINK_A=vdxA$LAB_ID
LINK_B=vdxB$LAB_ID
lab_on_namespaces() {
  ip link add "$LINK_A" type veth peer name "$LINK_B"
  ip link set "$LINK_A" netns "$NS_A"
  ip link set "$LINK_B" netns "$NS_B"
  ip -n "$NS_A" addr add 10.213.9.1/24 dev "$LINK_A"
  ip -n "$NS_B" addr add 10.213.9.2/24 dev "$LINK_B"
  ip -n "$NS_A" link set "$LINK_A" up
  ip -n "$NS_B" link set "$LINK_B" up
  ip -n "$NS_B" route add 10.213.7.0/24 via 10.213.9.1 dev "$LINK_B" metric 200
}
full_tunnel=0
cleanup() {
  if [ "$full_tunnel" = 1 ]; then
    ip netns exec "$NS_B" env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
      wg-quick down "$LAB_DIR/ft/$WG_B.conf" >/dev/null 2>&1
  fi
  lab_down
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; lab_dump; exit 1; }

lab_up tunnel "$bin" || fail "the lab did not come up"
log=$LAB_DIR/client.log
count() { grep -c -- "$1" "$log"; }
# Waits until the log holds at least N lines with the text.
wait_count() {  # wait_count TEXT N SECONDS
  lab_wait_for "$3" bash -c '[ "$(grep -c -- "$1" "$2")" -ge "$3" ]' _ "$1" "$log" "$2"
}
ended="connection to 10.213.7.1:8443 ended: the network changed"
connected="connected to 10.213.7.1:8443 over TCP"
ping_through() {
  lab_wait_for 10 ip netns exec "$NS_B" ping -c 1 -W 1 10.213.8.1 || fail "no ping through the tunnel after $1"
}
# One change of the way (the command given): the connection ends with the line, the next one
# stands and carries WireGuard. Without the watch the old connection would stand until 90 s
# without a frame.
change() {  # change WHAT COMMAND...
  local what=$1 ends conns
  shift
  ends=$(count "$ended")
  conns=$(count "$connected")
  "$@"
  wait_count "$ended" $((ends + 1)) 10 || fail "$what did not end the connection: $(tail -n 5 "$log")"
  wait_count "$connected" $((conns + 1)) 10 || fail "no new connection after $what"
  ping_through "$what"
  echo "$what: the connection ended and a new one stands"
}
grep -q "$connected" "$log" || fail "the client is not connected"

# Nothing that leaves the way to the hub as it was ends the connection: an address and a link
# elsewhere come and go, then the hub's address loses the link the connection uses.
ip -n "$NS_B" link add vdxC$LAB_ID type veth peer name vdxD$LAB_ID
ip -n "$NS_B" link set vdxC$LAB_ID up
ip -n "$NS_B" link set vdxD$LAB_ID up
ip -n "$NS_B" addr add 10.213.11.2/24 dev vdxC$LAB_ID
ip -n "$NS_B" link del vdxC$LAB_ID
change "the connection's address deleted" ip -n "$NS_B" addr del 10.213.7.2/24 dev "vdvB$LAB_ID"
[ "$(count "ended")" = 1 ] || fail "a change elsewhere ended a connection: $(grep ended "$log")"

# A change while the client waits to retry: the hub's front refuses new connections, the route
# moves back to the first link (the connection ends), the tries fail with growing pauses; a
# change in the pause makes the next try come at once, and its pause is 1s again.
ip netns exec "$NS_A" nft -f - <<NFT
table inet vdhold {
  chain in { type filter hook input priority -1; tcp dport 8443 ct state new reject with tcp reset; }
}
NFT
ip -n "$NS_B" addr add 10.213.7.2/24 dev "vdvB$LAB_ID"
wait_count "$ended" 2 10 || fail "the route moving back did not end the connection"
wait_count "(next try in 4s)" 1 20 || fail "no growing pauses: $(tail -n 5 "$log")"
ones=$(count "(next try in 1s)")
ip -n "$NS_B" addr del 10.213.7.2/24 dev "vdvB$LAB_ID"
# The next failed try names its pause: 1s after the change, 8s without it.
lab_wait_for 20 bash -c '[ "$(grep -c -- "(next try in 1s)" "$1")" -gt "$2" ] ||
  grep -q -- "(next try in 8s)" "$1"' _ "$log" "$ones" || fail "no try after the change"
[ "$(count "(next try in 8s)")" = 0 ] && [ "$(count "(next try in 1s)")" -gt "$ones" ] ||
  fail "a change in the pause did not start it again at 1s: $(tail -n 4 "$log")"
echo "a change in the pause: the next try at once, its pause 1s"
ip netns exec "$NS_A" nft delete table inet vdhold
wait_count "$connected" 3 10 || fail "no connection once the front accepts again"
ping_through "the front accepting again"

# The address comes back: the route to the hub leaves by the first link again, with its source.
change "the route to the hub moved back to the first link" \
  ip -n "$NS_B" addr add 10.213.7.2/24 dev "vdvB$LAB_ID"

# A full tunnel. B now reaches the hub as a laptop does, by default routes (the first link's
# preferred), so that wg-quick's rules take the hub's address into the tunnel too; the lab's
# WireGuard on B gives way to wg-quick with every route.
reshape() {
  ip -n "$NS_B" addr del 10.213.7.2/24 dev "vdvB$LAB_ID"
  ip -n "$NS_B" addr add 10.213.7.2/32 dev "vdvB$LAB_ID"
  ip -n "$NS_B" route add default dev "vdvB$LAB_ID" metric 100
  ip -n "$NS_B" route del 10.213.7.0/24 via 10.213.9.1 dev "$LINK_B" metric 200
  ip -n "$NS_B" route add default via 10.213.9.1 dev "$LINK_B" metric 200
}
change "the routes reshaped" reshape
ip -n "$NS_B" link del "$WG_B"
lab_wait_for 10 bash -c "! pgrep -f 'wireguard-go $WG_B\$'" || fail "the lab's WireGuard did not go"
snapshot() {
  ip netns exec "$NS_B" bash -c 'ip -4 rule; ip -6 rule; ip -4 route show table all;
    ip -6 route show table all; nft list ruleset'
}
before=$(snapshot)
mkdir -p "$LAB_DIR/ft"
sed -e 's|^AllowedIPs = .*|AllowedIPs = 0.0.0.0/0, ::/0|' "$LAB_DIR/$WG_B.conf" > "$LAB_DIR/ft/$WG_B.conf"
chmod 0600 "$LAB_DIR/ft/$WG_B.conf"
wgq() {
  ip netns exec "$NS_B" env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    wg-quick "$1" "$LAB_DIR/ft/$WG_B.conf" >"$LAB_DIR/wg-quick.$1.out" 2>&1 ||
    fail "wg-quick $1 failed: $(cat "$LAB_DIR/wg-quick.$1.out")"
  if [ "$1" = up ]; then full_tunnel=1; else full_tunnel=0; fi
}
# The client's connection to the hub, bound to the link named (ss shows it as address%link).
bound_to() {
  lab_wait_for 5 bash -c 'ip netns exec "$1" ss -tnH state established dst 10.213.7.1 |
    grep -q "%$2:"' _ "$NS_B" "$1" ||
    fail "the connection is not bound to $1: $(ip netns exec "$NS_B" ss -tnH dst 10.213.7.1)"
}
# The connection that stood was made before the tunnel's rules: it would now go into the tunnel.
change "wg-quick up with a full tunnel" wgq up
ip netns exec "$NS_B" ip route get 10.213.7.1 | grep -q "dev $WG_B" ||
  fail "wg-quick's rules do not take the hub into the tunnel: $(ip netns exec "$NS_B" ip route get 10.213.7.1)"
bound_to "vdvB$LAB_ID"
ip netns exec "$NS_B" ping -c 3 -i 0.2 -W 2 10.213.8.1 >"$LAB_DIR/ping.out" ||
  fail "no ping through the full tunnel: $(cat "$LAB_DIR/ping.out")"
echo "full tunnel: $(tail -n 1 "$LAB_DIR/ping.out")"
wgq down
after=$(snapshot)
[ "$before" = "$after" ] || fail "wg-quick down left the machine changed: $(diff <(echo "$before") <(echo "$after"))"
echo "wg-quick down: the rules, routes and nftables are as before wg-quick up"

# Once more, and a roam inside it: the first link goes down, the connection follows the second.
wgq up
ping_through "wg-quick up again"
change "the first link down in the full tunnel" ip -n "$NS_B" link set "vdvB$LAB_ID" down
bound_to "$LINK_B"
wgq down
echo "network changes: ok"
