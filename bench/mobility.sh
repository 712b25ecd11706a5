#!/usr/bin/env bash
# What a change of the machine's network costs: WireGuard through the tunnel against WireGuard
# straight over UDP, each case in its own namespace lab (bench/mobility_lab.sh): a hub host with
# wireguard-go, the hub and nginx with docs/nginx.conf, and a peer host with wireguard-go and the
# client, joined by two uplinks, A and B. UDP is dropped on both uplinks for the tunnel and
# allowed for WireGuard over UDP. The peer pings the hub host across WireGuard every 100 ms (every
# second in the nearly idle cases) with ping -D, which stamps each reply as it arrives; the
# bench stamps its own events with the same clock. Needs root.
#   bench/mobility.sh [--bin PATH] [--only CASE[,CASE]] [--runs N] [--jobs N] [--keep]
# --bin is the executable (build/vell-ducto unless given), --runs repeats every case (1), --jobs
# bounds the labs at once (all the cases of all runs unless given, at most 60), --keep keeps each
# lab's files (logs of ping, the client, the hub) in the folder it names. The bench is
# light on CPU (a few pings a second per lab), so its labs run side by side without disturbing
# each other: a run takes as long as its longest case, about 4 minutes (the 200 s suspend).
#
# The cases (names for --only); "path dead" below means the hub host drops every packet of
# uplink A both ways, without a word (no RST, no ICMP), and "the route" is the peer's default:
#   roam         the default route goes from A to B and A's address is deleted
#   dead         A's path dies and the default route goes to B (A keeps its address)
#   dead-idle    the same, one ping a second
#   forget       a middlebox forgets the tunnel's connection: the hub host drops its 4-tuple
#                only, new connections pass (tunnel only: plain UDP has no connection)
#   forget-idle  the same, one ping a second
#   black20, black150   A's path dead for 20 s or 150 s, then back; the kernel says nothing
#   link20, link150     A's link down for 20 s or 150 s (the kernel drops its routes), then up
#                and the default route back, as a network manager puts it
#   suspend200   the client, the peer's wireguard-go and ping stopped (SIGSTOP) for 200 s with
#                A's path dead, then path back and all continued (SIGCONT). What this does not
#                show: a stopped process sees no jump between the boot-time and the monotonic
#                clock, as a machine waking from sleep does (a time namespace's offsets cannot
#                change once a process is in it), so a client's wake-up detection is not
#                exercised; what it shows is the hub's idle limit (180 s) passing while the peer
#                is away, its timers running late, and WireGuard's handshake at resume.
#   full         a full tunnel: wg-quick up (wireguard-go) with AllowedIPs = 0.0.0.0/0, ::/0
#                and no routing step of its own, after the client has connected; then the
#                roam above; then wg-quick down, A's address and route put back, and ip rule,
#                ip route (every table, both families) and nft's tables compared with before up
# What is measured: "gap", the longest time between two replies from the last one before the
# event until the case ends (a gap near the ping interval means no loss); "back", the time from
# the path's return (or the resume) to the first reply after it; for "full", "up" is the time
# from wg-quick up to the first reply. A case ends once the replies have flowed without a gap for
# 3 s (5 s at one ping a second), or at its bound, after which no reply is "never": 120 s after
# the event for gaps, 60 s after the return for "back", 20 s for "up", 60 s for the full
# tunnel's roam. Each figure is given for both, with the tunnel's minus WireGuard's, then the
# lines the client logged during each of its cases (stamped from the event), which say what
# ended its connection.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/vell-ducto only="" runs=1 jobs="" keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bench/mobility.sh [--bin PATH] [--only CASE[,CASE]] [--runs N] [--jobs N] [--keep]" >&2
       exit 2 ;;
  esac
done
all_cases="roam dead dead-idle forget forget-idle black20 black150 link20 link150 suspend200 full"
cases=${only//,/ }
cases=${cases:-$all_cases}
for c in $cases; do
  [[ " $all_cases " == *" $c "* ]] || { echo "--only: no case $c (cases: $all_cases)" >&2; exit 2; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "--runs: a count, not $runs" >&2; exit 2; }
[ -z "$jobs" ] || [[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "--jobs: a count, not $jobs" >&2; exit 2; }
given=$bin
bin=$(realpath "$bin" 2>/dev/null) || bin=""
[ -x "$bin" ] || { echo "cannot run: no executable at $given" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "cannot run: needs root"; exit 1; }
[ -c /dev/net/tun ] || { echo "cannot run: no /dev/net/tun"; exit 1; }
for t in ip nft wireguard-go wg wg-quick nginx openssl ss ping; do
  command -v "$t" >/dev/null || { echo "cannot run: missing $t"; exit 1; }
done
source "$here/bench/mobility_lab.sh"

RUN_DIR=$(mktemp -d /tmp/vell-mobility.XXXXXX)
ML_REGISTRY=$RUN_DIR/labs  # every lab's names, for the sweep on the way out
: >"$ML_REGISTRY"
bench_id=$(($$ % 100000))

# ---- one case in one lab (runs in a job of its own) ----

now() { NOW=${EPOCHREALTIME/./}; }  # microseconds, the unit of ping -D's stamps without the dot
nap() { sleep "$1" & NAP=$!; wait "$NAP"; NAP=""; }  # a sleep that a TERM cuts short

# ping across WireGuard; ping_poll reads what it wrote since and keeps LAST_REPLY (the latest
# reply's stamp) and STREAK (the first reply since the last gap longer than GAP_US).
ping_start() {  # ping_start INTERVAL
  if [ "$1" = 1 ]; then GAP_US=2500000 STEADY_US=5000000; else GAP_US=500000 STEADY_US=3000000; fi
  : >"$ML_DIR/ping.log"
  ip netns exec "$NS_P" ping -D -n -i "$1" "$NET_W.1" >>"$ML_DIR/ping.log" 2>&1 &
  PING_PID=$!
  exec {PING_FD}<"$ML_DIR/ping.log"
  PING_PART="" LAST_REPLY=0 STREAK=0
}
ping_poll() {
  local l s
  while IFS= read -r -u "$PING_FD" l; do
    l=$PING_PART$l PING_PART=""
    [[ $l == "["*"] "*" bytes from "* ]] || continue
    s=${l%%]*} s=${s#[} s=${s/./}
    [ $((s - LAST_REPLY)) -le "$GAP_US" ] || STREAK=$s
    LAST_REPLY=$s
  done
  PING_PART=$PING_PART$l
}
ping_stop() {
  mark end
  kill -CONT "$PING_PID" 2>/dev/null; kill -TERM "$PING_PID" 2>/dev/null
  wait "$PING_PID" 2>/dev/null
  exec {PING_FD}<&-
}
# Waits until FROM + MIN has passed, a reply has come since FROM and the replies have flowed
# without a gap for the steady stretch, or until FROM + BOUND; fails at the bound.
await_steady() {  # await_steady FROM_US MIN_S BOUND_S
  local min=$(($1 + $2 * 1000000)) bound=$(($1 + $3 * 1000000))
  while :; do
    ping_poll; now
    if [ "$NOW" -ge "$min" ] && [ "$LAST_REPLY" -ge "$1" ] &&
      [ $((NOW - LAST_REPLY)) -le "$GAP_US" ] && [ $((NOW - STREAK)) -ge "$STEADY_US" ]; then
      return 0
    fi
    [ "$NOW" -lt "$bound" ] || return 1
    sleep 0.2
  done
}
# The ping running and answered, then steady, before the event.
ping_ready() {  # ping_ready INTERVAL
  ping_start "$1"; now
  local t0=$NOW
  await_steady "$t0" 0 20 || { echo "error no steady reply before the event"; return 1; }
}
replies() { sed -n 's/^\[\([0-9]*\)\.\([0-9]*\)\] .* bytes from .*/\1\2/p' "$ML_DIR/ping.log"; }
# The longest gap between replies from the last one before T to the end of the case (the
# stretch after the last reply included), in seconds; "never" with no reply after T.
gap_since() {  # gap_since T_US END_US
  replies | awk -v t="$1" -v end="$2" '
    $1 < t { prev = $1; next }
    { if (prev != "" && $1 - prev > max) max = $1 - prev; prev = $1; after = 1 }
    END { if (!after) { print "never"; exit }
          if (end - prev > max) max = end - prev
          printf "%.2f\n", max / 1e6 }'
}
back_after() {  # back_after T_US: seconds from T to the first reply after it, or "never"
  replies | awk -v t="$1" '$1 >= t { printf "%.2f\n", ($1 - t) / 1e6; found = 1; exit }
    END { if (!found) print "never" }'
}
mark() { now; echo "$NOW" >"$ML_DIR/$1"; }  # the event's time, for the client's lines

dead_on() { ip netns exec "$NS_H" nft -f - <<NFT
add rule inet vdpath in iifname "hA" drop
add rule inet vdpath out oifname "hA" drop
NFT
}
dead_off() { ip netns exec "$NS_H" nft flush table inet vdpath || echo "error the path stayed dead"; }
roam() {
  ip -n "$NS_P" route replace default via "$NET_B.1" dev upB
  ip -n "$NS_P" addr del "$NET_A.2/24" dev upA
}
route_back() {  # A's default route again, as a network manager puts it once the link is up
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    ip -n "$NS_P" route replace default via "$NET_A.1" dev upA 2>/dev/null && return 0
    sleep 0.05
  done
  echo "error cannot put the default route back"
}
pids_of() {  # pids_of NS COMM: the lab's processes of that name (the namespace is the lab's own)
  local p
  for p in $(ip netns pids "$1"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$2" ] && echo "$p"
  done
}

case_gap() {  # case_gap MODE INTERVAL EVENT...: the longest gap around EVENT
  ping_ready "$2" || return
  local t0 end min=5
  [ "$2" != 1 ] || min=10
  mark t0; t0=$NOW
  "${@:3}"
  await_steady "$t0" "$min" 120; now; end=$NOW
  ping_stop
  echo "gap $(gap_since "$t0" "$end")"
}
forget() {  # the tunnel's connection dropped by its 4-tuple at the hub host, both ways
  local l p
  l=$(ip netns exec "$NS_P" ss -Htn state established "( dport = :8443 )" | awk '{print $3}' | head -n 1)
  p=${l##*:} l=${l%:*}
  [ -n "$p" ] || { echo "error no connection of the client"; return 1; }
  ip netns exec "$NS_H" nft -f - <<NFT
add rule inet vdpath in ip saddr $l tcp sport $p ip daddr $HUB tcp dport 8443 drop
add rule inet vdpath out ip daddr $l tcp dport $p ip saddr $HUB tcp sport 8443 drop
NFT
}
dead_roam() { dead_on; ip -n "$NS_P" route replace default via "$NET_B.1" dev upB; }

case_back() {  # case_back MODE KIND SECONDS: a black-out, the first reply after it ends
  ping_ready 0.1 || return
  local tb
  mark t0
  if [ "$2" = black ]; then dead_on; else ip -n "$NS_P" link set upA down; fi
  nap "$3"
  if [ "$2" = black ]; then dead_off; else ip -n "$NS_P" link set upA up; route_back; fi
  now; tb=$NOW
  await_steady "$tb" 0 60
  ping_stop
  echo "back $(back_after "$tb")"
}

case_suspend() {  # case_suspend MODE SECONDS
  ping_ready 0.1 || return
  local stopped tb
  stopped="$(pids_of "$NS_P" wireguard-go) $PING_PID"
  [ "$1" = tunnel ] && stopped="$stopped $(cat "$ML_DIR/client.pid")"
  mark t0
  dead_on
  # shellcheck disable=SC2086  # a list of process ids
  kill -STOP $stopped || echo "error not all of $stopped stopped"
  nap "$2"
  dead_off; now; tb=$NOW
  # shellcheck disable=SC2086
  kill -CONT $stopped || echo "error not all of $stopped continued"
  await_steady "$tb" 0 60
  ping_stop
  echo "back $(back_after "$tb")"
}

snapshot() {  # the peer host's rules, routes and nft tables, sorted
  ip netns exec "$NS_P" bash -c 'ip rule; ip -6 rule; ip route show table all
    ip -6 route show table all; nft list tables' | sort
}
case_full() {  # case_full MODE
  local conf=$ML_DIR/full/$WG_P.conf tu t0 end up rc
  mkdir -p "$ML_DIR/full"
  (umask 077; ml_peer_conf "$1" "0.0.0.0/0, ::/0" >"$conf")
  if [ "$1" = tunnel ]; then
    ml_wait_for 10 bash -c "[ -n \"\$(ip netns exec $NS_P ss -Htn state established '( dport = :8443 )')\" ]" ||
      echo "error the client did not connect before wg-quick up"
  fi
  # The uplinks' IPv6 link-local addresses and routes come once duplicate detection is done.
  ml_wait_for 10 bash -c "[ -z \"\$(ip -n $NS_P -6 addr show tentative)\" ] &&
    [ \$(ip -n $NS_P -6 addr show scope link | grep -c inet6) -ge 2 ]"
  snapshot >"$ML_DIR/before.snap"
  mark t0; tu=$NOW
  ip netns exec "$NS_P" env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go wg-quick up "$conf" \
    >"$ML_DIR/wg-quick-up.log" 2>&1 || echo "error wg-quick up failed: $(tail -n 1 "$ML_DIR/wg-quick-up.log")"
  ping_start 0.1
  if await_steady "$tu" 0 20; then
    up=$(back_after "$tu")
    echo "up $up"
    mark t1; t0=$NOW
    roam
    await_steady "$t0" 5 60; now; end=$NOW
    echo "roam $(gap_since "$t0" "$end")"
  else
    echo "up $(back_after "$tu")"
    echo "roam -"
    roam
  fi
  ping_stop
  ip netns exec "$NS_P" wg-quick down "$conf" >"$ML_DIR/wg-quick-down.log" 2>&1; rc=$?
  ip -n "$NS_P" addr add "$NET_A.2/24" dev upA
  route_back
  snapshot >"$ML_DIR/after.snap"
  if [ $rc != 0 ]; then
    echo "down failed($rc)"
  elif cmp -s "$ML_DIR/before.snap" "$ML_DIR/after.snap"; then
    echo "down same"
  else
    echo "down differs"
  fi
  diff "$ML_DIR/before.snap" "$ML_DIR/after.snap" | grep '^[<>]' | head -n 6 | sed 's/^/note /'
}

run_case() {  # run_case CASE MODE: result lines "MEASURE VALUE" on standard output
  case $1 in
    roam) case_gap "$2" 0.1 roam ;;
    dead) case_gap "$2" 0.1 dead_roam ;;
    dead-idle) case_gap "$2" 1 dead_roam ;;
    forget) case_gap "$2" 0.1 forget ;;
    forget-idle) case_gap "$2" 1 forget ;;
    black20) case_back "$2" black 20 ;;
    black150) case_back "$2" black 150 ;;
    link20) case_back "$2" link 20 ;;
    link150) case_back "$2" link 150 ;;
    suspend200) case_suspend "$2" 200 ;;
    full) case_full "$2" ;;
  esac
}

task() {  # task DIR SLOT ID CASE MODE, in a job of its own
  ML_DIR=$1 NAP="" PING_PID=""
  ml_names "$2" "$3"
  trap '[ -z "$NAP" ] || kill "$NAP" 2>/dev/null; ml_down; exit 143' TERM
  trap 'ml_down' EXIT
  local full=""
  [ "$4" = full ] && full=full
  if ml_up "$5" "$bin" $full >"$ML_DIR/lab.log" 2>&1; then
    run_case "$4" "$5" >"$ML_DIR/res" 2>>"$ML_DIR/lab.log"
  else
    echo "error the lab did not come up: $(grep '^lab:' "$ML_DIR/lab.log" | tail -n 1)" >"$ML_DIR/res"
  fi
  # What the client logged, before the lab goes.
  [ -f "$ML_DIR/client.log" ] && cp "$ML_DIR/client.log" "$ML_DIR/client.kept"
}

# ---- the pool of jobs ----

tasks=()  # "RUN CASE MODE"
for r in $(seq 1 "$runs"); do
  for c in $cases; do
    for m in direct tunnel; do
      [[ $m == direct && $c == forget* ]] && continue
      tasks+=("$r $c $m")
    done
  done
done
[ -n "$jobs" ] || jobs=${#tasks[@]}
[ "$jobs" -le 60 ] || jobs=60  # the lab's addresses have room for 60 at once

declare -A slot_pid=()  # slot -> the job's process id
stop_all() {
  local s p
  for s in "${!slot_pid[@]}"; do kill -TERM "${slot_pid[$s]}" 2>/dev/null; done
  for s in "${!slot_pid[@]}"; do
    p=${slot_pid[$s]}
    for _ in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  slot_pid=()
}
sweep() {  # whatever a job left, by the registry of its lab's names
  local a b c d
  while read -r a b c d; do
    if ip netns list | grep -qw -e "$a" -e "$b"; then ml_sweep "$a" "$b" "$c" "$d"; fi
  done <"$ML_REGISTRY"
  if [ -n "$keep" ]; then echo "the labs' files are kept in $RUN_DIR" >&2; else rm -rf "$RUN_DIR"; fi
}
trap 'echo "stopped: cleaning up" >&2; exit 130' INT TERM
trap 'stop_all; sweep' EXIT

echo "mobility bench: $bin, cases: $cases, runs: $runs, $jobs labs at once" >&2
next=0 done_count=0
while [ "$done_count" -lt ${#tasks[@]} ]; do
  for s in "${!slot_pid[@]}"; do
    if ! kill -0 "${slot_pid[$s]}" 2>/dev/null; then
      wait "${slot_pid[$s]}" 2>/dev/null
      unset "slot_pid[$s]"
      done_count=$((done_count + 1))
    fi
  done
  while [ "$next" -lt ${#tasks[@]} ] && [ ${#slot_pid[@]} -lt "$jobs" ]; do
    for s in $(seq 0 59); do [ -z "${slot_pid[$s]:-}" ] && break; done
    read -r r c m <<<"${tasks[$next]}"
    d=$RUN_DIR/$r.$c.$m
    mkdir -p "$d"
    task "$d" "$s" "${bench_id}t$next" "$c" "$m" &
    slot_pid[$s]=$!
    next=$((next + 1))
  done
  sleep 0.5
done

# ---- the table ----

value() {  # value RUN CASE MODE MEASURE
  local f=$RUN_DIR/$1.$2.$3/res
  [ -f "$f" ] || { echo "-"; return; }
  awk -v m="$4" '$1 == m { $1 = ""; sub(/^ /, ""); print; found = 1; exit }
    $1 == "error" { err = 1 } END { if (!found) print (err ? "error" : "-") }' "$f"
}
measures() {  # the measures of a case
  case $1 in
    black* | link* | suspend*) echo back ;;
    full) echo "up roam down" ;;
    *) echo gap ;;
  esac
}
diff_of() {  # diff_of TUNNEL DIRECT
  if [[ $1 =~ ^[0-9.]+$ && $2 =~ ^[0-9.]+$ ]]; then
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.2f\n", a - b }'
  elif [ "$1" = never ]; then echo never
  else echo -
  fi
}
w=$((runs * 7 + 2))
[ $w -ge 20 ] || w=20
row="%-12s %-6s %-${w}s %-${w}s %s\n"
echo "outage in seconds, one figure per run (gap: longest time between replies, the ping interval"
echo "when nothing was lost: 0.1 s, 1 s in the -idle cases; back: first reply after the path"
echo "returns; never: none within the case's bound); tunnel - direct per run"
echo
# shellcheck disable=SC2059  # the one format, kept in a variable, serves header and rows
printf "$row" case measure "WireGuard over UDP" "through the tunnel" "tunnel - direct"
for c in $cases; do
  for m in $(measures "$c"); do
    dv="" tv="" df=""
    for r in $(seq 1 "$runs"); do
      d=$(value "$r" "$c" direct "$m") t=$(value "$r" "$c" tunnel "$m")
      [[ $c == forget* ]] && d=-
      dv="$dv $d" tv="$tv $t" df="$df $(diff_of "$t" "$d")"
    done
    # shellcheck disable=SC2059
    printf "$row" "$c" "$m" "${dv# }" "${tv# }" "${df# }"
  done
done

echo
echo "What the client logged in each case (seconds from the event; at most 6 lines)"
for r in $(seq 1 "$runs"); do
  for c in $cases; do
    d=$RUN_DIR/$r.$c.tunnel
    echo "-- $c, run $r"
    grep -h -e '^error ' -e '^note ' "$d/res" "$RUN_DIR/$r.$c.direct/res" 2>/dev/null | sed 's/^/   bench: /'
    { [ -f "$d/client.kept" ] && [ -f "$d/t0" ] && [ -f "$d/end" ]; } || continue
    awk -v t="$(cat "$d/t0")" -v end="$(cat "$d/end")" '{ s = $1; sub(/\./, "", s) }
      s + 0 >= t - 500000 && s + 0 <= end + 0 { $1 = ""; l = substr($0, 2)
        sub(/^vell-ducto: [0-9\/]+ [0-9:]+ /, "", l)  # the log stamps whole seconds only
        lines[++n] = sprintf("   %+7.2f %s", (s - t) / 1e6, l) }
      END { for (i = 1; i <= n; i++)
              if (n <= 6 || i <= 4 || i > n - 2) print lines[i]
              else if (i == 5) printf "   ... %d more\n", n - 6
            if (!n) print "   (nothing)" }' "$d/client.kept"
  done
done
