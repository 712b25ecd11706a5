#!/usr/bin/env bash
# Where the tunnel's processes sleep and wake while iperf3 fills it: for the client, the hub, the
# web server in front (nginx) and both wireguard-go, per MB carried, the context switches and the
# system calls each makes (perf stat, counting only), and with --sizes what those calls return
# (perf record of their exits: datagrams per recvmmsg/sendmmsg, bytes per read and write, how
# often a call finds nothing), or with --cpu where each spends its CPU time (perf record of
# cpu-clock: the symbols above 1.5 %, kernel and user). Needs root and perf.
#   bench/wakes.sh [--cores N | --cpus LIST] [--seconds N] [--dir up|down] [--sizes | --cpu]
#                  [--bin PATH] [--mode tunnel|direct]
# The measuring window is iperf3's run less its first and last second. Up is from the client's
# side to the hub's. With WAKES_PRELOAD set to a shared object, the client, the hub and nginx
# start with it preloaded (for trying socket settings without a rebuild).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/vell-ducto secs=8 dir=up sizes=0 cores="" cpus="" mode=tunnel
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --sizes) sizes=1; shift ;;
    --cpu) sizes=2; shift ;;
    --bin) bin=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    *) echo "unknown argument $1"; exit 2 ;;
  esac
done
bin=$(realpath "$bin")
if [ -n "$cores" ] && [ -z "$cpus" ]; then
  n=$(nproc --all)
  cpus="$((n - cores))-$((n - 1))"
fi
if [ -n "$cpus" ] && [ "${VELL_BENCH_PINNED:-}" != "$cpus" ]; then
  again=(--cpus "$cpus" --seconds "$secs" --dir "$dir" --bin "$bin" --mode "$mode")
  [ $sizes != 1 ] || again+=(--sizes)
  [ $sizes != 2 ] || again+=(--cpu)
  VELL_BENCH_PINNED=$cpus exec taskset -c "$cpus" "$0" "${again[@]}"
fi
source "$here/tests/lab/wg_lab.sh"
reason=$(lab_skip_reason)
[ -z "$reason" ] || { echo "cannot run: $reason"; exit 1; }
command -v perf >/dev/null || { echo "cannot run: missing perf"; exit 1; }
wrappers=""
trap 'lab_down; [ -z "$wrappers" ] || rm -rf "$wrappers"' EXIT

# The preload reaches only the processes of the path, not the lab's tools.
if [ -n "${WAKES_PRELOAD:-}" ]; then
  wrappers=$(mktemp -d /tmp/vell-wakes.XXXXXX)
  printf '#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' "$WAKES_PRELOAD" "$bin" > "$wrappers/$(basename "$bin")"
  printf '#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' "$WAKES_PRELOAD" "$(command -v nginx)" \
    > "$wrappers/nginx"
  chmod +x "$wrappers"/*
  bin=$wrappers/$(basename "$bin")
  export PATH=$wrappers:$PATH
fi
lab_up "$mode" "$bin" 2>/dev/null || { echo "the lab did not come up"; exit 1; }

calls="recvmmsg sendmmsg recvmsg sendmsg read write readv writev recvfrom sendto epoll_wait epoll_pwait"
events=context-switches,cpu-clock
for c in $calls; do events+=,syscalls:sys_enter_$c; done

# The path's processes: "pid role", the tunnel's executable named client or hub by namespace and
# nginx's master left out (it only waits).
roles() {
  local side ns pid comm
  for side in A B; do
    ns=$(eval echo \$NS_$side)
    for pid in $(ip netns pids "$ns"); do
      comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
      case $comm in
        vell-ducto*) [ $side = A ] && comm=hub || comm=client ;;
        nginx) grep -q "master" "/proc/$pid/cmdline" 2>/dev/null && continue ;;
        wireguard-go) comm=wg$side ;;
        *) continue ;;
      esac
      echo "$pid $comm"
    done
  done
}
wg_bytes() {  # the bytes WireGuard's device on the client's side has sent and received
  ip -n "$NS_B" -s -j link show dev "$WG_B" | python3 -c '
import json, sys
s = json.load(sys.stdin)[0]["stats64"]
print(s["tx"]["bytes"] + s["rx"]["bytes"])'
}

ip netns exec "$NS_A" timeout $((secs + 30)) iperf3 -s -B 10.213.8.1 >/dev/null 2>&1 &
server=$!
lab_wait_for 10 ip netns exec "$NS_A" bash -c 'exec 3<>/dev/tcp/10.213.8.1/5201'
rev=()
[ "$dir" = up ] || rev=(-R)
ip netns exec "$NS_B" iperf3 -c 10.213.8.1 -t "$secs" -f m "${rev[@]}" >"$LAB_DIR/iperf.out" 2>&1 &
client=$!
sleep 1
window=$((secs - 2))
work=$LAB_DIR/wakes
mkdir -p "$work"
switches() {  # switches PID: "voluntary nonvoluntary" of all its threads, from /proc
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches:/ { v += $2 } /^nonvoluntary_ctxt_switches:/ { n += $2 } END { print v + 0, n + 0 }'
}
roles > "$work/roles"
while read -r pid role; do echo "$role $(switches "$pid")"; done < "$work/roles" > "$work/sw0"
b0=$(wg_bytes)
perfs=()
while read -r pid role; do
  if [ $sizes = 2 ]; then
    perf record -q -g -e cpu-clock -F 2000 -p "$pid" -o "$work/$role.data" -- sleep "$window" \
      >/dev/null 2>&1 &
  elif [ $sizes = 1 ]; then
    exits=""
    for c in $calls; do exits+="${exits:+,}syscalls:sys_exit_$c"; done
    perf record -q -e "$exits" -p "$pid" -o "$work/$role.data" -- sleep "$window" \
      >/dev/null 2>&1 &
  else
    perf stat -x, -e "$events" -p "$pid" -o "$work/$role.stat" -- sleep "$window" 2>/dev/null &
  fi
  perfs+=($!)
done < "$work/roles"
wait "${perfs[@]}"
b1=$(wg_bytes)
while read -r pid role; do echo "$role $(switches "$pid")"; done < "$work/roles" > "$work/sw1"
wait $client; kill $server 2>/dev/null; wait $server 2>/dev/null
mb=$(awk -v a="$b0" -v b="$b1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
echo "mode $mode, $dir, cores ${cpus:-all}: $(awk '/receiver/ {print $7, $8}' "$LAB_DIR/iperf.out"); window $window s, $mb MB through the client's WireGuard device (both ways)"
# Voluntary switches are sleeps; the others are preemptions, a sign of more busy threads than
# cores rather than of waiting.
echo "switches per MB from /proc (all threads), voluntary+preempted: $(awk -v mb="$mb" '
  FNR == NR { v0[$1] = $2; n0[$1] = $3; next }
  { printf "%s %.1f+%.1f  ", $1, ($2 - v0[$1]) / mb, ($3 - n0[$1]) / mb }' "$work/sw0" "$work/sw1")"

# WAKES_KEEP names a folder to keep perf's recordings in, for a closer look.
[ -z "${WAKES_KEEP:-}" ] || { mkdir -p "$WAKES_KEEP"; cp "$work"/*.data "$WAKES_KEEP"/ 2>/dev/null; }
if [ $sizes = 2 ]; then
  for f in "$work"/*.data; do
    echo "--- $(basename "$f" .data)"
    perf report -i "$f" --no-children --sort dso,sym --percent-limit 1.5 --stdio -g none \
      2>/dev/null | grep -v '^#' | grep -v '^$' | head -n 25
  done
elif [ $sizes = 0 ]; then
  echo "per MB carried (cpu: ms per MB; the calls are entries):"
  for f in "$work"/*.stat; do
    awk -F, -v role="$(basename "$f" .stat)" -v mb="$mb" '
      $3 ~ /context-switches/ { printf "%-8s switches %6.1f", role, $1 / mb }
      $3 ~ /cpu-clock/ { cpu = $1 }
      $3 ~ /sys_enter_/ { n = $3; sub(/.*sys_enter_/, "", n); if ($1 + 0 > 0) calls = calls sprintf(" %s %.1f", n, $1 / mb) }
      END { printf "  cpu %5.2f ms %s\n", cpu / mb, calls }' "$f"
  done
else
  echo "what each call returned: calls per MB, share that returned nothing (EAGAIN or 0), mean of the others"
  for f in "$work"/*.data; do
    perf script -i "$f" -F event,trace 2>/dev/null | python3 -c '
import collections, sys
role, mb = sys.argv[1], float(sys.argv[2])
calls = collections.defaultdict(list)
for line in sys.stdin:
    f = line.split()
    if len(f) < 2 or not f[0].startswith("syscalls:sys_exit_"):
        continue
    r = int(f[-1], 16)
    calls[f[0][len("syscalls:sys_exit_"):-1]].append(r - (1 << 64) if r >= 1 << 63 else r)
out = []
for name, rs in sorted(calls.items(), key=lambda kv: -len(kv[1])):
    got = sorted(r for r in rs if r > 0)
    mean = sum(got) / len(got) if got else 0
    median = got[len(got) // 2] if got else 0
    out.append("%s %.1f/MB empty %.0f%% mean %.1f median %d max %d" % (
        name, len(rs) / mb, 100 * (len(rs) - len(got)) / len(rs), mean, median, got[-1] if got else 0))
print("%-8s %s" % (role, "; ".join(out)))' "$(basename "$f" .data)" "$mb"
  done
fi
