#!/usr/bin/env bash
# Latency under load: ping across WireGuard while iperf3 fills one direction of a slow link, the
# tunnel against WireGuard straight over UDP, measured in the same run on the namespace lab.
# The link is a tbf bottleneck on both ends of the veth (64 KiB burst, 20 ms of queue), and
# both namespaces run cubic (or, with --cc bbr, BBR) from before their first connection, as most
# desktops (and many servers) do. For each rate
# it prints the idle ping, the ping during upload and during download (averages, ms, each with
# its loss: per cent of the pings sent that got no reply) and the throughput each way, then the
# ratios tunnel / direct with the loss differences in points. Then light traffic after a
# transfer: after each direction's iperf3 at the slowest rate, and again on the veth without a
# bottleneck, 50 pings 100 ms apart at once and again after --idle-after seconds idle (30),
# each block's loss and average, with the rise of the hub's entrance drops for the tunnel.
# Needs root.
#   bench/latency.sh [--front nginx|caddy|apache2|haproxy] [--seconds N] [--rates "5 20 100"]
#                    [--host-lowat BYTES] [--idle-after N] [--cc cubic|bbr] [--segments one|whole]
#                    path/to/vell-ducto [path/to/another/vell-ducto]
# Each path (direct, and each executable's tunnel) takes about rates * (2 * seconds + 3)
# + 2 * seconds + 4 * (idle-after + 10) seconds: with the defaults about 4 min 15 s, so 8.5 min
# for one executable and 13 for two; --rates "20" takes about 7 min.
# --host-lowat sets net.ipv4.tcp_notsent_lowat in both namespaces, as docs/hub.md advises hosts.
# --cc sets the congestion control of both hosts' routes and of iperf3 (cubic unless told).
# --segments one (the default) makes the link pass one packet at a time, as a router's slow link
# does; whole lets TCP's segmentation bundles (GSO, up to 64 KB) through the bottleneck as one,
# as the lab did before: then a ping waits behind a whole bundle of the tunnel's TCP, which
# WireGuard's own UDP never sends.
# With a second executable, its tunnel is measured in the same run too and compared with the
# first's (the first is "before", the second "after").
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
front=nginx secs=10 rates="5 20 100" lowat="" idle_after=30 cc=cubic segments=one
while [ $# -gt 0 ]; do
  case $1 in
    --front) front=$2; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --host-lowat) lowat=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    --idle-after) idle_after=$2; shift 2 ;;
    --segments) segments=$2; shift 2 ;;
    *) break ;;
  esac
done
bins=()
for b in "${@:-$here/build/vell-ducto}"; do bins+=("$(realpath "$b")"); done
case $cc in
  cubic | bbr) ;;
  *) echo "--cc: cubic or bbr, not $cc"; exit 2 ;;
esac
# BBR is a module on Debian's kernels; a route may only name one that is loaded.
grep -qw "$cc" /proc/sys/net/ipv4/tcp_available_congestion_control || modprobe "tcp_$cc" 2>/dev/null
grep -qw "$cc" /proc/sys/net/ipv4/tcp_available_congestion_control ||
  { echo "cannot run: $cc is not available on this kernel"; exit 1; }
export LAB_FRONT=$front
source "$here/tests/lab/wg_lab.sh"
reason=$(lab_skip_reason)
[ -z "$reason" ] || { echo "cannot run: $reason"; exit 1; }
{ command -v iperf3 && command -v tc; } >/dev/null || { echo "cannot run: needs iperf3 and tc"; exit 1; }
trap 'lab_down' EXIT

# A network namespace takes its default congestion control from the host and may not change it
# to one the host does not allow, so the congestion control is set on the routes instead: the veth's and
# loopback's before anything starts, WireGuard's once it is up and before iperf3 runs.
cc_route() {  # cc_route NS ROUTE...: the route as it stands, with the chosen congestion control
  local ns=$1; shift
  ip -n "$ns" route replace "$@" congctl "$cc"
}
lab_on_namespaces() {
  local ns side
  for side in A B; do
    ns=$(eval echo \$NS_$side)
    cc_route "$ns" local 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.1
    cc_route "$ns" local 127.0.0.0/8 dev lo table local proto kernel scope host src 127.0.0.1
  done
  cc_route "$NS_A" 10.213.7.0/24 dev "vdvA$LAB_ID" proto kernel scope link src 10.213.7.1
  cc_route "$NS_B" 10.213.7.0/24 dev "vdvB$LAB_ID" proto kernel scope link src 10.213.7.2
  if [ -n "$lowat" ]; then
    for ns in "$NS_A" "$NS_B"; do
      ip netns exec "$ns" sysctl -qw net.ipv4.tcp_notsent_lowat="$lowat"
    done
  fi
}
cc_inside() {
  cc_route "$NS_A" 10.213.8.0/24 dev "$WG_A" proto kernel scope link src 10.213.8.1
  cc_route "$NS_B" 10.213.8.0/24 dev "$WG_B" proto kernel scope link src 10.213.8.2
}

limit() {  # limit MBIT: the bottleneck on both ends of the veth
  local ns dev
  for ns in A B; do
    [ $ns = A ] && dev=vdvA$LAB_ID || dev=vdvB$LAB_ID
    ip netns exec "$(eval echo \$NS_$ns)" tc qdisc replace dev "$dev" root tbf \
      rate "$1mbit" burst 64kb latency 20ms
    # A router's slow link passes one packet at a time; tbf alone would let a TCP sender's
    # segmentation bundle (up to 64 KB) through at once, with a ping waiting behind all of it.
    if [ "$segments" = one ]; then
      ip netns exec "$(eval echo \$NS_$ns)" ip link set dev "$dev" gso_max_segs 1
    fi
  done
}

# A reply that never comes is the failure people notice first, so the loss counts every ping
# sent; the average covers only those that came back ("-" when none did).
ping_stats() {  # ping_stats COUNT INTERVAL: "avg_ms loss_percent" across WireGuard
  ip netns exec "$NS_B" ping -c "$1" -i "$2" -q 10.213.8.1 2>/dev/null | awk '
    / packets transmitted, / { sent = $1; got = $4 }
    /^rtt / { split($4, t, "/"); avg = t[2] }
    END { if (sent > 0) printf "%s %.1f\n", (avg == "" ? "-" : avg), 100 * (sent - got) / sent
          else print "- -" }'
}

loaded() {  # loaded [-R]: "mbps ping_ms ping_loss" with iperf3 filling one direction
  local out="$LAB_DIR/iperf.$$" ping
  ip netns exec "$NS_B" timeout $((secs + 20)) iperf3 -c 10.213.8.1 -C "$cc" -t "$secs" -f m "$@" \
    >"$out" 2>&1 &
  local pid=$!
  sleep 2  # past slow start, into the standing state
  ping=$(ping_stats $(((secs - 3) * 10)) 0.1)
  wait $pid
  echo "$(awk '/receiver/ {print $7}' "$out") ${ping:-- -}"
}

unlimit() {  # the plain veth again, without the bottleneck
  ip netns exec "$NS_A" tc qdisc del dev "vdvA$LAB_ID" root 2>/dev/null
  ip netns exec "$NS_B" tc qdisc del dev "vdvB$LAB_ID" root 2>/dev/null
}

hub_drops() {  # hub_drops MODE: the hub's entrance drops so far; "-" without a hub
  [ "$1" = tunnel ] || { echo -; return; }
  ip netns exec "$NS_A" curl -s -m 2 http://127.0.0.1:8086/metrics |
    awk '$1 == "vell_ducto_entrance_drops_total" { n = $2 } END { print (n == "" ? "-" : n) }'
}

rise() {  # rise BEFORE AFTER: how far a counter rose, "-" when either reading is missing
  if [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ ]]; then echo $(($2 - $1)); else echo -; fi
}

# Light traffic after a transfer: a tunnel must carry a few pings as well once the load is gone
# as before it came, both at once and after a pause. With the hub, the rise of its entrance drops
# over each block tells whether the pings were lost there.
light() {  # light MODE RATE DIRECTION: "L rate direction now_ms now_loss now_drops later_ms later_loss later_drops"
  local d0 d1 d2 d3 now later
  d0=$(hub_drops "$1"); now=$(ping_stats 50 0.1); d1=$(hub_drops "$1")
  sleep "$idle_after"
  d2=$(hub_drops "$1"); later=$(ping_stats 50 0.1); d3=$(hub_drops "$1")
  echo "L $2 $3 $now $(rise "$d0" "$d1") $later $(rise "$d2" "$d3")"
}

# The light-traffic step runs after the slowest rate's transfers and after a transfer with no
# bottleneck. The slowest rate keeps the tunnel's path full longest, and the plain veth gives the
# fastest transfer and the biggest burst at the entrance; between them they bracket the rates.
# Each step costs 2 * (10 s + the idle time), so one at every rate would triple the run. The hub
# is not restarted between steps, so a block also shows what earlier transfers left behind.
slow=$(tr ' ' '\n' <<<"$rates" | grep . | sort -n | head -n 1)

# Lines "T rate idle idle_loss up_mbps up_ping up_loss down_mbps down_ping down_loss", one per
# rate, and lines "L ..." from light.
measure() {  # measure MODE
  cc_inside
  ip netns exec "$NS_A" iperf3 -s -B 10.213.8.1 -D
  lab_wait_for 10 ip netns exec "$NS_A" bash -c 'exec 3<>/dev/tcp/10.213.8.1/5201'
  local r
  for r in $rates; do
    limit "$r"
    local idle up down
    idle=$(ping_stats 20 0.05)
    up=$(loaded)
    [ "$r" != "$slow" ] || light "$1" "$r" upload
    down=$(loaded -R)
    [ "$r" != "$slow" ] || light "$1" "$r" download
    echo "T $r ${idle:-- -} $up $down"
  done
  unlimit
  loaded >/dev/null
  light "$1" none upload
  loaded -R >/dev/null
  light "$1" none download
}
table() { sed -n 's/^T //p' <<<"$1"; }

results=()
names=("WireGuard over UDP")
lab_up direct "${bins[0]}" || exit 1
results+=("$(measure direct)")
lab_down
for i in "${!bins[@]}"; do
  lab_up tunnel "${bins[$i]}" || exit 1
  results+=("$(measure tunnel)")
  lab_down
  names+=("tunnel via $front${lowat:+, lowat $lowat}${bins[1]+ ($([ "$i" = 0 ] && echo before || echo after))}")
done
trap - EXIT

echo "congestion control in both hosts: $cc"
# Each ping average has its loss (per cent of pings sent) beside it.
row='%-30s %6s %8s %6s %9s %9s %6s %9s %9s %6s\n'
# shellcheck disable=SC2059  # the one format, kept in a variable, serves header and rows
printf "$row" "" "Mbit/s" "idle ms" "loss%" "up Mbit" "up ms" "loss%" "down Mbit" "down ms" "loss%"
for i in "${!results[@]}"; do
  while read -r r idle il um up ul dm dp dl; do
    # shellcheck disable=SC2059
    printf "$row" "${names[$i]}" "$r" "$idle" "$il" "$um" "$up" "$ul" "$dm" "$dp" "$dl"
  done < <(table "${results[$i]}")
done
echo
# Ratios of each tunnel against the direct path at each rate; with two executables, also the
# second against the first. The loss differences (A minus B, in percentage points) follow the
# ratios, so the line reads as before up to them.
ratios() {  # ratios LABEL A B: A / B per rate
  paste -d' ' <(echo "$2") <(echo "$3") | awk -v l="$1" '
    function ratio(a, b) { return b > 0 ? a / b : 0 }
    {
    printf "%-36s %4s Mbit/s: loaded ping up %.2f down %.2f, throughput up %.2f down %.2f, idle ping %.2f, loss up %+.1f down %+.1f idle %+.1f points\n",
      l, $1, ratio($5, $14), ratio($8, $17), ratio($4, $13), ratio($7, $16), ratio($2, $11),
      $6 - $15, $9 - $18, $3 - $12 }'
}
for i in "${!bins[@]}"; do
  ratios "${names[$((i + 1))]} / direct" "$(table "${results[$((i + 1))]}")" "$(table "${results[0]}")"
done
[ ${#bins[@]} -lt 2 ] || ratios "after / before" "$(table "${results[2]}")" "$(table "${results[1]}")"

echo
echo "Light traffic after a transfer: 50 pings 100 ms apart as iperf3 ends, and again after ${idle_after} s idle"
echo "(Mbit/s none: the veth without a bottleneck; drops: the rise of the hub's vell_ducto_entrance_drops_total over the block)"
lrow='%-30s %6s %9s %8s %6s %6s %8s %6s %6s\n'
# shellcheck disable=SC2059
printf "$lrow" "" "Mbit/s" "after" "now ms" "loss%" "drops" "+${idle_after}s ms" "loss%" "drops"
for i in "${!results[@]}"; do
  while read -r r dir nm nl nd lm ll ld; do
    # shellcheck disable=SC2059
    printf "$lrow" "${names[$i]}" "$r" "$dir" "$nm" "$nl" "$nd" "$lm" "$ll" "$ld"
  done < <(sed -n 's/^L //p' <<<"${results[$i]}")
done
