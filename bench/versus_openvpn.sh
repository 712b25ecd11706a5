#!/usr/bin/env bash
# The tunnel against what users would pick in its place where UDP is blocked, OpenVPN in TCP
# mode, and against WireGuard straight over UDP, all in the same run on the namespace lab (a
# plain veth, no bottleneck): for each path iperf3 each way, the idle ping, the CPU seconds per
# GB carried and the context switches per MB carried of every process of the path in both
# namespaces, on the veth and again through a CONNECT proxy (tinyproxy, in the client's
# namespace). Then the ratios tunnel / direct WireGuard and tunnel / OpenVPN-TCP. Needs root.
#   bench/versus_openvpn.sh [--cores N | --cpus LIST] [--runs N] [--seconds N] [--no-proxy]
#                           [--bin PATH] [--baseline-bin PATH] [--paths "direct tunnel openvpn"]
# --cores N pins the whole lab (every process of every path, iperf3 too) to the last N cores,
# where parallel builds are least likely to be; --cpus names the cores (taskset's list). A fast
# link's throughput depends on the cores at hand; CPU per GB and switches per MB hold better.
# --baseline-bin adds a second tunnel row ("before", the --bin row being "after") to each run.
# One run takes about 30 s per path: the five by default about 2.5 min, seven with a baseline 3.5.
# CPU is utime+stime from /proc/PID/stat; context switches are voluntary+nonvoluntary summed
# over /proc/PID/task/*/status. Both are read just before and after each iperf3 run.
# OpenVPN runs in its point-to-point TLS mode with a PKI made here (a CA, a server and a client
# certificate), proto tcp, a tun device on each side and its default data cipher (negotiated;
# the log line is printed once) and tcp-nodelay, as its manual advises for TCP and as the tunnel
# does (without it OpenVPN carries half as much here, at 10 times the switches per MB). This
# kernel's data channel offload is not used (disable-dco). OVPN_OPTIONS adds options to both ends.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/vell-ducto baseline="" runs=1 secs=10 cores="" cpus="" proxy=1 paths="direct tunnel openvpn"
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --baseline-bin) baseline=$2; shift 2 ;;
    --no-proxy) proxy=0; shift ;;
    --paths) paths=$2; shift 2 ;;
    *) echo "unknown argument $1"; exit 2 ;;
  esac
done
bin=$(realpath "$bin")
[ -z "$baseline" ] || baseline=$(realpath "$baseline")

# Pinning: the script itself runs under taskset, so every process it starts inherits the set
# (ip netns exec, nginx's workers, wireguard-go's and the tunnel's threads, which size
# themselves by it).
if [ -n "$cores" ] && [ -z "$cpus" ]; then
  n=$(nproc --all)
  if [ "$cores" -lt 1 ] || [ "$cores" -gt "$n" ]; then echo "--cores: 1 to $n"; exit 2; fi
  cpus="$((n - cores))-$((n - 1))"
fi
if [ -n "$cpus" ] && [ "${VELL_BENCH_PINNED:-}" != "$cpus" ]; then
  again=(--cpus "$cpus" --runs "$runs" --seconds "$secs" --bin "$bin" --paths "$paths")
  [ -z "$baseline" ] || again+=(--baseline-bin "$baseline")
  [ $proxy = 1 ] || again+=(--no-proxy)
  VELL_BENCH_PINNED=$cpus exec taskset -c "$cpus" "$0" "${again[@]}"
fi

source "$here/tests/lab/wg_lab.sh"
reason=$(lab_skip_reason)
[ -z "$reason" ] || { echo "cannot run: $reason"; exit 1; }
for t in iperf3 openvpn python3 taskset; do
  command -v $t >/dev/null || { echo "cannot run: missing $t"; exit 1; }
done
[ $proxy = 0 ] || command -v tinyproxy >/dev/null || { echo "cannot run: missing tinyproxy"; exit 1; }
trap 'ovpn_down; lab_down' EXIT

PROXY_PORT=3128
# The proxy a network that blocks UDP would offer: in the client's namespace, CONNECT allowed
# to the two ports the paths use. Started before anything else, in every lab of a proxy run.
lab_on_namespaces() {
  [ "${WITH_PROXY:-0}" = 1 ] || return 0
  cat > "$LAB_DIR/tinyproxy.conf" <<CONF
Port $PROXY_PORT
Listen 127.0.0.1
Allow 127.0.0.1
ConnectPort 8443
ConnectPort 1194
Timeout 600
MaxClients 16
Syslog Off
LogLevel Warning
LogFile "$LAB_DIR/tinyproxy.log"
PidFile "$LAB_DIR/tinyproxy.pid"
CONF
  ip netns exec "$NS_B" tinyproxy -d -c "$LAB_DIR/tinyproxy.conf" >"$LAB_DIR/tinyproxy.out" 2>&1 &
  lab_wait_for 10 ip netns exec "$NS_B" bash -c "exec 3<>/dev/tcp/127.0.0.1/$PROXY_PORT" ||
    lab_log "tinyproxy did not listen"
  disown  # lab_down ends it with the namespace's other processes
}

# A static test PKI: a CA and a server and a client certificate signed by it.
ovpn_pki() {  # ovpn_pki DIR
  local d=$1 who
  mkdir -p "$d"
  (cd "$d" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -keyout ca.key -out ca.pem -subj /CN=bench-ca &&
    for who in server client; do
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout $who.key -out $who.csr -subj /CN=$who &&
      printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=%s\n' \
        "$([ $who = server ] && echo serverAuth || echo clientAuth)" > $who.ext &&
      openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile $who.ext -out $who.pem || return 1
    done) >"$d/openssl.log" 2>&1 || { cat "$d/openssl.log" >&2; return 1; }
}

OVPN_DIR=""
# OpenVPN-TCP between the lab's hosts (the lab's own WireGuard stays up, idle), inside it A is
# 10.213.9.1 and B 10.213.9.2. With WITH_PROXY=1 the client goes through the proxy.
ovpn_up() {
  lab_up direct "$bin" || return 1
  OVPN_DIR=$LAB_DIR/ovpn
  ovpn_pki "$OVPN_DIR" || return 1
  # shellcheck disable=SC2206  # OVPN_OPTIONS is words, for trying settings
  local common=(--dev-type tun --port 1194 --disable-dco --tcp-nodelay --verb 3 --ca "$OVPN_DIR/ca.pem" ${OVPN_OPTIONS:-})
  ip netns exec "$NS_A" openvpn "${common[@]}" --proto tcp-server --local 10.213.7.1 --tls-server \
    --dh none --cert "$OVPN_DIR/server.pem" --key "$OVPN_DIR/server.key" \
    --ifconfig 10.213.9.1 10.213.9.2 --dev ovpnA >"$OVPN_DIR/server.log" 2>&1 &
  echo $! > "$OVPN_DIR/server.pid"
  lab_wait_for 10 ip netns exec "$NS_A" bash -c 'exec 3<>/dev/tcp/10.213.7.1/1194' ||
    { cat "$OVPN_DIR/server.log" >&2; return 1; }
  local via=()
  [ "${WITH_PROXY:-0}" = 1 ] && via=(--http-proxy 127.0.0.1 "$PROXY_PORT")
  ip netns exec "$NS_B" openvpn "${common[@]}" --proto tcp-client --remote 10.213.7.1 1194 \
    "${via[@]}" --tls-client --remote-cert-tls server --cert "$OVPN_DIR/client.pem" \
    --key "$OVPN_DIR/client.key" --ifconfig 10.213.9.2 10.213.9.1 --dev ovpnB \
    >"$OVPN_DIR/client.log" 2>&1 &
  echo $! > "$OVPN_DIR/client.pid"
  lab_wait_for 20 ip netns exec "$NS_B" ping -c 1 -W 1 10.213.9.1 ||
    { lab_log "OpenVPN peers cannot reach each other"; tail "$OVPN_DIR"/*.log >&2; return 1; }
  [ -n "${OVPN_CIPHER_SHOWN:-}" ] ||
    { OVPN_CIPHER_SHOWN=1; grep -m1 -o "Data Channel: .*" "$OVPN_DIR/client.log" >&2; }
}
ovpn_down() {
  [ -n "$OVPN_DIR" ] && [ -d "$OVPN_DIR" ] || return 0
  local p
  for p in client server; do
    [ -f "$OVPN_DIR/$p.pid" ] && kill -TERM "$(cat "$OVPN_DIR/$p.pid")" 2>/dev/null
  done
  OVPN_DIR=""
}

# Every process of the lab but the measuring tools: "pid role ticks switches" per line. The role
# is the program's name, with the tunnel's executable named client or hub by its namespace.
procs() {
  local ns side pid comm
  for side in A B; do
    ns=$(eval echo \$NS_$side)
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
      case $comm in
        iperf3 | ping | bash | sleep | timeout | ip) continue ;;
        vell-ducto*) [ $side = A ] && comm=hub || comm=client ;;
      esac
      awk -v pid="$pid" -v role="$comm" '
        FNR == NR { sub(/^.*\) /, ""); split($0, f, " "); ticks = f[12] + f[13]; next }
        /^(non)?voluntary_ctxt_switches:/ { sw += $2 }
        END { print pid, role, ticks, sw + 0 }' "/proc/$pid/stat" /proc/"$pid"/task/*/status \
        2>/dev/null
    done
  done
}

# usage DIR BEFORE AFTER BYTES: "role cpu_s_per_GB switches_per_MB" per role
usage() {
  local tck
  tck=$(getconf CLK_TCK)
  awk -v tck="$tck" -v bytes="$3" '
    FNR == NR { t0[$1] = $3; s0[$1] = $4; next }
    { role = $2; dt = $3 - ($1 in t0 ? t0[$1] : 0); ds = $4 - ($1 in s0 ? s0[$1] : 0)
      cpu[role] += dt; sw[role] += ds }
    END { for (r in cpu) if (bytes > 0)
            printf "%s %.2f %.1f\n", r, cpu[r] / tck / (bytes / 1e9), sw[r] / (bytes / 1e6) }' \
    "$1" "$2"
}

iperf_run() {  # iperf_run TARGET [-R]: "bits_per_second bytes" as received
  ip netns exec "$NS_B" iperf3 -c "$1" -t "$secs" -J "${@:2}" 2>/dev/null | python3 -c '
import json, sys
try:
    e = json.load(sys.stdin)["end"]["sum_received"]
    print(e["bits_per_second"], e["bytes"])
except Exception:
    print(0, 0)'
}

# measure TARGET: lines "rate up|down mbit", "ping idle|warm ms" and "use up|down role cpu sw"
measure() {
  local target=$1 dir
  ip netns exec "$NS_A" timeout $((2 * secs + 60)) iperf3 -s -B "$target" >/dev/null 2>&1 &
  local server=$!
  lab_wait_for 10 ip netns exec "$NS_A" bash -c "exec 3<>/dev/tcp/$target/5201"
  for dir in up down; do
    local before after bps bytes
    before=$(mktemp "$LAB_DIR/procs.XXXX"); after=$(mktemp "$LAB_DIR/procs.XXXX")
    procs > "$before"
    local reverse=()
    [ $dir = up ] || reverse=(-R)
    read -r bps bytes < <(iperf_run "$target" "${reverse[@]}")
    procs > "$after"
    echo "rate $dir $(awk -v b="$bps" 'BEGIN { printf "%.0f", b / 1e6 }')"
    usage "$before" "$after" "$bytes" | sed "s/^/use $dir /"
    sleep 1  # the iperf3 server takes the next test once this one's sockets are gone
  done
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null
  echo "ping idle $(ip netns exec "$NS_B" ping -c 20 -i 0.05 -q "$target" 2>/dev/null |
    awk -F/ '/rtt/ {print $5}')"
  echo "ping warm $(ip netns exec "$NS_B" ping -c 500 -i 0.002 -q "$target" 2>/dev/null |
    awk -F/ '/rtt/ {print $5}')"
}

# Each path: name, how it comes up, where its far end answers, the roles that are its own.
declare -a P_NAME P_KIND P_BIN P_PROXY
addpath() {
  [[ " $paths " == *" $2 "* ]] || return 0
  P_NAME+=("$1"); P_KIND+=("$2"); P_BIN+=("$3"); P_PROXY+=("$4")
}
addpath "WireGuard over UDP" direct "$bin" 0
addpath "tunnel${baseline:+ (after)}" tunnel "$bin" 0
[ -z "$baseline" ] || addpath "tunnel (before)" tunnel "$baseline" 0
addpath "OpenVPN-TCP" openvpn "" 0
if [ $proxy = 1 ]; then
  addpath "tunnel${baseline:+ (after)} via proxy" tunnel "$bin" 1
  [ -z "$baseline" ] || addpath "tunnel (before) via proxy" tunnel "$baseline" 1
  addpath "OpenVPN-TCP via proxy" openvpn "" 1
fi
own_roles() {  # the processes that are the path itself, not WireGuard's or a proxy's
  case $1 in
    direct) echo wireguard-go ;;
    tunnel) echo "client hub ${LAB_FRONT:-nginx}" ;;
    openvpn) echo openvpn ;;
  esac
}

out=$(mktemp /tmp/vell-versus.XXXXXX)
echo "cores: ${cpus:-all} ($(nproc) usable); seconds per iperf3 run: $secs; runs: $runs"
for run in $(seq 1 "$runs"); do
  load=$(uptime | sed 's/^.*load average: //')
  echo "run $run: load average $load"
  echo "$run load $load" >> "$out"
  for i in "${!P_NAME[@]}"; do
    kind=${P_KIND[$i]}
    export WITH_PROXY=${P_PROXY[$i]}
    case $kind in
      direct) lab_up direct "$bin" 2>>"$out.err" || { cat "$out.err"; exit 1; }; target=10.213.8.1 ;;
      tunnel)
        if [ "$WITH_PROXY" = 1 ]; then
          export HTTPS_PROXY=http://127.0.0.1:$PROXY_PORT NO_PROXY=
        fi
        lab_up tunnel "${P_BIN[$i]}" 2>>"$out.err" || { cat "$out.err"; exit 1; }
        unset HTTPS_PROXY NO_PROXY
        [ "$WITH_PROXY" = 0 ] || grep -q "proxy for" "$LAB_DIR/client.log" ||
          { echo "the client did not take the proxy"; exit 1; }
        target=10.213.8.1 ;;
      openvpn) ovpn_up 2>>"$out.err" || { cat "$out.err"; exit 1; }; target=10.213.9.1 ;;
    esac
    measure "$target" | sed "s/^/$run $i $kind /" >> "$out"
    ovpn_down; lab_down
  done
done
trap - EXIT
[ -s "$out.err" ] && grep -h "Data Channel" "$out.err" | head -n 1
rm -f "$out.err"

# The table: one row per path and run; the CPU and switch columns are "up/down".
own_all() {  # own_all RUN PATH KIND DIR: "own_cpu own_sw all_cpu all_sw proxy_cpu breakdown"
  awk -v run="$1" -v p="$2" -v dir="$4" -v own=" $(own_roles "$3") " '
    $1 == run && $2 == p && $4 == "use" && $5 == dir {
      ac += $7; as += $8
      br = br sprintf(" %s %.2f/%.0f", $6, $7, $8)
      if (index(own, " " $6 " ")) { oc += $7; os += $8 }
      else if ($6 == "tinyproxy") pc += $7
    }
    END { printf "%.2f %.1f %.2f %.1f %.2f%s\n", oc, os, ac, as, pc, br }' "$out"
}
get() { awk -v run="$1" -v p="$2" -v a="$3" -v b="$4" '$1 == run && $2 == p && $4 == a && $5 == b { print $6 }' "$out"; }
row='%-30s %5s %5s %6s %6s %12s %12s %12s %12s %11s\n'
echo
echo "CPU s/GB and switches/MB: own = the path's own processes (tunnel: client+hub+front;"
echo "OpenVPN: both openvpn; direct: both wireguard-go), all = every process of the path,"
echo "WireGuard's and the proxy's included; each as upload/download."
# shellcheck disable=SC2059
printf "$row" "" "up" "down" "ping" "warm" "own CPU s/GB" "all CPU s/GB" "own sw/MB" "all sw/MB" "proxy CPU"
declare -A V
for run in $(seq 1 "$runs"); do
  [ "$runs" = 1 ] || echo "run $run (load average at its start $(awk -v r="$run" '$1 == r && $2 == "load" { $1 = $2 = ""; print substr($0, 3) }' "$out"))"
  for i in "${!P_NAME[@]}"; do
    kind=${P_KIND[$i]}
    read -r ocu osu acu asu pcu bru < <(own_all "$run" "$i" "$kind" up)
    read -r ocd osd acd asd pcd brd < <(own_all "$run" "$i" "$kind" down)
    up=$(get "$run" "$i" rate up); down=$(get "$run" "$i" rate down)
    idle=$(get "$run" "$i" ping idle); warm=$(get "$run" "$i" ping warm)
    # shellcheck disable=SC2059
    printf "$row" "${P_NAME[$i]}" "$up" "$down" "$idle" "$warm" "$ocu/$ocd" "$acu/$acd" \
      "$osu/$osd" "$asu/$asd" "$pcu/$pcd"
    echo "    up:$bru  down:$brd  (each process: CPU s/GB / switches per MB)"
    for k in up down idle ocu ocd osu osd acu acd asu asd; do V[$run,$i,$k]=${!k}; done
  done
done

# Ratios of each tunnel row against the direct row and the OpenVPN row of the same run and the
# same proxy setting; over several runs, the range.
echo
ratio_line() {  # ratio_line LABEL A B KEYS...: the ratios of path A to path B, min-max over the runs
  local a=$2 b=$3 k vals
  printf '%-48s' "$1"
  for k in "${@:4}"; do
    vals=""
    for run in $(seq 1 "$runs"); do vals+="${V[$run,$a,$k]:-0} ${V[$run,$b,$k]:-0} "; done
    awk -v k="$k" -v v="$vals" 'BEGIN { n = split(v, x, " "); lo = ""; hi = ""
      for (i = 1; i < n; i += 2) { r = x[i + 1] > 0 ? x[i] / x[i + 1] : 0
        if (lo == "" || r < lo) lo = r; if (hi == "" || r > hi) hi = r }
      if (lo == hi) printf " %s %.2f", k, lo; else printf " %s %.2f-%.2f", k, lo, hi }'
  done
  echo
}
all_keys="up down idle ocu ocd acu acd osu osd asu asd"
echo "ratios: throughput up, down; idle ping; CPU s/GB up/down of the path's own processes ocu/ocd and"
echo "of all its processes acu/acd; switches per MB, own osu/osd and all asu/asd. Against direct"
echo "WireGuard the figures of all processes, against OpenVPN both."
for i in "${!P_NAME[@]}"; do
  [ "${P_KIND[$i]}" = tunnel ] || continue
  for j in "${!P_NAME[@]}"; do
    [ "${P_PROXY[$j]}" = "${P_PROXY[$i]}" ] || [ "${P_KIND[$j]}" = direct ] || continue
    case ${P_KIND[$j]} in
      direct) ratio_line "${P_NAME[$i]} / direct WireGuard" "$i" "$j" up down idle acu acd asu asd ;;
      openvpn) ratio_line "${P_NAME[$i]} / ${P_NAME[$j]}" "$i" "$j" $all_keys ;;
    esac
  done
done
index_of() { local i; for i in "${!P_NAME[@]}"; do [ "${P_NAME[$i]}" != "$1" ] || echo "$i"; done; }
if [ -n "$baseline" ] && [[ " $paths " == *" tunnel "* ]]; then
  ratio_line "tunnel after / before" "$(index_of "tunnel (after)")" \
    "$(index_of "tunnel (before)")" $all_keys
  [ $proxy = 0 ] || ratio_line "tunnel via proxy after / before" \
    "$(index_of "tunnel (after) via proxy")" "$(index_of "tunnel (before) via proxy")" $all_keys
fi
rm -f "$out"
