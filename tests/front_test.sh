#!/usr/bin/env bash
# One web server in front of two hubs on one WireGuard (a UDP echo stands in for it), run with
# its configuration from docs/ and the certificate, key and permissions that docs/hub.md's
# commands make: it starts without a warning, a client's datagrams make the round trip through
# it, paths other than the hub's answer 404, a forged X-Forwarded-For does not reach the hub's
# log, one address holds no more tunnels than the front's limit (where it has one), the front
# names the client's port, and when the client's hub stops, the client reconnects through the
# other one.
#   front_test.sh FRONT BINARY        FRONT: nginx, caddy, apache2 or haproxy
set -u
front=$1
bin=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab/fronts.sh"
if [ -z "$(front_binary "$front")" ]; then
  echo "SKIP: $front is not installed"
  exit 77
fi
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 77; }

dir=$(mktemp -d "/tmp/vell-$front.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 30); do
    kill -0 "${pids[@]}" 2>/dev/null || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do { kill -KILL "$p" && wait "$p"; } 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL ($front): $*"
  for f in hub1.log hub2.log client.log front/front.out front/nginx.out front/logs/error.log \
    front/error.log; do
    [ -f "$dir/$f" ] && { echo "--- $f"; tail -n 30 "$dir/$f"; }
  done
  exit 1
}
# Debian's own interpreter starts fastest; any python3 will do.
py=$(command -v /usr/bin/python3 || command -v python3)
waitport() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# Waits up to 15 s for a line holding TEXT in one of the hubs' logs.
waitlog() {
  for _ in $(seq 150); do grep -qF "$1" "$dir"/hub?.log && return 0; sleep 0.1; done
  return 1
}
get() { curl -s -o "$dir/body" -w '%{http_code}' --cacert "$dir/ca.pem" -m 5 "https://${2:-127.0.0.1}:$tls$1"; }
# An upgrade to the tunnel, which holds its slot until curl gives up after $1 seconds; prints the
# front's answer. Called in a subshell (with & or $(...)), which curl replaces, so that the pid
# of a background call is curl's own.
upgrade() {
  exec curl -s -o /dev/null -w '%{http_code}' --http1.1 --cacert "$dir/ca.pem" -m "$1" -H "Upgrade: vell-wg/1" \
    -H "Connection: Upgrade" "${@:2}" "https://127.0.0.1:$tls/vell-tunnel"
}
# Tunnels the hubs have open, by their logs.
open_tunnels() {
  echo $(($(cat "$dir"/hub?.log | grep -c "tunnel opened from") - $(cat "$dir"/hub?.log | grep -c "tunnel closed from")))
}
waitopen() {
  for _ in $(seq 150); do [ "$(open_tunnels)" = "$1" ] && return 0; sleep 0.1; done
  return 1
}

read -r hub1 hub2 tls wg cport < <("$py" "$here/lab/ports.py" 3 2)
hub_certs "$dir" "IP:127.0.0.1,IP:::1,DNS:localhost" || fail "docs/hub.md's private CA did not come about"

"$py" "$here/lab/udp_tool.py" echo "$wg" & pids+=($!)
start_hub() { "$bin" server --port "$2" --wireguard-port "$wg" >>"$dir/$1.log" 2>&1 & pids+=($!); eval "$1_pid=$!"; }
start_hub hub1 "$hub1"
start_hub hub2 "$hub2"
# The hubs first, as their units are ordered: a front that finds them down at its start (HAProxy's
# first health checks) keeps them out of the group for a while.
waitport "$hub1" && waitport "$hub2" || fail "the hubs did not listen"
# True once the front itself listens on its port: a program that took the port first would
# answer a connection just as well.
front_listens() {
  command -v ss >/dev/null || { (exec 3<>"/dev/tcp/127.0.0.1/$tls") 2>/dev/null; return; }
  local tree
  tree=$(printf '%s|' "$front_pid" $(pgrep -P "$front_pid"))
  ss -Hltnp "sport = :$tls" | grep -qE "pid=(${tree%|}),"
}
# A port can still be taken between its choice and the front's start, by a test running beside
# this one: then the front gives up, and it starts again on another port.
for attempt in 1 2 3; do
  front_start "$front" "$dir/front" "$tls" "$dir/hub.pem" "$dir/hub.key" "$hub1" "$hub2" ||
    fail "$front's setup as docs/hub.md gives it failed"
  front_pid=$(cat "$dir/front/pid")
  pids+=("$front_pid")
  for _ in $(seq 100); do
    front_listens && break 2
    kill -0 "$front_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$front_pid" 2>/dev/null && fail "$front did not listen"
  [ "$attempt" -lt 3 ] && grep -rqi "in use" "$dir/front" || fail "$front did not listen"
  rm -rf "$dir/front"
  tls=$("$py" "$here/lab/ports.py" 1 0)
done

# Caddy reads its key as its own user, by the group docs/hub.md gives the key and the user.
if [ "$front" = caddy ] && front_caddy_user; then
  [ "$(ps -o user= -p "$front_pid")" = caddy ] || fail "Caddy does not run as its own user"
fi

# The front listens where it was told and nowhere else: no other address, no UDP (HTTP/3).
# nginx's site also listens on IPv6, here ::1.
v6=""
[ "$front" = nginx ] && front_v6 && v6="[::1]"
if command -v ss >/dev/null; then
  tree=$(printf '%s|' "$front_pid" $(pgrep -P "$front_pid"))
  others=$(ss -Hlntup | grep -E "pid=(${tree%|})," | awk '{print $1, $5}' |
    grep -vxF "tcp 127.0.0.1:$tls" | grep -vxF "tcp ${v6:-none}:$tls")
  [ -z "$others" ] || fail "$front listens on more than 127.0.0.1:$tls ${v6:+and $v6:$tls}: $others"
fi

# It started without a warning about its file (Caddy's of a needless header_up, among others).
# Not the file's: Caddy's about the admin endpoint (the test turns it off), OCSP (the test's CA
# has none) and redirects (the file turns them off on purpose); Apache's about the OpenSSL that
# Debian's mod_ssl was built with, and about the session cache (Debian's ssl.conf sets it).
warnings=$(cat "$dir"/front/front.out "$dir"/front/nginx.out "$dir"/front/logs/error.log \
  "$dir"/front/error.log 2>/dev/null | grep -iE '\[warn|"level":"warn"|:warn\]|WARNING' |
  grep -vE 'admin endpoint disabled|stapling OCSP|HTTP->HTTPS redirects are disabled|AH01882|AH01873')
[ -z "$warnings" ] || fail "$front warned at its start: $warnings"

# Only the hub's two paths are served; everything else is the front's 404.
code=$(get /healthz); [ "$code" = 200 ] && grep -qx ok "$dir/body" || fail "/healthz answered $code"
if [ -n "$v6" ]; then
  code=$(get /healthz "$v6"); [ "$code" = 200 ] && grep -qx ok "$dir/body" || fail "/healthz on $v6 answered $code"
fi
for path in / /index.html /vell-tunnel/x /vell-tunnelx /healthz2 /server-status; do
  code=$(get "$path"); [ "$code" = 404 ] || fail "$path answered $code, not 404"
done

# A forged X-Forwarded-For: the hub logs the address the front saw, not the one claimed.
upgrade 3 -H "X-Forwarded-For: 192.0.2.66" >/dev/null &
forged=$!
waitlog "tunnel opened from" || fail "the upgrade did not reach a hub"
grep -q 192.0.2.66 "$dir"/hub?.log && fail "the forged address reached the hub's log"
waitlog "tunnel opened from 127.0.0.1 (1 open)" ||
  fail "the hub did not log the front's address: $(grep -h opened "$dir"/hub?.log)"
wait "$forged"
waitlog "tunnel closed from" || fail "the forged tunnel did not end"

# One address holds at most the front's number of tunnels, and the next is refused with 429:
# nginx's limit_conn and HAProxy's stick table. Caddy and Apache have no such limit.
case $front in
  nginx) limit=$(sed -n 's/^ *limit_conn vell_tunnels \([0-9]*\);$/\1/p' "$here/../docs/nginx.conf") ;;
  haproxy) limit=$(sed -n 's/.*{ sc0_conn_cur gt \([0-9]*\) }$/\1/p' "$here/../docs/haproxy.cfg") ;;
  *) limit="" ;;
esac
if [ -n "$limit" ]; then
  holders=()
  for _ in $(seq "$limit"); do upgrade 30 >/dev/null & holders+=($!); done
  waitopen "$limit" || fail "$limit upgrades from one address did not all become tunnels: $(open_tunnels) open"
  code=$(upgrade 5)
  [ "$code" = 429 ] || fail "the upgrade past the limit of $limit per address was answered $code, not 429"
  kill -TERM "${holders[@]}" 2>/dev/null
  wait "${holders[@]}" 2>/dev/null
  waitopen 0 || fail "the tunnels held for the limit did not end"
fi

"$bin" client --hub "127.0.0.1:$tls" --listen "127.0.0.1:$cport" --ca "$dir/ca.pem" \
  >"$dir/client.log" 2>&1 & client=$!; pids+=("$client")
"$py" "$here/lab/udp_tool.py" probe "$cport" 1 1400 9000 || fail "datagrams did not make the round trip"

# The front names the client's port beside its address, which the hub counts for every tunnel
# that comes with both.
named=0
for port in "$hub1" "$hub2"; do
  n=$(curl -s -m 5 "http://127.0.0.1:$port/metrics" | sed -n 's/^vell_ducto_tunnels_front_named_total \([0-9]*\)$/\1/p')
  named=$((named + ${n:-0}))
done
[ "$named" -gt 0 ] || fail "no tunnel came with the client's port (X-Client-Port) from $front"

# The hub that carries the client's tunnel stops: the client comes back through the other.
if [ "$(grep -c "tunnel opened from" "$dir/hub1.log")" -gt "$(grep -c "tunnel closed from" "$dir/hub1.log")" ]; then
  on=hub1 other=hub2
else
  on=hub2 other=hub1
fi
before=$(grep -c "tunnel opened from" "$dir/$other.log")
eval "kill -TERM \$${on}_pid; wait \$${on}_pid"
"$py" "$here/lab/udp_tool.py" probe "$cport" 500 || fail "no traffic after $on stopped"
[ "$(grep -c "tunnel opened from" "$dir/$other.log")" -gt "$before" ] ||
  fail "the client did not come back through $other"

kill -INT "$client"; wait "$client" || fail "the client did not stop in order"
echo "$front in front of two hubs: ok"
