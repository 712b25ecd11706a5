#!/usr/bin/env bash
# The whole path on loopback with the real neighbours: client -> TLS -> nginx -> hub -> a UDP
# echo standing in for WireGuard. Datagrams of 1 to 65535 bytes come back unchanged, and the
# client rides out a restart of the hub and of nginx; then the same through an http proxy, and
# through an https proxy whose CA the client trusts through docs/proxy.md's bundle.
set -u
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab/nginx.sh"
dir=$(mktemp -d /tmp/vell-e2e.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  sleep 0.2
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in hub.log client.log nginx/nginx.out nginx/logs/error.log; do
    [ -f "$dir/$f" ] && { echo "--- $f"; tail -n 30 "$dir/$f"; }
  done
  exit 1
}
waitport() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

read -r hubport tlsport wgport cport < <(python3 "$here/lab/ports.py" 2 2)

# A CA made now, and the hub's certificate signed by it.
hub_certs "$dir" "IP:127.0.0.1,DNS:localhost,DNS:hub.e2e"

nginx_conf "$dir/nginx" "127.0.0.1:$tlsport" "$dir/hub.pem" "$dir/hub.key" "$hubport"

start_hub() { "$bin" server --port "$hubport" --wireguard-port "$wgport" >>"$dir/hub.log" 2>&1 & hub=$!; pids+=("$hub"); }
start_nginx() { nginx_start "$dir/nginx"; nginx_pid=$(cat "$dir/nginx/pid"); pids+=("$nginx_pid"); }

python3 "$here/lab/udp_tool.py" echo "$wgport" & pids+=($!)
start_hub
start_nginx
waitport "$hubport" || fail "hub did not listen"
waitport "$tlsport" || fail "nginx did not listen"
"$bin" client --hub "127.0.0.1:$tlsport" --listen "127.0.0.1:$cport" --ca "$dir/ca.pem" \
  >"$dir/client.log" 2>&1 & client=$!; pids+=("$client")

python3 "$here/lab/udp_tool.py" probe "$cport" 1 2 100 1400 9000 65507 ||
  fail "datagrams did not make the round trip"
grep -q "tunnel opened from 127.0.0.1" "$dir/hub.log" || fail "hub did not log the tunnel"

# 65535 bytes is the largest frame; over IPv4 a UDP payload tops out at 65507, so the largest
# datagram the local WireGuard can hand over is what the probe sent last.

# The hub restarts: the client reconnects by itself.
kill -TERM "$hub"; wait "$hub" 2>/dev/null
grep -q "stopped" "$dir/hub.log" || fail "hub did not stop in order"
start_hub
waitport "$hubport" || fail "hub did not come back"
python3 "$here/lab/udp_tool.py" probe "$cport" 500 || fail "no traffic after the hub restarted"

# nginx restarts: the same.
kill -TERM "$nginx_pid"; wait "$nginx_pid" 2>/dev/null
start_nginx
waitport "$tlsport" || fail "nginx did not come back"
python3 "$here/lab/udp_tool.py" probe "$cport" 700 || fail "no traffic after nginx restarted"

grep -q "connection to 127.0.0.1:$tlsport ended" "$dir/client.log" || fail "the client did not log the lost connection"
[ "$(grep -c "connected to 127.0.0.1:$tlsport over TCP" "$dir/client.log")" -ge 3 ] ||
  fail "the client did not reconnect twice"

kill -INT "$client"; wait "$client"; status=$?
[ "$status" = 0 ] || fail "client exited with $status"
[ "$(tail -n 1 "$dir/client.log" | sed 's/^.* //')" = stopped ] || fail "client's last line is not stopped"

# The same path through a real CONNECT proxy with basic authentication, named by HTTPS_PROXY.
# Loopback hubs are always reached directly, so the hub gets a name of its own, hub.e2e, which
# only the proxy resolves: tinyproxy runs in a mount namespace whose /etc/hosts maps it to
# 127.0.0.1.
pport=$(python3 "$here/lab/ports.py" 1 0)
cat > "$dir/tinyproxy.conf" <<CONF
Port $pport
Listen 127.0.0.1
Allow 127.0.0.1
ConnectPort $tlsport
Timeout 60
MaxClients 16
Syslog Off
LogLevel Info
LogFile "$dir/tinyproxy.log"
PidFile "$dir/tinyproxy.pid"
BasicAuth e2e s3cret
CONF
{ cat /etc/hosts; echo "127.0.0.1 hub.e2e"; } > "$dir/hosts"
if ! unshare -m true 2>/dev/null; then
  echo "SKIP: the proxy leg needs a mount namespace (root)"
  echo "end to end: ok"
  exit 0
fi
unshare -m bash -c 'mount --bind "$1" /etc/hosts && exec tinyproxy -d -c "$2"' _ "$dir/hosts" \
  "$dir/tinyproxy.conf" >"$dir/tinyproxy.out" 2>&1 & pids+=($!)
waitport "$pport" || fail "tinyproxy did not listen"
HTTPS_PROXY="http://e2e:s3cret@127.0.0.1:$pport" NO_PROXY= \
  "$bin" client --hub "hub.e2e:$tlsport" --listen "127.0.0.1:$cport" \
  --ca "$dir/ca.pem" >"$dir/client-proxy.log" 2>&1 & client=$!; pids+=("$client")
python3 "$here/lab/udp_tool.py" probe "$cport" 1 1400 60000 ||
  { cat "$dir/client-proxy.log" "$dir/tinyproxy.log"; fail "no traffic through the proxy"; }
grep -q "CONNECT" "$dir/tinyproxy.log" || fail "the proxy saw no CONNECT"
grep -q "s3cret" "$dir/client-proxy.log" && fail "the proxy password reached the log"
kill -INT "$client"; wait "$client" || fail "client through the proxy did not stop in order"

# An https proxy whose certificate comes from a company's own CA (HAProxy ends TLS in front of
# tinyproxy): the client refuses it as an unknown authority until SSL_CERT_FILE names the bundle
# that docs/proxy.md's commands make, and then carries the traffic.
if ! command -v haproxy >/dev/null; then
  echo "SKIP: the https proxy leg needs haproxy"
  echo "end to end: ok"
  exit 0
fi
corp=$dir/corp
mkdir -p "$corp"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=corp test CA" -keyout "$corp/ca.key" \
  -out "$corp/corp-proxy-ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=proxy" -keyout "$corp/proxy.key" -out "$corp/proxy.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$corp/ext"
openssl x509 -req -in "$corp/proxy.csr" -CA "$corp/corp-proxy-ca.pem" -CAkey "$corp/ca.key" -CAcreateserial \
  -days 1 -extfile "$corp/ext" -out "$corp/proxy.pem" 2>/dev/null || fail "no certificate for the proxy"
cat "$corp/proxy.pem" "$corp/proxy.key" > "$corp/proxy-with-key.pem"
sport=$(python3 "$here/lab/ports.py" 1 0)
cat > "$corp/haproxy.cfg" <<CONF
global
    maxconn 64
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend proxy-tls
    bind 127.0.0.1:$sport ssl crt $corp/proxy-with-key.pem
    default_backend tinyproxy
backend tinyproxy
    server tinyproxy 127.0.0.1:$pport
CONF
haproxy -db -f "$corp/haproxy.cfg" >"$corp/haproxy.out" 2>&1 & pids+=($!)
waitport "$sport" || fail "the https proxy did not listen"
corp_client() {
  HTTPS_PROXY="https://e2e:s3cret@127.0.0.1:$sport" NO_PROXY= "$@" "$bin" client --hub "hub.e2e:$tlsport" \
    --listen "127.0.0.1:$cport" --ca "$dir/ca.pem" >>"$corp/client.log" 2>&1 & client=$!; pids+=("$client")
}
corp_client env
# The proxy's certificate is refused as one whose issuer is unknown, in OpenSSL's words or Go's.
unknown="cannot reach hub.e2e:$tlsport over TCP: proxy 127.0.0.1:$sport: .*(unable to get local issuer certificate|certificate signed by unknown authority)"
for _ in $(seq 100); do grep -qE "$unknown" "$corp/client.log" && break; sleep 0.1; done
grep -qE "$unknown" "$corp/client.log" || fail "the company CA's proxy was not refused: $(cat "$corp/client.log")"
kill -INT "$client"; wait "$client"
block=$(doc_block "$here/../docs/proxy.md" "# the system's roots and the proxy's CA in one bundle")
[ -n "$block" ] || fail "docs/proxy.md has no block for the bundle"
(cd "$corp" && sed "s|/etc/vell-ducto|$corp/etc|g" <<<"$block" | bash -e) || fail "the bundle's commands failed"
corp_client env SSL_CERT_FILE="$corp/etc/proxy-roots.pem"
python3 "$here/lab/udp_tool.py" probe "$cport" 1 1400 ||
  { cat "$corp/client.log"; fail "no traffic through the https proxy with the bundle"; }
kill -INT "$client"; wait "$client" || fail "client through the https proxy did not stop in order"
echo "end to end: ok"
