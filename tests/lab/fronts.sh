# The web servers in front of the hub, each run with the configuration users get in docs/, on
# this run's loopback ports, certificate and hubs. Nothing runs as a system service.
#   front_binary FRONT                       the program that runs FRONT (empty when missing)
#   front_start FRONT DIR TLSPORT CERT KEY HUBPORT...
#                                            writes DIR/FRONT.conf and starts FRONT in the
#                                            foreground, in the background; pid in DIR/pid;
#                                            FRONT_NO_LIMIT=1 drops the per-address limit of
#                                            tunnels (a bench's clients all share 127.0.0.1).
#                                            It listens on FRONT_ADDR (127.0.0.1 unless set).
source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
source "$(dirname "${BASH_SOURCE[0]}")/docs.sh"
front_docs=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../docs" && pwd)

front_binary() {
  case $1 in
    nginx) command -v nginx ;;
    caddy) command -v caddy ;;
    apache2) command -v apache2 || { [ -x /usr/sbin/apache2 ] && echo /usr/sbin/apache2; } ;;
    haproxy) command -v haproxy || { [ -x /usr/sbin/haproxy ] && echo /usr/sbin/haproxy; } ;;
  esac
}

# True when loopback has ::1.
front_v6() {
  [ -n "$(ip -6 addr show dev lo 2>/dev/null)" ]
}

# The LoadModule lines of an Apache module after those of the modules it depends on, as a2enmod
# enables them.
apache_load() {
  local load=/etc/apache2/mods-available/$1.load dep
  [ -f "$load" ] || { echo "LoadModule ${1}_module /usr/lib/apache2/modules/mod_$1.so"; return; }
  for dep in $(sed -n 's/^# *Depends: *//p' "$load"); do apache_load "$dep"; done
  grep '^LoadModule' "$load"
}

# True when Caddy runs as Debian's package runs it, as its own user: as root, with that user and
# the group ssl-cert at hand.
front_caddy_user() {
  [ "$(id -u)" = 0 ] && getent passwd caddy >/dev/null && getent group ssl-cert >/dev/null &&
    command -v setpriv >/dev/null
}

# docs/hub.md's commands that let Caddy's user read the key, on a copy of KEY in DIR/private,
# a folder like Debian's /etc/ssl/private (root:ssl-cert 0710). The commands that change the
# machine's users and services are not run; the caller runs Caddy as that user in that group.
front_caddy_key() {
  local dir=$1 key=$2 block
  block=$(doc_block "$front_docs/hub.md" "# Caddy: its user reads the key through the group ssl-cert")
  [ -n "$block" ] || { echo "docs/hub.md has no block for Caddy's key" >&2; return 1; }
  install -d -m 0710 -g ssl-cert "$dir/private"
  install -m 0600 "$key" "$dir/private/"
  chmod 0711 "$dir" "$(dirname "$dir")"
  install -d -o caddy "$dir/data" "$dir/config"
  grep -vE '^(adduser|systemctl) ' <<<"$block" |
    sed "s|/etc/ssl/private/hub.example.net.key|$dir/private/$(basename "$key")|g" | bash -e
}

# Each hub after the first goes beside it, the way the docs describe adding one.
front_start() {
  local front=$1 dir=$2 tls=$3 cert=$4 key=$5
  shift 5
  local first=$1 more=("${@:2}") h at=${FRONT_ADDR:-127.0.0.1}
  mkdir -p "$dir"
  case $front in
    nginx)
      # The site's IPv6 line on ::1, where loopback has it and the front is on loopback.
      nginx_conf "$dir" "$at:$tls" "$cert" "$key" "$first" \
        "$([ "$at" = 127.0.0.1 ] && front_v6 && echo "[::1]:$tls")"
      [ -z "${FRONT_NO_LIMIT:-}" ] || sed -i 's/^\( *\)\(limit_conn .*\)$/\1# \2/' "$dir/nginx.conf"
      for h in "${more[@]}"; do
        sed -i "s|^\( *\)server 127.0.0.1:$first;|&\n\1server 127.0.0.1:$h;|" "$dir/nginx.conf"
      done
      nginx_start "$dir"
      ;;
    caddy)
      local ups="127.0.0.1:$first" tail="" run=()
      for h in "${more[@]}"; do ups+=" 127.0.0.1:$h"; done
      # As Debian runs it, under its own user, which reads the key through the group ssl-cert
      # once docs/hub.md's commands have given both to it. Without that user (or as another user
      # than root) it runs as this user.
      if front_caddy_user; then
        front_caddy_key "$dir" "$key" || return 1
        key=$dir/private/$(basename "$key")
        run=(setpriv --reuid=caddy --regid=caddy --groups=ssl-cert)
      fi
      # The admin endpoint stays off so runs side by side do not share its port.
      sed -e "s|^{|{\n\tadmin off|" \
          -e "s|^hub.example.net:443 {|https://$at:$tls {|" \
          -e "s|bind 203.0.113.10|bind $at|" \
          -e "s|/etc/ssl/certs/hub.example.net.pem|$cert|" \
          -e "s|/etc/ssl/private/hub.example.net.key|$key|" \
          -e "s|reverse_proxy 127.0.0.1:8086 {|reverse_proxy $ups {|" \
          "$front_docs/Caddyfile" > "$dir/Caddyfile"
      HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config \
        "${run[@]}" caddy run --adapter caddyfile --config "$dir/Caddyfile" >>"$dir/front.out" 2>&1 &
      echo $! > "$dir/pid"
      ;;
    apache2)
      local m
      {
        # Debian's own modules that the site needs, then the a2enmod line of the file.
        for m in mpm_event authz_core alias $(sed -n 's/^# *a2enmod //p' "$front_docs/apache.conf"); do
          apache_load "$m"
        done | awk '!seen[$0]++'
        cat <<CONF
ServerRoot $dir
ServerName localhost
Listen $at:$tls
PidFile $dir/apache2.pid
DefaultRuntimeDir $dir
ErrorLog $dir/error.log
LogLevel warn
User nobody
Group nogroup
# What Debian's mime.conf says; mod_mime comes with mod_ssl.
TypesConfig /etc/mime.types
CONF
        sed -e "s|<VirtualHost \*:443>|<VirtualHost *:$tls>|" \
            -e "s|/etc/ssl/certs/hub.example.net.pem|$cert|" \
            -e "s|/etc/ssl/private/hub.example.net.key|$key|" \
            -e "s|http://127.0.0.1:8086|http://127.0.0.1:$first|" "$front_docs/apache.conf"
      } > "$dir/apache2.conf"
      for h in "${more[@]}"; do
        sed -i "s|^\( *\)BalancerMember http://127.0.0.1:$first \(.*\)$|&\n\1BalancerMember http://127.0.0.1:$h \2|" \
          "$dir/apache2.conf"
      done
      apache2 -f "$dir/apache2.conf" -DFOREGROUND >>"$dir/front.out" 2>&1 &
      echo $! > "$dir/pid"
      ;;
    haproxy)
      # The combined PEM file, made by docs/hub.md's commands with this run's folder for /etc.
      local block
      block=$(doc_block "$front_docs/hub.md" "# HAProxy: one file with the certificate chain and its key, readable by root only")
      [ -n "$block" ] || { echo "docs/hub.md has no block for HAProxy's certificate" >&2; return 1; }
      sed -e "s|/etc/haproxy/certs|$dir/certs|g" -e "s|/etc/ssl/certs/hub.example.net.pem|$cert|" \
        -e "s|/etc/ssl/private/hub.example.net.key|$key|" <<<"$block" | bash -e || return 1
      {
        printf 'global\n    maxconn 256\n\n'
        sed -e "s|bind :443 |bind $at:$tls |" \
            -e "s|/etc/haproxy/certs/|$dir/certs/|" \
            -e "s|server hub1 127.0.0.1:8086 |server hub1 127.0.0.1:$first |" \
            -e "${FRONT_NO_LIMIT:+/sc0_conn_cur gt/d}" "$front_docs/haproxy.cfg"
      } > "$dir/haproxy.cfg"
      local n=1
      for h in "${more[@]}"; do
        n=$((n + 1))
        sed -i "s|^\( *\)server hub1 127.0.0.1:$first \(.*\)$|&\n\1server hub$n 127.0.0.1:$h \2|" \
          "$dir/haproxy.cfg"
      done
      haproxy -db -f "$dir/haproxy.cfg" >>"$dir/front.out" 2>&1 &
      echo $! > "$dir/pid"
      ;;
  esac
}
