# A two-host lab for real WireGuard: network namespaces joined by a veth pair, UDP between them
# dropped by nftables, wireguard-go on both sides, and (in tunnel mode) nginx + hub on one side
# and the client on the other. Sourced by the WireGuard test and benchmark; needs root.
#
#   lab_up MODE BIN   MODE is "tunnel" (WireGuard through client -> nginx -> hub) or "direct"
#                      (WireGuard straight over UDP, which the lab then allows)
#   lab_down
# LAB_FRONT (nginx unless set) names the web server in front of the hub: caddy, apache2 or
# haproxy run with their files from docs/ (tests/lab/fronts.sh). A function lab_on_namespaces,
# when defined, runs once both namespaces exist and before anything in them starts.
# Hosts: A (hub side) 10.213.7.1, B (client side) 10.213.7.2; inside WireGuard A is 10.213.8.1
# and B 10.213.8.2. Every address lives in the namespaces the lab creates.

source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
LAB_FRONTS_SH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/fronts.sh"

LAB_ID=${LAB_ID:-$$}
NS_A=vdA$LAB_ID
NS_B=vdB$LAB_ID
WG_A=vdwgA$LAB_ID
WG_B=vdwgB$LAB_ID
LAB_DIR=""

lab_skip_reason() {
  [ "$(id -u)" = 0 ] || { echo "needs root"; return; }
  [ -c /dev/net/tun ] || { echo "no /dev/net/tun"; return; }
  for t in ip nft wireguard-go wg nginx openssl; do
    command -v "$t" >/dev/null || { echo "missing $t"; return; }
  done
  ip netns add "vdprobe$LAB_ID" 2>/dev/null || { echo "cannot create network namespaces"; return; }
  ip netns del "vdprobe$LAB_ID"
}

lab_log() { echo "lab: $*" >&2; }

lab_wait_for() {  # lab_wait_for SECONDS COMMAND...
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}


lab_up() {
  local mode=$1 bin=$2
  LAB_DIR=$(mktemp -d /tmp/vell-lab.XXXXXX)
  lab_log "mode $mode in $LAB_DIR"
  ip netns add "$NS_A"
  ip netns add "$NS_B"
  ip link add "vdvA$LAB_ID" type veth peer name "vdvB$LAB_ID"
  ip link set "vdvA$LAB_ID" netns "$NS_A"
  ip link set "vdvB$LAB_ID" netns "$NS_B"
  ip -n "$NS_A" addr add 10.213.7.1/24 dev "vdvA$LAB_ID"
  ip -n "$NS_B" addr add 10.213.7.2/24 dev "vdvB$LAB_ID"
  for ns in "$NS_A" "$NS_B"; do
    ip -n "$ns" link set lo up
  done
  ip -n "$NS_A" link set "vdvA$LAB_ID" up
  ip -n "$NS_B" link set "vdvB$LAB_ID" up
  if declare -F lab_on_namespaces >/dev/null; then lab_on_namespaces; fi

  # In tunnel mode UDP between the hosts is dropped, as on the networks the tunnel is for.
  if [ "$mode" = tunnel ]; then
    for ns in "$NS_A" "$NS_B"; do
      ip netns exec "$ns" nft -f - <<NFT
table inet vdlab {
  chain out { type filter hook output priority 0; oifname != "lo" meta l4proto udp drop; }
  chain in { type filter hook input priority 0; iifname != "lo" meta l4proto udp drop; }
}
NFT
    done
  fi

  # WireGuard on both hosts; control sockets are named after the interfaces, so they differ.
  # The hub's key is made by docs/hub.md's commands, and each side's configuration is the file
  # its doc gives (docs/hub.md, docs/client.md), with the keys, the lab's addresses and, over
  # plain UDP, the hub's address as the endpoint; wg-quick's own lines are its to strip.
  local kb pa pb keys
  keys=$(doc_block "$lab_docs/hub.md" "apt install wireguard-tools" | grep -v '^apt ' |
    sed "s|/etc/wireguard/wg0.key|$LAB_DIR/a.key|g")
  pa=$(bash -e <<<"$keys") && [ -n "$pa" ] || { lab_log "docs/hub.md's key commands failed"; return 1; }
  kb=$(wg genkey); pb=$(echo "$kb" | wg pubkey)
  local endpoint=10.213.7.1:51820
  [ "$mode" = tunnel ] && endpoint=127.0.0.1:51821
  (umask 077
    doc_block "$lab_docs/hub.md" "[Interface]" | sed -e "s|^PrivateKey = ...$|PrivateKey = $(cat "$LAB_DIR/a.key")|" \
      -e "s|^PublicKey = ...$|PublicKey = $pb|" -e "s|10\.8\.0\.|10.213.8.|" > "$LAB_DIR/$WG_A.conf"
    doc_block "$lab_docs/client.md" "[Interface]" | sed -e "s|^PrivateKey = ...$|PrivateKey = $kb|" \
      -e "s|^PublicKey = ...$|PublicKey = $pa|" -e "s|10\.8\.0\.|10.213.8.|" \
      -e "s|^Endpoint = 127.0.0.1:51821$|Endpoint = $endpoint|" > "$LAB_DIR/$WG_B.conf")
  ip netns exec "$NS_A" wireguard-go "$WG_A" >"$LAB_DIR/wgA.log" 2>&1
  ip netns exec "$NS_B" wireguard-go "$WG_B" >"$LAB_DIR/wgB.log" 2>&1
  ip netns exec "$NS_A" wg setconf "$WG_A" <(wg-quick strip "$LAB_DIR/$WG_A.conf") &&
    ip netns exec "$NS_B" wg setconf "$WG_B" <(wg-quick strip "$LAB_DIR/$WG_B.conf") ||
    { lab_log "the docs' WireGuard files do not set up"; return 1; }
  ip -n "$NS_A" addr add 10.213.8.1/24 dev "$WG_A"
  ip -n "$NS_B" addr add 10.213.8.2/24 dev "$WG_B"
  # Room for WireGuard's overhead inside a TCP-carried path.
  ip -n "$NS_A" link set "$WG_A" mtu 1380 up
  ip -n "$NS_B" link set "$WG_B" mtu 1380 up

  if [ "$mode" = tunnel ]; then
    hub_certs "$LAB_DIR/pki" "IP:10.213.7.1,DNS:hub.lab"
    ip netns exec "$NS_A" "$bin" server >"$LAB_DIR/hub.log" 2>&1 &
    echo $! > "$LAB_DIR/hub.pid"
    if [ "${LAB_FRONT:-nginx}" = nginx ]; then
      nginx_conf "$LAB_DIR/nginx" 10.213.7.1:8443 "$LAB_DIR/pki/hub.pem" "$LAB_DIR/pki/hub.key" 8086
      nginx_start "$LAB_DIR/nginx" "$NS_A"
      cp "$LAB_DIR/nginx/pid" "$LAB_DIR/nginx.pid"
    else
      ip netns exec "$NS_A" env FRONT_ADDR=10.213.7.1 bash -c \
        'source "$1"; front_start "${@:2}"; wait' _ "$LAB_FRONTS_SH" "$LAB_FRONT" \
        "$LAB_DIR/front" 8443 "$LAB_DIR/pki/hub.pem" "$LAB_DIR/pki/hub.key" 8086 &
      disown  # lab_down ends it with the namespace's other processes
    fi
    lab_wait_for 10 ip netns exec "$NS_A" bash -c 'exec 3<>/dev/tcp/10.213.7.1/8443' ||
      { lab_log "${LAB_FRONT:-nginx} did not come up"; lab_dump; return 1; }
    ip netns exec "$NS_B" "$bin" client --hub 10.213.7.1:8443 --ca "$LAB_DIR/pki/ca.pem" \
      >"$LAB_DIR/client.log" 2>&1 &
    echo $! > "$LAB_DIR/client.pid"
  fi
  lab_wait_for 20 ip netns exec "$NS_B" ping -c 1 -W 1 10.213.8.1 ||
    { lab_log "WireGuard peers cannot reach each other"; lab_dump; return 1; }
}

lab_dump() {
  for f in hub.log client.log nginx/nginx.out nginx/logs/error.log front/front.out; do
    [ -f "$LAB_DIR/$f" ] && { echo "--- $f" >&2; tail -n 20 "$LAB_DIR/$f" >&2; }
  done
}

lab_down() {
  [ -n "$LAB_DIR" ] || return 0
  for p in client nginx hub; do
    [ -f "$LAB_DIR/$p.pid" ] && kill -TERM "$(cat "$LAB_DIR/$p.pid")" 2>/dev/null
  done
  sleep 0.3
  for p in client nginx hub; do
    [ -f "$LAB_DIR/$p.pid" ] && kill -KILL "$(cat "$LAB_DIR/$p.pid")" 2>/dev/null
  done
  ip netns pids "$NS_A" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns pids "$NS_B" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns del "$NS_A" 2>/dev/null
  ip netns del "$NS_B" 2>/dev/null
  rm -f "/var/run/wireguard/$WG_A.sock" "/var/run/wireguard/$WG_B.sock"
  rm -rf "$LAB_DIR"
  LAB_DIR=""
}
