# shellcheck shell=bash
# The lab of bench/mobility.sh: a hub host and a peer host in two network namespaces joined by
# two veth pairs, the peer's uplinks A and B. The hub host has an address of its own on
# loopback, reached over either uplink, so a roam changes the peer's source address and
# interface but not the hub's address. Sourced by bench/mobility.sh; needs root.
#
#   ml_names SLOT ID        names (from ID) and addresses (from SLOT, 0..59) of one lab
#   ml_up MODE BIN [full]   MODE "tunnel" (WireGuard through client -> nginx -> hub, UDP dropped
#                           on both uplinks) or "direct" (WireGuard straight over UDP); with
#                           "full" the peer's WireGuard is left to the case (wg-quick)
#   ml_down                 ends the lab's processes and removes all it made
# Per lab, with b = 16 + 4 * SLOT: uplink A 10.213.b.0/24 (hub .1, peer .2), uplink B
# 10.213.(b+1).0/24, the hub host 10.213.(b+2).1, inside WireGuard 10.213.(b+3).1 and .2.
# Every address lives in the namespaces the lab creates; their names are unique per ID, so labs
# run side by side. ML_DIR (set by the caller) holds the lab's files.

here=${here:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
source "$here/tests/lab/nginx.sh"

ml_names() {
  local b=$((16 + 4 * $1))
  NS_H=vdmH$2 NS_P=vdmP$2 WG_H=vdmwH$2 WG_P=vdmwP$2
  NET_A=10.213.$b NET_B=10.213.$((b + 1)) HUB=10.213.$((b + 2)).1 NET_W=10.213.$((b + 3))
}

ml_wait_for() {  # ml_wait_for SECONDS COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

# Each line of standard input with the wall-clock time it was read, as ping -D stamps replies.
ml_stamp() { while IFS= read -r l; do printf '%s %s\n' "$EPOCHREALTIME" "$l"; done; }

ml_hp() { ip netns exec "$NS_H" "$@"; }
ml_pp() { ip netns exec "$NS_P" "$@"; }

# The peer's WireGuard file, from docs/client.md's block: its keys, the lab's addresses, the
# endpoint of MODE, and ALLOWED in place of the block's AllowedIPs when given.
ml_peer_conf() {  # ml_peer_conf MODE [ALLOWED]
  local endpoint=$HUB:51820 allowed=${2:-}
  [ "$1" = tunnel ] && endpoint=127.0.0.1:51821
  doc_block "$lab_docs/client.md" "[Interface]" |
    sed -e "s|^PrivateKey = ...$|PrivateKey = $ML_KP|" -e "s|^PublicKey = ...$|PublicKey = $ML_PUB_H|" \
      -e "s|10\.8\.0\.|$NET_W.|" -e "s|^Endpoint = 127.0.0.1:51821$|Endpoint = $endpoint|" \
      -e "${allowed:+s|^AllowedIPs = .*|AllowedIPs = $allowed|}"
}

ml_wireguard() {  # ml_wireguard NS NAME CONF ADDR: wireguard-go in the foreground of a job
  ip netns exec "$1" wireguard-go -f "$2" >"$ML_DIR/$2.log" 2>&1 &
  echo $! >"$ML_DIR/$2.pid"
  ml_wait_for 10 test -S "/var/run/wireguard/$2.sock" || return 1
  ip netns exec "$1" wg setconf "$2" <(wg-quick strip "$3") || return 1
  ip -n "$1" addr add "$4" dev "$2"
  ip -n "$1" link set "$2" mtu 1380 up
}

ml_up() {
  local mode=$1 bin=$2 full=${3:-} ns
  echo "$NS_H $NS_P $WG_H $WG_P" >>"$ML_REGISTRY"
  ip netns add "$NS_H" && ip netns add "$NS_P" || return 1
  ip link add hA netns "$NS_H" type veth peer name upA netns "$NS_P" &&
    ip link add hB netns "$NS_H" type veth peer name upB netns "$NS_P" || return 1
  for ns in "$NS_H" "$NS_P"; do
    ip -n "$ns" link set lo up
    # Replies to the peer's address on A must come back by A, dead or not, as on real networks.
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  done
  ip -n "$NS_H" addr add "$HUB/32" dev lo
  ip -n "$NS_H" addr add "$NET_A.1/24" dev hA
  ip -n "$NS_H" addr add "$NET_B.1/24" dev hB
  ip -n "$NS_P" addr add "$NET_A.2/24" dev upA
  ip -n "$NS_P" addr add "$NET_B.2/24" dev upB
  ip -n "$NS_H" link set hA up && ip -n "$NS_H" link set hB up
  ip -n "$NS_P" link set upA up && ip -n "$NS_P" link set upB up
  ip -n "$NS_P" route add default via "$NET_A.1" dev upA

  # UDP between the hosts is dropped in tunnel mode, as on the networks the tunnel is for. The
  # hub host's table vdpath takes the cases' rules: a dead uplink, a forgotten connection.
  if [ "$mode" = tunnel ]; then
    for ns in "$NS_H" "$NS_P"; do
      ip netns exec "$ns" nft -f - <<NFT || return 1
table inet vdlab {
  chain out { type filter hook output priority 0; oifname != "lo" meta l4proto udp drop; }
  chain in { type filter hook input priority 0; iifname != "lo" meta l4proto udp drop; }
}
NFT
    done
  fi
  ml_hp nft -f - <<NFT || return 1
table inet vdpath {
  chain in { type filter hook input priority -10; }
  chain out { type filter hook output priority -10; }
}
NFT

  local kh
  kh=$(wg genkey) && ML_KP=$(wg genkey) || return 1
  ML_PUB_H=$(wg pubkey <<<"$kh") && ML_PUB_P=$(wg pubkey <<<"$ML_KP") || return 1
  (umask 077
    doc_block "$lab_docs/hub.md" "[Interface]" | sed -e "s|^PrivateKey = ...$|PrivateKey = $kh|" \
      -e "s|^PublicKey = ...$|PublicKey = $ML_PUB_P|" -e "s|10\.8\.0\.|$NET_W.|" >"$ML_DIR/$WG_H.conf"
    ml_peer_conf "$mode" >"$ML_DIR/$WG_P.conf")
  ml_wireguard "$NS_H" "$WG_H" "$ML_DIR/$WG_H.conf" "$NET_W.1/24" ||
    { echo "lab: the hub host's WireGuard did not start" >&2; return 1; }
  if [ -z "$full" ]; then
    ml_wireguard "$NS_P" "$WG_P" "$ML_DIR/$WG_P.conf" "$NET_W.2/24" ||
      { echo "lab: the peer's WireGuard did not start" >&2; return 1; }
  fi

  if [ "$mode" = tunnel ]; then
    hub_certs "$ML_DIR/pki" "IP:$HUB" >/dev/null || return 1
    # ip netns exec execs the command, so $! is the hub's (the client's) own process.
    ip netns exec "$NS_H" "$bin" server > >(ml_stamp >"$ML_DIR/hub.log") 2>&1 &
    echo $! >"$ML_DIR/hub.pid"
    nginx_conf "$ML_DIR/nginx" "$HUB:8443" "$ML_DIR/pki/hub.pem" "$ML_DIR/pki/hub.key" 8086
    nginx_start "$ML_DIR/nginx" "$NS_H"
    ml_wait_for 10 ml_hp bash -c "exec 3<>/dev/tcp/$HUB/8443" ||
      { echo "lab: nginx did not come up" >&2; return 1; }
    ip netns exec "$NS_P" "$bin" client --hub "$HUB:8443" --ca "$ML_DIR/pki/ca.pem" \
      > >(ml_stamp >"$ML_DIR/client.log") 2>&1 &
    echo $! >"$ML_DIR/client.pid"
  fi
  [ -n "$full" ] && return 0
  ml_wait_for 20 ml_pp ping -c 1 -W 1 "$NET_W.1" ||
    { echo "lab: WireGuard peers cannot reach each other" >&2; return 1; }
}

# Every process of the lab lives in its namespaces (wireguard-go of wg-quick included), so
# ending them by namespace ends them all.
ml_sweep() {  # ml_sweep NS_H NS_P WG_H WG_P
  local ns p
  for ns in "$1" "$2"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$p" 2>/dev/null; done
  done
  sleep 0.2
  for ns in "$1" "$2"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -f "/var/run/wireguard/$3.sock" "/var/run/wireguard/$4.sock" "/var/run/wireguard/$4.name"
}

ml_down() {
  [ -n "${NS_H:-}" ] || return 0
  ml_sweep "$NS_H" "$NS_P" "$WG_H" "$WG_P"
  NS_H=""
}
