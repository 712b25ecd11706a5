# The web servers in front of the hub, each run with the configuration users get in docs/, on
# this run's loopback ports, certificate and hubs. Nothing runs as a system service.
#   front_binary FRONT                       the program that runs FRONT (empty when missing)
#   front_start FRONT DIR TLSPORT CERT KEY HUBPORT...
#                                            writes DIR/FRONT.conf and starts FRONT in the
#                                            foreground, in the background; pid in DIR/pid
source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
front_docs=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../docs" && pwd)

front_binary() {
  case $1 in
    nginx) command -v nginx ;;
    caddy) command -v caddy ;;
    apache2) command -v apache2 || { [ -x /usr/sbin/apache2 ] && echo /usr/sbin/apache2; } ;;
    haproxy) command -v haproxy || { [ -x /usr/sbin/haproxy ] && echo /usr/sbin/haproxy; } ;;
  esac
}

# Each hub after the first goes beside it, the way the docs describe adding one.
front_start() {
  local front=$1 dir=$2 tls=$3 cert=$4 key=$5
  shift 5
  local first=$1 more=("${@:2}") h
  mkdir -p "$dir"
  case $front in
    nginx)
      nginx_conf "$dir" "127.0.0.1:$tls" "$cert" "$key" "$first"
      for h in "${more[@]}"; do
        sed -i "s|^\( *\)server 127.0.0.1:$first;|&\n\1server 127.0.0.1:$h;|" "$dir/nginx.conf"
      done
      nginx_start "$dir"
      ;;
    caddy)
      local ups="127.0.0.1:$first" tail=""
      for h in "${more[@]}"; do ups+=" 127.0.0.1:$h"; done
      # The admin endpoint stays off so runs side by side do not share its port.
      sed -e "s|^{|{\n\tadmin off|" \
          -e "s|^hub.example.net:443 {|https://127.0.0.1:$tls {|" \
          -e "s|bind 203.0.113.10|bind 127.0.0.1|" \
          -e "s|/etc/ssl/certs/hub.example.net.pem|$cert|" \
          -e "s|/etc/ssl/private/hub.example.net.key|$key|" \
          -e "s|reverse_proxy 127.0.0.1:8086 {|reverse_proxy $ups {|" \
          "$front_docs/Caddyfile" > "$dir/Caddyfile"
      HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config \
        caddy run --adapter caddyfile --config "$dir/Caddyfile" >>"$dir/front.out" 2>&1 &
      echo $! > "$dir/pid"
      ;;
    apache2)
      local mods=/usr/lib/apache2/modules m
      {
        for m in mpm_event authz_core alias headers ssl socache_shmcb proxy proxy_http \
          slotmem_shm proxy_balancer lbmethod_byrequests; do
          echo "LoadModule ${m}_module $mods/mod_$m.so"
        done
        cat <<CONF
ServerRoot $dir
ServerName localhost
Listen 127.0.0.1:$tls
PidFile $dir/apache2.pid
DefaultRuntimeDir $dir
ErrorLog $dir/error.log
LogLevel warn
User nobody
Group nogroup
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
      cat "$cert" "$key" > "$dir/hub-with-key.pem"
      {
        printf 'global\n    maxconn 256\n\n'
        sed -e "s|bind :443 |bind 127.0.0.1:$tls |" \
            -e "s|/etc/haproxy/certs/hub.example.net.pem|$dir/hub-with-key.pem|" \
            -e "s|server hub1 127.0.0.1:8086 |server hub1 127.0.0.1:$first |" "$front_docs/haproxy.cfg"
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
