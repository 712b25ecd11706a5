#!/usr/bin/env bash
# WireGuard through the tunnel against WireGuard straight over UDP, measured in the same run on
# the namespace lab: iperf3 throughput and ping round trip, printed as ratios. Needs root.
# The round trip is measured twice: 20 pings 50 ms apart, where every hop wakes a process from
# sleep, and 500 pings 2 ms apart ("warm"), where the processes on the path are still awake.
#   bench/wireguard.sh [path/to/vell-ducto] [seconds per iperf3 run]
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$here/build/vell-ducto}")
secs=${2:-5}
source "$here/tests/lab/wg_lab.sh"
reason=$(lab_skip_reason)
[ -z "$reason" ] || { echo "cannot run: $reason"; exit 1; }
trap 'lab_down' EXIT

measure() {  # prints "mbps_up mbps_down rtt_ms warm_rtt_ms" (up: client side to hub side)
  ip netns exec "$NS_A" timeout $((secs + 30)) iperf3 -s -B 10.213.8.1 >/dev/null 2>&1 &
  local mbps="" rtt
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.3
    mbps=$(ip netns exec "$NS_B" iperf3 -c 10.213.8.1 -t "$secs" -f m 2>/dev/null |
      awk '/receiver/ {print $7}')
    [ -n "$mbps" ] && break
  done
  local down
  down=$(ip netns exec "$NS_B" iperf3 -c 10.213.8.1 -t "$secs" -f m -R 2>/dev/null |
    awk '/receiver/ {print $7}')
  rtt=$(ip netns exec "$NS_B" ping -c 20 -i 0.05 -q 10.213.8.1 2>/dev/null |
    awk -F/ '/rtt/ {print $5}')
  local warm
  warm=$(ip netns exec "$NS_B" ping -c 500 -i 0.002 -q 10.213.8.1 2>/dev/null |
    awk -F/ '/rtt/ {print $5}')
  echo "${mbps:-0} ${down:-0} ${rtt:-0} ${warm:-0}"
}

lab_up direct "$bin" || exit 1
read -r d_mbps d_down d_rtt d_warm < <(measure)
lab_down
lab_up tunnel "$bin" || exit 1
read -r t_mbps t_down t_rtt t_warm < <(measure)
lab_down
trap - EXIT

printf '%-28s %14s %14s %12s %12s\n' "" "up Mbit/s" "down Mbit/s" "ping avg ms" "warm ms"
printf '%-28s %14s %14s %12s %12s\n' "WireGuard over UDP" "$d_mbps" "$d_down" "$d_rtt" "$d_warm"
printf '%-28s %14s %14s %12s %12s\n' "WireGuard over vell-ducto" "$t_mbps" "$t_down" "$t_rtt" "$t_warm"
awk -v a="$t_mbps" -v b="$d_mbps" -v e="$t_down" -v f="$d_down" -v c="$t_rtt" -v d="$d_rtt" \
  -v g="$t_warm" -v h="$d_warm" 'BEGIN {
  printf "throughput ratio up (tunnel / direct): %.2f\n", (b > 0 ? a / b : 0);
  printf "throughput ratio down (tunnel / direct): %.2f\n", (f > 0 ? e / f : 0);
  printf "round-trip ratio (tunnel / direct): %.2f\n", (d > 0 ? c / d : 0);
  printf "round-trip ratio warm (tunnel / direct): %.2f\n", (h > 0 ? g / h : 0) }'
