#!/usr/bin/env bash
# Real WireGuard through the tunnel: two network namespaces whose UDP traffic to each other is
# dropped, wireguard-go on both, nginx + hub on one side and the client on the other. Ping and a
# bulk TCP transfer must flow through client -> nginx -> hub while direct UDP cannot.
set -u
bin=$(realpath "$1")
source "$(dirname "$0")/lab/wg_lab.sh"

reason=$(lab_skip_reason)
if [ -n "$reason" ]; then
  echo "SKIP: the WireGuard lab cannot run here: $reason"
  exit 77
fi
trap 'lab_down' EXIT
fail() { echo "FAIL: $*"; lab_dump; exit 1; }

lab_up tunnel "$bin" || fail "the lab did not come up"

# Direct UDP between the hosts really is blocked: the rule is in place and has dropped packets
# once WireGuard tried its own endpoint... which here is the client on loopback, so probe it.
ip netns exec "$NS_B" nft list ruleset | grep -q 'udp drop' || fail "no UDP drop rule in place"
ip netns exec "$NS_B" bash -c 'echo probe > /dev/udp/10.213.7.1/51820' 2>/dev/null

ip netns exec "$NS_B" ping -c 5 -i 0.2 -W 2 10.213.8.1 > "$LAB_DIR/ping.out" ||
  fail "ping through the tunnel failed: $(cat "$LAB_DIR/ping.out")"
tail -n 1 "$LAB_DIR/ping.out"

ip netns exec "$NS_A" timeout 30 iperf3 -s -B 10.213.8.1 >/dev/null 2>&1 &
lab_wait_for 10 ip netns exec "$NS_A" bash -c 'exec 3<>/dev/tcp/10.213.8.1/5201' ||
  fail "iperf3's server did not start listening"
ip netns exec "$NS_B" timeout 20 iperf3 -c 10.213.8.1 -t 2 -f m > "$LAB_DIR/iperf.out" 2>&1 ||
  fail "iperf3 through the tunnel failed: $(cat "$LAB_DIR/iperf.out")"
grep -E 'receiver' "$LAB_DIR/iperf.out"

grep -q "tunnel opened from" "$LAB_DIR/hub.log" || fail "the hub logged no tunnel"
grep -q "connected to 10.213.7.1:8443 over TCP" "$LAB_DIR/client.log" || fail "the client logged no connection"
echo "WireGuard through the tunnel: ok"
